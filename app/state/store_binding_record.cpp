// Turning what the server told the state object into device-store operations, and reading stored
// history back: which home the store keeps a chat under, which messages may be stored at all and
// when a page may declare a chat's stored history current.

#include "state/store_binding.h"

#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session.h"
#include "state/store_binding_fields.h"
#include "state/session_state.h"
#include "state/state.h"

#include "base/debug_log.h"
#include "state/store_binding_util.h"
#include "store/device_store.h"
#include "store/store_host.h"

#include <QPointer>

namespace doz {

// The pair is built from message.botId, so this only matches the deleted and vanishing sets when
// they are keyed by the same chat id that the message carries.
bool StoreBinding::_keptForStore(const ChatMessage &message) const
{
    if (message.pending)
        return false;
    const std::pair<qint64, qint64> key{message.botId, message.id};
    return !_s()._vanishedKeys.contains(key) && !_s().deletedPairs.contains(key);
}

std::optional<store::StoreMark> StoreBinding::_storeMark(const std::optional<SyncMark> &mark)
{
    if (!mark)
        return std::nullopt;
    return store::StoreMark{mark->epoch, mark->pts};
}

// Needs both a sync mark for this home and a sync that is not flagged unsupported. _storePage uses
// the answer as one of its conditions for declaring a page live.
bool StoreBinding::_liveMark(const QString &home)
{
    const ServerSync &sync = _app.sync()._syncFor(home);
    return sync.mark().has_value() && !sync.unsupported();
}

// Returns nullopt for a store that is off, a chat without a stored home, a session that ended
// meanwhile and a failed read alike, so callers need only one fallback and no exception reaches
// them.
QCoro::Task<std::optional<store::StoreWindow>> StoreBinding::_readStore(qint64 chat, StoreRead read)
{
    const std::optional<QString> home = _storeOn() ? _recorder->storeHome(chat) : std::nullopt;
    if (!home)
        co_return std::nullopt; // the caller asks the server
    // Taken before the await, because the session can end while the read is suspended; a window
    // that arrives afterwards belongs to the earlier session and is dropped.
    auto guard = _app.guard();
    try {
        // read is a by-value parameter, so the callable and its captures live in this coroutine's
        // frame until the awaited task finishes. Taking it by reference could leave them dangling.
        auto reading = read(*home);
        std::optional<store::StoreWindow> window = co_await reading;
        if (!guard)
            co_return std::nullopt;
        // A store that closes during the read is an expected end, so it is not logged, unlike the
        // other failures below.
        co_return window;
    } catch (const store::StoreClosed &) {
        co_return std::nullopt;
    } catch (...) {
        zlog(QStringLiteral("store read"), binding::typeName(std::current_exception()));
        co_return std::nullopt;
    }
}

QList<ChatMessage> StoreBinding::_fromStore(qint64 chat, const store::StoreWindow &window) const
{
    QList<ChatMessage> messages;
    messages.reserve(window.messages.size());
    for (const QJsonObject &json : window.messages) {
        const qint64 id = json.value(QLatin1String("id")).toInteger();
        // Checked against the id in the JSON before the message is parsed: a message can become
        // known as deleted while its stored copy is still in the window. Vanishing messages are
        // not filtered here.
        if (_s().deletedPairs.contains({chat, id}))
            continue;
        messages.append(ChatMessage::fromJson(json));
    }
    return messages;
}

// Decides whether a server page may be written, under which home, and whether it counts as live.
// The order matters: the stored home is read first, confirmHome may then change it, and the later
// tests rely on the value from before that change.
void StoreBinding::_storePage(qint64 chat, const QString &home, store::PageKind kind, qint64 asked,
                              const SessionGuard &session, const QList<ChatMessage> &messages, bool hasNewer,
                              bool hasOlder, std::optional<qint64> after, std::optional<qint64> before, bool confirms,
                              std::optional<ChatSummary> summary, bool usedNow)
{
    if (!_storeOn() || !session || _app.disposed())
        return;
    const std::optional<QString> stored = _recorder->storeHome(chat);
    // A chat served by several homes proves nothing by answering from one of them, so such a page
    // never moves the chat.
    const bool mayConfirm = confirms && !_app.origins().multiHome().contains(chat);
    if (!_recorder->mayWrite(chat, asked)) {
        // A page read before a wipe or a move is not written, but a confirming load still tells
        // which home now serves the chat.
        if (mayConfirm && stored)
            _recorder->confirmHome(chat, home);
        return;
    }
    const bool moved = mayConfirm && stored ? _recorder->confirmHome(chat, home) : false;
    // With the chat stored under "a" and a page from "b", a confirming load whose confirmHome
    // returns true goes on and is written under "b"; without confirmation the page is dropped
    // here, so two homes' histories do not mix.
    if (!moved && stored && *stored != home)
        return; // from a home other than the one the chat is stored under

    // A summary is sought only for a chat the store has no home for yet. The row in the chat list
    // wins over the one passed by the caller.
    std::optional<ChatSummary> row;
    if (!stored) {
        for (const ChatSummary &listed : _app.chatsState().chats()) {
            if (listed.chat.id == chat) {
                row = listed;
                break;
            }
        }
        if (!row)
            row = std::move(summary);
    }

    store::StorePage page;
    page.chat = chat;
    page.home = home;
    page.kind = kind;
    page.asked = asked;
    for (const ChatMessage &message : messages) {
        if (!message.pending)
            page.messages.append(message.toJson());
    }
    page.before = before;
    page.after = after;
    page.hasOlder = hasOlder;
    page.hasNewer = hasNewer;
    // A page that just moved the chat is not declared live, nor is one whose home has no usable
    // mark or whose chat was clamped since the page was asked for.
    page.live = !moved && _liveMark(home) && !_recorder->clampedSince(chat, asked);
    page.sortDate = row ? storeSortDate(*row) : 0;
    if (row)
        page.summary = row->toJson();
    page.usedNow = usedNow && !stored;
    _recorder->page(page);
}

// A list without a value means that home did not answer, which is kept apart from an empty answer:
// silence never moves or drops a chat.
void StoreBinding::_storeLists(const std::map<QString, std::optional<ChatList>> &lists,
                               const std::map<qint64, QSet<QString>> &listed, const QList<qint64> &removed,
                               bool complete, const QList<ChatSummary> &chats)
{
    const auto answered = [&lists](const QString &home) {
        const auto it = lists.find(home);
        return it != lists.end() && it->second.has_value();
    };
    bool allAnswered = complete;
    for (const auto &[home, list] : lists)
        allAnswered = allAnswered && list.has_value();
    // Only a complete round in which every home answered may reset the set; the loop below then
    // rebuilds it. After a partial round the set can only grow.
    if (allAnswered)
        _app.origins().setMultiHome({});
    for (const auto &[chat, homes] : listed) {
        if (homes.size() > 1)
            _app.origins().markMultiHome(chat);
    }

    const qint64 own = _app.user() ? _app.user()->id : 0;
    const bool ownAnswered = answered(QString());
    for (const auto &[chat, homes] : listed) {
        if (_app.user() && chat == own)
            continue;
        // The home origin, the empty string, wins when it lists the chat. So {"", "a"} gives "",
        // {"a"} gives "a", and {"a", "b"} gives no owner. Without the home origin's answer there
        // is no owner either, since it might list the chat too.
        std::optional<QString> owner;
        if (ownAnswered) {
            if (homes.contains(QString()))
                owner = QString();
            else if (homes.size() == 1)
                owner = *homes.begin();
        }
        if (const std::optional<QString> stored = _recorder->storeHome(chat)) {
            // The stored home may still serve the chat although another one listed it, so the chat
            // is marked as multi-home instead of being moved.
            if (!ownAnswered) {
                if (!homes.contains(*stored))
                    _app.origins().markMultiHome(chat);
            } else if (owner && *owner != *stored) {
                _recorder->confirmHome(chat, *owner);
            }
            continue;
        }
        if (!owner)
            continue;
        const ChatSummary *summary = nullptr;
        for (const ChatSummary &row : chats) {
            if (row.chat.id == chat) {
                summary = &row;
                break;
            }
        }
        if (!summary)
            continue;
        _recorder->chatRow(chat, storeSortDate(*summary), summary->toJson(), *owner);
        // Queues the chat so that the next flush records its row again through _keptSummary, which
        // leaves out a last message that may not be stored.
        if (!_recorder->loading() && !_s()._dirtySet.contains(chat)) {
            _s()._dirtySet.insert(chat);
            _s()._dirtySummaries.append(chat);
        }
    }

    for (qint64 chat : removed) {
        if (_app.user() && chat == own)
            continue;
        const std::optional<QString> stored = _recorder->storeHome(chat);
        // A chat is dropped only when the home it is stored under answered this round.
        if (stored && answered(*stored))
            _recorder->dropChat(chat);
    }
}

ChatSummary StoreBinding::_keptSummary(const ChatSummary &row) const
{
    const qint64 chat = row.chat.id;
    ChatSummary kept;
    kept.chat = row.chat;
    kept.clearedAt = row.clearedAt;
    if (row.lastMessage && _keptForStore(*row.lastMessage)) {
        kept.lastMessage = row.lastMessage;
    } else if (const QList<ChatMessage> window = _app.chatsState().window(chat); !window.isEmpty()) {
        // Searches from the end of the window backwards for the first storable message; if there
        // is none, the row is kept without a last message.
        for (auto it = window.crbegin(); it != window.crend(); ++it) {
            if (_keptForStore(*it)) {
                kept.lastMessage = *it;
                break;
            }
        }
    }
    // The read records come from the chats state, not from the row passed in.
    kept.read = ReadState{_app.chatsState().readId(chat), _app.chatsState().peerReadId(chat),
                          _app.chatsState().unread(chat)};
    return kept;
}

ChatSummary StoreBinding::_savedRow(const std::optional<ChatMessage> &last) const
{
    const qint64 own = _app.user() ? _app.user()->id : 0;
    ChatSummary row;
    row.chat = _app.chatsState().bots().contains(own) ? _app.chatsState().bots().value(own) : BotInfo::saved(own);
    row.lastMessage = last;
    return row;
}

// Homes go to the recorder before the rows.
void StoreBinding::_recordSummaries()
{
    if (_s()._homesDirty) {
        std::map<qint64, QString> homes;
        for (auto it = _app.origins().homes().cbegin(); it != _app.origins().homes().cend(); ++it)
            homes.emplace(it.key(), it.value());
        _recorder->homes(homes);
    }
    _s()._homesDirty = false;
    const bool signedIn = _app.user().has_value();
    const qint64 own = signedIn ? _app.user()->id : 0;
    for (qint64 chat : std::as_const(_s()._dirtySummaries)) {
        ChatSummary summary;
        if (signedIn && chat == own) {
            summary = _savedRow(_app.chatsState().saved() ? _app.chatsState().saved()->lastMessage : std::nullopt);
        } else {
            const ChatSummary *listed = nullptr;
            for (const ChatSummary &row : _app.chatsState().chats()) {
                if (row.chat.id == chat) {
                    listed = &row;
                    break;
                }
            }
            // A chat that has left the list gets no row, and its dirty entry is still cleared
            // below.
            if (!listed)
                continue;
            summary = _keptSummary(*listed);
        }
        // Without a home: only chats the store already keeps get their row this way.
        _recorder->chatRow(chat, storeSortDate(summary), summary.toJson());
    }
    // The list keeps the order and the set answers membership, so both must be cleared together;
    // an id left in the set would block that chat from being queued again.
    _s()._dirtySummaries.clear();
    _s()._dirtySet.clear();
}

// Changes seen while the recorder is loading are ignored, and a chat already queued keeps its
// first position.
void StoreBinding::_summaryChanged(qint64 chat)
{
    if (_recorder->loading() || _s()._dirtySet.contains(chat))
        return;
    _s()._dirtySet.insert(chat);
    _s()._dirtySummaries.append(chat);
}

void StoreBinding::_storeSaved(const QString &home, const std::optional<SavedDiff> &diff)
{
    // Only the home origin's differences carry the Saved chat.
    if (!diff || !_app.user() || !home.isEmpty() || dynamic_cast<store::NoDeviceStore *>(_store.get()))
        return;
    const qint64 own = _app.user()->id;
    for (const ChatMessage &message : diff->messages) {
        if (message.pending || _s().deletedPairs.contains({own, message.id}))
            continue;
        _recorder->put(own, QString(), message.toJson(), message.date.toMSecsSinceEpoch());
    }
    // Deletions follow the puts, so an id present in both lists is recorded as deleted last.
    for (qint64 id : diff->deleted)
        _recorder->deleteMessage(own, QString(), id);
    if (diff->tooLong)
        _recorder->tooLong(own, QString(), diff->known, diff->stale);
    if (diff->lastMessage) {
        const ChatSummary row = _savedRow(diff->lastMessage);
        _recorder->chatRow(own, diff->lastMessage->date.toMSecsSinceEpoch(), row.toJson());
    }
}

// Without a given home, the Saved chat resolves to the home origin and others to their stored
// home. A chat with neither has nothing recorded.
void StoreBinding::_storeDelete(qint64 chat, qint64 id, std::optional<QString> home)
{
    if (!home) {
        if (_app.user() && chat == _app.user()->id)
            home = QString();
        else
            home = _recorder->storeHome(chat);
    }
    if (home)
        _recorder->deleteMessage(chat, *home, id);
}

// Only a chat that already has a stored home can be confirmed; this never adds one to the store.
void StoreBinding::_confirmStoreHome(qint64 chat, const QString &home)
{
    if (_storeOn() && _recorder->storeHome(chat) && !_app.origins().multiHome().contains(chat))
        _recorder->confirmHome(chat, home);
}

} // namespace doz
