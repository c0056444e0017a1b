/*
 * Plays one short sound at a time and keeps the caller's coroutine suspended until that sound is
 * over. play picks an asset, silences what ran before, opens and starts the engine, then waits on
 * a Gate that the engine's signals, a cap timer or a later stop can open. _pending holds the gate
 * of the current play. _generation goes up with each play and stop, so a coroutine that resumes
 * after an await can tell that it was overtaken.
 */
#include "voice_chat/asset_cues.h"

#include "base/asset_paths.h"
#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/pending.h"
#include "l10n/l10n.h"
#include "voice/audio_engine.h"

#include <QFile>
#include <QPointer>

#include <exception>
#include <utility>

namespace doz {

namespace {

// A cue that never reports its end still lets its caller go on.
constexpr qint64 kCueCapMs = 6000;
// Call tones breathe a little before whatever follows them.
constexpr qint64 kToneTailMs = 300;

QString cueSoundText(VoiceSound sound)
{
    return QStringLiteral("VoiceSound.") + voiceSoundName(sound);
}

void logCueTrouble(VoiceSound sound, const QString &text)
{
    debugPrint(QStringLiteral("voice chat cue ") + cueSoundText(sound) + QStringLiteral(": ") + text);
}

// The result is an id from the built-in list, never the caller's own, so the path built from it
// names a folder the list knows. The list must not be empty, since first() is taken unchecked.
QString cueVoiceFolder(const std::optional<VoiceChoice> &choice)
{
    const QList<VoiceChoice> &voices = builtInVoices();
    if (!choice)
        return voices.first().id;
    for (const VoiceChoice &voice : voices) {
        if (voice.id == choice->id)
            return voice.id;
    }
    if (choice->gender == QLatin1String("male")) {
        for (const VoiceChoice &voice : voices) {
            if (voice.gender == QLatin1String("male"))
                return voice.id;
        }
    }
    return voices.first().id;
}

} // namespace

QString voiceSoundName(VoiceSound sound)
{
    switch (sound) {
    case VoiceSound::sent:
        return QStringLiteral("sent");
    case VoiceSound::tick:
        return QStringLiteral("tick");
    case VoiceSound::waiting:
        return QStringLiteral("waiting");
    case VoiceSound::rest:
        return QStringLiteral("rest");
    case VoiceSound::ring:
        return QStringLiteral("ring");
    case VoiceSound::connected:
        return QStringLiteral("connected");
    case VoiceSound::incoming:
        return QStringLiteral("incoming");
    case VoiceSound::ended:
        return QStringLiteral("ended");
    }
    // Only a value outside the enumerators gets here.
    return QStringLiteral("sent");
}

QString cueAsset(VoiceSound sound, const std::optional<VoiceChoice> &choice)
{
    switch (sound) {
    case VoiceSound::sent:
        return QStringLiteral("assets/voice/sent.ogg");
    case VoiceSound::tick:
        return QStringLiteral("assets/voice/tick.ogg");
    case VoiceSound::waiting:
    case VoiceSound::rest: {
        // Every interface language but English gets the Vietnamese recording. With "en", waiting
        // ends in "/waiting_en.ogg".
        const QString lang = appLanguage() == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("vi");
        return QStringLiteral("assets/voice/cues/") + cueVoiceFolder(choice) + QLatin1Char('/') + voiceSoundName(sound)
               + QLatin1Char('_') + lang + QStringLiteral(".ogg");
    }
    // Call tones leave the switch for the shared path below, where ring becomes
    // "assets/voice/call/soft_ring.ogg".
    case VoiceSound::ring:
    case VoiceSound::connected:
    case VoiceSound::incoming:
    case VoiceSound::ended:
        break;
    }
    // The calls use the soft tones.
    constexpr CallToneStyle style = CallToneStyle::soft;
    const QString styleName = style == CallToneStyle::soft ? QStringLiteral("soft") : QStringLiteral("bright");
    return QStringLiteral("assets/voice/call/") + styleName + QLatin1Char('_') + voiceSoundName(sound)
           + QStringLiteral(".ogg");
}

AssetCues::AssetCues(VoiceFunction voice, QObject *parent) : QObject(parent), _voice(std::move(voice)) {}

AssetCues::~AssetCues() = default;

QCoro::Task<> AssetCues::play(VoiceSound sound, std::function<void()> started)
{
    if (_disposed)
        co_return;
    QPointer<AssetCues> self(this);
    // Taking a new number makes an earlier play that is still preparing stale at its next check.
    const int number = ++_generation;
    // self is tested first because the object may be destroyed during an await, and the other two
    // fields may then not be read.
    const auto current = [&] { return self && !_disposed && number == _generation; };
    std::shared_ptr<Gate> cue;
    try {
        const std::optional<QString> path = _pick(sound);
        if (!path || !current())
            co_return;
        // This must come before the new gate is stored: _stopPlayback opens whatever _pending
        // holds and would otherwise release this play's own wait.
        auto stopping = _stopPlayback();
        co_await stopping;
        if (!current())
            co_return;
        // The engine is made on the first play and reused, so its signals are connected once and
        // act on whichever gate is pending when they arrive.
        if (!_engine) {
            _engine = makeAudioEngine();
            _completedSubscription = connect(_engine.get(), &AudioEngine::completed, this, [this] { _onCompleted(); });
            _errorSubscription = connect(_engine.get(), &AudioEngine::errors, this, [this] {
                // An error ends the cue without its tail. A tail timer left running could complete
                // a later cue.
                _tailTimer.cancel();
                _complete();
            });
        }
        // The gate is stored before the engine opens the asset, so a signal that comes during
        // opening already finds it.
        cue = std::make_shared<Gate>();
        _pending = cue;
        const bool tone = sound == VoiceSound::ring || sound == VoiceSound::connected || sound == VoiceSound::ended
                          || sound == VoiceSound::incoming;
        _tailMs = tone ? kToneTailMs : 0;
        // dispose may let the engine go while this waits: the play keeps it until it is done.
        const std::shared_ptr<AudioEngine> engine = _engine;
        auto opening = engine->open(PlaySource{QStringLiteral("asset:///") + *path, {}, false});
        co_await opening;
        if (!current())
            co_return;
        if (started)
            started();
        if (!self || _disposed)
            co_return;
        auto playing = engine->play();
        co_await playing;
        if (!self || _disposed)
            co_return;
        // The cap does not stop the sound: it goes on until it ends, or the next play or stop.
        Timer cap;
        // The cap holds the gate and not this object, so it can end the wait even when the object
        // is gone.
        cap.start(kCueCapMs, [cue] { cue->open(); });
        auto waiter = cue->wait();
        co_await waiter;
    } catch (const AudioEngineError &e) {
        // Failures end as a log line and are not rethrown, so the cleanup below still runs and a
        // failed open leaves no stale gate in _pending.
        logCueTrouble(sound, e.text());
    } catch (...) {
        logCueTrouble(sound, failureTypeName(std::current_exception()));
    }
    // A play that gave up on the way had its cue taken by what overtook it.
    if (self && cue && _pending == cue)
        _pending.reset();
}

QCoro::Task<> AssetCues::stop()
{
    // Emptying _pending would not reach a play that is still preparing and has no gate yet; the
    // new number does.
    ++_generation;
    auto stopping = _stopPlayback();
    co_await stopping;
}

QCoro::Task<> AssetCues::dispose()
{
    // Set before the stop, so that a play that resumes or is called while the stop is awaited
    // returns early.
    _disposed = true;
    QPointer<AssetCues> self(this);
    auto stopping = stop();
    co_await stopping;
    if (!self)
        co_return;
    // The signals are cut before the engine is disposed of, so nothing it reports while closing
    // reaches this object.
    disconnect(_completedSubscription);
    disconnect(_errorSubscription);
    // The member is emptied before the await, so a second dispose finds no engine, while the local
    // copy keeps it alive until its own dispose is done.
    const std::shared_ptr<AudioEngine> engine = std::exchange(_engine, {});
    if (engine) {
        try {
            auto disposing = engine->dispose();
            co_await disposing;
        } catch (...) {
        }
    }
}

std::optional<QString> AssetCues::_pick(VoiceSound sound)
{
    const QString path = cueAsset(sound, _voice ? _voice() : std::nullopt);
    if (_inBundle(path))
        return path;
    // Each missing path is logged once, however often its cue is asked for.
    if (!_reported.contains(path)) {
        _reported.insert(path);
        logCueTrouble(sound, path + QStringLiteral(" is not in the app"));
    }
    // A missing spoken hint falls back to the tick. The recursion goes one level deep at most, as
    // tick has no fallback.
    if (sound == VoiceSound::waiting)
        return _pick(VoiceSound::tick);
    return std::nullopt;
}

bool AssetCues::_inBundle(const QString &path)
{
    // Both answers are remembered, so a path is tried on disk only once and a file added later
    // goes unnoticed.
    const auto known = _present.constFind(path);
    if (known != _present.constEnd())
        return *known;
    QFile file(assetPath(path));
    const bool present = file.open(QIODevice::ReadOnly);
    _present.insert(path, present);
    return present;
}

QCoro::Task<> AssetCues::_stopPlayback()
{
    // The tail belongs to the cue taken out below and would otherwise complete the one that
    // follows.
    _tailTimer.cancel();
    // Taken out before the await, so a signal caused by the stop finds no gate, and a new play may
    // store its own meanwhile.
    std::shared_ptr<Gate> cue = std::exchange(_pending, {});
    // The sound is stopped before its play is let go, so that a play started from there is not
    // cut by this stop.
    if (const std::shared_ptr<AudioEngine> engine = _engine) {
        try {
            auto stopping = engine->stop();
            co_await stopping;
        } catch (...) {
        }
    }
    if (cue)
        cue->open();
}

void AssetCues::_onCompleted()
{
    // With no gate pending the end of a sound concerns nobody, for instance when the cap has
    // already let the caller go.
    if (!_pending)
        return;
    if (_tailMs > 0)
        _tailTimer.start(_tailMs, [this] { _complete(); });
    else
        _complete();
}

void AssetCues::_complete()
{
    // _pending is emptied before the gate opens, so a waiter that resumes straight away can start
    // the next cue without losing its gate.
    if (std::shared_ptr<Gate> cue = std::exchange(_pending, {}))
        cue->open();
}

} // namespace doz
