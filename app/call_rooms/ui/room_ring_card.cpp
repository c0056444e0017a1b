/*
 * Draws the card of a ringing group call and passes its two buttons on to the room controller. The
 * controller's changed signal drives it all: _changed reads the current ring, takes its texts,
 * rebuilds the avatar if needed, sets the height and shows the card, or hides it when no ring is
 * left. The buttons change nothing in the card themselves; they start declineRing or acceptRing,
 * and the card follows when the controller reports the change. The avatar and buttons are child
 * widgets, while the shadow, panel and texts are painted by hand.
 */
#include "call_rooms/ui/room_ring_card.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/room_ring_binder.h"
#include "l10n/l10n.h"
#include "models/room_records.h"
#include "widgets/colors.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>

#include <algorithm>
#include <functional>
#include <utility>

namespace doz {

namespace {

constexpr int kCardRadius = 16;
constexpr int kCardPadding = 16;
constexpr int kCardAvatar = 48;
constexpr int kCardAvatarGap = 12;
constexpr int kCardRowGap = 14;
constexpr int kCardButtonGap = 10;
constexpr int kCardButtonHeight = 40;
constexpr int kCardTitlePx = 16;
constexpr int kCardSubtitlePx = 12;
constexpr int kCardElevation = 6;

QFont ringCardFont(QFont font, int pixels, bool bold)
{
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// A rounded button filled with a colour of the theme in force, its words in a colour chosen with it.
class RingCardButton : public QPushButton {
public:
    using Colours = std::function<std::pair<QColor, QColor>(const DozPalette &)>; // fill, words

    RingCardButton(const QString &key, const QString &text, Colours colours, QWidget *parent)
        : QPushButton(text, parent), _colours(std::move(colours))
    {
        setObjectName(key);
        setCursor(Qt::PointingHandCursor);
        setFont(ringCardFont(font(), 14, true));
        setFixedHeight(kCardButtonHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Colours are looked up at each paint, so a change of theme needs only a repaint.
        const auto [fill, words] = _colours(DozPalette::of(this));
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(isDown() ? fill.darker(115) : fill);
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setPen(words);
        p.setFont(font());
        // Leaves 8 px free on either side of the words, so a long translation is cut before it
        // reaches the rounded ends.
        p.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 16));
        // The focus ring lies 2 px inside the button, and its radius shrinks by the same 2 px to
        // stay parallel to the edge.
        if (hasFocus()) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(words, 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), height() / 2.0 - 2, height() / 2.0 - 2);
        }
    }

private:
    Colours _colours;
};

// Up to lines lines of text at width, the last cut with an ellipsis.
QStringList ringCardLines(const QString &text, const QFont &font, int width, int lines)
{
    QStringList out;
    QTextLayout layout(text, font);
    layout.beginLayout();
    int start = 0;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before textLength is read, and it also decides where the next line
        // starts.
        line.setLineWidth(width);
        start = line.textStart();
        // The last permitted line takes all the text that remains and elides it. With lines = 2 a
        // long text gives its first laid-out line, then everything after it cut to the width; a
        // text that fits on one line makes the second createLine invalid and ends the loop.
        if (i == lines - 1)
            out << QFontMetrics(font).elidedText(text.mid(start), Qt::ElideRight, width);
        else
            out << text.mid(start, line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

} // namespace

RoomRingCard::RoomRingCard(RoomCalls *controller, QWidget *parent) : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("room-ring-card"));
    setAttribute(Qt::WA_TranslucentBackground);
    // 372 px of card plus 8 px of shadow on both sides makes a widget 388 px wide.
    setFixedWidth(kWidth + 2 * kShadow);
    // The click handlers check this guarded pointer, since the card does not own the controller
    // and may outlive it.
    QPointer<RoomCalls> rooms(controller);
    auto *decline = new RingCardButton(
        QStringLiteral("room-ring-decline"), QString(),
        [](const DozPalette &palette) {
            return std::pair{QColor(palette.danger), QColor(Qt::white)};
        },
        this);
    connect(decline, &QPushButton::clicked, this, [rooms] {
        if (rooms)
            detach(rooms->declineRing(), "room ring card decline");
    });
    auto *join = new RingCardButton(
        QStringLiteral("room-ring-join"), QString(),
        [](const DozPalette &palette) {
            return std::pair{stDone(), palette.isLight() ? QColor(Qt::white) : QColor(palette.ink)};
        },
        this);
    connect(join, &QPushButton::clicked, this, [rooms] {
        if (rooms)
            detach(rooms->acceptRing(), "room ring card join");
    });
    _decline = decline;
    _join = join;
    if (controller)
        _listening = connect(controller, &RoomCalls::changed, this, &RoomRingCard::_changed);
    // Picks up a ring that was already there before the card connected; without one the card
    // starts hidden.
    _changed();
}

