/*
 * Forwards SIGTERM, SIGINT and SIGHUP to the user-interface thread through a nonblocking Unix
 * socket pair. The constructor creates the pair, watches the read end with a socket notifier,
 * publishes the write end in g_writeEnd and installs the handler, saving the previous actions. The
 * destructor restores those actions before it clears the global and closes the sockets. Drain
 * empties the read end and makes one call per wake-up.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The end of the socket pair that the handler writes to; -1 while no object exists.
volatile sig_atomic_t g_writeEnd = -1;
struct sigaction g_previous[kSignals.size()];

extern "C" void OnTerminationSignal(int signal)
{
    // errno is saved and restored, so a failed write cannot change the errno seen by the code the
    // signal interrupted.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (g_writeEnd >= 0) {
        // The socket does not block: with a byte already waiting, a lost one changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_sockets) != 0) {
        m_sockets[0] = m_sockets[1] = -1;
        return; // the signals keep their default effect
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_sockets[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::Drain);
    // The write end is published before the handlers are installed, so a signal arriving at once
    // already finds the socket.
    g_writeEnd = m_sockets[0];

    struct sigaction action
    {
    };
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that a signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

TerminationSignals::~TerminationSignals()
{
    if (m_sockets[0] < 0) {
        return;
    }
    for (size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    g_writeEnd = -1;
    m_notifier.reset();
    ::close(m_sockets[0]);
    ::close(m_sockets[1]);
}

void TerminationSignals::Drain()
{
    char bytes[16];
    bool any = false;
    // Reads until read returns 0 or fails (EAGAIN on the empty nonblocking socket), so several
    // signals that arrived together give a single call.
    while (::read(m_sockets[1], bytes, sizeof bytes) > 0) {
        any = true;
    }
    if (any && m_onSignal) {
        m_onSignal();
    }
}
