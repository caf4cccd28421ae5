#pragma once
// A blocking HTTP GET that keeps the user interface working: it waits in a local event loop,
// so windows redraw and events are handled until the reply is complete or the time-out ran out.
#include <QByteArray>
#include <QUrl>

struct HttpFetchResult
{
    // True when the reply did not complete: no connection, an error of the transfer or of the
    // server (a status of 400 or above), or no progress within the time-out.
    bool failed = true;
    QByteArray body;
};

// `timeoutMs` counts from the last progress of the request: it starts again when the
// connection is made and whenever more data arrives.
HttpFetchResult HttpFetch(const QUrl& url, int timeoutMs);
