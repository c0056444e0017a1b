/*
 * Shows a bot's details and builds its rows anew from AppState instead of patching them. The
 * constructor sets up the page frame once and subscribes to partner and block changes; these lead
 * to rebuild, which retires the old rows and makes new ones, or a loading ring while the bot is
 * not in the book. The usage card alone is carried over from one rebuild to the next. Clicks on
 * the avatar, report and block rows start coroutines through detach, and toggleBlocked closes the
 * page after a block has gone through.
 */
#include "bots/ui/bot_info.h"

#include "bots/ui/bot_usage_card.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_viewer.h"
#include "base/detach.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/copy_chip.h"
#include "widgets/controls/rebuilt_column.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QScopeGuard>

namespace doz {

namespace {

// The picture as a button: a tap shows it large.
class BotAvatarButton : public QAbstractButton {
public:
    BotAvatarButton(const BotInfo &bot, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("bot-info-avatar"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(BotInfoScreen::kAvatar, BotInfoScreen::kAvatar);
        auto *avatar = new Avatar(bot.id, bot.name(), bot.avatar, BotInfoScreen::kAvatar, false, true, this);
        // Without this the avatar, which covers the whole button, would take the presses and
        // clicked would not fire.
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so it has to be defined; the child avatar
    // does the drawing.
    void paintEvent(QPaintEvent *) override {}
};

} // namespace

BotInfoScreen::BotInfoScreen(AppState &state, qint64 chatId, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("bot-info"));
    const PageShell shell = buildPage(this, doz::tr("Thông tin bot"), {24, 12, 24, 24}, 8);
    _back = shell.back;
    shell.title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _body = shell.body;

    // The signal comes for other chats too, so the id is compared. Block changes below rebuild
    // without such a test, which keeps the label of the block button current.
    connect(&_state.chatsState(), &ChatsState::partnerChanged, this, [this](qint64 chatId) {
        if (chatId == _chatId)
            rebuild();
    });
    connect(&_state.blocks(), &BlocksState::blocksChanged, this, &BotInfoScreen::rebuild);
    rebuild();
}

void BotInfoScreen::rebuild()
{
    retireItems(_body, _usage); // the usage card stays: it keeps its numbers and its own timer
    // A scope guard, so that the rows are shown on the early return with the ring as well as at
    // the end.
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    const ChatBots &book = _state.chatsState().bots();
    // With the bot not yet in the book there is nothing to show but the ring; the next
    // partnerChanged for this chat runs rebuild again and replaces it.
    if (!book.contains(_chatId)) {
        auto *ring = new BusyRing(24, 2.5, page);
        ring->setObjectName(QStringLiteral("bot-info-loading"));
        _body->addSpacing(40);
        _body->addWidget(ring, 0, Qt::AlignHCenter);
        _body->addStretch(1);
        return;
    }
    const BotInfo bot = book.value(_chatId);
    auto *avatar = new BotAvatarButton(bot, page);
    // Captures a copy of the bot, so the click does not depend on the book, whose entry may have
    // changed by then.
    connect(avatar, &QAbstractButton::clicked, this, [this, bot] {
        detach(showAvatarViewer(this, AvatarBook::instance().of(bot.id, bot.avatar), bot.id, bot.name()),
               "bot avatar viewer");
    });
    _body->addWidget(avatar, 0, Qt::AlignHCenter);
    auto *name = pageLabel(bot.name(), {.type = TypeScale::name, .wrap = true, .align = Qt::AlignCenter}, page);
    name->setObjectName(QStringLiteral("bot-info-name"));
    _body->addWidget(name);
    // Without a username the chip would show and copy a lone "@".
    if (!bot.username.isEmpty()) {
        auto *chip = new CopyChip(QStringLiteral("@") + bot.username, QStringLiteral("@") + bot.username, {}, page);
        chip->setObjectName(QStringLiteral("bot-info-username"));
        _body->addWidget(chip, 0, Qt::AlignHCenter);
    }
    if (const QString about = bot.shownDescription(); !about.isEmpty()) {
        auto *text = pageLabel(about, {.role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter}, page);
        text->setObjectName(QStringLiteral("bot-info-description"));
        _body->addWidget(text);
    }
    // The usage of the bot's AI account, made once: it asks the server when it is made.
    if (!_usage)
        _usage = new BotUsageCard(_state, _chatId, page);
    _body->addWidget(_usage);
    _body->addSpacing(12);

    auto *report = new DozButton(DozButton::Kind::text, doz::tr("Báo cáo bot"), page);
    report->setObjectName(QStringLiteral("bot-report"));
    report->setInk(&DozPalette::danger);
    connect(report, &QPushButton::clicked, this, [this, bot] {
        detach(reportFlow(this, _state, bot.id, bot.name(),
                          doz::trf("Báo cáo @{u}", {{QStringLiteral("u"), bot.username}}), {.chatId = bot.id}),
               "bot report");
    });
    _body->addWidget(report, 0, Qt::AlignLeft);
    // Decides the label only. The click does not rely on it, since toggleBlocked reads the state
    // afresh.
    const bool blocked = _state.blocks().isBlocked(_chatId);
    auto *block = new DozButton(DozButton::Kind::text, blocked ? doz::tr("Bỏ chặn bot") : doz::tr("Chặn bot"), page);
    block->setObjectName(QStringLiteral("bot-block"));
    block->setInk(&DozPalette::danger);
    connect(block, &QPushButton::clicked, this, [this] { detach(toggleBlocked(), "bot block"); });
    _body->addWidget(block, 0, Qt::AlignLeft);
    _body->addStretch(1);
}

QCoro::Task<> BotInfoScreen::toggleBlocked()
{
    QPointer<BotInfoScreen> self(this);
    // Noted before the flow runs, so that afterwards a change from free to blocked can be told
    // from the rest: an unblock, or a block the user called off, leaves the page open. In the
    // closing test self comes first, because _state and _chatId are members and must not be read
    // once the page is destroyed.
    const bool wasBlocked = _state.blocks().isBlocked(_chatId);
    const QString name = _state.chatsState().bots().value(_chatId).name();
    auto flow = toggleBlock(this, _state, _chatId, true, name);
    co_await flow;
    // A block that went through takes the chat away, and this page with it.
    if (self && !wasBlocked && _state.blocks().isBlocked(_chatId))
        closeOwnRoute(this);
}

void BotInfoScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The returned button replaces _back, so the next resize starts from the one now in use.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("bot-info-close"));
}

} // namespace doz
