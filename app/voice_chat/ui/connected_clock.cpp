/*
 * Ties a widget's tick to the paced clock: a change of the connected flag adds or removes the
 * listener.
 */
#include "voice_chat/ui/connected_clock.h"

#include "appearance/paced.h"
#include "appearance/ticker_mode.h"

#include <QPointer>

#include <utility>

namespace doz {

void followConnectedClock(QWidget *owner, bool connected, bool &running, std::function<void()> tick)
{
    if (connected == running)
        return;
    running = connected;
    if (!connected) {
        PacedLoop::removeClockListener(owner);
        PacedLoop::cancel(owner);
        return;
    }
    QPointer<QWidget> self(owner);
    PacedLoop::addClockListener(owner, [self, tick = std::move(tick)] {
        if (!self || animationsDisabled() || !TickerMode::tickersOn(self))
            return;
        // The tick runs later than the beat, so the owner is tested again in case it died in
        // between.
        PacedLoop::defer(
            self, [self, tick] { self ? tick() : void(); }, false);
    });
}

} // namespace doz
