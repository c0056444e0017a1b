#pragma once

#include <functional>

class QWidget;

namespace doz {

// Runs apply now and again each time the widget is told the palette changed (the application's
// palette, its own, or a theme switch marking every widget), for colours a widget takes in once
// rather than at paint time: a style sheet, a label's text colour, an autofilled background.
// apply reads DozPalette::of(widget) itself; it lives as long as the widget.
void followPalette(QWidget *widget, std::function<void()> apply);

} // namespace doz
