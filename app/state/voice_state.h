#pragma once

// The voice concern: what the app's sound lives on for as long as the state object, here the
// microphone and speaker registry (registered as the process-wide one while this state lives) and
// the count of the speaker's users.

#include "state/concern.h"

#include <memory>

namespace doz {

class AudioDevices;
class AppAudioOutput;

class VoiceState : public StateConcern {
public:
    explicit VoiceState(AppState &app);
    ~VoiceState();

    AudioDevices &audioDevices() const { return *_audioDevices; }
    AppAudioOutput &audioOutput() const { return *_audioOutput; }

private:
    std::unique_ptr<AudioDevices> _audioDevices;
    std::unique_ptr<AppAudioOutput> _audioOutput;
};

} // namespace doz
