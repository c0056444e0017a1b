#pragma once

// The one recording of the app, tied to the chat it was started in. A recording stopped for review
// (another chat started one, the window went away, the microphone was lost, 15 minutes passed) is
// held per chat until it is sent or binned; a binned clip can be had back for 5 s before its file
// goes. Whoever takes a clip out owns its file.

#include "base/pending.h"
#include "voice/voice_recorder.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// The phase of the running recording; none when nothing records.
enum class RecPhase { none, holding, locked, paused };

// Why the microphone gave no usable recording.
enum class MicFault { denied, missingTools, noDevice, lost, empty };

class VoiceSession {
public:
    using Changed = std::function<void()>;

    static constexpr qint64 kMinClipMs = 500;
    static constexpr qint64 kMaxClipMs = 15 * 60 * 1000;
    static constexpr qint64 kUndoMs = 5000;
    static constexpr qint64 kTickMs = 50;
    static constexpr qint64 kCloseStepMs = 3000;
    static constexpr qint64 kCloseLimitMs = 2 * kCloseStepMs;

    // inputs: the microphone registry, which outlives the session; none where the device choice is
    // off (the system default input records then).
    explicit VoiceSession(MicInputs *inputs = nullptr);
    ~VoiceSession();
    VoiceSession(const VoiceSession &) = delete;
    VoiceSession &operator=(const VoiceSession &) = delete;

    void setOnChanged(Changed changed);

    std::optional<qint64> chat() const;
    RecPhase phase() const;
    bool holds(qint64 chat) const;
    // The fault to show, and the chat it belongs to.
    std::optional<MicFault> fault() const;
    std::optional<qint64> faultChat() const;
    void clearFault();
    // Recording time of the running recording.
    std::chrono::milliseconds elapsed() const;
    // The running recording (its levels feed the live wave), or none.
    std::shared_ptr<const VoiceRecorder> recorder() const;
    // The chat's held clip, left where it is; none when there is none.
    const RecordedClip *heldClip(qint64 chat) const;

    // Answers whether recording runs in chat; another chat's recording is held for review first.
    QCoro::Task<bool> start(qint64 chat, bool locked);
    // A held recording becomes hands-free.
    void lock();
    // Ends the running recording for sending, with its chat: none under 500 ms or when nothing
    // usable was recorded.
    QCoro::Task<std::optional<std::pair<qint64, RecordedClip>>> finish();
    // Ends the running recording and holds it for its chat.
    QCoro::Task<> stopToReview();
    // Ends a held recording let go under 500 ms; true when it did (nothing is kept then).
    QCoro::Task<bool> releasedEarly();
    // The chat's held clip, its running recording stopped for review first; the clip stays held.
    QCoro::Task<std::optional<RecordedClip>> settle(qint64 chat);
    QCoro::Task<> pause();
    QCoro::Task<> resume();

    std::optional<RecordedClip> takeHeld(qint64 chat);
    void putBack(qint64 chat, RecordedClip clip);
    void bin(qint64 chat, RecordedClip clip);
    bool undoBin(qint64 chat);

    // Sign-out: ends everything and deletes every clip file the session knows, waiting for
    // alongside too; a recorder that will not close holds it up for 6 s at most.
    QCoro::Task<> reset(Pending alongside = {});
    // Ends the session for good: nothing is told afterwards. Held clips keep their files.
    void dispose();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace doz
