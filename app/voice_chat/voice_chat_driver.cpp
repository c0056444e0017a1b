/*
 * Carries a hands-free voice chat from its ringing to its close, standing between a session that
 * decides and the microphone, cues and links that act. Once started, it asks for the microphone,
 * rings until that is open and plays the connected cue; only then do the detector's signals count.
 * From there events go into the session one at a time through feed, and the commands it answers
 * with come back through _run. Coroutines outlive the state they began in, so after each wait they
 * look again at the driver, at _finished and often at a counter: _attempt for calls, _readingToken
 * for readings. A hold stops this until a tap resumes it, and _finish ends it once, leaving a
 * close that others can wait for.
 */
#include "voice_chat/voice_chat_driver.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "voice/audio_devices.h"
#include "voice/voice_recorder.h"
#include "voice_chat/voice_chat_links.h"
#include "voice_chat/voice_chat_mic.h"

#include <QLatin1Char>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

namespace doz {

VoiceChatLinks::~VoiceChatLinks() = default;

VoiceChatDriver::~VoiceChatDriver() = default;

namespace {

// With cues that report their start at once, ten rings take 15 to 16 seconds; cues that report it
// late can add up to 1000 ms to each ring. After the last one the chat holds for a tap.
constexpr int kRings = 10;
constexpr qint64 kRingWaitMs = 1000; // a ring whose cue never says it started counts from here
constexpr qint64 kRingMs = 1500;     // one ring, from the cue's start
constexpr qint64 kRingGraceMs = 100; // a ring cue that overruns is not waited for longer
constexpr qint64 kConnectedCueMs = 2000;
constexpr qint64 kEndedCueMs = 1500;

// Inside a catch block: one debug line naming the step and the failure's type.
void logFailure(const char *what)
{
    debugPrint(QStringLiteral("voice chat: ") + QLatin1String(what) + QStringLiteral(" (")
               + failureTypeName(std::current_exception()) + QLatin1Char(')'));
}

// A step whose failure nobody needs to hear of.
QCoro::Task<> quietly(QCoro::Task<> step)
{
    try {
        co_await step;
    } catch (...) {
    }
}

QCoro::Task<> bothQuietly(QCoro::Task<> first, QCoro::Task<> second)
{
    // QCoro tasks run as soon as they are made, so both steps are under way before the first wait.
    // As neither wrapper throws, a failure of the first cannot skip the wait for the second.
    auto a = quietly(std::move(first));
    auto b = quietly(std::move(second));
    co_await a;
    co_await b;
}

QCoro::Task<> endedCue(std::shared_ptr<AssetCues> cues, bool play)
{
    // The player is disposed on every path: at once when no cue is wanted, otherwise when the cue
    // ends, fails or has taken 1500 ms.
    if (play) {
        try {
            const Pending playing = Pending::of(cues->play(VoiceSound::ended));
            auto waiting = playing.within(kEndedCueMs);
            co_await waiting;
        } catch (const WaitTimedOut &) {
            // The cue still plays; disposing the player ends it.
        } catch (...) {
            logFailure("ended failed");
        }
    }
    co_await cues->dispose();
}

// The close of a finished chat: the microphone let go, the last cue, the links' last steps.
QCoro::Task<> closing(std::shared_ptr<VoiceChatMic> mic, std::shared_ptr<AssetCues> cues, bool playEnded,
                      Pending lastStop, Pending lastPause)
{
    // Letting the microphone go and playing the cue start together; the loop then only waits for
    // them. The shared pointers keep both alive here even when the driver is deleted meanwhile.
    const Pending micGone = Pending::of(mic->dispose());
    const Pending cueGone = Pending::of(endedCue(std::move(cues), playEnded));
    bool logged = false;
    for (const Pending &step : {micGone, cueGone, lastStop, lastPause}) {
        try {
            auto waiting = step.wait();
            co_await waiting;
        } catch (...) {
            // A failed step does not keep the later ones from being waited for, and only the first
            // failure is logged.
            if (!std::exchange(logged, true))
                logFailure("closing failed");
        }
    }
}

} // namespace

// The state of one ring, shared by its cue's coroutine and the timer callbacks. The ring is over
// once cueDone and timePassed both hold; timing says its 1500 ms are running, and checked that its
// outcome is settled, so late callbacks do nothing.
struct SessionVoiceChatDriver::RingStep {
    int attempt = 0;
    bool cueDone = false;
    bool timePassed = false;
    bool checked = false;
    bool timing = false;
};

SessionVoiceChatDriver::SessionVoiceChatDriver(VoiceChatDriverArgs args, std::shared_ptr<VoiceChatMic> mic,
                                               std::shared_ptr<AssetCues> cues)
    : _clock(Clock::current()), _botId(args.chatId), _botName(args.chatName), _autoread(args.settings.autoread),
      _holdToTalk(args.settings.holdToTalk), _links(std::move(args.links)), _mic(std::move(mic)),
      _cues(std::move(cues)), _output(args.output), _onEnd(std::move(args.onEnd)), _ringTimer(&_clock),
      _typingTimer(&_clock)
{
    VoiceChatMic *ear = _mic.get();
    // The session asks for the length of the current speech through this function; no value means
    // that nothing is being captured, which differs from a length of zero.
    _session = std::make_unique<VoiceChatSession>(_botId, args.settings.bargeIn, [ear]() -> std::optional<int> {
        if (!ear->capturing())
            return std::nullopt;
        return ear->vad().speechLength();
    });
    Vad &vad = _mic->vad();
    vad.setBargeIn(args.settings.bargeIn);
    vad.setSilenceMs(Vad::clampSilence(int(args.settings.silenceMs)));
    vad.setHoldToTalk(_holdToTalk);
    _view.state = _session->state();
}

SessionVoiceChatDriver::~SessionVoiceChatDriver()
{
    // Deleting calls nothing back; the microphone may live on in a close.
    for (const QMetaObject::Connection &c : std::as_const(_subscriptions))
        disconnect(c);
    _mic->setOnLost({});
    _mic->setOnStillQuiet({});
    // Set only when the chat was started with an output and _finish has not run; the exchange
    // keeps the release from running twice.
    if (_release)
        std::exchange(_release, {})();
}

// Strips trailing spaces, then closing quotes, brackets and markup, and looks at the character
// left. For a text ending in Yes." the quote goes and the full stop answers true; a text ending in
// a comma answers false. With nothing left the answer is true, so _window does not step back for
// it.
bool SessionVoiceChatDriver::endsSentence(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    static const QString closers = QStringLiteral("\")]\u201D\u2019*_`");
    while (end > 0 && closers.contains(text.at(end - 1)))
        --end;
    if (end == 0)
        return true;
    const QChar last = text.at(end - 1);
    return last == u'.' || last == u'!' || last == u'?' || last == u'…';
}

VoiceChatView SessionVoiceChatDriver::view() const
{
    // Only the copy is changed. While it rings, and from connecting until the connected cue is
    // over, the chat shows as idle; a hold during that cue lets the session's own state show.
    VoiceChatView shown = _view;
    if (_ringing || (_connected && !_connectedAt && _holds.empty()))
        shown.state = VoiceChatState::idle;
    return shown;
}

bool SessionVoiceChatDriver::bargeIn() const
{
    return _session->bargeInAllowed();
}

bool SessionVoiceChatDriver::readingStopped() const
{
    return _view.notice == VoiceChatNotice::stopped && _view.state != VoiceChatState::speaking;
}

void SessionVoiceChatDriver::_say(const QString &text)
{
    _links->say(text);
}

// ---- Actions ----

void SessionVoiceChatDriver::start()
{
    if (_started || _finished)
        return;
    _started = true;
    // The hold is set directly, not through _hold, because the session has not started yet. No
    // call is made below; the user's tap leads through _resume to the first one.
    if (_refusedBeforeStart)
        _holds.insert(Hold::tap);
    // Connected before the session starts, so that commands it gives while starting already reach
    // _run.
    _subscriptions << connect(_session.get(), &VoiceChatSession::command, this,
                              [this](const VoiceChatCommand &command) { _run(command); });
    _subscriptions << connect(_mic.get(), &VoiceChatMic::vadSignal, this,
                              [this](const VadSignal &signal) { _signal(signal); });
    _subscriptions << connect(_mic.get(), &VoiceChatMic::level, this, [this](double dbfs) { _level.setValue(dbfs); });
    // The links may answer with an empty connection, which is not kept.
    if (const QMetaObject::Connection audible = _links->audible(this, [this](bool on) { _audibleChanged(on); }))
        _subscriptions << audible;
    _mic->setOnLost([this](const RecorderError &) {
        if (_finished)
            return;
        _say(doz::tr("Mất micro — đã kết thúc cuộc gọi"));
        end();
    });
    _mic->setOnStillQuiet([this] {
        if (_finished)
            return;
        _say(doz::tr("Micro không nghe được — chạm để thử lại"));
        _hold();
    });
    if (_output)
        _release = _output->begin();
    _session->start();
    if (_refusedBeforeStart) {
        _say(doz::tr("Âm thanh vẫn đang bận — chạm lại để thử"));
        _notify();
        return;
    }
    doz::detach(_call(), "voice chat call");
}

void SessionVoiceChatDriver::feed(const VoiceChatEvent &event)
{
    if (_finished)
        return;
    // Handling an event can give a command whose handler feeds another event. That one is queued
    // and waits for its turn, so the session never gets an event in the middle of another.
    _events.append(event);
    if (_draining)
        return; // the loop below takes it once the event in hand is done
    _draining = true;
    try {
        while (!_events.isEmpty()) {
            const VoiceChatEvent next = _events.takeFirst();
            _session->handle(next);
        }
    } catch (...) {
        // Without this reset one exception would leave the queue marked as busy, and later events
        // would pile up unhandled.
        _draining = false;
        throw;
    }
    _draining = false;
}

void SessionVoiceChatDriver::end()
{
    feed(End{});
}

void SessionVoiceChatDriver::dispose()
{
    if (!_finished)
        end();
    // When dispose is called from inside a running event, end only queues its event. Finishing
    // directly makes sure that the close exists on return; if the session has already ended the
    // chat, this does nothing.
    _finish();
    _session->dispose();
}

void SessionVoiceChatDriver::minimize()
{
    feed(Minimize{});
}

void SessionVoiceChatDriver::restore()
{
    feed(Restore{});
}

void SessionVoiceChatDriver::tap()
{
    if (_finished)
        return;
    // During a hold the tap is the way out of it and does not reach the session as a Tap.
    if (_holds.empty())
        feed(Tap{});
    else
        resume();
}

void SessionVoiceChatDriver::resume()
{
    if (!_finished)
        doz::detach(_resume(), "voice chat resume");
}

void SessionVoiceChatDriver::holdDown()
{
    if (_finished || !_holdToTalk || _muted || !_connected)
        return;
    // The Tap goes to the session before the hold starts, so the session has dealt with it by the
    // time the microphone takes the user's speech.
    if (_session->state() == VoiceChatState::speaking)
        feed(Tap{});
    _mic->holdStart();
}

void SessionVoiceChatDriver::holdUp()
{
    // Unlike holdDown this does not look at the mute, so a hold begun before muting can still be
    // ended.
    if (_finished || !_holdToTalk || !_connected)
        return;
    _mic->holdEnd();
}

void SessionVoiceChatDriver::toggleMute()
{
    if (_finished)
        return;
    _muted = !_muted;
    if (_muted) {
        // A capture under way is closed before the microphone stops. The end fed here carries no
        // speech length, as the detector did not report it; with hold to talk the microphone is
        // told that the hold is over instead.
        if (_session->state() == VoiceChatState::capturing) {
            if (_holdToTalk)
                _mic->holdEnd();
            else
                feed(VadEnd{std::nullopt, false});
        }
        doz::detach(_mic->stop(), "voice chat microphone");
        // Unmuting opens the microphone only when the session wants it or a call is still opening
        // it; otherwise just the flag changes.
        _micReady = false;
    } else if (_micWanted || _micOpening) {
        doz::detach(_openMic(), "voice chat microphone");
    }
    _notify();
}

void SessionVoiceChatDriver::setRoute(VoiceRoute route)
{
    if (_finished || route == _route)
        return;
    _route = route;
    _links->setRoute(route);
    _notify();
}

void SessionVoiceChatDriver::applySettings(VoiceChatSettings settings)
{
    if (_finished)
        return;
    bool changed = false;
    if (settings.bargeIn != _session->bargeInAllowed()) {
        _session->setBargeInAllowed(settings.bargeIn);
        changed = true;
    }
    // The detector gets both values on each call, changed or not. A new silence length alone does
    // not notify the listeners.
    Vad &vad = _mic->vad();
    vad.setBargeIn(settings.bargeIn);
    vad.setSilenceMs(Vad::clampSilence(int(settings.silenceMs)));
    // A capture keeps the way it began.
    if (settings.holdToTalk != _holdToTalk && _session->state() != VoiceChatState::capturing) {
        _holdToTalk = settings.holdToTalk;
        vad.setHoldToTalk(_holdToTalk);
        changed = true;
    }
    // Read at the next _speak; a reading already under way goes on as it began.
    if (settings.autoread != _autoread) {
        _autoread = settings.autoread;
        changed = true;
    }
    if (changed)
        _notify();
}

void SessionVoiceChatDriver::setBackgroundHooks(ReclaimHook reclaim, MicOpenedHook micOpened)
{
    if (_finished)
        return;
    _reclaim = std::move(reclaim);
    _micOpenedHook = std::move(micOpened);
}

void SessionVoiceChatDriver::soundRefused()
{
    if (_finished)
        return;
    if (_started)
        soundLost();
    else
        _refusedBeforeStart = true;
}

void SessionVoiceChatDriver::soundLost()
{
    if (_finished)
        return;
    // Stays set until a resume succeeds. A chat that ends before that plays no ended cue, since
    // the sound is no longer the app's.
    _soundLost = true;
    _hold();
}

void SessionVoiceChatDriver::routesChanged(VoiceRoutes routes)
{
    if (_finished || (routes.offered == _routes && routes.current == _route))
        return;
    // This is news from the system, so it is only recorded; setRoute is the one that passes a
    // route on to the links.
    _routes = routes.offered;
    _route = routes.current;
    _notify();
}

// ---- Ringing and connecting ----

QCoro::Task<> SessionVoiceChatDriver::_call()
{
    if (_finished || _connected)
        co_return;
    // Each call takes a new number. If call 1 waits for the permission and a hold raises the
    // counter to 2, the late answer finds 1 against 2 and is dropped.
    const int attempt = ++_attempt;
    _ringing = true;
    _ringCount = 0;
    _micFailed = false;
    _notify();
    QPointer<SessionVoiceChatDriver> self(this);
    // The own reference keeps the microphone alive across the wait, even when the driver is
    // deleted in the meantime.
    const std::shared_ptr<VoiceChatMic> mic = _mic;
    bool allowed = false;
    try {
        auto asking = mic->hasPermission();
        allowed = co_await asking;
    } catch (...) {
        // The failure leaves allowed at false, so it ends the chat just as a refusal does.
        logFailure("no microphone permission");
    }
    if (!self || _finished || attempt != _attempt)
        co_return;
    if (!allowed) {
        _ringing = false;
        _say(doz::tr("Chưa có quyền dùng micro"));
        end();
        co_return;
    }
    if (!_muted) {
        _micOpening = true;
        // Not waited for: the microphone opens while the first ring sounds, and _ringCheck looks
        // at the result when a ring is over.
        doz::detach(_openMic(), "voice chat microphone");
    }
    _ring(attempt);
}

void SessionVoiceChatDriver::_ring(int attempt)
{
    if (_finished || !_ringing || attempt != _attempt)
        return;
    ++_ringCount;
    _hadSound = true;
    auto ring = std::make_shared<RingStep>();
    ring->attempt = attempt;
    doz::detach(_ringCue(ring), "voice chat ring");
    // The cue's task runs at once and may have reported its start already. The ring is then being
    // timed, and starting the waiting timer here would disturb that.
    if (!ring->timing && !ring->checked)
        _ringTimer.start(kRingWaitMs, [this, ring] { _ringTime(ring); });
}

QCoro::Task<> SessionVoiceChatDriver::_ringCue(std::shared_ptr<RingStep> ring)
{
    QPointer<SessionVoiceChatDriver> self(this);
    auto playing = _playCue(VoiceSound::ring, [self, ring] {
        if (self)
            self->_ringTime(ring);
    });
    co_await playing;
    if (!self)
        co_return;
    ring->cueDone = true;
    // Covers a cue that ended or failed without reporting its start; otherwise it does nothing. A
    // cue that fails silently after 200 ms is timed from there, and its ring ends at 1700 ms.
    _ringTime(ring);
    _ringCheck(ring);
}

void SessionVoiceChatDriver::_ringTime(const std::shared_ptr<RingStep> &ring)
{
    if (ring->timing || ring->checked || _finished || ring->attempt != _attempt)
        return;
    ring->timing = true;
    _ringTimer.start(kRingMs, [this, ring] {
        ring->timePassed = true;
        // The grace timer is set before the check, because the check may start the next ring on
        // the same timer. A cue of 1200 ms ends its ring at 1500 ms; one of 2000 ms is given up at
        // 1600 ms.
        _ringTimer.start(kRingGraceMs, [this, ring] {
            ring->cueDone = true;
            _ringCheck(ring);
        });
        _ringCheck(ring);
    });
}

void SessionVoiceChatDriver::_ringCheck(const std::shared_ptr<RingStep> &ring)
{
    if (!ring->cueDone || !ring->timePassed || ring->checked)
        return;
    if (_finished || !_ringing || ring->attempt != _attempt)
        return;
    ring->checked = true;
    _ringTimer.cancel();
    // Looked at before the count, so a microphone that opens during the tenth ring still connects.
    // A muted chat connects after its first ring without one.
    if (_micReady || _muted) {
        doz::detach(_connect(), "voice chat connect");
    } else if (_ringCount < kRings) {
        _ring(ring->attempt);
    } else {
        _ringing = false;
        // Remembered for the next tap: _resume then tries the microphone again through _retryMic
        // instead of ringing anew.
        _micFailed = true;
        doz::detach(_cues->stop(), "voice chat cues");
        _say(doz::tr("Micro không nghe được — chạm để thử lại"));
        _hold();
    }
}

QCoro::Task<> SessionVoiceChatDriver::_openMic()
{
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatMic> mic = _mic;
    try {
        auto starting = mic->start();
        co_await starting;
        // While the microphone was opening, the chat may have been muted, held or ended, or the
        // session may have stopped wanting it. Only an opening that is still wanted counts as
        // ready and runs the hook.
        if (self && !_finished && (_micWanted || _micOpening) && !_muted) {
            if (_micOpening && !_connected)
                _micReady = true;
            if (_micOpenedHook)
                _micOpenedHook();
        }
    } catch (const MicDenied &) {
        if (self && !_finished) {
            _say(doz::tr("Chưa có quyền dùng micro"));
            end();
        }
    } catch (...) {
        logFailure("the microphone would not open");
        if (self && !_finished) {
            _say(doz::tr("Không mở được micro"));
            end();
        }
    }
    // Opening cannot be called back, so a microphone that nobody wants by now is stopped
    // afterwards. This runs even when the driver is gone, through the local reference.
    if (!self || _finished || !(_micWanted || _micOpening) || _muted) {
        auto stopping = mic->stop();
        co_await stopping;
    }
}

QCoro::Task<> SessionVoiceChatDriver::_connect()
{
    if (_connected || _finished)
        co_return;
    // Set before the first wait, so that a second _connect returns at once; raising _attempt below
    // puts an end to whatever the ringing still has pending.
    _connected = true;
    _ringing = false;
    _micFailed = false;
    ++_attempt;
    _ringTimer.cancel();
    _hadSound = true;
    _notify();
    _callHaptic();
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatMic> mic = _mic;
    const Pending cue = Pending::of(_playCue(VoiceSound::connected));
    // Waits for the cue for at most 2000 ms; a cue that hangs or fails does not keep the user from
    // talking.
    auto waiting = cue.settled(kConnectedCueMs);
    co_await waiting;
    if (!self || _finished)
        co_return;
    // What the microphone heard while the cues played is not the user's.
    _connectedAt = _clock.now();
    mic->discardClip();
    _micOpening = false;
    // _micReady stays set during this feed. A StartMic given in answer then finds the microphone
    // open and does not open it again; clearing the flag first would start it twice.
    if (_holds.empty())
        feed(InterruptionEnded{});
    _micReady = false;
    // The microphone was opened ahead for the call. If the session did not ask for it, because of
    // a hold for instance, it is closed again.
    if (!_micWanted)
        doz::detach(mic->stop(), "voice chat microphone");
    _notify();
}

QCoro::Task<> SessionVoiceChatDriver::_retryMic()
{
    _micFailed = false;
    _micOpening = true;
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatMic> mic = _mic;
    // A microphone that was open but gave nothing is stopped fully before it is opened again. The
    // chat connects without ringing, and only if the new opening made it ready.
    auto stopping = mic->stop();
    co_await stopping;
    if (!self || _finished || _connected)
        co_return;
    auto opening = _openMic();
    co_await opening;
    if (!self || _finished || !_micReady)
        co_return;
    auto connecting = _connect();
    co_await connecting;
}

// ---- Holds ----

void SessionVoiceChatDriver::_hold()
{
    if (_finished)
        return;
    // Before the connection a hold gives up the whole call: ringing, cue and microphone.
    // Afterwards the call stands, and the session decides through the event fed below what to
    // stop.
    if (!_connected) {
        _ringing = false;
        ++_attempt;
        _ringTimer.cancel();
        doz::detach(_cues->stop(), "voice chat cues");
        _micReady = false;
        _micOpening = false;
        doz::detach(_mic->stop(), "voice chat microphone");
    }
    _holds.insert(Hold::tap);
    feed(InterruptionBegan{});
    _notify();
}

QCoro::Task<> SessionVoiceChatDriver::_resume()
{
    if (_finished || _holds.empty() || _resuming)
        co_return;
    // The holds are taken out before the wait, so one that arrives during it can be told apart. If
    // the sound is lost again while it is being taken back, _holds is no longer empty and the chat
    // stays held.
    const std::set<Hold> holds = std::exchange(_holds, {});
    _resuming = true;
    QPointer<SessionVoiceChatDriver> self(this);
    bool failed = false;
    // A copy, because _finish may clear the member while the hook's task is still running.
    if (const ReclaimHook reclaim = _reclaim) {
        try {
            auto taking = reclaim();
            co_await taking;
        } catch (...) {
            logFailure("the sound was not taken back");
            failed = true;
        }
    }
    if (!self)
        co_return;
    _resuming = false;
    if (!_finished) {
        if (failed) {
            // The old holds go back, so the next tap leads here again.
            _holds.insert(holds.begin(), holds.end());
            _say(doz::tr("Âm thanh vẫn đang bận — chạm lại để thử"));
        } else if (_holds.empty()) {
            _soundLost = false;
            if (_connected)
                feed(InterruptionEnded{});
            else if (_micFailed)
                doz::detach(_retryMic(), "voice chat microphone");
            else
                doz::detach(_call(), "voice chat call");
        }
    }
    _notify();
}

// ---- The session's commands ----

void SessionVoiceChatDriver::_run(const VoiceChatCommand &command)
{
    if (_finished)
        return;
    std::visit(
        [this](const auto &c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, StartMic>) {
                _micWanted = true;
                if (!_muted && !_micReady)
                    doz::detach(_openMic(), "voice chat microphone");
            } else if constexpr (std::is_same_v<C, StopMic>) {
                _micWanted = false;
                doz::detach(_mic->stop(), "voice chat microphone");
            } else if constexpr (std::is_same_v<C, SendClip>) {
                // The clip is taken out at once, before the sending waits for anything.
                doz::detach(_send(_mic->takeClip()), "voice chat send");
            } else if constexpr (std::is_same_v<C, DiscardClip>) {
                _mic->discardClip();
            } else if constexpr (std::is_same_v<C, ShowOverlayState>) {
                _view = c.view;
                if (_view.state == VoiceChatState::ended)
                    _finish();
                else
                    _notify();
            } else if constexpr (std::is_same_v<C, IdleEnded>) {
                _say(doz::tr("Đã kết thúc cuộc gọi sau 20 phút im lặng"));
            } else if constexpr (std::is_same_v<C, FlushOutbox>) {
                _links->flushOutbox();
            } else if constexpr (std::is_same_v<C, PlayCue>) {
                const VoiceSound sound = c.cue == VoiceCue::sent      ? VoiceSound::sent
                                         : c.cue == VoiceCue::waiting ? VoiceSound::waiting
                                                                      : VoiceSound::tick;
                doz::detach(_playCue(sound), "voice chat cue");
            } else if constexpr (std::is_same_v<C, Speak>) {
                _speak(c);
            } else if constexpr (std::is_same_v<C, PauseSpeaking>) {
                _mic->setSpeaking(false);
                _lastPause = Pending::of(quietly(_links->pauseSpeaking()));
                doz::detach(_cues->stop(), "voice chat cues");
            } else if constexpr (std::is_same_v<C, ResumeSpeaking>) {
                _mic->setSpeaking(true);
                doz::detach(_resumeReading(_readingToken), "voice chat resume");
            } else if constexpr (std::is_same_v<C, StopSpeaking>) {
                _stopReading();
            }
        },
        command);
}

