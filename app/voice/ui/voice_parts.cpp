#include "voice/ui/voice_parts.h"

#include "media/ui/video_bubble.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/ui/session_composer_voice.h"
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
    // The composer records through the app's session from now on; the port lives as long as the state.
    auto *port = new SessionComposerVoice(state);
    port->setParent(&state);
    ComposerVoice::install(port);
}

} // namespace doz
