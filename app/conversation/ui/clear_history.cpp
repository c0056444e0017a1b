/*
 * Asks the user to confirm, then clears one chat's history and reports how it ended.
 * confirmAndClear stops with a toast when the socket is down, then takes one of two dialogs: a
 * person chat asks which sides to clear, the other chats get a warning text. An agreed answer
 * reaches _clear only while the calling widget still exists; _clear awaits the request and passes
 * its outcome to the toast helper. clearHistoryItem stands apart from that flow and just builds
 * the red menu row.
 */
#include "conversation/ui/clear_history.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "conversation/ui/chat_header.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/delete_actions.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWidgetAction>

namespace doz {

QCoro::Task<> _clear(QWidget *context, AppState &state, qint64 chatId, bool forBoth)
{
    // The widget can be destroyed while the request is pending, so the outcome is shown only if
    // this guarded pointer is still set after the await.
    QPointer<QWidget> mounted(context);
    auto request = state.chatsState().clearHistory(chatId, forBoth);
    const DeleteOutcome outcome = co_await std::move(request);
    if (mounted)
        deleteOutcomeToast(context, outcome, true);
}

namespace {

QString chatName(const AppState &state, qint64 chatId)
{
    const auto &bots = state.chatsState().bots();
    const auto found = bots.constFind(chatId);
    // A chat id missing from the list gives an empty name, and the texts are then built around
    // that empty name.
    return found == bots.cend() ? QString() : found->name();
}

QString titleFor(const QString &name)
{
    return doz::trf("Xoá lịch sử chat với {name}?", {{QStringLiteral("name"), name}});
}

// The body of a clearing outside person chats.
QString bodyFor(const AppState &state, qint64 chatId, const QString &name)
{
    if (state.chatList().isSaved(chatId))
        return doz::tr("Mọi tin trong chat này sẽ bị xoá trên mọi thiết bị của anh/chị, kể cả tin đã ghim. Không "
                       "hoàn tác được.");
    const TrValues bot{{QStringLiteral("bot"), name}};
    return doz::trf("Mọi tin trong chat này sẽ bị xoá trên mọi thiết bị của anh/chị, kể cả tin đã ghim. Việc "
                    "{bot} đang làm hoặc đang chờ làm cho các tin này sẽ bị huỷ. Không hoàn tác được.",
                    bot)
           + QStringLiteral("\n\n")
           + doz::trf("{bot} vẫn nhớ nội dung đã trao đổi trong phiên làm việc của {bot}.", bot);
}

} // namespace

QCoro::Task<> confirmAndClear(QWidget *context, AppState &state, qint64 chatId)
{
    if (!state.origins().socketUp()) {
        toast(context, doz::tr("Cần có mạng để xoá tin."), ToastKind::refusal);
        co_return;
    }
    QPointer<QWidget> mounted(context);
    const QString name = chatName(state, chatId);
    const QString action = doz::tr("Xoá lịch sử");
    if (state.api->isPerson(chatId)) {
        auto asked = confirmPersonDelete(context, name, titleFor(name), action);
        // No value means nothing is cleared. A value of false still clears, with forBoth false, so
        // the test below is for presence and not for the value.
        const std::optional<bool> answer = co_await std::move(asked);
        if (answer && mounted) {
            auto clearing = _clear(context, state, chatId, *answer);
            co_await std::move(clearing);
        }
        co_return;
    }
    const QString title = state.chatList().isSaved(chatId) ? doz::tr("Xoá hết Tin nhắn lưu trữ?") : titleFor(name);
    const QString body = bodyFor(state, chatId, name);
    ConfirmOptions options;
    options.danger = true;
    auto asked = confirmInApp(context, title, body, action, options);
    const bool sure = co_await std::move(asked);
    if (sure && mounted) {
        // This dialog offers no choice of sides, so forBoth is fixed to true.
        auto clearing = _clear(context, state, chatId, true);
        co_await std::move(clearing);
    }
}

QAction *clearHistoryItem(QMenu *menu, const QString &key, bool padded)
{
    QAction *action = addHeaderMenuRow(menu, key, QStringLiteral("delete"), doz::tr("Xoá lịch sử chat"),
                                       QStringLiteral("clear"), padded);
    // Icon and words in the danger colour.
    if (auto *entry = qobject_cast<QWidgetAction *>(action); entry && entry->defaultWidget()) {
        QWidget *row = entry->defaultWidget();
        row->setCursor(Qt::PointingHandCursor);
        const QColor danger = QColor::fromRgba(DozPalette::current().danger);
        for (QLabel *label : row->findChildren<QLabel *>()) {
            // A palette colour has no effect on a pixmap, so the icon label gets a freshly tinted
            // icon while the text labels get the danger colour through their palette.
            if (!label->pixmap().isNull()) {
                label->setPixmap(headerIcon(QStringLiteral("delete"), danger).pixmap(20, 20));
                continue;
            }
            QPalette colours = label->palette();
            colours.setColor(QPalette::WindowText, danger);
            label->setPalette(colours);
        }
    }
    return action;
}

} // namespace doz
