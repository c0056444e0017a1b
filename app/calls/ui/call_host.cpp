#include "calls/ui/call_host.h"

#include "appearance/ticker_mode.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "calls/call_controller.h"
#include "calls/native_calls.h"
#include "calls/ringing.h"
#include "calls/ui/call_bar.h"
#include "calls/ui/call_screen.h"
#include "desktop/notify_io.h"
#include "desktop/ui/desktop_start.h"
#include "home/home_tabs.h"
#include "state/calls_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "voice_chat/asset_cues.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/chat_side_panel.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/retire.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace doz {

namespace {

// The call's side column: the screen right of a 1 px line.
class Column : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { paintSideColumn(this); }
};

bool minimisable(CallPhase phase)
{
    switch (phase) {
    case CallPhase::outgoing:
    case CallPhase::ringingOut:
    case CallPhase::connecting:
    case CallPhase::active:
    case CallPhase::reconnecting:
        return true;
    default:
        return false;
    }
}

QVBoxLayout *boxOf(QWidget *widget)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

} // namespace

CallHost::CallHost(AppState &state, QWidget *child, VoiceChatRoutes *routes, QWidget *parent)
    : QWidget(parent), _state(state), _routes(routes ? routes : &voiceChatRoutes()), _ringer(platformRinger()),
      _lastPhase(CallPhase::idle)
{
    setObjectName(QStringLiteral("call-host"));
    boxOf(this);

    _app = new QWidget;
    _app->setObjectName(QStringLiteral("call-app"));
    _row = new QWidget;
    _row->setObjectName(QStringLiteral("call-app-row"));
    boxOf(_app)->addWidget(_row);
    auto *rowLayout = new QHBoxLayout(_row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    // The cover lies over the app, both the size of the app's place.
    _stack = new QWidget;
    auto *stacking = new QStackedLayout(_stack);
    stacking->setStackingMode(QStackedLayout::StackAll);
    _childBox = new QWidget;
    _childBox->setObjectName(QStringLiteral("call-app-child"));
    boxOf(_childBox);
    if (child)
        _childBox->layout()->addWidget(child);
    stacking->addWidget(_childBox);
    _coverBox = new QWidget;
    _coverBox->setObjectName(QStringLiteral("call-cover"));
    boxOf(_coverBox);
    stacking->addWidget(_coverBox);
    stacking->setCurrentWidget(_childBox);
    _coverBox->hide();
    rowLayout->addWidget(_stack, 1);

    _column = new Column;
    _column->setObjectName(QStringLiteral("call-column"));
    _column->setFixedWidth(kColumnWidth);
    boxOf(_column)->setContentsMargins(1, 0, 0, 0);
    _column->hide();
    rowLayout->addWidget(_column);
    layout()->addWidget(_app);

    _tickers = new TickerMode(_childBox);

    // Escape goes through the voice chat host's key handling, which leaves it to a popup or an open
    // menu first.
    _escapeRemover = VoiceChatHost::registerEscape(child, this, [this](QKeyEvent *) { return _escape(); });
    connect(&_state.calls(), &CallsState::callsChanged, this, &CallHost::_bind);
    connect(_routes, &VoiceChatRoutes::topChanged, this, &CallHost::_backSync);
    _bind();
}

CallHost::~CallHost()
{
    if (_escapeRemover)
        _escapeRemover();
    disconnect(_listening);
    disconnect(_gone);
    _closeTimer.cancel();
    if (_binder)
        _binder->dispose();
    _binder.reset();
    _stopLoop();
    _releaseCues();
    _back.reset();
    delete std::exchange(_app, nullptr);
}

void CallHost::_bind()
{
    CallController *now = _state.calls().callController();
    if (now == _controller && (now || !_binder))
        return;
    disconnect(_listening);
    disconnect(_gone);
    if (_binder)
        _binder->dispose();
    _binder.reset();
    _controller = now;
    if (now) {
        _listening = connect(now, &CallController::changed, this, &CallHost::_changed);
        // Calls that stop for the account take their controller with them.
        _gone = connect(now, &QObject::destroyed, this, [this] { QMetaObject::invokeMethod(this, &CallHost::_bind); });
        CallRingLinks links{
            .inFront = [this] { return _state.origins().inFront(); },
            .openCalls = [this] { _state.home().selectTab(HomeTab::calls); },
            .bringToFront = [] { bringToFront(); },
            .notifyMissed =
                [](QString title, QString body, QString id, BotInfo peer, std::function<void()> onClick) {
                    return notifyMessage(
                        std::move(title), std::move(body), std::move(id),
                        {.avatarId = peer.id, .avatarKey = peer.avatar, .onClick = std::move(onClick)});
                },
        };
        _binder = std::make_unique<CallRingBinder>(now, _ringer.get(), std::move(links));
    }
    _changed();
}

void CallHost::_changed()
{
    if (!_app)
        return;
    CallController *call = _controller;
    const CallPhase phase = call ? call->phase() : CallPhase::idle;
    const QString callId = call ? call->callId() : QString();
    if (call && call->showCount() != _lastShow) {
        _lastShow = call->showCount();
        _restore();
    }
    if (phase != _lastPhase || callId != _lastCallId) {
        const CallPhase old = std::exchange(_lastPhase, phase);
        const QString oldId = std::exchange(_lastCallId, callId);
        _onPhase(old, oldId, phase);
    }
    _syncClose();
    _rebuild();
}

void CallHost::_onPhase(CallPhase old, const QString &oldId, CallPhase phase)
{
    if (phase == CallPhase::incoming || phase == CallPhase::outgoing || phase == CallPhase::ended)
        _minimized = false;
    switch (phase) {
    case CallPhase::outgoing:
    case CallPhase::ringingOut:
        _loop(VoiceSound::ring);
        break;
    case CallPhase::incoming:
        _incomingTone();
        break;
    case CallPhase::connecting:
    case CallPhase::reconnecting:
        _stopLoop();
        break;
    case CallPhase::active:
        _stopLoop();
        // Coming back from a reconnect is the same call going on, not a new connection.
        if (!(old == CallPhase::reconnecting && oldId == _lastCallId))
            _cue(VoiceSound::connected);
        break;
    case CallPhase::ended:
        _stopLoop();
        if (_controller && !_controller->takenOn())
            _cue(VoiceSound::ended);
        break;
    case CallPhase::idle:
        _stopLoop();
        _releaseCues();
        break;
    }
}

void CallHost::_minimize()
{
    if (_controller && minimisable(_controller->phase()) && !_minimized) {
        _minimized = true;
        _rebuild();
    }
}

void CallHost::_restore()
{
    if (!_minimized)
        return;
    _minimized = false;
    _rebuild();
}

void CallHost::_syncClose()
{
    CallController *call = _controller;
    if (!call || call->phase() != CallPhase::ended || call->ratingPending() || call->micHelp()) {
        _closeTimer.cancel();
        _closeArmed = false;
        return;
    }
    if (_closeArmed)
        return;
    _closeArmed = true;
    const bool quick = call->answeredAt() && call->endReason() != CallEndReason::failed && !call->endCode()
                       && !call->takenOn();
    QPointer<CallController> target(call);
    _closeTimer.start(quick ? kQuickCloseMs : kSlowCloseMs, [target] {
        if (target)
            target->dismiss();
    });
}

bool CallHost::_onScreen() const
{
    CallController *call = _controller;
    if (!call)
        return false;
    if (call->phase() != CallPhase::idle)
        return true;
    return call->micHelp() && call->micHelp() != _dismissedHelp;
}

void CallHost::_rebuild()
{
    if (!_app)
        return;
    CallController *call = _controller;
    const bool on = _onScreen();
    const bool barShown = on && _minimized && minimisable(call->phase());
    const bool wide = width() >= kWideWidth;
    const bool docked = on && !barShown && wide;
    const bool cover = on && !barShown && !wide;
    if (cover != _cover) {
        _cover = cover;
        FrameClock::instance().afterFrame(this, [this] { _backSync(); });
    }

    if (_bar && (!barShown || _bar->controller() != call))
        retireWidget(_bar);
    if (barShown && !_bar) {
        _bar = new CallBar(call, [this] { _restore(); });
        _bar->setObjectName(QStringLiteral("call-bar"));
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, _bar);
    }

    // One screen while the call is on screen: moved between the column and the cover so that an
    // open sheet or a typed reply stays.
    if (_screen && !on)
        retireWidget(_screen);
    if (on && !_screen) {
        QPointer<CallController> target(call);
        _screen = new CallScreen(
            call, _state, [this] { _minimize(); },
            [this, target] {
                if (target)
                    _dismissedHelp = target->micHelp();
                _rebuild();
            });
        _screen->setObjectName(QStringLiteral("call-screen"));
    } else if (_screen && _screen->controller() != call) {
        _screen->setController(call);
    }
    if (_screen) {
        QWidget *place = docked ? _column : _coverBox;
        if (_screen->parentWidget() != place)
            place->layout()->addWidget(_screen);
        _screen->setVisible(docked || cover);
    }
    _coverBox->setVisible(cover);
    static_cast<QStackedLayout *>(_stack->layout())->setCurrentWidget(cover ? _coverBox : _childBox);
    _column->setVisible(docked);
    // Under the cover nothing of the app moves.
    _tickers->setEnabled(!cover);
}

void CallHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideWidth;
    if ((event->oldSize().width() >= kWideWidth) != wide || event->oldSize().width() < 0)
        _rebuild();
}

void CallHost::_backSync()
{
    if (!_app)
        return;
    if (!_back)
        _back = std::make_unique<InsteadOfPop>([this] { _minimize(); });
    _back->standOn(_cover ? _routes->topRoute() : nullptr);
}

bool CallHost::_escape()
{
    if (_minimized || !_controller || !_onScreen() || !minimisable(_controller->phase()))
        return false;
    if (VoiceChatRoutes::popup() || MenuGuard::closeOpenMenus())
        return false;
    _minimize();
    return true;
}

// ---------------------------------------------------------------------------------------- tones

bool CallHost::_tonesAllowed() const
{
    const NativeCalls *native = _controller ? _controller->native() : nullptr;
    return !native || !native->managesAudio();
}

void CallHost::_incomingTone()
{
    NativeCalls *native = _controller ? _controller->native() : nullptr;
    if (native && native->ringsNatively()) {
        _stopLoop();
        return;
    }
    if (native) {
        if (std::optional<QCoro::Task<>> pending = native->ringsNativelyPending()) {
            _stopLoop();
            detach(_waitNativeRing(std::move(*pending), ++_nativeWait), "call native ring");
            return;
        }
    }
    _loop(VoiceSound::incoming);
}