void SessionVoiceChatDriver::_signal(const VadSignal &signal)
{
    // Before the connected cue has ended the microphone hears the cues, not the user.
    if (_finished || !_connectedAt)
        return;
    if (std::holds_alternative<VadSpeechStart>(signal)) {
        feed(VadStart{});
    } else if (const auto *speechEnd = std::get_if<VadSpeechEnd>(&signal)) {
        // The second value is true only when the detector itself ended hands-free speech; a forced
        // end and the release of a held button give false.
        feed(VadEnd{speechEnd->speechMs, speechEnd->forced ? false : !_holdToTalk});
    } else if (std::holds_alternative<VadNoise>(signal)) {
        feed(VadDiscard{});
    } else if (const auto *bargeIn = std::get_if<VadBargeIn>(&signal)) {
        // What is passed on is how long the user has been speaking over the reading: onset 4000
        // and report 4300 give 300.
        feed(BargeIn{bargeIn->at - bargeIn->onset});
    }
}

void SessionVoiceChatDriver::_audibleChanged(bool audible)
{
    if (_finished)
        return;
    _audible = audible;
    // Without echo cancellation the detector's wait counts from the sound that really comes out.
    Vad &vad = _mic->vad();
    if (!vad.speaking())
        return;
    if (audible) {
        // Notes that this reading was really heard. _read compares the token at the end and tells
        // the session so.
        _audibleToken = _readingToken;
        vad.playbackStarted();
    } else {
        vad.playbackStopped();
    }
}

