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
    // Counts the replacements of the chats, the preferences or the folders (clear), which also
    // drop the kept rows of the lists; a change signal only empties the values (clearValues).
    quint64 replacements() const { return _replacements; }
    template<typename T, typename Build>
    const T &get(const MemoKey &key, Build build)
    {
        auto found = _values.find(key);
        if (found == _values.end())
            found = _values.emplace(key, std::any(T(build()))).first;
        return std::any_cast<const T &>(found->second);
    }
    void clear()
    {
        _values.clear();
        ++_replacements;
    }
    void clearValues() { _values.clear(); }
    bool contains(const MemoKey &key) const { return _values.count(key) != 0; }

private:
    std::map<MemoKey, std::any> _values;
    quint64 _replacements = 0;
};

// The rows of one list of the home (a section, a folder, or both) in list order, read in place
// from the chat list: no summary is copied. A view, good until the chats change; a position that
// a change took away reads as an empty summary rather than out of bounds.
class ChatRows {
public:
    qsizetype size() const { return (_made ? 1 : 0) + (_at ? qsizetype(_at->size()) : 0); }
    bool isEmpty() const { return size() == 0; }
    const ChatSummary &at(qsizetype index) const;
    const ChatSummary &operator[](qsizetype index) const { return at(index); }
    // The row of a chat; -1 when the chat is not listed.
    qsizetype indexOfChat(qint64 chatId) const;
    QList<ChatSummary> toList() const;

    class const_iterator {
    public:
        const ChatSummary &operator*() const { return _rows->at(_index); }
        const_iterator &operator++()
        {
            ++_index;
            return *this;
        }
        bool operator==(const const_iterator &) const = default;

    private:
        friend class ChatRows;
        const_iterator(const ChatRows *rows, qsizetype index) : _rows(rows), _index(index) {}
        const ChatRows *_rows;
        qsizetype _index;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend class ChatListState;
    const QList<ChatSummary> *_chats = nullptr;
    const std::vector<qsizetype> *_at = nullptr; // positions in the chat list
    const ChatSummary *_made = nullptr;          // the made-up Saved chat, shown first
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
    // The same rows, kept from change to change and read in place: emptiness and counts cost
    // nothing, a chat that moved moves one row.
    ChatRows rowsInTab(HomeTab tab, std::optional<qint64> folderId = std::nullopt) const;
    // The ordered rows of a folder (all chats without one), read in place.
    ChatRows rowsIn(std::optional<qint64> folderId) const;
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
    // A change signal: the derived values go, the kept lists are checked against the chats.
    void _changed();
    // The call and room controllers' missed counts; none while the controller does not exist.
    std::optional<qint64> _missedCalls() const;
    std::optional<qint64> _missedRooms() const;
    // The calls hand their counts down on every change (none: no controller).
    void setMissedCounts(std::optional<qint64> calls, std::optional<qint64> rooms);

signals:
    // A whole chat was read on the server and nothing of it is unread: its notifications go.
    void chatReadToEnd(qint64 chatId);

private:
    // The session's part: the Saved summary's reload runs and the acknowledged reads.
    struct Fields {
        qint64 savedGen = 0;            // generation of loadSaved runs
        quint64 savedRun = 0;           // the reload run that _loadSavedSoon started (0: none)
        QHash<qint64, qint64> readSent; // chat -> message id up to which the server acknowledged a read
        std::optional<qint64> missedCalls;
        std::optional<qint64> missedRooms;
    };
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<> _runSaved(quint64 run);
    // A kept list: the section (-1: every section) and the folder (none: all chats).
    struct ListKey {
        int tab = -1;
        std::optional<qint64> folder;
        bool operator<(const ListKey &other) const
        {
            return tab != other.tab ? tab < other.tab : folder < other.folder;
        }
    };
    using Positions = std::vector<qsizetype>;
    // Brings the kept lists up to the chat list: nothing when it did not change, one row moved,
    // added or removed in every kept list when one chat did, everything built again otherwise.
    void _follow() const;
    bool _followOne(const std::vector<std::pair<qint64, HomeTab>> &now) const;
    const Positions &_kept(const ListKey &key) const;
    Positions _build(const ListKey &key) const;
    bool _admits(const ListKey &key, qsizetype position) const;
    // Whether the row at position a stands above the one at b in the list of key.
    bool _above(const ListKey &key, qsizetype a, qsizetype b) const;
    ChatRows _rows(const ListKey &key, bool withMade) const;
    std::optional<ChatSummary> _makeSaved() const;

    MemoTable _memoTable;
    // The kept lists and what they were built from: the chat ids and sections in list order, the
    // list's storage and size, and the memo table's replacement count.
    mutable std::map<ListKey, Positions> _keptLists;
    mutable std::vector<std::pair<qint64, HomeTab>> _seen;
    mutable const ChatSummary *_seenData = nullptr;
    mutable qsizetype _seenSize = -1;
    mutable quint64 _seenReplacements = ~quint64(0);
    mutable bool _stale = true;
    mutable std::optional<ChatSummary> _madeSaved;
    quint64 _savedRuns = 0;
};

} // namespace doz
