// One page of an origin's catch-up difference applied to the state: changed chat rows and their
// read states, histories the server cleared, new and edited messages, deletions, removed groups,
// chats with too many changes, the Saved chat, and pin bars and plans. Also the deleted messages
// of one chat, which live events and local deletions apply the same way, and the chats reported
// gone.

#include "state/chats_state.h"

#include "api/api.h"
#include "models/chat_rows.h"
#include "models/message_refs.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "state/sync_state.h"

#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace doz {

namespace {

// Counterpart for a single id, used where the Saved chat loses its messages one at a time.
void markQuotesDeleted(QList<ChatMessage> &window, qint64 id)
{
    for (ChatMessage &quoting : window) {
        if (quoting.reply && quoting.reply->id == id && !quoting.reply->deleted)
            quoting.reply = ReplyRef::makeDeleted(id);
    }
}

} // namespace

// The order of the steps matters. Rows come first, since step 3 looks them up to decide whether a
// message may be stored; clearings run before the page's messages are added, so they don't take
// them away; deletions follow the messages, so one that is both new and deleted in the page ends
// up gone. Steps up to 7 run without suspending.
QCoro::Task<> ChatsState::_applyDifference(QString origin, Difference page)
{
    auto check = _app.guard();
    OriginsState &origins = _app.origins();
    StoreBinding &binding = _app.storeBinding();
    store::StoreRecorder &recorder = binding.recorder();
    // The chat change number from when this difference was asked for. Without a recorded start the
    // current number stands in, so no edit made so far counts as newer than the page.
    const qint64 start = _app.sync().differenceStart(origin).value_or(_chatChanges);
    const auto owned = [&](qint64 chat) { return origins._owns(chat, origin); };

    // 1. Changed chats.
    QList<std::pair<qint64, std::optional<Timestamp>>> cleared;
    for (const ChatSummary &row : std::as_const(page.chats)) {
        const qint64 chat = row.chat.id;
        if (!owned(chat))
            continue;
        _app.origins().recordHome(chat, origin);
        _app.storeBinding().markHomesDirty();
        binding._scheduleCacheWrite();
        Fields &s = _s();
        const qsizetype at = rowOfChat(s._chats, chat);
        // A copy, because the row in _chats is overwritten or removed below while its room and
        // last message are still needed.
        const std::optional<ChatSummary> local = at >= 0 ? std::optional<ChatSummary>(s._chats[at]) : std::nullopt;
        // True if a live event changed the chat after the page was asked for: start 40 and a last
        // edit at 43 mean that the local state is ahead of the page.
        const bool edited = s._editedAt.value(chat, 0) > start;
        s.bots.insert(chat, row.chat);
        emit partnerChanged(chat);
        if (row.chat.isPerson)
            _app.api->people->insert(chat);
        // A row with a last message or a clearing time is a chat to show. One with neither is
        // taken out of the list below, unless a live edit came after the start.
        if (row.lastMessage || row.clearedAt) {
            std::optional<ChatMessage> last = row.lastMessage;
            if (edited && local && local->lastMessage) {
                const ChatMessage &mine = *local->lastMessage;
                // The local message wins with a higher id, or with the same id and a later edit.
                // Page 20 against local 22 keeps 22; at equal ids, a local edit beats a page copy
                // without one.
                if (!last || last->id < mine.id
                    || (last->id == mine.id && mine.editDate.value_or(0) > last->editDate.value_or(0)))
                    last = mine;
            }
            ChatSummary next;
            next.chat = row.chat;
            next.lastMessage = _withoutRecalled(chat, last);
            next.read = row.read;
            next.clearedAt = row.clearedAt;
            // The row is built anew from the page, so the room has to be carried over from the
            // local one or it would be lost.
            next.room = local ? local->room : std::nullopt;
            if (at >= 0)
                s._chats[at] = next;
            else
                s._chats.append(next);
            if (!row.lastMessage) {
                // The server cleared the history.
                if (_lists().pendingClears.contains(chat))
                    cleared.append({chat, row.clearedAt});
                else if ((!edited || !local || !local->lastMessage) && recorder.storeHome(chat))
                    recorder.wipeChat(chat);
            }
        } else if (!edited) {
            if (at >= 0)
                s._chats.removeAt(at);
            if (recorder.storeHome(chat))
                recorder.dropChat(chat);
        }
        ReadState read = row.read;
        // The page counted its unread messages before the live edit, so the local count is kept.
        if (edited)
            read.unread = s._unread.value(chat, 0);
        _sawReads(chat, read);
    }

    // 2. Histories whose clearing this device asked for.
    for (const auto &[chat, clearedAt] : std::as_const(cleared)) {
        // The page's row came without a last message, so the clearing reaches as far as this
        // device knows: asked for up to 90 with 95 as the newest known gives 95.
        const qint64 upTo = std::max(_newestKnown(chat), _lists().pendingClears.value(chat));
        _clearChatLocal(chat, upTo, clearedAt);
    }

    // 3. New and edited messages.
    const bool realStore = !dynamic_cast<store::NoDeviceStore *>(binding._store.get());
    for (const ChatMessage &message : std::as_const(page.messages)) {
        const qint64 chat = message.botId;
        if (!owned(chat))
            continue;
        const auto window = _s()._windows.constFind(chat);
        const bool hasWindow = window != _s()._windows.cend();
        bool inWindow = false;
        std::optional<qint64> first;
        // Finds out whether the message is loaded, and the id of the oldest confirmed message.
        // Staged messages are passed over, so a window holding nothing else leaves first empty and
        // the message goes on to _upsert.
        if (hasWindow) {
            for (const ChatMessage &held : *window) {
                if (held.id == message.id)
                    inWindow = true;
                if (!first && !held.pending)
                    first = held.id;
            }
        }
        if (!inWindow)
            _app.live()._acknowledgePendingText(message);
        // With a window that starts at 200, message 150 would leave a gap if it were inserted, so
        // it goes to the store at most. A chat without a window takes the same path.
        if (!hasWindow || (first && message.id < *first && !inWindow)) {
            // Before the loaded window: only the device store keeps it.
            const bool known = recorder.storeHome(chat) || rowOfChat(_s()._chats, chat) >= 0;
            if (known && realStore && !message.pending && !_app.storeBinding().isDeleted(chat, message.id))
                recorder.put(chat, origin, message.toJson(), message.date.toMSecsSinceEpoch());
            continue;
        }
        _upsert(message, false, origin);
        _app.live()._voiceChatMessage(message, inWindow);
        // A message that isn't from the bot moves the read position up to its id; the unread count
        // is passed on as it stands.
        if (!message.fromBot)
            _sawReads(chat, ReadState{message.id, 0, _s()._unread.value(chat, 0)});
    }

    // 4. Deletions, chat by chat in first-seen order.
    QList<qint64> deletedChats;
    // The hash gathers the ids and the list keeps the order, which a QHash lacks. Pairs (5,1),
    // (3,2), (5,4) become one call for chat 5 with ids 1 and 4, then one for chat 3 with id 2.
    QHash<qint64, QList<qint64>> deletedIds;
    for (const auto &[chat, id] : std::as_const(page.deleted)) {
        if (!owned(chat))
            continue;
        if (!deletedIds.contains(chat))
            deletedChats.append(chat);
        deletedIds[chat].append(id);
    }
    for (qint64 chat : std::as_const(deletedChats))
        _applyDeleted(chat, deletedIds.value(chat), origin);

    // 5. Groups the account no longer belongs to.
    for (qint64 chat : std::as_const(page.removed)) {
        // Sent through the live event handler, so a removal learned from a page is treated like
        // one reported live.
        if (owned(chat))
            _app.live().onEvent(QJsonObject{{"type", "group_removed"}, {"bot_id", chat}});
    }

    // 6. Too many changes: the device store cuts or wipes the stored history.
    for (qint64 chat : std::as_const(page.tooLong)) {
        if (!owned(chat))
            continue;
        QList<qint64> stale;
        for (const auto &[staleChat, id] : std::as_const(page.stale)) {
            if (staleChat == chat)
                stale.append(id);
        }
        recorder.tooLong(chat, origin, page.tooLongKnown.contains(chat), stale);
    }

    // 7. The Saved chat.
    binding._storeSaved(origin, page.saved);

    // 8. Too many changes: loaded windows are dropped or loaded again.
    for (qint64 chat : std::as_const(page.tooLong)) {
        if (!owned(chat))
            continue;
        _forgetDeletedIn(chat);
        auto reload = _reloadOrDropWindow(chat);
        co_await reload;
        // The session can end during the wait. What is left of the page belongs to the old one, so
        // the remaining reloads, the sorting and the final notification are skipped.
        if (!check)
            co_return;
    }

    // 9. Pin bars and plans.
    QList<qint64> bars;
    // Both lists ask for the same pin bar, so each chat is gathered once: a chat in pins and in
    // plans is loaded a single time. Chats without a pin snapshot or a loaded window respectively
    // are left out.
    for (qint64 chat : std::as_const(page.pins)) {
        if (_hasPinSnapshot(chat) && !bars.contains(chat))
            bars.append(chat);
    }
    for (qint64 chat : std::as_const(page.plans)) {
        if (_s()._windows.contains(chat) && !bars.contains(chat))
            bars.append(chat);
    }
    for (qint64 chat : std::as_const(bars)) {
        if (!owned(chat))
            continue;
        auto bar = loadPinBar(chat);
        co_await bar;
        if (!check)
            co_return;
    }

    // 10.
    _sortChats();
    // The cache write and the notification close the page after the sort, which step 1 needs
    // because it replaces and appends rows without placing them.
    binding._scheduleCacheWrite();
    _app.notifyListeners();
}