QCoro::Task<> SessionVoiceChatDriver::_playCue(VoiceSound sound, std::function<void()> started)
{
    const std::shared_ptr<AssetCues> cues = _cues;
    try {
        auto playing = cues->play(sound, std::move(started));
        co_await playing;
    } catch (...) {
        // The failure stops here, so callers that wait for a cue go on as if it had played.
        logFailure("cue failed");
    }
}

// ---- Readings ----

int SessionVoiceChatDriver::_beginOutput()
{
    // Readings can overlap while an old one winds down. With outputs 1 and 2 open, the end of 1
    // leaves the detector in speaking mode; only the end of 2 clears it.
    const int output = ++_nextOutput;
    _outputs.insert(output);
    _mic->setSpeaking(true);
    return output;
}

void SessionVoiceChatDriver::_endOutput(int output)
{
    _outputs.remove(output);
    if (_outputs.isEmpty())
        _mic->setSpeaking(false);
}

void SessionVoiceChatDriver::_speak(const Speak &speak)
{
    _readingId = speak.messageId;
    _readingText = speak.text;
    const int token = ++_readingToken;
    if (!_autoread) {
        // The answer stays unread in the chat and the session goes on, after this command.
        const qint64 messageId = speak.messageId;
        // Queued, so the session is told only after it has finished giving this command. The token
        // check drops the message when another reading has begun or this one was stopped.
        QMetaObject::invokeMethod(
            this,
            [this, token, messageId] {
                if (!_finished && token == _readingToken)
                    feed(SpeechDone{messageId, false, false});
            },
            Qt::QueuedConnection);
        return;
    }
    const int output = _beginOutput();
    _readingOutput = output;
    // The lambda captures nothing and takes everything as parameters. It is a local object that is
    // gone before the coroutine ends, and so would be its captures, while parameters live in the
    // coroutine's frame.
    auto reading = [](QPointer<SessionVoiceChatDriver> self, int token, Speak speak, int output) -> QCoro::Task<> {
        auto read = self->_read(token, std::move(speak));
        co_await read;
        if (!self)
            co_return;
        // A newer reading may have put its own output here, which must stay.
        if (self->_readingOutput == output)
            self->_readingOutput.reset();
        self->_endOutput(output);
    };
    doz::detach(reading(QPointer<SessionVoiceChatDriver>(this), token, speak, output), "voice chat reading");
}

