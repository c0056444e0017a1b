/*
 * Keeps the replaceable maker behind makeSamplePlayer, with a fallback player that refuses every
 * play, and the progress value that players report through.
 */
#include "voice/sample_player.h"

#include "voice/audio_engine.h"

#include <utility>

namespace doz {

namespace {

class NoSamplePlayer final : public SamplePlayer {
public:
    QCoro::Task<> play(QUrl, HeaderList) override
    {
        // The co_return after the throw is never reached but makes this a coroutine, so the error
        // is kept in the task and surfaces at co_await, not at the call.
        throw AudioEngineError(QStringLiteral("no audio engine"));
        co_return;
    }
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<> dispose() override { co_return; }
};

std::function<std::unique_ptr<SamplePlayer>()> &samplePlayerFactory()
{
    static std::function<std::unique_ptr<SamplePlayer>()> factory;
    return factory;
}

} // namespace

SamplePlayer::SamplePlayer(QObject *parent) : QObject(parent) {}

SamplePlayer::~SamplePlayer() = default;

void SamplePlayer::setProgress(double progress)
{
    // Repeats of the same value emit nothing.
    if (progress == _progress)
        return;
    _progress = progress;
    emit progressChanged(progress);
}

std::unique_ptr<SamplePlayer> makeSamplePlayer()
{
    if (const auto &factory = samplePlayerFactory())
        return factory();
    return std::make_unique<NoSamplePlayer>();
}

void setSamplePlayerFactory(std::function<std::unique_ptr<SamplePlayer>()> factory)
{
    samplePlayerFactory() = std::move(factory);
}

} // namespace doz
