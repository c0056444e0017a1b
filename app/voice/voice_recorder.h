#pragma once

// One voice-message recording into a clip file on the chosen microphone (else the system default),
// with a loudness level per 50 ms for the live wave and the 100-value waveform that travels with the
// message. The recorder knows nothing of chats: its owner makes one per recording, starts, pauses,
// resumes, stops or cancels it, and takes the finished clip.
//
// The audio recorder itself is reached only through RecorderBackend; the program's one is the
// GStreamer recorder (voice/record_package_backend.h), and tests put scripted ones in its place.

#include "voice/audio_devices.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

namespace doz {

// A finished clip. Whoever holds it owns its file.
struct RecordedClip {
    QString path;
    int durationMs = 0;
    QList<int> waveform; // 100 values 0..31
    QString mime;        // "audio/mp4" or "audio/wav"
    QString ext;         // "m4a" or "wav"

    std::chrono::milliseconds duration() const { return std::chrono::milliseconds(durationMs); }
    bool operator==(const RecordedClip &) const = default;
};

enum class AudioEncoder { aacLc, wav };
QString mimeOf(AudioEncoder encoder);
QString extensionOf(AudioEncoder encoder);

// What the recorder is asked to record.
struct RecorderConfig {
    AudioEncoder encoder = AudioEncoder::aacLc;
    int bitRate = 48'000;
    int sampleRate = 48'000;
    int channels = 1;
    std::optional<InputDevice> device; // none: the system default input
    bool autoGain = true;
    bool echoCancel = true;
    bool noiseSuppress = true;
};

enum class RecorderState { recording, paused, stopped };

// A failure of the audio recorder: type names what failed (printed in diagnostics), the message says
// how (never printed: it may name a device).
class RecorderError : public std::runtime_error {
public:
    RecorderError(std::string type, const std::string &message) : std::runtime_error(message), _type(std::move(type)) {}
    const std::string &type() const { return _type; }

private:
    std::string _type;
};

// What a diagnostic line names of a failure: the recorder's own kind, else the exception's type.
QString recorderFailureType(const std::exception_ptr &failure);

// Microphone permission was refused.
class MicDenied : public std::exception {
public:
    const char *what() const noexcept override { return "MicDenied"; }
};

// A running subscription to one of the backend's streams; destroying it ends the subscription.
class RecorderSubscription {
public:
    virtual ~RecorderSubscription();
};

// What a recording tells whoever follows it, on the UI thread.
class RecorderListener {
public:
    virtual ~RecorderListener();
    // A stop nobody asked for means the microphone was lost.
    virtual void stateChanged(RecorderState state) = 0;
    virtual void levelMeasured(double dbfs) = 0;
    virtual void failed(const RecorderError &error) = 0;
};

// The audio recorder's operations; the asynchronous ones complete on the UI thread.
class RecorderBackend {
public:
    using Blocks = std::function<void(const QByteArray &pcm)>;

    virtual ~RecorderBackend();
    // With request the platform may ask the user first; without it, it only checks.
    virtual QCoro::Task<bool> hasPermission(bool request) = 0;
    virtual QCoro::Task<bool> canEncode(AudioEncoder encoder) = 0;
    // Starts recording into the file; throws when the input cannot be opened.
    virtual QCoro::Task<> start(RecorderConfig config, QString path) = 0;
    // Starts recording 16-bit mono PCM at the configured rate, handed over block by block.
    virtual QCoro::Task<> startStream(RecorderConfig config, Blocks blocks) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    // Ends the recording and finishes the file; its path.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Ends the recording and discards the file being written.
    virtual QCoro::Task<> cancel() = 0;
    // Releases the recorder; it is not used afterwards.
    virtual QCoro::Task<> dispose() = 0;
    // The listener hears every state (and failure) until the subscription goes.
    virtual std::unique_ptr<RecorderSubscription> onStateChanged(std::shared_ptr<RecorderListener> listener) = 0;
    // The listener hears a level per interval while recording (not while paused), and failures.
    virtual std::unique_ptr<RecorderSubscription> onLevel(int intervalMs,
                                                          std::shared_ptr<RecorderListener> listener) = 0;
};

// The backend each recorder makes: the GStreamer recorder unless another factory was put in place
// (an empty factory restores it).
std::unique_ptr<RecorderBackend> makeRecorderBackend();
void setRecorderBackendFactory(std::function<std::unique_ptr<RecorderBackend>()> factory);

// The first encoder the backend confirms, AAC-LC then WAV; WAV when neither is (a failed check is a no).
QCoro::Task<AudioEncoder> pickEncoder(RecorderBackend &backend);
// The 100 columns (0..31) of the levels: with fewer levels columns repeat them, with more each takes
// the loudest of its stretch.
QList<int> waveformOf(const QList<double> &levels);
// Whether a start failed because a command-line recorder the platform's recorder runs is missing.
bool isMissingRecorderTool(const QString &errorText);

class VoiceRecorder {
public:
    using Input = std::function<std::optional<InputDevice>()>;
    using InputLost = std::function<void(const QString &id)>;
    using Lost = std::function<void(const RecorderError &)>;

    static constexpr int kLevelIntervalMs = 50;

    // Makes its backend at once.
    explicit VoiceRecorder(Input input = {});
    ~VoiceRecorder();
    VoiceRecorder(const VoiceRecorder &) = delete;
    VoiceRecorder &operator=(const VoiceRecorder &) = delete;

    void setInput(Input input);
    void setInputLost(InputLost inputLost);
    void setOnLost(Lost onLost);

    // Records once. Throws MicDenied, or the backend's error when no input could be opened.
    QCoro::Task<> start();
    // The clip, or none when nothing usable was recorded.
    QCoro::Task<std::optional<RecordedClip>> stop();
    // The backend's errors reach the caller.
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    // Never throw.
    QCoro::Task<> cancel();
    QCoro::Task<> dispose();

    // Recording time so far (paused spans left out).
    std::chrono::milliseconds elapsed() const;
    const QList<double> &levels() const;
    std::optional<QString> deviceId() const;
    QString path() const;
    QString mime() const;
    QString ext() const;
    bool paused() const;
    bool done() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace doz
