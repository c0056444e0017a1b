/*
 * Builds and runs the card that introduces a bot in its empty chat. _build lays out a whole new
 * page from _bot; the constructor runs it, as do setBot when the details differ and the link that
 * lists the remaining commands. What must outlive a page, namely the busy state, both expansion
 * flags and the growth animation, is held by BotIntroCard itself. _placeCard then fits the card to
 * the viewport and settles the description link, and does so again on a resize. Taps leave as the
 * signals startAsked, commandPicked and pictureTapped.
 */
#include "bots/ui/bot_intro.h"

#include "appearance/start_colors.h"
#include "avatars/ui/avatar.h"
#include "bots/ui/bot_look.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/motion.h"
#include "widgets/copy_chip.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kIntroPicture = 96;
constexpr int kIntroRing = 4;
// Serves both as the side margins of the card's layout and as the amount _updateDescriptionMore
// takes off the card's width, so the two stay in step.
constexpr int kIntroPadding = 20;

// Multiplies the colour's own alpha instead of replacing it: a colour at alpha 0.5 painted with
// 0.08 ends at 0.04.
QColor introColour(QRgb rgb, double alpha = 1.0)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(c.alphaF() * alpha);
    return c;
}

// The card's rounded fill and border.
class IntroFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const StartColors &colors = StartColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(introColour(colors.edge), 1));
        p.setBrush(introColour(colors.cardFill));
        // Half a pixel in on each side puts the centre of the 1 px pen on pixel centres, so the
        // border stays sharp and inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    }
};

// The picture in its ring; a tap opens it full size.
class IntroPicture : public QAbstractButton {
public:
    IntroPicture(const BotInfo &bot, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("bot-intro-avatar"));
        setAccessibleName(doz::tr("Ảnh đại diện của bot"));
        setCursor(Qt::PointingHandCursor);
        // Picture, ring on both sides and 1 px of border on each: 96 + 8 + 2 = 106. The offset of
        // 5 below (4 + 1) leaves 5 on the far side too, which centres the picture.
        const int side = kIntroPicture + 2 * kIntroRing + 2;
        setFixedSize(side, side);
        _avatar = new Avatar(bot.id, bot.name(), bot.avatar, kIntroPicture, false, true, this);
        _avatar->move(kIntroRing + 1, kIntroRing + 1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const StartColors &colors = StartColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(introColour(colors.edge), 1));
        p.setBrush(introColour(colors.pictureFill));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    Avatar *_avatar;
};

// A text link ("Xem thêm", "+{n} lệnh khác") with a tap target of at least 44 × 44.
class IntroLink : public QAbstractButton {
public:
    IntroLink(const QString &key, const QString &text, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(key);
        setText(text);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFont(botFont(font(), 14, QFont::DemiBold));
    }
    // Text width plus 16, but no less than 44 each way: a text 70.3 wide gives 71 + 16 = 87, one
    // 20 wide gives 36 and is raised to 44.
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font());
        return {std::max(44, int(std::ceil(metrics.horizontalAdvance(text()))) + 16),
                std::max(44, int(std::ceil(metrics.height())))};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(introColour(StartColors::of(this).accentText));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// One command: "/name" in the name column, its description after it, on one baseline.
