#pragma once

// The voice concern: what the app's sound lives on for as long as the state object, here the
// microphone and speaker registry (registered as the process-wide one while this state lives), the
// count of the speaker's users, and the voice outbox with its retry markers.

#include "state/concern.h"

#include <memory>

namespace doz {

class AudioDevices;
class AppAudioOutput;
class VoiceOutboxStore;
class VoiceRetryStore;

class VoiceState : public StateConcern {
public:
    explicit VoiceState(AppState &app);
    ~VoiceState();

    AudioDevices &audioDevices() const { return *_audioDevices; }
    AppAudioOutput &audioOutput() const { return *_audioOutput; }
    VoiceOutboxStore &voiceOutbox() const { return *_voiceOutbox; }
    // Made on first use, over the outbox and the secure store.
    VoiceRetryStore &voiceRetryStore();

private:
    std::unique_ptr<AudioDevices> _audioDevices;
    std::unique_ptr<AppAudioOutput> _audioOutput;
    std::unique_ptr<VoiceOutboxStore> _voiceOutbox;
    std::unique_ptr<VoiceRetryStore> _voiceRetryStore;
};

} // namespace doz
