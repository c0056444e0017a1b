#include "state/voice_state.h"

#include "base/detach.h"
#include "state/state.h"
#include "voice/audio_devices.h"
#include "voice/voice_outbox.h"
#include "voice/voice_retry_store.h"

namespace doz {

VoiceState::VoiceState(AppState &app)
    : StateConcern(app), _audioDevices(std::make_unique<AudioDevices>(makeAudioDeviceBackend(), app._localStore)),
      _audioOutput(std::make_unique<AppAudioOutput>()), _voiceOutbox(voiceOutboxStore())
{
    AudioDevices::setCurrent(_audioDevices.get());
    // Not awaited: players ask the registry when they need a device.
    detach(_audioDevices->load(), "audio devices");
}

VoiceRetryStore &VoiceState::voiceRetryStore()
{
    if (!_voiceRetryStore)
        _voiceRetryStore = std::make_unique<VoiceRetryStore>(_voiceOutbox.get(), _app._localStore);
    return *_voiceRetryStore;
}

VoiceState::~VoiceState()
{
    if (AudioDevices::current() == _audioDevices.get())
        AudioDevices::setCurrent(nullptr);
    _audioDevices->dispose();
    _audioOutput->dispose();
}

} // namespace doz
