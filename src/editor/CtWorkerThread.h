#pragma once
// What the editor's two worker threads share: a real thread that runs one engine call with
// itself as the progress observer, under a progress sheet.
//
// The observer operations run on the worker thread and never touch a widget: they keep their
// counts in atomics and hand them to the sheet through queued calls on this object, which
// lives on the user-interface thread (a burst of steps gives one update of the sheet, with the
// latest counts). ProgressStep returns the sheet's cancel flag, read atomically.
//
// Once the engine has passed the last record (ProgressEnded) nothing can be taken back: the
// sheet's Cancel is disabled, and Canceled tells whether the engine itself stopped for it.
// While the engine takes its work back (ProgressTakingBack) the bar and the status line show
// how far it is, and Cancel is disabled too: there is nothing left to cancel.
//
// Use in a window, on the user-interface thread:
//     connect(&thread, &CtWorkerThread::Done, window, continuation, Qt::QueuedConnection);
//     thread.Run();              // Busy() is true from here; returns at once
//     continuation: thread.Join(), then thread.Canceled() and thread.Successful(),
//     then sheet->Close()
// WaitUntilDone waits in a nested event loop instead; windows do not use it.
#include "engine/CtProgressObserver.h"

#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CtProgressWindow;

class CtWorkerThread : public QThread, public CtProgressObserver
{
    Q_OBJECT

public:
    // Waits for a running body; a body still running is asked to stop at its next step.
    ~CtWorkerThread() override;

    // Sets Busy, then starts the thread. A thread runs once; later calls do nothing.
    void Run();
    // True from Run until the body has returned.
    bool Busy() const { return m_busy.load(); }
    // The engine call's result; meaningful once Busy is false.
    bool Successful() const { return m_successful.load(); }
    // True when the engine stopped at a step because it was asked to (the sheet's Cancel, or
    // the thread being abandoned): the work was taken back. A Cancel that came after the
    // engine's last step leaves it false. Meaningful once Busy is false.
    bool Canceled() const { return m_stopped.load(); }
    // Why the engine call failed, in words for the user, when the engine told more than that
    // it failed; empty otherwise. Meaningful once Busy is false.
    const QString& FailureReason() const { return m_failureReason; }
    // After Done: waits for the thread to end (it is ending already) and hands the sheet what
    // is still queued for it, so it shows the final state.
    void Join();
    // Processes events in a local event loop until the body has returned (at once when it is
    // not running), then Join.
    void WaitUntilDone();
    // Run, then WaitUntilDone.
    void RunAndWait();

    // Where the engine calls the observer, for the test gate below.
    enum class Point { Step, Ended, Waiting };
    // Tests only: a function the engine's thread calls at every step (before the cancel flag
    // is read), at every slice of a wait for another program (before the cancel flag is read)
    // and at the end of the work (after the sheet has been told), so a test can hold
    // the worker at the moment it needs. An empty function removes it. Set it while no worker
    // runs.
    using Gate = std::function<void(CtWorkerThread& thread, Point point)>;
    static void SetGateForTesting(Gate gate);

    // Steps so far, and the count given by ProgressLength.
    int32_t RecordIndex() const { return m_recordIndex.load(); }
    int32_t RecordCount() const { return m_recordCount.load(); }

    // CtProgressObserver: called on the worker thread by the engine.
    bool ProgressStep(const std::shared_ptr<CtRecord>& item) override;
    void ProgressLength(int32_t count) override;
    void ProgressEnded() override;
    void ProgressStarted() override;
    bool ProgressWaiting() override;
    void ProgressTakingBack(int32_t taken, int32_t count) override;

signals:
    // Emitted on the worker thread once Busy has become false.
    void Done();

protected:
    // `progressWindow` may be null (no sheet to report on, nothing to cancel with).
    explicit CtWorkerThread(CtProgressWindow* progressWindow, QObject* parent = nullptr);

    // The thread body's engine call; its result becomes Successful.
    virtual bool Event_Run() = 0;
    // The status line for the step count `recordIndex` of `recordCount`.
    virtual QString StepStatus(int32_t recordIndex, int32_t recordCount) const = 0;
    // Sets FailureReason; called by Event_Run, on the worker thread, before it returns.
    void SetFailureReason(const std::string& reason);
    // Queued to the sheet after ProgressEnded's Maximum(0); nothing by default.
    virtual void EndedOnSheet(CtProgressWindow& sheet);
    // Queued to the sheet once when the work starts waiting for another program; nothing by
    // default.
    virtual void WaitingOnSheet(CtProgressWindow& sheet);
    // The status line while the work is taken back, `taken` items of `count` (counting the one
    // in hand); by default the status line stays as it is.
    virtual QString TakeBackStatus(int32_t taken, int32_t count) const;
    // Asks a running body to stop at its next step and waits for it. A subclass's destructor
    // calls it before its own members go.
    void StopAndWait();

private:
    void run() final;
    void ShowStep();
    void ShowTakeBack();

    QPointer<CtProgressWindow> m_progressWindow; // user-interface thread only
    std::shared_ptr<const std::atomic<bool>> m_canceled;
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_successful{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stepPending{false};
    std::atomic<bool> m_waitShown{false};
    std::atomic<int32_t> m_recordIndex{0};
    std::atomic<int32_t> m_recordCount{0};
    std::atomic<bool> m_takeBackPending{false};
    std::atomic<int32_t> m_takenBack{0};
    std::atomic<int32_t> m_takeBackCount{0};
    QString m_failureReason; // written by the body before Busy clears, read after
};
