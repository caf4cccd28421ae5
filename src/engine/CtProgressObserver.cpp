/*
 * Default bodies: waiting never cancels, and taking back shows nothing.
 */
#include "engine/CtProgressObserver.h"

CtProgressObserver::~CtProgressObserver() = default;

bool CtProgressObserver::ProgressWaiting()
{
    return false;
}

void CtProgressObserver::ProgressTakingBack(int32_t, int32_t) {}
