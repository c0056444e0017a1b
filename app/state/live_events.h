#pragma once

// The live events concern: every JSON frame a live socket receives ends in onEvent, which takes
// the verdict of the origin's sync, checks that the origin may change what the frame is about,
// and applies it: the greeting, new and edited messages (echoes, read marks, the desktop
// notification, the merge), and the read-mark events. Other frame types go to the members that
// their parts fill.

#include "home/home_tabs.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/concern.h"
#include "state/seam_recorder.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// One desktop notification of an incoming message.
struct MessageNote {
    QString title;
    QString body;
    QString id; // "chat:" + the chat id
    // The account (a group message's sender) or chat whose newest avatar the picture shows.
    std::optional<qint64> avatarId;
    QString avatarKey;
    bool silent = false;
    std::function<void()> onClick;
};

// The desktop as the live events reach it: its message notifications, in the order of the posts
// and withdrawals, and whether the main window is visible and focused. The desktop's own unless a
// test puts in another.
class NoteDesk {
public:
    virtual ~NoteDesk() = default;
    virtual void notifyMessage(const MessageNote &note);
    // Withdraws a delivered notification by id.
    virtual void withdrawNote(const QString &id);
    virtual bool pageActive() const;
};

class LiveEvents : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit LiveEvents(AppState &app);
    // Connects to the chat list's signals, once it exists.
    void _listenToChatList();

    // How long a greeting waits for owed drafts to reach the server.
    static constexpr qint64 kOwedWaitMs = 5'000;

    // Applies one frame; from: the origin of the socket that delivered it ("" = the own origin).
    void onEvent(const QJsonObject &frame, const QString &from = QString());

    NoteDesk &desk() const { return *_desk; }
    void _useDesk(std::unique_ptr<NoteDesk> desk) { _desk = std::move(desk); }
    // While "people_notifications" is off: every chat but the Saved one that is a person chat or
    // that the home files under people.
    bool _peopleQuiet(qint64 chatId) const;
    // The message of the last notification raised for each chat; lives as long as the state.
    const QHash<qint64, qint64> &lastNotified() const { return _lastNotified; }

    // Hears the steps this concern asks of other parts: notifications, pending sends, people,
    // voice, typing, calls and the other event types. None by default.
    void setSeamRecorder(SeamRecorder *recorder) { _seams = recorder; }
    // Withdraws the delivered notifications of the onComputer chats (all given chats when none).
    void _clearNotifications(const QList<qint64> &chatIds,
                             const std::optional<QList<qint64>> &onComputer = std::nullopt);
    void _dropGoneNotes(qint64 chatId, const QSet<qint64> &ids);
    // Withdraws the delivered notification with this id ("chat:" + the chat id); a failure is
    // ignored.
    void forgetNotification(const QString &id);
    void _maybeAskNotify();
    void _acknowledgePendingText(const ChatMessage &message);
    // Whether the voice queue claims an own message as the echo of a sent voice message.
    bool _voiceEchoed(const ChatMessage &message);
    // The one-line quote of a voice or audio message.
    std::optional<QString> _voiceQuote(const ChatMessage &message) const;
    void _voiceChatMessage(const ChatMessage &message, bool edited);
    // A bot's typing status reaches the voice chat.
    void _voiceChatBotTyping(qint64 chatId, const QString &status);
    void _endVoiceChatFor(qint64 chatId);
    void _typingEnded(qint64 chatId);
    void _callsFrame(const QJsonObject &frame);
    void _callFrame(const QJsonObject &frame);
    void _roomFrame(const QJsonObject &frame);
    // Typing, deletions, chats, people, settings, bots and the other types of the table.
    void _otherEvent(const QString &type, const QJsonObject &frame, const QString &from, bool stale);

    // ---- People (live_events_chat.cpp) ----
    // The person of a chat answered: no longer a stranger or partial; needsUpdate (the person's
    // current flag when none) is recorded.
    void _peerAnswered(qint64 chatId, std::optional<bool> needsUpdate = std::nullopt);

    // ---- Missed calls ----
    qint64 missedCalls() const;
    qint64 missedRooms() const;
    // Moved by live call records; the calls section reloads its history when it moves.
    qint64 callLogVersion() const;

    // ---- The deletion path's bookkeeping, which the echoes of this device's deletions consult ----
    static constexpr qint64 kSavedEchoWaitMs = 30'000;
    // The Saved chat's deleted ids whose echo is awaited; forgotten 30 s after the last call.
    void _awaitSavedEchoes(const QList<qint64> &ids);
    const QSet<qint64> &savedAwaited() const;
    // A deletion request of the Saved chat (ids) or of another chat's messages starts or ends; the
    // echoes that came while it ran are given back and forgotten.
    void _deletionStarted(qint64 chatId, const QList<qint64> &ids);
    QSet<qint64> _deletionEnded(qint64 chatId, const QList<qint64> &ids);
    // The Saved chat's ids join or leave the awaited echoes (without touching the 30 s timer).
    void _holdSavedAwaited(const QList<qint64> &ids);
    void _unawaitSaved(const QList<qint64> &ids);
    void _unawaitSavedUpTo(qint64 upTo);
    void _forgetSavedEchoes(const QList<qint64> &ids);
    // The ids of a running deletion whose echo came meanwhile, in the given order.
    QList<qint64> _echoedDuring(qint64 chatId, const QList<qint64> &ids) const;
    // A deletion request's way out: its running and echoed marks go; for the Saved chat the
    // timer stops once no echo is awaited.
    void _dropDeletionMarks(qint64 chatId, const QList<qint64> &ids, bool saved);
    // The (chat, message) pairs of other chats whose deletion runs, and those echoed meanwhile.
    QSet<std::pair<qint64, qint64>> deletionsRunning() const;
    QSet<std::pair<qint64, qint64>> deletionsEchoed() const;

    // ---- Steps handed to other parts (live_events_seams.cpp) ----
    void _upload(qint64 chatId, const QString &text, const QString &base);
    void _keepOwed();
    void _sharesEvent(const QJsonObject &frame);
    void _onPlanEvent(const QJsonObject &frame);
    void _reloadPersonChat(qint64 chatId, const QString &home);
    void _sawBlocks(const QList<Member> &blocks);
    // Marks a voice message listened in the chat's window and held messages; true when it changed.
    bool _markListened(qint64 chatId, qint64 messageId);
    // Group call rooms exist for the account.
    bool _roomCallsExist() const;

