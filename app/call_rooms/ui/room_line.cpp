/*
 * Lays out, paints and hit-tests a centred pill holding a phone icon and wrapped text. layout()
 * does the measuring and leaves the text layout, the pill's rectangle and the total size behind;
 * paint(), partAt() and tap() work from those, so hits find nothing before a first layout. set()
 * makes the stored width invalid and tells the host, which leads to fresh measurements at the next
 * layout().
 */
#include "call_rooms/ui/room_line.h"

#include "appearance/doz_palette.h"
#include "widgets/icons.h"

#include <QFont>
#include <QFontMetricsF>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

// Empty space above and below the pill, counted in the element's height but outside the area that
// takes taps.
constexpr int kLineOuterY = 6;
constexpr int kLinePadX = 12;
constexpr int kLinePadY = 5;
constexpr int kLineIcon = 14;
constexpr int kLineIconGap = 6;
constexpr qreal kLineRadius = 20;

// Shared by the text layout and the least text height, which must agree on the font.
QFont roomLineFont()
{
    QFont font;
    font.setPixelSize(12);
    return font;
}

} // namespace

RoomLine::RoomLine(QString key, QString text, Tap tap, RowElementHost *host)
    : _key(std::move(key)), _text(std::move(text)), _tap(std::move(tap)), _host(host)
{
}

RoomLine::~RoomLine()
{
    // Ends the connection given to keep(), so its slot cannot run for a line that is gone. Without
    // one this does nothing.
    QObject::disconnect(_kept);
}

void RoomLine::set(QString text, Tap tap)
{
    // The stamp tells only whether a tap exists. Swapping one tap for another stores the new one
    // without a relayout, since the pill looks the same.
    const QString before = stamp();
    _text = std::move(text);
    _tap = std::move(tap);
    if (stamp() == before)
        return;
    // No real width equals -1, so the next layout() measures again. Until then paint() still draws
    // the old words in the old pill, which keeps the two matched.
    _width = -1;
    if (_host)
        _host->elementChanged(*this, QRect(QPoint(), _size), true);
}

QSize RoomLine::layout(int width)
{
    if (width == _width && _layout)
        return _size;
    _width = width;
    // The words wrap within what the pill leaves them; the pill is as narrow as its content.
    const int room = std::max(1, width - 2 * kLinePadX - kLineIcon - kLineIconGap);
    _layout = std::make_unique<QTextLayout>(_text, roomLineFont());
    QTextOption option(Qt::AlignLeft);
    // A word longer than the line is broken inside, so it cannot run out of the pill.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _layout->setTextOption(option);
    _layout->beginLayout();
    qreal y = 0;
    qreal widest = 0;
    for (QTextLine line = _layout->createLine(); line.isValid(); line = _layout->createLine()) {
        // The width has to be set first: the line's height and natural width are known only after
        // it.
        line.setLineWidth(room);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    _layout->endLayout();
    const int textWidth = int(std::ceil(widest));
    // At least one line of the font, so the pill keeps its height with empty text.
    const int textHeight = std::max(int(std::ceil(y)), int(std::ceil(QFontMetricsF(roomLineFont()).height())));
    // In a row 300 wide, text 100 wide and 15 high gives a pill of 24 + 14 + 6 + 100 = 144 by 25,
    // placed at left 78, and an element 37 high.
    const int pillWidth = std::min(width, kLinePadX * 2 + kLineIcon + kLineIconGap + textWidth);
    const int pillHeight = kLinePadY * 2 + std::max(kLineIcon, textHeight);
    _pill = QRect((width - pillWidth) / 2, kLineOuterY, pillWidth, pillHeight);
    _size = QSize(width, pillHeight + 2 * kLineOuterY);
    return _size;
}

void RoomLine::paint(QPainter &painter, QPoint at, const DozPalette &palette)
{
    if (!_layout)
        layout(std::max(1, _width));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the 1 px outline falls on whole pixels and stays within the pill.
    const QRectF pill = QRectF(_pill.translated(at)).adjusted(0.5, 0.5, -0.5, -0.5);
    // A low pill gets fully round ends; a tall one, with several lines, stops at 20.
    const qreal radius = std::min(kLineRadius, pill.height() / 2);
    painter.setPen(QPen(rgba(palette.line), 1));
    painter.setBrush(rgba(palette.panel));
    painter.drawRoundedRect(pill, radius, radius);
    const QColor ink = rgba(palette.muted);
    const QRect inner = _pill.translated(at).adjusted(kLinePadX, kLinePadY, -kLinePadX, -kLinePadY);
    paintIcon(painter, Icon::phone,
              QRectF(inner.left(), inner.top() + (inner.height() - kLineIcon) / 2.0, kLineIcon, kLineIcon), ink);
    painter.setPen(ink);
    const qreal textLeft = inner.left() + kLineIcon + kLineIconGap;
    // Each line centred within the text's own column.
    qreal textWidth = 0;
    for (int i = 0; i < _layout->lineCount(); ++i)
        textWidth = std::max(textWidth, _layout->lineAt(i).naturalTextWidth());
    const qreal textHeight = _layout->lineCount() > 0 ? _layout->boundingRect().height() : 0;
    const qreal top = inner.top() + (inner.height() - textHeight) / 2.0;
    for (int i = 0; i < _layout->lineCount(); ++i) {
        const QTextLine line = _layout->lineAt(i);
        // With the widest line at 100, a line of 60 starts 20 further right.
        const qreal x = textLeft + (textWidth - line.naturalTextWidth()) / 2.0;
        // The line adds its own y from layout(), so the same top serves all lines.
        line.draw(&painter, QPointF(x, top));
    }
    painter.restore();
}

QString RoomLine::partAt(QPoint point) const
{
    if (!_pill.contains(point))
        return {};
    return _tap ? QStringLiteral("open") : QStringLiteral("line");
}

bool RoomLine::tap(QPoint point, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || !_tap || !_pill.contains(point))
        return false;
    // The tap may change what this line shows (and so the line itself): it runs on a copy.
    const Tap run = _tap;
    // Nothing of the line is read after this call, as it may no longer exist.
    run();
    return true;
}

QString RoomLine::look() const
{
    return QStringLiteral("room line ") + (_tap ? QStringLiteral("tappable ") : QString()) + _text;
}

void RoomLine::placed(const QRect &box, bool)
{
    _placed = box;
}

// set() relies on this to notice a change, so whatever alters the pill's size or look belongs in
// it.
QString RoomLine::stamp() const
{
    return _text + (_tap ? QStringLiteral("|tap") : QStringLiteral("|-"));
}

} // namespace doz
