/*
 * Drives video playback behind a status value that views can follow. MpvVideoEngine turns a
 * player's events into changes of that status and passes commands on to the player.
 * GuardedVideoEngine and RenewingEngine each wrap another engine and listen to its status: the
 * first holds an audio claim while playback is wanted, the second reopens a lost or expiring
 * stream at the same position and hides the gap from its own status. The commands are coroutines
 * and the engine may be destroyed while one waits, so code after a wait checks a QPointer, a
 * disposed flag or a generation before it touches members, or uses locals only.
 */
#include "media/ui/video_engine.h"

#include "api/api_exception.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

using namespace std::chrono_literals;

// A static inside the function is built on first use, so a factory can be set from another file's
// static initialiser without depending on initialisation order.
VideoEngine::Factory &factorySlot()
{
    static VideoEngine::Factory factory;
    return factory;
}

bool &accelerationFlag()
{
    static bool on = false;
    return on;
}

void videoLog(const QString &text)
{
    debugPrint(QStringLiteral("video: ") + text);
}

// The text of a failure as the view may show it: the server's message, else the exception's own.
QString failureText(std::exception_ptr failure)
{
    // The pointer must not be null, since rethrowing a null one is undefined. Handlers are tried
    // in order, so a server message wins over the plain what() text.
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const ApiException &e) {
        return e.message;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Absolute difference, so the order of the arguments does not matter: 58 s and 60 s give 2 s
// either way.
Micros distance(Micros a, Micros b)
{
    return a > b ? a - b : b - a;
}

} // namespace

// --- Status ----------------------------------------------------------------------------------------

const VideoStatus VideoStatus::initial = VideoStatus();

// An unset field of the change keeps the old value; a set one replaces it even when it holds
// false, 0 or an empty text. That is how {.error = QString()} clears an error while {.playing =
// true} leaves it alone.
VideoStatus VideoStatus::copyWith(const VideoStatusChange &change) const
{
    VideoStatus out = *this;
    if (change.playing)
        out.playing = *change.playing;
    if (change.buffering)
        out.buffering = *change.buffering;
    if (change.completed)
        out.completed = *change.completed;
    if (change.position)
        out.position = *change.position;
    if (change.duration)
        out.duration = *change.duration;
    if (change.buffered)
        out.buffered = *change.buffered;
    if (change.width)
        out.width = *change.width;
    if (change.height)
        out.height = *change.height;
    if (change.muted)
        out.muted = *change.muted;
    if (change.error)
        out.error = *change.error;
    return out;
}

void VideoStatusValue::set(const VideoStatus &status)
{
    // After dispose the last value stays readable, but nothing is stored or signalled any more.
    if (_disposed)
        return;
    // Stored before the signal, because listeners read the value back from here. The signal goes
    // out even when the new status equals the old one.
    _value = status;
    emit changed();
}

bool videoAcceleration()
{
    return accelerationFlag();
}

void setVideoAcceleration(bool on)
{
    accelerationFlag() = on;
}

std::unique_ptr<VideoEngine> VideoEngine::create()
{
    // An empty factory means the built-in player engine. The slot is read at each call, so setting
    // a factory affects only engines created later.
    if (const Factory &factory = factorySlot())
        return factory();
    return std::make_unique<MpvVideoEngine>();
}

void VideoEngine::setFactory(Factory factory)
{
    factorySlot() = std::move(factory);
}

// --- Player engine ---------------------------------------------------------------------------------

