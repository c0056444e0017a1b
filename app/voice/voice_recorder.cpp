/*
 * Records one clip by driving a RecorderBackend through a shared Core that each coroutine holds by
 * its own pointer. A start asks for permission, picks an encoder and a path, opens the input and
 * only then starts the clock and subscribes to levels and state. The done flag joins the
 * operations: stop and cancel set it before they wait, and the others check it again after
 * waiting, because the recording may have ended meanwhile. Stop turns the folded time and the
 * collected levels into a RecordedClip, or deletes the file when there is nothing to keep.
 */
#include "voice/voice_recorder.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "engine/clock.h"
#include "voice/clip_files.h"
#include "voice/record_package_backend.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Returned by reference so that the setter can replace the one shared factory; being local, it is
// built on first use, whatever the order of static initialisation.
std::function<std::unique_ptr<RecorderBackend>()> &recorderFactory()
{
    static std::function<std::unique_ptr<RecorderBackend>()> factory;
    return factory;
}

} // namespace

// Rethrows the stored exception to recover its type, so the pointer must not be null.
QString recorderFailureType(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RecorderError &e) {
        return QString::fromStdString(e.type());
    } catch (...) {
        return failureTypeName(failure);
    }
}

RecorderListener::~RecorderListener() = default;
RecorderSubscription::~RecorderSubscription() = default;
RecorderBackend::~RecorderBackend() = default;

// Anything but AAC-LC counts as WAV here and in extensionOf; a new encoder needs a case in both,
// or its clips are labelled as WAV.
QString mimeOf(AudioEncoder encoder)
{
    return encoder == AudioEncoder::aacLc ? QStringLiteral("audio/mp4") : QStringLiteral("audio/wav");
}

QString extensionOf(AudioEncoder encoder)
{
    return encoder == AudioEncoder::aacLc ? QStringLiteral("m4a") : QStringLiteral("wav");
}

// Read at each call, so a changed factory affects only recorders made afterwards.
std::unique_ptr<RecorderBackend> makeRecorderBackend()
{
    if (const auto &factory = recorderFactory())
        return factory();
    return std::make_unique<RecordPackageBackend>();
}

void setRecorderBackendFactory(std::function<std::unique_ptr<RecorderBackend>()> factory)
{
    recorderFactory() = std::move(factory);
}

QCoro::Task<AudioEncoder> pickEncoder(RecorderBackend &backend)
{
    for (const AudioEncoder encoder : {AudioEncoder::aacLc, AudioEncoder::wav}) {
        bool confirmed = false;
        try {
            confirmed = co_await backend.canEncode(encoder);
        } catch (...) {
            confirmed = false; // a failed check counts as a no
        }
        if (confirmed)
            co_return encoder;
    }
    // Reached without any confirmation, so a backend start with this encoder may still fail.
    co_return AudioEncoder::wav;
}

// Levels are in dBFS: -50 and below gives 0, 0 and above gives 31, and -25 scales to 0.5, then
// 15.5, rounded to 16. With no levels all 100 columns are 0.
QList<int> waveformOf(const QList<double> &levels)
{
    constexpr int kColumns = 100;
    QList<int> columns(kColumns, 0);
    const qsizetype n = levels.size();
    if (n == 0)
        return columns;
    for (int c = 0; c < kColumns; ++c) {
        const qsizetype from = qsizetype(c) * n / kColumns;
        // At least one level per column: with 50 levels, columns 0 and 1 both take level 0. With
        // 250, column 0 takes levels 0 and 1, column 1 takes levels 2 to 4.
        const qsizetype to = std::min(std::max(qsizetype(c + 1) * n / kColumns, from + 1), n);
        double loudest = 0;
        for (qsizetype i = from; i < to; ++i) {
            const double v = levels.at(i);
            // A level that is not finite, such as minus infinity for digital silence, counts as
            // silence; NaN would otherwise pass through the clamp.
            const double scaled = std::isfinite(v) ? std::clamp((v + 50.0) / 50.0, 0.0, 1.0) : 0.0;
            loudest = std::max(loudest, scaled);
        }
        columns[c] = int(std::lround(31.0 * loudest));
    }
    return columns;
}

