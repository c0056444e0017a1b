#pragma once

// The running voice chat as the app state sees it: the driver binds the session, the microphone,
// the cues, the player (through its links) and the panel, and knows nothing of the app state. The
// app state starts it, feeds it the chat's traffic, the socket and the settings, and ends it.

// Qt first: moc reads this header.
#include <QObject>

#include "base/value_notifier.h"
#include "voice_chat/asset_cues.h"
#include "voice_chat/voice_chat_background.h"
#include "voice_chat/vad.h"
#include "voice_chat/voice_chat_session.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class AppAudioOutput;
class AudioDevices;
class VoiceChatLinks;
class VoiceChatMic;
class VoiceQueue;
struct ChatMessage;
struct RecordedClip;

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

    // What the panel reads and does.
    virtual bool holdToTalk() const = 0;
    virtual bool bargeIn() const = 0;
    virtual VoiceRoute route() const = 0;
    virtual const QList<VoiceRoute> &routes() const = 0;
    // The message id of the reply read last (none before the first) and its text.
    virtual std::optional<qint64> readingId() const = 0;
    virtual const QString &readingText() const = 0;
    // The segment of the message the reading started at (0 for a fresh one).
    virtual int readingStart() const = 0;
    virtual bool held() const = 0;
    virtual bool waitsForTap() const = 0;
    virtual bool readingStopped() const = 0;
    virtual void holdDown() = 0;
    virtual void holdUp() = 0;
    virtual void setRoute(VoiceRoute route) = 0;

    // Ends a running chat (its end callback runs) and lets go of everything. Deleting a driver
    // calls nothing back.
    virtual void dispose() = 0;
};

// The voice chat itself: it rings until the microphone opens, then feeds the session what the
// microphone, the player, the user and the chat's traffic do, and carries out its commands on the
// microphone, the cues and the app's links.
class SessionVoiceChatDriver final : public VoiceChatDriver {
public:
    // The microphone and the cues are shared with the close, which may outlive the driver.
    SessionVoiceChatDriver(VoiceChatDriverArgs args, std::shared_ptr<VoiceChatMic> mic,
                           std::shared_ptr<AssetCues> cues);
    ~SessionVoiceChatDriver() override;

    // Whether the text ends a sentence, closing quotes, brackets and emphasis marks aside.
    static bool endsSentence(const QString &text);

    // What the driver reads and answers to.
    qint64 chatId() const override { return _botId; }
    QString botName() const override { return _botName; }
    VoiceChatView view() const override;
    ValueNotifier<double> &level() override { return _level; }
    bool muted() const override { return _muted; }
    bool ringing() const override { return _ringing; }
    bool finished() const override { return _finished; }
    Pending close() const override { return _close; }
    std::optional<QDateTime> connectedAt() const override { return _connectedAt; }
    bool holdToTalk() const override { return _holdToTalk; }
    bool autoread() const { return _autoread; }
    bool bargeIn() const override;
    VoiceRoute route() const override { return _route; }
    const QList<VoiceRoute> &routes() const override { return _routes; }
    std::optional<qint64> readingId() const override { return _readingId; }
    const QString &readingText() const override { return _readingText; }
    int readingStart() const override { return _readingStart; }
    bool held() const override { return !_holds.empty(); }
    bool waitsForTap() const override { return _holds.size() == 1 && _holds.count(Hold::tap) == 1; }
    bool readingStopped() const override;

    // Actions.
    void start() override;
    void feed(const VoiceChatEvent &event);
    void end() override;
    void dispose() override;
    void minimize() override;
    void restore() override;
    void tap() override;
    void resume();
    void holdDown() override;
    void holdUp() override;
    void toggleMute() override;
    void setRoute(VoiceRoute route) override;
    void applySettings(VoiceChatSettings settings) override;

    // What the background keeper calls.
    void setBackgroundHooks(ReclaimHook reclaim, MicOpenedHook micOpened) override;
    void soundRefused() override;
    void soundLost();
    void routesChanged(VoiceRoutes routes) override;
    void holdForTap() override { _hold(); }

    // The chat's traffic.
    void network(bool up) override;
    void delivered(const QString &clientId, const std::optional<ChatMessage> &message) override;
    void outboxChanged(const VoiceQueue &queue) override;
    void serverMessage(const ChatMessage &message, bool edited) override;
    void botTyping(qint64 chatId, const QString &status) override;

private:
    enum class Hold { tap, system };
    struct RingStep;
    struct ReadingWindowRecord {
        int start = 0;
        int token = 0;
        qint64 messageId = 0;
        bool live = false;
        int segments = 0;
        int end = 0;
    };
    struct RecentVoice {
        qint64 receivedMs = 0;
        ChatMessage message;
    };

