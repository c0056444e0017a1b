/*
 * Keeps one group room laid out over, beside or above an app widget, in step with the room's
 * controller. _bind takes the controller from the calls state and connects its signal to _changed,
 * which brings the ring, the one-to-one call, the end timer, the widgets and back handling up to
 * date in that order. _rebuild derives the layout from the phase, the minimised flag and the
 * width, and a resize across the wide limit runs it without the other steps. _unbind undoes what
 * _bind attached, both before another controller is taken and on destruction.
 */
#include "call_rooms/ui/room_call_host.h"

#include "appearance/ticker_mode.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/room_ring_binder.h"
#include "call_rooms/ui/room_call_routes.h"
#include "call_rooms/ui/room_call_screen.h"
#include "call_rooms/ui/room_mini_bar.h"
#include "call_rooms/ui/room_ring_card.h"
#include "calls/call_controller.h"
#include "calls/ringing.h"
#include "desktop/ui/desktop_start.h"
#include "l10n/l10n.h"
#include "state/calls_state.h"
#include "state/state.h"
#include "voice_chat/asset_cues.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/chat_side_panel.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/frame_clock.h"
#include "widgets/retire.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

// The room's side column: the screen right of a 1 px line.
class RoomColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { paintSideColumn(this); }
};

// The app's place: its children laid out by the host whenever it changes size.
class RoomAppStack : public QWidget {
public:
    // The host's callback reads _childBox and _scope, which its constructor sets after this widget
    // is made, so nothing may resize the stack before then.
    explicit RoomAppStack(std::function<void()> lay) : _lay(std::move(lay)) {}

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        _lay();
    }

private:
    std::function<void()> _lay;
};

QVBoxLayout *roomBox(QWidget *widget)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QDateTime roomHostNow()
{
    return Clock::current().now();
}

} // namespace

// The controller's switch question while this host is bound to it; the host knows it as its own.
struct RoomCallHost::ConfirmHook {
    // A named type rather than a lambda, so that _unbind can get it back out of the std::function
    // with target() and compare the host in it.
    QPointer<RoomCallHost> host;
    QCoro::Task<std::optional<bool>> operator()() const { return RoomCallHost::_confirm(host); }
};

