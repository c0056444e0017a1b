// Steps that the chat lists and the history window ask of parts of the client not bound yet: a
// person's profile; the staged sends come from the sending concern. Each
// does the least for now and notes that it was asked.

#include "state/chats_state.h"

#include "models/chat_message.h"
#include "state/sends_state.h"
#include "state/session_data.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>

namespace doz {

void ChatsState::_refreshPerson(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("refreshPerson %1").arg(chatId));
}

QList<ChatMessage> ChatsState::_stagedSends(qint64 chatId) const
{
    return _app.sends()._stagedOf(chatId);
}

} // namespace doz
