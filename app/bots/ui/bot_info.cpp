#include "bots/ui/bot_info.h"

#include "bots/ui/bot_usage_card.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_viewer.h"
#include "base/detach.h"
#include "home/ui/folder_screen_parts.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/copy_chip.h"
#include "widgets/controls/rebuilt_column.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QScopeGuard>

namespace doz {

namespace {

QLabel *botInfoLabel(const QString &text, int pixelSize, PaletteRole colour, QWidget *parent, bool bold = false)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    label->setFont(f);
    followPaletteRole(label, colour);
    return label;
}

// The picture as a button: a tap shows it large.
class BotAvatarButton : public QAbstractButton {
public:
    BotAvatarButton(const BotInfo &bot, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("bot-info-avatar"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(BotInfoScreen::kAvatar, BotInfoScreen::kAvatar);
        auto *avatar = new Avatar(bot.id, bot.name(), bot.avatar, BotInfoScreen::kAvatar, false, true, this);
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {}
};

// A small progress circle.
class BotInfoRing : public QWidget {
public:
    explicit BotInfoRing(QWidget *parent) : QWidget(parent) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(DozPalette::of(this).teal), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

} // namespace

BotInfoScreen::BotInfoScreen(AppState &state, qint64 chatId, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("bot-info"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    _back = new QWidget(bar);
    barRow->addWidget(_back);
    auto *title = botInfoLabel(doz::tr("Thông tin bot"), 18, &DozPalette::text, bar, true);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    barRow->addWidget(title, 1);
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    _body = new QVBoxLayout(page);
    _body->setContentsMargins(24, 12, 24, 24);
    _body->setSpacing(8);
    scroll->setWidget(page);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    connect(&_state, &AppState::changed, this, &BotInfoScreen::rebuild);
    rebuild();
}

void BotInfoScreen::rebuild()
{
    retireItems(_body, _usage); // the usage card stays: it keeps its numbers and its own timer
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    const ChatBots &book = _state.chatsState().bots();
    if (!book.contains(_chatId)) {
        auto *ring = new BotInfoRing(page);
        ring->setObjectName(QStringLiteral("bot-info-loading"));
        _body->addSpacing(40);
        _body->addWidget(ring, 0, Qt::AlignHCenter);
        _body->addStretch(1);
        return;
    }
    const BotInfo bot = book.value(_chatId);
    auto *avatar = new BotAvatarButton(bot, page);
    connect(avatar, &QAbstractButton::clicked, this, [this, bot] {
        detach(showAvatarViewer(this, AvatarBook::instance().of(bot.id, bot.avatar), bot.id, bot.name()),
               "bot avatar viewer");
    });
    _body->addWidget(avatar, 0, Qt::AlignHCenter);
    auto *name = botInfoLabel(bot.name(), 20, &DozPalette::text, page, true);
    name->setObjectName(QStringLiteral("bot-info-name"));
    _body->addWidget(name);
    if (!bot.username.isEmpty()) {
        auto *chip = new CopyChip(QStringLiteral("@") + bot.username, QStringLiteral("@") + bot.username, {}, page);
        chip->setObjectName(QStringLiteral("bot-info-username"));
        _body->addWidget(chip, 0, Qt::AlignHCenter);
    }
    if (const QString about = bot.shownDescription(); !about.isEmpty()) {
        auto *text = botInfoLabel(about, 14, &DozPalette::muted, page);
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
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("bot-info-close"));
}

} // namespace doz