// Both parts must occur, in this exact case: the exception's name alone, or a tool's name alone,
// is not enough.
bool isMissingRecorderTool(const QString &errorText)
{
    return errorText.contains(QLatin1String("ProcessException"))
           && (errorText.contains(QLatin1String("ffmpeg")) || errorText.contains(QLatin1String("parecord")));
}

// Everything a recording holds. Its operations run as coroutines that keep the core alive, so a
// recorder dropped while its start waits leaves nothing dangling.
struct VoiceRecorder::Core {
    std::unique_ptr<RecorderBackend> backend = makeRecorderBackend();
    Input input;
    InputLost inputLost;
    Lost onLost;

    std::optional<QString> deviceId;
    QList<double> levels;
    QString path;
    QString mime;
    QString ext;
    qint64 accumulatedMs = 0;
    // Set only while time is being counted; empty before the start completes, while paused and
    // after the end.
    std::optional<qint64> runningSince;
    bool started = false;
    bool paused = false;
    bool done = false;
    bool disposed = false;
    std::unique_ptr<RecorderSubscription> levelSubscription;
    std::unique_ptr<RecorderSubscription> stateSubscription;

    // Running from 1000 to 4000 and again from 10000, the time at 12000 is 3000 + 2000 = 5000 ms.
    // A clock that steps back adds nothing rather than a negative span.
    qint64 elapsedMs() const
    {
        return accumulatedMs + (runningSince ? std::max<qint64>(0, Clock::current().nowMs() - *runningSince) : 0);
    }
    // Calling it again while nothing runs changes nothing, so finish can fold a paused recording
    // too.
    void fold()
    {
        accumulatedMs = elapsedMs();
        runningSince.reset();
    }
    // Must run before the backend is told to stop: with done set, the stopped state that follows
    // is not taken for a lost microphone. The levels stay for the waveform.
    void finish()
    {
        fold();
        done = true;
        levelSubscription.reset();
        stateSubscription.reset();
    }
    // Only reports. The recording is not ended here, so the owner can still call stop and keep
    // what was recorded, or cancel.
    void lose(const RecorderError &error)
    {
        if (done)
            return;
        debugPrint(
            QStringLiteral("voice recorder: lost the microphone (%1)").arg(QString::fromStdString(error.type())));
        if (onLost)
            onLost(error);
    }
    void deleteOwnClip()
    {
        if (!path.isEmpty())
            detach(deleteVoiceClip(path), "voice clip delete");
    }
    // Hears the backend while the recording lasts; keeps nothing of it alive.
    class Listener final : public RecorderListener {
    public:
        // Weak because the core owns the subscriptions made with this listener; a strong pointer
        // could keep the core alive through its own members.
        explicit Listener(std::weak_ptr<Core> core) : _core(std::move(core)) {}
        void stateChanged(RecorderState state) override
        {
            auto core = _core.lock();
            if (core && state == RecorderState::stopped && !core->done)
                core->lose(RecorderError("RecorderStopped", "recorder stopped"));
        }
        void levelMeasured(double dbfs) override
        {
            auto core = _core.lock();
            if (core && !core->paused && !core->done)
                core->levels.append(dbfs);
        }
        void failed(const RecorderError &error) override
        {
            if (auto core = _core.lock())
                core->lose(error);
        }

    private:
        std::weak_ptr<Core> _core;
    };
    void subscribe(const std::shared_ptr<Core> &self)
    {
        const auto listener = std::make_shared<Listener>(self);
        levelSubscription = backend->onLevel(kLevelIntervalMs, listener);
        stateSubscription = backend->onStateChanged(listener);
    }

