#pragma once

class QLayout;
class QWidget;

namespace doz {

// Pages that rebuild their rows on every state change take the old rows out with retireItems and
// put the new ones in view with showItems.

// Takes every item out of the layout (nested layouts too). Each widget is hidden, loses its key
// and its children's keys at once (so a lookup by key finds only the new rows) and is deleted
// later; `keep` stays alive and only leaves the layout.
void retireItems(QLayout *layout, const QWidget *keep = nullptr);

// Shows the layout's widgets (nested layouts too) now rather than on the next turn of the event
// loop, so a rebuilt page never paints a frame without its rows. Widgets hidden on purpose stay
// hidden.
void showItems(QLayout *layout);

} // namespace doz
