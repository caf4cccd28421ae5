/*
 * Starts xdg-open for a URL, or calls a handler installed by SetHandlerForTesting in its place,
 * and reports failure through a callback. WatchProgramEnd keeps the run in a shared pointer held
 * by the notifier's lambda. It turns readiness of the run's end descriptor into one call of
 * `ended`.
 */
#include "app/UrlOpener.h"

#include "platform/system/Programs.h"

#include <QObject>
#include <QSocketNotifier>

namespace {

std::function<bool(const QUrl&)>& TestHandler()
{
    // One handler for the whole program, empty until a test sets one.
    static std::function<bool(const QUrl&)> handler;
    return handler;
}

} // namespace

void WatchProgramEnd(std::unique_ptr<sys::ProgramRun> program, QObject* context,
                     std::function<void(bool succeeded)> ended)
{
    // The lambda's copy of this pointer keeps the run alive as long as the connection lasts.
    std::shared_ptr<sys::ProgramRun> run(std::move(program));
    auto* watch = new QSocketNotifier(run->EndDescriptor(), QSocketNotifier::Read, context);
    watch->setObjectName(QStringLiteral("OpenerWatch"));
    QObject::connect(watch, &QSocketNotifier::activated, context,
                     [watch, run, ended = std::move(ended)] {
                         // Disabled at once so that a descriptor that stays readable cannot fire
                         // again before deleteLater removes the notifier.
                         watch->setEnabled(false);
                         watch->deleteLater();
                         const bool succeeded = run->Succeeded();
                         if (ended) {
                             ended(succeeded);
                         }
                     });
}

void UrlOpener::Open(const QUrl& url, QObject* context, std::function<void()> failed)
{
    // Captures `failed` by reference, so it serves only the paths taken before `failed` is moved
    // into the end callback.
    const auto fail = [&failed] {
        if (failed) {
            failed();
        }
    };
    if (TestHandler()) {
        if (!TestHandler()(url)) {
            fail();
        }
        return;
    }
    // An empty path when xdg-open is not found; `run` then stays null and `failed` is called at
    // once.
    const std::string xdgOpen = sys::FindOnPath("xdg-open");
    std::unique_ptr<sys::ProgramRun> run =
        xdgOpen.empty()
            ? nullptr
            : sys::ProgramRun::Start(xdgOpen, {url.toString(QUrl::FullyEncoded).toStdString()});
    if (!run) {
        fail();
        return;
    }
    WatchProgramEnd(std::move(run), context, [failed = std::move(failed)](bool succeeded) {
        if (!succeeded && failed) {
            failed();
        }
    });
}

void UrlOpener::SetHandlerForTesting(std::function<bool(const QUrl&)> handler)
{
    TestHandler() = std::move(handler);
}
