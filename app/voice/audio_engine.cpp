/*
 * Keeps the shared playback state of an audio engine and turns raw player events into an audible
 * or silent flag. The AudioEngine setters store a value and signal only when it differs, so
 * repeated player reports stay quiet. AudioPlaybackBoundary is fed play, buffering, index and
 * position events and calls back when its verdict flips. Engines come from one replaceable
 * factory, with a fallback whose opens fail and whose other calls do nothing.
 */
#include "voice/audio_engine.h"

#include <QRegularExpression>

#include <utility>

namespace doz {

namespace {

// The engine of a build or a test that put no player in place: nothing can be opened.
class NoAudioEngine final : public AudioEngine {
public:
    QCoro::Task<> open(PlaySource, Micros) override
    {
        // The unreachable co_return makes this function a coroutine, so the exception is held in
        // the task and surfaces where the caller awaits it, not at the call.
        throw AudioEngineError(QStringLiteral("no audio engine"));
        co_return;
    }
    QCoro::Task<> openAll(QList<PlaySource>, int) override
    {
        throw AudioEngineError(QStringLiteral("no audio engine"));
        co_return;
    }
    QCoro::Task<> play() override { co_return; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> seek(Micros) override { co_return; }
    QCoro::Task<> setRate(double) override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<> dispose() override { co_return; }
};

std::function<std::unique_ptr<AudioEngine>(AudioDevices *)> &audioEngineFactory()
{
    static std::function<std::unique_ptr<AudioEngine>(AudioDevices *)> factory;
    return factory;
}

} // namespace

// Both tests run on lowered text, so the patterns must stay lower case. "Could not open/initialize
// audio device" matches; "Failed to open file" does not.
bool isAudioOutputError(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("(could not|failed to) (open(/initialize)?|initialize) audio (device|driver)"));
    const QString lower = text.toLower();
    return pattern.match(lower).hasMatch()
           || lower.contains(QLatin1String("error opening/initializing the selected audio_out (-ao) device"));
}

AudioPlaybackBoundary::AudioPlaybackBoundary(std::function<void(bool)> changed) : _changed(std::move(changed)) {}

void AudioPlaybackBoundary::onPlaying(bool playing)
{
    _playing = playing;
    if (!playing)
        _setSounding(false);
}

void AudioPlaybackBoundary::onBuffering(bool buffering)
{
    _buffering = buffering;
    if (buffering)
        _setSounding(false);
}

void AudioPlaybackBoundary::onIndex(int index)
{
    if (index == _index)
        return;
    _index = index;
    // Without a baseline, the new item's first position cannot be compared with the old item's
    // last one; it takes a second, larger position to prove movement.
    _position.reset();
}

void AudioPlaybackBoundary::onPosition(Micros position)
{
    // The position is recorded even while paused or buffering, so it is the baseline later. From
    // 0, another 0 changes nothing, while 20000 during play means sound. A jump backwards does not
    // silence.
    const std::optional<Micros> previous = std::exchange(_position, position);
    if (_playing && !_buffering && previous && *previous < position)
        _setSounding(true);
}

void AudioPlaybackBoundary::reset(int index, Micros position)
{
    _playing = false;
    _position = position;
    _index = index;
    _setSounding(false);
}

void AudioPlaybackBoundary::_setSounding(bool sounding)
{
    if (sounding == _sounding)
        return;
    // Stored before the callback, so a callback that reads sounding() sees the new value.
    _sounding = sounding;
    if (_changed)
        _changed(sounding);
}

AudioEngine::AudioEngine(QObject *parent) : QObject(parent) {}

AudioEngine::~AudioEngine() = default;

void AudioEngine::setPosition(Micros position)
{
    if (position == _position)
        return;
    _position = position;
    emit positionChanged(position);
}

void AudioEngine::setDuration(Micros duration)
{
    if (duration == _duration)
        return;
    _duration = duration;
    emit durationChanged(duration);
}

void AudioEngine::setPlaying(bool playing)
{
    if (playing == _playing)
        return;
    _playing = playing;
    emit playingChanged(playing);
}

void AudioEngine::setIndex(int index)
{
    if (index == _index)
        return;
    _index = index;
    emit indexChanged(index);
}

std::unique_ptr<AudioEngine> makeAudioEngine(AudioDevices *devices)
{
    if (const auto &factory = audioEngineFactory())
        return factory(devices);
    return std::make_unique<NoAudioEngine>();
}

void setAudioEngineFactory(std::function<std::unique_ptr<AudioEngine>(AudioDevices *)> factory)
{
    // Engines already made are unaffected; the new maker serves later makeAudioEngine calls.
    audioEngineFactory() = std::move(factory);
}

} // namespace doz
