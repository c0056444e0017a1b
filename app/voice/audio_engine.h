#pragma once

// The audio engine behind every in-app sound that is not a call: voice messages, read-aloud
// segments, the voice chat's cues and the speaker test. It opens one source at a start position or a
// list of sources as a playlist, plays, pauses, seeks, changes the speed and tells position,
// duration, playing state, playlist index, completion (once per open), error texts, and the moments
// when sound really starts and stops coming out.
//
// The data side knows only this interface; the view side puts the libmpv engine in place with
// setAudioEngineFactory (installVoiceBackends). Without it every open fails with "no audio engine".

// Qt first: moc reads this header.
#include <QObject>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class AudioDevices;

using Micros = std::chrono::microseconds;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// What to play: an HTTP(S) address, a local file path, or "asset:///" and the path of one of the
// application's asset files; the request headers go with HTTP requests only. streams marks a live
// stream that the server produces while it is read (read-aloud segments).
struct PlaySource {
    QString url;
    HeaderList headers;
    bool streams = false;
    bool operator==(const PlaySource &) const = default;
};

// An open that failed: the text is what the owner logs or shows ("no audio engine", "Audio open
// cancelled", the player's own reason).
class AudioEngineError : public std::runtime_error {
public:
    explicit AudioEngineError(const QString &text) : std::runtime_error(text.toStdString()), _text(text) {}
    const QString &text() const { return _text; }

private:
    QString _text;
};

// Whether an error text of the player says that the audio output could not be opened (the chosen
// speaker is gone or refuses): such a text makes the device registry fall back, not the playback fail.
bool isAudioOutputError(const QString &text);

// Decides when sound is really audible: only once the position has moved forward while playing and
// not buffering; silent again at pause, buffering, a new open or the end.
class AudioPlaybackBoundary {
public:
    explicit AudioPlaybackBoundary(std::function<void(bool sounding)> changed);

    void onPlaying(bool playing);
    void onBuffering(bool buffering);
    void onIndex(int index);
    void onPosition(Micros position);
    // A fresh item: not playing, silent, at the given place (buffering keeps its value).
    void reset(int index = 0, Micros position = Micros(0));

    bool playing() const { return _playing; }
    bool buffering() const { return _buffering; }
    bool sounding() const { return _sounding; }
    std::optional<Micros> position() const { return _position; }
    int index() const { return _index; }

private:
    void _setSounding(bool sounding);

    std::function<void(bool)> _changed;
    bool _playing = false;
    bool _buffering = false;
    bool _sounding = false;
    std::optional<Micros> _position = Micros(0); // none: the next position is the first of a new item
    int _index = 0;
};

// The engine the players use. The four values notify only when they change; completed, errors,
// started and stopped are event streams. All calls and signals are on the UI thread.
class AudioEngine : public QObject {
    Q_OBJECT
public:
    explicit AudioEngine(QObject *parent = nullptr);
    ~AudioEngine() override;

    // Opens one source paused at the start position. Fails with AudioEngineError.
    virtual QCoro::Task<> open(PlaySource source, Micros start = Micros(0)) = 0;
    // Opens the sources as one playlist, paused at the start index. Fails with AudioEngineError.
    virtual QCoro::Task<> openAll(QList<PlaySource> sources, int startIndex = 0) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    // Within the current item.
    virtual QCoro::Task<> seek(Micros position) = 0;
    // The speed, a value above 0.
    virtual QCoro::Task<> setRate(double rate) = 0;
    // Drops pending opens (they fail with "Audio open cancelled" or end silently) and stops.
    virtual QCoro::Task<> stop() = 0;
    // Ends the engine for good; nothing is told after it.
    virtual QCoro::Task<> dispose() = 0;

    Micros position() const { return _position; }
    Micros duration() const { return _duration; }
    bool playing() const { return _playing; }
    int index() const { return _index; }

signals:
    void positionChanged(Micros position);
    void durationChanged(Micros duration);
    void playingChanged(bool playing);
    void indexChanged(int index);
    // The last open has finished playing (for a playlist: its last item); once per open.
    void completed();
    // Texts of failed opens ("Failed to open …", "Failed to inspect playlist EOF: …").
    void errors(const QString &text);
    // Sound began to come out / stopped coming out.
    void started();
    void stopped();

protected:
    void setPosition(Micros position);
    void setDuration(Micros duration);
    void setPlaying(bool playing);
    void setIndex(int index);

private:
    Micros _position{0};
    Micros _duration{0};
    bool _playing = false;
    int _index = 0;
};

// Makes an engine on the given device registry (none: AudioDevices::current()). By default the
// engine cannot play: every open fails with "no audio engine".
std::unique_ptr<AudioEngine> makeAudioEngine(AudioDevices *devices = nullptr);
// Puts another maker in place (an empty function restores the default).
void setAudioEngineFactory(std::function<std::unique_ptr<AudioEngine>(AudioDevices *devices)> factory);

} // namespace doz