RoomRingCard::~RoomRingCard() = default;

RoomCalls *RoomRingCard::controller() const
{
    return _controller;
}

void RoomRingCard::_changed()
{
    const std::optional<RoomRing> ring = _controller ? _controller->ring() : std::nullopt;
    if (!ring) {
        // Clearing leaves both strings null, the state in which paintEvent draws nothing.
        _title.clear();
        _subtitle.clear();
        setFixedHeight(0);
        hide();
        return;
    }
    _title = ring->title;
    _subtitle = roomRingSubtitle(_controller, *ring);
    // The card outlives its rings: each one is worded in the language in force when it comes.
    _decline->setText(doz::tr("Từ chối"));
    _join->setText(doz::tr("Vào cuộc"));
    setAccessibleName(_title + QStringLiteral(", ") + _subtitle);
    // A ring under the same title keeps its avatar. A new one needs its own show(), because a
    // child added to a visible parent stays hidden.
    if (!_avatar || _avatar->spec().name != _title) {
        delete _avatar;
        _avatar = new Avatar(0, _title, QString(), kCardAvatar, true, false, this);
        _avatar->show();
    }
    // Room for two subtitle lines is kept even when one is enough, so the height does not depend
    // on the text's length.
    const int row = std::max(kCardAvatar,
                             QFontMetrics(ringCardFont(font(), kCardTitlePx, true)).height()
                                 + 2 * QFontMetrics(ringCardFont(font(), kCardSubtitlePx, false)).height());
    // When the avatar is taller than the texts this is 16 + 16 + 48 + 14 + 40 + 16 = 150 px.
    setFixedHeight(2 * kShadow + kCardPadding + row + kCardRowGap + kCardButtonHeight + kCardPadding);
    show();
    // Placed directly, because a second ring of the same height brings no resize event and a
    // rebuilt avatar would stay in the corner.
    _place();
    update();
}

void RoomRingCard::_place()
{
    const QRect card = rect().adjusted(kShadow, kShadow, -kShadow, -kShadow);
    if (_avatar)
        _avatar->move(card.left() + kCardPadding, card.top() + kCardPadding);
    const int buttons = card.width() - 2 * kCardPadding;
    const int each = (buttons - kCardButtonGap) / 2;
    // QRect's bottom() is the last row inside the rectangle, hence the + 1 to reach the real edge.
    const int y = card.bottom() + 1 - kCardPadding - kCardButtonHeight;
    _decline->setGeometry(card.left() + kCardPadding, y, each, kCardButtonHeight);
    // Measured from the right, so an odd pixel widens the gap. At full width 340 px are shared out
    // as 165 + 10 + 165.
    _join->setGeometry(card.left() + kCardPadding + buttons - each, y, each, kCardButtonHeight);
}

void RoomRingCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _place();
}

void RoomRingCard::paintEvent(QPaintEvent *)
{
    if (_title.isNull() && _subtitle.isNull())
        return;
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A soft shadow under the card, a little lower than it, for its lift.
    for (int i = kCardElevation; i > 0; --i) {
        QColor shade(palette.shadow);
        shade.setAlphaF(shade.alphaF() * 0.06);
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        const double grow = i * 0.9;
        p.drawRoundedRect(card.adjusted(-grow, -grow + 2, grow, grow + 2), kCardRadius + grow, kCardRadius + grow);
    }
    p.setBrush(QColor(palette.panel));
    p.setPen(QPen(QColor(palette.line), 1));
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);

    const int textLeft = int(card.left()) + kCardPadding + kCardAvatar + kCardAvatarGap;
    // At full width the text runs from 84 to 364, which is 280 px.
    const int textWidth = int(card.right()) - kCardPadding - textLeft;
    const QFont titleFont = ringCardFont(font(), kCardTitlePx, true);
    const QFont subtitleFont = ringCardFont(font(), kCardSubtitlePx, false);
    int y = int(card.top()) + kCardPadding;
    p.setPen(QColor(palette.text));
    p.setFont(titleFont);
    const QFontMetrics titleMetrics(titleFont);
    p.drawText(QRect(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(_title, Qt::ElideRight, textWidth));
    y += titleMetrics.height();
    p.setPen(QColor(palette.muted));
    p.setFont(subtitleFont);
    const int lineHeight = QFontMetrics(subtitleFont).height();
    for (const QString &line : ringCardLines(_subtitle, subtitleFont, textWidth, 2)) {
        p.drawText(QRect(textLeft, y, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

} // namespace doz
