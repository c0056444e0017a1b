#include "bots/bot_operations.h"

#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"

namespace doz {

void botRenamed(AppState &state, const BotInfo &bot)
{
    ChatsState &chats = state.chatsState();
    const std::optional<BotInfo> known = chats.bots().get(bot.id);
    if (!known) {
        chats.learnPartner(bot);
    } else {
        BotInfo merged = *known;
        merged.storedName = bot.storedName;
        merged.username = bot.username;
        merged.avatar = bot.avatar;
        // Replaces the book's entry and the row's partner, keeping the row's messages and reads.
        chats._personChanged(merged);
    }
    state.notifyListeners();
}

void botDeleted(AppState &state, qint64 botId)
{
    state.chatsState()._groupDropped(botId);
    state.notifyListeners();
}

} // namespace doz
