#pragma once

// For the length of a test, the voice engines' players play on libmpv's null output instead of the
// speaker (only for the widget-side programs, which have the libmpv engine); untimed ones play as
// fast as they can.

#include "voice/ui/media_kit_audio.h"

#include <QByteArray>

#include <memory>

namespace doz::test {

struct NullAudioPlayers {
    explicit NullAudioPlayers(bool untimed = false)
    {
        MediaKitAudio::setPlayerFactory([untimed](const MpvOptions &options) {
            MpvOptions changed;
            for (const auto &option : options)
                if (option.first != "ao")
                    changed.append(option);
            changed.append({QByteArray("ao"), QByteArray("null")});
            if (untimed)
                changed.append({QByteArray("ao-null-untimed"), QByteArray("yes")});
            return std::make_unique<VoiceNativePlayer>(changed);
        });
    }
    ~NullAudioPlayers() { MediaKitAudio::setPlayerFactory(nullptr); }
    NullAudioPlayers(const NullAudioPlayers &) = delete;
    NullAudioPlayers &operator=(const NullAudioPlayers &) = delete;
};

} // namespace doz::test