QCoro::Task<> SessionVoiceChatDriver::_read(int token, Speak speak)
{
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatLinks> links = _links;
    const qint64 messageId = speak.messageId;
    // A message can be read in several pieces. The text of the earlier ones is kept, joined by
    // spaces, so that _window can see whether they stopped in the middle of a sentence.
    const QString before = _textsRead.value(messageId);
    _textsRead[messageId] = before.isEmpty() ? speak.text : before + QLatin1Char(' ') + speak.text;

    // Shared, so that copies of the window function give the same answer too.
    auto answered = std::make_shared<std::optional<std::pair<int, int>>>();
    VoiceChatLinks::ReadingWindow window = [self, token, messageId, offset = speak.offset, before,
                                            answered](int segments) {
        // The player may ask again; the first answer holds for the whole reading.
        if (!*answered)
            *answered = self ? self->_window(token, messageId, offset, before, segments)
                             : std::pair<int, int>(0, segments);
        return **answered;
    };
    bool dropped = false;
    try {
        auto speaking = links->speak(_botId, messageId, std::move(window));
        co_await speaking;
    } catch (const ReadingDropped &) {
        dropped = true;
    } catch (...) {
        logFailure("reading failed"); // counts as read
    }
    // A reading that was stopped or replaced reports nothing; the session has moved on.
    if (!self || _finished || token != _readingToken)
        co_return;
    if (dropped) {
        feed(SpeechDone{messageId, false, true});
        co_return;
    }
    bool cut = false;
    if (_windowRecord && _windowRecord->token == token) {
        // The full count is saved even when the window was cut, so a continuation starts after the
        // part left unread. Clearing live keeps a later _stopReading from overwriting it with the
        // player's position.
        _savedSegments[messageId] = _windowRecord->segments;
        _windowRecord->live = false;
        cut = _windowRecord->end < _windowRecord->segments;
    }
    if (cut) {
        // The rest stays in the chat; the cue says so.
        auto resting = _playCue(VoiceSound::rest);
        co_await resting;
        if (!self || _finished || token != _readingToken)
            co_return;
    }
    feed(SpeechDone{messageId, _audibleToken == token, false});
}

