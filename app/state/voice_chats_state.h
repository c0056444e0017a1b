#pragma once

// The voice chat concern: which chats may have a hands-free voice chat with their assistant, one
// start at a time (a later wish replaces an earlier one), building and binding its driver, keeping
// its settings current, following its minimized panel, feeding it the chat's traffic, and its end
// when a call or a room takes the audio, its chat goes, or the account leaves.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "base/pending.h"
#include "base/value_notifier.h"
#include "state/concern.h"
#include "voice_chat/voice_chat_background.h"
#include "voice_chat/voice_chat_driver.h"
#include "voice_chat/voice_chat_links.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Session;
struct ChatMessage;

// How the parts are made; tests set a scripted driver. Without a driver no chat offers a voice chat.
struct VoiceChatFactories {
    // Makes the driver with its microphone and cues.
    std::function<std::unique_ptr<VoiceChatDriver>(VoiceChatDriverArgs)> driver = makeVoiceChatDriver;
    std::function<std::unique_ptr<VoiceChatBackground>()> background = VoiceChatBackground::platform;
};

class VoiceChatsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit VoiceChatsState(AppState &app);
    ~VoiceChatsState() override;

    VoiceChatFactories factories;

    // The account's features offer the voice chat; false without an account.
    bool voiceChatOn() const;
    // Not for the Saved chat, groups, persons, blocked chats, nor while a room holds the audio.
    bool canVoiceChat(qint64 chatId) const;
    // A voice chat runs or starts: the composer does not record then.
    bool voiceChatBusy() const;
    // Starts the chat's voice chat after the one that is starting; a later wish replaces an
    // earlier one, and asking for the chat being started drops any other wish. Completes with the
    // starts it joined; a failed start fails it and drops every wish.
    QCoro::Task<> startVoiceChat(qint64 chatId);
    void endVoiceChat();
    // A room join takes the audio: a start under way gives up, the wish goes, the chat ends.
    void _endBotVoiceForRoom();

    // The running voice chat, or none.
    VoiceChatDriver *voiceChat() const;
    // True while the running voice chat is minimized to its bar.
    ValueNotifier<bool> voiceChatMinimized;
    // The detaching of the last voice chat's background; the next start waits for it.
    const Pending &voiceChatDetach() const { return _voiceChatDetach; }

    // ---- What the links and the live events reach ----
    // Reads the bot message for the voice chat; fails with ReadingDropped for a deleted one.
    QCoro::Task<> _voiceChatSpeak(qint64 chatId, qint64 messageId, VoiceChatLinks::ReadingWindow window);
    // Stops a reading of the voice chat, without making the player for it.
    QCoro::Task<> _voiceChatStop();
    void _voiceChatMessage(const ChatMessage &message, bool edited);
    void _voiceChatBotTyping(qint64 chatId, const QString &status);
    // The chat was removed: a voice chat in it ends.
    void _endVoiceChatFor(qint64 chatId);
    // The account leaves: the voice chat ends and a wished start goes.
    void _endForSignOut();
    VoiceChatBackground *_voiceChatBackground() const;

    static constexpr qint64 kDetachWaitMs = 6000;

signals:
    // Another voice chat runs, or none: what voiceChat() answers changed (also when the session does).
    void voiceChatChanged();

private:
    // The session's part: the wish, the start, the running driver and its background.
    struct Fields;
    Fields &_s() const;
    QCoro::Task<> _voiceChatStarts();
    QCoro::Task<> _startVoiceChat(qint64 chatId);
    void _syncVoiceChat();
    VoiceChatSettings _settings() const;
    // The end callback of a driver made in the session, with its background.
    void _ended(QPointer<Session> session, const VoiceChatDriver *driver,
                std::shared_ptr<VoiceChatBackground> background);
    // The setter of the running voice chat; answers the one it replaced.
    std::unique_ptr<VoiceChatDriver> _setVoiceChat(Fields &s, std::unique_ptr<VoiceChatDriver> driver);
    void _refreshMinimized();

    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    Pending _voiceChatDetach;
    // The state object is going: end callbacks touch nothing.
    bool _closing = false;
};

} // namespace doz
