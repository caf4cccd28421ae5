#pragma once
// An HTTP GET that does not wait: the request goes out at once and the result arrives later in
// a function, on the user-interface thread, so the caller goes on in a slot and nothing waits
// in a nested event loop.
#include <QByteArray>
#include <QUrl>

#include <functional>

class QObject;

struct HttpFetchResult
{
    // True when the reply did not complete: no connection, an error of the transfer or of the
    // server (a status of 400 or above), or no progress within the time-out.
    bool failed = true;
    QByteArray body;
};

// Starts the request and returns at once; `done` gets the result once the reply is complete or
// the time-out ran out. The request belongs to `context`: when it goes first, the request is
// abandoned and `done` is never called. `timeoutMs` counts from the last progress of the
// request: it starts again when the connection is made and whenever more data arrives.
void HttpFetch(const QUrl& url, int timeoutMs, QObject* context,
               std::function<void(const HttpFetchResult&)> done);
