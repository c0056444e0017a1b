#pragma once

// The calls section of the home: the account's call history, paged from the server, with like calls
// that follow each other folded into one row, the group room calls of the first page when the
// account has rooms, and, while searching, the matching contacts. A row calls back, opens the
// person's card or chat, and is swiped towards the start to delete it; the menu clears all. While
// the section shows, the missed-call counters stay at zero.
//
// Keys: "calls-tab", "calls-search", "calls-list", "calls-new", "calls-menu", "calls-clear-all",
// "calls-more", "calls-retry", "calls-empty", "calls-failed", "calls-contacts-title", rows
// "call-<id>" (swiped: "call-row-<id>"), "room-call-<id>" ("room-call-row-<id>"),
// "call-contact-<person id>", message buttons "call-message-<id>".

#include "api/api_endpoints.h"
#include "models/chat_summary.h"
#include "models/room_records.h"
#include "state/home_state.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QAction;

namespace doz {

class AppState;
class AppTextField;
class CallsTabHost;
class VisibleListView;
class VisibleRow;

// Calls that follow each other with the same person, direction, outcome and kind.
struct CallGroup {
    CallLogEntry first; // the newest, at the head of entries
    QList<CallLogEntry> entries;

    bool accepts(const CallLogEntry &entry) const;
};

// Only neighbours fold: A, A, B, A gives three groups.
QList<CallGroup> groupCalls(const QList<CallLogEntry> &calls);

class CallsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPage = 30;
    static constexpr int kMoreBefore = 600; // pixels left below the view that ask for the next page

    CallsTab(AppState &state, CallsTabHost &host, std::optional<qint64> selected, QWidget *parent = nullptr);
    ~CallsTab() override;

    // The person the wide pane shows: their rows are marked.
    void setSelected(std::optional<qint64> selected);

    QCoro::Task<> _load();
    QCoro::Task<> _loadMore();
    QCoro::Task<> _askContacts();
    // Whether a name or user name matches the search text.
    bool _matches(const QString &name, const QString &username) const;
    QCoro::Task<> _delete(CallGroup group);
    QCoro::Task<> _deleteRoom(QString id);
    QCoro::Task<> _clearAll();
    void _changed();
    void _markSeen();

    const QList<CallLogEntry> &calls() const { return _calls; }
    const QList<RoomLogEntry> &rooms() const { return _rooms; }
    bool loaded() const { return _loaded; }
    bool failed() const { return _failed; }
    bool hasMore() const { return _hasMore; }
    bool loadingMore() const { return _loadingMore; }
    VisibleListView *list() const { return _list; }
    QAction *clearAllAction() const { return _clearAllAction; }
    // The keys of the list's lines in order, built or not.
    QStringList lineKeys() const;
    // How often the rows were made again.
    int builds() const { return _builds; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The search text as it is matched: "@" dropped and lowered, and folded.
    struct Query {
        QString lower;
        QString folded;
    };
    // A person's names as matched, kept while they stay the same.
    struct PeerNames {
        QString name;
        QString username;
        QString lower;
        QString lowerUsername;
        std::optional<QString> folded;
    };
    Query _queryForm() const;
    bool _peerMatches(const BotInfo &peer, const Query &query);
    class Rows;
    friend class Rows;
    void _rebuild();
    std::unique_ptr<VisibleRow> _makeRow(int index);
    void _rebindRow(VisibleRow &row, int index);
    void _onScroll();
    void _call(const BotInfo &peer);
    void _callPerson(const PersonInfo &person);
    void _openRow(const BotInfo &partner);
    void _message(const BotInfo &partner);
    QCoro::Task<> _newCall();
    BotInfo _learn(const BotInfo &partner);
    std::optional<BotInfo> _roomPeer(const RoomLogEntry &room) const;
    bool _roomsAvailable() const;

    AppState &_state;
    CallsTabHost &_host;
    std::optional<qint64> _selected;
    AppTextField *_search = nullptr;
    VisibleListView *_list = nullptr;
    Rows *_rows = nullptr; // the list's source
    QAction *_clearAllAction = nullptr;
    QString _query;
    QList<CallLogEntry> _calls;
    QList<RoomLogEntry> _rooms;
    bool _roomsOn = false;
    bool _loaded = false;
    bool _failed = false;
    bool _hasMore = false;
    bool _loadingMore = false;
    int _generation = 0;
    qint64 _seenRevision = 0;
    bool _stale = false;
    HomeTab _seenTab;
    std::optional<QList<PersonInfo>> _contacts;
    bool _contactsAsked = false;
    int _pull = 0; // the wheel's pull past the top, towards a reload
    int _builds = 0;
    QHash<qint64, PeerNames> _names;
};

} // namespace doz
