#pragma once

// The voice concern: what the app's sound lives on for as long as the state object, here the
// microphone and speaker registry (registered as the process-wide one while this state lives), the
// count of the speaker's users, the voice outbox with its retry markers, and the voice queue that
// sends it (voice_sending.cpp).

#include "state/concern.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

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
struct ChatMessage;
struct OutboxEntry;
struct RecordedClip;
struct PlaySource;
struct Playable;
class VoicePlayer;

class VoiceState : public StateConcern {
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

    // Queues a recorded clip of the chat: it shows at once as a pending voice message and goes on
    // the chat's send chain. Fails before anything is queued for a group without group file sends
    // and when nobody is signed in.
    QCoro::Task<std::shared_ptr<const OutboxEntry>> sendVoiceClip(qint64 chat, RecordedClip clip,
                                                                  std::optional<qint64> replyTo = std::nullopt,
                                                                  bool retryTemporary = false, bool voiceMode = false);
    // The outbox entry behind a pending voice message, or none.
    std::shared_ptr<const OutboxEntry> outboxFor(const ChatMessage &message) const;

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

    static constexpr qint64 kPlayerStopLimitMs = 3000;

    // ---- The queue's side in the state ----
    void _stageVoice(OutboxEntry &entry);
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

    // Set only while sendVoiceClip adds an entry that is to be sent in retry mode.
    bool voiceRetryNext = false;

private:
    QCoro::Task<ChatMessage> _sendStoreVoice(Api &api, std::shared_ptr<OutboxEntry> entry, QByteArray bytes,
                                             AbortSignal cut);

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
