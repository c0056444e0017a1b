/*
 * Runs one voice recording at a time and keeps finished clips per chat until they are taken,
 * binned or reset. A start creates a recorder and a repeating tick; a stop moves the clip into the
 * held map, while a finish hands it straight to the caller. The coroutines share one core by
 * pointer, and after an await they compare the recorder, the generation or the disposed flag with
 * what they began with before they change state. Stops, finishes and early releases are listed as
 * closing steps, so that a reset can wait for them, within a time limit, before it deletes the
 * files.
 */
#include "voice/voice_session.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "voice/clip_files.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <exception>
#include <utility>

namespace doz {

// The state lives apart from VoiceSession so that running work can outlast the session object.
// Coroutines own the core through a shared_ptr; timer and recorder callbacks hold a weak_ptr and
// do nothing once it is gone.
struct VoiceSession::Core {
    MicInputs *inputs = nullptr;
    Changed changed;
    std::shared_ptr<VoiceRecorder> recorder;
    // Set together with recorder and phase by start, and cleared together with them.
    std::optional<qint64> chat;
    RecPhase phase = RecPhase::none;
    // The running recorder's start; stops, pauses and releases wait for it to settle.
    Pending starting;
    // Ends the input watch that a successful start opened; empty when none is open.
    std::function<void()> unwatch;
    TimerId tick = 0;
    // Clips waiting for review, at most one per chat.
    QHash<qint64, RecordedClip> held;
    struct Binned {
        RecordedClip clip;
        // Zero once the timer has fired, so that emptyBin does not cancel it.
        TimerId timer = 0;
    };
    QHash<qint64, Binned> binned;
    std::optional<MicFault> fault;
    std::optional<qint64> faultChat;
    // Each running stop, finish or release, with the recorder current when it began: a reset waits
    // for them and deletes what they leave.
    struct Closing {
        Pending step;
        std::shared_ptr<VoiceRecorder> recorder;
    };
    QList<Closing> closing;
    // The recorder whose loss is being handled: a loss is handled once.
    const VoiceRecorder *losing = nullptr;
    // Bumped by every reset and by dispose: work begun before it drops what it gets.
    quint64 generation = 0;
    bool disposed = false;

