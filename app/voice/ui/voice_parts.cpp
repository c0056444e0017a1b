#include "voice/ui/voice_parts.h"

#include "media/ui/video_bubble.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"

#include <QPointer>

namespace doz {

std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output)
{
    return [counter = QPointer<AppAudioOutput>(&output)]() -> std::function<void()> {
        if (!counter)
            return [] {};
        return counter->begin();
    };
}

void installVoiceParts(AppState &state)
{
    setVideoAudioClaim(videoAudioClaim(state.voice().audioOutput()));
}

} // namespace doz