std::pair<int, int> SessionVoiceChatDriver::_window(int token, qint64 messageId, int offset, const QString &before,
                                                    int segments)
{
    int start = 0;
    if (offset > 0) {
        // A continuation goes back to the start of a sentence the last reading left open.
        start = _savedSegments.value(messageId, 0);
        if (start > 0 && !endsSentence(before))
            --start;
        // Keeps the start on an existing segment if the message now has fewer than before; with no
        // segments it is 0.
        start = std::max(0, std::min(start, segments - 1));
    }
    // The end is exclusive. Fewer than five segments are read whole, longer texts only three at a
    // time: 4 from the start give 0 to 4, and 12 give 0 to 3. A continuation with 4 saved, an open
    // sentence and 10 in all starts at 3 and gives 3 to 6.
    const int end = segments - start < 5 ? segments : start + 3;
    if (!_finished && token == _readingToken) {
        _readingStart = start;
        _windowRecord = ReadingWindowRecord{start, token, messageId, true, segments, end};
    }
    return {start, end};
}

QCoro::Task<> SessionVoiceChatDriver::_resumeReading(int token)
{
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatLinks> links = _links;
    const Pending pause = _lastPause;
    // The pause may still be on its way to the player. Resuming before it has settled could let it
    // arrive last and leave the reading silent.
    auto paused = pause.settled();
    co_await paused;
    if (!self || _finished || token != _readingToken)
        co_return;
    try {
        auto resuming = links->resumeSpeaking();
        co_await resuming;
    } catch (...) {
        logFailure("resume failed");
        // The reading will not go on, so the session is told that it is done; otherwise it would
        // keep waiting for it.
        if (self && !_finished && token == _readingToken)
            feed(SpeechDone{_readingId, false, false});
    }
}