    void notify()
    {
        if (!disposed && changed)
            changed();
    }
    void stopTick()
    {
        if (tick)
            Clock::current().cancel(tick);
        tick = 0;
    }
    void clearRecording()
    {
        // Exchanged out before it is called, so the watch cannot be ended twice.
        if (unwatch)
            std::exchange(unwatch, {})();
        stopTick();
        // Drops only the core's reference. Callers keep their own, because they still have to stop
        // or dispose the recorder afterwards.
        recorder.reset();
        chat.reset();
        phase = RecPhase::none;
    }
    void emptyBin(qint64 forChat)
    {
        const auto found = binned.find(forChat);
        if (found == binned.end())
            return;
        if (found->timer)
            Clock::current().cancel(found->timer);
        detach(deleteVoiceClip(found->clip.path), "voice: binned clip delete");
        binned.erase(found);
    }
    void setFault(qint64 forChat, MicFault what)
    {
        fault = what;
        faultChat = forChat;
        notify();
    }
    void hold(qint64 forChat, RecordedClip clip)
    {
        const auto old = held.constFind(forChat);
        // Holding a clip with the same path again must not delete its file; only a different,
        // replaced file goes.
        if (old != held.constEnd() && old->path != clip.path)
            detach(deleteVoiceClip(old->path), "voice: replaced clip delete");
        held.insert(forChat, std::move(clip));
    }
};

namespace {

using Core = VoiceSession::Core;
using SentClip = std::pair<qint64, RecordedClip>;

// What failed, for the one diagnostic line: the recorder's own error type where it names one.
QString sessionFailureType(const std::exception_ptr &failure)
{
    try {
        // An exception_ptr shows its type only when rethrown, so it is thrown and caught again
        // here.
        std::rethrow_exception(failure);
    } catch (const RecorderError &e) {
        return QString::fromStdString(e.type());
    } catch (...) {
        return failureTypeName(failure);
    }
}

// Runs a stop, finish or release as one of the session's closing steps.
QCoro::Task<> asClosing(std::shared_ptr<Core> core, std::shared_ptr<VoiceRecorder> recorder, QCoro::Task<> step)
{
    // A task starts when it is called, so the step has already run to its first suspension by now
    // and may have cleared the recorder from the core. That is why the recorder comes in as its
    // own argument.
    const Pending running = Pending::of(std::move(step));
    core->closing.append({running, std::move(recorder)});
    std::exception_ptr failure;
    try {
        co_await running.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Several closings can run at once, so the entry is found by its step. The failure is rethrown
    // only after this, or a failed step would stay listed. Once a reset has taken the list, there
    // is nothing of this step left to remove.
    core->closing.removeIf([&running](const Core::Closing &c) { return c.step == running; });
    if (failure)
        std::rethrow_exception(failure);
}

// Ends the current recording and holds its clip for review. With no recording it does nothing.
QCoro::Task<> stopStep(std::shared_ptr<Core> core)
{
    const quint64 generation = core->generation;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || !core->chat)
        co_return;
    const qint64 chat = *core->chat;
    // A stop asked for while the microphone is still opening waits for that start. Meanwhile
    // another stop, a failed start or a reset may have cleared the recorder; then whoever cleared
    // it also closes it, and this step leaves.
    co_await Pending(core->starting).settled();
    if (core->recorder != recorder)
        co_return;
    // Cleared and announced before the recorder's own stop, so a second stop finds nothing to do
    // and a new recording can begin while this one closes.
    core->clearRecording();
    core->notify();
    // Matters only when the stop yields no clip: after a short press that is normal, after a
    // longer recording it is reported as MicFault::empty.
    const bool shortOne = recorder->elapsed().count() < VoiceSession::kMinClipMs;
    const std::optional<RecordedClip> clip = co_await recorder->stop();
    co_await recorder->dispose();
    // A reset or dispose came during the stop. The clip belongs to the earlier generation, so it
    // is deleted here and not held.
    if (core->disposed || generation != core->generation) {
        if (clip)
            co_await deleteVoiceClip(clip->path);
        co_return;
    }
    if (!clip) {
        if (!shortOne)
            core->setFault(chat, MicFault::empty);
        else
            core->notify();
        co_return;
    }
    // The clip's own duration decides here, not the elapsed time above. A clip of exactly
    // kMinClipMs is kept; one millisecond less and it is deleted.
    if (clip->durationMs >= VoiceSession::kMinClipMs)
        core->hold(chat, *clip);
    else
        detach(deleteVoiceClip(clip->path), "voice: short clip delete");
    core->notify();
}

QCoro::Task<> stopToReviewOf(std::shared_ptr<Core> core)
{
    // Taken before the step starts: the step clears it.
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    co_await asClosing(core, recorder, stopStep(core));
}

// Takes the recording as stopStep does, but passes the clip out to the caller and not into the
// held map. The out value stays empty when nothing was recording, another step cleared the
// recorder first, the recording was too short, the recorder gave no clip, or a reset or dispose
// overtook it. It is a shared pointer because asClosing runs steps that return nothing.
QCoro::Task<> finishStep(std::shared_ptr<Core> core, std::shared_ptr<std::optional<SentClip>> out)
{
    const quint64 generation = core->generation;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || !core->chat)
        co_return;
    const qint64 chat = *core->chat;
    co_await Pending(core->starting).settled();
    if (core->recorder != recorder)
        co_return;
    core->clearRecording();
    core->notify();
    // Decided before the stop, unlike in stopStep: a recording below the minimum is never stopped
    // into a clip, only disposed.
    if (recorder->elapsed().count() >= VoiceSession::kMinClipMs) {
        const std::optional<RecordedClip> clip = co_await recorder->stop();
        co_await recorder->dispose();
        if (!core->disposed && generation == core->generation) {
            if (clip)
                *out = SentClip{chat, *clip};
            else
                core->setFault(chat, MicFault::empty);
            co_return;
        }
        if (clip)
            co_await deleteVoiceClip(clip->path);
        co_return;
    }
    // Too short to send: the recording is dropped with its file.
    co_await recorder->dispose();
    if (const QString path = recorder->path(); !path.isEmpty())
        co_await deleteVoiceClip(path);
}

// Drops a recording whose press ended too soon. At kMinClipMs or longer it leaves the recording
// running and out false, so the caller still has to finish or stop it.
QCoro::Task<> releaseStep(std::shared_ptr<Core> core, std::shared_ptr<bool> out)
{
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder)
        co_return;
    co_await Pending(core->starting).settled();
    // Elapsed time is read after the start has settled, and only if the recorder is still the
    // current one.
    if (core->recorder != recorder || recorder->elapsed().count() >= VoiceSession::kMinClipMs)
        co_return;
    core->clearRecording();
    core->notify();
    co_await recorder->dispose();
    if (const QString path = recorder->path(); !path.isEmpty())
        co_await deleteVoiceClip(path);
    *out = true;
}

