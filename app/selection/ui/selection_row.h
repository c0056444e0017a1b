#pragma once

// A message row in selection mode: a 34 px column with the row's check mark before the row's
// own view, a teal highlight behind the row reaching 12 px beyond it on both sides while any
// message of the row's unit is selected, and a layer over the whole row that takes every click
// (the row's own controls get none). Out of the mode the column is 0 wide, there is no highlight
// and no click layer, so the row's own gestures work.
//
// It attaches to a row's host widget (whose layout it insets) and lives as long as the host; its
// own widgets stand beside the host on the list's viewport.

#include "selection/ui/select_mark.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace doz {

class MessageSelection;
class Motion;

class SelectionRow : public QObject {
    Q_OBJECT
public:
    static constexpr int kColumn = 34;
    static constexpr int kColumnHeight = 22;
    static constexpr int kHighlightOut = 12;
    static constexpr qint64 kSlideMs = 150;

    struct Inputs {
        MessageSelection *selection = nullptr;
        qint64 id = 0; // the row's first message
        int segment = 0;
        QList<qint64> unit;
        // Set only during the frame in which the mode turned on: a new column slides in.
        bool slideIn = false;
        // A click on the row in the mode, with the modifiers held.
        std::function<void(Qt::KeyboardModifiers)> onTap;
    };

    // Wraps the host (or updates its wrapping) for the mode as it stands.
    static SelectionRow *wrap(QWidget &host, Inputs inputs);
    static SelectionRow *of(const QWidget &host);

    ~SelectionRow() override;

    SelectMark *mark() const { return _mark; }
    QWidget *clickLayer() const { return _click; }
    QWidget *highlight() const { return _highlight; }
    bool highlighted() const;
    const Inputs &inputs() const { return _inputs; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SelectionRow(QWidget &host, Inputs inputs);
    void _apply();
    void _sync();
    void _place();

    QWidget &_host;
    Inputs _inputs;
    bool _on = false;
    QPointer<QWidget> _column;
    QPointer<SelectMark> _mark;
    QPointer<QWidget> _click;
    QPointer<QWidget> _highlight;
    Motion *_slide = nullptr;
};

} // namespace doz
