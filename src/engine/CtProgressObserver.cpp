#include "engine/CtProgressObserver.h"

CtProgressObserver::~CtProgressObserver() = default;
