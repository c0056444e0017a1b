// The home origin of every chat and the routing of a request about a chat to its home's client,
// following a chat that moved to another origin or left its node.

#include "state/origins_state.h"

#include "api/api.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/origins_state_fields.h"
#include "state/session.h"
#include "state/state.h"

namespace doz {

QString OriginsState::_recordedHome(qint64 chatId) const
{
    return _s()._homes.value(chatId);
}

QString OriginsState::_homeOf(qint64 chatId) const
{
    if (_app.chatsState().isSaved(chatId))
        return QString();
    QString home;
    const auto recorded = _s()._homes.constFind(chatId);
    if (recorded != _s()._homes.cend()) {
        home = *recorded;
    } else {
        const auto known = _app.chatsState().bots().constFind(chatId);
        if (known != _app.chatsState().bots().cend())
            home = known->home;
    }
    // An origin the service no longer lists falls back to the own one.
    return _s()._knownOrigins.contains(home) ? home : QString();
}

void OriginsState::_setHome(qint64 chatId, const QString &origin)
{
    _s()._homes.insert(chatId, origin);
    emit homeRecorded(chatId);
}

Api &OriginsState::_apiAt(const QString &origin)
{
    return origin.isEmpty() ? *_app.api : _node(origin);
}

QString OriginsState::_originOf(const Api &api) const
{
    for (const auto &[origin, node] : _s()._nodeApis) {
        if (node.get() == &api)
            return origin;
    }
    return QString();
}

Api &OriginsState::apiFor(qint64 chatId)
{
    return _apiAt(_homeOf(chatId));
}

bool OriginsState::_leftFor(const ApiException &error) const
{
    return (error.status == 421 && !knows(error.home))
           || (error.status == 404 && error.code == QLatin1String("bot_not_here"));
}

bool OriginsState::_owns(qint64 chatId, const QString &origin) const
{
    // Groups and the Saved chat live on the own origin only.
    if (isGroupChat(chatId) || _app.chatsState().isSaved(chatId))
        return origin.isEmpty();
    if (!_s()._homes.contains(chatId)) {
        bool listed = false;
        for (const ChatSummary &row : _app.chatsState().chats()) {
            if (row.chat.id == chatId) {
                listed = true;
                break;
            }
        }
        if (!listed)
            return true;
    }
    return _homeOf(chatId) == origin;
}

} // namespace doz
