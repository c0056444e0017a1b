// Steps the chat lists and the catch-up ask of the conversation screen's part, which is not bound
// yet: opening a chat again, the pin bar, the per-chat window state and playback of deleted
// messages. Each does the least for now and notes that it was asked.

#include "state/chats_state.h"

#include "state/session_data.h"
#include "state/state.h"

#include <QSet>

namespace doz {

QCoro::Task<> ChatsState::openChat(qint64 chatId, bool reload)
{
    _app._session().lists._openedChats.insert(chatId);
    listSeamCalls.append(QStringLiteral("openChat %1%2").arg(chatId).arg(reload ? " reload" : ""));
    co_return;
}

QCoro::Task<> ChatsState::loadPinBar(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("loadPinBar %1").arg(chatId));
    co_return;
}

void ChatsState::_forgetPinsAndWindow(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("forgetPinsAndWindow %1").arg(chatId));
}

void ChatsState::_dropInUse(qint64 chatId, const QSet<qint64> &)
{
    listSeamCalls.append(QStringLiteral("dropInUse %1").arg(chatId));
}

bool ChatsState::_hasPinSnapshot(qint64) const
{
    // No pin snapshots are loaded until the pin bar is bound.
    return false;
}

} // namespace doz
