#pragma once
// Opens URLs with the desktop's handler (web browser, mail program), and learns without waiting
// whether a program that was started to open something did. A test can take the place of the
// desktop's handler.
#include <QUrl>

#include <functional>
#include <memory>

class QObject;

namespace sys {
class ProgramRun;
}

// Calls `ended` with whether the program of `run` ended as it should (exit status 0), once it
// has ended: the event loop watches for its end (a socket notifier named "OpenerWatch", a child
// of `context`), so nothing waits for it. When `context` goes first, `ended` is never called and
// the program runs on.
void WatchProgramEnd(std::unique_ptr<sys::ProgramRun> run, QObject* context,
                     std::function<void(bool succeeded)> ended);

class UrlOpener
{
public:
    // Opens `url` with xdg-open, which hands a web page to the web browser and a mailto: address
    // to the mail program. When nothing opens it (no xdg-open, or one that ends as failed, as on
    // a desktop without such a program) `failed` is called: at once when xdg-open could not be
    // started, else once it has ended, in the event loop while `context` lives.
    static void Open(const QUrl& url, QObject* context, std::function<void()> failed = {});
    // Replaces the desktop's handler with `handler`, which tells at once whether it opened the
    // URL; an empty function restores the desktop's handler.
    static void SetHandlerForTesting(std::function<bool(const QUrl&)> handler);
};