    static QCoro::Task<> start(std::shared_ptr<Core> self);
    static QCoro::Task<std::optional<RecordedClip>> stop(std::shared_ptr<Core> self);
    static QCoro::Task<> cancel(std::shared_ptr<Core> self);
    static QCoro::Task<> dispose(std::shared_ptr<Core> self);
    static QCoro::Task<> pause(std::shared_ptr<Core> self);
    static QCoro::Task<> resume(std::shared_ptr<Core> self);
};

// The started flag is never reset, so a recorder whose start failed cannot be started again; the
// owner makes a new one.
QCoro::Task<> VoiceRecorder::Core::start(std::shared_ptr<Core> self)
{
    if (self->started || self->done)
        co_return;
    self->started = true;
    RecorderBackend &backend = *self->backend;

    bool allowed = false;
    try {
        allowed = co_await backend.hasPermission(true);
    } catch (...) {
        allowed = false;
    }
    if (!allowed)
        throw MicDenied();

    const AudioEncoder encoder = co_await pickEncoder(backend);
    const QString mime = mimeOf(encoder);
    const QString ext = extensionOf(encoder);
    const QString path = co_await voiceClipPath(newVoiceClipId(), ext);
    self->mime = mime;
    self->ext = ext;
    self->path = path;
    // Ended while permission, encoder or path was awaited: the backend has not been asked to
    // record yet, so the microphone stays closed.
    if (self->done)
        co_return;

    RecorderConfig config;
    config.encoder = encoder;
    // Asked only now, so a microphone chosen while the permission question was open still counts.
    config.device = self->input ? self->input() : std::nullopt;
    if (config.device)
        self->deviceId = config.device->id;

    // Kept outside the handler because C++ allows no co_await inside a catch block, and the
    // fallback below has to wait.
    std::exception_ptr failure;
    try {
        co_await backend.start(config, path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The stop or cancel that ended the recording has already run, so the file is removed
        // here; the error still reaches the caller through the next condition.
        if (self->done)
            self->deleteOwnClip();
        if (!config.device || !self->inputLost || self->done)
            std::rethrow_exception(failure);
        // The chosen microphone would not open: the registry hears of it once, and the recording goes
        // on with the system default.
        self->inputLost(config.device->id);
        try {
            co_await backend.cancel();
        } catch (...) {
        }
        if (self->done)
            co_return;
        self->deviceId.reset();
        config.device.reset();
        // There is no second fallback: a failure of the default input goes to the caller.
        co_await backend.start(config, path);
    }

    if (self->done) {
        // Stopped or cancelled while the start ran: undo the half-made recording.
        self->deleteOwnClip();
        try {
            co_await backend.cancel();
        } catch (...) {
        }
        co_return;
    }
    // Time counts from here, so the permission question and the opening of the device are not part
    // of the clip's duration.
    self->runningSince = Clock::current().nowMs();
    self->subscribe(self);
}

QCoro::Task<> VoiceRecorder::Core::pause(std::shared_ptr<Core> self)
{
    if (self->paused || self->done)
        co_return;
    // Time and levels stop before the backend is asked, so neither grows while it is still
    // pausing.
    self->fold();
    self->paused = true;
    co_await self->backend->pause();
}

QCoro::Task<> VoiceRecorder::Core::resume(std::shared_ptr<Core> self)
{
    if (!self->paused || self->done)
        co_return;
    // The reverse order of pause: the recorder counts as paused until the backend has resumed, and
    // stays paused if that throws.
    co_await self->backend->resume();
    // Ended while resuming: setting runningSince now would make the elapsed time grow after the
    // end.
    if (self->done)
        co_return;
    self->paused = false;
    self->runningSince = Clock::current().nowMs();
}

// Whichever of stop and cancel comes first ends the recording; a later stop gets none.
QCoro::Task<std::optional<RecordedClip>> VoiceRecorder::Core::stop(std::shared_ptr<Core> self)
{
    if (self->done)
        co_return std::nullopt;
    const qint64 elapsedMs = self->elapsedMs();
    self->finish();

    std::optional<QString> given;
    std::exception_ptr failure;
    try {
        given = co_await self->backend->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice recorder: stop failed (%1)").arg(recorderFailureType(failure)));
        self->deleteOwnClip();
        co_return std::nullopt;
    }
    // The backend's own path wins over the one it was given; both are empty when stop comes before
    // start has chosen a path.
    const QString file = given && !given->isEmpty() ? *given : self->path;
    if (file.isEmpty())
        co_return std::nullopt;
    const qint64 size = co_await voiceClipSize(file);
    // A stop during the start finds an elapsed time of 0, so whatever was written is deleted below
    // and no clip is returned.
    if (size > 0 && elapsedMs > 0)
        co_return RecordedClip{file, int(elapsedMs), waveformOf(self->levels), self->mime, self->ext};
    if (size <= 0)
        debugPrint(QStringLiteral("voice recorder: nothing written (%1)").arg(size));
    detach(deleteVoiceClip(file), "voice clip delete");
    co_return std::nullopt;
}

// Leaves removing the file to the backend, whose cancel discards it.
QCoro::Task<> VoiceRecorder::Core::cancel(std::shared_ptr<Core> self)
{
    if (self->done)
        co_return;
    self->finish();
    try {
        co_await self->backend->cancel();
    } catch (...) {
    }
}

// After a stop the inner cancel returns at once, so a finished clip is left alone and only the
// backend is released.
QCoro::Task<> VoiceRecorder::Core::dispose(std::shared_ptr<Core> self)
{
    if (self->disposed)
        co_return;
    self->disposed = true;
    co_await cancel(self);
    try {
        co_await self->backend->dispose();
    } catch (...) {
    }
}

VoiceRecorder::VoiceRecorder(Input input) : _core(std::make_shared<Core>())
{
    _core->input = std::move(input);
}

VoiceRecorder::~VoiceRecorder()
{
    // A recorder dropped without stop, cancel or dispose takes nothing more from the microphone.
    if (!_core->disposed)
        detach(Core::dispose(_core), "voice recorder dispose");
}

void VoiceRecorder::setInput(Input input)
{
    _core->input = std::move(input);
}
void VoiceRecorder::setInputLost(InputLost inputLost)
{
    _core->inputLost = std::move(inputLost);
}
void VoiceRecorder::setOnLost(Lost onLost)
{
    _core->onLost = std::move(onLost);
}

QCoro::Task<> VoiceRecorder::start()
{
    return Core::start(_core);
}
QCoro::Task<std::optional<RecordedClip>> VoiceRecorder::stop()
{
    return Core::stop(_core);
}
QCoro::Task<> VoiceRecorder::pause()
{
    return Core::pause(_core);
}
QCoro::Task<> VoiceRecorder::resume()
{
    return Core::resume(_core);
}
QCoro::Task<> VoiceRecorder::cancel()
{
    return Core::cancel(_core);
}
QCoro::Task<> VoiceRecorder::dispose()
{
    return Core::dispose(_core);
}

std::chrono::milliseconds VoiceRecorder::elapsed() const
{
    return std::chrono::milliseconds(_core->elapsedMs());
}
// The reference is valid only as long as the recorder, and the list grows while recording.
const QList<double> &VoiceRecorder::levels() const
{
    return _core->levels;
}
// None before the input is chosen, for the system default, and after falling back to it.
std::optional<QString> VoiceRecorder::deviceId() const
{
    return _core->deviceId;
}
QString VoiceRecorder::path() const
{
    return _core->path;
}
QString VoiceRecorder::mime() const
{
    return _core->mime;
}
QString VoiceRecorder::ext() const
{
    return _core->ext;
}
bool VoiceRecorder::paused() const
{
    return _core->paused;
}
bool VoiceRecorder::done() const
{
    return _core->done;
}

} // namespace doz
