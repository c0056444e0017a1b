/*
 * Holds the one voice session the app uses and a fallback for when none is installed. current()
 * returns the installed session or a shared inert one, so callers always get a usable object and
 * need no null check.
 */
#include "conversation/ui/composer_voice.h"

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
    QCoro::Task<std::optional<VoiceClip>> finish() override { co_return std::nullopt; }
    std::optional<VoiceClip> takeHeld(qint64) override { return std::nullopt; }
    void putBack(qint64, VoiceClip) override {}
    void bin(qint64, VoiceClip) override {}
    bool undoBin(qint64) override { return false; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> resume() override { co_return; }
    void stopToReview() override {}
    bool voiceChatBusy() const override { return false; }
    void pausePlayback() override {}
    void stopVoicePreview() override {}
    QCoro::Task<VoiceOutboxRef> sendVoiceClip(qint64, VoiceClip, std::optional<qint64>, bool) override
    {
        // Thrown inside a coroutine, the error reaches the caller on awaiting the task. The
        // co_return below it is never reached but makes this function a coroutine.
        throw std::runtime_error("no voice queue");
        co_return VoiceOutboxRef();
    }
};

// Not owned: whoever installs a session keeps it alive.
ComposerVoice *installed = nullptr;

} // namespace

ComposerVoice::~ComposerVoice()
{
    // Only the session in use clears the pointer, so destroying a replaced one leaves its
    // successor installed.
    if (installed == this)
        installed = nullptr;
}

RecordBarView *ComposerVoice::makeRecordBar(qint64, bool, RecordBarActions)
{
    // A session that doesn't override this offers no bar, so the result can be null.
    return nullptr;
}

ComposerVoice &ComposerVoice::current()
{
    static InertVoice inert;
    return installed ? *installed : inert;
}

void ComposerVoice::install(ComposerVoice *voice)
{
    // Passing null returns current() to the inert session.
    installed = voice;
}

} // namespace doz