QCoro::Task<> CallHost::_waitNativeRing(QCoro::Task<> pending, int generation)
{
    QPointer<CallHost> self(this);
    QPointer<CallController> bound = _controller;
    const QString callId = _lastCallId;
    auto gate = std::make_shared<Gate>();
    auto failed = std::make_shared<bool>(false);
    // The bridge's answer or the wait's end, whichever comes first.
    Timer waiting;
    waiting.start(kNativeRingWaitMs, [gate] { gate->open(); });
    detach(
        [](QCoro::Task<> task, std::shared_ptr<Gate> gate, std::shared_ptr<bool> failed) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (const std::exception &) {
                *failed = true;
            }
            gate->open();
        }(std::move(pending), gate, failed),
        "call native ring answer");
    co_await gate->wait();
    if (!self || _nativeWait != generation || _controller != bound || !bound || bound->callId() != callId
        || bound->phase() != CallPhase::incoming || *failed)
        co_return;
    NativeCalls *native = bound->native();
    if (!native || !native->ringsNatively())
        _loop(VoiceSound::incoming);
}

void CallHost::_loop(VoiceSound sound)
{
    if (_looping == sound)
        return;
    _stopLoop();
    if (!_tonesAllowed())
        return;
    _looping = sound;
    _replay(_loopGeneration);
}

void CallHost::_replay(int generation)
{
    if (!_looping || generation != _loopGeneration)
        return;
    detach(_loopPlay(generation, *_looping, Clock::current().nowMs()), "call tone");
}

QCoro::Task<> CallHost::_loopPlay(int generation, VoiceSound sound, qint64 startedAt)
{
    QPointer<CallHost> self(this);
    auto playing = _play(sound);
    co_await playing;
    if (!self || _loopGeneration != generation)
        co_return;
    // The period runs from the play's start; a longer play is followed as soon as it ends.
    const qint64 period = sound == VoiceSound::incoming ? kIncomingPeriodMs : kRingPeriodMs;
    const qint64 wait = std::max<qint64>(0, startedAt + period - Clock::current().nowMs());
    _loopTimer.start(wait, [this, generation] { _replay(generation); });
}

void CallHost::_stopLoop()
{
    _looping.reset();
    ++_loopGeneration;
    ++_nativeWait;
    _loopTimer.cancel();
    if (_cues) {
        // The player stays until its stop is done, whatever lets it go meanwhile.
        detach([](std::shared_ptr<AssetCues> cues) -> QCoro::Task<> { co_await cues->stop(); }(_cues),
               "call tone stop");
    }
}

QCoro::Task<> CallHost::_play(VoiceSound sound)
{
    if (!_cues)
        _cues = std::make_shared<AssetCues>();
    std::shared_ptr<AssetCues> cues = _cues;
    auto done = std::make_shared<Gate>();
    _lastCue = done;
    auto playing = cues->play(sound);
    co_await playing;
    done->open();
}

void CallHost::_cue(VoiceSound sound)
{
    if (_tonesAllowed())
        detach(_play(sound), "call cue");
}

void CallHost::_releaseCues()
{
    std::shared_ptr<AssetCues> cues = std::exchange(_cues, nullptr);
    if (!cues)
        return;
    detach(
        [](std::shared_ptr<AssetCues> cues, std::shared_ptr<Gate> last) -> QCoro::Task<> {
            if (last)
                co_await last->wait();
            co_await cues->dispose();
        }(std::move(cues), std::exchange(_lastCue, nullptr)),
        "call cues release");
}

} // namespace doz
