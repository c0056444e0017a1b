#pragma once

// The audio engine on libmpv: one player handle per engine (voice player, the voice chat's cues, the
// speaker test), on the speaker the device registry names, tuned for live read-aloud streams. The
// engine waits for the speaker before each open, reports completion once per open (a playlist's
// after its last item) and sound only once audio flows, and sends the chosen speaker's failures to
// the registry instead of failing the playback.

#include "media/ui/mpv_handle.h"
#include "voice/audio_devices.h"
#include "voice/audio_engine.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The libmpv player of the voice engines: the handle, its observed properties as signals, and loads
// of one item or a playlist. Error log lines come with the module that wrote them.
class VoiceNativePlayer final : public QObject {
    Q_OBJECT
public:
    // Throws MediaLibraryMissing or std::runtime_error when libmpv cannot be had.
    explicit VoiceNativePlayer(const MpvOptions &options);
    ~VoiceNativePlayer() override;

    // A property as text; none when it cannot be read.
    std::optional<QString> get(const QByteArray &name) const { return _handle->get(name); }
    // Throws std::runtime_error.
    void set(const QByteArray &name, const QByteArray &value) { _handle->set(name, value); }

    // Loads the sources as one playlist paused at the index (the first at start when above 0); a
    // chat's address is read through the handle's own stream. When wanted says no, nothing is loaded
    // and the load fails with "Audio open cancelled". Answers the addresses loaded. Throws
    // std::runtime_error "Failed to open: …".
    QCoro::Task<QList<QString>> load(QList<PlaySource> sources, int index, Micros start,
                                     std::function<bool()> wanted = {});
    void play();
    void pause();
    void seek(Micros position);
    void setRate(double rate);
    // Unloads the playlist.
    void stop();
    // The output device by its player name ("auto": the system default).
    void setAudioDevice(const QString &name);

signals:
    void positionChanged(Micros position);
    void durationChanged(Micros duration);
    void pauseChanged(bool paused);
    void cacheWaitChanged(bool waiting); // "paused-for-cache"
    void coreIdleChanged(bool idle);
    void playlistPosChanged(int index); // "playlist-playing-pos"
    void eofEvent(bool reached);        // every "eof-reached" event, also a repeated one
    void errorLine(const QString &module, const QString &text);

private:
    void _onEvent(const mpv_event &event);

    std::unique_ptr<MpvHandle> _handle;
    bool _loaded = false; // the current file opened
    // libmpv refuses a seek until the file is open: one asked before waits for it.
    std::optional<Micros> _pendingSeek;
    int64_t _lastStarted = 0;   // playlist entry of the last file libmpv began
    int64_t _replaced = 0;      // entries up to this one belong to earlier loads
    QList<QByteArray> _current; // the addresses of the last load
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The options of a voice player: nothing to show, paused until play, the last item kept open at its
// end, a memory cache, short network waits, error logs, and the demuxer's options.
MpvOptions voicePlayerOptions();

// Whether an error line of the player says something about playback: those of the file, decoder,
// player and stream modules, and the network's ("tcp: …") from the demuxer library.
bool isPlaybackErrorLine(const QString &module, const QString &text);

// A player's attachment to the device registry.
class PlayerOutputSink final : public AudioOutputSink {
public:
    explicit PlayerOutputSink(VoiceNativePlayer *player) : _player(player) {}
    QCoro::Task<bool> setOutput(std::optional<QString> name) override;
    // Completes once every device change started so far has finished.
    QCoro::Task<> ready();

private:
    VoiceNativePlayer *_player;
    quint64 _changes = 0;
};

class MediaKitAudio final : public AudioEngine {
    Q_OBJECT
public:
    using PlayerFactory = std::function<std::unique_ptr<VoiceNativePlayer>(const MpvOptions &)>;

    // devices none: AudioDevices::current(); player none: one from makePlayer.
    explicit MediaKitAudio(AudioDevices *devices = nullptr, std::unique_ptr<VoiceNativePlayer> player = nullptr);
    ~MediaKitAudio() override;

    // Makes a player with the given options (voicePlayerOptions and "ao" "pulse" for the engines);
    // replaceable, an empty function restores the default.
    static std::unique_ptr<VoiceNativePlayer> makePlayer(const MpvOptions &options);
    static void setPlayerFactory(PlayerFactory factory);

    QCoro::Task<> open(PlaySource source, Micros start = Micros(0)) override;
    QCoro::Task<> openAll(QList<PlaySource> sources, int startIndex = 0) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(Micros position) override;
    QCoro::Task<> setRate(double rate) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> dispose() override;

    VoiceNativePlayer *player() const { return _player.get(); }
    AudioDevices *devices() const { return _devices; }

private:
    QCoro::Task<> _readyOutput();
    void _tuneProbe(bool streams);
    void _tuneCache(bool streams);
    void _checkCompletion(int gen);
    void _report();
    void _onError(const QString &module, const QString &text);
    void _name(const QList<QString> &loaded, const QList<PlaySource> &sources);
    QString _told(const QString &text) const;
    void _onCompletedEvent(bool reached);
    void _publishBuffering();

    QPointer<AudioDevices> _devices; // the registry may go first
    std::unique_ptr<VoiceNativePlayer> _player;
    std::unique_ptr<PlayerOutputSink> _sink;
    std::function<void()> _detach;
    AudioPlaybackBoundary _output;
    int _openGen = 0;
    int _outputGen = 0;
    bool _opened = false;
    bool _reported = false;
    int _count = 1;
    QString _lastUrl;
    QHash<QString, QString> _names; // the streams of the last open and the addresses they read
    bool _disposed = false;
    // Buffering is "paused-for-cache", and "core-idle" once it has changed after the first report.
    bool _cacheWait = false;
    bool _coreIdle = false;
    int _coreIdleReports = 0;
    // Stream tuning, as first read.
    std::optional<QString> _probeFirst;
    bool _probeImpossible = false;
    bool _probeStreams = false;
    std::optional<QHash<QByteArray, QString>> _cacheFirst;
    bool _cacheImpossible = false;
    bool _cacheStreams = false;
    bool _cacheChanging = false;
    bool _prefetchAsked = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace doz
