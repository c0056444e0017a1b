#include "conversation/ui/composer_seams.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "state/accounts_state.h"
#include "state/bots_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/state.h"

#include <QJsonObject>
#include <QPointer>

namespace doz::composer_seams {

// Chats that are not groups pass without further checks; a group needs both a signed-in account
// and the server's groupFiles.
bool filesAllowed(const AppState &state, qint64 chatId)
{
    return !isGroupChat(chatId) || (state.user() && state.api->groupFiles);
}

// For the saved chat the id is not looked at. Otherwise the bots' map wins over the chat list,
// which is scanned only when the map has no entry; an id found in neither gives none.
std::optional<BotInfo> chatRecord(const AppState &state, qint64 chatId, bool saved)
{
    if (saved)
        return state.chatList().savedChat();
    const auto &bots = state.chatsState().bots();
    if (const auto found = bots.constFind(chatId); found != bots.cend())
        return *found;
    for (const ChatSummary &row : state.chatsState().chats()) {
        if (row.chat.id == chatId)
            return row.chat;
    }
    return std::nullopt;
}

namespace {

// An already finished task for the case without a state, so the awaiting caller carries on
// normally rather than getting an exception.
QCoro::Task<> noSend()
{
    co_return;
}

// The state's file sends while the state is there; nothing is sent once it has gone.
class StateFileSends : public ComposerFileSends {
public:
    explicit StateFileSends(AppState &state) : _app(&state) {}
    bool canRetryFiles(qint64 chatId) const override { return _app && _app->sends().canRetryFiles(chatId); }
    QCoro::Task<> sendFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption, std::optional<qint64> replyTo,
                            bool retryTemporary, QPointer<const QObject> composer) override
    {
        // This is a plain function returning a task, so the state is checked at the call, not when
        // the task is awaited.
        if (!_app)
            return noSend();
        return _app->sends().sendFiles(chatId, std::move(files), std::move(caption), replyTo, retryTemporary,
                                       std::move(composer));
    }
    QList<IncomingFileRef> unsentFiles(qint64 chatId, QList<IncomingFileRef> files) const override
    {
        // With the state gone no pending send can hold a file, so the whole list comes back as
        // unsent.
        return _app ? _app->sends().unsentFiles(chatId, files) : files;
    }
    std::optional<double> sendProgress(const IncomingFile *file) const override
    {
        if (!_app)
            return std::nullopt;
        // Matches by object identity, so two files with equal names keep separate progress.
        for (const auto &[sent, fraction] : _app->sends()._s().fileProgress)
            if (sent.get() == file)
                return fraction;
        return std::nullopt;
    }

private:
    // Guarded, because this object is shared and may outlive the state.
    QPointer<AppState> _app;
};

} // namespace

std::shared_ptr<ComposerFileSends> fileSends(AppState &state)
{
    return std::make_shared<StateFileSends>(state);
}

// The message and button come by value so that the coroutine owns them across its suspension. The
// state is checked once, before the press starts.
QCoro::Task<> press(AppState *state, ChatMessage message, ChatButton button)
{
    if (!state)
        co_return;
    auto pressing = state->botsState().press(std::move(message), std::move(button));
    co_await pressing;
}

void loadMemberCommands(AppState &state, qint64 groupChatId, bool opening)
{
    detach(state.botsState().loadMemberCommands(groupChatId, opening), "member bots");
}

void saveDraft(AppState &state, qint64 chatId, const QString &text, bool deferNotification)
{
    detach(state.preferences().saveDraft(chatId, text, deferNotification), "draft save");
}

} // namespace doz::composer_seams
