/*
 * Works out a linear slide from the time since construction, so no state changes between frames: a
 * mark 40 wide stands at -20 after 75 ms and at 0 from 150 ms on.
 */
#include "conversation/ui/mark_slide_in.h"

#include "engine/clock.h"
#include "widgets/display_settings.h"

#include <algorithm>

namespace doz {

MarkSlideIn::MarkSlideIn(bool slide) : _slide(slide), _startMs(Clock::current().nowMs()) {}

double MarkSlideIn::_progress() const
{
    if (!_slide || reducedMotion())
        return 1;
    return std::clamp(double(Clock::current().nowMs() - _startMs) / double(kSlideMs), 0.0, 1.0);
}

double MarkSlideIn::offset(double width) const
{
    return -width * (1 - _progress());
}

bool MarkSlideIn::moving() const
{
    return _progress() < 1;
}

} // namespace doz
