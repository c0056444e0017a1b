/*
 * Runs one search on several servers at once and merges their pages into a single list, newest
 * first. run() returns a subscription and starts _start(), which has _fetch() fill one queue per
 * server; _drain() then merges the queues and _emit() sends a snapshot to the subscription. more()
 * and retry() fetch again for the servers that need it, while drops and deletion notices take hits
 * out of queues, list and count. All coroutines compare a shared generation number after waiting,
 * so a cancelled or replaced search stops without changing the state of the next. _busy keeps page
 * rounds from overlapping.
 */
#include "state/search_run.h"

#include "api/api_race.h"
#include "base/detach.h"
#include "search/search_client.h"
#include "state/search_source.h"
#include "state/chat_gone.h"
#include "state/state.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>

namespace doz {

namespace {

// The 3 s limit of one page ran out.
struct PageLimitReached {};

} // namespace

// --- The stream ----------------------------------------------------------------------------------

SearchSubscription::~SearchSubscription()
{
    // Dropping the subscription ends its search. cancel() clears _run on the stream it lets go, so
    // destroying an older subscription cannot stop a newer search.
    if (_run && _run->_stream == this)
        _run->cancel();
}

// Events are delivered from the event loop, not from inside the run. This lets the caller of run()
// connect its slots before the first view arrives, and pushes made in the same turn share one
// flush.
void SearchSubscription::_push(std::variant<MergedView, ApiException> event)
{
    _pending.append(std::move(event));
    if (_flushQueued)
        return;
    _flushQueued = true;
    QMetaObject::invokeMethod(
        this, [this] { _flush(); }, Qt::QueuedConnection);
}

void SearchSubscription::_flush()
{
    // Cleared before anything is emitted, so that a push made by a slot queues a flush of its own.
    _flushQueued = false;
    QPointer<SearchSubscription> self(this);
    // The list is moved out because a slot may cause another push, which would otherwise change
    // the list being walked.
    const auto events = std::exchange(_pending, {});
    for (const auto &event : events) {
        // A slot may delete the subscription; the guarded pointer notices this before the next
        // event.
        if (!self)
            return;
        if (const auto *snapshot = std::get_if<MergedView>(&event))
            emit view(*snapshot);
        else
            emit failed(std::get<ApiException>(event));
    }
}

// --- The run -------------------------------------------------------------------------------------

SearchRunHost::~SearchRunHost() = default;

bool SearchRunHost::gone(qint64, qint64) const
{
    return false;
}

SearchRun::SearchRun(Wiring wiring, QObject *parent) : QObject(parent), _w(std::move(wiring)) {}

SearchRun::~SearchRun()
{
    cancel();
}

// Replaces any search still running. The stream must be set before _start(), which emits its first
// view before it suspends.
std::unique_ptr<SearchSubscription> SearchRun::run(const QString &query)
{
    cancel();
    std::unique_ptr<SearchSubscription> stream(new SearchSubscription(this));
    _stream = stream.get();
    _restarted = false;
    _listen(true);
    detach(_start(query, _w.host ? _w.host->sources() : std::vector<std::shared_ptr<SearchSource>>{}), "search start");
    return stream;
}

// Raising the generation makes suspended coroutines give up when they resume, and without a query
// more(), retry(), drop() and both signal handlers do nothing. Events not yet flushed are
// discarded, so nothing queued from the old search is shown later.
void SearchRun::cancel()
{
    ++_generation;
    _abortLanes();
    _query.reset();
    _busy = false;
    _listen(false);
    if (_stream) {
        _stream->_pending.clear();
        _stream->_run = nullptr;
    }
    _stream = nullptr;
}

void SearchRun::_abortLanes()
{
    for (const LanePtr &lane : std::as_const(_lanes)) {
        if (lane->abort)
            lane->abort.fire();
    }
}

void SearchRun::_listen(bool on)
{
    // Without this check a repeated call would connect twice and each signal would be handled
    // twice.
    if (on == _listening)
        return;
    _listening = on;
    if (on) {
        if (_w.reconnects)
            connect(_w.reconnects, &ValueSignal::changed, this, &SearchRun::_onReconnect);
        if (_w.deletions)
            connect(_w.deletions, &ValueSignal::changed, this, &SearchRun::_onDeleted);
    } else {
        if (_w.reconnects)
            disconnect(_w.reconnects, nullptr, this, nullptr);
        if (_w.deletions)
            disconnect(_w.deletions, nullptr, this, nullptr);
    }
}

// Begins a search from nothing, both for run() and for the one restart after a reconnect. The
// restart keeps the subscription, so its owner sees the list empty and fill again.
QCoro::Task<> SearchRun::_start(QString query, std::vector<std::shared_ptr<SearchSource>> sources)
{
    _abortLanes();
    const quint64 generation = ++_generation;
    _query = query;
    _lanes.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto lane = std::make_shared<Lane>();
        lane->source = sources[i];
        lane->server = sources[i]->server();
        // The position in the host's list matters: _drain() prefers index 0 when dates are equal.
        lane->index = int(i);
        _lanes.append(lane);
    }
    _hits.clear();
    _hitKeys.clear();
    _notes.clear();
    _dropped.clear();
    _clearedUpto.clear();
    _count.reset();
    _capped = false;
    _busy = !_lanes.isEmpty();
    // With no source there is nothing to wait for: the view carries one offline note without a
    // host, is not busy and already counts as done.
    if (_lanes.isEmpty())
        _note(QString(), NoteKind::offline);
    _emit();
    if (_lanes.isEmpty())
        co_return;

