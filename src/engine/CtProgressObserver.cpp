#include "engine/CtProgressObserver.h"

CtProgressObserver::~CtProgressObserver() = default;

bool CtProgressObserver::ProgressWaiting()
{
    return false;
}