RoomCallHost::RoomCallHost(AppState &state, QWidget *child, VoiceChatRoutes *routes, QWidget *parent)
    : QWidget(parent), _state(state), _routes(routes ? routes : &voiceChatRoutes()),
      _roomRoutes(std::make_unique<VoiceChatRoutes>())
{
    setObjectName(QStringLiteral("room-host"));
    roomBox(this);

    _app = new QWidget;
    _app->setObjectName(QStringLiteral("room-app"));
    _row = new QWidget;
    _row->setObjectName(QStringLiteral("room-app-row"));
    roomBox(_app)->addWidget(_row);
    auto *rowLayout = new QHBoxLayout(_row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    _stack = new RoomAppStack([this] {
        _childBox->setGeometry(_stack->rect());
        // In the column the scope is sized by the column's layout, so the stack sizes it just
        // while it is the parent.
        if (_scope->parentWidget() == _stack)
            _scope->setGeometry(_stack->rect());
        _placeRingCard();
    });
    _childBox = new QWidget(_stack);
    _childBox->setObjectName(QStringLiteral("room-app-child"));
    roomBox(_childBox);
    if (child)
        _childBox->layout()->addWidget(child);
    rowLayout->addWidget(_stack, 1);

    // One screen in one scope, moved between the cover and the column so that an open sheet stays.
    _scope = new RoomCallRoutesScope(*_roomRoutes, _stack);
    _scope->setObjectName(QStringLiteral("room-screen-scope"));
    _scope->hide();

    _column = new RoomColumn;
    _column->setObjectName(QStringLiteral("room-column"));
    _column->setFixedWidth(kColumnWidth);
    // The left pixel stays free of the scope, or the scope would cover the line painted there.
    roomBox(_column)->setContentsMargins(1, 0, 0, 0);
    _column->hide();
    rowLayout->addWidget(_column);
    layout()->addWidget(_app);

    // Bound to the child box and not to the stack, so that stopping the app's animations leaves
    // the room screen, a sibling of that box, running.
    _tickers = new TickerMode(_childBox);

    _escapeRemover = VoiceChatHost::registerEscape(child, this, [this](QKeyEvent *event) { return _key(event); });
    connect(&_state.calls(), &CallsState::callsChanged, this, &RoomCallHost::_bind);
    connect(_routes, &VoiceChatRoutes::topChanged, this, &RoomCallHost::_syncBack);
    connect(_roomRoutes.get(), &VoiceChatRoutes::topChanged, this, &RoomCallHost::_syncBack);
    // Comes last because it ends in _changed, which touches every widget made above.
    _bind();
}

RoomCallHost::~RoomCallHost()
{
    if (_escapeRemover)
        _escapeRemover();
    _back.reset();
    _unbind();
    // The member is nulled before the delete starts, so a signal raised while the widgets die
    // finds _app null in _changed, _rebuild and _syncBack and returns. The delete is done here
    // because the scope holds a reference to *_roomRoutes, and that member would be gone by the
    // time ~QWidget deleted the children.
    delete std::exchange(_app, nullptr);
}

RoomCalls *RoomCallHost::controller() const
{
    return _calls;
}

RoomCallScreen *RoomCallHost::screen() const
{
    return _screen;
}

// ------------------------------------------------------------------------------------- binding

void RoomCallHost::_bind()
{
    RoomCalls *now = _state.calls().roomCalls();
    // Just a live, unchanged controller is skipped. With null the rest still runs: a destroyed
    // controller has already turned _calls null, yet its ring binder and timer remain to be
    // cleared.
    if (now && now == _calls)
        return;
    _unbind();
    _calls = now;
    if (now) {
        _listening = connect(now, &RoomCalls::changed, this, &RoomCallHost::_changed);
        // Rooms that stop for the account take their controller with them.
        _gone = connect(now, &QObject::destroyed, this,
                        [this] { QMetaObject::invokeMethod(this, &RoomCallHost::_bind); });
        now->confirmSwitch = ConfirmHook{this};
    }
    _changed();
}

void RoomCallHost::_unbind()
{
    _roomRoutes->setNavigator(nullptr);
    disconnect(_listening);
    disconnect(_gone);
    _listening = {};
    if (_calls) {
        // The hook is removed just when it is this host's own. If another host has bound the same
        // controller since, its hook stays in place.
        const ConfirmHook *hook = _calls->confirmSwitch.target<ConfirmHook>();
        if (hook && hook->host == this)
            _calls->confirmSwitch = nullptr;
    }
    if (_ringBinder)
        _ringBinder->dispose();
    _ringBinder.reset();
    _dismissTimer.cancel();
    _calls = nullptr;
}

void RoomCallHost::_changed()
{
    // Null once the destructor has begun to delete the widgets.
    if (!_app)
        return;
    _syncRingBinder();
    _yieldOtherCall();
    _syncDismiss();
    _rebuild();
    // After _rebuild, since it reads the _covering value set there.
    _syncBack();
}

void RoomCallHost::_syncDismiss()
{
    RoomCalls *calls = _calls;
    // A lost room is not an ended one, so its card gets no timer and stays for the person to
    // rejoin or close.
    if (!calls || calls->phase() != RoomPhase::ended) {
        _dismissTimer.cancel();
        return;
    }
    // A running timer is left alone. Otherwise each further change of the ended room would start
    // the wait again and keep the card up.
    if (_dismissTimer.isActive())
        return;
    const std::optional<RoomEndReason> reason = calls->endReason();
    const bool quick = reason == RoomEndReason::ended || reason == RoomEndReason::left;
    QPointer<RoomCalls> bound(calls);
    // Everything is checked again when the time is up, because the controller may have been
    // replaced or have left the ended phase meanwhile.
    _dismissTimer.start(quick ? kQuickDismissMs : kSlowDismissMs, [this, bound] {
        if (bound && _calls == bound && bound->phase() == RoomPhase::ended)
            bound->dismiss();
    });
}

// -------------------------------------------------------------------------------------- layout

void RoomCallHost::_rebuild()
{
    if (!_app)
        return;
    // While this is set, a change signal raised by the work below makes _yieldOtherCall wait for
    // the frame instead of acting at once.
    _building = true;
    RoomCalls *calls = _calls;
    const bool present = calls && calls->phase() != RoomPhase::idle;
    // A room that is no longer busy does not count as minimised, so one that ends behind the mini
    // bar comes back to show its end card.
    const bool minimised = present && calls->minimized() && calls->busy();
    // At 1000 px the room is docked in the column; at 999 px it covers the app.
    const bool wide = width() >= kWideWidth;
    const bool shown = present && !minimised;
    const bool covering = shown && !wide;
    const bool docked = shown && wide;
    // A resize reaches this method without going through _changed, so the back handling has to be
    // brought up to date from here too.
    if (covering != _covering) {
        _covering = covering;
        FrameClock::instance().afterFrame(this, [this] { _syncBack(); });
    }

    if (_bar && (!minimised || _bar->property("controller").value<QObject *>() != calls))
        retireWidget(_bar);
    if (minimised && !_bar) {
        QPointer<RoomCalls> target(calls);
        _bar = new RoomMiniBar(
            calls,
            [target] {
                if (target)
                    target->showScreen();
            },
            &roomHostNow);
        // Remembers which controller the bar was made for, so that the check above can tell when
        // the bar belongs to an earlier one.
        _bar->setProperty("controller", QVariant::fromValue<QObject *>(calls));
        _bar->setFixedHeight(RoomMiniBar::kHeight);
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, _bar);
    }

    if (_screen && !shown)
        retireWidget(_screen);
    if (shown && !_screen) {
        QPointer<RoomCalls> target(calls);
        _screen = new RoomCallScreen(calls, _state, &roomHostNow, [target] {
            if (target)
                target->minimize();
        });
        _screen->setObjectName(QStringLiteral("room-screen"));
        _screen->setParent(_scope);
        // setParent leaves a widget hidden, so it needs an explicit show.
        _screen->show();
    } else if (_screen && _screen->controller() != calls) {
        _screen->setController(calls);
    }
    QWidget *place = docked ? _column : _stack;
    // The scope is reparented just when its place differs, which spares an ordinary change the
    // hiding and showing that a move brings.
    if (_scope->parentWidget() != place) {
        if (docked) {
            _column->layout()->addWidget(_scope);
        } else {
            _scope->setParent(_stack);
            // The stack has no layout, so the scope gets its size by hand until the stack's next
            // resize.
            _scope->setGeometry(_stack->rect());
        }
    }
    // Has to follow the move, because reparenting hides the scope.
    _scope->setVisible(shown);
    // Above the child box; the ring card is raised later, in _placeRingCard, and so ends up over
    // the room.
    if (covering)
        _scope->raise();
    _column->setVisible(docked);

    if (_ringCard && _ringCard->controller() != calls)
        retireWidget(_ringCard);
    if (calls && !_ringCard) {
        _ringCard = new RoomRingCard(calls, _stack);
        // The card is the context object, so the connection ends with it.
        connect(calls, &RoomCalls::changed, _ringCard, [this] { _placeRingCard(); });
    }
    _placeRingCard();
    // Under the cover nothing of the app moves.
    _tickers->setEnabled(!covering);
    _building = false;
}

