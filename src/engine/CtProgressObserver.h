#pragma once
// Progress of the engine's long operations (loading an import file, importing records).
//
// Callers keep this order: ProgressStarted first; then, when the work can begin,
// ProgressLength once with the number of items, ProgressStep once per item done and
// ProgressEnded once at the end. Work that cannot begin stops after ProgressStarted. When
// ProgressStep returns true the user has cancelled: the caller stops at once, reports success
// and does not call ProgressEnded. Before ProgressEnded the work may have to wait for another
// program; it then calls ProgressWaiting once per short slice of the wait, and stops as for
// a cancel when that returns true. Work that is taken back once items were done (a cancel, a
// failure) calls ProgressTakingBack before it takes back each of them.
#include <cstdint>
#include <memory>

class CtRecord;

class CtProgressObserver
{
public:
    virtual ~CtProgressObserver();
    // `item` is the record just done. Returns true when the user has cancelled.
    virtual bool ProgressStep(const std::shared_ptr<CtRecord>& item) = 0;
    virtual void ProgressLength(int32_t count) = 0;
    virtual void ProgressEnded() = 0;
    virtual void ProgressStarted() = 0;
    // The work waits for another program. Returns true when the user has cancelled. By
    // default the wait goes on.
    virtual bool ProgressWaiting();
    // The work is being taken back: `taken` items so far, counting the one in hand (from 1), of
    // `count`. By default nothing is shown.
    virtual void ProgressTakingBack(int32_t taken, int32_t count);
};