    void _notify() { emit changed(); }
    void _say(const QString &text);
    void _run(const VoiceChatCommand &command);
    void _signal(const VadSignal &signal);
    void _audibleChanged(bool audible);
    QCoro::Task<> _call();
    void _ring(int attempt);
    void _ringTime(const std::shared_ptr<RingStep> &ring);
    void _ringCheck(const std::shared_ptr<RingStep> &ring);
    QCoro::Task<> _ringCue(std::shared_ptr<RingStep> ring);
    QCoro::Task<> _openMic();
    QCoro::Task<> _connect();
    QCoro::Task<> _retryMic();
    QCoro::Task<> _resume();
    void _hold();
    void _callHaptic() {}
    // Plays a cue; a failure is logged and swallowed.
    QCoro::Task<> _playCue(VoiceSound sound, std::function<void()> started = {});
    void _speak(const Speak &speak);
    QCoro::Task<> _read(int token, Speak speak);
    std::pair<int, int> _window(int token, qint64 messageId, int offset, const QString &before, int segments);
    QCoro::Task<> _resumeReading(int token);
    void _stopReading();
    int _beginOutput();
    void _endOutput(int output);
    void _finish();

    // The chat's traffic.
    QCoro::Task<> _send(QCoro::Task<std::optional<RecordedClip>> pending);
    void _claim();
    void _settle(const QString &clientId, const ChatMessage &message);
    bool _matches(const QString &clientId, const ChatMessage &message) const;

    Clock &_clock;
    qint64 _botId;
    QString _botName;
    bool _autoread;
    bool _holdToTalk;
    std::shared_ptr<VoiceChatLinks> _links;
    std::shared_ptr<VoiceChatMic> _mic;
    std::shared_ptr<AssetCues> _cues;
    AppAudioOutput *_output;
    std::function<void()> _release;
    std::function<void()> _onEnd;
    std::unique_ptr<VoiceChatSession> _session;

    VoiceChatView _view;
    ValueNotifier<double> _level{-100.0};
    VoiceRoute _route = VoiceRoute::speaker;
    QList<VoiceRoute> _routes{VoiceRoute::speaker, VoiceRoute::headset, VoiceRoute::earpiece};
    std::optional<QDateTime> _connectedAt;
    std::optional<qint64> _readingId;
    QString _readingText;
    int _readingStart = 0;

    bool _started = false;
    bool _finished = false;
    bool _connected = false;
    bool _ringing = false;
    bool _muted = false;
    int _attempt = 0;
    int _ringCount = 0;
    bool _micFailed = false;
    bool _micOpening = false;
    bool _micReady = false;
    bool _micWanted = false;
    bool _soundLost = false;
    bool _refusedBeforeStart = false;
    bool _hadSound = false;
    std::set<Hold> _holds;
    bool _resuming = false;
    bool _audible = false;
    int _readingToken = 0;
    int _audibleToken = -1;
    QSet<int> _outputs;
    int _nextOutput = 0;
    std::optional<int> _readingOutput;
    std::optional<ReadingWindowRecord> _windowRecord;
    QHash<qint64, int> _savedSegments;
    QHash<qint64, QString> _textsRead;
    Pending _lastPause;
    Pending _lastStop;
    QList<VoiceChatEvent> _events;
    bool _draining = false;
    Timer _ringTimer;
    Timer _typingTimer;
    ReclaimHook _reclaim;
    MicOpenedHook _micOpenedHook;
    QList<QMetaObject::Connection> _subscriptions;
    Pending _close;

    // Sent clips and their messages.
    QSet<QString> _sent;
    QSet<QString> _reportedFailed;
    QSet<QString> _failedBefore;
    QHash<QString, std::optional<ChatMessage>> _early;
    QHash<QString, int> _durations;
    QHash<QString, QList<int>> _waveforms;
    QList<QString> _awaitingClaim;
    QList<RecentVoice> _recent;
    QSet<QString> _settled;
    QSet<qint64> _ownIds;
    bool _offline = false;
};

// The factory's driver: a microphone over the chosen input and the cues in the chat's voice.
std::unique_ptr<VoiceChatDriver> makeVoiceChatDriver(VoiceChatDriverArgs args);

} // namespace doz