void RoomCallHost::_placeRingCard()
{
    if (!_ringCard)
        return;
    // The shadow is taken off the margin, so the card's body rather than its widget keeps the
    // margin. With an inset of 4, a stack 600 px wide and a card of 320, x is 600 - 4 - 320 = 276.
    const int inset = kRingCardMargin - RoomRingCard::kShadow;
    const int width = std::min(_ringCard->width(), _stack->width() - 2 * inset);
    _ringCard->setGeometry(_stack->width() - inset - width, inset, width, _ringCard->height());
    _ringCard->raise();
}

void RoomCallHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideWidth;
    // Just a crossing of the limit changes the layout: 1200 to 1000 does nothing, 1000 to 999
    // rebuilds. The old width is -1 on the first resize, which rebuilds in any case.
    if ((event->oldSize().width() >= kWideWidth) != wide || event->oldSize().width() < 0)
        _rebuild();
}

// --------------------------------------------------------------------------------- back and keys

QWidget *RoomCallHost::_screenPopup() const
{
    QWidget *top = topPopup();
    return top && _screen && _screen->isAncestorOf(top) ? top : nullptr;
}

QWidget *RoomCallHost::_appPopup() const
{
    QWidget *top = VoiceChatRoutes::popup();
    return top && !(_screen && _screen->isAncestorOf(top)) ? top : nullptr;
}

