#include "host/start_warm_up.h"

#include <QFontDatabase>

namespace doz::host {

// The font database is guarded by its own lock: this fills it (the fontconfig set-up and the list
// of families) for the first text measured on the main thread.
StartWarmUp::StartWarmUp() : _thread([] { QFontDatabase::families(); }) {}

StartWarmUp::~StartWarmUp()
{
    if (_thread.joinable())
        _thread.join();
}

} // namespace doz::host
