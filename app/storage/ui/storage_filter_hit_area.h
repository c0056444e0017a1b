#pragma once

// Larger tap targets for the storage browser's filter pills. The pills are dense dropdowns only
// about 26 px tall; a press anywhere within a 48 x 48 box centred on a pill opens that pill, as
// long as the press does not already land on another clickable control. It changes where presses
// go and nothing else: no layout, no painting.
//
// Widgets have no hit-test hook, so this is an event filter on the column and everything inside
// it: a press on something that is not clickable, inside a pill's box and within the visible part
// of the pill's scrolling row, is sent to the pill at its middle line instead.
//
//   auto *hits = new StorageFilterHitArea(column);
//   hits->setKeys({chatPill, agePill, sortPill});   // an empty list turns it off

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace doz {

class StorageFilterHitArea : public QObject {
    Q_OBJECT
public:
    static constexpr int kMinSize = 48;
    static constexpr int kEndInset = 12; // the dropdown's own tap area starts this far inside a pill

    explicit StorageFilterHitArea(QWidget *column);

    // The pill containers in the order chat, age, sort.
    void setKeys(const QList<QWidget *> &keys);
    int minSize = kMinSize;

    // Where a press at a point of the column goes: the widget and the point in its coordinates.
    struct Target {
        QPointer<QWidget> widget;
        QPoint at;
    };
    Target route(const QPoint &columnPoint) const;
    // Whether a widget under a press reacts to it on its own (a button, chip, dropdown, row, badge).
    bool clickable(QWidget *widget, const QPoint &columnPoint) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _watch(QWidget *widget);

    QWidget *_column;
    QList<QPointer<QWidget>> _keys;
    QPointer<QWidget> _forwardedTo; // the press went there; so goes its release
};

} // namespace doz
