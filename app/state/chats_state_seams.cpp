// Steps that the chat lists and the history window ask of other concerns: a person's refresh
// (the people concern) and the staged sends (the sending concern). Each notes that it was asked.

#include "state/chats_state.h"

#include "models/chat_message.h"
#include "state/sends_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>

namespace doz {

void ChatsState::_refreshPerson(qint64 chatId)
{
    _seam(QStringLiteral("refreshPerson %1").arg(chatId));
    emit personRefreshAsked(chatId);
}

QList<ChatMessage> ChatsState::_stagedSends(qint64 chatId) const
{
    return _app.sends()._stagedOf(chatId);
}

} // namespace doz
