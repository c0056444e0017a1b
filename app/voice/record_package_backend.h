#pragma once

// The audio recorder of this build, on GStreamer: the microphone's PCM comes from the sound server
// ("pulsesrc"), is made mono 16-bit, goes through gain control and noise suppression where the
// machine has them, and is handed to the encoder (AAC-LC in MP4, or WAV) with timestamps counted from
// the samples written, so a paused span never reaches the file. Levels are measured on that PCM.

#include "voice/voice_recorder.h"

#include <memory>

namespace doz {

class RecordPackageBackend final : public RecorderBackend {
public:
    // How long a start may wait for the microphone's first samples.
    static constexpr qint64 kStartLimitMs = 3000;
    // How long a stop may wait for the encoder to finish the file.
    static constexpr qint64 kFinishLimitMs = 5000;

    RecordPackageBackend();
    ~RecordPackageBackend() override;

    // This platform asks nobody: the microphone may always be used.
    QCoro::Task<bool> hasPermission(bool request) override;
    QCoro::Task<bool> canEncode(AudioEncoder encoder) override;
    QCoro::Task<> start(RecorderConfig config, QString path) override;
    QCoro::Task<> startStream(RecorderConfig config, Blocks blocks) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<std::optional<QString>> stop() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<> dispose() override;
    std::unique_ptr<RecorderSubscription> onStateChanged(std::shared_ptr<RecorderListener> listener) override;
    std::unique_ptr<RecorderSubscription> onLevel(int intervalMs, std::shared_ptr<RecorderListener> listener) override;

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace doz
