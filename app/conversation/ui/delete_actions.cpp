/*
 * Takes a deletion from the question to the toast that reports it. confirmAndDelete first turns
 * away what cannot go ahead, then asks: a person chat through confirmPersonDelete, whose two
 * choices share a flag with the waiting coroutine, another chat through a plain confirmation
 * worded by _body. A yes sends the request, and deleteOutcomeToast puts its result into words. The
 * widget that asked can go away during a wait, so the coroutine holds guarded pointers and looks
 * at them again after an await.
 */
#include "conversation/ui/delete_actions.h"

#include "api/api.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"

#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

namespace doz {

namespace {

// Looks the chat up among the bots; a chat that is not there gives an empty name, which callers
// put into their sentences as it is.
QString chatName(const AppState &state, qint64 chatId)
{
    const auto &bots = state.chatsState().bots();
    const auto found = bots.constFind(chatId);
    return found == bots.cend() ? QString() : found->name();
}

// Lays the card out again after its content changed height.
void refit(ConfirmDialog *dialog)
{
    QWidget *card = dialog->card();
    const int width = card->width();
    QLayout *layout = card->layout();
    // Drops the layout's cached sizes, so that the height below is measured from the new content.
    layout->invalidate();
    // Wrapped text needs a different height at each width, so the card keeps its width and asks
    // for the height that goes with it.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : card->sizeHint().height();
    card->setGeometry(card->x(), (dialog->height() - height) / 2, width, height);
}

// Built outside the coroutines: string literals there trip the compiler.
QString deleteTitle(qsizetype n)
{
    return n == 1 ? doz::tr("Xoá 1 tin?") : doz::trf("Xoá {n} tin?", {{QStringLiteral("n"), QString::number(n)}});
}

QString explanationFor(const QString &name, bool both)
{
    return both ? doz::trf("Tin sẽ biến mất ở cả anh/chị và {name}, và được xoá khỏi máy chủ. Không hoàn tác được.",
                           {{QStringLiteral("name"), name}})
                : doz::trf("Tin chỉ biến mất trên các thiết bị của anh/chị; {name} vẫn thấy.",
                           {{QStringLiteral("name"), name}});
}

QString asHtml(const QString &text)
{
    // Escaping comes before the line breaks are replaced: the other way round the break tags would
    // be escaped too and show as text.
    return QStringLiteral("<p style=\"line-height:140%\">%1</p>")
        .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
}

// The two choices under the explanation, which follows them.
void addChoices(ConfirmDialog *dialog, const QString &name, std::shared_ptr<bool> forBoth)
{
    // The cast is unchecked: the dialog's card must be laid out by a QVBoxLayout.
    auto *column = static_cast<QVBoxLayout *>(dialog->card()->layout());
    auto *message = dialog->findChild<QLabel *>(QStringLiteral("confirm-message"));
    auto *choices = new QWidget(dialog->card());
    auto *rows = new QVBoxLayout(choices);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto *both = new RadioRow(doz::trf("Xoá cho cả tôi và {name}", {{QStringLiteral("name"), name}}), choices);
    both->setObjectName(QStringLiteral("delete-for-both"));
    auto *me = new RadioRow(doz::tr("Xoá cho tôi"), choices);
    me->setObjectName(QStringLiteral("delete-for-me"));
    for (RadioRow *choice : {both, me})
        rows->addWidget(choice);
    // Checked before the handler is connected, so this sets off no update; the caller's flag must
    // already be true to agree with it.
    both->setChecked(true);
    // With the message at position 2 the gap goes in at 3 and the choices at 4; without a message,
    // -1 puts them at 0 and 1, the top of the card.
    const int at = message ? column->indexOf(message) : -1;
    column->insertSpacing(at + 1, 8);
    column->insertWidget(at + 2, choices);
    QPointer<ConfirmDialog> guard(dialog);
    // One handler serves both rows: radio buttons under one parent exclude each other, so picking
    // the second switches this one off and sets the flag to false.
    QObject::connect(both, &QRadioButton::toggled, dialog, [guard, message, forBoth, name](bool on) {
        *forBoth = on;
        if (message)
            message->setText(asHtml(explanationFor(name, on)));
        if (guard)
            refit(guard);
    });
    refit(dialog);
}

} // namespace

// Success returns early; the other outcomes each pick a sentence and share the refusal toast at
// the end. The last branch takes whatever was not tested before it, so a new kind of outcome would
// be reported as messages that may not be deleted unless it gets its own branch.
void deleteOutcomeToast(QWidget *context, const DeleteOutcome &outcome, bool clearing)
{
    if (const auto *done = std::get_if<DeleteDone>(&outcome)) {
        if (clearing)
            return;
        toast(context,
              done->count == 1 ? doz::tr("Đã xoá 1 tin")
                               : doz::trf("Đã xoá {n} tin", {{QStringLiteral("n"), QString::number(done->count)}}),
              ToastKind::success);
        return;
    }
    QString text;
    if (std::holds_alternative<DeleteOffline>(outcome))
        text = doz::tr("Cần có mạng để xoá tin.");
    else if (const auto *failed = std::get_if<DeleteFailed>(&outcome))
        text = failed->message;
    else if (std::holds_alternative<DeleteUnsupported>(outcome))
        text = doz::tr("Máy chủ của chat này chưa hỗ trợ xoá tin của bot, thử lại sau.");
    else if (const auto *limited = std::get_if<DeleteRateLimited>(&outcome))
        text = doz::trf("Xoá nhanh quá, thử lại sau {n} giây.",
                        {{QStringLiteral("n"), QString::number(limited->retryAfter)}});
    else
        text = doz::tr("Có tin anh/chị không được xoá.");
    toast(context, text, ToastKind::refusal);
}

QString _body(const AppState &state, qint64 chatId, const QList<ChatMessage> &messages)
{
    QStringList paragraphs{
        doz::tr("Tin sẽ biến mất khỏi chat này trên mọi thiết bị của anh/chị. Không hoàn tác được.")};
    // In a group the sender tells whether a message is a bot's; elsewhere the message's own flag
    // does.
    const bool group = isGroupChat(chatId);
    if (!state.chatList().isSaved(chatId)) {
        // Messages of bots, per bot name in the order the names first occur.
        QStringList names;
        // The hash has no order of its own, so the list of names keeps it. Messages from A, B, A
        // give the names A, B with counts 2 and 1, hence two paragraphs, A's first.
        QHash<QString, int> counts;
        for (const ChatMessage &m : messages) {
            const bool bot = group ? (m.from && m.from->isBot) : m.fromBot;
            if (!bot)
                continue;
            const QString name = m.from && !m.from->name.isEmpty() ? m.from->name : chatName(state, chatId);
            if (!counts.contains(name))
                names.append(name);
            ++counts[name];
        }
        for (const QString &name : names) {
            const int k = counts.value(name);
            paragraphs.append(
                k == 1 ? doz::trf("Có 1 tin của {bot}. Tin đã xoá sẽ không hiện lại, kể cả khi {bot} đang làm việc.",
                                  {{QStringLiteral("bot"), name}})
                       : doz::trf("Có {k} tin của {bot}. Tin đã xoá sẽ không hiện lại, kể cả khi {bot} đang làm việc.",
                                  {{QStringLiteral("k"), QString::number(k)}, {QStringLiteral("bot"), name}}));
        }
    }
    if (group) {
        const auto &user = state.user();
        // Without a signed-in user this is 0, so a message whose sender has another id counts as
        // someone else's.
        const qint64 self = user ? user->id : 0;
        const bool others = std::any_of(messages.cbegin(), messages.cend(), [self](const ChatMessage &m) {
            // Messages still being sent do not count, nor do those with neither a sender nor the
            // bot flag.
            return !m.pending && (m.fromBot || (m.from && m.from->id != self));
        });
        if (others)
            paragraphs.append(doz::tr("Tin sẽ bị xoá cho mọi người trong nhóm."));
    }
    return paragraphs.join(QStringLiteral("\n\n"));
}

QCoro::Task<std::optional<bool>> confirmPersonDelete(QWidget *context, QString name, QString title,
                                                     std::optional<QString> action)
{
    // Shared because the dialog's handler writes it while this coroutine is suspended; it starts
    // as true to match the choice checked first.
    auto forBoth = std::make_shared<bool>(true);
    const QString explanation = explanationFor(name, true);
    const QString confirm = action.value_or(doz::tr("Xoá"));
    ConfirmOptions options;
    options.danger = true;
    auto answer = awaitAnswer([&](std::function<void(bool)> give) {
        if (ConfirmDialog *dialog = ConfirmDialog::open(context, title, explanation, confirm, options)) {
            addChoices(dialog, name, forBoth);
            QObject::connect(dialog, &ConfirmDialog::answered, dialog, std::move(give));
        } else {
            // No dialog could be opened: answering no here lets the await below finish instead of
            // waiting for a signal that never comes.
            give(false);
        }
    });
    const bool confirmed = co_await std::move(answer);
    // Cancelling has to differ from false, which means deleting only for oneself.
    if (!confirmed)
        co_return std::nullopt;
    co_return *forBoth; // co_return-ok: a bool
}

// The messages are taken by value so that they last through the waits; state is a reference and
// must outlive the coroutine.
QCoro::Task<bool> confirmAndDelete(QWidget *context, AppState &state, qint64 chatId, QList<ChatMessage> messages,
                                   ValueNotifier<bool> *busy)
{
    if (messages.isEmpty())
        co_return false;
    if (!state.origins().socketUp()) {
        toast(context, doz::tr("Cần có mạng để xoá tin."), ToastKind::refusal);
        co_return false;
    }
    if (const std::optional<QString> reason = state.chatsState().deleteBlockedReason(chatId, messages)) {
        toast(context, *reason, ToastKind::refusal);
        co_return false;
    }
    QPointer<QWidget> mounted(context);
    QPointer<ValueNotifier<bool>> busyFlag(busy);
    const QString title = deleteTitle(messages.size());
    // Stays true outside person chats, where the user is offered no choice.
    bool forBoth = true;
    if (state.api->isPerson(chatId)) {
        auto asked = confirmPersonDelete(context, chatName(state, chatId), title);
        const std::optional<bool> answer = co_await std::move(asked);
        if (!answer || !mounted)
            co_return false;
        forBoth = *answer;
    } else {
        ConfirmOptions options;
        options.danger = true;
        auto asked = confirmInApp(context, title, _body(state, chatId, messages), doz::tr("Xoá"), options);
        const bool sure = co_await std::move(asked);
        if (!sure || !mounted)
            co_return false;
    }
    // Set only after the confirmation, so a cancelled question never shows as busy.
    if (busyFlag)
        busyFlag->setValue(true);
    // The task is made outside the try: the compiler mishandles temporaries of an await inside one.
    auto request = state.chatsState().deleteMessages(chatId, messages, forBoth);
    DeleteOutcome outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is kept until here so that the busy flag is cleared first; the caller then gets
    // the exception, and no toast is shown.
    if (failure) {
        if (busyFlag && mounted)
            busyFlag->setValue(false);
        std::rethrow_exception(failure);
    }
    // The request has already run, so false here does not mean that the messages are still there.
    if (!mounted)
        co_return false;
    if (busyFlag)
        busyFlag->setValue(false);
    deleteOutcomeToast(context, outcome, false);
    co_return std::holds_alternative<DeleteDone>(outcome);
}

} // namespace doz
