#pragma once

// The in-app card of a group call that rings here, floating at the top right of the window: the
// group's avatar and name, who calls and how many are in, and the buttons "Từ chối" and "Vào cuộc".
// It follows the room controller and shows nothing while there is no ring.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QPointer>
#include <QPushButton>

namespace doz {

class Avatar;
class RoomCalls;

class RoomRingCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 372;
    // Room around the card for its shadow; the card's own edge is this far inside the widget.
    static constexpr int kShadow = 8;

    explicit RoomRingCard(RoomCalls *controller, QWidget *parent = nullptr);
    ~RoomRingCard() override;

    RoomCalls *controller() const;
    QString title() const { return _title; }
    QString subtitle() const { return _subtitle; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _changed();
    void _place();

    QPointer<RoomCalls> _controller;
    QMetaObject::Connection _listening;
    QString _title;
    QString _subtitle;
    Avatar *_avatar = nullptr;
    QPushButton *_decline;
    QPushButton *_join;
};

} // namespace doz
