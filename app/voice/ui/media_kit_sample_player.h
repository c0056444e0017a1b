#pragma once

// The voice picker's sample player on its own libmpv player: made on the first play, on the chosen
// speaker, finishing each sample's future when it ends, fails, is replaced or never starts.

#include "voice/sample_player.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AudioDevices;
class PlayerOutputSink;
class VoiceNativePlayer;
struct SampleCompleter;

class MediaKitSamplePlayer final : public SamplePlayer {
    Q_OBJECT
public:
    // A sample that has not played anything within this time fails with "timeout".
    static constexpr qint64 kStartLimitMs = 15'000;

    MediaKitSamplePlayer();
    ~MediaKitSamplePlayer() override;

    QCoro::Task<> play(QUrl address, HeaderList headers) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> dispose() override;

    VoiceNativePlayer *player() const { return _player.get(); }

private:
    void _ready();
    void _finish(std::optional<QString> error = std::nullopt);
    void _onError(const QString &module, const QString &text);

    std::unique_ptr<VoiceNativePlayer> _player;
    QPointer<AudioDevices> _devices;
    std::unique_ptr<PlayerOutputSink> _sink;
    std::function<void()> _detach;
    std::shared_ptr<SampleCompleter> _completer;
    qint64 _lengthUs = 0;
    bool _disposed = false;
};

} // namespace doz
