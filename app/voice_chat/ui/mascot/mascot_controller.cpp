/*
 * Keeps a pose, a face and a stepped microphone level in line with a chat source and turns them
 * into frames to draw. A source change works out the pose first, since the mood and the level are
 * both read according to it. A new pose on an active mascot starts a blend from the last frame
 * drawn, moved on by a loop that all controllers share. frameFor mixes that blend at drawing time
 * and remembers its result for the next one.
 */
#include "voice_chat/ui/mascot/mascot_controller.h"

#include "appearance/paced.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "voice_chat/voice_chat_driver.h"

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr qint64 kTransitionPeriodUs = 1'000'000;

ValueNotifier<double> *sourceLevel(const std::shared_ptr<MascotSource> &source)
{
    return source ? source->level() : nullptr;
}

} // namespace

MascotSource::~MascotSource() = default;

DriverMascotSource::DriverMascotSource(VoiceChatDriver *driver) : _driver(driver) {}

DriverMascotSource::~DriverMascotSource() = default;

VoiceChatDriver *DriverMascotSource::driver() const
{
    return _driver;
}

VoiceChatState DriverMascotSource::state() const
{
    // A driver that is gone reads as an ended chat, which poseFor turns into the idle pose.
    return _driver ? _driver->view().state : VoiceChatState::ended;
}

bool DriverMascotSource::muted() const
{
    return _driver && _driver->muted();
}

ValueNotifier<double> *DriverMascotSource::level() const
{
    return _driver ? &_driver->level() : nullptr;
}

std::optional<qint64> DriverMascotSource::readingId() const
{
    return _driver ? _driver->readingId() : std::nullopt;
}

QString DriverMascotSource::readingText() const
{
    return _driver ? _driver->readingText() : QString();
}

QMetaObject::Connection DriverMascotSource::listen(QObject *context, std::function<void()> fn) const
{
    if (!_driver)
        return {};
    return QObject::connect(_driver, &KeptVoiceChat::changed, context, std::move(fn));
}

bool DriverMascotSource::sameAs(const MascotSource &other) const
{
    // A source of another class is never the same; two whose drivers are both gone are, as both
    // pointers read null.
    const auto *that = dynamic_cast<const DriverMascotSource *>(&other);
    return that && that->_driver == _driver;
}

MascotController::MascotController(std::shared_ptr<MascotSource> source, StyleOf styleOf, AppState *appState)
    : _source(std::move(source)), _styleOf(std::move(styleOf)), _appState(appState)
{
    _style = _styleOf ? _styleOf() : MascotStyle::c;
    _pose = poseFor(_source->state(), _source->muted());
    _readMood();
    _listenSource();
    if (_appState)
        _styleLink = connect(&_appState->preferences(), &PrefsState::readingVoiceChanged, this,
                             [this] { _styleChanged(); });
    _syncLevel();
}

MascotController::~MascotController()
{
    // The shared loop outlives this controller and its listener captures this, so the beat must be
    // taken off by hand.
    _stopTransitionBeat();
    _stopLevel();
    disconnect(_sourceLink);
    disconnect(_styleLink);
}

void MascotController::attach(std::shared_ptr<MascotSource> source, StyleOf styleOf, AppState *appState)
{
    _styleOf = std::move(styleOf);
    // Sources are compared by pointer, not with sameAs, so a new wrapper around the same driver is
    // linked afresh; _sourceChanged then emits only if the pose, mood or level step differs.
    if (source && source != _source) {
        disconnect(_sourceLink);
        // _levelSource is a raw pointer got from the old source, so it is let go before that
        // source is replaced.
        _stopLevel();
        _source = std::move(source);
        _listenSource();
        _sourceChanged();
    }
    if (appState && appState != _appState) {
        disconnect(_styleLink);
        _appState = appState;
        _styleLink = connect(&_appState->preferences(), &PrefsState::readingVoiceChanged, this,
                             [this] { _styleChanged(); });
        _styleChanged();
    }
}

void MascotController::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    _flagsChanged();
}

void MascotController::setReduceMotion(bool reduce)
{
    if (reduce == _reduceMotion)
        return;
    _reduceMotion = reduce;
    _flagsChanged();
}

int MascotController::levelStepOf(double dbfs)
{
    // The range -60 to -20 dBFS is spread over the steps and anything outside is clamped: -40
    // gives 0.5 * 11 = 5.5, which rounds to 6.
    return int(std::round(std::clamp((dbfs + 60) / 40, 0.0, 1.0) * 11));
}

PacedLoop &MascotController::_transitionLoop()
{
    static auto *loop = new PacedLoop(kTransitionPeriodUs); // shared by every mascot for the process's life
    return *loop;
}

MascotFrame MascotController::frameFor(double blinkPhase, double motionPhase)
{
    const MascotFrame target = mascotFrame(_pose, _mood, blinkPhase, _levelStep / 11.0, motionPhase);
    // The target is computed anew for the current phases, so it keeps moving while the blend runs.
    // At _step 1 the frame is 1 / 4 of the way from _fromFrame.
    MascotFrame shown = _fromFrame ? MascotFrame::lerp(*_fromFrame, target, _step / kTransitionSteps) : target;
    // A blend never shows a happy or sorry face outside speaking, and one towards a resting or
    // listening pose keeps the eyes open unless the target itself blinks.
    const bool notSpeaking = _pose != MascotPose::speak;
    const bool eyeFix = (_pose == MascotPose::idle || _pose == MascotPose::listen) && target.eyeOpen == 1;
    if (eyeFix)
        shown.eyeOpen = 1;
    if (notSpeaking)
        shown.mood = MascotMood::neutral;
    // Stored after the corrections above, so that the next blend starts from what was really
    // shown.
    _lastFrame = shown;
    return shown;
}

