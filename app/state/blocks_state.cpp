/*
 * Keeps the account's block list in the session's own part and carries a change of it into the
 * chats and the store. Blocking and unblocking both go through _apply, which awaits the server's
 * new list and hands it to _sawBlocks if the session is still the same; there the old and new
 * lists are compared by id. A plain load only replaces the list and tells the listeners.
 */
#include "state/blocks_state.h"

#include "api/api.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QSet>

#include <utility>

namespace doz {

namespace {

QSet<qint64> idsOf(const QList<Member> &members)
{
    QSet<qint64> ids;
    for (const Member &member : members)
        ids.insert(member.id);
    return ids;
}

} // namespace

struct BlocksState::Fields {
    QList<Member> blocks;
};

BlocksState::Fields &BlocksState::_s()
{
    return _app.current().part<Fields>();
}

const BlocksState::Fields &BlocksState::_s() const
{
    return _app.current().part<Fields>();
}

const QList<Member> &BlocksState::blockList() const
{
    return _s().blocks;
}

bool BlocksState::isBlocked(qint64 accountId) const
{
    for (const Member &member : _s().blocks)
        if (member.id == accountId)
            return true;
    return false;
}

QCoro::Task<> BlocksState::loadBlocks()
{
    // Taken before the request: if the guard no longer holds when the answer comes, the list is
    // dropped instead of landing in another session's part.
    const auto guard = _app.guard(SessionGuard::account);
    QList<Member> blocks;
    try {
        auto request = _app.api->blocks();
        blocks = co_await std::move(request);
    } catch (...) {
        // A failed load leaves the list as it was and tells nobody.
        co_return;
    }
    if (!guard)
        co_return;
    putBlockList(std::move(blocks));
    _app.notifyListeners();
}

void BlocksState::putBlockList(QList<Member> blocks)
{
    _s().blocks = std::move(blocks);
    emit blocksChanged();
}

void BlocksState::_sawBlocks(const QList<Member> &blocks)
{
    // Read before the list is replaced, since the difference is what tells a new block from a
    // standing one. With old ids {1, 2} and new ids {2, 3}, 1 is unblocked and 3 is newly blocked.
    const QSet<qint64> old = idsOf(_s().blocks);
    // From here on isBlocked answers by the new list, also for code that the clean-up below calls.
    _s().blocks = blocks;

    const QSet<qint64> blocked = idsOf(blocks);
    const QSet<qint64> unblocked = old - blocked;
    QList<qint64> newlyBlocked;
    // The second test keeps an id that the server lists twice from being handled twice; the
    // server's order is kept.
    for (const Member &member : blocks)
        if (!old.contains(member.id) && !newlyBlocked.contains(member.id))
            newlyBlocked.append(member.id);

    // A bot (or a person without a person chat here) leaves with its chat; a refresh that began
    // earlier must not bring it back.
    Api &api = *_app.api;
    ChatsState &chats = _app.chatsState();
    QList<qint64> dropped;
    for (qint64 id : std::as_const(newlyBlocked)) {
        if (!api.isPerson(id)) {
            chats._chatRemoved(id);
            dropped.append(id);
        }
    }

    store::StoreRecorder &recorder = _app.storeBinding().recorder();
    recorder.block(newlyBlocked); // the store drops the group messages they sent
    for (qint64 id : std::as_const(dropped))
        recorder.dropChat(id);
    // The stored group histories lack the messages of the people blocked until now.
    if (!unblocked.isEmpty())
        recorder.unblockAllGroups();

    chats._dropBlocked(blocked);

    // Told after the chats and messages have been dropped, so the listeners hear of the finished
    // change.
    chats._tellUnreadTotal();
    emit blocksChanged();
    _app.notifyListeners();
}

// An exception from the change leaves before _sawBlocks runs, so a refused block or unblock alters
// nothing on the device.
QCoro::Task<bool> BlocksState::_apply(QCoro::Task<QList<Member>> change)
{
    const auto guard = _app.guard(SessionGuard::account);
    QList<Member> blocks = co_await std::move(change);
    if (!guard)
        co_return false;
    _sawBlocks(blocks);
    co_return true;
}

QCoro::Task<> BlocksState::block(qint64 accountId)
{
    auto applied = _apply(_app.api->block(accountId));
    co_await std::move(applied);
}

QCoro::Task<> BlocksState::unblock(qint64 accountId)
{
    auto applied = _apply(_app.api->unblock(accountId));
    // False means the answer came in another session, whose chat lists this unblock does not
    // concern.
    if (!co_await std::move(applied))
        co_return;
    try {
        auto lists = _app.chatsState().refreshChats();
        co_await std::move(lists);
    } catch (...) {
        // The unblock took place; the chat lists come with the sync's next retry.
    }
}

QCoro::Task<> BlocksState::report(ReportIds ids, QString note, QString reason)
{
    auto task = _app.api->report(ids.accountId, ids.chatId, ids.messageId, std::move(note), std::move(reason));
    co_await std::move(task);
}

} // namespace doz
