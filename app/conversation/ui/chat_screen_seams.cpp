#include "conversation/ui/chat_screen_seams.h"

#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state.h"

namespace doz::chat_seams {

QString draftFor(const AppState &state, qint64 chatId)
{
    return state.preferences().draftFor(chatId);
}

bool clearRunning(const AppState &state, qint64 chatId)
{
    return state.chatsState().pendingClearUpTo(chatId).has_value();
}

} // namespace doz::chat_seams