// A lost microphone keeps what was recorded for review, with the fault that says why.
QCoro::Task<> lossStep(std::shared_ptr<Core> core, const VoiceRecorder *lost, qint64 chat)
{
    const quint64 generation = core->generation;
    // Set before anything else, so a second loss report from the same recorder is ignored by the
    // callback in start.
    core->losing = lost;
    // The raw pointer is read only here, before the first suspension, while the core still owns
    // the recorder. After the await it is only compared.
    if (const std::optional<QString> id = lost->deviceId(); id && core->inputs)
        core->inputs->inputLost(*id);
    co_await stopToReviewOf(core);
    // The lost fault is set after the stop, so it replaces one the stop may have set. With no clip
    // held for the chat, the stop's own outcome stands.
    if (!core->disposed && generation == core->generation && core->held.contains(chat))
        core->setFault(chat, MicFault::lost);
    if (core->losing == lost)
        core->losing = nullptr;
}

// Everything a reset waits for, each close bounded on its own.
QCoro::Task<> closeAllOf(Pending alongside, std::shared_ptr<VoiceRecorder> recorder, Pending starting,
                         QList<Pending> steps)
{
    // A failure is remembered and not thrown at once, so that the later closes still run. When
    // several fail, the last one is rethrown at the end.
    std::exception_ptr failure;
    try {
        co_await alongside.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (recorder) {
        try {
            // The dispose waits for the start, but only for kCloseStepMs, so a start that hangs
            // cannot keep the recorder from being closed.
            co_await starting.within(VoiceSession::kCloseStepMs);
        } catch (...) {
            failure = std::current_exception();
            debugPrint(QStringLiteral("voice: recording start close failed (%1)").arg(sessionFailureType(failure)));
        }
        try {
            co_await Pending::of(recorder->dispose()).within(VoiceSession::kCloseStepMs);
        } catch (...) {
            failure = std::current_exception();
            debugPrint(QStringLiteral("voice: recorder close failed (%1)").arg(sessionFailureType(failure)));
        }
    }
    // Failures of these steps reach their own callers through asClosing, so here it is enough that
    // they have ended.
    for (const Pending &step : steps)
        co_await step.settled();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

VoiceSession::VoiceSession(MicInputs *inputs) : _core(std::make_shared<Core>())
{
    _core->inputs = inputs;
}

VoiceSession::~VoiceSession()
{
    // Does nothing more if the owner has already called dispose.
    dispose();
}

void VoiceSession::setOnChanged(Changed changed)
{
    _core->changed = std::move(changed);
}

std::optional<qint64> VoiceSession::chat() const
{
    return _core->chat;
}

RecPhase VoiceSession::phase() const
{
    return _core->phase;
}

bool VoiceSession::holds(qint64 chat) const
{
    return _core->held.contains(chat);
}

std::optional<MicFault> VoiceSession::fault() const
{
    return _core->fault;
}

std::optional<qint64> VoiceSession::faultChat() const
{
    return _core->faultChat;
}

void VoiceSession::clearFault()
{
    // No notification goes out when there was nothing to clear.
    if (!_core->fault && !_core->faultChat)
        return;
    _core->fault.reset();
    _core->faultChat.reset();
    _core->notify();
}

std::chrono::milliseconds VoiceSession::elapsed() const
{
    return _core->recorder ? _core->recorder->elapsed() : std::chrono::milliseconds(0);
}

std::shared_ptr<const VoiceRecorder> VoiceSession::recorder() const
{
    return _core->recorder;
}

const RecordedClip *VoiceSession::heldClip(qint64 chat) const
{
    // The pointer leads into the map, so it must not be kept across a change of the held clips or
    // an await.
    const auto found = _core->held.constFind(chat);
    return found == _core->held.constEnd() ? nullptr : &*found;
}

QCoro::Task<bool> VoiceSession::start(qint64 chat, bool locked)
{
    const std::shared_ptr<Core> core = _core;
    const quint64 generation = core->generation;
    // Starting again for the chat already being recorded changes nothing, not even the phase:
    // locked is ignored here. The answer can be true while the first start is still opening the
    // microphone.
    if (core->chat == chat && core->phase != RecPhase::none)
        co_return true;
    // A recording for another chat is not lost: it is stopped and its clip held under its own
    // chat.
    if (core->recorder)
        co_await stopToReviewOf(core);
    // While this call waited, a reset, a dispose or another start may have come through. A
    // recorder that is now in the core wins, and this start gives up.
    if (core->disposed || generation != core->generation || core->recorder)
        co_return false;
    if (core->faultChat == chat)
        clearFault();
    std::shared_ptr<VoiceRecorder> recorder;
    if (MicInputs *inputs = core->inputs) {
        // Captured as a plain pointer, so the inputs must outlive the recorder.
        recorder = std::make_shared<VoiceRecorder>([inputs] { return inputs->inputForOpen(); });
        recorder->setInputLost([inputs](const QString &id) { inputs->inputLost(id); });
    } else {
        recorder = std::make_shared<VoiceRecorder>();
    }
    std::weak_ptr<Core> weak = core;
    // The core owns the recorder and the recorder owns this callback, so a shared_ptr here would
    // keep both alive for good. The raw pointer serves as identity: a report from a recorder that
    // is no longer current, or whose loss is already being handled, is dropped.
    recorder->setOnLost([weak, raw = recorder.get(), chat](const RecorderError &) {
        const std::shared_ptr<Core> owner = weak.lock();
        if (!owner || owner->disposed || owner->recorder.get() != raw || owner->losing == raw)
            return;
        detach(lossStep(owner, raw, chat), "voice: review after loss");
    });
    // Published before the microphone opens, so the recording shows at once and a release during
    // the opening finds a recorder to act on.
    core->recorder = recorder;
    core->chat = chat;
    core->phase = locked ? RecPhase::locked : RecPhase::holding;
    core->notify();

    const Pending starting = Pending::of(recorder->start());
    core->starting = starting;
    std::exception_ptr failure;
    try {
        co_await starting.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // A reset or a newer recording may have replaced the handle, so only this start's own is
    // cleared.
    if (core->starting == starting)
        core->starting = {};
    if (failure) {
        std::optional<MicFault> fault;
        try {
            std::rethrow_exception(failure);
        } catch (const MicDenied &) {
            fault = MicFault::denied;
        } catch (...) {
        }
        if (!fault) {
            debugPrint(QStringLiteral("voice: the microphone would not open (%1)").arg(sessionFailureType(failure)));
            // The type name and the message are tested together: a type "Open" with the message
            // "not found" becomes "Open not found". An exception outside std::exception leaves the
            // type name alone.
            QString text = sessionFailureType(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                text += QLatin1Char(' ') + QString::fromUtf8(e.what());
            } catch (...) {
            }
            fault = isMissingRecorderTool(text) ? MicFault::missingTools : MicFault::noDevice;
        }
        // Closed in the background, so a slow close does not delay the answer. The fault is set
        // only if this recorder is still the current one; after a reset it would describe a
        // recording that is gone.
        detach(recorder->dispose(), "voice: failed recorder close");
        if (!core->disposed && core->recorder == recorder) {
            core->clearRecording();
            core->setFault(chat, *fault);
        }
        co_return false;
    }
    // The microphone opened, but another step has taken the recorder in the meantime. That step
    // closes it, so no watch or tick is set up here.
    if (core->disposed || core->recorder != recorder)
        co_return false;
    if (core->inputs)
        core->unwatch = core->inputs->watch();
    // The tick has two uses: it announces the growing elapsed time, and it ends the recording once
    // kMaxClipMs is reached.
    core->tick = Clock::current().repeating(kTickMs, nullptr, [weak, raw = recorder.get()] {
        const std::shared_ptr<Core> owner = weak.lock();
        if (!owner || owner->disposed || owner->recorder.get() != raw)
            return;
        if (raw->elapsed().count() >= kMaxClipMs) {
            // Ended before the stop begins, so that a further tick cannot launch a second one
            // while the first is waiting.
            owner->stopTick();
            detach(stopToReviewOf(owner), "voice: review at the limit");
        } else {
            owner->notify();
        }
    });
    co_return true;
}

void VoiceSession::lock()
{
    // Only a held press can be locked; an idle, locked or paused session stays as it is.
    if (_core->phase != RecPhase::holding)
        return;
    _core->phase = RecPhase::locked;
    _core->notify();
}

QCoro::Task<std::optional<std::pair<qint64, RecordedClip>>> VoiceSession::finish()
{
    const std::shared_ptr<Core> core = _core;
    auto out = std::make_shared<std::optional<SentClip>>();
    // Read before the call below, because finishStep begins to run while the arguments are being
    // made and may clear the recorder.
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    co_await asClosing(core, recorder, finishStep(core, out));
    co_return std::move(*out);
}

QCoro::Task<> VoiceSession::stopToReview()
{
    co_await stopToReviewOf(_core);
}

QCoro::Task<bool> VoiceSession::releasedEarly()
{
    const std::shared_ptr<Core> core = _core;
    auto out = std::make_shared<bool>(false);
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    co_await asClosing(core, recorder, releaseStep(core, out));
    co_return *out; // co_return-ok: a bool
}

QCoro::Task<std::optional<RecordedClip>> VoiceSession::settle(qint64 chat)
{
    const std::shared_ptr<Core> core = _core;
    if (core->chat == chat && core->phase != RecPhase::none)
        co_await stopToReviewOf(core);
    const auto found = core->held.constFind(chat);
    if (found == core->held.constEnd())
        co_return std::nullopt;
    // A copy: the clip stays held until takeHeld, a replacement or a reset removes it.
    co_return RecordedClip(*found);
}

QCoro::Task<> VoiceSession::pause()
{
    const std::shared_ptr<Core> core = _core;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || core->phase != RecPhase::locked)
        co_return;
    co_await Pending(core->starting).settled();
    // Both are checked again, since a stop, or another pause, may have finished while this one
    // waited for the start.
    if (core->recorder != recorder || core->phase != RecPhase::locked)
        co_return;
    std::exception_ptr failure;
    try {
        co_await recorder->pause();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A recorder that cannot pause keeps what it has for review.
        debugPrint(QStringLiteral("voice: pause failed (%1)").arg(sessionFailureType(failure)));
        // If the recorder is no longer current, another step is already closing it.
        if (core->recorder == recorder)
            co_await stopToReviewOf(core);
        co_return;
    }
    if (core->recorder != recorder)
        co_return;
    // Changed only after the recorder has accepted the pause, so a failed one is not shown as
    // paused.
    core->phase = RecPhase::paused;
    core->notify();
}

QCoro::Task<> VoiceSession::resume()
{
    const std::shared_ptr<Core> core = _core;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    // There is no wait for the start here: the paused phase is reached only through pause(), which
    // has already waited for it.
    if (!recorder || core->phase != RecPhase::paused)
        co_return;
    std::exception_ptr failure;
    try {
        co_await recorder->resume();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice: resume failed (%1)").arg(sessionFailureType(failure)));
        if (core->recorder == recorder)
            co_await stopToReviewOf(core);
        co_return;
    }
    if (core->recorder != recorder)
        co_return;
    core->phase = RecPhase::locked;
    core->notify();
}

std::optional<RecordedClip> VoiceSession::takeHeld(qint64 chat)
{
    const auto found = _core->held.find(chat);
    if (found == _core->held.end())
        return std::nullopt;
    RecordedClip clip = *found;
    // From here the file is the caller's: a reset no longer finds the clip in the held map, so the
    // caller has to put it back, bin it or delete it.
    _core->held.erase(found);
    _core->notify();
    return clip;
}

void VoiceSession::putBack(qint64 chat, RecordedClip clip)
{
    _core->hold(chat, std::move(clip));
    _core->notify();
}

void VoiceSession::bin(qint64 chat, RecordedClip clip)
{
    // A chat has one place in the bin. Binning a second clip deletes the first at once and ends
    // its undo.
    _core->emptyBin(chat);
    std::weak_ptr<Core> weak = _core;
    const TimerId timer = Clock::current().singleShot(kUndoMs, nullptr, [weak, chat] {
        const std::shared_ptr<Core> owner = weak.lock();
        if (!owner || !owner->binned.contains(chat))
            return;
        // This timer has just fired, so its id is cleared before emptyBin, which would otherwise
        // cancel it.
        owner->binned[chat].timer = 0;
        owner->emptyBin(chat);
        owner->notify();
    });
    _core->binned.insert(chat, Core::Binned{std::move(clip), timer});
    _core->notify();
}

bool VoiceSession::undoBin(qint64 chat)
{
    const auto found = _core->binned.find(chat);
    // False when nothing was binned or the undo time has run out and the file is gone.
    if (found == _core->binned.end())
        return false;
    // Without this the old timer could later empty a newer clip from the same chat's bin, since it
    // looks the clip up by chat alone.
    Clock::current().cancel(found->timer);
    RecordedClip clip = found->clip;
    _core->binned.erase(found);
    putBack(chat, std::move(clip));
    return true;
}

QCoro::Task<> VoiceSession::reset(Pending alongside)
{
    const std::shared_ptr<Core> core = _core;
    // Bumped before anything else, so that steps already running delete the clip they get and do
    // not hold it.
    ++core->generation;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    // Taken out of the core, so that a recording begun during the waits below registers its own
    // start and closing steps and is not mixed up with these.
    const Pending starting = std::exchange(core->starting, {});
    const QList<Core::Closing> closing = std::exchange(core->closing, {});
    QList<std::shared_ptr<VoiceRecorder>> recorders;
    if (recorder)
        recorders << recorder;
    QList<Pending> steps;
    for (const Core::Closing &c : closing) {
        steps << c.step;
        // A running stop has already cleared its recorder from the core, so its file can be found
        // only through the closing entry. With two closings on the same recorder, it is added
        // once.
        if (c.recorder && !recorders.contains(c.recorder))
            recorders << c.recorder;
    }
    // Copied before the maps are cleared; the files themselves are deleted only after the
    // recorders have had time to close.
    QList<RecordedClip> clips = core->held.values();
    for (const Core::Binned &b : std::as_const(core->binned)) {
        if (b.timer)
            Clock::current().cancel(b.timer);
        clips << b.clip;
    }
    core->binned.clear();
    core->held.clear();
    core->clearRecording();
    core->fault.reset();
    core->faultChat.reset();
    // The session shows as empty at once, before the slow closing begins.
    core->notify();

    // A recorder that never closes must not hold up the sign-out.
    const Pending closed = Pending::of(closeAllOf(std::move(alongside), recorder, starting, steps));
    std::exception_ptr failure;
    try {
        // Whether the closing fails or overruns the limit, the failure is logged and not thrown,
        // and the deletes below still run.
        co_await closed.within(kCloseLimitMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        debugPrint(QStringLiteral("voice: native close failed (%1)").arg(sessionFailureType(failure)));

    // A set, because a clip and the recorder that made it can name the same file: a held a.wav and
    // a recorder with the path a.wav give one delete.
    QSet<QString> paths;
    for (const RecordedClip &clip : std::as_const(clips))
        paths.insert(clip.path);
    for (const std::shared_ptr<VoiceRecorder> &r : std::as_const(recorders))
        if (const QString path = r->path(); !path.isEmpty())
            paths.insert(path);
    for (const QString &path : std::as_const(paths))
        co_await deleteVoiceClip(path);
}

void VoiceSession::dispose()
{
    const std::shared_ptr<Core> core = _core;
    if (core->disposed)
        return;
    // Set first, so that no notification goes out from the steps below or from coroutines still
    // running.
    core->disposed = true;
    ++core->generation;
    if (core->unwatch)
        std::exchange(core->unwatch, {})();
    core->stopTick();
    // The keys are copied because emptyBin erases from the map this loop would otherwise be
    // walking.
    const QList<qint64> binnedChats = core->binned.keys();
    for (const qint64 chat : binnedChats)
        core->emptyBin(chat);
    if (const std::shared_ptr<VoiceRecorder> recorder = std::exchange(core->recorder, {}))
        detach(recorder->dispose(), "voice: recorder close");
    core->chat.reset();
    core->phase = RecPhase::none;
    // Releases whatever the callback captured, even while a running coroutine still keeps the core
    // alive.
    core->changed = {};
}

} // namespace doz
