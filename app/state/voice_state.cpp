#include "state/voice_state.h"

#include "base/detach.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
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
    // A socket back, the network back or the application in front wakes the queue: a send waiting
    // for the network, or for its back-off, goes again at once.
    const auto wake = [this] {
        _wakeVoiceRetries();
        voiceQueue().kick(true);
    };
    QObject::connect(&app.origins(), &OriginsState::socketCameUp, &app, wake);
    QObject::connect(&app.origins(), &OriginsState::networkCameBack, &app, wake);
    QObject::connect(&app.origins(), &OriginsState::cameToFront, &app, wake);
    // A deleted message stops playing.
    QObject::connect(&app.chatsState(), &ChatsState::inUseDeleted, &app,
                     [this](qint64 chatId, const QSet<qint64> &ids) { _stopPlaybackOf(chatId, ids); });
    // Deleting a pending voice message takes it out of the queue at once, with no undo.
    app.chatsState().canDiscardVoice = [this](const ChatMessage &message) { return canDiscardVoice(message); };
    QObject::connect(&app.chatsState(), &ChatsState::stagedVoiceDeleted, &app,
                     [this](const ChatMessage &message) { discardVoice(message, 0); });
    QObject::connect(&app.chatsState(), &ChatsState::botChatDeleted, &app,
                     [this](qint64 chatId) { _botChatDeleted(chatId); });
    // An open transcript editor and its drafts were the ended session's; so were the marks of the
    // readings, so the read-aloud buttons look again.
    QObject::connect(&app, &AppState::sessionReplaced, &app, [this] {
        transcriptEditing.setValue(std::nullopt);
        transcriptDrafts.clear();
        speechMarks.setValue(speechMarks.value() + 1);
    });
    // A reading rate saved here or chosen on another device reaches the reading that plays.
    QObject::connect(&app.preferences(), &PrefsState::speechRateChanged, &app,
                     [this](double rate) { setSpeechRate(rate); });
}

VoiceState::Fields &VoiceState::_s()
{
    return _app.current().part<Fields>();
}

const VoiceState::Fields &VoiceState::_s() const
{
    return _app.current().part<Fields>();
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
        // Without the device choice the system default input records, and no input is followed.
        AudioDevices *devices = _audioDevices.get();
        _session = std::make_unique<VoiceSession>(devices && devices->supported() ? devices : nullptr);
        _session->setOnChanged([this] { emit recordingChanged.changed(); });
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