MpvVideoEngine::MpvVideoEngine(std::unique_ptr<VideoPlayerLayer> player)
    : _player(std::move(player)), _status(new VideoStatusValue(this))
{
    VideoPlayerLayer *p = _player.get();
    // One subscription per player event; each replaces one field of the status.
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::playingChanged, this, [this](bool v) { _publish({.playing = v}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::bufferingChanged, this, [this](bool v) { _publish({.buffering = v}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::completedChanged, this, [this](bool v) { _publish({.completed = v}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::positionChanged, this, [this](Micros v) { _publish({.position = v}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::durationChanged, this, [this](Micros v) { _publish({.duration = v}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::bufferedChanged, this, [this](Micros v) { _publish({.buffered = v}); }));
    // A size the player does not know becomes 0, which the rest of the engine reads as no picture
    // yet.
    _subscriptions.push_back(connect(p, &VideoPlayerLayer::widthChanged, this,
                                     [this](std::optional<int> v) { _publish({.width = v.value_or(0)}); }));
    _subscriptions.push_back(connect(p, &VideoPlayerLayer::heightChanged, this,
                                     [this](std::optional<int> v) { _publish({.height = v.value_or(0)}); }));
    // Muted is derived from the volume the player reports, not from the last setMuted call; a
    // volume of 0 or less counts as muted, NaN does not.
    _subscriptions.push_back(connect(p, &VideoPlayerLayer::volumeChanged, this,
                                     [this](double v) { _publish({.muted = !std::isnan(v) && v <= 0}); }));
    _subscriptions.push_back(
        connect(p, &VideoPlayerLayer::errorMessage, this, [this](const QString &text) { _error(text); }));
    _subscriptions.push_back(connect(
        p, &VideoPlayerLayer::logEntry, this,
        [this](const QString &prefix, const QString &level, const QString &text) { _log(prefix, level, text); }));
}

MpvVideoEngine::~MpvVideoEngine() = default;

void MpvVideoEngine::_publish(const VideoStatusChange &change)
{
    if (_disposed)
        return;
    _status->set(_status->value().copyWith(change));
}

QCoro::Task<> MpvVideoEngine::open(QString address, HeaderList headers, Micros start, bool play)
{
    // Opening a disposed engine is an error the caller sees when awaiting, whereas the other
    // commands quietly do nothing then.
    if (_disposed)
        throw std::logic_error("video engine disposed");
    // _log measures its one-second grace period from this moment.
    _lastOpenMs = Clock::current().nowMs();
    // Published before the player is asked, so the player's own events land on top of the reset.
    // Width 0 matters to _error, which takes a non-zero width as proof that this video has shown a
    // picture.
    _publish({.buffering = true, .completed = false, .position = start, .width = 0, .height = 0, .error = QString()});
    auto opening = _player->open(std::move(address), std::move(headers), start, play);
    co_await std::move(opening);
}

QCoro::Task<> MpvVideoEngine::play()
{
    if (_disposed)
        co_return;
    // A finished video is rewound first, so play after the end starts over from 0. The engine may
    // be gone or disposed once the rewind returns, hence the check before the player is used
    // again.
    if (_status->value().completed) {
        QPointer<MpvVideoEngine> self(this);
        auto rewinding = _player->seek(Micros(0));
        co_await std::move(rewinding);
        if (!self || self->_disposed)
            co_return;
    }
    auto playing = _player->play();
    co_await std::move(playing);
}

QCoro::Task<> MpvVideoEngine::pause()
{
    if (_disposed)
        co_return;
    auto pausing = _player->pause();
    co_await std::move(pausing);
}

QCoro::Task<> MpvVideoEngine::seek(Micros position)
{
    if (_disposed)
        co_return;
    auto seeking = _player->seek(position);
    co_await std::move(seeking);
}

QCoro::Task<> MpvVideoEngine::setMuted(bool muted)
{
    if (_disposed)
        co_return;
    // Unmuting always sets full volume; no earlier level is remembered. The muted field changes
    // when the player reports the new volume.
    auto setting = _player->setVolume(muted ? 0.0 : 100.0);
    co_await std::move(setting);
}

QWidget *MpvVideoEngine::view()
{
    // The player is gone after dispose, so the caller gets a blank widget without a parent, to
    // which the engine keeps no pointer.
    return _disposed ? new QWidget : _player->view();
}

QCoro::Task<> MpvVideoEngine::dispose()
{
    if (_disposed)
        co_return;
    // Set first, so a second dispose returns early and a delayed check from _error finds the flag.
    // The connections are cut before the player is freed, so nothing it emits while going down
    // reaches this object.
    _disposed = true;
    for (const QMetaObject::Connection &c : _subscriptions)
        disconnect(c);
    _subscriptions.clear();
    _player.reset(); // frees the player and its output
    _status->dispose();
    co_return;
}

void MpvVideoEngine::_error(const QString &text)
{
    videoLog(text);
    // A failed open will not recover, so it shows at once instead of waiting for the delayed check
    // below.
    if (text.startsWith(QLatin1String("Failed to open"))) {
        _publish({.playing = false, .buffering = false, .error = text});
        return;
    }
    // Players often recover from an error on their own: it counts only when, a moment later,
    // nothing plays and no picture was ever shown.
    Clock::current().singleShot(1500, this, [this, text] {
        if (_disposed)
            return;
        const VideoStatus &now = _status->value();
        if (!now.playing && now.width == 0)
            _publish({.buffering = false, .error = text});
    });
}

void MpvVideoEngine::_log(const QString &prefix, const QString &level, const QString &text)
{
    if (level != QLatin1String("error"))
        return;
    // The text prefixes count only for entries from ffmpeg, while "partial file" below counts from
    // any source. An ffmpeg entry starting with "tcp:" passes; the same text under another prefix
    // does not.
    const bool network = prefix == QLatin1String("ffmpeg")
                         && (text.startsWith(QLatin1String("Seek failed")) || text.startsWith(QLatin1String("http"))
                             || text.startsWith(QLatin1String("tcp:")) || text.startsWith(QLatin1String("tls:")));
    if (!network && !text.contains(QLatin1String("partial file")))
        return;
    // The first second after an open belongs to the open itself; a failure already shown stays the one.
    if (_disposed || !_status->value().error.isEmpty() || Clock::current().nowMs() - _lastOpenMs < 1000)
        return;
    // Reached, for example, 1000 ms after an open but not 999 ms after it. Unlike _error there is
    // no wait here: a lost stream shows even when a picture was already drawn.
    videoLog(QStringLiteral("stream lost: [") + prefix + QStringLiteral("] ") + text);
    _publish({.playing = false, .buffering = false, .error = text});
}

// --- Audio guard -----------------------------------------------------------------------------------

GuardedVideoEngine::GuardedVideoEngine(std::unique_ptr<VideoEngine> inner, Claim claim)
    : _inner(std::move(inner)), _claimFn(std::move(claim)), _completed(_inner->status().value().completed)
{
    // _completed was seeded from the inner status, so an engine that had already finished when it
    // was wrapped does not count as finishing now.
    _following = connect(&_inner->status(), &VideoStatusValue::changed, this, [this] { _follow(); });
}

GuardedVideoEngine::~GuardedVideoEngine()
{
    // An engine dropped without dispose still gives its claim back.
    if (Release r = _take())
        r();
}

void GuardedVideoEngine::_claim()
{
    // At most one claim is held at a time: a non-empty _release means it is already ours, and a
    // disposed engine takes no new one.
    if (_disposed || _release)
        return;
    _release = _claimFn();
}

GuardedVideoEngine::Release GuardedVideoEngine::_take()
{
    // Empties the member while handing the release over, so whichever of pause, end of video,
    // dispose or destructor comes first gives the claim back and the others find nothing.
    return std::exchange(_release, Release());
}

void GuardedVideoEngine::_follow()
{
    const bool completed = _inner->status().value().completed;
    // Only the step from not completed to completed releases the claim; later reports from a
    // finished video do nothing.
    if (completed && !_completed) {
        if (Release r = _take())
            r();
    }
    _completed = completed;
}

QCoro::Task<> GuardedVideoEngine::open(QString address, HeaderList headers, Micros start, bool play)
{
    // Opening to play claims the audio before any sound can start. Opening paused takes the claim
    // out at once but gives it back only after the inner open has ended.
    Release taken;
    if (play)
        _claim();
    else
        taken = _take();
    QPointer<GuardedVideoEngine> self(this);
    std::exception_ptr failure;
    try {
        auto opening = _inner->open(std::move(address), std::move(headers), start, play);
        co_await std::move(opening);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the pause
        // below has to be awaited.
        failure = std::current_exception();
    }
    if (failure && self) {
        // Pausing gives back the claim taken above. Without it a failed open would go on holding
        // the audio output.
        try {
            auto pausing = self->pause();
            co_await std::move(pausing);
        } catch (...) {
            // the open's own failure is the one reported
        }
    }
    if (taken)
        taken();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> GuardedVideoEngine::play()
{
    // Claimed before the inner engine starts; if starting fails, the pause below returns the
    // claim.
    _claim();
    QPointer<GuardedVideoEngine> self(this);
    std::exception_ptr failure;
    try {
        auto playing = _inner->play();
        co_await std::move(playing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self) {
        try {
            auto pausing = self->pause();
            co_await std::move(pausing);
        } catch (...) {
            // the play's own failure is the one reported
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> GuardedVideoEngine::pause()
{
    // Taken into a local, so the claim is given back after the inner pause even if that fails or
    // this object is destroyed during the wait.
    Release taken = _take();
    std::exception_ptr failure;
    try {
        auto pausing = _inner->pause();
        co_await std::move(pausing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (taken)
        taken();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> GuardedVideoEngine::seek(Micros position)
{
    auto seeking = _inner->seek(position);
    co_await std::move(seeking);
}

QCoro::Task<> GuardedVideoEngine::setMuted(bool muted)
{
    auto setting = _inner->setMuted(muted);
    co_await std::move(setting);
}

QWidget *GuardedVideoEngine::view()
{
    return _inner->view();
}

QCoro::Task<> GuardedVideoEngine::dispose()
{
    // Set before the claim is taken out, so a play arriving during the wait below cannot claim
    // again.
    _disposed = true;
    disconnect(_following);
    Release taken = _take();
    std::exception_ptr failure;
    try {
        auto disposing = _inner->dispose();
        co_await std::move(disposing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (taken)
        taken();
    if (failure)
        std::rethrow_exception(failure);
}

// --- Renewing engine -------------------------------------------------------------------------------

RenewingEngine::RenewingEngine(std::unique_ptr<VideoEngine> inner, Pass pass, Now now)
    : _inner(std::move(inner)), _pass(std::move(pass)), _now(std::move(now)), _status(new VideoStatusValue(this))
{
    _following = connect(&_inner->status(), &VideoStatusValue::changed, this, [this] { _follow(); });
}

RenewingEngine::~RenewingEngine() = default;

void RenewingEngine::_show(const VideoStatus &status)
{
    if (!_disposed)
        _status->set(status);
}

bool RenewingEngine::_cached(Micros position) const
{
    // The range believed to be held locally runs from _floor, where the current stretch of loading
    // began, to the buffered end last shown. With a floor of 60 s and 90 s buffered, 75 s is
    // inside and 30 s is not.
    return _floor <= position && position <= _shown.buffered;
}

QCoro::Task<> RenewingEngine::open(QString address, HeaderList, Micros, bool)
{
    // The address is kept for later reopens. The given headers, start and play flag are not used:
    // the pass supplies the headers, and playback starts at 0 and playing.
    _address = address;
    _floor = Micros(0);
    _wantPlaying = true;
    QPointer<RenewingEngine> self(this);
    auto asking = _pass(false);
    const Api::PlayerPass pass = co_await std::move(asking);
    if (!self || self->_disposed)
        co_return;
    _expiryMs = pass.expiryMs;
    auto opening = _inner->open(_address, pass.headers, Micros(0), true);
    co_await std::move(opening);
}

QCoro::Task<> RenewingEngine::_reopen(Micros target, bool renew)
{
    // Each reopen takes a new number. An older one still waiting sees the mismatch after its wait
    // and stops without touching the newer one's state.
    const quint64 g = ++_generation;
    // From here until _follow sees playback settle near the target, the status shows buffering at
    // this position instead of what the inner engine reports.
    _restore = target;
    _seekTarget.reset();
    // The new stream holds nothing before its start, so earlier positions no longer count as
    // cached.
    _floor = target;
    _show(_shown.copyWith({.buffering = true, .position = target}));

    QPointer<RenewingEngine> self(this);
    std::exception_ptr failure;
    Api::PlayerPass pass;
    try {
        auto asking = _pass(renew);
        pass = co_await std::move(asking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = failureText(failure);
        videoLog(QStringLiteral("no new ticket: ") + text);
        // Only the newest reopen may end the restoring and show its failure; one that was
        // overtaken leaves that to its successor.
        if (self && self->_generation == g) {
            _restore.reset();
            _show(_shown.copyWith({.playing = false, .buffering = false, .error = text}));
        }
        co_return;
    }
    if (!self || self->_generation != g)
        co_return;
    _expiryMs = pass.expiryMs;
    try {
        // _wantPlaying is read after the wait for the pass, so a pause made meanwhile is
        // respected. On success _restore stays set, and _follow clears it once playback has
        // arrived.
        auto opening = _inner->open(_address, pass.headers, target, _wantPlaying);
        co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->_generation != g)
        co_return;
    if (failure) {
        // Nothing else would end the wait: the failure shows instead of the restoring position.
        _restore.reset();
        _show(_shown.copyWith({.playing = false, .buffering = false, .error = failureText(failure)}));
        co_return;
    }
    if (_wantMuted) {
        auto muting = _inner->setMuted(true);
        co_await std::move(muting);
    }
}

void RenewingEngine::_follow()
{
    VideoStatus s = _inner->status().value();
    if (s.error.isEmpty()) {
        _failureSeen = false;
        // Both are noted before they are cleared below, so the very report that completes a reopen
        // or seek is exempt from the jump check.
        const bool settling = _restore.has_value();
        const bool seeking = _seekTarget.has_value();
        if (_restore) {
            // With a target of 60 s, a report at 0 s, one still buffering or one without a
            // duration keeps the restoring display; 59 s with a known duration and no buffering
            // ends it.
            if (s.buffering || s.duration <= Micros(0) || distance(s.position, *_restore) > 2s) {
                _show(_shown.copyWith({.buffering = true, .position = *_restore}));
                return;
            }
            _restore.reset();
        }
        if (_seekTarget && !s.buffering && distance(s.position, *_seekTarget) < 2s)
            _seekTarget.reset();
        // A jump ahead that no seek or reopen explains is a stream hiccup, not where playback is.
        if (!settling && !seeking && s.position > _shown.position + 3s)
            s.position = _shown.position;
        // _shown keeps the last accepted status. If 10 s was shown and 14 s arrives unexplained,
        // the position stays at 10 s while the other fields are taken over.
        _shown = s;
        _show(s);
        return;
    }
    // One failure may be reported in several status changes; it counts once, until a status
    // without an error arrives.
    if (_failureSeen)
        return;
    _failureSeen = true;
    const qint64 now = _now();
    // Only failures of the last five minutes count. Three within that time are each answered with
    // a reopen; a fourth is shown to the user.
    std::erase_if(_failures, [now](qint64 t) { return now - t > 300'000; });
    if (_failures.size() >= 3) {
        _restore.reset();
        _show(s);
        return;
    }
    _failures.push_back(now);
    // An unfinished reopen or seek decides where to resume, so a failure on the way to 100 s
    // resumes at 100 s and not at the old position.
    const Micros target = _restore ? *_restore : _seekTarget ? *_seekTarget : _shown.position;
    detach(_reopen(target, true), "video reopen");
}

void RenewingEngine::_want(bool playing)
{
    _wantPlaying = playing;
    // While restoring, _follow holds back the inner status, so the change is written into the
    // shown one directly; otherwise a button would not react until playback settled.
    if (_restore) {
        _shown.playing = playing;
        _show(_status->value().copyWith({.playing = playing}));
    }
}

QCoro::Task<> RenewingEngine::play()
{
    _want(true);
    auto playing = _inner->play();
    co_await std::move(playing);
}

QCoro::Task<> RenewingEngine::pause()
{
    _want(false);
    auto pausing = _inner->pause();
    co_await std::move(pausing);
}

QCoro::Task<> RenewingEngine::seek(Micros position)
{
    // Near its expiry a ticket may not last for the new request a seek outside the buffer makes.
    if (_expiryMs && *_expiryMs - _now() < 30'000 && !_cached(position)) {
        // With 20 s left on the ticket, a seek inside the buffer still goes to the inner engine,
        // while one outside it reopens the stream at the new position.
        auto reopening = _reopen(position);
        co_await std::move(reopening);
        co_return;
    }
    if (_restore) {
        // A seek during a reopen replaces its target by starting another reopen, which makes the
        // first one stop.
        auto reopening = _reopen(position);
        co_await std::move(reopening);
        co_return;
    }
    // Leaving the buffer starts a new stretch of loading: after a seek from 10 s to 100 s with 40
    // s buffered, 50 s no longer counts as cached.
    if (!_cached(position))
        _floor = position;
    // Set before the inner seek, so _follow accepts the jump its reports will show and a failure
    // meanwhile resumes at this position.
    _seekTarget = position;
    auto seeking = _inner->seek(position);
    co_await std::move(seeking);
}

QCoro::Task<> RenewingEngine::setMuted(bool muted)
{
    // Remembered so that _reopen can mute again once the stream has been opened anew.
    _wantMuted = muted;
    if (_restore) {
        _shown.muted = muted;
        _show(_status->value().copyWith({.muted = muted}));
    }
    auto setting = _inner->setMuted(muted);
    co_await std::move(setting);
}

QWidget *RenewingEngine::view()
{
    return _inner->view();
}

QCoro::Task<> RenewingEngine::dispose()
{
    // The flag and the new generation stop waiting work, and the inner status is disconnected
    // before the inner engine is disposed, so its last changes cannot trigger a reopen.
    _disposed = true;
    ++_generation; // a reopen in flight stops at its next step
    disconnect(_following);
    _status->dispose();
    auto disposing = _inner->dispose();
    co_await std::move(disposing);
}

} // namespace doz
