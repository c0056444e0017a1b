#pragma once

// A part taken down in the middle of its own event (the press that rebuilt or closed it) leaves the
// tree at once, hidden, nameless and without a parent, so that no look-up finds it, and goes once
// that event has returned.
//
//   retireWidget(_bar);                            // a QPointer, cleared as well
//   retireWidget(std::exchange(_layer, nullptr));

#include <QPointer>
#include <QWidget>

namespace doz {

void retireWidget(QWidget *widget);

template<typename T>
void retireWidget(QPointer<T> &widget)
{
    retireWidget(static_cast<QWidget *>(widget.data()));
    widget = nullptr;
}

} // namespace doz
