#include "conversation/ui/unread_jump_pill.h"

#include "appearance/doz_palette.h"
#include "widgets/unread_badge.h"
#include "l10n/l10n.h"
#include "widgets/icons.h"
#include "widgets/controls/glass.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kLineHeight = 32.0 / 27.0;
constexpr int kMaxTextWidth = 360;

} // namespace

UnreadJumpPill::UnreadJumpPill(qint64 count, QWidget *parent) : QAbstractButton(parent), _count(count)
{
    setObjectName(QStringLiteral("unread-pill"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&GlassSettings::instance(), &GlassSettings::changed, this, &UnreadJumpPill::rebuild);
    rebuild();
}

void UnreadJumpPill::setCount(qint64 count)
{
    if (count == _count)
        return;
    _count = count;
    rebuild();
}

void UnreadJumpPill::rebuild()
{
    ++_builds;
    const TrValues n{{QStringLiteral("n"), unreadCountLabel(_count)}};
    setText(doz::trf("{n} tin chưa đọc · lên đầu", n));
    setAccessibleName(doz::trf("Lên tin chưa đọc đầu tiên, {n} tin chưa đọc", n));
    updateGeometry();
    update();
}

QFont UnreadJumpPill::textFont()
{
    QFont font;
    font.setPixelSize(14); // 13.5 rounded up: pixel sizes are whole
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize UnreadJumpPill::sizeHint() const
{
    const double advance = std::min<double>(kMaxTextWidth, QFontMetricsF(textFont()).horizontalAdvance(text()));
    const int width = 2 * kPadX + kIconSize + kIconGap + int(std::ceil(advance));
    return {width, heightForWidth(width)};
}

QSize UnreadJumpPill::minimumSizeHint() const
{
    return {2 * kPadX + kIconSize + kIconGap + 40, kMinHeight};
}

QRectF UnreadJumpPill::textRect(int width) const
{
    const double left = kPadX + kIconSize + kIconGap;
    return {left, 0, std::max(1.0, width - left - kPadX), 0};
}

int UnreadJumpPill::heightForWidth(int width) const
{
    const QRectF area = textRect(width);
    const QFontMetricsF metrics(textFont());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, area.width(), 10000), Qt::TextWordWrap | Qt::AlignLeft,
                                               text());
    const double lines = std::max(1.0, std::round(bounds.height() / metrics.lineSpacing()));
    const double height = lines * textFont().pixelSize() * kLineHeight + 2 * 5;
    return std::max(kMinHeight, int(std::ceil(height)));
}

void UnreadJumpPill::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange)
        rebuild();
    QAbstractButton::changeEvent(event);
}

void UnreadJumpPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = pill.height() / 2.0;
    if (palette.isLight()) {
        // A soft shadow four below, spread over fourteen; the pill's own box holds only its edge.
        for (int i = 4; i >= 1; --i) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 9));
            const QRectF spread = pill.adjusted(-i / 2.0, -i / 4.0, i / 2.0, i / 2.0).translated(0, 1);
            painter.drawRoundedRect(spread, radius, radius);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);
    painter.fillPath(shape, QColor::fromRgba(palette.isLight() ? palette.panel : palette.panelHigh));
    if (isDown()) {
        QColor ink = QColor::fromRgba(palette.unread);
        ink.setAlpha(28);
        painter.fillPath(shape, ink);
    }
    painter.setPen(QPen(QColor::fromRgba(hasFocus() ? palette.teal : palette.line), hasFocus() ? 1.5 : 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);

    const QColor colour = QColor::fromRgba(palette.unread);
    const QRectF icon(kPadX, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    paintIcon(painter, Icon::arrowUp, icon, colour);
    QRectF area = textRect(width());
    area.setTop(0);
    area.setHeight(height());
    painter.setFont(textFont());
    painter.setPen(colour);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text());
}

} // namespace doz
