#pragma once

// The composer's voice port over the app's recording session and voice queue.

#include "conversation/ui/composer_voice.h"

#include <QHash>
#include <QList>

#include <memory>

namespace doz {

class AppState;
struct OutboxEntry;

class SessionComposerVoice final : public ComposerVoice {
    Q_OBJECT
public:
    explicit SessionComposerVoice(AppState &state);
    ~SessionComposerVoice() override;

    std::optional<qint64> recordingChat() const override;
    RecPhase phase() const override;
    bool holdsClip(qint64 chatId) const override;
    QCoro::Task<bool> start(qint64 chatId, bool locked) override;
    QCoro::Task<std::optional<VoiceClip>> finish() override;
    std::optional<VoiceClip> takeHeld(qint64 chatId) override;
    void putBack(qint64 chatId, VoiceClip clip) override;
    void bin(qint64 chatId, VoiceClip clip) override;
    bool undoBin(qint64 chatId) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    void stopToReview() override;
    RecordBarView *makeRecordBar(qint64 chatId, bool wide, RecordBarActions actions) override;

    // No voice chat with the assistant exists yet.
    bool voiceChatBusy() const override { return false; }
    void pausePlayback() override;
    void stopVoicePreview() override;
    QCoro::Task<VoiceOutboxRef> sendVoiceClip(qint64 chatId, VoiceClip clip, std::optional<qint64> replyTo,
                                              bool retryTemporary) override;

private:
    VoiceClip _toPort(const RecordedClip &clip);
    RecordedClip _fromPort(const VoiceClip &clip) const;
    void _followEntries();

    AppState &_state;
    // The whole clip behind each clip the composer holds (it sees only path and length).
    QHash<QString, RecordedClip> _clips;
    QList<std::pair<std::weak_ptr<VoiceOutboxEntry>, std::shared_ptr<const OutboxEntry>>> _followed;
};

} // namespace doz
