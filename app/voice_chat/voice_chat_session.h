#pragma once

// The hands-free conversation with a bot: when an utterance starts, joins, leaves or is dropped,
// which answers are read aloud and in what order, the barge-in, the cues, going offline, holds and
// the idle end. It does no input or output: events come in through handle, and what the
// microphone, the player and the panel must do leaves as commands.

#include "engine/clock.h"
#include "models/chat_message.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <variant>

namespace doz {

enum class VoiceChatState { idle, listening, capturing, sending, waitingBot, speaking, paused, offline, ended };
enum class VoiceChatNotice { none, offline, sendFailed, sentMore, stopped };
enum class VoiceCue { sent, waiting, tick };

// What the panel, the floating bar and the mascot show.
struct VoiceChatView {
    VoiceChatState state = VoiceChatState::idle;
    bool minimized = false;
    QString transcript;
    QString botStatus;
    VoiceChatNotice notice = VoiceChatNotice::none;
    std::optional<qint64> readingId;
    std::optional<QDateTime> waitingSince;
    int queued = 0;
    bool operator==(const VoiceChatView &) const = default;
};
size_t qHash(const VoiceChatView &view, size_t seed = 0);

// Events.
struct VadStart {};
struct VadEnd {
    std::optional<int> speechMs;
    bool mayJoin = true;
};
struct VadDiscard {};
struct BargeIn {
    int speechMs = 0;
};
struct SpeechDone {
    std::optional<qint64> messageId;
    bool heard = false;
    bool dropped = false;
};
struct BotStatus {
    QString status;
};
struct BotMessage {
    ChatMessage message;
};
struct BotEdited {
    ChatMessage message;
};
struct TranscriptText {
    QString text;
};
struct Sent {
    qint64 messageId = 0;
    bool failedBefore = false;
};
struct SendFailed {};
struct NetworkLost {};
struct NetworkBack {};
struct InterruptionBegan {};
struct InterruptionEnded {};
struct Tap {};
struct Minimize {};
struct Restore {};
struct End {};

using VoiceChatEvent = std::variant<VadStart, VadEnd, VadDiscard, BargeIn, SpeechDone, BotStatus, BotMessage, BotEdited,
                                    TranscriptText, Sent, SendFailed, NetworkLost, NetworkBack, InterruptionBegan,
                                    InterruptionEnded, Tap, Minimize, Restore, End>;

// Commands.
struct StartMic {};
struct StopMic {};
struct SendClip {};
struct DiscardClip {};
struct Speak {
    qint64 messageId = 0;
    QString text;
    int offset = 0;
};
struct PauseSpeaking {};
struct ResumeSpeaking {};
struct StopSpeaking {};
struct PlayCue {
    VoiceCue cue = VoiceCue::tick;
};
struct FlushOutbox {};
struct IdleEnded {};
struct ShowOverlayState {
    VoiceChatView view;
};

using VoiceChatCommand = std::variant<StartMic, StopMic, SendClip, DiscardClip, Speak, PauseSpeaking, ResumeSpeaking,
                                      StopSpeaking, PlayCue, FlushOutbox, IdleEnded, ShowOverlayState>;

// How much of a long answer one reading takes: a text of up to 600 characters whole, else up to
// the last sentence end (or failing that the last space) between 300 and 600, else 600.
int cutReading(const QString &text);
// A message's text as it is read aloud: without its markup, trimmed.
QString speakableWords(const QString &text);

class VoiceChatSession : public QObject {
    Q_OBJECT
public:
    // speechMs answers the length of the speech the detector hears now, or nothing outside speech.
    VoiceChatSession(qint64 botChatId, bool bargeInAllowed, std::function<std::optional<int>()> speechMs,
                     QObject *parent = nullptr);
    ~VoiceChatSession() override;

    bool bargeInAllowed() const { return _bargeInAllowed; }
    void setBargeInAllowed(bool allowed) { _bargeInAllowed = allowed; }

    void start();
    // Never re-entered: a listener of command must not call it.
    void handle(const VoiceChatEvent &event);
    VoiceChatState state() const;
    // Ends the session when it has not ended, then lets go of every listener.
    void dispose();

signals:
    // Delivered inside the handle call or timer callback that caused it, in order.
    void command(const doz::VoiceChatCommand &command);

private:
    struct Reading {
        qint64 messageId = 0;
        QString text;
        int offset = 0;
    };
    struct PendingEdit {
        TimerId timer = 0;
        ChatMessage message;
    };

    void _active();
    void _emit(const VoiceChatCommand &c) { emit command(c); }
    TimerId _after(qint64 ms, std::function<void()> fn);
    void _cancel(TimerId &timer);

    void _beginSentence(int initialSpeechMs = 0);
    int _speechMs() const;
    void _waitToJoin();
    void _finishSentence();
    void _discardSentence();
    bool _readable(const ChatMessage &message) const;
    bool _fromTheBot(const ChatMessage &message) const;
    void _botMessage(const ChatMessage &message);
    void _botEdited(const ChatMessage &message);
    void _settled(qint64 messageId);
    void _content();
    static Reading _reading(qint64 messageId, const QString &text, int offset);
    void _enqueue(const Reading &reading);
    void _pump();
    void _stopReading();
    void _holdReading();
    void _cancelEdits();
    void _refresh();
    void _startWait();
    void _cancelWait();
    void _networkLost();
    void _mic(bool on);
    void _idleCheck();
    void _end();

    Clock &_clock;
    quint64 _clockSerial;
    qint64 _botChatId;
    bool _bargeInAllowed;
    std::function<std::optional<int>()> _speechSource;

    bool _started = false;
    bool _ended = false;
    bool _disposed = false;
    bool _paused = false;
    bool _offline = false;
    bool _capturing = false;
    bool _micOn = false;
    bool _minimized = false;
    bool _waitingForBot = false;
    int _pendingSends = 0;
    QString _botStatus;
    QString _transcript;
    VoiceChatNotice _notice = VoiceChatNotice::none;
    std::optional<Reading> _current;
    std::optional<SpeechDone> _heldDone;
    bool _readingStopped = false;
    bool _waitCueDue = false;
    bool _bargedIn = false;
    bool _joinWait = false;
    bool _mayJoin = false;
    qint64 _utteranceStart = 0;
    std::optional<qint64> _speechEndAt;
    QList<Reading> _queue;
    QHash<qint64, int> _taken;
    std::map<qint64, PendingEdit> _edits;
    QSet<qint64> _ownIds;
    qint64 _lastActive;
    std::optional<QDateTime> _waitingSince;
    VoiceChatState _lastState = VoiceChatState::idle;
    std::optional<VoiceChatView> _lastView;

    TimerId _waitTimer = 0;
    TimerId _tickTimer = 0;
    TimerId _utteranceTimer = 0;
    TimerId _joinTimer = 0;
    TimerId _offlineTimer = 0;
    TimerId _idleTimer = 0;
};

} // namespace doz
