#include "state/voice_state.h"

#include "base/detach.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "voice/audio_devices.h"
#include "voice/voice_outbox.h"
#include "voice/voice_player.h"
#include "voice/voice_queue.h"
#include "voice/voice_retry_store.h"
#include "voice/voice_session.h"

namespace doz {

VoiceState::VoiceState(AppState &app)
    : StateConcern(app), _audioDevices(std::make_unique<AudioDevices>(makeAudioDeviceBackend(), app._localStore)),
      _audioOutput(std::make_unique<AppAudioOutput>()), _voiceOutbox(voiceOutboxStore())
{
    AudioDevices::setCurrent(_audioDevices.get());
    // Not awaited: players ask the registry when they need a device.
    detach(_audioDevices->load(), "audio devices");
    // The origins' recoveries wake the queue: a send waiting for the network goes again at once.
    QObject::connect(&app.origins(), &OriginsState::voiceQueueKicked, &app,
                     [this](bool again) { voiceQueue().kick(again); });
    QObject::connect(&app.origins(), &OriginsState::voiceRetriesWoken, &app, [this] { _wakeVoiceRetries(); });
    // A deleted message stops playing.
    app.chatsState()._stopPlaybackOf = [this](qint64 chatId, const QSet<qint64> &ids) { _stopPlaybackOf(chatId, ids); };
    // Deleting a pending voice message takes it out of the queue at once, with no undo.
    app.chatsState().canDiscardVoice = [this](const ChatMessage &message) { return canDiscardVoice(message); };
    app.chatsState().discardVoice = [this](const ChatMessage &message) { discardVoice(message, 0); };
}

VoiceRetryStore &VoiceState::voiceRetryStore()
{
    if (!_voiceRetryStore)
        _voiceRetryStore = std::make_unique<VoiceRetryStore>(_voiceOutbox.get(), _app._localStore);
    return *_voiceRetryStore;
}

VoiceSession &VoiceState::session()
{
    if (!_session) {
        VoiceSession::Devices use;
        // Without the device choice the system default input records, and no input is followed.
        if (AudioDevices *devices = _audioDevices.get(); devices && devices->supported()) {
            use.input = [devices] { return devices->inputForOpen(); };
            use.inputLost = [devices](const QString &id) { devices->inputLost(id); };
            use.watch = [devices] { return devices->watch(); };
        }
        _session = std::make_unique<VoiceSession>(std::move(use));
    }
    return *_session;
}

VoiceState::~VoiceState()
{
    _player.reset();
    _session.reset();
    if (_voiceQueue)
        _voiceQueue->close();
    if (AudioDevices::current() == _audioDevices.get())
        AudioDevices::setCurrent(nullptr);
    _audioDevices->dispose();
    _audioOutput->dispose();
}

} // namespace doz
