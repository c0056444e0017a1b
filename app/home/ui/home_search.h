#pragma once

// The search of a home chat section. As the user types it finds, at once, the account's chats on
// this device (by name and username, letters folded as the message search folds them); after a
// pause of 250 ms the server's directory of bots, public groups and (when the account may chat
// with people) people; and after 300 ms of quiet the messages on every server, with further pages
// as the list nears its end. The section shows the rows of _results() instead of its chats while
// the query is not empty.
//
// Answers that come for an older query are dropped: the directory's by comparing with _query, the
// message views by their own subscription, replaced for every query.

#include "api/api_endpoints.h"
#include "home/home_tabs.h"
#include "models/chat_summary.h"
#include "api/search_page.h"
#include "state/search_run.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class QLineEdit;
class QWidget;

namespace doz {

class AppState;
class ChatListFeatures;
class MenuGuard;
class MessageResults;
class QuietTimer;
class Timer;
class VisibleListView;
class VisibleRow;
struct ChatTileContext;

class SearchFocus;

// The link by which the home shell focuses a section's search field: one per chat section, made
// by the shell; the section's list holds its field's focus here while it lives.
class SearchFocusLink {
public:
    // Asks the held field for the focus, if any.
    void focus() const;
    void attach(SearchFocus *focus) { _focus = focus; }
    // Lets go of the field when it is still the one held.
    void detach(const SearchFocus *focus);
    bool attached() const { return _focus != nullptr; }

private:
    SearchFocus *_focus = nullptr;
};

// The search field's focus: a request without a target does nothing while a menu of the home's
// guard is open; a request with a target always moves the focus there.
class SearchFocus {
public:
    SearchFocus(QLineEdit *field, MenuGuard *guard);
    void requestFocus(QWidget *target = nullptr);
    void unfocus();

private:
    QPointer<QLineEdit> _field;
    QPointer<MenuGuard> _guard;
};

class HomeSearch : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDirectoryMs = 250;
    static constexpr qint64 kQuietMs = 300;
    static constexpr int kMoreEdge = 180; // px left below the view that ask for more hits

    // What the section hands its search.
    struct Host {
        AppState *state = nullptr;
        HomeTab tab = HomeTab::bot;
        MenuGuard *guard = nullptr;
        const ChatTileContext *tiles = nullptr;
        QWidget *context = nullptr; // the view dialogs open over
        QPointer<VisibleListView> results;
        // The group preview and the other flows (none: the real ones); outlives the search.
        ChatListFeatures *flows = nullptr;
    };

    HomeSearch(Host host, QObject *parent = nullptr);
    ~HomeSearch() override;

    void _onQuery(const QString &text);
    void _clear();
    void _searchMessages(const QString &q);
    static bool _asksMessages(const QString &q);
    void _askMessages(const QString &q);
    void _stopMessages();
    void _maybeMore();
    std::vector<std::unique_ptr<VisibleRow>> _results();
    // The message part under "Tin nhắn", as the rows are given it.
    MessageResults _messageResults();
    void _openFound(const BotInfo &chat);
    QCoro::Task<> _previewGroup(GroupPreview group, QString invite = {});
    std::optional<BotInfo> _chatOf(qint64 chatId) const;
    void _openMessage(const SearchHit &hit);

    const QString &query() const { return _query; }
    bool dirBusy() const { return _dirBusy; }
    const std::optional<QString> &dirError() const { return _dirError; }
    const QList<BotInfo> &dirBots() const { return _dirBots; }
    const QList<GroupPreview> &dirGroups() const { return _dirGroups; }
    const QList<PersonInfo> &dirPeople() const { return _dirPeople; }
    SearchRun *msgRun() const { return _msgRun.get(); }
    const std::optional<MergedView> &msgView() const { return _msgView; }
    const QString &shownQuery() const { return _shownQuery; }
    bool msgWaiting() const { return _msgWaiting; }
    bool msgFailed() const { return _msgFailed; }
    bool moreBusy() const { return _moreBusy; }
    const std::optional<std::pair<QString, qint64>> &openedHit() const { return _openedHit; }

signals:
    // The rows changed: the section builds again.
    void changed();
    // A found chat is to be opened.
    void openChat(const BotInfo &chat);
    // The text field is to be emptied (it reports the change back through _onQuery).
    void clearFieldRequested();
    void unfocusRequested();

private:
    QCoro::Task<> _searchDirectory(QString q);
    void _onView(const QString &q, const MergedView &view);
    void _onFailed(const QString &q);
    void _rebuild();
    bool _menuOpen() const;

    Host _host;
    QString _query;
    QList<BotInfo> _dirBots;
    QList<GroupPreview> _dirGroups;
    QList<PersonInfo> _dirPeople;
    std::unique_ptr<Timer> _dirTimer;
    bool _dirBusy = false;
    std::optional<QString> _dirError;
    std::unique_ptr<SearchRun> _msgRun;
    std::unique_ptr<SearchSubscription> _msgSub;
    std::unique_ptr<QuietTimer> _msgQuiet;
    std::optional<MergedView> _msgView;
    QString _shownQuery;
    bool _msgWaiting = false;
    bool _msgFailed = false;
    bool _moreBusy = false;
    bool _firstPending = false; // the current query's first view has not shown
    std::optional<std::pair<QString, qint64>> _openedHit;
};

} // namespace doz