void RoomCallHost::_syncBack()
{
    if (!_app)
        return;
    if (!_back)
        _back = std::make_unique<InsteadOfPop>([this] { _backOrMinimize(); });
    const bool live = _calls && _calls->busy();
    // A popup of the app keeps back for itself. Otherwise back is taken for a covering busy room,
    // or for a popup in the room screen even when that is docked.
    const bool wanted = !_appPopup() && ((_covering && live) || _screenPopup());
    _back->standOn(wanted ? _routes->topRoute() : nullptr);
}

void RoomCallHost::_backOrMinimize()
{
    if (QWidget *popup = _screenPopup()) {
        if (DialogRoute *route = DialogRoute::of(popup))
            route->maybePop();
        // Returns whether or not a route was found, so one back press does not both close a popup
        // and minimise the room.
        return;
    }
    if (_calls)
        _calls->minimize();
}

bool RoomCallHost::_key(QKeyEvent *event)
{
    // False passes the key on, true uses it up. The checks run from the topmost thing down: app
    // popup, screen popup, open menu, room.
    if (event->type() != QEvent::KeyPress || event->key() != Qt::Key_Escape)
        return false;
    if (_appPopup())
        return false;
    if (_screenPopup()) {
        _backOrMinimize();
        return true;
    }
    if (!_covering || !_calls || !_calls->busy())
        return false;
    if (MenuGuard::closeOpenMenus())
        return false;
    _calls->minimize();
    return true;
}

// ------------------------------------------------------------------------ the one-to-one call

void RoomCallHost::_yieldOtherCall()
{
    RoomCalls *calls = _calls;
    CallController *call = _state.calls().callController();
    if (!calls || !calls->busy() || !call)
        return;
    // Another controller is not changed while this host lays itself out: after the frame instead.
    if (_building) {
        if (!_yieldScheduled) {
            _yieldScheduled = true;
            FrameClock::instance().afterFrame(this, [this] {
                // Cleared before the call, so that a layout still running then can schedule
                // another try.
                _yieldScheduled = false;
                _yieldOtherCall();
            });
        }
        return;
    }
    // A call in another phase than these two is left as it is.
    if (call->phase() == CallPhase::ended) {
        call->dismiss();
    } else if (call->phase() == CallPhase::idle && call->micHelp()) {
        call->clearMicHelp();
        call->showScreen();
    }
}

// Static and given a QPointer, because the host can be deleted while the question is open; after
// the await nothing of the host is used. With no visible page to ask on, the answer is no.
QCoro::Task<std::optional<bool>> RoomCallHost::_confirm(QPointer<RoomCallHost> self)
{
    Route *top = self ? self->_routes->topRoute() : nullptr;
    QWidget *context = top ? top->page() : nullptr;
    if (!context || !context->window() || !context->window()->isVisible())
        co_return false;
    auto asking = confirmInApp(context, doz::tr("Chuyển sang cuộc này? Cuộc hiện tại sẽ kết thúc."), QString(),
                               doz::tr("Chuyển"), {.cancel = doz::tr("Huỷ")});
    const bool yes = co_await asking;
    co_return yes;
}

// ------------------------------------------------------------------------------------- rings

void RoomCallHost::_syncRingBinder()
{
    // The binder lives as long as there is a ring; disposing comes before the reset.
    if (!_calls || !_calls->ring()) {
        if (_ringBinder)
            _ringBinder->dispose();
        _ringBinder.reset();
        return;
    }
    // This platform has no call bridge of its own: the binder is made at once and always rings.
    if (!_ringBinder)
        _makeRingBinder();
}

void RoomCallHost::_makeRingBinder()
{
    // The ringer is made once and kept for later rings, while each binder gets its own cue maker.
    // The binder holds the ringer as a bare pointer, so the ringer must outlive it.
    if (!_ringer)
        _ringer = newRinger ? newRinger() : platformRinger();
    RoomRingBinder::NewCues cues = newCues ? newCues : [] { return std::make_shared<AssetCues>(); };
    _ringBinder = std::make_unique<RoomRingBinder>(std::move(cues), true, _ringer.get(), _calls.data(),
                                                   [] { bringToFront(); });
}

} // namespace doz
