// The transcripts of voice messages: asking the server again, correcting an own one, and the one
// editor that may be open with its drafts.

#include "state/voice_state.h"

#include "api/api.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include <QPointer>

namespace doz {

namespace {

// Sends one transcript request to the chat's home and merges the message it answers with.
QCoro::Task<> mergeAnswer(AppState &app, qint64 chat, std::function<QCoro::Task<ChatMessage>(Api &)> call)
{
    QPointer<AppState> alive(&app);
    const SessionGuard guard = app.guard(SessionGuard::account);
    auto routed = app.origins()._routedAt<ChatMessage>(chat, std::move(call));
    const std::pair<ChatMessage, QString> answer = co_await routed;
    // An answer for an ended session must not reach the next one's store.
    if (!alive || !guard)
        co_return;
    app.storeBinding()._confirmStoreHome(chat, answer.second);
    app.chatsState()._upsert(answer.first, true, answer.second);
}

} // namespace

QCoro::Task<> VoiceState::retryTranscript(ChatMessage message)
{
    if (message.pending)
        co_return;
    const qint64 chat = message.botId;
    const qint64 id = message.id;
    auto merged = mergeAnswer(_app, chat, [chat, id](Api &api) { return api.retryTranscript(chat, id); });
    co_await std::move(merged);
}

QCoro::Task<> VoiceState::editTranscript(ChatMessage message, QString text)
{
    // Only an own message the server already has.
    if (message.fromBot || message.pending)
        co_return;
    const qint64 chat = message.botId;
    const qint64 id = message.id;
    auto merged = mergeAnswer(_app, chat, [chat, id, text](Api &api) { return api.editTranscript(chat, id, text); });
    co_await std::move(merged);
}

void VoiceState::closeVoiceEditing(qint64 chatId)
{
    if (_app.disposed() || _app.chatsState().hasOpenChat(chatId))
        return;
    const std::optional<QString> editing = transcriptEditing.value();
    if (!editing || !editing->startsWith(QString::number(chatId) + QLatin1Char(':')))
        return;
    transcriptDrafts.remove(*editing);
    transcriptEditing.setValue(std::nullopt);
}

} // namespace doz