void SessionVoiceChatDriver::_stopReading()
{
    // Must come before the token is raised and the player stopped. The position is kept inside the
    // window, so with 3 to 6 a player that answers 0 saves 3, and a continuation starts from
    // there.
    if (_windowRecord && _windowRecord->live && _windowRecord->token == _readingToken)
        _savedSegments[_windowRecord->messageId] = std::clamp(_links->readingSegment(), _windowRecord->start,
                                                              _windowRecord->end);
    _windowRecord.reset();
    ++_readingToken;
    _mic->setSpeaking(false);
    // Kept so that the close can wait for it.
    _lastStop = Pending::of(bothQuietly(_links->stopSpeaking(), _cues->stop()));
}

// ---- The end ----

void SessionVoiceChatDriver::_finish()
{
    if (_finished)
        return;
    // Set first, so that whatever the steps below call back finds the chat finished and returns.
    _finished = true;
    _typingTimer.cancel();
    ++_readingToken;
    for (const QMetaObject::Connection &c : std::exchange(_subscriptions, {}))
        disconnect(c);
    _mic->setOnLost({});
    _mic->setOnStillQuiet({});
    _reclaim = {};
    _micOpenedHook = {};
    _ringing = false;
    ++_attempt;
    _ringTimer.cancel();

    // The ended cue only where the chat sounded and the sound is still the app's.
    const bool playEnded = _hadSound && !_soundLost && _holds.count(Hold::system) == 0;
    if (playEnded)
        _callHaptic();
    // Made before the listeners are notified, so that one who hears of the end already finds the
    // close to wait for. It holds its own references to the microphone and the cues.
    _close = Pending::of(closing(_mic, _cues, playEnded, _lastStop, _lastPause));
    if (_release)
        std::exchange(_release, {})();
    _notify();
    // Taken out before it is called, so it runs at most once.
    if (std::function<void()> onEnd = std::exchange(_onEnd, {}))
        onEnd();
}

std::unique_ptr<VoiceChatDriver> makeVoiceChatDriver(VoiceChatDriverArgs args)
{
    // Microphone and cues are built from the arguments before these are moved into the driver.
    auto mic = std::make_shared<VoiceChatMic>(args.devices);
    auto cues = std::make_shared<AssetCues>(args.cueVoice);
    return std::make_unique<SessionVoiceChatDriver>(std::move(args), std::move(mic), std::move(cues));
}

} // namespace doz
