/*
 * Sends the group requests and carries their answers into the chat list, the book of partners and
 * the stored cache. Methods that change state take a session guard before the request and test it
 * after the await, so an answer that comes back once the guard has lapsed leaves the state alone.
 * Create and join go through _putGroup, refresh and update through _replaceGroup. Member changes
 * end in a fresh read of the group, while leaving and deleting run inside _leavingHere and end in
 * _removedHere.
 */
#include "state/groups_state.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "base/debug_log.h"
#include "models/chat_rows.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/store_binding_util.h"
#include "store/store_recorder.h"

#include <exception>
#include <utility>

namespace doz {

QCoro::Task<BotInfo> GroupsState::createGroup(QString title, std::optional<qint64> leaderId, QList<qint64> members)
{
    // Taken before the request starts, so that it stands for the session that asked and not for
    // the one current when the answer arrives.
    const SessionGuard guard = _app.guard();
    auto request = _app.api->createGroup(std::move(title), leaderId, std::move(members));
    const BotInfo group = co_await std::move(request);
    // The group exists on the server by now, so the caller still gets it, but nothing is written
    // to the state.
    if (!guard)
        co_return group;
    _putGroup(group);
    // Nothing was said in a group made a moment ago: its empty history is whole, on this device
    // too, so that opening the chat asks the server nothing.
    ChatsState &chats = _app.chatsState();
    // A window that is already there, for instance from a live event during the request, may hold
    // messages and must not be replaced by an empty one.
    if (!chats.hasWindow(group.id))
        chats.putWindow(group.id, {}, true);
    StoreBinding &binding = _app.storeBinding();
    // The number from ask goes with the stored page and is settled right after it, so the two
    // calls have to stay paired around the write.
    const qint64 asked = binding.recorder().ask();
    binding._storePage(group.id, QString(), store::PageKind::newest, asked, guard, {}, false, false, {}, {}, true);
    binding.recorder().settle(asked);
    _app.notifyListeners();
    co_return group;
}

QCoro::Task<BotInfo> GroupsState::joinGroup(QString invite, QString username)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->joinGroup(std::move(invite), std::move(username));
    const BotInfo group = co_await std::move(request);
    if (!guard)
        co_return group;
    _putGroup(group);
    _app.notifyListeners();
    co_return group;
}

QCoro::Task<GroupPreview> GroupsState::findGroup(QString invite, QString username)
{
    // Needs no guard: the preview goes straight to the caller and the state is not touched.
    auto request = _app.api->findGroup(std::move(invite), std::move(username));
    co_return co_await std::move(request);
}

QCoro::Task<> GroupsState::refreshGroup(qint64 chatId)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->groupInfo(chatId);
    const BotInfo group = co_await std::move(request);
    if (!guard)
        co_return;
    _replaceGroup(chatId, group);
    _app.notifyListeners();
}

QCoro::Task<> GroupsState::updateGroup(qint64 chatId, std::optional<bool> isPublic, std::optional<QString> username)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->updateGroup(chatId, isPublic, std::move(username));
    const BotInfo group = co_await std::move(request);
    if (!guard)
        co_return;
    _replaceGroup(chatId, group);
    _app.notifyListeners();
}

QCoro::Task<> GroupsState::rotateInvite(qint64 chatId)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->rotateInvite(chatId);
    const BotInfo group = co_await std::move(request);
    if (!guard)
        co_return;
    // Only the book and the cache take the new invite here; the chat's row in the list is not
    // rewritten.
    _app.chatsState().learnPartner(group);
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
}

QCoro::Task<> GroupsState::addMember(qint64 chatId, qint64 accountId)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->addMember(chatId, accountId);
    co_await std::move(request);
    // Reached only when the request succeeded, since a refusal throws out of the await above. The
    // change is then already made, so a failed read of the group must not look like a failed
    // change.
    if (guard)
        co_await _refreshAfterChange(chatId);
}

QCoro::Task<> GroupsState::removeMember(qint64 chatId, qint64 accountId)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->removeMember(chatId, accountId);
    co_await std::move(request);
    if (guard)
        co_await _refreshAfterChange(chatId);
}

QCoro::Task<> GroupsState::setRole(qint64 chatId, qint64 accountId, QString role)
{
    const SessionGuard guard = _app.guard();
    auto request = _app.api->setRole(chatId, accountId, std::move(role));
    co_await std::move(request);
    if (guard)
        co_await _refreshAfterChange(chatId);
}

QCoro::Task<> GroupsState::leaveGroup(qint64 chatId)
{
    const SessionGuard guard = _app.guard();
    Api *api = _app.api;
    // The lambda holds copies of the API pointer and the chat id, so it refers neither to this
    // object nor to the coroutine's locals.
    co_await _leavingHere(chatId, [api, chatId] { return api->leaveGroup(chatId); });
    if (guard)
        _removedHere(chatId, QStringLiteral("left"));
}

QCoro::Task<> GroupsState::deleteGroup(qint64 chatId)
{
    const SessionGuard guard = _app.guard();
    Api *api = _app.api;
    co_await _leavingHere(chatId, [api, chatId] { return api->deleteGroup(chatId); });
    if (guard)
        _removedHere(chatId, QStringLiteral("deleted"));
}

QCoro::Task<> GroupsState::_leavingHere(qint64 chatId, std::function<QCoro::Task<>()> request)
{
    // The chats concern lives as long as the state object, as the leaving set does.
    ChatsState &chats = _app.chatsState();
    // Marked before the request is sent, so that a live report of the removal that overtakes the
    // answer already finds the chat in the set. Success leaves the mark in place; only a failure
    // takes it out.
    chats._startLeaving(chatId);
    try {
        co_await request();
    } catch (...) {
        chats._stopLeaving(chatId);
        throw;
    }
}

void GroupsState::_putGroup(const BotInfo &group)
{
    ChatsState &chats = _app.chatsState();
    chats.learnPartner(group);
    chats._chatEdited(group.id);
    // A chat that already has a row keeps it and its position, so joining a group twice adds no
    // second row. A new row starts with its read state at zero.
    if (rowOfChat(chats.chats(), group.id) < 0) {
        ChatSummary row;
        row.chat = group;
        row.read = ReadState{0, 0, 0};
        QList<ChatSummary> rows = chats.chats();
        rows.prepend(row);
        chats.setChats(std::move(rows));
    }
    _app.storeBinding()._scheduleCacheWrite();
}

void GroupsState::_replaceGroup(qint64 chatId, const BotInfo &group)
{
    ChatsState &chats = _app.chatsState();
    chats.learnPartner(group);
    const qsizetype at = rowOfChat(chats.chats(), chatId);
    if (at >= 0) {
        chats._chatEdited(chatId);
        // The index found above is applied to a copy of the list, so the rows must not be
        // reordered between the lookup and this point. Only the chat part of the row is replaced.
        QList<ChatSummary> rows = chats.chats();
        rows[at].chat = group;
        chats.setChats(std::move(rows));
    }
    _app.storeBinding()._scheduleCacheWrite();
}

QCoro::Task<> GroupsState::_refreshAfterChange(qint64 chatId)
{
    try {
        co_await refreshGroup(chatId);
    } catch (const std::exception &error) {
        // Logs the type of the error and ends normally, so the member change that led here still
        // counts as done for its caller.
        zlog(QStringLiteral("group refresh"), binding::typeName(error));
    }
}

void GroupsState::_removedHere(qint64 chatId, const QString &reason)
{
    _app.chatsState()._groupGone(chatId, reason, true);
}

} // namespace doz
