/*
 * Lists the blocked accounts and lets the user unblock them one by one. openBlocked() shows the
 * page in a panel and waits for it; the page itself keeps no copy of the list. The unblock buttons
 * don't touch the rows: they start toggleBlock(), and the rows change when the blocks state emits
 * blocksChanged and rebuild() runs again.
 */
#include "people/ui/blocked_screen.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/panel.h"
#include "widgets/controls/rebuilt_column.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QScopeGuard>

namespace doz {

QCoro::Task<> openBlocked(QWidget *context, AppState &state)
{
    // The page keeps a reference to the state, so the state has to outlive the panel.
    AppState *s = &state;
    auto shown = showPanel(context, [s](bool inPanel) { return new BlockedScreen(*s, inPanel); });
    co_await shown;
}

BlockedScreen::BlockedScreen(AppState &state, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("blocked-screen"));
    const PageShell shell = buildPage(this, doz::tr("Đã chặn"), {0, 4, 0, 16}, 0);
    _back = shell.back;
    shell.title->setObjectName(QStringLiteral("blocked-title"));
    _body = shell.body;

    connect(&_state.blocks(), &BlocksState::blocksChanged, this, &BlockedScreen::rebuild);
    // The signal reports later changes only, so the first rows are built here.
    rebuild();
}

void BlockedScreen::rebuild()
{
    retireItems(_body);
    // The guard runs on both ways out, so the early return for an empty list shows its new items
    // too.
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    const QList<Member> &blocks = _state.blocks().blockList();
    if (blocks.isEmpty()) {
        auto *empty = pageLabel(
            doz::tr("Chưa chặn ai. Chặn một bot hoặc một người trong trang thông tin của cuộc trò chuyện."),
            {.role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter}, page);
        empty->setObjectName(QStringLiteral("blocked-empty"));
        empty->setContentsMargins(32, 0, 32, 0);
        // Stretches of 1 above and 2 below put the text a third of the way down the spare height.
        _body->addStretch(1);
        _body->addWidget(empty);
        _body->addStretch(2);
        return;
    }
    for (const Member &member : blocks) {
        auto *row = new QWidget(page);
        row->setObjectName(QStringLiteral("blocked-") + member.username);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(20, 8, 16, 8);
        line->setSpacing(12);
        line->addWidget(new Avatar(member.id, member.name, member.avatar, kAvatar, false, true, row));
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        auto *name = pageLabel(member.name, {.type = TypeScale::rowTitle}, row);
        name->setObjectName(QStringLiteral("blocked-name-") + member.username);
        names->addWidget(name);
        names->addWidget(pageLabel(QStringLiteral("@") + member.username,
                                   {.type = TypeScale::detail, .role = &DozPalette::muted}, row));
        line->addLayout(names, 1);
        auto *unblock = new DozButton(DozButton::Kind::text, doz::tr("Bỏ chặn"), row);
        unblock->setObjectName(QStringLiteral("unblock-") + member.username);
        // The member is captured by value because the loop's reference points into a list that can
        // change before the click or during the unblocking. The page is the receiver and the
        // context, not the row, since a rebuild retires the row.
        connect(unblock, &QPushButton::clicked, this,
                [this, member] { detach(toggleBlock(this, _state, member.id, member.isBot, member.name), "unblock"); });
        line->addWidget(unblock);
        _body->addWidget(row);
    }
    _body->addStretch(1);
}

void BlockedScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The returned button replaces the stored one, so the next resize starts from the current
    // button.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("blocked-back"));
}

} // namespace doz