void MascotController::_listenSource()
{
    _sourceLink = _source->listen(this, [this] { _sourceChanged(); });
}

void MascotController::_sourceChanged()
{
    const MascotPose oldPose = _pose;
    const MascotMood oldMood = _mood;
    const int oldLevel = _levelStep;
    _pose = poseFor(_source->state(), _source->muted());
    _readMood();
    _syncLevel();
    if (_pose != oldPose) {
        // This clears a blend that is still running. _lastFrame keeps its half-way look, so the
        // new blend goes on from there without a jump.
        _cancelTransition();
        // An inactive or motion-reduced mascot, or one that has not drawn a frame yet, takes the
        // new pose at once.
        if (_active && !_reduceMotion && _lastFrame) {
            _fromFrame = _lastFrame;
            _step = 0;
            _transitioning = true;
            if (!_transitionListener)
                _transitionListener = _transitionLoop().addListener([this] { _nextStep(); });
        }
    } else if (_mood != oldMood) {
        _cancelTransition(); // the new face shows at once
    } else if (_levelStep == oldLevel) {
        return;
    }
    emit changed();
}

void MascotController::_styleChanged()
{
    const MascotStyle style = _styleOf ? _styleOf() : _style;
    if (style == _style)
        return;
    _style = style;
    _cancelTransition();
    emit changed();
}

void MascotController::_flagsChanged()
{
    const bool wasTransitioning = _transitioning;
    const int oldLevel = _levelStep;
    if (!_active || _reduceMotion)
        _cancelTransition();
    _syncLevel();
    // Ending a blend early changes the picture even when the level step stays the same, so that is
    // told too.
    if (_levelStep != oldLevel || (wasTransitioning && !_transitioning))
        emit changed();
}

void MascotController::_readMood()
{
    if (_pose != MascotPose::speak) {
        _mood = MascotMood::neutral;
        return;
    }
    std::pair<std::optional<qint64>, QString> reading{_source->readingId(), _source->readingText()};
    // The id and text are compared as a pair, so moodOf runs once for a reply and not at every
    // source change. _readingMood outlasts other poses, and a return to the same reply reuses it.
    // The first reading always differs from the empty _lastReading.
    if (_lastReading != reading) {
        _readingMood = moodOf(reading.second);
        ++_moodReadings;
        _lastReading = std::move(reading);
    }
    _mood = _readingMood;
}

void MascotController::_syncLevel()
{
    ValueNotifier<double> *source = sourceLevel(_source);
    // Unless all of these hold, the link is dropped, so microphone changes no longer reach the
    // mascot and the step rests at 0.
    const bool follow = _pose == MascotPose::listen && _active && !_reduceMotion && source;
    if (!follow) {
        _stopLevel();
        _levelStep = 0;
        return;
    }
    if (_levelSource != source) {
        _stopLevel();
        _levelSource = source;
        _levelLink = connect(source, &ValueSignal::changed, this, [this] { _levelChanged(); });
    }
    // The connection brings only later changes, so the present value is read here. Nothing is
    // emitted; the callers that must tell a change compare the step before and after.
    _levelStep = levelStepOf(source->value());
}

void MascotController::_stopLevel()
{
    disconnect(_levelLink);
    _levelSource = nullptr;
}

void MascotController::_levelChanged()
{
    if (!_levelSource)
        return;
    const int step = levelStepOf(_levelSource->value());
    // Many levels share one step: -40 and -39 dBFS both give 6, and going from one to the other
    // emits nothing.
    if (step == _levelStep)
        return;
    _levelStep = step;
    emit changed();
}

void MascotController::_nextStep()
{
    // A beat can still arrive after the blend has ended and before the queued removal below has
    // run.
    if (!_transitioning)
        return;
    _step += 1;
    // Beats one to three show 0.25, 0.5 and 0.75 of the blend; the fourth drops _fromFrame, so
    // frameFor returns the target itself.
    if (_step >= kTransitionSteps) {
        _step = kTransitionSteps;
        _fromFrame.reset();
        _transitioning = false;
        // Not from inside the loop's own beat; a blend started meanwhile keeps the beat.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!_transitioning)
                    _stopTransitionBeat();
            },
            Qt::QueuedConnection);
    }
    emit changed();
}

void MascotController::_cancelTransition()
{
    // Unlike _nextStep this takes the listener off directly and emits nothing, leaving that to the
    // caller.
    _stopTransitionBeat();
    _transitioning = false;
    _fromFrame.reset();
    _step = kTransitionSteps;
}

void MascotController::_stopTransitionBeat()
{
    if (!_transitionListener)
        return;
    _transitionLoop().removeListener(*_transitionListener);
    _transitionListener.reset();
}

} // namespace doz
