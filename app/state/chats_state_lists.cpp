// The chat list refresh: every origin's list fetched with its mark, merged with what changed
// locally while the fetch ran, ordered newest first and recorded for the device store; vanished
// chats reported, chats whose home moved reloaded, and each origin's sync given its first mark.
// Also the refetch of one origin after its sync was reset or lost its difference.

#include "state/chats_state.h"

#include "api/api.h"
#include "base/debug_log.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/store_binding_util.h"
#include "store/store_recorder.h"
#include "state/sync_state.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

namespace doz {

namespace {

// Uses the known chat record if there is one and otherwise judges by the id alone, so it also
// answers for chats that are no longer held.
bool groupLike(const ChatBots &bots, qint64 chatId)
{
    const auto known = bots.constFind(chatId);
    return known != bots.cend() ? known->isGroup : isGroupChat(chatId);
}

// An insertion-ordered map of chat rows.
struct MergedRows {
    QList<ChatSummary> rows;
    QHash<qint64, qsizetype> at;
    // A second row for the same chat replaces the first but keeps its position. Rows are not
    // removed here, so the stored indexes stay valid.
    void put(const ChatSummary &row)
    {
        const auto found = at.constFind(row.chat.id);
        if (found != at.cend()) {
            rows[*found] = row;
            return;
        }
        at.insert(row.chat.id, rows.size());
        rows.append(row);
    }
};

} // namespace

// A chat opened in this session is loaded again in full. For others the window is dropped and the
// next opening starts from nothing.
QCoro::Task<> ChatsState::_reloadOrDropWindow(qint64 chatId)
{
    if (!_lists().openedChats.contains(chatId)) {
        _dropWindow(chatId);
        co_return;
    }
    auto open = openChat(chatId, true);
    co_await open;
}

// Two missing marks are equal, while a missing one differs from a present one. Otherwise both
// epoch and pts have to match: the same pts in another epoch is a different mark.
bool ChatsState::_sameMark(const std::optional<SyncMark> &mark, const std::optional<store::StoreMark> &stored)
{
    if (!mark || !stored)
        return !mark && !stored;
    return mark->epoch == stored->epoch && mark->pts == stored->pts;
}

void ChatsState::_sortChats()
{
    std::sort(_s()._chats.begin(), _s()._chats.end(),
              [](const ChatSummary &a, const ChatSummary &b) { return b.listDate() < a.listDate(); });
}

// Without only, each known origin is asked; with it, just that one. The fence holds an origin's
// mark back even if its sync already has one, which _fetchAgainOld needs.
QCoro::Task<> ChatsState::refreshChats(std::optional<QString> only, bool fence)
{
    auto run = _refreshChatsFrom(std::move(only), fence, {});
    co_await run;
}

// Wraps one run so that its holds on the recorder end however it finishes: normally, by an early
// return or by an exception. Origins that took their first mark have been removed from held by
// then and are not released again.
QCoro::Task<> ChatsState::_refreshChatsFrom(std::optional<QString> only, bool fence,
                                            QHash<qint64, QString> previousWindows)
{
    // The token only has to be unique while the run lasts.
    const auto token = std::make_shared<char>();
    auto held = std::make_shared<QSet<QString>>();
    const QPointer<AppState> app(&_app);
    std::exception_ptr failure;
    try {
        auto run = _refreshChats(std::move(only), fence, token.get(), held, std::move(previousWindows));
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    // A state object being destroyed has let its recorder go already.
    if (app && !app->disposed()) {
        store::StoreRecorder &recorder = app->storeBinding().recorder();
        for (const QString &origin : std::as_const(*held))
            recorder.release(origin, token.get());
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Turns any failure into an empty result, so one unreachable origin does not cost the answers of
// the others. Callers recognise the failure by the missing answer.
QCoro::Task<std::optional<ChatList>> ChatsState::_fetchList(QString origin)
{
    try {
        auto fetch = _app.origins()._apiAt(origin).chatsWithMark();
        if (_app.storeBinding().cacheBound()) {
            auto watched = _app.sync()._syncRequest(std::move(fetch));
            ChatList list = co_await watched;
            co_return list;
        }
        ChatList list = co_await fetch;
        co_return list;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<> ChatsState::_refreshChats(std::optional<QString> only, bool fence, const void *token,
                                        std::shared_ptr<QSet<QString>> held, QHash<qint64, QString> previousWindows)
{
    // The run number orders refreshes that overlap. The value of _chatChanges taken as start
    // separates local changes made before the fetch from those made during it.
    const int run = ++_refreshRuns;
    auto check = _app.guard();
    const qint64 start = _chatChanges;
    OriginsState &origins = _app.origins();

    // 1. Where every chat lived before this run.
    QHash<qint64, QString> oldHomes = previousWindows;
    // Homes known now overwrite those handed in through previousWindows. They must be read before
    // the merge, which records new homes.
    for (const ChatSummary &row : std::as_const(_s()._chats))
        oldHomes.insert(row.chat.id, origins._homeOf(row.chat.id));

    // 2-3. Every origin asked at once.
    QStringList fetched;
    if (!only || only->isEmpty())
        fetched.append(QString());
    for (const QString &origin : _app.origins().knownOrigins()) {
        if (!only || *only == origin)
            fetched.append(origin);
    }
    // The tasks start running when they are created, so the requests overlap and the loop below
    // just collects them in order. Awaiting each one as it is created would ask one origin after
    // another.
    std::vector<QCoro::Task<std::optional<ChatList>>> asks;
    asks.reserve(fetched.size());
    for (const QString &origin : std::as_const(fetched))
        asks.push_back(_fetchList(origin));
    QHash<QString, ChatList> answers;
    for (qsizetype i = 0; i < fetched.size(); ++i) {
        std::optional<ChatList> answer = co_await asks[size_t(i)];
        if (answer)
            answers.insert(fetched[i], std::move(*answer));
    }
    // 4.
    if (!check)
        co_return;

    // 5. Hold each origin's mark back and drop its stored chats with the new mark.
    store::StoreRecorder &recorder = _app.storeBinding().recorder();
    for (const QString &origin : std::as_const(fetched)) {
        const auto answer = answers.constFind(origin);
        if (answer == answers.cend())
            continue;
        // Without a fence, an origin whose sync already has a mark is left to that sync. The hold
        // and the drop then apply just to origins that have no mark yet.
        if (!fence && _app.sync()._syncFor(origin).mark())
            continue;
        recorder.hold(origin, token);
        held->insert(origin);
        recorder.dropHome(origin, StoreBinding::_storeMark(answer->mark));
    }

    // 6. An older run never replaces what a newer one applied.
    if (run < _newestAppliedRun)
        co_return;
    _newestAppliedRun = run;

    // 7. Sync bookkeeping.
    ListFields &lists = _lists();
    for (const QString &origin : std::as_const(fetched)) {
        ServerSync &sync = _app.sync()._syncFor(origin);
        const auto answer = answers.constFind(origin);
        if (answer == answers.cend()) {
            lists.failedLists.insert(origin);
            // The retry asks for this origin alone, not for the full set that was requested. It is
            // registered only with a user present and a sync that is not disposed.
            if (_app.user() && !sync.disposed()) {
                sync.failed(QStringLiteral("chats"),
                            [this, origin] { return refreshChats(std::optional<QString>(origin)); });
            }
        } else {
            lists.failedLists.remove(origin);
            sync.succeeded(QStringLiteral("chats"));
            lists.listMarks[origin] = answer->mark;
        }
    }

    // 8. The merge.
    QSet<qint64> reload;
    try {
        Fields &s = _s();
        const QList<ChatSummary> old = s._chats;
        MergedRows merged;
        QSet<qint64> kept;
        std::map<qint64, QSet<QString>> listedBy;
        // A chat removed locally while the fetch ran may still be in the answer. With start at 10,
        // a removal at 12 keeps the row out, while one at 9 lets the server's row in.
        const auto removedLater = [&s, start](qint64 chat) { return s._removedAt.value(chat, 0) > start; };

        // a. Rows of origins without an answer stay as they were.
        for (const ChatSummary &row : old) {
            const QString home = oldHomes.contains(row.chat.id) ? oldHomes.value(row.chat.id)
                                                                : origins._homeOf(row.chat.id);
            // A row is left for the answers to decide only when its home was asked and did answer.
            // Otherwise it is carried over and noted in kept, so its read state is not applied
            // again as if it were fresh.
            if (fetched.contains(home) && answers.contains(home))
                continue;
            merged.put(row);
            kept.insert(row.chat.id);
        }
        // b. The answers, in fetch order and server order.
        for (const QString &origin : std::as_const(fetched)) {
            const auto answer = answers.constFind(origin);
            if (answer == answers.cend())
                continue;
            for (const ChatSummary &fetchedRow : answer->chats) {
                const qint64 chat = fetchedRow.chat.id;
                if (removedLater(chat))
                    continue;
                listedBy[chat].insert(origin);
                ChatSummary row;
                row.chat = fetchedRow.chat;
                row.read = fetchedRow.read;
                row.clearedAt = fetchedRow.clearedAt;
                row.room = fetchedRow.room;
                row.lastMessage = _withoutRecalled(chat, fetchedRow.lastMessage);
                // If two origins list the same chat, the later one in fetch order supplies the row
                // and, below, the home, while the position from the first is kept.
                merged.put(row);
                kept.remove(chat);
                const auto oldHome = oldHomes.constFind(chat);
                // A loaded window from another origin no longer matches the chat's home, so it is
                // marked for reloading. This has to be checked against the homes collected before
                // the run.
                if (oldHome != oldHomes.cend() && *oldHome != origin
                    && (s._windows.contains(chat) || previousWindows.contains(chat)))
                    reload.insert(chat);
                _app.origins().recordHome(chat, origin);
                _app.storeBinding().markHomesDirty();
                _app.storeBinding()._scheduleCacheWrite();
            }
        }
        // c.
        QList<ChatSummary> list;
        list.reserve(merged.rows.size());
        for (const ChatSummary &row : std::as_const(merged.rows)) {
            if (!isSaved(row.chat.id))
                list.append(row);
        }
        QSet<qint64> newer = kept;
        // d. Local edits made after the start win.
        for (const ChatSummary &before : old) {
            const qint64 chat = before.chat.id;
            if (isSaved(chat) || s._editedAt.value(chat, 0) <= start)
                continue;
            auto found = std::find_if(list.begin(), list.end(),
                                      [chat](const ChatSummary &r) { return r.chat.id == chat; });
            // An edited chat that the answers do not list keeps its local row, since the edit came
            // after the fetch began. Being in newer, it is also spared the read state and
            // notification steps.
            if (found == list.end()) {
                list.append(before);
                newer.insert(chat);
                continue;
            }
            ChatSummary mixed;
            mixed.chat = before.chat.isGroup ? before.chat : found->chat;
            // The message with the higher id wins. A local last message 205 beats a fetched 203,
            // while a fetched 206 replaces it. Keeping the local one means that the fetched read
            // state is older than the row, hence the entry in newer.
            const bool keepOld = before.lastMessage
                                 && (!found->lastMessage || found->lastMessage->id < before.lastMessage->id);
            mixed.lastMessage = keepOld ? before.lastMessage : found->lastMessage;
            mixed.read = found->read;
            mixed.room = found->room;
            mixed.clearedAt = found->clearedAt ? found->clearedAt : before.clearedAt;
            *found = mixed;
            if (keepOld)
                newer.insert(chat);
        }
        QSet<qint64> inList;
        for (const ChatSummary &row : std::as_const(list))
            inList.insert(row.chat.id);
        QList<qint64> vanished;
        for (auto it = oldHomes.cbegin(); it != oldHomes.cend(); ++it) {
            if (!inList.contains(it.key()))
                vanished.append(it.key());
        }
        // e.
        if (_app.storeBinding()._storeOn()) {
            std::map<QString, std::optional<ChatList>> byOrigin;
            for (const QString &origin : std::as_const(fetched))
                byOrigin[origin] = answers.contains(origin) ? std::optional<ChatList>(answers.value(origin))
                                                            : std::nullopt;
            _app.storeBinding()._storeLists(byOrigin, listedBy, vanished, !only, list);
        }
        // f.
        const bool complete = !only && answers.size() == fetched.size();
        // g. Chats that vanished from an origin that answered.
        for (qint64 chat : std::as_const(vanished)) {
            // An origin that was not asked or gave no answer says nothing about its chats, so
            // their absence from the list is not taken as leaving.
            const QString home = oldHomes.value(chat);
            if (!answers.contains(home) || !fetched.contains(home))
                continue;
            // In a partial refresh, a chat that is not a group may still be listed by an origin
            // without an answer, so its departure is not reported. Its local state is dropped in
            // either case.
            if (!isSaved(chat) && (complete || groupLike(s.bots, chat)))
                _tellLeft(chat);
            s._windows.remove(chat);
            _forgetPinsAndWindow(chat);
            s._unread.remove(chat);
            s.bots.remove(chat);
            emit partnerChanged(chat);
        }
        // h.
        s._chats = list;
        _sortChats();
        // i.
        const QHash<qint64, qint64> before = s._unread;
        // The unread counts were copied just above because _sawReads may change them, and the
        // notification step needs the values from before this refresh.
        for (const ChatSummary &row : std::as_const(s._chats)) {
            s.bots.insert(row.chat.id, row.chat);
            emit partnerChanged(row.chat.id);
            if (row.chat.isPerson)
                _app.api->people->insert(row.chat.id);
            if (!newer.contains(row.chat.id))
                _sawReads(row.chat.id, row.read);
        }
        // j. Chats read elsewhere lose their desktop notifications.
        QList<qint64> zero;
        QList<qint64> onComputer;
        for (const ChatSummary &row : std::as_const(s._chats)) {
            if (row.read.unread != 0 || newer.contains(row.chat.id))
                continue;
            zero.append(row.chat.id);
            // Of the chats now at zero, those that had unread messages or no known count go into
            // the second list. A chat already at 0 goes into the first list alone.
            if (!before.contains(row.chat.id) || before.value(row.chat.id) > 0)
                onComputer.append(row.chat.id);
        }
        _app.live()._clearNotifications(zero, onComputer);
        // k. Chats whose home moved while their window was loaded come again from the new home.
        for (qint64 chat : std::as_const(reload)) {
            // The window is removed first, so the old home's messages do not stay while the new
            // ones load. An openChat that throws leaves the merge for the catch below, which
            // registers a retry.
            _s()._windows.remove(chat);
            _forgetDeletedIn(chat);
            auto open = openChat(chat, true);
            co_await open;
            if (!check)
                co_return;
        }
        // l. First marks and node sockets.
        for (const QString &origin : std::as_const(fetched)) {
            const auto answer = answers.constFind(origin);
            if (answer == answers.cend())
                continue;
            ServerSync &sync = _app.sync()._syncFor(origin);
            // First marks are taken after the windows have been reloaded. An origin that already
            // has a mark keeps it. Removing the origin from held stops the caller from releasing
            // it as well.
            if (!sync.mark()) {
                if (!sync.disposed())
                    sync.took(answer->mark);
                recorder.tookMark(origin);
                held->remove(origin);
            }
            if (!origin.isEmpty() && !answer->chats.isEmpty())
                origins._watch(origin);
            if (origin.isEmpty())
                emit ownChatsTaken(answer->chats);
        }
        // m.
        _app.storeBinding()._scheduleCacheWrite();
        _app.notifyListeners();
    } catch (...) {
        // The failure ends here and does not reach the caller. Each chat due for reloading has its
        // new home looked up, and that home's sync gets a full refetch as its retry, so the moved
        // windows are not forgotten.
        if (check) {
            zlog(QStringLiteral("refreshChats apply failed"), binding::typeName(std::current_exception()));
            for (qint64 chat : std::as_const(reload)) {
                const QString home = origins._homeOf(chat);
                ServerSync &sync = _app.sync()._syncFor(home);
                if (!sync.disposed())
                    sync.failed(QStringLiteral("difference"), [this, home] { return _fetchAgainOld(home); });
            }
        }
    }
}

// Refetches one origin in a fixed order: its list, then its windows, and the new mark last. Taking
// the mark earlier would let sync carry on from a point the windows have not reached.
QCoro::Task<> ChatsState::_fetchAgainOld(QString origin)
{
    auto check = _app.guard();
    OriginsState &origins = _app.origins();
    // Collected before the refresh, which may drop windows or record other homes.
    QList<qint64> affected;
    for (auto it = _s()._windows.cbegin(); it != _s()._windows.cend(); ++it) {
        if (origins._homeOf(it.key()) == origin)
            affected.append(it.key());
    }
    const bool wasUnsupported = _app.sync()._syncFor(origin).unsupported();
    const auto token = std::make_shared<char>();
    store::StoreRecorder *recorder = &_app.storeBinding().recorder();
    // This hold has its own token and outlasts the one inside _refreshChatsFrom, so the origin
    // stays held while the windows are reloaded.
    recorder->hold(origin, token.get());
    const auto release = [&] {
        if (check)
            _app.storeBinding().recorder().release(origin, token.get());
    };

    try {
        auto refresh = _refreshChatsFrom(std::optional<QString>(origin), true, {});
        co_await refresh;
    } catch (...) {
        release();
        throw;
    }
    if (!check)
        co_return;
    ListFields &lists = _lists();
    // A failed list fetch does not throw, because _fetchList swallows it. It shows up in
    // failedLists alone, so it is turned into an exception here and the new mark is not taken.
    if (lists.failedLists.contains(origin)) {
        release();
        throw std::logic_error("Chat list unavailable");
    }
    for (qint64 chat : std::as_const(affected)) {
        const bool listed = std::any_of(_s()._chats.cbegin(), _s()._chats.cend(),
                                        [chat](const ChatSummary &row) { return row.chat.id == chat; });
        // Chats that left the list or moved to another origin during the refresh are no longer
        // this origin's to reload.
        if (!listed || origins._homeOf(chat) != origin)
            continue;
        auto reload = _reloadOrDropWindow(chat);
        co_await reload;
        if (!check)
            co_return;
    }
    // Fetched again after the awaits and not reused from before them.
    recorder = &_app.storeBinding().recorder();
    const std::optional<SyncMark> mark = _lists().listMarks.count(origin) ? _lists().listMarks.at(origin)
                                                                          : std::nullopt;
    // If the recorder's fenced mark is not the one this list came with, the stored chats are
    // dropped once more under the list's mark, so that store and sync start from the same point.
    if (!_sameMark(mark, recorder->fencedMark(origin)))
        recorder->dropHome(origin, StoreBinding::_storeMark(mark));
    ServerSync &sync = _app.sync()._syncFor(origin);
    sync.took(mark);
    recorder->tookMark(origin);
    sync.succeeded(QStringLiteral("difference"));
    // The flag was read before the refresh, and it is set again after the mark has been taken and
    // the retry cleared.
    if (wasUnsupported)
        sync._keepUnsupported();
    _app.storeBinding()._scheduleCacheWrite();
}

} // namespace doz
