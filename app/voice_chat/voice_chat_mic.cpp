/*
 * Turns the recorder's PCM stream into speech signals and finished clips, and keeps that stream
 * alive. Bytes are cut into frames, each frame goes into a ring and through the detector, and the
 * detector's signals open, close or drop the capture that takeClip saves as a WAV file. Starts,
 * stops and restarts run one after another through _serial, while a generation number makes late
 * words from a replaced stream count for nothing. A watchdog restarts a silent stream, and a
 * change or loss of the input device leads to a switch. Since the microphone may be deleted during
 * a wait, coroutines check a QPointer before they touch it again.
 */
#include "voice_chat/voice_chat_mic.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/pcm_level.h"
#include "voice_chat/speech_model.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Decibels above the detector's noise floor from which a frame passes the gate in _onFrame.
constexpr double kGateMarginDb = 6;
// The model probability a frame must reach to count as voice while the detector reports speaking.
constexpr double kSpeakingVoice = 0.85;
constexpr int kWavHeaderBytes = 44;

void micLog(const QString &text)
{
    zlog(QStringLiteral("voice chat mic"), text);
}

// Writes the value low byte first whatever the host's byte order; the caller makes sure that the
// array has room at the position.
template<typename T>
void putLe(QByteArray &bytes, int at, T value)
{
    qToLittleEndian<T>(value, bytes.data() + at);
}

// Works for each kind of signal without a branch, so every alternative of the variant must have an
// onset, in milliseconds of the detector's clock.
int onsetOf(const VadSignal &signal)
{
    return std::visit([](const auto &s) { return s.onset; }, signal);
}

// The default saver. It completes only once the file is written, so the path it returns can be
// read at once.
QCoro::Task<RecordedClip> saveClipFile(QByteArray wav, int durationMs, QList<int> waveform)
{
    const QString path = co_await voiceClipPath(newVoiceClipId(), QStringLiteral("wav"));
    co_await writeVoiceClip(path, wav);
    co_return RecordedClip{path, durationMs, std::move(waveform), QStringLiteral("audio/wav"), QStringLiteral("wav")};
}

// The saver is a copy held by the coroutine, so saving needs nothing of the microphone after
// takeClip has returned.
QCoro::Task<std::optional<RecordedClip>> saveWith(VoiceChatMic::ClipSaver saver, QByteArray wav, int durationMs,
                                                  QList<int> waveform)
{
    RecordedClip clip = co_await saver(std::move(wav), durationMs, std::move(waveform));
    co_return std::optional<RecordedClip>(std::move(clip));
}

// Gives takeClip, which is no coroutine itself, a task to return when there is nothing to save.
QCoro::Task<std::optional<RecordedClip>> noClip()
{
    co_return std::nullopt;
}

// A failure of a stop changes nothing for the microphone.
QCoro::Task<> stopQuietly(std::shared_ptr<RecorderBackend> backend)
{
    try {
        co_await backend->stop();
    } catch (...) {
    }
}

// Releases a backend the microphone no longer needs, whenever that is.
QCoro::Task<> releaseBackend(std::shared_ptr<RecorderBackend> backend)
{
    try {
        co_await backend->dispose();
    } catch (...) {
    }
}

} // namespace

PcmRingBuffer::PcmRingBuffer() : _bytes(kCapacity, '\0') {}

// Positions count all bytes ever added, not places in the array. With a capacity of 10 and 13
// bytes written, bytes 3 to 12 remain and the oldest is 3.
qint64 PcmRingBuffer::oldest() const
{
    return std::max<qint64>(0, _written - kCapacity);
}

// Copies in at most two runs per pass over the array's end. With a capacity of 10 and 8 bytes
// written, a chunk of 5 puts 2 bytes at index 8 and 3 at index 0.
void PcmRingBuffer::add(QByteArrayView chunk)
{
    const qint64 length = chunk.size();
    // Of a chunk longer than the ring only its end can stay.
    const QByteArrayView kept = length > kCapacity ? chunk.last(kCapacity) : chunk;
    // Skipped bytes still count as written, which keeps positions in step with the stream's time.
    const qint64 skipped = length - kept.size();
    qsizetype at = qsizetype((_written + skipped) % kCapacity);
    qsizetype from = 0;
    while (from < kept.size()) {
        const qsizetype n = std::min<qsizetype>(kept.size() - from, kCapacity - at);
        std::memcpy(_bytes.data() + at, kept.data() + from, size_t(n));
        from += n;
        at = (at + n) % kCapacity;
    }
    _written += length;
}