    QPointer<SearchRun> self(this);
    auto fetches = _fetchAll(_lanes, generation);
    co_await std::move(fetches);
    if (!self || generation != _generation)
        co_return;
    _updateCount();
    _noteAllOff();
    _busy = false;
    _drain();
    _emit();
    // The error is sent only when every server answered with an ApiException, and then only the
    // first one's. If a single server fails otherwise or succeeds, the notes in the view have to
    // do.
    const bool allServerErrors = std::all_of(_lanes.cbegin(), _lanes.cend(),
                                             [](const LanePtr &lane) { return lane->apiError.has_value(); });
    if (allServerErrors && _stream)
        _stream->_push(*_lanes.first()->apiError);
}

QCoro::Task<> SearchRun::_fetchAll(QList<LanePtr> lanes, quint64 generation)
{
    // Every page is asked at once; each fetch catches its own failures.
    std::vector<QCoro::Task<>> fetches;
    fetches.reserve(std::size_t(lanes.size()));
    for (const LanePtr &lane : lanes)
        fetches.push_back(_fetch(lane, generation));
    // The tasks already run when they are created, so awaiting them in turn takes as long as the
    // slowest one, not the sum.
    for (auto &fetch : fetches)
        co_await std::move(fetch);
}

// Fetches one page for one server and records the outcome in its lane. A page fills the queue and
// moves the cursor, a failure stops the lane, and an abort changes nothing. Merging is left to the
// caller, once all lanes are back.
QCoro::Task<> SearchRun::_fetch(LanePtr lane, quint64 generation)
{
    AbortSignal trigger = AbortSignal::create();
    lane->abort = trigger;
    // Both are read before the wait, since the page handling below changes loaded and the cursor.
    const bool loadedBefore = lane->loaded;
    const bool firstPage = !lane->cursor;
    const QString query = _query.value_or(QString());
    QPointer<SearchRun> self(this);

    std::optional<SearchPage> page;
    std::exception_ptr error;
    bool aborted = false;
    try {
        auto call = lane->source->page(query, trigger, firstPage && _w.inChat, lane->cursor);
        // The two wrappers end in different exceptions: an abort is ignored below, while the
        // deadline counts as a failure with a note of its own.
        auto raced = endpoint::untilAborted(std::move(call), trigger, [] { return TransportError::aborted(); });
        auto limited = endpoint::withDeadline(std::move(raced), kPageLimitMs, [] { return PageLimitReached(); });
        page = co_await std::move(limited);
    } catch (const TransportError &e) {
        if (e.isAbort())
            aborted = true;
        else
            error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    // A request cut off by the limit is abandoned.
    trigger.fire();
    // A later fetch may have put its own signal on the lane by now, and that one must stay.
    if (lane->abort == trigger)
        lane->abort = AbortSignal();
    if (!self || aborted || generation != _generation)
        co_return;

    const QString &server = lane->server;
    if (page) {
        lane->offline = false;
        lane->failure = Failure::none;
        lane->apiError.reset();
        lane->loaded = true;
        // The total is taken from the first page only. Later pages keep the stored one, which
        // drops may have lowered since.
        if (firstPage) {
            lane->total = page->total;
            lane->capped = page->totalCapped;
            lane->gone.clear();
        }
        for (SearchHit &hit : page->hits) {
            const HitKey key{hit.chat, hit.message.id};
            // Remembered even for a hit that is already gone, because _dropOne() and _onDeleted()
            // use it to tell which lanes returned a message.
            lane->seen.insert(key);
            if (_isGone(key)) {
                // The server still counted this hit, so it is taken off once: a total of 12 with
                // one deleted message becomes 11. The gone set keeps a repeat of the same hit from
                // lowering it again.
                if (!lane->gone.contains(key)) {
                    lane->gone.insert(key);
                    if (lane->total && *lane->total > 0)
                        --*lane->total;
                }
            } else {
                lane->queue.push_back(std::move(hit));
            }
        }
        if (page->building)
            _note(server, NoteKind::building);
        // On a timeout the hits received are kept but the cursor stays, so retry() asks for the
        // same page again. Hits that then come twice are filtered out in _drain().
        lane->stopped = page->timeout;
        if (page->timeout)
            _note(server, loadedBefore ? NoteKind::unfinished : NoteKind::timeout);
        else
            lane->cursor = page->next;
        co_return;
    }

    // Cursor and queue are left alone: retry() can resume at the failed page, and hits already
    // queued still get merged.
    lane->stopped = true;
    lane->apiError.reset();
    try {
        std::rethrow_exception(error);
    } catch (const SearchOffline &) {
        lane->failure = Failure::offline;
    } catch (const SearchOff &) {
        lane->failure = Failure::off;
    } catch (const SearchUnsupported &) {
        lane->failure = Failure::unsupported;
    } catch (const PageLimitReached &) {
        lane->failure = Failure::limit;
    } catch (const ApiException &e) {
        lane->failure = Failure::api;
        lane->apiError = e;
    } catch (...) {
        lane->failure = Failure::other;
    }
    lane->offline = lane->failure == Failure::offline;
    // When earlier pages of this server are already there, the cause matters less than the gap, so
    // every failure gets the same note.
    if (loadedBefore) {
        _note(server, NoteKind::unfinished);
        co_return;
    }
    switch (lane->failure) {
    case Failure::offline:
        _note(server, NoteKind::offline);
        break;
    case Failure::off:
    case Failure::unsupported:
        // The set makes the note appear once per host: a host already in it stays silent in later
        // searches. _noteAllOff() covers the case where that would leave an empty result
        // unexplained.
        if (_w.unsupportedHosts && !_w.unsupportedHosts->contains(server)) {
            _w.unsupportedHosts->insert(server);
            _note(server, NoteKind::unsupported);
        }
        break;
    case Failure::limit:
        _note(server, NoteKind::slow);
        break;
    default:
        _note(server, NoteKind::unfinished);
        break;
    }
}

void SearchRun::_note(const QString &host, NoteKind kind)
{
    const ServerNote note{host, kind};
    if (!_notes.contains(note))
        _notes.append(note);
}

// A hit is gone if it was dropped singly, if its chat was cleared up to its id or beyond, or if
// the host says so. The mark is inclusive: with 50, message 50 is gone and 51 is not.
bool SearchRun::_isGone(const HitKey &key) const
{
    if (_dropped.contains(key))
        return true;
    const auto mark = _clearedUpto.constFind(key.first);
    if (mark != _clearedUpto.cend() && key.second <= *mark)
        return true;
    return _w.host && _w.host->gone(key.first, key.second);
}

// True when some lane has run dry but has a further page. Stopped lanes do not count, or one
// failed server would block the merge for good.
bool SearchRun::needsMore() const
{
    return std::any_of(_lanes.cbegin(), _lanes.cend(),
                       [](const LanePtr &lane) { return !lane->stopped && !lane->queued() && lane->cursor; });
}

// Moves queued hits into the result while their order is certain. Say A holds dates 90 and 40, and
// B holds 70 with another page to come: 90 and 70 are taken, then B is empty and 40 waits, as B's
// next page may bring 60. Hits are only appended, so those already listed keep their order.
void SearchRun::_drain()
{
    // Newest first; on one date the home server, then by server text, then the higher id.
    const auto before = [](const Lane &a, const Lane &b) {
        const SearchHit &x = a.queue.front();
        const SearchHit &y = b.queue.front();
        if (x.message.date != y.message.date)
            return x.message.date > y.message.date;
        if ((a.index == 0) != (b.index == 0))
            return a.index == 0;
        if (a.server != b.server)
            return a.server < b.server;
        return x.message.id > y.message.id;
    };
    for (;;) {
        // A source that may still bring newer hits holds the merge back.
        if (needsMore())
            return;
        Lane *best = nullptr;
        for (const LanePtr &lane : std::as_const(_lanes)) {
            if (lane->queued() && (!best || before(*lane, *best)))
                best = lane.get();
        }
        if (!best)
            return;
        SearchHit hit = std::move(best->queue.front());
        best->queue.pop_front();
        const HitKey key{hit.chat, hit.message.id};
        // Several servers may return the same message; the first copy wins and the others are just
        // taken off their queues.
        if (!_hitKeys.contains(key)) {
            _hitKeys.insert(key);
            _hits.append(std::move(hit));
        }
    }
}

// Only a search inside one chat has a count. Totals of 12 and 5 give 17, and one capped total
// makes the sum capped. If a lane has no total, the count stays as it was.
void SearchRun::_updateCount()
{
    if (!_w.inChat || _lanes.isEmpty())
        return;
    qint64 sum = 0;
    bool capped = false;
    for (const LanePtr &lane : std::as_const(_lanes)) {
        if (!lane->total)
            return;
        sum += *lane->total;
        capped = capped || lane->capped;
    }
    _count = sum;
    _capped = capped;
}

bool SearchRun::_allOff() const
{
    // The empty case is excluded explicitly, because all_of is true for an empty list.
    return !_lanes.isEmpty() && std::all_of(_lanes.cbegin(), _lanes.cend(), [](const LanePtr &lane) {
        return lane->failure == Failure::off || lane->failure == Failure::unsupported;
    });
}

void SearchRun::_noteAllOff()
{
    if (!_allOff())
        return;
    for (const LanePtr &lane : std::as_const(_lanes))
        _note(lane->server, NoteKind::unsupported);
}

// Fetches the next page for just those lanes that hold back the merge; the others still have hits
// queued. The generation is not raised, since this continues the same search.
QCoro::Task<> SearchRun::more()
{
    if (!_query || _busy)
        co_return;
    QList<LanePtr> lanes;
    for (const LanePtr &lane : std::as_const(_lanes)) {
        if (!lane->stopped && !lane->queued() && lane->cursor)
            lanes.append(lane);
    }
    if (lanes.isEmpty())
        co_return;
    const quint64 generation = _generation;
    _busy = true;
    _emit();
    QPointer<SearchRun> self(this);
    auto fetches = _fetchAll(lanes, generation);
    co_await std::move(fetches);
    // _busy is not reset here: it already belongs to whatever cancelled or replaced this search.
    if (!self || generation != _generation)
        co_return;
    _updateCount();
    _busy = false;
    _drain();
    _emit();
}

// Asks a stopped server again from the cursor it had reached.
QCoro::Task<> SearchRun::retry(QString server)
{
    if (!_query || _busy)
        co_return;
    QList<LanePtr> lanes;
    for (const LanePtr &lane : std::as_const(_lanes)) {
        if (lane->stopped && lane->server == server)
            lanes.append(lane);
    }
    if (lanes.isEmpty())
        co_return;
    // The old notes go first, so that a success leaves none behind and a new failure shows only
    // its own cause.
    _notes.removeIf([&server](const ServerNote &note) { return note.host == server; });
    const quint64 generation = _generation;
    _busy = true;
    _emit();
    QPointer<SearchRun> self(this);
    auto fetches = _fetchAll(lanes, generation);
    co_await std::move(fetches);
    if (!self || generation != _generation)
        co_return;
    _updateCount();
    _noteAllOff();
    _busy = false;
    _drain();
    _emit();
}

void SearchRun::drop(qint64 chat, qint64 messageId)
{
    if (!_query)
        return;
    if (_dropOne({chat, messageId}))
        _settleDrops();
}

// Takes one message out of the list, the queues and the totals, and returns false if it was
// dropped before. The key stays in _dropped, so a page arriving later cannot bring the message
// back.
bool SearchRun::_dropOne(const HitKey &key)
{
    if (_dropped.contains(key))
        return false;
    _dropped.insert(key);
    if (_hitKeys.remove(key))
        _hits.removeIf([&key](const SearchHit &hit) { return hit.chat == key.first && hit.message.id == key.second; });
    // One message is one hit of the count, however many servers returned it.
    bool counted = false;
    for (const LanePtr &lane : std::as_const(_lanes)) {
        std::erase_if(lane->queue,
                      [&key](const SearchHit &hit) { return hit.chat == key.first && hit.message.id == key.second; });
        if (lane->seen.contains(key) && !lane->gone.contains(key)) {
            lane->gone.insert(key);
            // If lanes with totals 12 and 5 both returned the message, only the first goes down,
            // to 11, and the sum falls from 17 to 16. Both still mark it gone.
            if (!counted && lane->total && *lane->total > 0) {
                --*lane->total;
                counted = true;
            }
        }
    }
    return true;
}

void SearchRun::_settleDrops()
{
    _updateCount();
    // While pages are on their way, a lane waiting for its first one has no cursor and would not
    // hold back the merge. Older hits of a faster server could then get ahead of its newer ones.
    if (!_busy)
        _drain();
    _emit();
}

void SearchRun::_onDeleted()
{
    if (!_query || !_w.deletions)
        return;
    const std::optional<DeletedMessages> &notice = _w.deletions->value();
    if (!notice)
        return;
    const qint64 chat = notice->chatId;
    bool changed = false;
    // The call stands before the || so that it runs for each id; the other way round, the first
    // success would skip the rest.
    for (qint64 id : notice->ids)
        changed = _dropOne({chat, id}) || changed;
    // A clearing mark only ever rises, so a repeated or lower one changes nothing.
    if (notice->upTo && *notice->upTo > _clearedUpto.value(chat, 0)) {
        const qint64 upTo = *notice->upTo;
        _clearedUpto.insert(chat, upTo);
        const auto below = [chat, upTo](const HitKey &key) { return key.first == chat && key.second <= upTo; };
        // Keys are collected first because _dropOne() removes from _hitKeys, which must not change
        // while it is walked. The seen sets add hits that are still queued.
        QSet<HitKey> reached;
        for (const HitKey &key : std::as_const(_hitKeys)) {
            if (below(key))
                reached.insert(key);
        }
        QList<LanePtr> touched;
        for (const LanePtr &lane : std::as_const(_lanes)) {
            bool holds = false;
            for (const HitKey &key : std::as_const(lane->seen)) {
                if (below(key)) {
                    reached.insert(key);
                    holds = true;
                }
            }
            if (holds)
                touched.append(lane);
        }
        for (const HitKey &key : std::as_const(reached))
            _dropOne(key);
        if (_w.inChat) {
            // Every older page lies below the mark.
            for (const LanePtr &lane : std::as_const(touched)) {
                // Without a cursor the lane is finished and no longer holds back the merge. Its
                // total is now exactly what remains: 30 seen and 8 gone give 22. In a search over
                // all chats the cursor stays, as older pages may hold hits from other chats.
                lane->cursor.reset();
                if (lane->total)
                    lane->total = lane->seen.size() - lane->gone.size();
            }
        }
        _settleDrops();
        return;
    }
    if (changed)
        _settleDrops();
}

// Restarts the search once, and only if every server was offline; this includes a search that
// began with no source. If the host still has none, _restarted stays false and the next reconnect
// gets its chance.
void SearchRun::_onReconnect()
{
    if (_restarted || !_query)
        return;
    if (!std::all_of(_lanes.cbegin(), _lanes.cend(), [](const LanePtr &lane) { return lane->offline; }))
        return;
    auto sources = _w.host ? _w.host->sources() : std::vector<std::shared_ptr<SearchSource>>{};
    if (sources.empty())
        return;
    _restarted = true;
    detach(_start(*_query, std::move(sources)), "search restart");
}

// Sends the whole state rather than a change, so a receiver can replace what it shows with each
// view.
void SearchRun::_emit()
{
    if (!_stream)
        return;
    MergedView view;
    view.hits = _hits;
    view.notes = _notes;
    view.busy = _busy;
    view.done = std::all_of(_lanes.cbegin(), _lanes.cend(), [](const LanePtr &lane) { return lane->usedUp(); });
    view.count = _count;
    view.capped = _capped;
    view.allOff = _allOff();
    _stream->_push(std::move(view));
}

} // namespace doz
