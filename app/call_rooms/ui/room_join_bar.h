#pragma once

// The bar at the top of a group chat's body while a call runs in that group: "Đang gọi", how many
// are in and for how long, and "Vào cuộc". It shows nothing while the account has no room
// controller, while the group has no running session, and while the user's own call is busy in
// that very room (the mini bar or the room screen stands for it then). A busy call in another
// room leaves it shown: its button then brings that room's screen back.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace doz {

class AppState;
class RoomCalls;

// "1 người trong cuộc" for one, else "{n} người trong cuộc" (also for none).
QString roomPeopleInCall(qint64 people);
// Whole minutes (never capped, no hours) and two-digit seconds: 75 minutes read "75:00".
QString roomJoinClock(qint64 seconds);

class RoomJoinBar : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<QDateTime()>;

    RoomJoinBar(AppState &state, qint64 chatId, Now now, QWidget *parent = nullptr);
    ~RoomJoinBar() override;

    // The bar shown now ("room-join-bar"), or null; each session of the room has its own.
    QWidget *shownBar() const;
    // The second line as it reads now ("3 người trong cuộc · 2:05"); empty while none shows.
    QString detail() const;
    // The shown bar's 1 s timer runs.
    bool ticking() const;

private:
    class VisibleBar;
    void _follow();
    void _rebuild();

    AppState &_state;
    const qint64 _chatId;
    Now _now;
    QPointer<RoomCalls> _rooms;
    QMetaObject::Connection _listening;
    VisibleBar *_bar = nullptr;
};

} // namespace doz
