#pragma once

// The chat list concern: the order in which the chats are listed and in which home section each
// stands, the Saved chat (made up before the server lists it), the section badges, the per-chat
// pin and mute with their writes to the server, and marking a whole chat read.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "home/home_tabs.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/concern.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <any>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

// A derived value's key: a word and its arguments, ("badge", section) or ("shown", section).
struct MemoKey {
    QString word;
    QList<qint64> args;
    bool operator<(const MemoKey &other) const { return word != other.word ? word < other.word : args < other.args; }
};

// Derived lists and badges, each built at most once between two changes of the state. Every
// change signal and every replacement of the chats or the preferences empties it.
class MemoTable {
public:
    template<typename T, typename Build>
    const T &get(const MemoKey &key, Build build)
    {
        auto found = _values.find(key);
        if (found == _values.end())
            found = _values.emplace(key, std::any(T(build()))).first;
        return std::any_cast<const T &>(found->second);
    }
    void clear() { _values.clear(); }
    bool contains(const MemoKey &key) const { return _values.count(key) != 0; }

private:
    std::map<MemoKey, std::any> _values;
};

class ChatListState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit ChatListState(AppState &app);

    // Pinned chats first, the latest pin on top, then the server's order.
    QList<ChatSummary> orderedChats() const;
    // The ordered chats of a folder; the whole ordered list without a folder or for an id that names
    // no folder.
    QList<ChatSummary> chatsIn(std::optional<qint64> folderId) const;
    // The chats of a home section in list order; people starts with the Saved chat (made up when the
    // server does not list it and no folder is given). Calls holds no chats.
    QList<ChatSummary> chatsInTab(HomeTab tab, std::optional<qint64> folderId = std::nullopt) const;
    // The signed-in account's own notes chat; none when signed out.
    std::optional<BotInfo> savedChat() const;
    bool isSaved(qint64 chatId) const;

    // Fetches the Saved chat's summary; never fails, a stale answer is dropped.
    QCoro::Task<> loadSaved();
    // One reload at a time: during a run the run is told to start over instead.
    void _loadSavedSoon();
    // Bumped by every reload asked during a run and by every change of the Saved messages.
    qint64 savedAgain() const;
    // The Saved chat's last message id as the server last reported it.
    qint64 savedLastId() const;
    qint64 savedGen() const;
    bool savedRunning() const;

    // All unread messages, muted chats and chats not listed included.
    qint64 totalUnread() const;
    // A section's badge, built once per change of the state.
    TabUnread tabBadge(HomeTab tab);

    bool isMuted(qint64 chatId) const;
    ChatPref chatPref(qint64 chatId) const;
    bool isPinned(qint64 chatId) const;
    // Shown at once; complete when the server answered. A server's refusal takes the change back
    // and goes out as a notice; other failures take it back and reach the caller.
    QCoro::Task<> setMute(qint64 chatId, QString mode);
    QCoro::Task<> setPinned(qint64 chatId, bool pinned);
    QCoro::Task<> _savePref(qint64 chatId, QJsonObject changes, ChatPref pref);
    // Marks the chat read up to its newest confirmed message.
    QCoro::Task<> readAll(qint64 chatId);
    // The message id up to which the server last acknowledged a read of the chat (0 when none).
    qint64 readSent(qint64 chatId) const;
    // Records the server's acknowledgement of a read up to upTo (0: none).
    void noteReadSent(qint64 chatId, qint64 upTo);

    // The derived values of the state; emptied by every change.
    MemoTable &_memo() { return _memoTable; }
    // The call and room controllers' missed counts; none while the controller does not exist.
    std::optional<qint64> _missedCalls() const;
    std::optional<qint64> _missedRooms() const;

signals:
    // A whole chat was read on the server and nothing of it is unread: its notifications go.
    void chatReadToEnd(qint64 chatId);

private:
    // The session's part: the Saved summary's reload runs and the acknowledged reads.
    struct Fields {
        qint64 savedGen = 0;            // generation of loadSaved runs
        quint64 savedRun = 0;           // the reload run that _loadSavedSoon started (0: none)
        QHash<qint64, qint64> readSent; // chat -> message id up to which the server acknowledged a read
    };
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<> _runSaved(quint64 run);
    // The listed rows of a folder (all without one) in list order, pinned first.
    std::vector<const ChatSummary *> _orderedRows(std::optional<qint64> folderId) const;

    MemoTable _memoTable;
    quint64 _savedRuns = 0;
};

} // namespace doz
