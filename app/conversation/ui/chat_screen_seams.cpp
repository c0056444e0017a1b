#include "conversation/ui/chat_screen_seams.h"

#include "state/prefs_state.h"
#include "state/session_data.h"
#include "state/state.h"

namespace doz::chat_seams {

QString draftFor(const AppState &state, qint64 chatId)
{
    return state.preferences().draftFor(chatId);
}

bool clearRunning(const AppState &state, qint64 chatId)
{
    return state.sessionData().lists._pendingClears.contains(chatId);
}

} // namespace doz::chat_seams
