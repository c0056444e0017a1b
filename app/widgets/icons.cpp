/*
 * Turns an icon name into strokes, either straight onto a caller's painter or into a QIcon for
 * widgets that want one. Both ways end in the same stroking code: the path is built in grid units,
 * and the painter's transform maps the grid onto the target box, so size and colour are settled
 * only while painting. The QIcon route runs that painting on a transparent pixmap, which fixes the
 * colour in its pixels. That is why the search field's mark has to be made anew when the palette
 * changes.
 */
#include "widgets/icons.h"

#include "appearance/doz_palette.h"
#include "widgets/palette_follower.h"

#include <QAction>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>

namespace doz {

namespace {

// Outlines on a 24 × 24 grid, stroked 1.8 units wide.
QPainterPath outline(Icon icon)
{
    QPainterPath path;
    // There is no default case: an icon without a case of its own yields an empty path and paints
    // nothing.
    switch (icon) {
    case Icon::robot:
        path.addRoundedRect(QRectF(4, 8, 16, 12), 3.5, 3.5);
        // A moveTo starts a separate subpath; without it a stray line would join the antenna to
        // the outline before it.
        path.moveTo(12, 8);
        path.lineTo(12, 4.5);
        path.addEllipse(QPointF(12, 3.6), 1.2, 1.2);
        path.addEllipse(QPointF(9, 13), 1.3, 1.3);
        path.addEllipse(QPointF(15, 13), 1.3, 1.3);
        path.moveTo(9.5, 17);
        path.lineTo(14.5, 17);
        path.moveTo(4, 13);
        path.lineTo(2, 13);
        path.moveTo(20, 13);
        path.lineTo(22, 13);
        break;
    case Icon::chatBubble:
        path.moveTo(5, 4);
        path.lineTo(19, 4);
        path.quadTo(21, 4, 21, 6);
        path.lineTo(21, 15);
        path.quadTo(21, 17, 19, 17);
        path.lineTo(10, 17);
        path.lineTo(5, 21);
        path.lineTo(5, 17);
        path.quadTo(3, 17, 3, 15);
        path.lineTo(3, 6);
        path.quadTo(3, 4, 5, 4);
        path.closeSubpath();
        break;
    case Icon::phone:
        path.moveTo(6.5, 3);
        path.lineTo(9.5, 3);
        path.lineTo(11, 7.5);
        path.lineTo(8.8, 9.2);
        path.cubicTo(10, 11.8, 12.2, 14, 14.8, 15.2);
        path.lineTo(16.5, 13);
        path.lineTo(21, 14.5);
        path.lineTo(21, 17.5);
        path.quadTo(21, 21, 17.5, 21);
        path.cubicTo(9.5, 20.5, 3.5, 14.5, 3, 6.5);
        path.quadTo(3, 3, 6.5, 3);
        path.closeSubpath();
        break;
    case Icon::personAdd:
        path.addEllipse(QPointF(9, 8), 3.6, 3.6);
        path.moveTo(2.5, 20);
        path.cubicTo(2.5, 15.5, 5.5, 13.8, 9, 13.8);
        path.cubicTo(12.5, 13.8, 15.5, 15.5, 15.5, 20);
        path.moveTo(19, 7);
        path.lineTo(19, 13);
        path.moveTo(16, 10);
        path.lineTo(22, 10);
        break;
    case Icon::block:
        path.addEllipse(QPointF(12, 12), 8.5, 8.5);
        path.moveTo(6, 6);
        path.lineTo(18, 18);
        break;
    case Icon::flag:
        path.moveTo(5, 21);
        path.lineTo(5, 4);
        path.lineTo(17, 4);
        path.lineTo(14.5, 8.5);
        path.lineTo(17, 13);
        // The cloth needs no closing: its last line ends on the pole, which is already drawn at x
        // = 5.
        path.lineTo(5, 13);
        break;
    case Icon::arrowUp:
        path.moveTo(12, 20);
        path.lineTo(12, 4.5);
        path.moveTo(5.5, 11);
        path.lineTo(12, 4.5);
        path.lineTo(18.5, 11);
        break;
    case Icon::link:
        // The two links span x 2 to 13 and 11 to 22, so they overlap by 2 units, and with no fill
        // both outlines show there.
        path.addRoundedRect(QRectF(2, 8, 11, 8), 4, 4);
        path.addRoundedRect(QRectF(11, 8, 11, 8), 4, 4);
        break;
    case Icon::openInNew:
        path.moveTo(11, 4);
        path.lineTo(5, 4);
        path.quadTo(4, 4, 4, 5);
        path.lineTo(4, 19);
        path.quadTo(4, 20, 5, 20);
        path.lineTo(19, 20);
        path.quadTo(20, 20, 20, 19);
        path.lineTo(20, 13);
        path.moveTo(14, 4);
        path.lineTo(20, 4);
        path.lineTo(20, 10);
        path.moveTo(20, 4);
        path.lineTo(11, 13);
        break;
    case Icon::send:
        path.moveTo(3, 20);
        path.lineTo(21, 12);
        path.lineTo(3, 4);
        path.lineTo(6, 12);
        path.closeSubpath();
        // Closing the outline put the current point back at (3, 20), so the fold has to move to
        // the notch first.
        path.moveTo(6, 12);
        path.lineTo(12, 12);
        break;
    case Icon::copy:
        path.addRoundedRect(QRectF(8, 8, 12, 13), 2, 2);
        // The rear sheet is traced only where the front one leaves it uncovered, since an unfilled
        // front sheet would hide nothing.
        path.moveTo(16, 8);
        path.lineTo(16, 5);
        path.quadTo(16, 3, 14, 3);
        path.lineTo(6, 3);
        path.quadTo(4, 3, 4, 5);
        path.lineTo(4, 15);
        path.quadTo(4, 17, 6, 17);
        path.lineTo(8, 17);
        break;
    case Icon::check:
        path.moveTo(4, 12.5);
        path.lineTo(9.5, 18);
        path.lineTo(20, 6.5);
        break;
    case Icon::trash:
        path.moveTo(4, 6.5);
        path.lineTo(20, 6.5);
        path.moveTo(9.5, 6.5);
        path.lineTo(9.5, 4);
        path.lineTo(14.5, 4);
        path.lineTo(14.5, 6.5);
        path.moveTo(6, 6.5);
        path.lineTo(7, 20);
        path.lineTo(17, 20);
        path.lineTo(18, 6.5);
        path.moveTo(10, 10.5);
        path.lineTo(10, 16.5);
        path.moveTo(14, 10.5);
        path.lineTo(14, 16.5);
        break;
    case Icon::search:
        path.addEllipse(QPointF(10.5, 10.5), 6, 6);
        // The handle starts about 6.4 units from the ring's centre, inside the ring's stroke
        // (radius 6 plus 0.9), so the two touch.
        path.moveTo(15, 15);
        path.lineTo(20, 20);
        break;
    case Icon::mic:
    case Icon::micOff:
        path.addRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        path.moveTo(5.5, 11);
        // The curve's lowest point is y = (11 + 3 × 19 + 3 × 19 + 11) / 8 = 17, so the stem from
        // 17.5 starts within its stroke.
        path.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        path.moveTo(12, 17.5);
        path.lineTo(12, 21);
        if (icon == Icon::micOff) {
            path.moveTo(4, 3);
            path.lineTo(20, 21);
        }
        break;
    case Icon::callEnd:
        // A handset lying flat, its ends turned down.
        path.moveTo(3, 14.5);
        path.cubicTo(3, 9, 21, 9, 21, 14.5);
        path.lineTo(21, 16);
        path.lineTo(16.5, 15);
        path.lineTo(16, 12.8);
        path.cubicTo(13.5, 12, 10.5, 12, 8, 12.8);
        path.lineTo(7.5, 15);
        path.lineTo(3, 16);
        path.closeSubpath();
        break;
    }
    return path;
}

} // namespace

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &colour)
{
    paintIconPath(painter, outline(icon), box, colour);
}