void ChatsState::_applyDeleted(qint64 chatId, const QList<qint64> &idList, std::optional<QString> src)
{
    // The set removes duplicates and gives quick lookups; the loops below still follow idList and
    // its order.
    const QSet<qint64> ids(idList.cbegin(), idList.cend());
    if (ids.isEmpty())
        return;
    if (_app.api->isPerson(chatId))
        _app.live()._dropGoneNotes(chatId, ids);
    Fields &s = _s();
    if (isSaved(chatId)) {
        qint64 count = 0;
        qint64 bytes = 0;
        // operator[] creates an empty window if the chat has none, so the loop needs no special
        // case. An empty window is taken out again after it, unless newer messages are still held.
        QList<ChatMessage> &window = s._windows[chatId];
        for (qint64 id : idList) {
            _app.storeBinding().markDeleted(chatId, id);
            _app.storeBinding()._storeDelete(chatId, id, QString());
            std::optional<ChatMessage> found;
            for (qsizetype i = 0; i < window.size(); ++i) {
                if (window[i].id == id) {
                    found = window.takeAt(i);
                    break;
                }
            }
            auto held = s._heldNewer.find(chatId);
            if (held != s._heldNewer.end()) {
                const auto entry = held->constFind(id);
                if (entry != held->cend()) {
                    // A message found in the window and among the held ones is counted once, from
                    // the window copy.
                    if (!found)
                        found = entry->second;
                    held->erase(entry);
                }
            }
            // Counts just what was found here. An id that isn't loaded, or a staged message, takes
            // nothing off the totals.
            if (found && !found->pending) {
                ++count;
                bytes += found->file ? found->file->size : 0;
            }
            markQuotesDeleted(window, id);
        }
        if (window.isEmpty() && !s._heldNewer.contains(chatId))
            s._windows.remove(chatId);
        ++s._savedGeneration;
        if (s._savedInfo) {
            std::optional<ChatMessage> last = s._savedInfo->lastMessage;
            // The last message changes only if it was deleted. The window's last one is tried
            // first, then held messages with higher ids: a window ending at 40 with 55 and 60 held
            // gives 60. A staged message at the end keeps the place.
            if (last && ids.contains(last->id)) {
                const QList<ChatMessage> remaining = s._windows.value(chatId);
                last = remaining.isEmpty() ? std::nullopt : std::optional<ChatMessage>(remaining.last());
                for (const auto &held : s._heldNewer.value(chatId)) {
                    if (!last || (!last->pending && last->id < held.second.id))
                        last = held.second;
                }
            }
            // Floored at zero, so a summary that lags behind the window can't turn negative: a
            // count of 2 less 3 found messages gives 0.
            s._savedInfo = SavedInfo{std::max<qint64>(0, s._savedInfo->count - count),
                                     std::max<qint64>(0, s._savedInfo->bytes - bytes), last};
        }
        _app.chatList()._loadSavedSoon();
        emit messagesChanged(chatId, MessageChange{MessageChange::Kind::removed, idList});
        emit summaryChanged(chatId);
    } else {
        for (qint64 id : idList)
            _deleteMessage(chatId, id, src);
    }
    _dropInUse(chatId, ids);
    // Unlike a clearing, this passes no boundary, so the ids alone tell what went.
    deletedMessages.setValue(DeletedMessages{chatId, ids, {}});
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
}

