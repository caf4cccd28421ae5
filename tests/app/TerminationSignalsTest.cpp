// The signals that end a session go to the function given while the object lives; before it
// and after it, to whatever handled them before.
#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

volatile sig_atomic_t g_caught = 0;

extern "C" void CatchSignal(int signal)
{
    g_caught = signal;
}

bool HandledBy(int signal, void (*handler)(int))
{
    struct sigaction current
    {
    };
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == handler;
}

class TerminationSignalsTest : public ::testing::TestWithParam<int>
{
};

TEST_P(TerminationSignalsTest, GoesToTheFunctionThenBackToThePreviousHandler)
{
    const int signal = GetParam();
    int argc = 1;
    char name[] = "TerminationSignalsTest";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    struct sigaction mine
    {
    };
    mine.sa_handler = CatchSignal;
    sigemptyset(&mine.sa_mask);
    struct sigaction original
    {
    };
    ASSERT_EQ(::sigaction(signal, &mine, &original), 0);
    g_caught = 0;

    int calls = 0;
    {
        TerminationSignals handling([&calls] { ++calls; });
        EXPECT_FALSE(HandledBy(signal, CatchSignal));
        ASSERT_EQ(::raise(signal), 0);
        QDeadlineTimer deadline(5000);
        while (calls == 0 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(g_caught, 0);
    }

    // The previous handler is back, and the function is not called any more.
    EXPECT_TRUE(HandledBy(signal, CatchSignal));
    ASSERT_EQ(::raise(signal), 0); // the handler runs before raise returns
    EXPECT_EQ(g_caught, signal);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    ::sigaction(signal, &original, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalsTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return row.param == SIGTERM  ? "SIGTERM"
                                    : row.param == SIGINT ? "SIGINT"
                                                          : "SIGHUP";
                         });

} // namespace
