#pragma once

// One message search over several sources at once: each source is paged on its own, the hits are
// merged newest first into one list, servers that did not answer fully get notes, hits of messages
// deleted meanwhile drop out, and a search started offline restarts once when the home socket is
// back. The state goes out as immutable snapshots on the subscription that run() gives.

#include "api/abort_signal.h"
#include "api/api_exception.h"
#include "api/search_page.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class SearchSource;
class ValueSignal;
struct DeletedMessages;
template<typename T>
class ValueNotifier;

// Declared in the order the results show them.
enum class NoteKind { unsupported, slow, unfinished, timeout, building, offline };

struct ServerNote {
    QString host; // the source's server; "" for a search that had nobody to ask
    NoteKind kind = NoteKind::offline;
    bool operator==(const ServerNote &) const = default;
};

struct MergedView {
    QList<SearchHit> hits; // newest first
    QList<ServerNote> notes;
    bool busy = false;
    bool done = false;           // every source is used up
    std::optional<qint64> count; // one-chat runs, once every source gave a total
    bool capped = false;         // some total is a lower bound
    bool allOff = false;         // every source lacks search
};

class SearchRun;

// The stream of one run(): snapshots and at most one failure, each delivered on a later turn of
// the event loop, so a listener connected right after run() misses nothing. Deleting it cancels
// the run while the run still belongs to it.
class SearchSubscription : public QObject {
    Q_OBJECT
public:
    ~SearchSubscription() override;

signals:
    void view(const doz::MergedView &view);
    // Every source failed with a server error; the snapshots stay valid.
    void failed(const doz::ApiException &error);

private:
    friend class SearchRun;
    explicit SearchSubscription(SearchRun *run) : _run(run) {}
    void _push(std::variant<MergedView, ApiException> event);
    void _flush();

    QPointer<SearchRun> _run;
    QList<std::variant<MergedView, ApiException>> _pending;
    bool _flushQueued = false;
};

// What a run asks of the session it searches.
class SearchRunHost {
public:
    virtual ~SearchRunHost();
    // Asked at every start and restart.
    virtual std::vector<std::shared_ptr<SearchSource>> sources() = 0;
    // A found message that has been deleted or cleared since (none unless a host says so).
    virtual bool gone(qint64 chat, qint64 message) const;
};

class SearchRun : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPageLimitMs = 3'000;

    using HitKey = std::pair<qint64, qint64>; // (chat, message id)

    struct Wiring {
        std::unique_ptr<SearchRunHost> host;
        // A one-chat search: totals are asked and counted.
        bool inChat = false;
        ValueNotifier<std::optional<DeletedMessages>> *deletions = nullptr;
        // Raised each time the home socket comes back up.
        ValueNotifier<int> *reconnects = nullptr;
        // Servers already reported as lacking search, shared by the session's runs (a run that
        // outlives its session keeps that session's set to itself).
        std::shared_ptr<QSet<QString>> unsupportedHosts;
    };

    explicit SearchRun(Wiring wiring, QObject *parent = nullptr);
    ~SearchRun() override;

    // Cancels what ran and starts the query; the caller owns the subscription.
    std::unique_ptr<SearchSubscription> run(const QString &query);
    // The next page of every source that needs one; ignored without a query or while busy.
    QCoro::Task<> more();
    // Asks every stopped source of that server again; ignored without a query or while busy.
    QCoro::Task<> retry(QString server);
    // Removes a hit (a found message that cannot be shown).
    void drop(qint64 chat, qint64 messageId);
    void cancel();

    const std::optional<QString> &query() const { return _query; }
    bool busy() const { return _busy; }
    // Whether merging waits for a source's next page (more() would ask it).
    bool needsMore() const;

private:
    enum class Failure { none, offline, off, unsupported, api, limit, other };
    struct Lane {
        std::shared_ptr<SearchSource> source;
        QString server;
        int index = 0;
        std::deque<SearchHit> queue; // fetched, not merged yet, in the server's order
        QSet<HitKey> seen;
        QSet<HitKey> gone;
        std::optional<QString> cursor;
        bool stopped = false;
        bool offline = false;
        bool loaded = false;
        std::optional<qint64> total;
        bool capped = false;
        Failure failure = Failure::none;
        std::optional<ApiException> apiError;
        AbortSignal abort;

        bool queued() const { return !queue.empty(); }
        bool usedUp() const { return !queued() && (loaded || stopped) && (stopped || !cursor); }
    };
    using LanePtr = std::shared_ptr<Lane>;

    QCoro::Task<> _start(QString query, std::vector<std::shared_ptr<SearchSource>> sources);
    QCoro::Task<> _fetchAll(QList<LanePtr> lanes, quint64 generation);
    QCoro::Task<> _fetch(LanePtr lane, quint64 generation);
    void _note(const QString &host, NoteKind kind);
    bool _isGone(const HitKey &key) const;
    void _drain();
    void _updateCount();
    void _noteAllOff();
    bool _allOff() const;
    bool _dropOne(const HitKey &key);
    void _settleDrops();
    void _onDeleted();
    void _onReconnect();
    void _emit();
    void _listen(bool on);
    void _abortLanes();

    Wiring _w;
    QList<LanePtr> _lanes;
    QList<SearchHit> _hits;
    QSet<HitKey> _hitKeys; // the pairs in _hits: duplicates are found without a scan
    QList<ServerNote> _notes;
    QSet<HitKey> _dropped;
    QHash<qint64, qint64> _clearedUpto;
    std::optional<QString> _query;
    quint64 _generation = 0;
    bool _busy = false;
    bool _restarted = false;
    std::optional<qint64> _count;
    bool _capped = false;
    QPointer<SearchSubscription> _stream;
    bool _listening = false;

    friend class SearchSubscription;
};

} // namespace doz

Q_DECLARE_METATYPE(doz::MergedView)
