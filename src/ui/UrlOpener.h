#pragma once
// Opens URLs with the system's handler (web browser, mail program). A test can take the place
// of the system handler.
#include <QUrl>

#include <functional>

class UrlOpener
{
public:
    // Opens `url`; false when the system could not. Nothing is shown to the user.
    static bool Open(const QUrl& url);
    // Replaces the system handler; an empty function restores it.
    static void SetHandlerForTesting(std::function<bool(const QUrl&)> handler);
};
