#pragma once

// The voice concern: what the app's sound lives on for as long as the state object, here the
// microphone and speaker registry (registered as the process-wide one while this state lives), the
// count of the speaker's users, the voice outbox with its retry markers, and the voice queue that
// sends it (voice_sending.cpp).

#include "base/serial_chain.h"
#include "base/value_notifier.h"
#include "models/chat_message.h"
#include "state/concern.h"
#include "state/state.h"
#include "voice/read_aloud.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AudioDevices;
class AppAudioOutput;
class VoiceOutboxStore;
class VoiceRetryStore;
class VoiceQueue;
class VoiceSession;
class VoiceQueueHooks;
class AbortSignal;
class Api;
class IncomingFile;
class SendRetry;
struct HistoryPage;
struct OutboxEntry;
struct RecordedClip;
struct VoiceRetryAttempt;
struct PlaySource;
struct Playable;
class VoicePlayer;

class VoiceState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit VoiceState(AppState &app);
    ~VoiceState();

    AudioDevices &audioDevices() const { return *_audioDevices; }
    AppAudioOutput &audioOutput() const { return *_audioOutput; }
    VoiceOutboxStore &voiceOutbox() const { return *_voiceOutbox; }
    // Made on first use, over the outbox and the secure store.
    VoiceRetryStore &voiceRetryStore();
    // Made on first use.
    VoiceQueue &voiceQueue();
    // The app's one recording and the clips held for review; made on first use.
    VoiceSession &session();
    // The recording's every change (start, phase, each 50 ms tick, end); the composer's port and
    // the device meter follow it.
    ValueSignal recordingChanged;

    // Queues a recorded clip of the chat: it shows at once as a pending voice message and goes on
    // the chat's send chain. Fails before anything is queued for a group without group file sends
    // and when nobody is signed in.
    QCoro::Task<std::shared_ptr<const OutboxEntry>> sendVoiceClip(qint64 chat, RecordedClip clip,
                                                                  std::optional<qint64> replyTo = std::nullopt,
                                                                  bool retryTemporary = false, bool voiceMode = false);
    // The outbox entry behind a pending voice message, or none.
    std::shared_ptr<const OutboxEntry> outboxFor(const ChatMessage &message) const;

    // ---- Unsent voice messages ----
    // Whether the pending voice message may go: not while it is sending, unless a send retry runs
    // for it and no fallback file send of it may be writing.
    bool canDiscardVoice(const ChatMessage &message) const;
    // Whether a send retry runs for the pending voice message.
    bool voiceRetryActive(const ChatMessage &message) const;
    // Takes the pending voice message out of the queue, kept for undoFor ms (0: at once); the entry
    // taken, or none when it may not go.
    std::shared_ptr<const OutboxEntry> discardVoice(const ChatMessage &message, qint64 undoForMs = 5'000);
    // Puts a discarded entry back in its place: sent again, or failed when it needed the user.
    QCoro::Task<> undoDiscardVoice(std::shared_ptr<const OutboxEntry> entry);
    // The user's "Gửi lại": the entry waits again (in retry mode with a new window).
    QCoro::Task<> retryVoice(ChatMessage message);

    // ---- Transcripts (voice_transcripts.cpp) ----
    // Asks the chat's home to transcribe the voice message again; its answer is merged. Nothing for a
    // pending message. Server errors reach the caller and change nothing.
    QCoro::Task<> retryTranscript(ChatMessage message);
    // Replaces the transcript of an own voice message the server has; its answer is merged.
    QCoro::Task<> editTranscript(ChatMessage message, QString text);
    // After a conversation screen went: once no screen of the chat is open, a transcript editor of
    // that chat closes and drops its draft. Editors of other chats stay.
    void closeVoiceEditing(qint64 chatId);
    // The one transcript being edited ("<chat>:<message>"), or none; and the drafts by that key.
    ValueNotifier<std::optional<QString>> transcriptEditing;
    QHash<QString, QString> transcriptDrafts;
    // ---- Playback (voice_player_state.cpp) ----
    // The app's one player, made on first use.
    VoicePlayer &voicePlayer();
    VoicePlayer *voicePlayerIfMade() const { return _player.get(); }
    // A pending message plays from its clip in the outbox, any other from its chat's home server.
    QCoro::Task<PlaySource> voiceSourceFor(Playable item);
    QCoro::Task<PlaySource> audioSourceFor(Playable item);
    // The chat's lowest loaded unheard voice message after the item's; none in a person chat.
    std::optional<Playable> nextUnheard(const Playable &item) const;
    void _heardVoice(const Playable &item);
    // A loading item stops, a playing one pauses (a recording starts).
    void pausePlayback();
    // A clip under review stops playing (it is sent, binned or recording goes on).
    void stopVoicePreview();
    // Sign-out: the places are forgotten and the player stops within 3 s, else it is dropped and
    // disposed (within 3 s more), so that the next use makes a new one.
    QCoro::Task<> _stopVoicePlayerForSignOut();
    void _stopPlaybackOf(qint64 chatId, const QSet<qint64> &ids);
    // The reading that plays goes on at this rate.
    void setSpeechRate(double rate);

    static constexpr qint64 kPlayerStopLimitMs = 3000;

    // ---- Reading aloud (read_aloud.cpp) ----
    // Reads the bot's message aloud on the player, at the account's "tts_rate", from the segment
    // where its last reading failed (its failed mark goes). Nothing while a recording is held.
    QCoro::Task<> speak(ChatMessage message);
    // Whether the read-aloud action is offered: reading aloud is on for the account, the message is
    // the bot's, sent, of no special kind and not blank, in a bot chat (neither group nor person),
    // and the server has not said it has nothing to read.
    bool canSpeak(const ChatMessage &message) const;
    // The message's last reading failed.
    bool speechFailed(const ChatMessage &message) const;
    // Counts every change of the failed marks; the read-aloud buttons listen to it.
    ValueNotifier<int> speechMarks;
    // The player's plan of a reading: started on the chat's home with the account's voice; a
    // refused voice ("giọng") is tried once more as its gender.
    QCoro::Task<SpeechPlan> _speechPlan(Playable item);
    // A reading failed: the records are marked and the notice for the user is posted.
    void _speechError(const Playable &item, std::exception_ptr error);
    // "{name} · {subtitle}" of the voice the list chooses for the id (the built-in default else).
    QString voiceLabel(const QString &voiceId) const;
    // The name of the voice (the server's list, then the built-in one), else the id itself.
    QString voiceName(const QString &voiceId) const;
    // Who a played message is from: "Bạn" for the user's own, else the sender's or the chat's name.
    QString voiceSender(const ChatMessage &message) const;

    // ---- The queue's side in the state ----
    void _stageVoice(OutboxEntry &entry, bool retryMode);
    void _unstageVoice(const OutboxEntry &entry);
    void _voiceDelivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message);
    void _voiceChanged();
    qint64 _voiceAttemptLimit(const OutboxEntry &entry);
    QCoro::Task<ChatMessage> _sendQueuedVoice(std::shared_ptr<OutboxEntry> entry, AbortSignal cut);
    QCoro::Task<std::optional<ChatMessage>> _findSentVoice(std::shared_ptr<OutboxEntry> entry);
    // A group entry while the account has no group file sends: failed for the user; true then.
    bool _holdUnsupportedGroupVoice(OutboxEntry &entry);
    // The chat was deleted with its bot: its queued clips go.
    void _botChatDeleted(qint64 chat);

    // One plain attempt, in its turn on the chat's send chain.
    QCoro::Task<ChatMessage> _plainVoiceTurn(std::shared_ptr<OutboxEntry> entry, AbortSignal cut);
    // The entry's turn on its chat's send chain, taken when it holds none. The entry takes it when
    // it is staged and keeps it through every attempt and pause until it is sent, let go or failed
    // for the user, so that the chat's later sends never overtake a clip that is still trying.
    std::shared_ptr<SerialChain::Turn> _voiceTurn(const OutboxEntry &entry);
    // Ends the turns of the entries that stopped trying.
    void _releaseVoiceTurns();
    // Ends when every step the chat's chain took before the entry's turn has ended.
    QCoro::Task<> _awaitVoiceTurn(std::shared_ptr<OutboxEntry> entry);
    // Runs one attempt's step in the entry's turn.
    QCoro::Task<> _inVoiceTurn(std::shared_ptr<OutboxEntry> entry, std::function<QCoro::Task<>()> step);

    // ---- Retry mode: composer clips of chats that keep and retry their sends ----
    // A message that a send retry or a fallback file send brought after its attempt was given up.
    void _lateVoice(std::shared_ptr<OutboxEntry> entry, const ChatMessage &message);
    // A live socket or the network came back, or the app returned to the front: paused send
    // retries go at once.
    void _wakeVoiceRetries();
    // The stored upload moved: the entry's retry window starts again.
    void _voiceStoreProgress(const OutboxEntry &entry);
    // What is left of the entry's retry window (started now when it has none), in ms.
    qint64 _voiceRetryRemaining(const OutboxEntry &entry);
    // The turn of one retry-mode send on the chat's send chain, and one try of it.
    QCoro::Task<ChatMessage> _retryVoiceTurn(std::shared_ptr<VoiceRetryAttempt> attempt);
    QCoro::Task<ChatMessage> _retryVoiceTry(std::shared_ptr<VoiceRetryAttempt> attempt);

    struct VoiceFailure {
        std::shared_ptr<OutboxEntry> entry;
        std::exception_ptr error;
    };
    // The session's part: the sends in retry mode and the marks of the readings; they go with the
    // session.
    struct Fields {
        // All by client id. The live send retry of the entry's current send or look-up.
        QHash<QString, std::shared_ptr<SendRetry>> voiceRetries;
        // The error of the entry's last failed send or look-up in retry mode: it waits for the user.
        QHash<QString, VoiceFailure> voiceFailures;
        // When the entry's retry window ends (engine clock, ms since the epoch).
        QHash<QString, qint64> voiceDeadlines;
        // Fallback file sends of the entry whose request may be writing, and a marker of the newest.
        QHash<QString, int> voiceWrites;
        QHash<QString, std::shared_ptr<int>> voiceWriteToken;
        // Entries that come back failed when staged (an undone discard of an entry that needed the
        // user).
        QSet<QString> voiceKeptFailed;
        // The turn of its chat's send chain that each entry still trying holds.
        QHash<QString, std::shared_ptr<SerialChain::Turn>> voiceTurns;
        // By message key: readings that failed, messages with nothing to read, and the segment
        // where each failed reading stopped.
        RecentKeys _failedReadings;
        RecentKeys _nothingToRead;
        RecentSegments _failedSegments;
    };
    Fields &_s();
    const Fields &_s() const;

