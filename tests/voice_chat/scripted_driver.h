/*
 * Plays a voice chat driver for tests, with no sound or network behind it. Requests from the app
 * are appended in order, as text, to a shared Made record, and the test reads that record to check
 * what was asked. In the other direction the test sets fields or calls setters, the getters report
 * those values, and changed tells the app to read them again. Ending is the one path that also
 * calls back into the app, through the onEnd it passed in the arguments.
 */
#pragma once

// A voice chat driver that records what the app asks of it and ends the way a real one does: its
// end callback runs inside end, and dispose ends a running chat.

#include "base/pending.h"
#include "base/value_notifier.h"
#include "models/chat_message.h"
#include "voice_chat/voice_chat_driver.h"
#include "voice_chat/voice_chat_links.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace doz::test::scripted_voice_chat {

// What the app asked of one driver; it outlives the driver.
struct Made {
    qint64 chat = 0;
    QString name;
    // The calls in the order they came, with their arguments in the text, such as "route 1" or
    // "network down". Settings are kept apart in their own list, so their order against these
    // calls is not recorded.
    QStringList calls;
    QList<VoiceChatSettings> settings;
    std::shared_ptr<VoiceChatLinks> links;
    // A plain pointer copied from the arguments; the record does not own it.
    AudioDevices *devices = nullptr;
    AssetCues::VoiceFunction cueVoice;
};

class ScriptedDriver final : public VoiceChatDriver {
public:
    // The arguments are moved into _args before the body runs, so the body must read _args; args
    // itself has been emptied by then.
    ScriptedDriver(VoiceChatDriverArgs args, std::shared_ptr<Made> made, Pending closing, bool refuseKeeper)
        : _args(std::move(args)), _made(std::move(made)), _closing(std::move(closing)), _refuseKeeper(refuseKeeper)
    {
        _made->chat = _args.chatId;
        _made->name = _args.chatName;
        _made->links = _args.links;
        _made->devices = _args.devices;
        _made->cueVoice = _args.cueVoice;
    }

    qint64 chatId() const override { return _args.chatId; }
    VoiceChatView view() const override { return _view; }
    ValueNotifier<double> &level() override { return _level; }
    bool muted() const override { return _muted; }
    bool ringing() const override { return _ringing; }
    bool finished() const override { return _finished; }
    // The chat's name stands in until the test gives a name through setBotName.
    QString botName() const override { return _botName ? *_botName : _args.chatName; }
    std::optional<QDateTime> connectedAt() const override { return _connectedAt; }
    Pending close() const override { return _closing; }
    // The reclaim hook is dropped. When the driver is told to refuse, it throws before the other
    // hook is stored, so micOpenedHook stays empty.
    void setBackgroundHooks(ReclaimHook, MicOpenedHook micOpened) override
    {
        if (_refuseKeeper)
            throw std::runtime_error("no audio session");
        micOpenedHook = std::move(micOpened);
    }
    void soundRefused() override {}
    void routesChanged(VoiceRoutes) override {}
    void toggleMute() override
    {
        _made->calls << "toggleMute";
        _muted = !_muted;
        emit changed();
    }
    void end() override
    {
        if (_finished)
            return;
        // Set before changed and onEnd run: a listener already sees the chat as finished, and an
        // end or dispose called from inside them returns early instead of ending twice.
        _finished = true;
        _made->calls << "end";
        emit changed();
        // Last on purpose, as nothing of the driver is touched after the app has been called back.
        _args.onEnd();
    }
    void holdForTap() override {}
    void start() override { _made->calls << "start"; }
    void restore() override
    {
        _made->calls << "restore";
        // Picks the overload with a bool, which changes the view without adding a second entry to
        // the calls.
        minimize(false);
    }
    void minimize() override
    {
        _made->calls << "minimize";
        minimize(true);
    }
    void tap() override { _made->calls << "tap"; }
    void network(bool up) override { _made->calls << (up ? "network up" : "network down"); }
    void applySettings(VoiceChatSettings settings) override { _made->settings << settings; }
    void delivered(const QString &clientId, const std::optional<ChatMessage> &message) override
    {
        // A delivery without a message is recorded with id 0, as in "delivered abc 0".
        _made->calls << QStringLiteral("delivered %1 %2").arg(clientId).arg(message ? message->id : 0);
    }
    void outboxChanged(const VoiceQueue &) override {}
    void serverMessage(const ChatMessage &message, bool edited) override
    {
        // Messages of other chats leave no trace. An edited message 17 reads "message 17 edited".
        if (message.botId == _args.chatId)
            _made->calls << QStringLiteral("message %1%2").arg(message.id).arg(edited ? " edited" : "");
    }
    void botTyping(qint64 chatId, const QString &status) override
    {
        if (chatId == _args.chatId)
            _made->calls << "typing " + status;
    }
    bool holdToTalk() const override { return holdToTalkOn; }
    bool bargeIn() const override { return bargeInOn; }
    VoiceRoute route() const override { return _route; }
    const QList<VoiceRoute> &routes() const override { return routeList; }
    std::optional<qint64> readingId() const override { return readingIdOf; }
    const QString &readingText() const override { return reading; }
    int readingStart() const override { return readingFrom; }
    bool held() const override { return heldOn; }
    bool waitsForTap() const override { return waitsForTapOn; }
    bool readingStopped() const override { return stopped; }
    void holdDown() override { _made->calls << "holdDown"; }
    void holdUp() override { _made->calls << "holdUp"; }
    void setRoute(VoiceRoute route) override
    {
        _made->calls << QStringLiteral("route %1").arg(int(route));
        _route = route;
        emit changed();
    }
    void dispose() override
    {
        // Recorded before the end it causes: a running chat leaves "dispose", "end", while one
        // that has already ended adds only "dispose".
        _made->calls << "dispose";
        end();
    }

