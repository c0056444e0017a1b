#include "voice/voice_session.h"

#include "base/copied.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "engine/clock.h"
#include "voice/clip_files.h"

#include <exception>
#include <typeinfo>
#include <utility>

namespace doz {

struct VoiceSession::Core {
    VoiceRecorder::Input input;
    Changed changed;
    std::shared_ptr<VoiceRecorder> recorder;
    std::optional<qint64> chat;
    RecPhase phase = RecPhase::none;
    QHash<qint64, RecordedClip> held;
    struct Binned {
        qint64 chat = 0;
        RecordedClip clip;
        TimerId timer = 0;
    };
    std::optional<Binned> binned;
    TimerId tick = 0;
    std::optional<MicFault> fault;
    std::optional<qint64> faultChat;
    // Bumped by every reset: work begun before it drops what it gets.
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
        stopTick();
        recorder.reset();
        chat.reset();
        phase = RecPhase::none;
    }
    void dropBinned()
    {
        if (!binned)
            return;
        Clock::current().cancel(binned->timer);
        detach(deleteVoiceClip(binned->clip.path), "voice: binned clip delete");
        binned.reset();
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
        if (old != held.constEnd() && old->path != clip.path)
            detach(deleteVoiceClip(old->path), "voice: replaced clip delete");
        held.insert(forChat, std::move(clip));
    }
};

namespace {

// Ends the running recording; the clip when one came and the session was not reset meanwhile.
QCoro::Task<std::optional<RecordedClip>> endRecording(std::shared_ptr<VoiceSession::Core> core, qint64 *endedChat)
{
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || !core->chat)
        co_return std::nullopt;
    *endedChat = *core->chat;
    const quint64 generation = core->generation;
    const bool shortOne = recorder->elapsed().count() < VoiceSession::kMinClipMs;
    core->clearRecording();
    core->notify();
    std::optional<RecordedClip> clip;
    try {
        clip = co_await recorder->stop();
    } catch (const std::exception &) {
        debugPrint(QStringLiteral("voice: stop failed"));
    }
    co_await recorder->dispose();
    if (clip && (generation != core->generation || core->disposed)) {
        co_await deleteVoiceClip(clip->path);
        co_return std::nullopt;
    }
    if (!clip && !shortOne && generation == core->generation && !core->disposed)
        core->setFault(*endedChat, MicFault::empty);
    co_return clip;
}

QCoro::Task<> reviewNow(std::shared_ptr<VoiceSession::Core> core)
{
    qint64 chat = 0;
    std::optional<RecordedClip> clip = co_await endRecording(core, &chat);
    if (!clip)
        co_return;
    core->hold(chat, std::move(*clip));
    core->notify();
}

} // namespace

VoiceSession::VoiceSession(VoiceRecorder::Input input) : _core(std::make_shared<Core>())
{
    _core->input = std::move(input);
}

VoiceSession::~VoiceSession()
{
    _core->disposed = true;
    _core->stopTick();
    if (_core->binned)
        Clock::current().cancel(_core->binned->timer);
    if (const std::shared_ptr<VoiceRecorder> recorder = _core->recorder)
        detach(
            [](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
                co_await r->cancel();
                co_await r->dispose();
            }(recorder),
            "voice: recorder close");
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
    const auto found = _core->held.constFind(chat);
    return found == _core->held.constEnd() ? nullptr : &*found;
}

QCoro::Task<std::optional<RecordedClip>> VoiceSession::settle(qint64 chat)
{
    const std::shared_ptr<Core> core = _core;
    if (core->chat == chat && core->recorder)
        co_await reviewNow(core);
    const auto found = core->held.constFind(chat);
    if (found == core->held.constEnd())
        co_return std::nullopt;
    co_return copied(*found);
}

