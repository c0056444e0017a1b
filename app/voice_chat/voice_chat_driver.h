#pragma once

// The running voice chat as the app state sees it: the driver binds the session, the microphone,
// the cues, the player (through its links) and the panel, and knows nothing of the app state. The
// app state starts it, feeds it the chat's traffic, the socket and the settings, and ends it.

// Qt first: moc reads this header.
#include <QObject>

#include "base/value_notifier.h"
#include "voice_chat/asset_cues.h"
#include "voice_chat/voice_chat_background.h"
#include "voice_chat/voice_chat_session.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

class AppAudioOutput;
class AudioDevices;
class VoiceChatLinks;
class VoiceQueue;
struct ChatMessage;

// The account's settings of a voice chat, read at its start and at every change.
struct VoiceChatSettings {
    bool autoread = true;
    bool bargeIn = true;
    bool holdToTalk = false;
    qint64 silenceMs = 1200;
    bool operator==(const VoiceChatSettings &) const = default;
};

// What a driver is made with; the factory makes its microphone and cues from it.
struct VoiceChatDriverArgs {
    AppAudioOutput *output = nullptr; // the app's speaker count, held while the chat sounds
    VoiceChatSettings settings;
    qint64 chatId = 0;
    QString chatName;
    std::shared_ptr<VoiceChatLinks> links;
    // The microphone follows the chosen input; none where this platform has no device choice.
    AudioDevices *devices = nullptr;
    // The voice of the spoken cues.
    AssetCues::VoiceFunction cueVoice;
    // Called once, when the voice chat has ended.
    std::function<void()> onEnd;
};

class VoiceChatDriver : public KeptVoiceChat {
    Q_OBJECT
public:
    using KeptVoiceChat::KeptVoiceChat;
    ~VoiceChatDriver() override;

    virtual qint64 chatId() const = 0;
    // Tells every change through changed().
    virtual VoiceChatView view() const = 0;
    // The microphone's level in dBFS, -100 at first.
    virtual ValueNotifier<double> &level() = 0;

    // Subscribes to the session's commands, the microphone and the player's sound.
    virtual void start() = 0;
    // The panel folds into its bar, and comes back from it.
    virtual void minimize() = 0;
    virtual void restore() = 0;
    // The user's tap: interrupts a reading, or lets a held chat go on.
    virtual void tap() = 0;
    // When the call connected (its connected cue ended); none before.
    virtual std::optional<QDateTime> connectedAt() const = 0;
    // end() (the keeper's) runs the end callback before it returns.
    virtual void network(bool up) = 0;
    virtual void applySettings(VoiceChatSettings settings) = 0;
    // One of its clips was delivered (the server's copy, or none).
    virtual void delivered(const QString &clientId, const std::optional<ChatMessage> &message) = 0;
    // Looks for failed sends of its clips in the queue, each told once.
    virtual void outboxChanged(const VoiceQueue &queue) = 0;
    // A new or edited message of any chat; the driver keeps those of its own.
    virtual void serverMessage(const ChatMessage &message, bool edited) = 0;
    // A bot's typing status ("" when none) in a chat.
    virtual void botTyping(qint64 chatId, const QString &status) = 0;
    // Ends a running chat (its end callback runs) and lets go of everything. Deleting a driver
    // calls nothing back.
    virtual void dispose() = 0;
};

} // namespace doz
