/*
 * Sends each URL to QDesktopServices unless a test has installed a replacement function, which
 * then takes every URL and returns the result instead.
 */
#include "ui/UrlOpener.h"

#include <QDesktopServices>

namespace {

std::function<bool(const QUrl&)>& TestHandler()
{
    static std::function<bool(const QUrl&)> handler;
    return handler;
}

} // namespace

bool UrlOpener::Open(const QUrl& url)
{
    if (TestHandler()) {
        return TestHandler()(url);
    }
    return QDesktopServices::openUrl(url);
}

void UrlOpener::SetHandlerForTesting(std::function<bool(const QUrl&)> handler)
{
    TestHandler() = std::move(handler);
}
