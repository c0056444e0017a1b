#pragma once

// In-chat find: the words typed into a conversation's find field, the chat's messages found for
// them on its server (newest first) and the current one. The conversation makes one controller
// when find opens, listens to it, and disposes it when find closes or the screen goes.
//
// Typing restarts the search 300 ms after the last change; the first view with hits jumps to the
// newest; older and newer step through the hits, asking the server for the next page at the end of
// the loaded ones. A hit the conversation cannot show is dropped and the next one at its place is
// tried instead.

#include "api/search_page.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class QuietTimer;
class SearchRun;
class SearchSubscription;
struct MergedView;

// What shows a found message: the conversation the find runs in.
class FindTarget {
public:
    virtual ~FindTarget() = default;
    // Shows the message; true when it could.
    virtual QCoro::Task<bool> showFound(qint64 messageId) = 0;
};

class ChatFindController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kQuietMs = 300;

    // The target shows the hits jumped to (none: nothing is shown); it outlives the controller.
    ChatFindController(AppState &state, qint64 chatId, FindTarget *target, QObject *parent = nullptr);
    ~ChatFindController() override;

    qint64 chatId() const { return _chatId; }
    // The text of the find field.
    const QString &query() const { return _query; }
    // The folded words of the current search's query.
    const QStringList &words() const { return _words; }
    // The hits of the last view, newest first, and the current one's place among them (0 the newest).
    const QList<SearchHit> &hits() const { return _hits; }
    int index() const { return _index; }
    // The total, when the server gave one, and whether it is a lower bound.
    std::optional<qint64> count() const { return _count; }
    bool capped() const { return _capped; }
    bool busy() const { return _busy; }
    // No further hits can come.
    bool done() const { return _done; }
    // The line shown under the count.
    const std::optional<QString> &note() const { return _note; }
    // The message of the hit last jumped to.
    std::optional<qint64> currentId() const { return _currentId; }
    bool viewed() const { return _viewed; }
    bool jumped() const { return _jumped; }
    bool faulted() const { return _faulted; }
    // No server can search: search off or unsupported everywhere, or offline with nothing found.
    bool blocked() const { return _blocked; }
    bool closed() const { return _closed; }

    // The query's words make fewer than 2 characters: nothing is searched.
    bool isShort() const;
    // A search that found nothing and says so.
    bool empty() const;
    bool canOlder() const;
    bool canNewer() const;

    // Every change of the find field.
    void setQuery(const QString &text);
    // One hit older (at the end of the loaded ones, after the next page), one hit newer.
    QCoro::Task<> older();
    QCoro::Task<> newer();
    // Ends the find: everything after is ignored.
    void close();
    // close, then the controller goes (later, so a listener being told may still read it).
    void dispose();

signals:
    void changed();
    // A text to toast (a search that failed).
    void notice(const QString &text);

private:
    void _stop();
    void _reset();
    void _start();
    void _fault();
    void _view(const MergedView &view);
    QCoro::Task<> _go();

    AppState &_state;
    const qint64 _chatId;
    FindTarget *_target;
    std::unique_ptr<SearchRun> _run;

    QString _query;
    QStringList _words;
    QList<SearchHit> _hits;
    int _index = 0;
    std::optional<qint64> _count;
    bool _capped = false;
    bool _busy = false;
    bool _done = true;
    std::optional<QString> _note;
    std::optional<qint64> _currentId;
    bool _viewed = false;
    bool _jumped = false;
    bool _faulted = false;
    bool _blocked = false;
    bool _closed = false;
    std::unique_ptr<QuietTimer> _timer;
    std::unique_ptr<SearchSubscription> _subscription;
    // Raised with every new subscription or stop: a step that waited tells whether its search
    // still runs.
    quint64 _searchId = 0;
};

} // namespace doz
