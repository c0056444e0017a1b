/*
 * Decides whether a message may go out to a chat where bots would receive it, asking the user
 * first when consent is still needed. A person passes at once, a group goes to the group variant,
 * and what remains is treated as a single bot. Both variants query the accounts state, show a
 * dialog, then record the answer; true means the caller may send. The widget and the state can
 * vanish during any of these waits, so both are held through QPointer and checked again before
 * use.
 */
#include "bots/ui/bot_consent.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace doz {

namespace {

// The bot's shown name from the known records, "" when it is not known.
QString knownBotName(const AppState &state, qint64 chatId)
{
    const auto &bots = state.chatsState().bots();
    // The bot book is asked first; the chat rows are a fallback for a bot it does not hold.
    if (const auto found = bots.constFind(chatId); found != bots.cend())
        return found->name();
    for (const ChatSummary &row : state.chatsState().chats()) {
        if (row.chat.id == chatId)
            return row.chat.name();
    }
    return {};
}

ConfirmOptions consentOptions()
{
    ConfirmOptions options;
    options.cancel = doz::tr("Không");
    options.enterConfirms = false;
    return options;
}

QString botConsentText(const QString &name)
{
    return doz::trf("Tin nhắn và tệp anh/chị gửi cho {name} sẽ do chủ bot (không phải DOZ Chat) nhận và xử lý, và có "
                    "thể được chuyển tới nhà cung cấp AI bên thứ ba. Chỉ gửi những gì anh/chị tin tưởng chủ bot này. "
                    "Anh/chị đồng ý chia sẻ chứ?",
                    {{"name", name}});
}

QString groupConsentText(const QString &names)
{
    return doz::trf("Tin anh/chị gửi trong nhóm này có thể được các bot sau xử lý: {names} — do chủ bot (không phải "
                    "DOZ Chat) vận hành, và có thể được chuyển tới nhà cung cấp AI bên thứ ba. Anh/chị đồng ý chia sẻ "
                    "chứ?",
                    {{"names", names}});
}

} // namespace

QCoro::Task<bool> consentFirst(QWidget *context, AppState *state, qint64 chatId)
{
    if (state->api->isPerson(chatId))
        co_return true;
    if (isGroupChat(chatId)) {
        const bool given = co_await groupConsentFirst(context, state, chatId);
        co_return given;
    }
    // Taken before the first wait of this path, while both pointers are still good.
    QPointer<QWidget> mounted(context);
    QPointer<AppState> app(state);
    const bool needed = co_await state->accounts().consentNeeded(chatId);
    if (!needed)
        co_return true;
    // With the widget or the state gone nobody can be asked, which counts as no consent.
    if (!mounted || !app)
        co_return false;
    QString name = knownBotName(*app, chatId);
    // The dialog text needs some name, so an unknown bot appears under a general phrase.
    if (name.isEmpty())
        name = doz::tr("bot này");
    const QString message = botConsentText(name);
    const bool agreed = co_await confirmInApp(mounted, doz::tr("Chia sẻ tin nhắn với bot này?"), message,
                                              doz::tr("Đồng ý"), consentOptions());
    if (!agreed) {
        // The widget may have closed while the dialog was up; the refusal stands either way, only
        // the notice is dropped.
        if (mounted)
            toast(mounted, doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được cho bot này."), ToastKind::refusal);
        co_return false;
    }
    // Only the state matters now: a yes is still recorded when the widget has closed since.
    if (!app)
        co_return false;
    QString failure;
    try {
        co_await app->accounts().giveConsent(chatId);
        co_return true;
    } catch (const ApiException &e) {
        // Only an ApiException becomes a notice; another exception passes on to the caller.
        failure = e.message;
    }
    if (mounted)
        toast(mounted, failure, ToastKind::refusal);
    // Consent that could not be recorded counts as not given, so the message is held back.
    co_return false;
}

// Follows the steps of the single-bot path, but one dialog covers all the bots that still need
// consent; an empty list means there is nothing to ask.
QCoro::Task<bool> groupConsentFirst(QWidget *context, AppState *state, qint64 groupChatId)
{
    QPointer<QWidget> mounted(context);
    QPointer<AppState> app(state);
    const QList<Member> bots = co_await state->accounts().groupConsentNeeded(groupChatId);
    if (bots.isEmpty())
        co_return true;
    if (!mounted || !app)
        co_return false;
    QStringList names;
    // A bot named Helper with the username help_bot is listed as "Helper (@help_bot)", and without
    // a username as "Helper".
    for (const Member &bot : bots)
        names.append(bot.username.isEmpty() ? bot.name : bot.name + QStringLiteral(" (@") + bot.username + ')');
    const QString message = groupConsentText(names.join(QStringLiteral(", ")));
    const bool agreed = co_await confirmInApp(mounted, doz::tr("Chia sẻ tin nhắn với các bot trong nhóm?"), message,
                                              doz::tr("Đồng ý"), consentOptions());
    if (!agreed) {
        if (mounted)
            toast(mounted, doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này."), ToastKind::refusal);
        co_return false;
    }
    if (!app)
        co_return false;
    QString failure;
    try {
        // Passes the same list the dialog named, so a bot that joined while it was open is not
        // covered by this answer.
        co_await app->accounts().giveGroupConsent(groupChatId, bots);
        co_return true;
    } catch (const ApiException &e) {
        failure = e.message;
    }
    if (mounted)
        toast(mounted, failure, ToastKind::refusal);
    co_return false;
}

} // namespace doz
