/*
 * Keeps one process-wide pause hook and calls it at each pause point while one is set; the atomic
 * flag lets Pause skip the hook when none is set.
 */
#include "platform/addressbook/TestSeams.h"

#include <atomic>

namespace ab {

namespace {

std::atomic<bool> g_hookSet{false};

PauseHook& Hook()
{
    static PauseHook hook;
    return hook;
}

} // namespace

void SetPauseHookForTesting(PauseHook hook)
{
    Hook() = std::move(hook);
    g_hookSet.store(static_cast<bool>(Hook()));
}

void Pause(PausePoint point, std::string_view name)
{
    if (g_hookSet.load(std::memory_order_relaxed))
        Hook()(point, name);
}

} // namespace ab
