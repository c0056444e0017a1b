/*
 * Draws the mark in layers, from the tile up to the initial, on a 64-unit grid that is scaled to
 * the wanted size. The static paint() serves both the widget and render(), so the two look alike.
 * A separate accessibility interface, installed with the first widget, answers for its role and
 * name from a dynamic property of the widget.
 */
#include "widgets/controls/brand_mark.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace doz {

namespace {

// All geometry is on a 64-unit grid.
QLinearGradient markGradient(double alpha = 1.0)
{
    // The end points are grid coordinates rather than those of a shape, so rim, bubble and tail
    // take the same colour where they meet.
    QLinearGradient gradient(QPointF(10, 9), QPointF(52, 52));
    auto stop = [&](double at, QRgb rgb) {
        QColor colour = QColor::fromRgba(rgb);
        colour.setAlphaF(float(colour.alphaF() * alpha));
        gradient.setColorAt(at, colour);
    };
    stop(0.0, 0xFF2DE0C0);
    stop(0.48, 0xFF3B9BFF);
    stop(1.0, 0xFF8B5CF6);
    return gradient;
}

// Reports the mark as a picture named "DOZ Chat", or as nothing when its caller hides it.
class AccessibleMark : public QAccessibleWidget {
public:
    explicit AccessibleMark(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    QAccessible::Role role() const override
    {
        // Read at each query, so a later setAccessibleHidden() takes effect on an interface that
        // already exists.
        return widget()->property("accessibleHidden").toBool() ? QAccessible::NoRole : QAccessible::Graphic;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return widget()->property("accessibleHidden").toBool() ? QString() : QStringLiteral("DOZ Chat");
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *markFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("doz::BrandMark") && object && object->isWidgetType())
        return new AccessibleMark(static_cast<QWidget *>(object));
    // Null tells Qt that this factory does not handle the class, and other factories get their
    // turn.
    return nullptr;
}

QPainterPath roundedSquare(const QRectF &rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

BrandMark::BrandMark(double edge, QWidget *parent) : QWidget(parent), _edge(edge)
{
    // Rounded up so a fractional edge still fits: 20.5 gives a 21 px widget, while painting keeps
    // to 20.5.
    const int side = int(std::ceil(edge));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    // The static makes the installation happen once per process, however many marks are created.
    static const bool installed = [] {
        QAccessible::installFactory(markFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setAccessibleName(QStringLiteral("DOZ Chat"));
}

void BrandMark::setAccessibleHidden(bool hidden)
{
    setAccessibleName(hidden ? QString() : QStringLiteral("DOZ Chat"));
    setProperty("accessibleHidden", hidden);
}

QSize BrandMark::sizeHint() const
{
    const int side = int(std::ceil(_edge));
    return {side, side};
}

void BrandMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QSizeF(_edge, _edge));
}

QImage BrandMark::render(int edge)
{
    QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the corners outside the tile are never painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, QSizeF(edge, edge));
    // Ended by hand because the painter's destructor would run only after the return value is
    // made.
    painter.end();
    return image;
}

void BrandMark::paint(QPainter &p, const QSizeF &size)
{
    p.save();
    // At 32 px the scale is 0.5, so the tile's radius of 15 becomes 7.5.
    const double scale = size.width() / 64.0;
    p.scale(scale, scale);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // 1. The tile.
    const QPainterPath tile = roundedSquare(QRectF(0, 0, 64, 64), 15);
    QLinearGradient tileFill(QPointF(0, 0), QPointF(64, 64));
    tileFill.setColorAt(0.0, QColor::fromRgba(0xFF16244A));
    tileFill.setColorAt(1.0, QColor::fromRgba(0xFF090E1F));
    p.fillPath(tile, tileFill);

    // 2. A teal glow in the upper left, kept inside the tile.
    p.save();
    // Set between save and restore so that the clip ends with the glow and does not cut the later
    // layers.
    p.setClipPath(tile);
    QRadialGradient glow(QPointF(14, 8), 46);
    glow.setColorAt(0.0, QColor::fromRgba(0x475EEAD4));
    // The same colour at zero alpha, so the glow fades out without changing hue.
    glow.setColorAt(1.0, QColor::fromRgba(0x005EEAD4));
    p.fillRect(QRectF(0, 0, 64, 64), glow);
    p.restore();

    // 3. The rim.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(markGradient(0.55)), 1.5));
    // Inset by half the 1.5 pen, so the outer edge of the stroke lies on the tile's edge; the
    // radius shrinks by as much, 15 - 0.75 = 14.25.
    p.drawPath(roundedSquare(QRectF(0.75, 0.75, 62.5, 62.5), 14.25));

    // 4. The bubble.
    p.setPen(Qt::NoPen);
    p.fillPath(roundedSquare(QRectF(8, 9, 48, 38), 13), markGradient());

    // 5–6. Its tail, filled and then stroked with round joins so its corners are soft.
    QPainterPath tail;
    tail.moveTo(14, 43);
    tail.lineTo(12.6, 55.4);
    tail.lineTo(29, 46);
    tail.closeSubpath();
    p.fillPath(tail, markGradient());
    // The 2.4 pen adds 1.2 units around the tail, which rounds its tip.
    p.strokePath(tail, QPen(QBrush(markGradient()), 2.4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));

    // 7. The initial "Z" as open strokes filling its box.
    QPainterPath initial;
    initial.moveTo(22.5, 17.5);
    initial.lineTo(41.5, 17.5);
    initial.lineTo(22.5, 39.5);
    initial.lineTo(41.5, 39.5);
    // The round pen adds 2.8 units on each side, so the letter covers 19.7 to 44.3 across and 14.7
    // to 42.3 down, within the bubble.
    p.strokePath(initial, QPen(QColor::fromRgba(0xFF0B1226), 5.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    p.restore();
}

} // namespace doz
