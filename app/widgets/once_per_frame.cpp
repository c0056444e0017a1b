/*
 * Folds repeated asks into one due(); clearing the flag first lets slots ask again.
 */
#include "widgets/once_per_frame.h"

#include "widgets/frame_clock.h"

namespace doz {

void OncePerFrame::ask()
{
    if (_asked)
        return;
    _asked = true;
    FrameClock::instance().afterFrame(this, [this] {
        _asked = false;
        emit due();
    });
}

} // namespace doz
