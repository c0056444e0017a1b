#pragma once

class QMouseEvent;

namespace doz {

// One press of the mouse's back button is acted on by one layer only. Overlays, dialogs, viewers
// and the application root ask from their press handlers, innermost first; the first asker gets
// true and acts, every later asker of the same press gets false. A caller acts only on true.
//
// A press is told apart by its device, time stamp and buttons, so copies of one press (the same
// event seen through a filter, a propagated copy, a double-click echo) are one press. Only the
// last claimed press is kept; the next back press replaces it. Touch, pen and presses without the
// back button answer false and keep nothing.
bool claimOverlayMouseBack(const QMouseEvent &press);

} // namespace doz