// Copies everything from the position to the newest byte. A position already overwritten moves up
// to the oldest byte, and one at or past the end gives an empty array.
QByteArray PcmRingBuffer::takeFrom(qint64 position) const
{
    const qint64 start = std::max(position, oldest());
    if (start >= _written)
        return {};
    QByteArray out;
    out.reserve(qsizetype(_written - start));
    for (qint64 p = start; p < _written;) {
        const qsizetype at = qsizetype(p % kCapacity);
        const qsizetype n = qsizetype(std::min<qint64>(_written - p, kCapacity - at));
        out.append(_bytes.constData() + at, n);
        p += n;
    }
    return out;
}

// Puts a 44-byte header before the samples. Its format fields are fixed, so they must agree with
// what configFor asks of the recorder.
QByteArray wavOfPcm16(QByteArrayView pcm)
{
    const auto size = quint32(pcm.size());
    QByteArray wav(kWavHeaderBytes, '\0');
    std::memcpy(wav.data(), "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the samples.
    putLe<quint32>(wav, 4, size + 36);
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    putLe<quint32>(wav, 16, 16);
    putLe<quint16>(wav, 20, 1);
    putLe<quint16>(wav, 22, 1);
    putLe<quint32>(wav, 24, 16'000);
    // Bytes per second: 16,000 samples of 2 bytes on one channel make 32,000, or 32 bytes a
    // millisecond.
    putLe<quint32>(wav, 28, 32'000);
    putLe<quint16>(wav, 32, 2);
    putLe<quint16>(wav, 34, 16);
    std::memcpy(wav.data() + 36, "data", 4);
    putLe<quint32>(wav, 40, size);
    wav.append(pcm.data(), pcm.size());
    return wav;
}

// No input means the system's default. The sample rate and the channel count also underlie the WAV
// header and every conversion between bytes and milliseconds.
RecorderConfig configFor(std::optional<InputDevice> input)
{
    RecorderConfig config;
    config.encoder = AudioEncoder::wav;
    config.bitRate = 128'000;
    config.sampleRate = 16'000;
    config.channels = 1;
    config.device = std::move(input);
    config.autoGain = true;
    config.echoCancel = true;
    config.noiseSuppress = true;
    return config;
}

// The generation a stream was listened to with; zero until it is.
struct VoiceChatMic::StreamTap {
    int generation = 0;
};

// Hears one stream's end and failures; a replaced stream's words are dropped.
class VoiceChatMic::StreamListener final : public RecorderListener {
public:
    StreamListener(QPointer<VoiceChatMic> mic, int generation) : _mic(std::move(mic)), _generation(generation) {}
    void stateChanged(RecorderState state) override
    {
        if (state == RecorderState::stopped && current())
            _mic->_lost(RecorderError("StateError", "microphone stream ended"));
    }
    void levelMeasured(double) override {}
    void failed(const RecorderError &error) override
    {
        if (current())
            _mic->_lost(error);
    }

private:
    // False once the microphone is gone or a later stream, a restart or a stop has raised the
    // generation.
    bool current() const { return _mic && _mic->_streamGeneration == _generation; }
    QPointer<VoiceChatMic> _mic;
    int _generation;
};

VoiceChatMic::VoiceChatMic(AudioDevices *devices, ModelFactory modelFactory, ClipSaver clipSaver, QObject *parent)
    : QObject(parent), _devices(devices), _backend(makeRecorderBackend()), _modelFactory(std::move(modelFactory)),
      _clipSaver(std::move(clipSaver))
{
    // An empty factory or saver is replaced here, so the other methods call them without a check.
    if (!_modelFactory)
        _modelFactory = [] { return loadSpeechModel(); };
    if (!_clipSaver)
        _clipSaver = [](QByteArray wav, int durationMs, QList<int> waveform) {
            return saveClipFile(std::move(wav), durationMs, std::move(waveform));
        };
}

VoiceChatMic::~VoiceChatMic()
{
    // A microphone dropped without dispose stops watching and lets the recorder go.
    _releaseInputRoute();
    _subscription.reset();
    // After dispose has begun, its own coroutine holds the backend and releases it.
    if (!_disposing)
        detach(releaseBackend(_backend), "voice chat mic release");
}

QCoro::Task<bool> VoiceChatMic::hasPermission()
{
    const std::shared_ptr<RecorderBackend> backend = _backend;
    const bool allowed = co_await backend->hasPermission(true);
    co_return allowed;
}

QCoro::Task<> VoiceChatMic::start()
{
    return _serial([this] { return _start(); });
}

QCoro::Task<> VoiceChatMic::stop()
{
    return _serial([this] { return _stop(); });
}

// Takes its turn at the call and runs the step when the one before is done. A step must not call
// start, stop or _serial and wait for it, as it would wait for itself; that is why _routeSwitch
// calls _restart directly.
QCoro::Task<> VoiceChatMic::_serial(std::function<QCoro::Task<>()> step)
{
    QPointer<VoiceChatMic> self(this);
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (self)
        co_await step();
}

// Hands a failure back as a value instead of throwing it, because callers must await a stop
// afterwards and C++ allows no co_await inside a catch block.
QCoro::Task<VoiceChatMic::Opened> VoiceChatMic::_openStream(std::optional<InputDevice> input)
{
    _openInputId = input ? std::optional<QString>(input->id) : std::nullopt;
    auto tap = std::make_shared<StreamTap>();
    // The tap gets its generation only in _listen, once the stream has opened.
    _tap = tap;
    const std::shared_ptr<RecorderBackend> backend = _backend;
    std::exception_ptr failure;
    try {
        co_await backend->startStream(configFor(std::move(input)),
                                      [self = QPointer<VoiceChatMic>(this), tap](const QByteArray &pcm) {
                                          if (self && tap->generation == self->_streamGeneration)
                                              self->_onBytes(pcm);
                                      });
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Opened{failure};
}

// Throws MicDenied without permission, or the open's failure when no other input is left to try.
// Each wait may end with the microphone deleted or being disposed, hence the repeated checks.
QCoro::Task<> VoiceChatMic::_start()
{
    QPointer<VoiceChatMic> self(this);
    if (_open || _disposing)
        co_return;
    const bool allowed = co_await hasPermission();
    if (!self || _disposing)
        co_return;
    if (!allowed)
        throw MicDenied();
    if (!_modelFetched) {
        // A missing model is not asked for again: the detector goes by loudness.
        _modelFetched = true;
        auto fetching = _modelFactory();
        std::shared_ptr<SpeechModel> model = co_await fetching;
        if (!self)
            co_return;
        _model = std::move(model);
        if (_disposing)
            co_return;
    }

    const std::shared_ptr<RecorderBackend> backend = _backend;
    const std::optional<InputDevice> input = _devices ? _devices->inputForOpen() : std::nullopt;
    std::exception_ptr failure = (co_await _openStream(input)).failure;
    if (!self)
        co_return;
    if (failure) {
        if (!input || !_devices || _disposing)
            std::rethrow_exception(failure);
        // The chosen microphone would not open: the registry hears of it, and the default is tried once.
        _devices->inputLost(input->id);
        co_await stopQuietly(backend);
        if (!self || _disposing)
            co_return;
        failure = (co_await _openStream(std::nullopt)).failure;
        if (!self)
            co_return;
        if (failure)
            std::rethrow_exception(failure);
    }
    // _open is still false here, so the stop queued by dispose would not stop the backend; this
    // start has to do it.
    if (_disposing) {
        co_await stopQuietly(backend);
        co_return;
    }

    _open = true;
    // The detector, the ring and the clip start go back to zero together, because _decided turns
    // detector milliseconds straight into ring positions.
    _vad.reset();
    _features = std::make_unique<VoiceFeatures>(_model);
    _vad.setModelPresent(_model != nullptr);
    _ring.reset();
    _clipStart = 0;
    _pending.clear();
    _capture.reset();
    _finished.reset();
    _carried.reset();
    _restartHistory.clear();
    _listen();
    if (_devices) {
        _watchStop = _devices->watch();
        _devicesChanged = connect(_devices, &AudioDevices::changed, this, [this] { _routeChanged(); });
    }
    // On the default the first bytes arm the watchdog; a named input that never speaks must be noticed.
    if (_openInputId)
        _armStall(kStallMs);
    // The chosen input may have changed while the stream was opening, before anything watched for
    // it.
    _routeChanged();
}

// Makes the newest tap and a new listener current in one step; whatever still holds an older
// generation is ignored from here on.
void VoiceChatMic::_listen()
{
    const int generation = ++_streamGeneration;
    if (_tap)
        _tap->generation = generation;
    _subscription = _backend->onStateChanged(
        std::make_shared<StreamListener>(QPointer<VoiceChatMic>(this), generation));
}

// Chunks come in any size, so the rest of one waits for the next. With frames of 1600 bytes, a
// chunk of 4000 gives two frames and leaves 800 bytes.
void VoiceChatMic::_onBytes(const QByteArray &pcm)
{
    if (!_open || _switching)
        return;
    ++_chunkCount;
    // Any bytes, even silent ones, prove that the stream lives and push the watchdog back.
    _armStall(kStallMs);
    _pending.append(pcm);
    if (_pending.size() < kFrameBytes)
        return;
    // The bytes move to a local first, since handling a frame emits signals whose receivers may
    // start a switch or delete the microphone.
    const QByteArray all = std::exchange(_pending, QByteArray());
    QPointer<VoiceChatMic> self(this);
    qsizetype at = 0;
    while (all.size() - at >= kFrameBytes && !_switching) {
        _onFrame(QByteArrayView(all).sliced(at, kFrameBytes));
        if (!self)
            return;
        at += kFrameBytes;
    }
    if (!_switching)
        _pending = all.mid(at);
}

void VoiceChatMic::_onFrame(QByteArrayView frame)
{
    // The ring gets the frame before the detector does, so a capture that begins with this frame
    // finds it there.
    _ring.add(frame);
    // The gate is open during a capture, while the detector reports speaking, or from 6 dB above
    // the noise floor: with a floor of -60 dB, from -54 dB.
    const VoiceFrame analysed = _features->analyze(frame, [this](double frameLevel) {
        return _vad.capturing() || _vad.speaking() || frameLevel >= _vad.noiseFloor() + kGateMarginDb;
    });
    emit level(analysed.level);
    const bool wasCapturing = _vad.capturing();
    // Without a model every frame counts as voice and loudness alone decides.
    const bool voice = !_model ? true : (_vad.speaking() ? analysed.probability >= kSpeakingVoice : analysed.voiced);
    const QList<VadSignal> decided = _vad.add(analysed.level, voice);
    // Uses the state from before the detector ran: a capture begun by this frame takes it from the
    // ring and must not get it twice, while one that ends here still needs it.
    if (wasCapturing && _capture)
        _capture->append(frame.data(), frame.size());
    for (const VadSignal &signal : decided)
        _decided(signal);
}

// Moves the clip between three places: _capture grows, _finished waits for takeClip, and _carried
// remembers an untaken clip that the present capture continues. Receivers hear the signal only
// after the move, so they can take the clip at once.
void VoiceChatMic::_decided(const VadSignal &signal)
{
    const qint64 onset = onsetOf(signal);
    if (std::holds_alternative<VadSpeechStart>(signal) || std::holds_alternative<VadBargeIn>(signal)) {
        // An utterance begun before the last one was taken continues it, without pre-roll.
        const bool continues = _finished.has_value();
        _carried = std::exchange(_finished, std::nullopt);
        const qint64 preRoll = continues ? 0 : kPreRollMs;
        // The ring's oldest byte is the lower limit, and it is never negative: with an onset at
        // 100 ms and a pre-roll of 300 ms, the clip starts at 0, not at -200 ms.
        _clipStart = std::max(_ring.oldest(), (onset - preRoll) * kBytesPerMs);
        QByteArray builder = _carried.value_or(QByteArray());
        builder.append(_ring.takeFrom(_clipStart));
        _capture = std::move(builder);
    } else if (const auto *end = std::get_if<VadSpeechEnd>(&signal)) {
        QByteArray bytes = std::exchange(_capture, std::nullopt).value_or(QByteArray());
        if (!end->forced) {
            const qint64 carried = _carried ? _carried->size() : 0;
            // Cuts the tail behind the post-roll. With the clip starting at 1000 ms and onset plus
            // post-roll at 3000 ms, 2000 ms or 64,000 bytes stay, besides the carried ones. A
            // forced end keeps everything.
            const qint64 keep = carried + (onset + kPostRollMs) * kBytesPerMs - _clipStart;
            bytes.truncate(qsizetype(std::clamp<qint64>(keep, 0, bytes.size())));
        }
        _finished = std::move(bytes);
        _carried.reset();
    } else {
        // The sound was no speech after all: its capture goes, but an earlier clip that it
        // continued becomes available again.
        _capture.reset();
        _finished = std::exchange(_carried, std::nullopt);
    }
    QPointer<VoiceChatMic> self(this);
    emit vadSignal(signal);
    // A device change held back by the capture can go ahead now that the capture is over.
    if (self && !std::holds_alternative<VadSpeechStart>(signal) && !std::holds_alternative<VadBargeIn>(signal))
        _routeChanged();
}

// Takes the finished clip, or else cuts off the running capture and takes that. The bytes leave
// the microphone during the call itself, so a stop right after it does not lose them. Gives none
// when there are no bytes.
QCoro::Task<std::optional<RecordedClip>> VoiceChatMic::takeClip()
{
    std::optional<QByteArray> bytes = std::exchange(_finished, std::nullopt);
    _carried.reset();
    if (!bytes && _capture) {
        bytes = std::exchange(_capture, std::nullopt);
        _vad.endCapture();
    }
    if (!bytes || bytes->isEmpty())
        return noClip();
    QList<double> levels;
    // One level per whole frame; a shorter rest counts for the duration but not for the waveform.
    for (qsizetype at = 0; at + kFrameBytes <= bytes->size(); at += kFrameBytes)
        levels.append(dbfsOfPcm16(bytes->constData() + at, kFrameBytes));
    const int durationMs = int(bytes->size() / kBytesPerMs);
    return saveWith(_clipSaver, wavOfPcm16(*bytes), durationMs, waveformOf(levels));
}

// Drops both waiting and growing audio without emitting a signal.
void VoiceChatMic::discardClip()
{
    _finished.reset();
    _carried.reset();
    if (_capture) {
        _capture.reset();
        _vad.endCapture();
    }
}

// The detector may answer with a signal, which then takes the same path as one decided by a frame.
void VoiceChatMic::holdStart()
{
    if (!_open || _switching)
        return;
    if (const std::optional<VadSignal> signal = _vad.holdStart())
        _decided(*signal);
}

void VoiceChatMic::holdEnd()
{
    if (!_open)
        return;
    if (const std::optional<VadSignal> signal = _vad.holdEnd())
        _decided(*signal);
}

void VoiceChatMic::_armStall(qint64 ms)
{
    _stallTimer.start(ms, [this] { _stalled(); });
}

// On the default input the stream is simply restarted. For a named one the device list is
// refreshed first, to tell a quiet device from one that is gone.
void VoiceChatMic::_stalled()
{
    if (!_open || _disposing)
        return;
    if (!_openInputId || !_devices)
        _retryQuiet();
    else
        detach(_refreshStalled(*_openInputId, _streamGeneration), "voice chat mic refresh");
}

void VoiceChatMic::_retryQuiet()
{
    const qint64 now = Clock::current().nowMs();
    // Only restarts within the last kQuietSpanMs count, so occasional stalls do not add up.
    _restartHistory.removeIf([now](qint64 at) { return now - at > kQuietSpanMs; });
    if (_restartHistory.size() < kQuietRestarts) {
        _restartHistory.append(now);
        const qsizetype count = _restartHistory.size();
        micLog(QStringLiteral("quiet — restarting (") + QString::number(count) + QLatin1Char(')'));
        // The restart is at once; the window grows for how long the new stream may take to speak.
        const qint64 windowMs = qint64(1000) << (count - 1);
        // The windows double with each restart still counted: 1000 ms, 2000 ms, 4000 ms.
        detach(_serial([this, windowMs] { return _restart(windowMs); }), "voice chat mic restart");
        return;
    }
    micLog(QStringLiteral("still quiet after ") + QString::number(_restartHistory.size())
           + QStringLiteral(" restarts"));
    _restartHistory.clear();
    if (_onStillQuiet)
        _onStillQuiet();
}

// The id, the generation and the chunk count from before the refresh show afterwards whether the
// same stream is still in use and still silent.
QCoro::Task<> VoiceChatMic::_refreshStalled(QString id, int generation)
{
    QPointer<VoiceChatMic> self(this);
    const qint64 chunks = _chunkCount;
    // Holds _routeChanged back while the device list is being rebuilt.
    _inputRefresh = true;
    if (QPointer<AudioDevices> devices = _devices) {
        try {
            co_await devices->refreshInputs();
        } catch (...) {
            micLog(QStringLiteral("refresh inputs failed (") + recorderFailureType(std::current_exception())
                   + QLatin1Char(')'));
        }
    }
    if (!self)
        co_return;
    _inputRefresh = false;
    if (!_open || _disposing || generation != _streamGeneration || _openInputId != id || _switching)
        co_return;
    // Bytes came in meanwhile, so the stream is alive; only the route check held back by the
    // refresh is made up for.
    if (_chunkCount != chunks) {
        _routeChanged();
        co_return;
    }
    // Still the input to open, so it is merely quiet; otherwise the registry no longer offers it
    // and it counts as lost.
    if (_inputToOpen() == id)
        _retryQuiet();
    else
        _inputLost(id);
}

std::optional<QString> VoiceChatMic::_inputToOpen() const
{
    const std::optional<InputDevice> input = _devices ? _devices->inputForOpen() : std::nullopt;
    return input ? std::optional<QString>(input->id) : std::nullopt;
}

// Compares the input wanted now with the open one, where none stands for the default, and switches
// at once or after the grace.
void VoiceChatMic::_routeChanged()
{
    if (!_open || _disposing || !_devices || _inputRefresh || _switching)
        return;
    if (_inputToOpen() != _openInputId || _forceSwitch) {
        if (!_vad.capturing()) {
            // An active timer is not started again, so repeated notices cannot put the switch off.
            _queueRouteSwitch();
        } else if (!_routeTimer.isActive()) {
            // An utterance is not cut for a new microphone unless it runs on past the grace.
            _routeTimer.start(kRouteGraceMs, [this] {
                // The choice may have gone back to the open input during the grace.
                if (!_open || _disposing || _inputToOpen() == _openInputId)
                    return;
                _dropPartial();
                _queueRouteSwitch();
            });
        }
    } else {
        _routeTimer.cancel();
    }
}

void VoiceChatMic::_queueRouteSwitch()
{
    _routeTimer.cancel();
    if (!_open || _disposing || _switching)
        return;
    // Set before the step is queued: frames stop at once and a second request cannot queue another
    // switch.
    _switching = true;
    detach(_serial([this] { return _routeSwitch(); }), "voice chat mic switch");
}

QCoro::Task<> VoiceChatMic::_routeSwitch()
{
    QPointer<VoiceChatMic> self(this);
    if (_inputToOpen() != _openInputId || _forceSwitch) {
        // Cleared before the restart, because a failed open sets it again through _inputLost. That
        // call cannot queue a switch while _switching is set, so the _routeChanged below does it.
        _forceSwitch = false;
        try {
            co_await _restart(kStallMs, true);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    // Must come before _routeChanged, which does nothing during a switch.
    _switching = false;
    _routeChanged();
}

// Stops the stream and opens the input wanted now. A quiet restart keeps the detector, the ring
// and a running capture; a route switch resets the clock.
QCoro::Task<> VoiceChatMic::_restart(qint64 windowMs, bool resetRoute)
{
    QPointer<VoiceChatMic> self(this);
    if (!self || !_open || _disposing)
        co_return;
    const std::shared_ptr<RecorderBackend> backend = _backend;
    _stallTimer.cancel();
    // Raised before the stop, so that the old stream's stopped state is not taken for a loss.
    ++_streamGeneration;
    _subscription.reset();
    // Half a frame of the old stream must not be joined to the new one's bytes.
    _pending.clear();
    co_await stopQuietly(backend);
    if (!self)
        co_return;
    std::optional<InputDevice> input;
    std::exception_ptr failure;
    if (_open && !_disposing) {
        input = _devices ? _devices->inputForOpen() : std::nullopt;
        failure = (co_await _openStream(input)).failure;
        if (!self)
            co_return;
    }
    if (failure) {
        micLog(QStringLiteral("restart failed (") + recorderFailureType(failure) + QLatin1Char(')'));
        if (input && _devices && _open && !_disposing)
            _inputLost(input->id);
        else if (_open && !_disposing)
            _armStall(windowMs); // quiet retries go on
        co_return;
    }
    if (!_open || _disposing) {
        co_await stopQuietly(backend);
        co_return;
    }
    if (resetRoute) {
        // A new input starts a new clock.
        _vad.reset();
        _ring.reset();
        _features = std::make_unique<VoiceFeatures>(_model);
        _clipStart = 0;
    }
    _listen();
    _armStall(windowMs);
    _routeChanged();
}

// Gives up a named input: the unfinished utterance is dropped, the registry is told, and a switch
// is queued.
void VoiceChatMic::_inputLost(const QString &id)
{
    _stallTimer.cancel();
    // Without this no switch would follow if the registry still offered the same id.
    _forceSwitch = true;
    // The registry's change notice must not switch before the loss is told whole.
    _inputRefresh = true;
    _dropPartial();
    if (_devices)
        _devices->inputLost(id);
    _inputRefresh = false;
    _queueRouteSwitch();
}

// Ends a running capture as noise, so receivers hear that the utterance came to nothing and a
// carried clip is restored.
void VoiceChatMic::_dropPartial()
{
    if (!_vad.capturing())
        return;
    // Comes before _decided, whose route check would otherwise still see a capture.
    _vad.endCapture();
    // The detector's clock runs in step with the ring: 50 ms a frame.
    const int now = int(_ring.written() / kBytesPerMs);
    _decided(VadNoise{now, now});
}

// Losing a named input leaves the microphone open and moves it to another; losing the default
// closes it and reports the error.
void VoiceChatMic::_lost(const RecorderError &error)
{
    if (!_open)
        return;
    micLog(QStringLiteral("lost (") + QString::fromStdString(error.type()) + QLatin1Char(')'));
    if (_openInputId && _devices) {
        _inputLost(*_openInputId);
        return;
    }
    _open = false;
    _stallTimer.cancel();
    _releaseInputRoute();
    if (_onLost)
        _onLost(error);
}

// Can be called repeatedly: the watch's stop function is moved out before it is called, so it runs
// once.
void VoiceChatMic::_releaseInputRoute()
{
    _routeTimer.cancel();
    disconnect(_devicesChanged);
    _devicesChanged = {};
    if (auto stopWatching = std::exchange(_watchStop, {}))
        stopWatching();
}

// Closes the gate for bytes and timers before it waits for the backend. A clip not taken by then
// is discarded.
QCoro::Task<> VoiceChatMic::_stop()
{
    const bool wasOpen = _open;
    _open = false;
    _releaseInputRoute();
    _forceSwitch = false;
    ++_streamGeneration;
    _stallTimer.cancel();
    _restartHistory.clear();
    _subscription.reset();
    discardClip();
    if (wasOpen)
        co_await stopQuietly(_backend);
}

// The flag goes up ahead of the queue, so a start or restart under way gives up at its next check.
// A second call returns at once, without waiting for the first.
QCoro::Task<> VoiceChatMic::dispose()
{
    if (_disposing)
        co_return;
    _disposing = true;
    QPointer<VoiceChatMic> self(this);
    const std::shared_ptr<RecorderBackend> backend = _backend;
    // Goes through the queue, so the backend is not released under a step that still uses it.
    co_await stop();
    if (self) {
        disconnect(this, &VoiceChatMic::vadSignal, nullptr, nullptr);
        disconnect(this, &VoiceChatMic::level, nullptr, nullptr);
    }
    // Runs even if the microphone was deleted during the stop, as the local pointer keeps the
    // backend.
    co_await releaseBackend(backend);
}

} // namespace doz