    void minimize(bool on)
    {
        _view.minimized = on;
        emit changed();
    }
    // What a test plays: the state, the start, the connection, the name the driver knows.
    void setState(VoiceChatState state)
    {
        _view.state = state;
        emit changed();
    }
    void setRinging(bool on)
    {
        _ringing = on;
        emit changed();
    }
    void setConnectedAt(std::optional<QDateTime> at)
    {
        _connectedAt = std::move(at);
        emit changed();
    }
    // Emits nothing, so listeners see the new name only when something else emits changed.
    void setBotName(QString name) { _botName = std::move(name); }
    // The whole view at once, as the session hands it over.
    void setView(VoiceChatView view)
    {
        // Whether the view is minimized follows from minimize and restore, so the value in the
        // view handed over is overwritten by the current one.
        view.minimized = _view.minimized;
        _view = std::move(view);
        emit changed();
    }
    // Goes through the level's own notifier; changed is not emitted.
    void setLevel(double dbfs) { _level.setValue(dbfs); }
    // Read as they are; a test changes them, then calls setState or setView.
    bool holdToTalkOn = false;
    bool bargeInOn = true;
    QList<VoiceRoute> routeList{VoiceRoute::speaker};
    std::optional<qint64> readingIdOf;
    QString reading;
    int readingFrom = 0;
    bool heldOn = false;
    bool waitsForTapOn = false;
    bool stopped = false;

    // Kept public so that a test can call it as if the microphone had opened; empty until
    // setBackgroundHooks has succeeded.
    MicOpenedHook micOpenedHook;

private:
    VoiceChatDriverArgs _args;
    std::shared_ptr<Made> _made;
    Pending _closing;
    bool _refuseKeeper;
    VoiceChatView _view;
    ValueNotifier<double> _level{-100};
    bool _finished = false;
    bool _muted = false;
    bool _ringing = false;
    std::optional<QDateTime> _connectedAt;
    std::optional<QString> _botName;
    VoiceRoute _route = VoiceRoute::speaker;
};

} // namespace doz::test::scripted_voice_chat
