/*
 * Plays one sample at a time on a native player and turns that player's signals into a single
 * awaited result. play() ends the previous sample, waits for the sound output, loads and starts
 * the address, then suspends on a SampleCompleter until the end of the file, an error, the start
 * limit or a stop completes it. _completer marks the current sample: a play() call keeps its own
 * pointer and compares the two after waiting, so a replaced call leaves its successor alone.
 */
#include "voice/ui/media_kit_sample_player.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "voice/audio_devices.h"
#include "voice/audio_engine.h"
#include "voice/ui/media_kit_audio.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <exception>
#include <utility>

namespace doz {

// The future of one sample: completes once, normally or with an error text.
struct SampleCompleter {
    bool done = false;
    std::optional<QString> error;
    std::coroutine_handle<> waiter;

    // The first outcome wins and later ones are dropped. The waiting coroutine resumes inside this
    // call and reads the error straight away, so both fields are set before the resume.
    void finish(std::optional<QString> why)
    {
        if (done)
            return;
        done = true;
        error = std::move(why);
        if (waiter)
            std::exchange(waiter, nullptr).resume();
    }
    struct Awaiter {
        std::shared_ptr<SampleCompleter> c;
        bool await_ready() const noexcept { return c->done; }
        // Holds one waiter; a second await on the same completer would overwrite the first. A
        // completer that is already done never gets here, because await_ready() lets the coroutine
        // run on.
        void await_suspend(std::coroutine_handle<> h) noexcept { c->waiter = h; }
        void await_resume() const noexcept {}
    };
};

namespace {

MpvOptions samplePlayerOptions()
{
    // The voice options with room for a whole sample, and no window title of the app's.
    MpvOptions options;
    for (const auto &[name, value] : voicePlayerOptions()) {
        if (name == "title")
            continue;
        if (name == "demuxer-max-bytes" || name == "demuxer-max-back-bytes")
            options.append({name, QByteArray("33554432")});
        else
            options.append({name, value});
    }
    options.append({QByteArray("ao"), QByteArray("pulse")});
    return options;
}

} // namespace

MediaKitSamplePlayer::MediaKitSamplePlayer() = default;

MediaKitSamplePlayer::~MediaKitSamplePlayer()
{
    // The sink is destroyed with this object, so it is detached from the devices first.
    if (_detach)
        std::exchange(_detach, nullptr)();
    // A play() still waiting returns without an error. After its await it reads just its own
    // completer, not this object.
    if (_completer)
        std::exchange(_completer, nullptr)->finish(std::nullopt);
}

void MediaKitSamplePlayer::_ready()
{
    // Later plays reuse the player, which also keeps the signals below from being connected twice.
    if (_player)
        return;
    _player = MediaKitAudio::makePlayer(samplePlayerOptions());
    _devices = AudioDevices::current();
    if (_devices && _devices->supported()) {
        _sink = std::make_unique<PlayerOutputSink>(_player.get());
        _detach = _devices->attachOutput(_sink.get());
    }
    connect(_player.get(), &VoiceNativePlayer::durationChanged, this,
            [this](Micros length) { _lengthUs = length.count(); });
    connect(_player.get(), &VoiceNativePlayer::positionChanged, this, [this](Micros at) {
        if (_lengthUs <= 0)
            return;
        // In whole milliseconds, so that a position just after the start still counts as progress.
        const double fraction = double(at.count() / 1000) / double(_lengthUs / 1000);
        // For example, 2,500,000 µs into a sample of 10,000,000 µs gives 2500 / 10000 = 0.25.
        setProgress(std::clamp(fraction, 0.0, 1.0));
    });
    // The flag lives in the lambda between signals, so a repeated "true" does not finish a second
    // sample: the signal must go back to false first.
    connect(_player.get(), &VoiceNativePlayer::eofEvent, this, [this, last = false](bool reached) mutable {
        const bool changed = reached != last;
        last = reached;
        if (changed && reached)
            _finish();
    });
    connect(_player.get(), &VoiceNativePlayer::errorLine, this,
            [this](const QString &module, const QString &text) { _onError(module, text); });
}

void MediaKitSamplePlayer::_onError(const QString &module, const QString &text)
{
    static const QStringList modules = {QStringLiteral("file"), QStringLiteral("vd"), QStringLiteral("ad"),
                                        QStringLiteral("cplayer"), QStringLiteral("stream")};
    if (!modules.contains(module) && !(module == QLatin1String("ffmpeg") && text.startsWith(QLatin1String("tcp:"))))
        return;
    zlog(QStringLiteral("voice player"), text);
    // An output error is passed to the devices and does not end the sample, which keeps waiting
    // for another outcome or the start limit.
    if (_devices && _devices->supported() && isAudioOutputError(text)) {
        _devices->outputFailed();
        return;
    }
    // Other accepted lines are logged and nothing more.
    if (text.startsWith(QLatin1String("Failed to open")))
        _finish(text);
}

void MediaKitSamplePlayer::_finish(std::optional<QString> error)
{
    // Emptied before finish(), because the resumed coroutine may start another sample, whose
    // completer must not be cleared here.
    std::shared_ptr<SampleCompleter> taken = std::exchange(_completer, nullptr);
    setProgress(0.0);
    if (taken)
        taken->finish(std::move(error));
}

QCoro::Task<> MediaKitSamplePlayer::play(QUrl address, HeaderList headers)
{
    if (_disposed)
        throw AudioEngineError(QStringLiteral("the sample player is closed"));
    // The object can be destroyed during any await below, so members are used only after this
    // pointer has been checked.
    QPointer<MediaKitSamplePlayer> self(this);
    co_await stop();
    if (!self || _disposed)
        co_return;
    try {
        _ready();
    } catch (const std::exception &e) {
        throw AudioEngineError(QString::fromUtf8(e.what()));
    }
    auto c = std::make_shared<SampleCompleter>();
    _completer = c;
    if (_sink) {
        if (_devices)
            co_await _devices->outputsKnown();
        if (!self)
            co_return;
        if (_sink)
            co_await _sink->ready();
        if (!self)
            co_return;
    }
    // Another play() or a stop() during the waits has replaced or cleared _completer. Loading is
    // then skipped, and the await below returns at once.
    if (c == _completer && _player) {
        // Positions are ignored until the new sample's duration arrives.
        _lengthUs = 0;
        try {
            PlaySource source{address.toString(QUrl::FullyEncoded), headers, false};
            co_await _player->load({source}, 0, Micros(0));
            if (!self)
                co_return;
            if (c == _completer && _player)
                _player->play();
        } catch (const std::exception &e) {
            if (self && c == _completer)
                _finish(QString::fromUtf8(e.what()));
        }
        if (self && c == _completer) {
            // The timer holds its own completer, so one left over from an earlier sample finds a
            // different _completer and does nothing.
            Clock::current().singleShot(kStartLimitMs, this, [this, c] {
                if (c == _completer && progress() == 0.0)
                    _finish(QStringLiteral("timeout"));
            });
        }
    }
    co_await SampleCompleter::Awaiter{c};
    if (c->error)
        throw AudioEngineError(*c->error);
}

QCoro::Task<> MediaKitSamplePlayer::stop()
{
    // Completes the waiting play() without an error; with nothing playing it just resets the
    // progress.
    _finish();
    if (_player) {
        try {
            _player->stop();
        } catch (const std::exception &e) {
            zlog(QStringLiteral("voice player"), QStringLiteral("sample stop: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return;
}

QCoro::Task<> MediaKitSamplePlayer::dispose()
{
    if (_detach)
        std::exchange(_detach, nullptr)();
    _devices = nullptr;
    co_await stop();
    _disposed = true;
    if (_player) {
        // Disconnected first, so that nothing the player emits while being destroyed reaches this
        // object.
        _player->disconnect(this);
        _player.reset();
    }
    _sink.reset();
}

} // namespace doz
