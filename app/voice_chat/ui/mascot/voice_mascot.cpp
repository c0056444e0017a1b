/*
 * Connects one mascot controller to the shared paced loops and to the painter. Changes of the
 * chat, the app's state, the ticking switch or the widget's place lead to _rebuild, which picks
 * the loop, computes a painter and asks for a repaint only if the picture would differ. The canvas
 * then calls back into _paint, which computes the frame afresh and remembers it for the next
 * comparison. _syncFlags has to run before _rebuild, which reads the flags it sets. A drawing
 * failure takes all this down after the current frame and leaves the fallback.
 */
#include "voice_chat/ui/mascot/voice_mascot.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "appearance/ticker_mode.h"
#include "base/value_notifier.h"
#include "voice_chat/ui/mascot/mascot_controller.h"
#include "voice_chat/ui/mascot/mascot_painter.h"
#include "widgets/frame_clock.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>
#include <utility>

namespace doz {

namespace {

// 50 ms, the distance _keepExitBeat looks ahead.
constexpr qint64 kMascotBeatUs = 50'000;
constexpr double kSpeakMoving = 0.4;  // the first 2 s of 5 s
constexpr double kThinkMoving = 0.35; // the first 840 ms of 2.4 s

// An unknown state counts as foreground, so the mascot may move before a state has been reported.
bool lifecycleInForeground(AppLifecycle state)
{
    return state == AppLifecycle::unknown || state == AppLifecycle::resumed || state == AppLifecycle::inactive;
}

} // namespace

// A separate child widget does the drawing, so that a failure can delete it while the mascot and
// its fallback stay. Its owner is also its ancestor, so the back pointer stays valid.
class VoiceMascot::Canvas : public QWidget {
public:
    Canvas(VoiceMascot *owner, QWidget *parent) : QWidget(parent), _owner(owner)
    {
        setObjectName(QStringLiteral("voice-chat-mascot"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        _owner->_paint(p);
    }

private:
    VoiceMascot *_owner;
};

PacedLoop &VoiceMascot::speakLoop()
{
    // The pair is a still window in fractions of the period: the loop moves up to 0.4 and rests
    // from there to the end.
    static auto *loop = new PacedLoop(5'000'000, {{kSpeakMoving, 1.0}}); // shared for the process's life
    return *loop;
}

PacedLoop &VoiceMascot::thinkLoop()
{
    static auto *loop = new PacedLoop(2'400'000, {{kThinkMoving, 1.0}});
    return *loop;
}

PacedLoop &VoiceMascot::blinkLoop()
{
    // Still but for 4.35 s to 4.5 s and 10.85 s to 11 s.
    static auto *loop = new PacedLoop(11'000'000,
                                      {{0.0, 0.39545454545454545}, {0.4090909090909091, 0.9863636363636363}});
    return *loop;
}

PacedLoop &VoiceMascot::_exitBeatLoop()
{
    // Has no still window, so it goes on beating while another loop is about to rest.
    static auto *loop = new PacedLoop(1'000'000);
    return *loop;
}

VoiceMascot::VoiceMascot(Args args, QWidget *parent)
    : QWidget(parent), _args(std::move(args)), _cache(std::make_unique<MascotPaintCache>())
{
    setFixedSize(_args.size, _args.size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Read before anything is built: if drawing failed earlier in the run, neither controller nor
    // canvas is made, and the methods that need them return early.
    _failed = MascotPainter::mascotFailed().value();
    _isForeground = lifecycleInForeground(pacedLifecycle());
    _fallback = _args.fallback;
    if (_fallback) {
        _fallback->setParent(this);
        _fallback->move(0, 0);
        _fallback->hide();
    }
    if (_failed) {
        _showFallback();
    } else {
        _boundary = new QWidget(this);
        _boundary->setObjectName(QStringLiteral("voice-chat-mascot-boundary"));
        _boundary->setAccessibleName(_args.label);
        _boundary->setFixedSize(_args.size, _args.size);
        _boundary->setAttribute(Qt::WA_TransparentForMouseEvents);
        _canvas = new Canvas(this, _boundary);
        _canvas->setFixedSize(_args.size, _args.size);
        _controller = std::make_unique<MascotController>(_args.source, _args.styleOf, _args.appState);
        // Needs the canvas, so it is made after it, and before the connection below whose handler
        // uses it.
        _rebuilds = std::make_unique<PacedListenableBuilder>(_canvas, [this] { _rebuild(); });
        connect(_controller.get(), &ValueSignal::changed, this, [this] { _rebuilds->changed(); });
    }
    if (qGuiApp)
        _lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) {
                                 _isForeground = state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
                                 _syncFlags();
                                 _rebuild();
                             });
    connect(&MascotPainter::mascotFailed(), &ValueSignal::changed, this, [this] { _onFailure(); });
    connect(&TickerMode::markers(), &ValueSignal::changed, this, [this] {
        _syncFlags();
        _rebuild();
    });
    _syncFlags();
    _rebuild();
}

// The shared loops outlive this widget, so its listener and builders must go first; a later beat
// would otherwise call into a destroyed object. The builders also go before the controller.
VoiceMascot::~VoiceMascot()
{
    disconnect(_lifecycle);
    _stopExitBeat();
    _loopBuilder.reset();
    _rebuilds.reset();
    _controller.reset();
    _cache->dispose();
}

// An equal source or an unchanged app state is handed to attach as null, and the style callback is
// passed each time. The comparisons need the old _args, so these are replaced last.
void VoiceMascot::reconfigure(Args args)
{
    if (_controller) {
        std::shared_ptr<DriverMascotSource> source;
        if (args.source && !(_args.source && args.source->sameAs(*_args.source)))
            source = args.source;
        _controller->attach(source, args.styleOf, args.appState != _args.appState ? args.appState : nullptr);
    }
    // The fallback taken over at construction stays; the one in the new args is not used.
    args.fallback = _args.fallback;
    _args = std::move(args);
}

MascotController *VoiceMascot::controller() const
{
    return _controller.get();
}

std::optional<MascotFrame> VoiceMascot::paintedFrame() const
{
    if (!_painted)
        return std::nullopt;
    return _painted->frame();
}

bool VoiceMascot::event(QEvent *event)
{
    // A new place in the tree may fall under another ticking switch; showing asks the platform's
    // motion setting again.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        _syncFlags();
        _rebuild();
    }
    return QWidget::event(event);
}

// Passes the outside conditions on to the controller. A mascot that may not move needs no further
// beat, so a held one is released here.
void VoiceMascot::_syncFlags()
{
    _tickerEnabled = TickerMode::tickersOn(this);
    if (!_controller)
        return;
    _controller->setReduceMotion(animationsDisabled());
    _controller->setActive(_tickerEnabled && _isForeground);
    if (!_controller->active() || _controller->reduceMotion())
        _stopExitBeat();
}

// Whenever _controller is set, _canvas is too, so this one check covers both.
void VoiceMascot::_rebuild()
{
    if (!_controller)
        return;
    PacedLoop *want = nullptr;
    const MascotPose pose = _controller->pose();
    const bool still = !_controller->active() || _controller->reduceMotion();
    // While the level drives the listening frame no loop does.
    if (!still && !(pose == MascotPose::listen && _controller->levelStep() > 0))
        want = pose == MascotPose::think ? &thinkLoop() : pose == MascotPose::speak ? &speakLoop() : &blinkLoop();
    // Comparing pointers is enough because each loop exists once per process. The old builder is
    // dropped before the new one is made.
    if (want != _loop) {
        _stopExitBeat();
        _loopBuilder.reset();
        _loop = want;
        // The blink loop's phase is stale until its first new beat.
        _blinkStart = want == &blinkLoop() ? std::optional<double>(want->value()) : std::nullopt;
        if (want)
            _loopBuilder = std::make_unique<PacedLoopBuilder>(_canvas, want);
    }
    if (_rebuilds)
        _rebuilds->built();
    const MascotPainter now = _painterNow();
    if (!_painted || now.shouldRepaint(*_painted))
        _canvas->update();
}

// Turns the loop's value into phases for the frame. It also has a side effect: it may hold an exit
// beat, so computing a painter is not a pure query.
MascotPainter VoiceMascot::_painterNow()
{
    double blink = 0;
    double motion = 0;
    if (_loop) {
        const double v = _loop->value();
        if (_loop == &blinkLoop()) {
            if (_blinkStart && v == *_blinkStart) {
                blink = 0;
            } else {
                _blinkStart.reset();
                _keepExitBeat(_loop, v);
                blink = v;
            }
        } else if (_loop == &speakLoop()) {
            _keepExitBeat(_loop, v);
            // Stretches the moving part to 0..1, so 0.2 becomes 0.5; during the rest the motion is
            // 0.
            motion = v < kSpeakMoving ? v / kSpeakMoving : 0;
        } else {
            _keepExitBeat(_loop, v);
            // The moving part maps to 0..0.7, so 0.1 becomes 0.2. The rest stays at 0.7, where
            // makeMascotDots has all dots down.
            motion = v < kThinkMoving ? 2 * v : 0.7;
        }
    }
    return MascotPainter(_controller->style(), DozPalette::current().isLight(), _controller->frameFor(blink, motion),
                         _cache.get(), _canvas->devicePixelRatioF());
}

// Computes the frame again instead of using _rebuild's, so a paint asked for by the window system
// shows current values too.
void VoiceMascot::_paint(QPainter &painter)
{
    if (!_controller)
        return;
    auto now = std::make_unique<MascotPainter>(_painterNow());
    now->paint(painter, QSizeF(_canvas->size()));
    _painted = std::move(now);
}

// Holds an extra beat when this frame moves and the one 50 ms later would rest. In the 5 s loop 50
// ms are 0.01: 0.395 leads to 0.405, inside the still window, while 0.3 leads to 0.31 and needs
// nothing.
void VoiceMascot::_keepExitBeat(PacedLoop *loop, double value)
{
    if (_exitBeatHeld || loop->isStill(value))
        return;
    // The remainder handles the end of the period: 0.997 in the blink loop becomes about 0.0015,
    // which lies in its first still window.
    const double ahead = std::fmod(value + double(kMascotBeatUs) / double(loop->periodUs()), 1.0);
    if (!loop->isStill(ahead))
        return;
    // The clock would sleep through the window on this moving frame: one more beat lands the rest.
    _exitBeatHeld = loop;
    _exitBeatListener = _exitBeatLoop().addListener([this] { _exitBeat(); });
}

// Runs on each extra beat until the held loop has reached its rest.
void VoiceMascot::_exitBeat()
{
    PacedLoop *held = _exitBeatHeld;
    if (!held || !held->isStill(held->value()))
        return;
    // Queued, so the listener is not removed while its own loop is calling it. By then another
    // loop may be held or none, hence the second check; if the widget is gone, the call is
    // dropped.
    QMetaObject::invokeMethod(
        this,
        [this, held] {
            if (_exitBeatHeld == held)
                _stopExitBeat();
        },
        Qt::QueuedConnection);
}

void VoiceMascot::_stopExitBeat()
{
    if (_exitBeatListener)
        _exitBeatLoop().removeListener(*_exitBeatListener);
    _exitBeatListener.reset();
    _exitBeatHeld = nullptr;
}

// The signal can come from inside this mascot's own paint, where deleting the canvas would be
// fatal, so the teardown waits for the end of the frame. _failPending keeps a second signal from
// scheduling it twice, and a reset to false is ignored.
void VoiceMascot::_onFailure()
{
    if (!MascotPainter::mascotFailed().value() || _failed || _failPending)
        return;
    _failPending = true;
    FrameClock::instance().afterFrame(this, [this] {
        _stopExitBeat();
        _loopBuilder.reset();
        _loop = nullptr;
        _rebuilds.reset();
        _controller.reset();
        _painted.reset();
        _failed = true;
        _failPending = false;
        _showFallback();
    });
}

// Also called from the constructor, when there is no boundary yet. Deleting the boundary deletes
// the canvas inside it, so both pointers are cleared.
void VoiceMascot::_showFallback()
{
    if (_boundary) {
        delete _boundary; // never from inside its own paint: this runs after the frame
        _boundary = nullptr;
        _canvas = nullptr;
    }
    if (_fallback)
        _fallback->show();
}

} // namespace doz
