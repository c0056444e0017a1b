#include "state/blocks_state.h"

#include "api/api.h"
#include "state/session_data.h"
#include "state/state.h"

namespace doz {

BlocksFields &BlocksState::_s()
{
    return _app._session().blocks;
}

const BlocksFields &BlocksState::_s() const
{
    return _app.sessionData().blocks;
}

const QList<Member> &BlocksState::blocked() const
{
    return _s()._blocks;
}

bool BlocksState::isBlocked(qint64 accountId) const
{
    for (const Member &member : _s()._blocks)
        if (member.id == accountId)
            return true;
    return false;
}

QCoro::Task<> BlocksState::_apply(QCoro::Task<QList<Member>> change)
{
    auto guard = _app.guard(SessionGuard::account);
    QList<Member> blocks = co_await change;
    if (!guard)
        co_return;
    _s()._blocks = std::move(blocks);
    _app.notifyListeners();
}

QCoro::Task<> BlocksState::block(qint64 accountId)
{
    auto applied = _apply(_app.api->block(accountId));
    co_await applied;
}

QCoro::Task<> BlocksState::unblock(qint64 accountId)
{
    auto applied = _apply(_app.api->unblock(accountId));
    co_await applied;
}

QCoro::Task<> BlocksState::report(ReportIds ids, QString note, QString reason)
{
    auto task = _app.api->report(ids.accountId, ids.chatId, ids.messageId, std::move(note), std::move(reason));
    co_await task;
}

} // namespace doz