signals:
    // Every "message" event's message (the forward picker's copy watcher reads it).
    void newMessages(const doz::ChatMessage &message);
    // A group member read up to a message (the seen-by list reads it).
    void peerReads(qint64 chatId, qint64 upTo);
    // Copying a message into a chat failed (the forward picker's copy watcher reads it).
    void copyFailed(const doz::CopyFailed &failure);

private:
    std::unique_ptr<NoteDesk> _desk;
    // The session's part: the marks of this device's own deletions.
    struct DeletionFields;
    DeletionFields &_deletions();
    const DeletionFields &_deletions() const;
    SeamRecorder *_seams = nullptr;
    void _seam(const QString &step)
    {
        if (_seams)
            _seams->seam(step);
    }
    void _dispatch(const QString &type, const QJsonObject &frame, const QString &from, bool stale);
    void _hello(const QJsonObject &frame, const QString &from);
    QCoro::Task<> _helloAfterOwed(QJsonObject frame, QString from);
    void _message(const QJsonObject &frame, const QString &from, bool stale, bool edit);
    bool _alreadyHeld(const ChatMessage &message) const;
    void _notify(const ChatMessage &message);
    void _read(const QJsonObject &frame, const QString &from, bool stale);
    void _botRead(const QJsonObject &frame, const QString &from);
    void _groupSeen(const QJsonObject &frame, const QString &from);
    // The types of deletions, chats, people and settings (live_events_chat.cpp).
    void _pins(const QJsonObject &frame);
    void _person(const QJsonObject &frame);
    void _group(const QJsonObject &frame);
    void _groupRemoved(const QJsonObject &frame);
    void _voiceListened(const QJsonObject &frame, const QString &from);
    void _messagesDeleted(const QJsonObject &frame, const QString &from, bool stale);
    void _chatCleared(const QJsonObject &frame, bool stale);
    void _messageDeleted(const QJsonObject &frame, const QString &from, bool stale);
    void _reaction(const QJsonObject &frame, const QString &from);
    void _prefs(const QJsonObject &frame);
    void _folders(const QJsonObject &frame);
    void _draft(const QJsonObject &frame);
    void _blocks(const QJsonObject &frame);
    void _missedCallCounts(const QJsonObject &frame);

    QHash<qint64, qint64> _lastNotified;
};

} // namespace doz
