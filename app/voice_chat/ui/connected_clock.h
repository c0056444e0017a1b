#pragma once

#include <QWidget>

#include <functional>

namespace doz {

// Starts or stops a voice chat view's clock as the chat connects or ends: while it runs, each
// paced frame defers one tick of owner, unless animations are off or the owner's tickers are. running
// holds whether the clock runs, so a repeated call changes nothing.
void followConnectedClock(QWidget *owner, bool connected, bool &running, std::function<void()> tick);

} // namespace doz