signals:
    // The voice queue's entries changed: one was added, went, finished, failed or lost its reply.
    void queueChanged();
    // One of the queue's clips was delivered (the server's copy, or none).
    void voiceDelivered(const QString &clientId, const std::optional<doz::ChatMessage> &message);

private:
    QCoro::Task<ChatMessage> _sendStoreVoice(Api &api, std::shared_ptr<OutboxEntry> entry,
                                             std::shared_ptr<IncomingFile> file, AbortSignal cut,
                                             std::function<void()> check, bool automatic = false);
    QCoro::Task<ChatMessage> _retryVoiceSend(std::shared_ptr<OutboxEntry> entry, AbortSignal cut);
    QCoro::Task<std::optional<ChatMessage>> _retryVoiceLookup(std::shared_ptr<OutboxEntry> entry);
    // Records a retry-mode failure of a live entry of the queue and sets its held marker (whose
    // own failure it throws).
    QCoro::Task<> _holdFailedVoice(std::shared_ptr<OutboxEntry> entry, std::exception_ptr failure);
    // The newest own voice message of the page that is this entry's copy (dated at most a minute
    // before its first try), or none.
    static std::optional<ChatMessage> sentVoiceIn(const HistoryPage &page, const OutboxEntry &entry);

    std::unique_ptr<AudioDevices> _audioDevices;
    std::unique_ptr<AppAudioOutput> _audioOutput;
    std::unique_ptr<VoiceOutboxStore> _voiceOutbox;
    std::unique_ptr<VoiceRetryStore> _voiceRetryStore;
    std::unique_ptr<VoiceQueueHooks> _queueHooks;
    std::unique_ptr<VoiceQueue> _voiceQueue;
    std::unique_ptr<VoiceSession> _session;
    std::unique_ptr<VoicePlayer> _player;
    // A sign-out forgot the places: players made later do not read them.
    bool _placesForgotten = false;
};

} // namespace doz
