#pragma once

// The voice queue sends the signed-in account's voice outbox: each chat's entries strictly one after
// the other (different chats in parallel), every attempt under a time limit that grows with the
// clip, an old entry looked up on the server before it is sent again, temporary failures retried
// after a growing pause, final ones left for the user. It knows nothing of the server: the app state
// hands it the few callbacks below.

#include "api/abort_signal.h"
#include "voice/voice_outbox.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

struct ChatMessage;
struct RecordedClip;

// 16 lower-case hexadecimal digits from the secure random source: the client id of a voice message
// and the random part of the client ids of text sends.
QString newVoiceClientId();

// An attempt or a look-up ran out of time; what() names which ("voice upload", "voice look-up").
class VoiceTimedOut : public std::runtime_error {
public:
    explicit VoiceTimedOut(const char *what) : std::runtime_error(what) {}
};

// Everything the queue needs from outside.
class VoiceQueueHooks {
public:
    virtual ~VoiceQueueHooks();
    // One upload of the entry; cut fires when the queue wants it stopped (time limit, echo,
    // sign-out, account erased). The entry may be changed by the callee (a stored upload's state).
    virtual QCoro::Task<ChatMessage> send(std::shared_ptr<OutboxEntry> entry, AbortSignal cut) = 0;
    // The copy the server already has of the entry, or none.
    virtual QCoro::Task<std::optional<ChatMessage>> findSent(std::shared_ptr<OutboxEntry> entry) = 0;
    // Show and withdraw the entry's pending message. retryMode: a clip just added asked to be sent
    // under a retry (never for an entry that comes back).
    virtual void stage(OutboxEntry &entry, bool retryMode) = 0;
    virtual void unstage(const OutboxEntry &entry) = 0;
    // The entry ended: with the server's copy, or none (found deleted, echoed, erased).
    virtual void delivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message) = 0;
    // Something the user can see changed.
    virtual void changed() = 0;
    // The time limit of one attempt, in ms.
    virtual qint64 attemptLimit(const OutboxEntry &entry) = 0;
    // Ends when the entry may leave, after what its chat sent before it: the attempt's time limit
    // runs from there, not while it waits. At once unless the state says otherwise.
    virtual QCoro::Task<> turn(std::shared_ptr<OutboxEntry> entry);
};

struct VoiceQueueSettings {
    qint64 lookupAfterMs = 540'000;
    qint64 lookupLimitMs = 320'000;
    QList<qint64> backoffMs = {3'000, 10'000, 30'000, 60'000};
    // Deletes a clip file; deleteVoiceClip unless a test says otherwise.
    std::function<QCoro::Task<>(QString path)> deleteClip;
};

struct VoiceAddOptions {
    bool voiceMode = false;
    std::optional<qint64> replyTo;
    bool person = false;
    // Sent under a retry that keeps it through temporary failures.
    bool retryMode = false;
};

class VoiceQueue {
public:
    using EntryRef = std::shared_ptr<const OutboxEntry>;

    // Neither is owned; both outlive the queue. Time comes from the engine clock.
    VoiceQueue(VoiceQueueHooks *hooks, VoiceOutboxStore *store, VoiceQueueSettings settings = {});
    ~VoiceQueue(); // closes
    VoiceQueue(const VoiceQueue &) = delete;
    VoiceQueue &operator=(const VoiceQueue &) = delete;

    QCoro::Task<EntryRef> add(qint64 account, qint64 chat, RecordedClip clip, VoiceAddOptions options = {});
    void kick(bool again = false);
    // True when the message (an own message from the live socket) ended an entry.
    bool echoed(const ChatMessage &message);
    void discard(const QString &clientId, qint64 undoWindowMs);
    // A sending entry whose send was called off counts as failed from now on, so that it can be
    // discarded at once; the send's own end then finds it gone.
    void failSending(const QString &clientId);
    void undo(const QString &clientId);
    void retry(const QString &clientId);
    void dropChat(qint64 chat);
    void signedOut();
    QCoro::Task<> eraseAccount(qint64 account);
    QCoro::Task<> restore(qint64 account);
    void close();

    EntryRef byClientId(const QString &clientId) const;
    // The account's entries in order.
    QList<EntryRef> entries() const;
    std::optional<qint64> account() const;
    // Chats whose send run is active.
    bool running(qint64 chat) const;
    bool binned(const QString &clientId) const;
    bool backoffPending() const;

    // The time limit of one upload of the entry before retry-mode allowances, in ms.
    static qint64 uploadPatience(const OutboxEntry &entry);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

// What an unsent voice message says under its bubble.
QString voiceOutboxProblem(const OutboxEntry &entry);

} // namespace doz
