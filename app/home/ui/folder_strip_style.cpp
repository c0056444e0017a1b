#include "home/ui/folder_strip_style.h"

#include "appearance/doz_palette.h"
#include "widgets/unread_badge.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kPillHeight = 18.0;
constexpr double kPillRoom = 0.28; // of the height, on each side of the number
constexpr double kPillFont = 11.0;

QRgb mix(QRgb a, QRgb b, double t)
{
    auto channel = [t](int x, int y) { return std::clamp(int(std::lround(x + (y - x) * t)), 0, 255); };
    return qRgba(channel(qRed(a), qRed(b)), channel(qGreen(a), qGreen(b)), channel(qBlue(a), qBlue(b)),
                 channel(qAlpha(a), qAlpha(b)));
}

QFont pillFont()
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(kPillFont * textScale()))));
    font.setBold(true);
    return font;
}

} // namespace

const FolderStripColors &FolderStripColors::light()
{
    static const FolderStripColors colors{0xFFEEEFF1, 0xFFE2F0ED, 0xFFE3E5E8, 0xFF1B1E22, 0xFF5D636C, 0xFF0F766E,
                                          0xFFFFFFFF, 0xFF5D636C, 0xFF0D9488, 0x520E1430, 0xFF0D9488, 0x0F0E1430};
    return colors;
}

const FolderStripColors &FolderStripColors::dark()
{
    static const FolderStripColors colors{0xFF0E1430, 0xFF243058, 0xFF33407A, 0xFFFFFFFF, 0xFF93A0C4, 0xFF14B8A6,
                                          0xFF0B1020, 0xFF93A0C4, 0xFF14B8A6, 0x9E0B1020, 0xFF14B8A6, 0x14FFFFFF};
    return colors;
}

const FolderStripColors &FolderStripColors::of(const QWidget *widget)
{
    return DozPalette::of(widget).isLight() ? light() : dark();
}

FolderStripColors FolderStripColors::lerp(const FolderStripColors &other, double t) const
{
    return {mix(background, other.background, t),     mix(thumb, other.thumb, t),
            mix(thumbEdge, other.thumbEdge, t),       mix(activeText, other.activeText, t),
            mix(inactiveText, other.inactiveText, t), mix(pill, other.pill, t),
            mix(pillText, other.pillText, t),         mix(mutedPill, other.mutedPill, t),
            mix(moreDot, other.moreDot, t),           mix(scrim, other.scrim, t),
            mix(liftedEdge, other.liftedEdge, t),     mix(sheetSelected, other.sheetSelected, t)};
}

// ------------------------------------------------------------------------------------ count

FolderCount::FolderCount(qint64 count, bool muted, QWidget *parent) : QWidget(parent), _count(count), _muted(muted)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    set(count, muted);
}

QString FolderCount::label() const
{
    return doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), QString::number(_count)}});
}

void FolderCount::set(qint64 count, bool muted)
{
    _count = count;
    _muted = muted;
    setAccessibleName(count >= 1 ? label() : QString());
    setFixedSize(pillSize(count));
    update();
}

QSize FolderCount::pillSize(qint64 count)
{
    if (count < 1)
        return {0, 0};
    const double h = kPillHeight * textScale();
    const double text = QFontMetricsF(pillFont()).horizontalAdvance(unreadCountLabel(count));
    const double w = std::max(h, text + 2 * kPillRoom * h);
    return {int(std::ceil(w)), int(std::lround(h))};
}

void FolderCount::paint(QPainter &painter, QPointF topLeft, qint64 count, bool muted, const FolderStripColors &colors)
{
    const QSize size = pillSize(count);
    if (size.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(topLeft, QSizeF(size));
    const double radius = box.height() / 2;
    if (muted) {
        painter.setPen(QPen(QColor::fromRgba(colors.mutedPill), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), radius - 0.75, radius - 0.75);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colors.pill));
        painter.drawRoundedRect(box, radius, radius);
    }
    painter.setFont(pillFont());
    painter.setPen(QColor::fromRgba(muted ? colors.mutedPill : colors.pillText));
    painter.drawText(box, Qt::AlignCenter, unreadCountLabel(count));
    painter.restore();
}

QSize FolderCount::sizeHint() const
{
    return pillSize(_count);
}

void FolderCount::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QPointF(0, 0), _count, _muted, FolderStripColors::of(this));
}

// ------------------------------------------------------------------------------------- icon

FolderIconView::FolderIconView(const ChatFolder &folder, std::optional<QColor> colour, double size, QWidget *parent)
    : QWidget(parent), _emoji(folder.emoji), _colour(colour), _size(size)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const int edge = int(std::ceil(_emoji.isEmpty() ? size + 2 : size * 1.25));
    setFixedSize(edge, edge);
}

void FolderIconView::paint(QPainter &painter, const QRectF &box, const QString &emoji, double size,
                           const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (!emoji.isEmpty()) {
        QFont font = painter.font();
        font.setPixelSize(std::max(1, int(std::lround(size))));
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(box, Qt::AlignCenter, emoji);
        painter.restore();
        return;
    }
    // A folder outline on a 24-unit grid, drawn at size + 2.
    const double edge = size + 2;
    const double u = edge / 24.0;
    const QPointF o(box.center().x() - edge / 2, box.center().y() - edge / 2);
    QPainterPath path;
    path.moveTo(o + QPointF(3 * u, 6 * u));
    path.lineTo(o + QPointF(9.5 * u, 6 * u));
    path.lineTo(o + QPointF(11.5 * u, 8.5 * u));
    path.lineTo(o + QPointF(21 * u, 8.5 * u));
    path.lineTo(o + QPointF(21 * u, 19 * u));
    path.lineTo(o + QPointF(3 * u, 19 * u));
    path.closeSubpath();
    painter.setPen(QPen(colour, std::max(1.0, 1.8 * u), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void FolderIconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor colour = _colour ? *_colour : QColor::fromRgba(DozPalette::of(this).muted);
    paint(painter, QRectF(rect()), _emoji, _size, colour);
}

QWidget *folderIcon(const ChatFolder &folder, std::optional<QColor> colour, double size, QWidget *parent)
{
    auto *icon = new FolderIconView(folder, colour, size, parent);
    icon->setObjectName(QStringLiteral("folder-icon"));
    return icon;
}

} // namespace doz
