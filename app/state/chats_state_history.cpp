// The history window of each chat: the slice of its messages the conversation shows. It opens
// from the device store at once, is refreshed from the chat's home, pages older and newer history,
// is replaced by a window around a message for jumps and stays bounded. Stale answers are dropped
// by the session guard, the per-chat request counters and the identity of the window list.

#include "state/chats_state.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/plans_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "store/store_window.h"

#include <QMap>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Pages of the server and what their size means.
constexpr int kPage = 50;
// How many messages loadNewer asks for around its anchor. The answer covers both sides of the
// anchor, so fewer than 100 of them can be newer.
constexpr int kNewerPage = 100;
// After a failed loadNewer the chat waits this long before it asks again. A failure at 10000 turns
// away a call at 11999 and lets one at 12000 through.
constexpr qint64 kNewerPauseMs = 2000;
// A jump noted by jumpWhenOpened is still honoured at exactly this age. One millisecond later
// takeJump discards it.
constexpr qint64 kJumpKeepsMs = 10'000;

// Status 0 or a timeout counts as having no connection. A real HTTP status without a timeout, or
// an exception of another type, does not, so loadOlder passes those on to its caller.
bool temporaryNoConnection(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.status == 0 || e.timedOut;
    } catch (...) {
        return false;
    }
}

// Copies the ApiException out so that callers can branch on its status outside the catch block.
// Empty means the failure was of some other type.
std::optional<ApiException> apiFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

QList<ChatMessage> stagedOf(const QList<ChatMessage> &window)
{
    QList<ChatMessage> staged;
    for (const ChatMessage &message : window)
        if (message.pending)
            staged.append(message);
    return staged;
}

QList<ChatMessage> confirmedOf(const QList<ChatMessage> &window)
{
    QList<ChatMessage> confirmed;
    for (const ChatMessage &message : window)
        if (!message.pending)
            confirmed.append(message);
    return confirmed;
}

// Scans from the back because staged messages sit at the end of a window. Empty when the window
// holds nothing but staged messages, in which case loadNewer has no anchor to page from.
std::optional<qint64> lastConfirmedId(const QList<ChatMessage> &window)
{
    for (auto it = window.crbegin(); it != window.crend(); ++it)
        if (!it->pending)
            return it->id;
    return std::nullopt;
}

qint64 nowMs()
{
    return Clock::current().nowMs();
}

// Releases a store read token whatever the outcome, while the state object lives.
struct TokenRelease {
    QPointer<AppState> app;
    qint64 asked;
    // This is a call, not a destructor: each path after recorder().ask() has to invoke it, on
    // failure as well as on success. The QPointer covers the state object being destroyed while
    // the request was out.
    void operator()() const
    {
        if (app)
            app->storeBinding().recorder().settle(asked);
    }
};

