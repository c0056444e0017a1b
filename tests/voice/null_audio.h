#pragma once

// For the length of a test, the voice engines' players (the sample player's too) play on libmpv's
// null output instead of the speaker (only for the widget-side programs, which have the libmpv
// engine): in real time, as fast as they can, or on the sound server when a test asks for it.

#include "voice/ui/media_kit_audio.h"

#include <QByteArray>

#include <memory>

namespace doz::test {

enum class Output { fast, timed, pulse };

class PlayerOutput {
public:
    explicit PlayerOutput(Output mode = Output::fast)
    {
        MediaKitAudio::setPlayerFactory([mode](const MpvOptions &options) {
            MpvOptions changed;
            for (const auto &option : options) {
                if (option.first != "ao")
                    changed.append(option);
            }
            changed.append({QByteArray("ao"), QByteArray(mode == Output::pulse ? "pulse" : "null")});
            if (mode == Output::fast)
                changed.append({QByteArray("ao-null-untimed"), QByteArray("yes")});
            return std::make_unique<VoiceNativePlayer>(changed);
        });
    }
    ~PlayerOutput() { MediaKitAudio::setPlayerFactory(nullptr); }
    PlayerOutput(const PlayerOutput &) = delete;
    PlayerOutput &operator=(const PlayerOutput &) = delete;
};

// The null output in real time.
struct NullAudioPlayers : PlayerOutput {
    NullAudioPlayers() : PlayerOutput(Output::timed) {}
};

} // namespace doz::test
