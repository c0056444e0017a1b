// Steps that the chat lists and the history window ask of parts of the client not bound yet: the
// pin bar, playback of deleted messages and a person's profile; the staged sends come from the sending concern. Each
// does the least for now and notes that it was asked.

#include "state/chats_state.h"

#include "models/chat_message.h"
#include "state/sends_state.h"
#include "state/session_data.h"
#include "state/state.h"

#include <QSet>

namespace doz {

QCoro::Task<> ChatsState::loadPinBar(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("loadPinBar %1").arg(chatId));
    co_return;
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

bool ChatsState::_pinsHidden(qint64) const
{
    return false;
}

void ChatsState::_refreshPerson(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("refreshPerson %1").arg(chatId));
}

QList<ChatMessage> ChatsState::_stagedSends(qint64 chatId) const
{
    return _app.sends()._stagedOf(chatId);
}

} // namespace doz
