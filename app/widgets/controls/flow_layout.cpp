/*
 * Wraps child items into rows, with one routine, place(), doing both measuring and positioning. Qt
 * asks for a height at a given width, which runs place() without moving anything; setGeometry()
 * then runs it again and applies the result. Sharing the walk keeps the reported height in step
 * with the rows actually laid out.
 */
#include "widgets/controls/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace doz {

FlowLayout::FlowLayout(QWidget *parent, int spacingX, int spacingY)
    : QLayout(parent), _spacingX(spacingX), _spacingY(spacingY)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt() returns null once the list is empty, which ends the
    // loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

int FlowLayout::count() const
{
    return int(_items.size());
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // value() gives null for an index out of range, which Qt relies on when it walks a layout's
    // items.
    return _items.value(index);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return place(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // As narrow as the widest single item: everything else wraps.
    QSize size;
    for (QLayoutItem *item : _items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        // The gap is added only once some width is there: items 40 and 60 wide with spacing 8 give
        // 40, then 108.
        width += item->sizeHint().width() + (width ? _spacingX : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    place(rect, true);
}

int FlowLayout::place(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    QList<QPair<QLayoutItem *, QPoint>> row;
    // Items wait in row until its full height is known. With a row height of 30, an item 20 high
    // moves down by 5.
    auto finishRow = [&] {
        // Items of one row share its middle line.
        if (apply)
            for (const auto &[item, at] : row)
                item->setGeometry(
                    QRect(QPoint(at.x(), at.y() + (rowHeight - item->sizeHint().height()) / 2), item->sizeHint()));
        row.clear();
    };
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // right() is x + width - 1, hence the + 1: in an area 100 wide from 0, an item ending at
        // 100 still fits. The first test keeps an item wider than the area from leaving an empty
        // row above it.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            // Must come before rowHeight is reset, since the lambda reads it by reference.
            finishRow();
            x = area.x();
            y += rowHeight + _spacingY;
            rowHeight = 0;
        }
        row.append({item, QPoint(x, y)});
        x += hint.width() + _spacingX;
        rowHeight = std::max(rowHeight, hint.height());
    }
    // The last row has no following item to close it.
    finishRow();
    const QMargins m = contentsMargins();
    // y already includes the top margin, so only the bottom one is added; without items the result
    // is just both margins.
    return y + rowHeight - rect.y() + m.bottom();
}

} // namespace doz
