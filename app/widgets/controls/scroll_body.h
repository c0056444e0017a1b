#pragma once

// The scrolling body of a secondary screen: a frameless, see-through scroll area filling the rest of
// the screen's column, whose page lays its rows out top to bottom.

#include <QMargins>

class QVBoxLayout;
class QWidget;

namespace doz {

// Adds the scroll area to column (a layout of owner) and gives the page's layout.
QVBoxLayout *addScrollingBody(QWidget *owner, QVBoxLayout *column, const QMargins &margins, int spacing);

} // namespace doz
