/*
 * Lets the composer record, review and send voice clips without knowing the app state: it sees the
 * abstract port, and this class carries the calls over. The port adds no state of its own beyond a
 * reference to the app state.
 */
#pragma once

// The composer's voice port over the app's recording session and voice queue.

#include "parts/ui/composer_voice.h"

namespace doz {

class AppState;

class SessionComposerVoice final : public ComposerVoice {
    Q_OBJECT
public:
    // The state is kept by reference, so it must outlive this port.
    explicit SessionComposerVoice(AppState &state);
    ~SessionComposerVoice() override;

    std::optional<qint64> recordingChat() const override;
    RecPhase phase() const override;
    bool holdsClip(qint64 chatId) const override;
    QCoro::Task<bool> start(qint64 chatId, bool locked) override;
    // Empty when the session had nothing to give.
    QCoro::Task<std::optional<RecordedClip>> finish() override;
    std::optional<RecordedClip> takeHeld(qint64 chatId) override;
    void putBack(qint64 chatId, RecordedClip clip) override;
    void bin(qint64 chatId, RecordedClip clip) override;
    bool undoBin(qint64 chatId) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    void stopToReview() override;
    void lock() override;
    QCoro::Task<bool> releasedEarly() override;
    std::optional<MicFault> fault() const override;
    std::optional<qint64> faultChat() const override;
    void clearFault() override;
    // Returns a new bar with no parent; ownership passes to the caller.
    RecordBarView *makeRecordBar(qint64 chatId, bool wide) override;

    // A voice chat with the assistant runs or starts.
    bool voiceChatBusy() const override;
    void pausePlayback() override;
    void stopVoicePreview() override;
    // The clip is taken by value: a caller that moves it in no longer has it to put back.
    QCoro::Task<std::shared_ptr<const OutboxEntry>>
    sendVoiceClip(qint64 chatId, RecordedClip clip, std::optional<qint64> replyTo, bool retryTemporary) override;

private:
    AppState &_state;
};

} // namespace doz
