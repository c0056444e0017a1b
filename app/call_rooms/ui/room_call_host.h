#pragma once

// The group call room over every page: the room screen laid over the app on a narrow window or in a
// column beside it on a wide one, the mini bar on top while the room runs minimised, and the ring
// card at the top right while a ring is pending, with the ring's notification and tone. The app under
// it and the room screen are moved between the layouts, never made again, so both keep their state.
// Back on the top page and Escape minimise a covering room; a one-to-one call's leftovers are cleared
// while a room runs; a join that would end a one-to-one call asks first; an ended room's end card
// goes after a short while.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "engine/clock.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;

namespace doz {

class AppState;
class AssetCues;
class CallRinger;
class InsteadOfPop;
class RoomCallRoutesScope;
class RoomCallScreen;
class RoomCalls;
class RoomMiniBar;
class RoomRingBinder;
class RoomRingCard;
class TickerMode;
class VoiceChatRoutes;

class RoomCallHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 1000;
    static constexpr int kColumnWidth = 380;
    static constexpr int kRingCardMargin = 16;
    // How long an ended room's end card stays: after leaving or the room's end, else.
    static constexpr qint64 kQuickDismissMs = 1500;
    static constexpr qint64 kSlowDismissMs = 4000;

    // child: the app inside (the voice chat host); routes: none is voiceChatRoutes.
    RoomCallHost(AppState &state, QWidget *child, VoiceChatRoutes *routes = nullptr, QWidget *parent = nullptr);
    ~RoomCallHost() override;

    RoomCalls *controller() const;
    // The room screen covers the app.
    bool covering() const { return _covering; }
    RoomRingBinder *ringBinder() const { return _ringBinder.get(); }
    // The desktop ringer, made on the first ring; null before it.
    CallRinger *ringer() const { return _ringer.get(); }
    RoomCallScreen *screen() const;

    // How the host makes the tone player of each ring; none: the app's cue player.
    std::function<std::shared_ptr<AssetCues>()> newCues;
    // How the host makes its ringer; none: the platform's.
    std::function<std::unique_ptr<CallRinger>()> newRinger;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _bind();
    void _unbind();
    void _changed();
    void _rebuild();
    void _syncBack();
    void _backOrMinimize();
    bool _key(QKeyEvent *event);
    void _yieldOtherCall();
    static QCoro::Task<std::optional<bool>> _confirm(QPointer<RoomCallHost> self);
    struct ConfirmHook;
    void _syncRingBinder();
    void _makeRingBinder();
    void _syncDismiss();
    // The dialog, menu or sheet open inside the room screen, or null.
    QWidget *_screenPopup() const;
    // A popup of the app's own, over the room screen or elsewhere, or null.
    QWidget *_appPopup() const;
    void _placeRingCard();

    AppState &_state;
    VoiceChatRoutes *_routes;
    std::unique_ptr<VoiceChatRoutes> _roomRoutes;
    QPointer<RoomCalls> _calls;
    QMetaObject::Connection _listening;
    QMetaObject::Connection _gone;
    std::unique_ptr<CallRinger> _ringer;
    std::unique_ptr<RoomRingBinder> _ringBinder;
    Timer _dismissTimer;
    bool _covering = false;
    bool _yieldScheduled = false;
    bool _building = false;
    std::unique_ptr<InsteadOfPop> _back;
    std::function<void()> _escapeRemover;

    QWidget *_app = nullptr;
    QWidget *_row;
    QWidget *_stack;
    QWidget *_childBox;
    QWidget *_column;
    RoomCallRoutesScope *_scope;
    QPointer<RoomCallScreen> _screen;
    QPointer<RoomMiniBar> _bar;
    QPointer<RoomRingCard> _ringCard;
    TickerMode *_tickers;
};

} // namespace doz