void paintIconPath(QPainter &painter, const QPainterPath &path, const QRectF &box, const QColor &colour)
{
    // The caller gets its own pen, brush, transform and hints back.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving comes before scaling, so the box's corner counts in the caller's units; the other way
    // round it would be scaled too.
    painter.translate(box.topLeft());
    // The axes scale separately, so a box that is not square stretches the icon. The pen scales as
    // well: 1.8 units become 3.6 in a 48-unit box.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // A brush left set by the caller would fill the shapes.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

QIcon drawnIcon(const std::function<void(QPainter &, const QRectF &box)> &paint)
{
    QPixmap pixmap(48, 48);
    // Set before the painter opens, so that it works in 24 × 24 logical units over the 48 × 48
    // pixels.
    pixmap.setDevicePixelRatio(2.0);
    // A new pixmap's content is undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, QRectF(0, 0, 24, 24));
    // Painting must end before the pixmap is handed on to the icon.
    painter.end();
    return QIcon(pixmap);
}

QIcon iconOf(Icon icon, const QColor &colour)
{
    // Capturing by reference is fine here because drawnIcon calls the function before it returns.
    return drawnIcon([&](QPainter &painter, const QRectF &box) { paintIcon(painter, icon, box, colour); });
}

void addSearchIcon(QLineEdit &field)
{
    QAction *mark = field.addAction(QIcon(), QLineEdit::LeadingPosition);
    // The mark is a picture in the palette's muted colour: drawn again at each theme switch.
    followPalette(&field, [&field, mark = QPointer<QAction>(mark)] {
        // The action can be deleted while the field lives on; the pointer is then null and nothing
        // is drawn.
        if (mark)
            mark->setIcon(iconOf(Icon::search, QColor::fromRgba(DozPalette::of(&field).muted)));
    });
}

} // namespace doz