void ChatsState::_tellLeft(qint64 chatId, const QString &reason, bool here)
{
    const auto known = _s().bots.constFind(chatId);
    ChatGone gone;
    gone.id = chatId;
    gone.isGroup = known != _s().bots.cend() ? known->isGroup : isGroupChat(chatId);
    gone.reason = reason;
    // Silent if the departure was made here, was under way in _leaving, or concerns a blocked
    // chat. When the second test is reached, remove() also takes the entry out, so it silences one
    // report and not the next.
    gone.silent = here || _leaving.remove(chatId) || _app.blocks().isBlocked(chatId);
    _tellGone(gone);
}

void ChatsState::_tellGone(ChatGone gone)
{
    // The serial sets two records apart even when the same chat goes twice for the same reason.
    // The record is stored before goneChats changes, so whoever reacts to the change can already
    // look it up.
    gone.serial = ++_goneSerial;
    keepGoneRecord(gone);
    goneChats.setValue(gone);
}

std::optional<ChatGone> ChatsState::goneRecord(qint64 chatId) const
{
    const auto found = _lists().goneChats.constFind(chatId);
    return found == _lists().goneChats.cend() ? std::nullopt : std::optional<ChatGone>(*found);
}

void ChatsState::keepGoneRecord(const ChatGone &gone)
{
    // One record per chat: a later departure replaces the earlier one.
    _lists().goneChats.insert(gone.id, gone);
}

void ChatsState::forgetGoneRecord(qint64 chatId)
{
    _lists().goneChats.remove(chatId);
}

bool ChatsState::listFailed(const QString &origin) const
{
    return _lists().failedLists.contains(origin);
}

void ChatsState::markOpened(qint64 chatId)
{
    _lists().openedChats.insert(chatId);
}

void ChatsState::notePendingClear(qint64 chatId, std::optional<qint64> upTo)
{
    // A boundary sets or replaces the chat's entry; nullopt takes it out.
    if (upTo)
        _lists().pendingClears.insert(chatId, *upTo);
    else
        _lists().pendingClears.remove(chatId);
}

void ChatsState::noteClearedUpTo(qint64 chatId, qint64 upTo)
{
    // Stores the value as given, without the maximum that _clearChatLocal takes, so a lower
    // boundary replaces a higher one.
    _lists().clearedUpTo.insert(chatId, upTo);
}

ChatsState::ListFields &ChatsState::_lists()
{
    // Looked up in the current session on each call. A reference kept across a co_await could
    // belong to a session that is no longer current.
    return _app.current().part<ListFields>();
}

const ChatsState::ListFields &ChatsState::_lists() const
{
    return _app.current().part<ListFields>();
}

} // namespace doz
