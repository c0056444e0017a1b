/*
 * Supplies the voice session that stands in when a composer has none: queries answer empty or
 * false and commands do nothing, so callers need no null check. Only sending a clip fails loudly.
 * The base class's default for the record bar is here too.
 */
#include "parts/ui/composer_voice.h"

#include <stdexcept>

namespace doz {

namespace {

// The session while no voice subsystem is plugged in: nothing records and nothing is held.
class InertVoice final : public ComposerVoice {
public:
    std::optional<qint64> recordingChat() const override { return std::nullopt; }
    RecPhase phase() const override { return RecPhase::none; }
    bool holdsClip(qint64) const override { return false; }
    QCoro::Task<bool> start(qint64, bool) override { co_return false; }
    QCoro::Task<std::optional<RecordedClip>> finish() override { co_return std::nullopt; }
    std::optional<RecordedClip> takeHeld(qint64) override { return std::nullopt; }
    // The clip arrives by value and is not kept, so a later takeHeld still answers none.
    void putBack(qint64, RecordedClip) override {}
    void bin(qint64, RecordedClip) override {}
    bool undoBin(qint64) override { return false; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> resume() override { co_return; }
    void stopToReview() override {}
    void lock() override {}
    QCoro::Task<bool> releasedEarly() override { co_return false; }
    std::optional<MicFault> fault() const override { return std::nullopt; }
    std::optional<qint64> faultChat() const override { return std::nullopt; }
    void clearFault() override {}
    bool voiceChatBusy() const override { return false; }
    void pausePlayback() override {}
    void stopVoicePreview() override {}
    QCoro::Task<std::shared_ptr<const OutboxEntry>> sendVoiceClip(qint64, RecordedClip, std::optional<qint64>,
                                                                  bool) override
    {
        throw std::runtime_error("no voice queue");
        // Never reached, but the co_return makes this function a coroutine: the throw above is
        // stored in the task and surfaces at co_await instead of leaving the call itself.
        co_return std::shared_ptr<const OutboxEntry>();
    }
};

} // namespace

ComposerVoice::~ComposerVoice() = default;

RecordBarView *ComposerVoice::makeRecordBar(qint64, bool)
{
    return nullptr;
}

ComposerVoice &ComposerVoice::inert()
{
    // Built on the first call and shared by every caller afterwards.
    static InertVoice inert;
    return inert;
}

} // namespace doz
