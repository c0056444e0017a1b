#pragma once

// The screen of a group call room: its title and running clock, the people as a grid of round
// avatars with speaking and mute marks, the notices about reconnection and keys, the microphone and
// speaker chips, the microphone and leave buttons, and once the room is over an end card that says
// why. It holds no room state: it reads the room controller at every change and calls its
// operations. It always looks dark; its dialogs, menus and sheets stay inside its own page.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class RoomCalls;
class RoomClockText;
class VoiceChatRoutes;

class RoomCallScreen : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<QDateTime()>;

    // now: the clock the running time is read from; onMinimize: the minimise button (the host
    // passes the controller's minimize).
    RoomCallScreen(RoomCalls *controller, AppState &state, Now now, std::function<void()> onMinimize,
                   QWidget *parent = nullptr);
    ~RoomCallScreen() override;

    RoomCalls *controller() const;
    // Another room: a fresh page, whatever was open on the old one goes with it.
    void setController(RoomCalls *controller);
    // The one page ("room-screen-page"): the area its dialogs cover.
    QWidget *page() const { return _page; }
    // The tracker of the scope round the screen, else the screen's own.
    VoiceChatRoutes &routes() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    // Tab goes round the screen's own controls and stops at its edges.
    bool focusNextPrevChild(bool next) override;

private:
    void _buildPage();
    void _changed();
    void _replace(QWidget *&slot, QWidget *made);
    // The busy room's parts that follow the people and the microphone; the chips stay.
    void _syncBody();
    QWidget *_notices();
    QWidget *_content();
    QWidget *_body();
    QWidget *_grid();
    QWidget *_controls();
    QWidget *_endCard();

    QPointer<RoomCalls> _controller;
    QMetaObject::Connection _listening;
    AppState &_state;
    Now _now;
    std::function<void()> _onMinimize;
    std::unique_ptr<VoiceChatRoutes> _ownRoutes;

    QString _noticeShape;
    QString _contentShape;
    QWidget *_page = nullptr;
    QVBoxLayout *_column = nullptr;
    QWidget *_minimize = nullptr;
    QWidget *_title = nullptr;
    RoomClockText *_clock = nullptr;
    QWidget *_lock = nullptr;
    QWidget *_noticeSlot = nullptr;
    QWidget *_contentSlot = nullptr;
    // Parts of the busy room's body while it is shown.
    QString _gridShape;
    QString _controlsShape;
    QPointer<QWidget> _joiningLine;
    QPointer<QWidget> _aloneLine;
    QPointer<QScrollArea> _gridArea;
    QPointer<QWidget> _controlsSlot;
};

} // namespace doz
