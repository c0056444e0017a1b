#pragma once

// For the length of a test, the voice engines' players play on libmpv's null output instead of the
// speaker (only for the widget-side programs, which have the libmpv engine).

#include "voice/ui/media_kit_audio.h"

#include <QByteArray>

#include <memory>

namespace doz::test {

struct NullAudioPlayers {
    NullAudioPlayers()
    {
        MediaKitAudio::setPlayerFactory([](const MpvOptions &options) {
            MpvOptions changed;
            for (const auto &option : options)
                if (option.first != "ao")
                    changed.append(option);
            changed.append({QByteArray("ao"), QByteArray("null")});
            return std::make_unique<VoiceNativePlayer>(changed);
        });
    }
    ~NullAudioPlayers() { MediaKitAudio::setPlayerFactory(nullptr); }
    NullAudioPlayers(const NullAudioPlayers &) = delete;
    NullAudioPlayers &operator=(const NullAudioPlayers &) = delete;
};

} // namespace doz::test
