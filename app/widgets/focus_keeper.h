#pragma once

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace doz {

// Qt hands the focus to the next control of the window (often far away, a rail button) when the
// focused control is disabled or hidden. A part that disables or hides its own controls for a
// while parks the focus on a holder of its own first, and gives it back when they return.
//
//   const QPointer<QWidget> parked = parkFocus(this, this);
//   ... controls disabled, then enabled again ...
//   returnFocus(parked, this);

// Whether the focus is on widget or inside it.
inline bool holdsFocus(const QWidget *widget)
{
    const QWidget *focused = QApplication::focusWidget();
    return widget && focused && (focused == widget || widget->isAncestorOf(focused));
}

// The focus widget when it is inside scope, now moved onto holder (shown, outside what goes);
// else null.
inline QPointer<QWidget> parkFocus(QWidget *scope, QWidget *holder)
{
    if (!holder || !holdsFocus(scope))
        return nullptr;
    QWidget *focused = QApplication::focusWidget();
    holder->setFocus(Qt::OtherFocusReason);
    return focused;
}

// Gives the focus back to what parkFocus took it from, when that can hold it again and the user
// has not put the focus elsewhere meanwhile.
inline void returnFocus(const QPointer<QWidget> &parked, QWidget *holder)
{
    if (!parked || !holder || !parked->isEnabled() || !parked->isVisibleTo(parked->window()))
        return;
    QWidget *focused = QApplication::focusWidget();
    if (focused && focused != holder)
        return;
    parked->setFocus(Qt::OtherFocusReason);
}

} // namespace doz
