#pragma once

// The ear of the voice chat: a raw PCM stream on the microphone cut into 50 ms frames, each measured
// and judged by the detector (with the speech model's vote), the last second kept in a ring, and
// every utterance the detector finds assembled into a clip from 500 ms before its onset to 300 ms
// after its speech. It keeps itself alive: a stream that stops giving bytes is restarted, and the
// chosen microphone is followed, switching between utterances and falling back to the system
// default when the chosen one fails.

// Qt first: moc reads this header.
#include <QObject>

#include "base/serial_chain.h"
#include "engine/clock.h"
#include "voice/voice_recorder.h"
#include "voice_chat/vad.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class SpeechModel;
class VoiceFeatures;

// The last second of the stream, written round and round; positions are absolute stream bytes.
class PcmRingBuffer {
public:
    static constexpr int kCapacity = 32'000;

    PcmRingBuffer();
    int capacity() const { return kCapacity; }
    // Every byte added since the last reset: the stream position of the next byte.
    qint64 written() const { return _written; }
    // The oldest position still held.
    qint64 oldest() const;
    void add(QByteArrayView chunk);
    // The bytes from position (or the oldest still held) up to now, in stream order.
    QByteArray takeFrom(qint64 position) const;
    void reset() { _written = 0; }

private:
    QByteArray _bytes;
    qint64 _written = 0;
};

// A WAV file of 16 kHz mono 16-bit PCM.
QByteArray wavOfPcm16(QByteArrayView pcm);
// The stream the microphone asks for on an input (none: the system default).
RecorderConfig configFor(std::optional<InputDevice> input);

class VoiceChatMic : public QObject {
    Q_OBJECT
public:
    static constexpr int kFrameBytes = 1600;
    static constexpr int kBytesPerMs = 32;
    static constexpr int kPreRollMs = 500;
    static constexpr int kPostRollMs = 300;
    static constexpr qint64 kStallMs = 1000;
    static constexpr qint64 kRouteGraceMs = 1000;
    static constexpr int kQuietRestarts = 3;
    static constexpr qint64 kQuietSpanMs = 60'000;

    using ModelFactory = std::function<QCoro::Task<std::shared_ptr<SpeechModel>>()>;
    using ClipSaver = std::function<QCoro::Task<RecordedClip>(QByteArray wav, int durationMs, QList<int> waveform)>;
    using Lost = std::function<void(const RecorderError &)>;
    using StillQuiet = std::function<void()>;

    // Without devices the system default is always opened and never switched. The model factory
    // defaults to the speech model asset, the clip saver to a file in the clip folder.
    explicit VoiceChatMic(AudioDevices *devices, ModelFactory modelFactory = {}, ClipSaver clipSaver = {},
                          QObject *parent = nullptr);
    ~VoiceChatMic() override;

    // The detector, for its switches and the assistant's playback.
    Vad &vad() { return _vad; }
    void setSpeaking(bool speaking) { _vad.setSpeaking(speaking); }
    bool capturing() const { return _vad.capturing(); }
    // Called when the stream fails on the system default input.
    void setOnLost(Lost onLost) { _onLost = std::move(onLost); }
    // Called when restarts did not bring the bytes back.
    void setOnStillQuiet(StillQuiet onStillQuiet) { _onStillQuiet = std::move(onStillQuiet); }

    QCoro::Task<bool> hasPermission();
    // Throws MicDenied, or the backend's error when no input would open.
    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> dispose();

    // The finished utterance, or the one being captured cut where it stands; none when there is none.
    QCoro::Task<std::optional<RecordedClip>> takeClip();
    void discardClip();
    void holdStart();
    void holdEnd();

signals:
    // Every signal of the detector, after the microphone acted on it.
    void vadSignal(const VadSignal &signal);
    // Every frame's level in dBFS, before the detector sees the frame.
    void level(double dbfs);

private:
    struct StreamTap;
    class StreamListener;

    // Runs step after the steps queued before it; its failure is the caller's, the chain goes on.
    QCoro::Task<> _serial(std::function<QCoro::Task<>()> step);
    QCoro::Task<> _start();
    QCoro::Task<> _stop();
    // How a stream start went: its failure, or none.
    struct Opened {
        std::exception_ptr failure;
    };
    // Opens the stream on the input (none: the default).
    QCoro::Task<Opened> _openStream(std::optional<InputDevice> input);
    void _listen();
    void _onBytes(const QByteArray &pcm);
    void _onFrame(QByteArrayView frame);
    void _decided(const VadSignal &signal);
    void _stalled();
    void _armStall(qint64 ms);
    void _retryQuiet();
    QCoro::Task<> _refreshStalled(QString id, int generation);
    void _routeChanged();
    void _queueRouteSwitch();
    QCoro::Task<> _routeSwitch();
    QCoro::Task<> _restart(qint64 windowMs, bool resetRoute = false);
    void _inputLost(const QString &id);
    void _dropPartial();
    void _lost(const RecorderError &error);
    void _releaseInputRoute();
    std::optional<QString> _inputToOpen() const;

    QPointer<AudioDevices> _devices;
    std::shared_ptr<RecorderBackend> _backend;
    ModelFactory _modelFactory;
    ClipSaver _clipSaver;
    Vad _vad;
    std::unique_ptr<VoiceFeatures> _features;
    std::shared_ptr<SpeechModel> _model;
    bool _modelFetched = false;
    PcmRingBuffer _ring;
    QByteArray _pending;
    std::optional<QByteArray> _capture;
    qint64 _clipStart = 0;
    std::optional<QByteArray> _finished;
    std::optional<QByteArray> _carried;

    bool _open = false;
    bool _disposing = false;
    bool _switching = false;
    bool _inputRefresh = false;
    bool _forceSwitch = false;
    std::optional<QString> _openInputId;
    int _streamGeneration = 0;
    qint64 _chunkCount = 0;
    QList<qint64> _restartHistory;
    Timer _stallTimer;
    Timer _routeTimer;
    std::function<void()> _watchStop;
    QMetaObject::Connection _devicesChanged;
    SerialChain _chain;
    std::shared_ptr<StreamTap> _tap;
    std::unique_ptr<RecorderSubscription> _subscription;
    Lost _onLost;
    StillQuiet _onStillQuiet;
};

} // namespace doz
