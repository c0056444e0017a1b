// Adding a chat's person to the contacts, as the conversation's stranger bar asks for it. It does
// the least the bar needs (the server call and the person's flags in the chat list) until the
// people concern takes it over.

#include "state/state.h"

#include "api/api.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"

namespace doz {

QCoro::Task<> AppState::addContact(qint64 chatId)
{
    qint64 personId = chatId;
    for (const ChatSummary &row : chatsState().chats()) {
        if (row.chat.id == chatId && row.chat.person && row.chat.person->id != 0)
            personId = row.chat.person->id;
    }
    auto check = guard(SessionGuard::account);
    auto task = api->putContact(personId);
    const PersonInfo contact = co_await std::move(task);
    if (!check)
        co_return;
    QList<ChatSummary> chats = chatsState().chats();
    bool found = false;
    for (ChatSummary &row : chats) {
        if (!row.chat.person || row.chat.person->id != personId)
            continue;
        row.chat.person->contact = true;
        row.chat.person->stranger = false;
        if (!contact.alias.isEmpty())
            row.chat.person->alias = contact.alias;
        found = true;
    }
    if (!found)
        co_return;
    chatsState().setChats(std::move(chats));
    notifyListeners();
}

} // namespace doz