class CommandRow : public QAbstractButton {
public:
    // column maps the row's width to the width of the name column. It is a function, not a number,
    // because the answer changes with the width; rows of equal width get the same answer and so
    // line up.
    CommandRow(const BotCommandInfo &command, std::function<int(int)> column, QWidget *parent)
        : QAbstractButton(parent), _command(command), _column(std::move(column))
    {
        setObjectName(QStringLiteral("bot-intro-cmd-") + command.command);
        setAccessibleName(QStringLiteral("/") + command.command + QStringLiteral(" ") + command.description);
        setCursor(Qt::PointingHandCursor);
        // Size and weight must match the font nameColumn measures with, or the names would no
        // longer fit the column computed for them.
        setFont(botFont(font(), 14.5, QFont::Medium));
        _descriptionFont = botFont(font(), 14);
        setFixedHeight(std::max(40, int(std::ceil(QFontMetricsF(font()).height())) + 16));
    }
    // What a tap hands to commandPicked: slash, name and one trailing space, as in "/help ".
    QString commandText() const { return QStringLiteral("/") + _command.command + QStringLiteral(" "); }

protected:
    void enterEvent(QEnterEvent *) override
    {
        _hovered = true;
        update();
    }
    void leaveEvent(QEvent *) override
    {
        _hovered = false;
        update();
    }
    void paintEvent(QPaintEvent *) override
    {
        const StartColors &colors = StartColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (_hovered) {
            p.setPen(Qt::NoPen);
            p.setBrush(introColour(colors.accentText, 0.08));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        const int inset = 8;
        const int name = _column(width());
        const QFontMetricsF nameMetrics(font());
        const QFontMetricsF descMetrics(_descriptionFont);
        // Centres the name's ascent and descent in the row: height 40, ascent 14 and descent 4
        // give a baseline at 25, with the text from 11 to 29. The description is drawn on the same
        // baseline although its font differs.
        const double baseline = (height() + nameMetrics.ascent() - nameMetrics.descent()) / 2;
        p.setFont(font());
        p.setPen(introColour(colors.accentText));
        p.drawText(QPointF(inset, baseline),
                   nameMetrics.elidedText(QStringLiteral("/") + _command.command, Qt::ElideRight, name));
        // Inset, name column and a gap of 8: with a column of 64 the description starts at 80 and
        // in a row 300 wide has 300 - 80 - 8 = 212 left. The max below keeps a very narrow row
        // from asking for a negative width.
        const double left = inset + name + 8;
        p.setFont(_descriptionFont);
        p.setPen(introColour(colors.softText));
        p.drawText(QPointF(left, baseline),
                   descMetrics.elidedText(_command.description, Qt::ElideRight, std::max(0.0, width() - left - inset)));
    }

private:
    BotCommandInfo _command;
    std::function<int(int)> _column;
    QFont _descriptionFont;
    bool _hovered = false;
};

// A thin rule in the card's edge colour.
class IntroDivider : public QWidget {
public:
    explicit IntroDivider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), introColour(StartColors::of(this).edge));
    }
};

} // namespace

// ---- Start button ----------------------------------------------------------------------------

BotStartButton::BotStartButton(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("bot-intro-start"));
    setText(doz::tr("Bắt đầu"));
    setFont(botFont(font(), 16.5, QFont::Bold));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(50);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Disabling the button stops its clicks, while _busy makes paintEvent drop the hover colour and
