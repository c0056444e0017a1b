#include "conversation/ui/chat_screen_seams.h"

#include "forward/ui/forwarding.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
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
    return state.chatsState().pendingClearUpTo(chatId).has_value();
}

std::function<QCoro::Task<>(QWidget *, AppState &, QList<ChatMessage>, std::function<void()>)> forwardMessages =
    [](QWidget *context, AppState &state, QList<ChatMessage> messages, std::function<void()> done) {
        return doz::forwardMessages(context, state, std::move(messages), std::move(done));
    };

} // namespace doz::chat_seams
