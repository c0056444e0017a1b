#include "state/voice_state.h"

#include "base/detach.h"
#include "state/state.h"
#include "voice/audio_devices.h"

namespace doz {

VoiceState::VoiceState(AppState &app)
    : StateConcern(app), _audioDevices(std::make_unique<AudioDevices>(makeAudioDeviceBackend(), app._localStore)),
      _audioOutput(std::make_unique<AppAudioOutput>())
{
    AudioDevices::setCurrent(_audioDevices.get());
    // Not awaited: players ask the registry when they need a device.
    detach(_audioDevices->load(), "audio devices");
}

VoiceState::~VoiceState()
{
    if (AudioDevices::current() == _audioDevices.get())
        AudioDevices::setCurrent(nullptr);
    _audioDevices->dispose();
    _audioOutput->dispose();
}

} // namespace doz
