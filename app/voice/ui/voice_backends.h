#pragma once

// The device lists of this computer: microphones from the sound server's list of sources (its client
// library is opened by name on the first listing, on a worker thread), speakers from one listing
// handle of the media player library that follows its "audio-device-list".

#include "voice/audio_devices.h"

namespace doz {

class RealAudioDeviceBackend final : public AudioDeviceBackend {
public:
    // With afterFirstFrame the registry's load and the first microphone listing wait until the window
    // has painted once, so that neither the store reads nor the sound server's client library are
    // on the way to the first frame.
    explicit RealAudioDeviceBackend(bool afterFirstFrame = false);

    QCoro::Task<> started() override;
    QCoro::Task<QList<InputDevice>> listInputs() override;
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener> listener) override;

private:
    bool _afterFirstFrame;
};

// The microphones of the sound server now (monitor sources left out); blocking, for a worker
// thread. Throws when the library or the server is missing.
QList<InputDevice> listSoundServerSources();

// Puts the real backend in place for the state made next; the program calls it before the state.
void installVoiceBackends();

} // namespace doz
