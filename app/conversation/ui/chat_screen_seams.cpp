#include "conversation/ui/chat_screen_seams.h"

#include "models/chat_message.h"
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

std::function<QCoro::Task<>(QWidget *, AppState &, QList<ChatMessage>, std::function<void()>)> forwardMessages =
    [](QWidget *, AppState &, QList<ChatMessage>, std::function<void()>) -> QCoro::Task<> { co_return; };

} // namespace doz::chat_seams