// For detached work whose failure is already recorded elsewhere. The awaited task still runs to
// its end; just its exception is swallowed.
QCoro::Task<> ignoringFailure(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

// Hands out the next number for a chat, starting at 1 because a missing entry reads as 0. A
// request keeps its number and compares it with the counter when the answer arrives; a difference
// means something later has taken over.
int ChatsState::_ask(QHash<qint64, int> &counters, qint64 chatId)
{
    const int next = counters.value(chatId) + 1;
    counters.insert(chatId, next);
    return next;
}

// Gives a failed request's number back, but only while it is still the latest. If request 5 fails
// with the counter at 5, the counter returns to 4 and a request 4 still in flight may apply its
// answer. If the counter is already at 6, it stays.
void ChatsState::_unask(qint64 chatId, int value)
{
    const auto found = historyAsks.find(chatId);
    if (found != historyAsks.end() && *found == value)
        *found = value - 1;
}

bool ChatsState::isDeleted(qint64 chatId, qint64 messageId) const
{
    return _app.storeBinding().isDeleted(chatId, messageId);
}

void ChatsState::_forgetDeletedIn(qint64 chatId)
{
    _app.storeBinding().forgetDeletedIn(chatId);
}

// Each replacement gets a fresh serial, even when the messages are the same. Pagers compare
// windowId before and after their awaits, so a window has to be replaced through here for them to
// notice.
void ChatsState::_putWindow(qint64 chatId, QList<ChatMessage> window)
{
    Fields &s = _s();
    s._windows.insert(chatId, std::move(window));
    s._windowIds.insert(chatId, ++s._windowSerial);
    emit messagesChanged(chatId, MessageChange{});
}

// _dropWindow removes the window but leaves its entry in _windowIds, so the window itself is
// looked up first. 0 stands for no window.
quint64 ChatsState::windowId(qint64 chatId) const
{
    return _s()._windows.contains(chatId) ? _s()._windowIds.value(chatId) : 0;
}

void ChatsState::_loadMissingPinBar(qint64 chatId)
{
    // Pins kept on the device carry no plan: until this session has heard of the chat's plan, its
    // pins are not the whole pin bar.
    if (!_pinsHidden(chatId) && (!_hasPinSnapshot(chatId) || !_hasPlan(chatId)))
        detach(loadPinBar(chatId), "pin bar");
}

// Joins the messages set aside in _heldNewer to a page that reaches the newest end; callers must
// not use it while newer pages are still missing. The set is consumed even if none of it fits. For
// a server page ending at 120 with since at 7, held 118 is dropped, 121 with arrival count 6 is
// dropped, and 122 with count 8 is appended ahead of the staged messages.
QList<ChatMessage> ChatsState::_withKeptOut(qint64 chatId, const QList<ChatMessage> &page, qint64 since, bool fromStore)
{
    Fields &s = _s();
    const auto held = s._heldNewer.find(chatId);
    if (held == s._heldNewer.end())
        return page;
    // Copied before the erase, which invalidates the iterator.
    const QMap<qint64, std::pair<qint64, ChatMessage>> removed = *held;
    s._heldNewer.erase(held);
    const QList<ChatMessage> confirmed = confirmedOf(page);
    // With no confirmed message in the page the bound is 0, so each held message with a positive
    // id passes this test.
    const qint64 last = confirmed.isEmpty() ? 0 : confirmed.last().id;
    // The map is ordered by id already. A store answer lags the socket by up to its flush, so
    // every held message newer than its last one belongs; a server page saw those that arrived
    // before it was asked for.
    QList<ChatMessage> extra;
    for (auto it = removed.cbegin(); it != removed.cend(); ++it) {
        if (it.key() > last && (fromStore || it->first > since) && !isDeleted(chatId, it.key()))
            extra.append(it->second);
    }
    if (extra.isEmpty())
        return page;
    return confirmed + extra + stagedOf(page);
}

// ---- Opening ------------------------------------------------------------------------------------

QCoro::Task<> ChatsState::openChat(qint64 chatId, bool reload)
{
    if (_app.disposed())
        co_return;
    const SessionGuard guard = _app.guard();
    const SessionGuard storing = _app.guard(); // the page is stored for this session only
    // Remembered so that _reloadOrDropWindow reloads this chat later instead of just dropping its
    // window.
    _lists().openedChats.insert(chatId);
    _seam(QStringLiteral("openChat %1%2").arg(chatId).arg(reload ? " reload" : ""));
    if (!reload && _app.api->isPerson(chatId))
        _refreshPerson(chatId);
    StoreBinding &binding = _app.storeBinding();
    const bool storeOn = binding._storeOn();
    if (storeOn && !reload)
        binding.recorder().usedAt(chatId, nowMs());

    // The presence of an _atStart entry says that a page has been applied; its value says whether
    // that page reached the beginning. Testing the value here would treat a chat with more history
    // as never loaded.
    const bool loaded = _s()._atStart.contains(chatId);
    const bool wasDetached = _s()._hasNewer.value(chatId);
    if (_s()._windows.contains(chatId) && loaded && !reload && !wasDetached
        && (!storeOn || binding.recorder().headLive(chatId))) {
        _loadMissingPinBar(chatId); // the held window is current
        co_return;
    }

    // Two checks protect the answer. The request number moves with each later openChat or
    // openAround that gets this far and decides who may set the window. The epoch moves when the
    // chat's window is forgotten, and then the whole answer is dropped. An absent epoch is kept
    // distinct from a number.
    const int c = _ask(historyAsks, chatId);
    const std::optional<int> q = windowEpochs.contains(chatId) ? std::optional(windowEpochs.value(chatId))
                                                               : std::nullopt;
    const auto sameEpoch = [this, chatId, q] {
        return (windowEpochs.contains(chatId) ? std::optional(windowEpochs.value(chatId)) : std::nullopt) == q;
    };
    // Read before the first await, so that _withKeptOut can tell live messages that arrived after
    // this point from earlier ones.
    const qint64 since = _s()._heldCount;
    bool storeApplied = false;

    // The store is read for a chat not loaded yet, or to return from a detached window when the
    // stored head is live. A reload skips it and goes straight to the server.
    if (storeOn && !reload && (!loaded || (wasDetached && binding.recorder().headLive(chatId)))) {
        auto reading = binding._readStore(chatId, [this, chatId](QString home) {
            return _app.storeBinding().deviceStore().openNewest(chatId, std::move(home));
        });
        const std::optional<store::StoreWindow> stored = co_await std::move(reading);
        if (!guard)
            co_return;
        if (stored && historyAsks.value(chatId) == c && sameEpoch()) {
            const QList<ChatMessage> messages = _app.storeBinding()._fromStore(chatId, *stored);
            // The map orders by id and keeps one copy of each. With stored messages 50 to 99 and
            // held 40, 98 and 101, the held 40 is left out because a gap may lie before 50, the
            // held 98 replaces the stored one, and 101 follows. Staged messages go last.
            QMap<qint64, ChatMessage> byId;
            for (const ChatMessage &message : messages)
                byId.insert(message.id, message);
            const QList<ChatMessage> held = _s()._windows.value(chatId);
            // Live messages the store has not caught up with yet win over its copies.
            for (const ChatMessage &message : held)
                if (!message.pending && (messages.isEmpty() || message.id >= messages.first().id))
                    byId.insert(message.id, message);
            _putWindow(chatId, byId.values() + stagedOf(held));
            _s()._atStart.insert(chatId, stored->reachesStart);
            _s()._hasNewer.remove(chatId);
            _app.notifyListeners();
            // With a live head the stored page is current and no request is needed. A chat coming
            // back from a detached window still goes on to the server.
            if (!wasDetached && _app.storeBinding().recorder().headLive(chatId)) {
                _loadMissingPinBar(chatId);
                co_return;
            }
            // Tells the merge below that the window's _atStart entry came from this very call, so
            // its staged messages must be carried over as on a first load.
            storeApplied = !wasDetached;
        }
    }

    // Taken before the request leaves. The page is stored under this number, and the number is
    // settled afterwards.
    const TokenRelease release{QPointer<AppState>(&_app), _app.storeBinding().recorder().ask()};
    std::optional<std::pair<HistoryPage, QString>> answer;
    std::exception_ptr failure;
    try {
        auto request = _app.origins()._routedAt<HistoryPage>(chatId,
                                                             [chatId](Api &api) { return api.history(chatId); });
        answer = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        release();
        if (!guard)
            co_return;
        // Marked as failed only if no page was ever applied, because a chat that already shows
        // history does not need _retryFailedHistory.
        if (historyAsks.value(chatId) == c && sameEpoch() && !_s()._atStart.contains(chatId)) {
            _s().historyFailed.insert(chatId);
            _app.notifyListeners();
        }
        _unask(chatId, c);
        std::rethrow_exception(failure);
    }

    const QList<ChatMessage> &page = answer->first.messages;
    BotInfo info = answer->first.chat;
    const ReadState reads = answer->first.read;
    const QString served = answer->second;
    if (guard) {
        // For a person already known, the entry held in bots wins over the copy that came with the
        // page, both in the stored summary and in the insert below.
        if (info.isPerson && _s().bots.contains(chatId))
            info = _s().bots.value(chatId);
        ChatSummary summary;
        summary.chat = info;
        if (!page.isEmpty())
            summary.lastMessage = page.last();
        summary.read = reads;
        // The store gets the page as the server sent it; messages deleted locally are filtered out
        // afterwards, for display. A page of 50 or more counts as having older history behind it.
        _app.storeBinding()._storePage(chatId, served, store::PageKind::newest, release.asked, storing, page, false,
                                       page.size() >= kPage, {}, {}, true, summary, !reload);
    }
    release();
    if (!guard)
        co_return;
    QList<ChatMessage> shown;
    for (const ChatMessage &message : page)
        if (!isDeleted(chatId, message.id))
            shown.append(message);
    if (!sameEpoch())
        co_return;

    _s().bots.insert(info.id, info);
    // A partial person is completed through its username when there is one. Without a username a
    // chat list refresh is started instead.
    if (info.person && info.person->partial) {
        if (!info.username.isEmpty())
            _refreshPerson(chatId);
        else
            detach(refreshChats(), "chat list refresh");
    }
    const QString home = _app.origins()._homeOf(chatId);
    if (!home.isEmpty())
        _app.origins()._watch(home);

    // A later request owns the window now if the numbers differ. The chat info, read state and pin
    // bar of this answer are still applied, since they do not depend on which slice is shown.
    if (historyAsks.value(chatId) == c) {
        Fields &s = _s();
        s.historyFailed.remove(chatId);
        const QList<ChatMessage> held = s._windows.value(chatId);
        // Messages that were already confirmed in the window are not offered to
        // _acknowledgePendingText again; just those new to it are.
        QSet<qint64> heldIds;
        for (const ChatMessage &message : held)
            if (!message.pending)
                heldIds.insert(message.id);
        for (const ChatMessage &message : std::as_const(shown))
            if (!heldIds.contains(message.id))
                _app.live()._acknowledgePendingText(message);
        // Staged messages are carried over from the held window on a first load or after the store
        // was applied in this call. Otherwise they come from _stagedSends alone, and any that
        // window still held beyond that list are let go.
        const QList<ChatMessage> kept = !_s()._atStart.contains(chatId) || storeApplied ? stagedOf(held)
                                                                                        : QList<ChatMessage>();
        QList<ChatMessage> extra;
        for (const ChatMessage &staged : _stagedSends(chatId)) {
            const bool inKept = std::any_of(kept.cbegin(), kept.cend(), [&staged](const ChatMessage &k) {
                return k.id == staged.id && k.clientId == staged.clientId;
            });
            if (!inKept)
                extra.append(staged);
        }
        // Sends missing from the kept ones are ordered by date, and the stable sort leaves those
        // with equal dates in the order _stagedSends gave them.
        std::stable_sort(extra.begin(), extra.end(),
                         [](const ChatMessage &a, const ChatMessage &b) { return a.date < b.date; });
        _putWindow(chatId, _withKeptOut(chatId, shown, since) + kept + extra);
        _s()._hasNewer.remove(chatId);
        // Judged by the server's page and not by the filtered one. A page of 50 with two locally
        // deleted messages shows 48, yet older history may remain, so the start is not reached.
        _s()._atStart.insert(chatId, page.size() < kPage);

        // A clearing the server was still running has finished when the page holds nothing at or
        // below its mark.
        const auto clearing = _lists().pendingClears.constFind(chatId);
        if (clearing != _lists().pendingClears.cend()) {
            const qint64 mark = *clearing;
            // With a mark of 80, a page of ids 81 to 130 or an empty page completes the clearing,
            // while a message 80 still in the page leaves it pending.
            const bool below = std::any_of(shown.cbegin(), shown.cend(),
                                           [mark](const ChatMessage &message) { return message.id <= mark; });
            if (!below)
                _clearChatLocal(chatId, mark);
        }
    }
    _sawReads(chatId, reads);
    detach(loadPinBar(chatId), "pin bar");
    _app.notifyListeners();
}

// ---- Paging ---------------------------------------------------------------------------------------

QCoro::Task<> ChatsState::loadOlder(qint64 chatId)
{
    // An empty window has no first message to page back from, and a window at the start has
    // nothing before it.
    if (_app.disposed() || _s()._windows.value(chatId).isEmpty() || _s()._atStart.value(chatId))
        co_return;
    const SessionGuard guard = _app.guard();
    const SessionGuard storing = _app.guard(); // the page is stored for this session only
    const qint64 first = _s()._windows.value(chatId).first().id;
    // An older page fits only in front of the window it was asked for. If the window is replaced
    // during an await the id differs, and the page is not joined to it.
    const quint64 w = windowId(chatId);
    const bool storeOn = _app.storeBinding()._storeOn();

    auto reading = _app.storeBinding()._readStore(chatId, [this, chatId, first](QString home) {
        return _app.storeBinding().deviceStore().readBefore(chatId, std::move(home), first);
    });
    const std::optional<store::StoreWindow> stored = co_await std::move(reading);
    if (!guard || windowId(chatId) != w)
        co_return;
    // An empty answer from the store is final only when it reaches the start of the chat.
    // Otherwise the device simply lacks the older part, and the home is asked.
    if (stored && (!stored->messages.isEmpty() || stored->reachesStart)) {
        _s().olderOffline.remove(chatId);
        _s()._atStart.insert(chatId, stored->reachesStart);
        _putWindow(chatId, _app.storeBinding()._fromStore(chatId, *stored) + _s()._windows.value(chatId));
        _app.notifyListeners();
        co_return;
    }

    // Straight to the chat's home: an older page never moves a chat.
    const QString home = _app.origins()._homeOf(chatId);
    Api &api = _app.origins()._apiAt(home);
    const TokenRelease release{QPointer<AppState>(&_app), _app.storeBinding().recorder().ask()};
    std::optional<HistoryPage> answer;
    std::exception_ptr failure;
    try {
        auto request = api.history(chatId, first);
        answer = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        release();
        // With the store on, a lost connection is not an error for the caller: the chat is noted
        // in olderOffline and _retryOlder asks again. Without the store the failure is thrown.
        if (storeOn && temporaryNoConnection(failure)) {
            if (!guard)
                co_return;
            _s().olderOffline.insert(chatId);
            _app.notifyListeners();
            co_return;
        }
        std::rethrow_exception(failure);
    }
    const QList<ChatMessage> &page = answer->messages;
    // Stored before the window check below, because the page is good for the store even if the
    // screen has moved to another slice.
    if (guard)
        _app.storeBinding()._storePage(chatId, home, store::PageKind::before, release.asked, storing, page, true,
                                       page.size() >= kPage, {}, first);
    release();
    if (!guard)
        co_return;
    _s().olderOffline.remove(chatId);
    if (windowId(chatId) != w)
        co_return;
    QList<ChatMessage> older;
    for (const ChatMessage &message : page)
        if (!isDeleted(chatId, message.id))
            older.append(message);
    _s()._atStart.insert(chatId, page.size() < kPage);
    _putWindow(chatId, older + _s()._windows.value(chatId));
    _app.notifyListeners();
}

// Works on a copy of the set, because loadOlder changes olderOffline itself. Each chat is taken
// out before its retry, and a retry that finds no connection puts it back.
void ChatsState::_retryOlder()
{
    const QList<qint64> chats = _s().olderOffline.values();
    for (qint64 chat : chats) {
        _s().olderOffline.remove(chat);
        detach(loadOlder(chat), "load older");
    }
}

QCoro::Task<> ChatsState::loadNewer(qint64 chatId)
{
    // A window that reaches the newest message has no _hasNewer entry, so there is nothing to
    // page.
    if (_app.disposed() || !_s()._hasNewer.value(chatId) || !_s()._windows.contains(chatId))
        co_return;
    const std::optional<qint64> last = lastConfirmedId(_s()._windows.value(chatId));
    if (!last)
        co_return;
    const auto failed = _s().newerFailedAt.constFind(chatId);
    if (failed != _s().newerFailedAt.cend() && nowMs() - *failed < kNewerPauseMs)
        co_return;
    const quint64 w = windowId(chatId);
    const qint64 since = _s()._heldCount;
    const SessionGuard guard = _app.guard();
    const SessionGuard storing = _app.guard(); // the page is stored for this session only

    // Newer messages go after the window's confirmed ones, its staged ones stay last.
    const auto merge = [this, chatId, last, since](const QList<ChatMessage> &messages, bool hasNewer, bool fromStore) {
        // The window is read again when the answer is applied, so staged messages added since the
        // call are not lost. Messages at or before the anchor, already held or deleted are
        // skipped, which lets callers pass a page that covers both sides of the anchor.
        const QList<ChatMessage> held = _s()._windows.value(chatId);
        QSet<qint64> ids;
        for (const ChatMessage &message : held)
            ids.insert(message.id);
        QList<ChatMessage> merged = confirmedOf(held);
        for (const ChatMessage &message : messages)
            if (!ids.contains(message.id) && message.id > *last && !isDeleted(chatId, message.id))
                merged.append(message);
        merged += stagedOf(held);
        // While more pages remain, live messages stay aside in _heldNewer, since appending them
        // would leave a gap. The last page joins them and ends the detached state.
        if (hasNewer) {
            _putWindow(chatId, merged);
        } else {
            _putWindow(chatId, _withKeptOut(chatId, merged, since, fromStore));
            _s()._hasNewer.remove(chatId);
        }
        _app.notifyListeners();
    };

    auto reading = _app.storeBinding()._readStore(chatId, [this, chatId, last](QString home) {
        return _app.storeBinding().deviceStore().readAfter(chatId, std::move(home), *last);
    });
    const std::optional<store::StoreWindow> stored = co_await std::move(reading);
    if (!guard)
        co_return;
    if (stored && (!stored->messages.isEmpty() || stored->reachesHead) && windowId(chatId) == w) {
        merge(_app.storeBinding()._fromStore(chatId, *stored), !stored->reachesHead, true);
        co_return;
    }

    const TokenRelease release{QPointer<AppState>(&_app), _app.storeBinding().recorder().ask()};
    std::optional<std::pair<HistoryWindow, QString>> answer;
    std::exception_ptr failure;
    try {
        auto request = _app.origins()._routedAt<HistoryWindow>(
            chatId, [chatId, last](Api &api) { return api.historyAround(chatId, *last, kNewerPage); });
        answer = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The answer is centred on the anchor. The store is told that this page follows the
        // anchor, so the part up to and including it is cut off first.
        QList<ChatMessage> newer;
        for (const ChatMessage &message : std::as_const(answer->first.messages))
            if (message.id > *last)
                newer.append(message);
        if (guard)
            _app.storeBinding()._storePage(chatId, answer->second, store::PageKind::newer, release.asked, storing,
                                           newer, answer->first.hasNewer, true, *last, {}, true);
        release();
        if (!guard || windowId(chatId) != w)
            co_return;
        _s().newerFailedAt.remove(chatId);
        merge(answer->first.messages, answer->first.hasNewer, false);
        co_return;
    }
    release();
    if (!guard)
        co_return;
    // Handled here and not inside the catch block because the 404 path awaits openChat, and C++
    // does not allow co_await in a handler.
    const std::optional<ApiException> api = apiFailure(failure);
    if (api && api->status == 404 && windowId(chatId) == w) {
        // The anchor message is gone: the newest page takes the window's place.
        std::exception_ptr reopenFailure;
        try {
            co_await openChat(chatId, true);
        } catch (...) {
            reopenFailure = std::current_exception();
        }
        if (reopenFailure) {
            // The failed reopening starts the same pause as a failed page, so scrolling does not
            // repeat both requests at once. The guard is checked again because the session may
            // have ended during the await.
            if (guard)
                _s().newerFailedAt.insert(chatId, nowMs());
            std::rethrow_exception(reopenFailure);
        }
        co_return;
    }
    // A server or connection error ends quietly here and leaves just the pause behind. Exceptions
    // of another type are passed on.
    _s().newerFailedAt.insert(chatId, nowMs());
    if (!api)
        std::rethrow_exception(failure);
}

// Shows the messages around one message, from the store if it holds that message, otherwise from
// the server. False means that the server answered 404 for it. True also covers a session that
// ended or a later request that took the window, so it does not prove that the message is on
// screen. Other failures are thrown.
QCoro::Task<bool> ChatsState::openAround(qint64 chatId, qint64 messageId)
{
    if (_app.disposed())
        co_return true;
    const int c = _ask(historyAsks, chatId);
    const qint64 since = _s()._heldCount;
    const SessionGuard guard = _app.guard();
    const SessionGuard storing = _app.guard(); // the page is stored for this session only
    if (_app.storeBinding()._storeOn())
        _app.storeBinding().recorder().usedAt(chatId, nowMs());

    const auto show = [this, chatId, since](const QList<ChatMessage> &messages, bool hasOlder, bool hasNewer,
                                            bool fromStore) {
        _showAround(chatId, messages, hasOlder, hasNewer, since, fromStore);
    };

    auto reading = _app.storeBinding()._readStore(chatId, [this, chatId, messageId](QString home) {
        return _app.storeBinding().deviceStore().readAround(chatId, std::move(home), messageId);
    });
    const std::optional<store::StoreWindow> stored = co_await std::move(reading);
    if (!guard)
        co_return true;
    if (stored) {
        const QList<ChatMessage> messages = _app.storeBinding()._fromStore(chatId, *stored);
        // Checked against the raw stored rows and not the converted list. A slice without the
        // target would open the wrong place, so it is ignored and the server is asked.
        const bool holdsTarget = std::any_of(
            stored->messages.cbegin(), stored->messages.cend(),
            [messageId](const QJsonObject &json) { return json.value(QLatin1String("id")).toInteger() == messageId; });
        if (holdsTarget) {
            if (historyAsks.value(chatId) == c)
                show(messages, !stored->reachesStart, !stored->reachesHead, true);
            co_return true;
        }
    }

    const TokenRelease release{QPointer<AppState>(&_app), _app.storeBinding().recorder().ask()};
    std::optional<std::pair<HistoryWindow, QString>> answer;
    std::exception_ptr failure;
    try {
        auto request = _app.origins()._routedAt<HistoryWindow>(
            chatId, [chatId, messageId](Api &api) { return api.historyAround(chatId, messageId); });
        answer = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        release();
        if (!guard)
            co_return true;
        _unask(chatId, c);
        const std::optional<ApiException> api = apiFailure(failure);
        if (api && api->status == 404) {
            // A pin may point at the message that is gone.
            detach(loadPinBar(chatId), "pin bar");
            co_return false;
        }
        std::rethrow_exception(failure);
    }
    const HistoryWindow &around = answer->first;
    BotInfo info = around.chat;
    if (guard) {
        if (info.isPerson && _s().bots.contains(chatId))
            info = _s().bots.value(chatId);
        ChatSummary summary;
        summary.chat = info;
        // The last message of this slice is the chat's last one only when nothing newer follows.
        // In the middle of the history it would give the chat list an old preview.
        if (!around.hasNewer && !around.messages.isEmpty())
            summary.lastMessage = around.messages.last();
        summary.read = around.read;
        _app.storeBinding()._storePage(chatId, answer->second, store::PageKind::around, release.asked, storing,
                                       around.messages, around.hasNewer, around.hasOlder, {}, {}, true, summary, true);
    }
    release();
    if (guard && historyAsks.value(chatId) == c) {
        _s().bots.insert(info.id, info);
        QList<ChatMessage> messages;
        for (const ChatMessage &message : around.messages)
            if (!isDeleted(chatId, message.id))
                messages.append(message);
        show(messages, around.hasOlder, around.hasNewer, false);
    }
    co_return true;
}

// Shared by the store and server paths of openAround. When newer messages exist the window becomes
// detached and held live messages stay aside; when the slice reaches the newest end they are
// joined and the flag is cleared.
void ChatsState::_showAround(qint64 chatId, const QList<ChatMessage> &messages, bool hasOlder, bool hasNewer,
                             qint64 since, bool fromStore)
{
    _s()._atStart.insert(chatId, !hasOlder);
    if (hasNewer) {
        _putWindow(chatId, messages);
        _s()._hasNewer.insert(chatId, true);
    } else {
        _putWindow(chatId, _withKeptOut(chatId, messages, since, fromStore));
        _s()._hasNewer.remove(chatId);
    }
    _app.notifyListeners();
}

// Drops the oldest messages, staged ones counting towards the limit. Of 300 with keep at 200, the
// first 100 go. Clearing the start flag lets loadOlder fetch them again.
void ChatsState::trimHistory(qint64 chatId, int keep)
{
    const QList<ChatMessage> window = _s()._windows.value(chatId);
    if (window.size() <= keep)
        return;
    _putWindow(chatId, window.mid(window.size() - keep));
    _s()._atStart.insert(chatId, false);
}

// Drops the newest confirmed messages while the staged ones stay and do not count. The window then
// no longer reaches the newest end, so _hasNewer is set and loadNewer can page forward again.
void ChatsState::trimNewest(qint64 chatId, int keep)
{
    const QList<ChatMessage> held = window(chatId);
    const QList<ChatMessage> confirmed = confirmedOf(held);
    if (confirmed.size() <= keep)
        return;
    _putWindow(chatId, confirmed.first(keep) + stagedOf(held));
    _s()._hasNewer.insert(chatId, true);
}

// Reloads the chats whose first load failed and whose home is this one. openChat removes a chat
// from the set when its page is applied, so one that fails again stays in it for the next round.
void ChatsState::_retryFailedHistory(const QString &home)
{
    const QList<qint64> chats = _s().historyFailed.values();
    for (qint64 chat : chats)
        if (_app.origins()._homeOf(chat) == home)
            detach(ignoringFailure(openChat(chat, true)), "reopen history");
}

// Clears what belongs to the window but not the messages themselves; callers remove those from
// _windows. Raising the counters makes requests already running come back stale, and the changed
// epoch makes openChat discard its whole answer.
void ChatsState::_forgetPinsAndWindow(qint64 chatId)
{
    _seam(QStringLiteral("forgetPinsAndWindow %1").arg(chatId));
    Fields &s = _s();
    s.historyFailed.remove(chatId);
    s._hasNewer.remove(chatId);
    s._atStart.remove(chatId);
    s._heldNewer.remove(chatId);
    s.newerFailedAt.remove(chatId);
    PinFields &pins = _pins();
    pins.pinSnapshots.remove(chatId);
    pins.pinBarFailed.remove(chatId);
    pins.pinsHiddenChats.remove(chatId);
    _app.plans()._forgetChat(chatId);
    _ask(historyAsks, chatId);
    _ask(windowEpochs, chatId);
    _ask(pinAsks, chatId);
    _ask(planAsks, chatId);
}

void ChatsState::_dropWindow(qint64 chatId)
{
    _s()._windows.remove(chatId);
    _forgetPinsAndWindow(chatId);
}

// ---- Screens and jumps ----------------------------------------------------------------------------

std::function<void()> ChatsState::chatOnScreen(qint64 chatId, std::function<bool()> probe)
{
    // Several screens may show the same chat, so each registration has its own number. The
    // returned function removes that one alone, does nothing if called twice, and is harmless
    // after the state object is gone.
    const quint64 id = ++_probeSerial;
    onScreenProbes[chatId].append({id, std::move(probe)});
    return [self = QPointer<AppState>(&_app), chatId, id] {
        if (!self)
            return;
        ChatsState &chats = self->chatsState();
        const auto found = chats.onScreenProbes.find(chatId);
        if (found == chats.onScreenProbes.end())
            return;
        found->removeIf([id](const auto &entry) { return entry.first == id; });
        // An empty list must not stay behind, because hasOpenChat looks at nothing but the
        // presence of the key.
        if (found->isEmpty())
            chats.onScreenProbes.erase(found);
    };
}

bool ChatsState::isViewing(qint64 chatId) const
{
    const auto found = onScreenProbes.constFind(chatId);
    if (found == onScreenProbes.cend())
        return false;
    // A copy: a probe may unregister a screen.
    const auto probes = *found;
    return std::any_of(probes.cbegin(), probes.cend(), [](const auto &entry) { return entry.second(); });
}

// True while a screen is registered, even if its probe says that the chat is not being viewed.
// isViewing asks the probes.
bool ChatsState::hasOpenChat(qint64 chatId) const
{
    return onScreenProbes.contains(chatId);
}

// There is one slot for all chats, so a new jump replaces one that was not taken.
JumpOnOpen ChatsState::jumpWhenOpened(qint64 chatId, qint64 messageId)
{
    const JumpOnOpen jump{chatId, messageId, nowMs()};
    _s().jumpOnOpen = jump;
    return jump;
}

// The highlight and the jump are set before the open request, so they are in place however soon
// the chat's screen asks for them.
void ChatsState::openAtMessage(qint64 chatId, qint64 messageId, const QStringList &highlight)
{
    _s().highlightOnOpen = std::pair(chatId, highlight);
    jumpWhenOpened(chatId, messageId);
    _app.home().requestOpen(chatId);
}

// Empties the slot whichever chat asks. A jump meant for another chat or one that is too old is
// discarded, not left for later.
std::optional<qint64> ChatsState::takeJump(qint64 chatId)
{
    const std::optional<JumpOnOpen> jump = std::exchange(_s().jumpOnOpen, std::nullopt);
    if (!jump || jump->chat != chatId || nowMs() - jump->atMs > kJumpKeepsMs)
        return std::nullopt;
    return jump->message;
}

// Looks at neither the chat nor the age, so it can be true for a jump that takeJump would refuse.
bool ChatsState::jumpWaiting() const
{
    return _s().jumpOnOpen.has_value();
}

std::optional<qint64> ChatsState::takePendingJump(qint64 chatId)
{
    return _app.home().takePendingJump(chatId);
}

// Taken once, like the jump, and lost if another chat asks first. Unlike the jump it has no age
// limit.
QStringList ChatsState::takeOpenHighlight(qint64 chatId)
{
    const auto words = std::exchange(_s().highlightOnOpen, std::nullopt);
    if (!words || words->first != chatId)
        return {};
    return words->second;
}

void ChatsState::dropJump(qint64 chatId)
{
    if (_s().jumpOnOpen && _s().jumpOnOpen->chat == chatId)
        _s().jumpOnOpen.reset();
}

} // namespace doz
