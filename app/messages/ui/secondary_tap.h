#pragma once

// Reports a completed right click on a widget without taking part in its own mouse handling, so
// that selectable text keeps its selection gestures while a message menu still opens on a right
// click. It only observes: every event still reaches the widget.

#include <QObject>
#include <QPointF>

#include <optional>

class QWidget;

namespace doz {

// The release that ends a right click: the press's id and where the pointer was let go.
struct SecondaryTap {
    quint64 pointerId = 0;
    QPointF position;       // in the watched widget
    QPointF globalPosition; // on the screen
};

class SecondaryTapListener : public QObject {
    Q_OBJECT
public:
    // Watches target (for a scroll area, pass its viewport) for as long as both live.
    explicit SecondaryTapListener(QWidget *target);

    // Every press any listener sees gets a new id; a view that takes a press for one of its parts
    // reads it while handling that same press.
    static quint64 lastPressId();

    bool tracking() const { return _tracked.has_value(); }

signals:
    void secondaryTapped(const SecondaryTap &tap);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::optional<quint64> _tracked;
};

} // namespace doz