QCoro::Task<bool> VoiceSession::start(qint64 chat, bool locked)
{
    const std::shared_ptr<Core> core = _core;
    if (core->chat == chat && core->phase != RecPhase::none)
        co_return true;
    if (core->chat)
        co_await reviewNow(core);
    if (core->disposed || core->chat)
        co_return false;
    const quint64 generation = core->generation;
    if (core->faultChat == chat) {
        core->fault.reset();
        core->faultChat.reset();
    }
    auto recorder = std::make_shared<VoiceRecorder>(core->input);
    std::weak_ptr<Core> weak = core;
    recorder->setOnLost([weak, raw = recorder.get(), chat](const RecorderError &) {
        // A lost microphone keeps what was recorded for review.
        const std::shared_ptr<Core> owner = weak.lock();
        if (!owner || owner->recorder.get() != raw)
            return;
        detach(
            [](std::shared_ptr<Core> core, qint64 forChat) -> QCoro::Task<> {
                const quint64 generation = core->generation;
                co_await reviewNow(core);
                if (!core->disposed && generation == core->generation && core->held.contains(forChat))
                    core->setFault(forChat, MicFault::lost);
            }(owner, chat),
            "voice: review after loss");
    });
    core->recorder = recorder;
    core->chat = chat;
    core->phase = locked ? RecPhase::locked : RecPhase::holding;
    std::optional<MicFault> failed;
    try {
        co_await recorder->start();
    } catch (const MicDenied &) {
        failed = MicFault::denied;
    } catch (const RecorderError &e) {
        debugPrint(QStringLiteral("voice: the microphone would not open (%1)").arg(QString::fromStdString(e.type())));
        failed = isMissingRecorderTool(QString::fromStdString(e.type()) + QLatin1Char(' ')
                                       + QString::fromUtf8(e.what()))
                     ? MicFault::missingTools
                     : MicFault::noDevice;
    } catch (const std::exception &e) {
        debugPrint(
            QStringLiteral("voice: the microphone would not open (%1)").arg(QString::fromUtf8(typeid(e).name())));
        failed = isMissingRecorderTool(QString::fromUtf8(e.what())) ? MicFault::missingTools : MicFault::noDevice;
    }
    if (failed) {
        detach(recorder->dispose(), "voice: failed recorder close");
        if (!core->disposed && core->recorder == recorder) {
            core->clearRecording();
            core->setFault(chat, *failed);
        }
        co_return false;
    }
    if (core->disposed || generation != core->generation || core->recorder != recorder) {
        co_await recorder->cancel();
        co_await recorder->dispose();
        co_return false;
    }
    core->tick = Clock::current().repeating(kTickMs, nullptr, [weak, raw = recorder.get()] {
        const std::shared_ptr<Core> owner = weak.lock();
        if (!owner || owner->recorder.get() != raw)
            return;
        if (raw->elapsed().count() >= kMaxClipMs)
            detach(reviewNow(owner), "voice: review at the limit");
        else
            owner->notify();
    });
    core->notify();
    co_return true;
}

QCoro::Task<std::optional<RecordedClip>> VoiceSession::stopForSend()
{
    const std::shared_ptr<Core> core = _core;
    qint64 chat = 0;
    std::optional<RecordedClip> clip = co_await endRecording(core, &chat);
    if (clip && clip->durationMs < kMinClipMs) {
        co_await deleteVoiceClip(clip->path);
        co_return std::nullopt;
    }
    co_return clip;
}

QCoro::Task<> VoiceSession::stopToReview()
{
    co_await reviewNow(_core);
}

QCoro::Task<> VoiceSession::pause()
{
    const std::shared_ptr<Core> core = _core;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || core->phase == RecPhase::paused)
        co_return;
    bool failed = false;
    try {
        co_await recorder->pause();
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        // A recorder that cannot pause keeps what it has for review.
        co_await reviewNow(core);
        co_return;
    }
    if (core->recorder == recorder) {
        core->phase = RecPhase::paused;
        core->notify();
    }
}

QCoro::Task<> VoiceSession::resume()
{
    const std::shared_ptr<Core> core = _core;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    if (!recorder || core->phase != RecPhase::paused)
        co_return;
    bool failed = false;
    try {
        co_await recorder->resume();
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        co_await reviewNow(core);
        co_return;
    }
    if (core->recorder == recorder) {
        core->phase = RecPhase::locked;
        core->notify();
    }
}

std::optional<RecordedClip> VoiceSession::takeHeld(qint64 chat)
{
    const auto found = _core->held.find(chat);
    if (found == _core->held.end())
        return std::nullopt;
    RecordedClip clip = *found;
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
    _core->dropBinned();
    std::weak_ptr<Core> weak = _core;
    const TimerId timer = Clock::current().singleShot(kUndoMs, nullptr, [weak] {
        if (const std::shared_ptr<Core> owner = weak.lock()) {
            owner->binned->timer = 0;
            owner->dropBinned();
            owner->notify();
        }
    });
    _core->binned = Core::Binned{chat, std::move(clip), timer};
    _core->notify();
}

bool VoiceSession::undoBin(qint64 chat)
{
    if (!_core->binned || _core->binned->chat != chat)
        return false;
    Clock::current().cancel(_core->binned->timer);
    RecordedClip clip = _core->binned->clip;
    _core->binned.reset();
    _core->hold(chat, std::move(clip));
    _core->notify();
    return true;
}

QCoro::Task<> VoiceSession::reset()
{
    const std::shared_ptr<Core> core = _core;
    ++core->generation;
    const std::shared_ptr<VoiceRecorder> recorder = core->recorder;
    core->clearRecording();
    core->dropBinned();
    core->fault.reset();
    core->faultChat.reset();
    const QHash<qint64, RecordedClip> held = std::exchange(core->held, {});
    core->notify();
    for (const RecordedClip &clip : held)
        co_await deleteVoiceClip(clip.path);
    if (!recorder)
        co_return;
    // A recorder that never closes must not hold up the sign-out.
    const Pending closing = Pending::of([](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
        co_await r->cancel();
        co_await r->dispose();
    }(recorder));
    std::exception_ptr failure;
    try {
        co_await closing.within(kCloseLimitMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        debugPrint(QStringLiteral("voice: native close failed (%1)").arg(failureTypeName(failure)));
    if (const QString path = recorder->path(); !path.isEmpty())
        co_await deleteVoiceClip(path);
}

} // namespace doz
