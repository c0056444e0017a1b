#include "groups/ui/group_preview.h"

#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/groups_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/page_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

namespace doz {

namespace {

constexpr int kPreviewWidth = 380;

// The dialog's content: the card with the group and the two buttons. A button closes the route
// with its answer (true: join or open).
class GroupPreviewCard : public QWidget {
public:
    explicit GroupPreviewCard(const GroupPreview &preview)
    {
        setObjectName(QStringLiteral("group-preview"));
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto *card = new DialogCard(this);
        outer->addWidget(card);
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(24, 22, 24, 18);
        column->setSpacing(0);

        auto *head = new QHBoxLayout;
        head->setSpacing(12);
        const qint64 chatId = -preview.id - kGroupIdBase;
        head->addWidget(new Avatar(chatId, preview.title, preview.avatar, 40, true, true, card));
        QLabel *title = pageLabel(
            preview.title, {.type = TypeScale::pageTitle, .wrap = true, .key = QStringLiteral("group-preview-title")},
            card);
        head->addWidget(title, 1);
        column->addLayout(head);
        column->addSpacing(14);

        const QStringList lines = groupPreviewLines(preview);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QLabel *line = pageLabel(
                lines[i],
                {.role = i == 0 && !preview.username.isEmpty() ? &DozPalette::brand : &DozPalette::muted,
                 .wrap = true,
                 .key = QStringLiteral("group-preview-line-%1").arg(i)},
                card);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(line);
            column->addSpacing(6);
        }
        column->addSpacing(14);

        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        auto *close = new DozButton(DozButton::Kind::text, doz::tr("Đóng"), card);
        close->setObjectName(QStringLiteral("group-close"));
        const bool joined = !preview.myRole.isEmpty();
        auto *join = new DozButton(DozButton::Kind::filled, joined ? doz::tr("Mở nhóm") : doz::tr("Tham gia"), card);
        join->setObjectName(QStringLiteral("group-join"));
        buttons->addWidget(close);
        buttons->addWidget(join);
        column->addLayout(buttons);

        connect(close, &QAbstractButton::clicked, this, [this] { _close(false); });
        connect(join, &QAbstractButton::clicked, this, [this] { _close(true); });
        join->setFocus();
    }

private:
    void _close(bool go)
    {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop(go);
    }
};

} // namespace

QStringList groupPreviewLines(const GroupPreview &preview)
{
    QStringList lines;
    if (!preview.username.isEmpty())
        lines.append(QStringLiteral("@") + preview.username);
    lines.append(doz::trf("{n} thành viên", {{QStringLiteral("n"), preview.memberCount}}));
    if (!preview.bots.isEmpty()) {
        QStringList names;
        for (const QString &bot : preview.bots)
            names.append(QStringLiteral("@") + bot);
        lines.append(doz::tr("Bot trong nhóm") + QStringLiteral(": ") + names.join(QStringLiteral(", ")));
    }
    if (!preview.about.isEmpty())
        lines.append(preview.about);
    return lines;
}

QCoro::Task<std::optional<BotInfo>> previewGroup(QWidget *context, AppState &state, GroupPreview preview,
                                                 QString invite)
{
    QPointer<QWidget> view(context);
    if (!context || !context->window())
        co_return std::nullopt;
    auto *card = new GroupPreviewCard(preview);
    auto *route = new DialogRoute(context, card, [card](const QSize &area) {
        const int w = std::max(1, std::min(kPreviewWidth, area.width() - 32));
        const int wanted = card->layout()->hasHeightForWidth() ? card->layout()->totalHeightForWidth(w)
                                                               : card->sizeHint().height();
        const int h = std::max(1, std::min(wanted, area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
    const QVariant answer = co_await route->result();
    if (!answer.toBool() || !view)
        co_return std::nullopt;

    const qint64 chatId = -preview.id - kGroupIdBase;
    if (!preview.myRole.isEmpty()) {
        if (const std::optional<BotInfo> known = state.chatsState().bots().get(chatId))
            co_return known;
    }
    try {
        auto joining = state.groups().joinGroup(std::move(invite), preview.username);
        co_return co_await std::move(joining);
    } catch (const ApiException &error) {
        if (view)
            toast(view, error.message, ToastKind::refusal);
    }
    co_return std::nullopt;
}

} // namespace doz