// swap the arrow for the ring. _hovered is left alone.
void BotStartButton::setBusy(bool busy)
{
    _busy = busy;
    setEnabled(!busy);
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

QSize BotStartButton::sizeHint() const
{
    // The height grows with a scaled font: a font height of 34 gives 58, while small ones stay at
    // 50. The fixed vertical policy makes layouts take this height.
    return {200, std::max(50, int(std::ceil(QFontMetricsF(font()).height())) + 24)};
}

void BotStartButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void BotStartButton::leaveEvent(QEvent *)
{
    _hovered = false;
    update();
}

void BotStartButton::paintEvent(QPaintEvent *)
{
    const StartColors &colors = StartColors::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(introColour(_hovered && !_busy ? colors.buttonHover : colors.buttonFill));
    p.drawRoundedRect(QRectF(rect()), 14, 14);
    const QColor ink(Qt::white);
    const QFontMetricsF metrics(font());
    const double words = metrics.horizontalAdvance(text());
    const double mark = 18;
    // Text, gap of 8 and mark are centred as one group: in a width of 300 with words of 70, x is
    // (300 - 70 - 8 - 18) / 2 = 102, the mark starts at 180 and 102 remain on the right.
    double x = (width() - words - 8 - mark) / 2;
    p.setFont(font());
    p.setPen(ink);
    p.drawText(QRectF(x, 0, words + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    const QRectF box(x + words + 8, (height() - mark) / 2, mark, mark);
    if (_busy) {
        p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, negative meaning clockwise: from twelve
        // o'clock three quarters round to nine. The inset of 2 leaves room for the 2.2 pen inside
        // the box.
        p.drawArc(box.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    } else {
        paintBotIcon(p, QStringLiteral("arrow-forward"), box, ink);
    }
}

// ---- Card ------------------------------------------------------------------------------------

BotIntroCard::BotIntroCard(BotInfo bot, QWidget *parent) : QScrollArea(parent), _bot(std::move(bot))
{
    setObjectName(QStringLiteral("bot-intro-%1").arg(_bot.id));
    setFrameShape(QFrame::NoFrame);
    // The page follows the viewport's size, which lets the stretches above and below the card
    // centre it when there is height to spare.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    _grow = new Motion(kGrowMs, this);
    // Each step sets the list's height between the old one and the full one, which is asked anew
    // every time. Four rows of 40 and a link of 44 make 204; growing to seven rows, 280, an eased
    // t of 0.5 gives 242. A negative _grownFrom means that no growth is under way.
    connect(_grow, &Motion::changed, this, [this](double) {
        if (!_commandList || _grownFrom < 0)
            return;
        const int full = _commandList->sizeHint().height();
        const double t = easeOutCubic(_grow->value());
        _commandList->setFixedHeight(int(std::lround(_grownFrom + (full - _grownFrom) * t)));
    });
    connect(_grow, &Motion::finished, this, [this] {
        if (_commandList) {
            // Lifts the fixed height of the last step, so that the layout sizes the list again.
            _commandList->setMinimumHeight(0);
            _commandList->setMaximumHeight(QWIDGETSIZE_MAX);
        }
        _grownFrom = -1;
    });
    _build();
}

// Equal details keep the page as it is; a difference rebuilds all of it. The busy state and the
// expansion flags are not touched, so the new page opens the same way.
void BotIntroCard::setBot(const BotInfo &bot)
{
    if (bot == _bot)
        return;
    _bot = bot;
    _build();
}

void BotIntroCard::setBusy(bool busy)
{
    _busy = busy;
    if (_start) {
        _start->setBusy(busy);
        _start->setAccessibleName(doz::trf("Bắt đầu trò chuyện với {name}", {{"name", _bot.name()}}));
    }
}

// The widest "/name" rounded up plus 1, at least 64, but capped at 45 % of the list less 16. In a
// list 300 wide the cap is 119: a widest name of 50.2 gives 64, one of 150 is cut to 119. The cap
// wins over the 64, so a list 100 wide gets 29.
int BotIntroCard::nameColumn(int listWidth) const
{
    const QFont font = botFont(this->font(), 14.5, QFont::Medium);
    const QFontMetricsF metrics(font);
    double widest = 0;
    // Goes over all commands, the unlisted ones included, so the column doesn't move when the rest
    // of the list is opened.
    for (const BotCommandInfo &command : _bot.commands)
        widest = std::max(widest, metrics.horizontalAdvance(QStringLiteral("/") + command.command));
    const double wanted = std::max(64.0, std::ceil(widest) + 1);
    const double cap = std::max(0.0, listWidth * 0.45 - 16);
    return int(std::min(wanted, cap));
}

// Sections are added from top to bottom, those for the description and commands only when there is
// something to show. Each helper returns a widget parented to _card, so _card has to exist before
// the first of them is called.
void BotIntroCard::_build()
{
    // The old page goes later: the link that asked for the rebuild may sit in it.
    if (QWidget *old = takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    _page = new QWidget;
    _page->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(_page);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addStretch(1);
    _card = new IntroFrame(_page);
    _card->setObjectName(QStringLiteral("bot-intro"));
    _card->setMaximumWidth(kMaxWidth);
    _column = new QVBoxLayout(_card);
    _column->setContentsMargins(kIntroPadding, 24, kIntroPadding, 20);
    _column->setSpacing(10);
    const StartColors &colors = StartColors::of(this);

    _column->addWidget(_picture(), 0, Qt::AlignHCenter);
    auto *name = new LinesText(_bot.name(), botFont(font(), 22, QFont::Bold), introColour(colors.nameText),
                               Qt::AlignHCenter, 1.2, 2, _card);
    name->setObjectName(QStringLiteral("bot-intro-name"));
    _column->addWidget(name);
    const QString at = QStringLiteral("@") + _bot.username;
    CopyChip::Options chipLook;
    chipLook.textColor = introColour(colors.accentText);
    auto *chip = new CopyChip(at, at, chipLook, _card);
    chip->setObjectName(QStringLiteral("bot-intro-username"));
    _column->addWidget(chip, 0, Qt::AlignHCenter);
    // These pointers, like _commandList below, still refer to the page just taken out. Their
    // sections may be skipped this time, so they are cleared first; the users of these pointers
    // test for null.
    _descriptionText = nullptr;
    _descriptionMore = nullptr;
    if (!_bot.shownDescription().trimmed().isEmpty())
        _column->addWidget(_description());
    _commandList = nullptr;
    if (!_bot.commands.isEmpty())
        _column->addWidget(_commands());
    _column->addSpacing(6);
    _column->addWidget(_startButton());
    _column->addWidget(_trust());
    outer->addWidget(_card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    setWidget(_page);
    // A rebuild need not bring a resize, so the new card gets its width here.
    _placeCard();
}

QWidget *BotIntroCard::_picture()
{
    auto *picture = new IntroPicture(_bot, _card);
    connect(picture, &QAbstractButton::clicked, this, &BotIntroCard::pictureTapped);
    return picture;
}

QWidget *BotIntroCard::_description()
{
    auto *box = new QWidget(_card);
    box->setObjectName(QStringLiteral("bot-intro-desc"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The limit comes from the flag, so a page rebuilt after "Xem thêm" shows the whole text at
    // once; 0 means no limit.
    _descriptionText = new LinesText(_bot.shownDescription().trimmed(), botFont(font(), 15),
                                     introColour(StartColors::of(this).softText), Qt::AlignHCenter, 1.5,
                                     _fullDescription ? 0 : kDescriptionLines, box);
    _descriptionText->setObjectName(QStringLiteral("bot-intro-desc-text"));
    column->addWidget(_descriptionText);
    auto *more = new IntroLink(QStringLiteral("bot-intro-desc-more"), doz::tr("Xem thêm"), box);
    // Opens the text in place, without a rebuild. The flag is set first because
    // _updateDescriptionMore reads it.
    connect(more, &QAbstractButton::clicked, this, [this] {
        _fullDescription = true;
        if (_descriptionText)
            _descriptionText->setMaxLines(0);
        _updateDescriptionMore();
    });
    _descriptionMore = more;
    column->addWidget(more, 0, Qt::AlignHCenter);
    return box;
}

void BotIntroCard::_updateDescriptionMore()
{
    if (!_descriptionText || !_descriptionMore)
        return;
    // Takes the text's width from the card, which _placeCard has just fixed, and not from the text
    // widget: a card of 420 leaves 380.
    const int inner = _card->contentsRect().width() - kIntroPadding * 2;
    // lineCount ignores the line limit, so it tells how long the whole text is: six lines need no
    // link, seven do.
    const bool more = !_fullDescription && _descriptionText->lineCount(inner) > kDescriptionLines;
    if (_descriptionMore->isVisibleTo(_card) != more)
        _descriptionMore->setVisible(more);
}

QWidget *BotIntroCard::_commands()
{
    auto *box = new QWidget(_card);
    box->setObjectName(QStringLiteral("bot-intro-commands"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(0);
    const StartColors &colors = StartColors::of(this);
    auto *divider = new IntroDivider(box);
    divider->setObjectName(QStringLiteral("bot-intro-divider"));
    column->addWidget(divider);
    column->addSpacing(10);
    auto *head = new QLabel(doz::tr("Lệnh của bot").toUpper(), box);
    head->setObjectName(QStringLiteral("bot-intro-commands-head"));
    // The label shows the heading in capitals; the accessible name keeps the normal spelling.
    head->setAccessibleName(doz::tr("Lệnh của bot"));
    head->setFont(botFont(font(), 12, QFont::DemiBold));
    QPalette palette = head->palette();
    palette.setColor(QPalette::WindowText, introColour(colors.softText));
    head->setPalette(palette);
    column->addWidget(head);
    column->addSpacing(4);
    _commandList = new QWidget(box);
    auto *rows = new QVBoxLayout(_commandList);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // With seven commands the first four are listed and the link reads "+3"; with four or fewer
    // there is no link.
    const int listed = _allCommands ? int(_bot.commands.size()) : std::min<int>(kFirstCommands, _bot.commands.size());
    for (int i = 0; i < listed; ++i) {
        auto *row = new CommandRow(
            _bot.commands[i], [this](int width) { return nameColumn(width); }, _commandList);
        const QString text = row->commandText();
        // The text is captured by value, so the handler doesn't depend on the row.
        connect(row, &QAbstractButton::clicked, this, [this, text] { emit commandPicked(text); });
        rows->addWidget(row);
    }
    if (listed < _bot.commands.size()) {
        auto *more = new IntroLink(QStringLiteral("bot-intro-more"),
                                   doz::trf("+{n} lệnh khác", {{"n", QString::number(_bot.commands.size() - listed)}}),
                                   _commandList);
        // The height is read before _build, which replaces the list and takes this link's page
        // away. The new list is pinned to the old height before the animation starts, so it
        // doesn't first appear at full size. With reduced motion it simply opens in full.
        connect(more, &QAbstractButton::clicked, this, [this] {
            const int before = _commandList ? _commandList->height() : 0;
            _allCommands = true;
            _build();
            if (reducedMotion() || !_commandList)
                return;
            _grownFrom = before;
            _commandList->setFixedHeight(before);
            _grow->setValue(0);
            _grow->animateTo(1.0, kGrowMs);
        });
        rows->addWidget(more, 0, Qt::AlignLeft);
    }
    column->addWidget(_commandList);
    return box;
}

QWidget *BotIntroCard::_startButton()
{
    _start = new BotStartButton(_card);
    // The button is new with each page, so the busy state held by the card is applied to it again.
    _start->setBusy(_busy);
    _start->setAccessibleName(doz::trf("Bắt đầu trò chuyện với {name}", {{"name", _bot.name()}}));
    connect(_start, &QAbstractButton::clicked, this, [this] {
        if (!_busy)
            emit startAsked();
    });
    return _start;
}

QWidget *BotIntroCard::_trust()
{
    auto *box = new QWidget(_card);
    box->setObjectName(QStringLiteral("bot-intro-trust"));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QColor soft = introColour(StartColors::of(this).softText);
    row->addWidget(new BotIconView(QStringLiteral("lock"), soft, 14, box), 0, Qt::AlignTop);
    // The stretch of 1 gives the text all the width the icon leaves, and with a limit of 0 it
    // wraps to as many lines as it needs. The icon keeps to the top, beside the first line.
    row->addWidget(new LinesText(doz::tr("Bot nhận tên hiển thị và @tên của bạn — không nhận email hay số điện thoại. "
                                         "Bot do chủ bot vận hành."),
                                 botFont(font(), 12.5), soft, Qt::AlignHCenter, 1.35, 0, box),
                   1);
    return box;
}

void BotIntroCard::_placeCard()
{
    if (!_card)
        return;
    // 32 is the page's left and right margin of 16 each: a viewport of 400 gives a card of 368,
    // one of 600 stops at the maximum of 420. Below 32 the width is held at 0.
    const int available = std::max(0, viewport()->width() - 32);
    _card->setFixedWidth(std::min(kMaxWidth, available));
    // Lays the contents out at the new width now and not at a later event, before the description
    // link is looked at.
    if (_card->layout())
        _card->layout()->activate();
    _updateDescriptionMore();
}

// A scroll area also receives its viewport's resizes here, so the card is refitted when the
// vertical scroll bar appears and takes some of the width.
void BotIntroCard::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    _placeCard();
}

} // namespace doz
