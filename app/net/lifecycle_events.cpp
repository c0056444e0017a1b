#include "net/lifecycle_events.h"

namespace doz {

LifecycleEvents &LifecycleEvents::shared()
{
    static LifecycleEvents *events = new LifecycleEvents; // lives as long as the process
    return *events;
}

void LifecycleEvents::set(LifecycleState state)
{
    _current = state;
    emit changed(state);
}

} // namespace doz
