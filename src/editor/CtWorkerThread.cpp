#include "editor/CtWorkerThread.h"

#include "editor/CtProgressWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QString>

namespace {

// Never destroyed: a worker still running while the process exits (Qt calls exit() inside
// the event loop when the display goes away) goes on reading it.
CtWorkerThread::Gate& TestGate()
{
    static auto& gate = *new CtWorkerThread::Gate();
    return gate;
}

} // namespace

void CtWorkerThread::SetGateForTesting(Gate gate)
{
    TestGate() = std::move(gate);
}

CtWorkerThread::CtWorkerThread(CtProgressWindow* progressWindow, QObject* parent)
    : QThread(parent), m_progressWindow(progressWindow),
      m_canceled(progressWindow ? progressWindow->CancelFlag() : nullptr)
{
}

CtWorkerThread::~CtWorkerThread()
{
    StopAndWait();
}

void CtWorkerThread::StopAndWait()
{
    if (isRunning()) {
        m_abandoned.store(true);
        wait();
    }
}

void CtWorkerThread::Run()
{
    if (m_started.exchange(true)) {
        return;
    }
    m_busy.store(true);
    start();
    if (!isRunning() && !isFinished()) {
        // The system could not start the thread: a failed operation, and nothing to wait for.
        m_successful.store(false);
        m_busy.store(false);
    }
}

void CtWorkerThread::run()
{
    bool successful = false;
    try {
        successful = Event_Run();
    } catch (...) {
        // An engine call that ends abnormally is a failed operation; the editor's wait must
        // end all the same.
        successful = false;
    }
    m_successful.store(successful);
    m_busy.store(false);
    emit Done();
}

void CtWorkerThread::SetFailureReason(const std::string& reason)
{
    m_failureReason = QString::fromStdString(reason);
}

void CtWorkerThread::WaitUntilDone()
{
    if (m_busy.load()) {
        QEventLoop loop;
        connect(this, &CtWorkerThread::Done, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        // Done is emitted only after Busy has become false, so it cannot have been missed
        // when Busy is still true here.
        if (m_busy.load()) {
            loop.exec();
        }
    }
    Join();
}

void CtWorkerThread::Join()
{
    wait();
    // Hand the sheet what is still queued for it, so it shows the final state.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void CtWorkerThread::RunAndWait()
{
    Run();
    WaitUntilDone();
}

bool CtWorkerThread::ProgressStep(const std::shared_ptr<CtRecord>&)
{
    // Only this thread writes the count. The store and the load of the pending flag are
    // sequentially consistent, as are their counterparts in ShowStep: either ShowStep reads
    // this count or this step sees the flag cleared and queues another update, so the last
    // step is always shown.
    m_recordIndex.store(m_recordIndex.load(std::memory_order_relaxed) + 1);
    if (!m_stepPending.load() && !m_stepPending.exchange(true)) {
        QMetaObject::invokeMethod(this, &CtWorkerThread::ShowStep, Qt::QueuedConnection);
    }
    if (TestGate()) {
        TestGate()(*this, Point::Step);
    }
    const bool stop = m_abandoned.load(std::memory_order_relaxed) ||
                      (m_canceled && m_canceled->load(std::memory_order_relaxed));
    if (stop) {
        m_stopped.store(true);
    }
    return stop;
}

void CtWorkerThread::ShowStep()
{
    // Cleared before the counts are read: a step after this point queues a new update.
    m_stepPending.store(false);
    if (!m_progressWindow) {
        return;
    }
    const int32_t index = m_recordIndex.load();
    int32_t count = m_recordCount.load();
    // A load's count is an estimate made from the start of the file; when the records outrun
    // it, the total follows them instead of the bar standing still and the text showing more
    // records than the total.
    if (count > 0 && index > count) {
        count = index;
        m_recordCount.store(count);
        m_progressWindow->Maximum(count);
    }
    m_progressWindow->Progress(index);
    m_progressWindow->Status(StepStatus(index, count));
}

void CtWorkerThread::ProgressLength(int32_t count)
{
    m_recordCount.store(count);
    QMetaObject::invokeMethod(
        this,
        [this, count] {
            if (m_progressWindow) {
                m_progressWindow->Maximum(count);
            }
        },
        Qt::QueuedConnection);
}

void CtWorkerThread::ProgressEnded()
{
    // Past the last record nothing can be taken back (an import saves from here on), so
    // Cancel goes; a Cancel pressed before the sheet learns this is not taken either.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_progressWindow) {
                m_progressWindow->SetCancelEnabled(false);
                m_progressWindow->Maximum(0);
                EndedOnSheet(*m_progressWindow);
            }
        },
        Qt::QueuedConnection);
    if (TestGate()) {
        TestGate()(*this, Point::Ended);
    }
}

void CtWorkerThread::ProgressStarted() {}

bool CtWorkerThread::ProgressWaiting()
{
    if (!m_waitShown.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_progressWindow) {
                    m_progressWindow->Maximum(0);
                    WaitingOnSheet(*m_progressWindow);
                }
            },
            Qt::QueuedConnection);
    }
    if (TestGate()) {
        TestGate()(*this, Point::Waiting);
    }
    const bool stop = m_abandoned.load(std::memory_order_relaxed) ||
                      (m_canceled && m_canceled->load(std::memory_order_relaxed));
    if (stop) {
        m_stopped.store(true);
    }
    return stop;
}

void CtWorkerThread::ProgressTakingBack(int32_t taken, int32_t count)
{
    // As ProgressStep: a burst of calls gives one update of the sheet, with the latest counts.
    m_takeBackCount.store(count);
    m_takenBack.store(taken);
    if (!m_takeBackPending.load() && !m_takeBackPending.exchange(true)) {
        QMetaObject::invokeMethod(this, &CtWorkerThread::ShowTakeBack, Qt::QueuedConnection);
    }
}

void CtWorkerThread::ShowTakeBack()
{
    m_takeBackPending.store(false);
    if (!m_progressWindow) {
        return;
    }
    const int32_t taken = m_takenBack.load();
    const int32_t count = m_takeBackCount.load();
    m_progressWindow->SetCancelEnabled(false);
    m_progressWindow->Maximum(count);
    m_progressWindow->Progress(taken);
    if (const QString status = TakeBackStatus(taken, count); !status.isEmpty()) {
        m_progressWindow->Status(status);
    }
}

QString CtWorkerThread::TakeBackStatus(int32_t, int32_t) const
{
    return {};
}

void CtWorkerThread::WaitingOnSheet(CtProgressWindow&) {}

void CtWorkerThread::EndedOnSheet(CtProgressWindow&) {}
