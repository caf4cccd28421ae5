#pragma once
// Turns the signals that end a session (SIGTERM, as at logout, and SIGHUP) and SIGINT (Ctrl+C in
// the terminal that started the program) into a call on the user-interface thread, so that the
// program can quit in order instead of being cut off. The signal handler only writes a byte into a
// socket pair (all a handler may safely do); a socket notifier reads it in the event loop and calls
// the function given.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class TerminationSignals : public QObject
{
public:
    // Installs the handlers; the previous ones come back when the object goes. Only one
    // object may exist at a time.
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void Drain();

    std::function<void()> m_onSignal;
    int m_sockets[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
};
