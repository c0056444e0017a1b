#include "widgets/visible_list.h"

#include "widgets/icons.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QColor>
#include <QCursor>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

// A row's node for screen readers: no paint and no pointer input of its own (the list keeps
// handling those); it tells the row's label and, for a row that acts, is a button whose press
// runs the row's activate().
class VisibleRowNode : public QWidget {
public:
    VisibleRowNode(QWidget *viewport, VisibleRow *row) : QWidget(viewport), row(row)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    VisibleRow *row;
};

class VisibleRowNodeAccessible : public QAccessibleWidget {
public:
    explicit VisibleRowNodeAccessible(VisibleRowNode *node)
        : QAccessibleWidget(node, node->row->focusable() ? QAccessible::Button : QAccessible::StaticText)
    {
    }
    VisibleRowNode *node() const { return static_cast<VisibleRowNode *>(widget()); }
    QStringList actionNames() const override
    {
        return node()->row->focusable() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString &action) override
    {
        if (action == pressAction() && node()->row->focusable())
            node()->row->activate();
    }
};

QAccessibleInterface *visibleRowNodeFactory(const QString &, QObject *object)
{
    if (auto *node = dynamic_cast<VisibleRowNode *>(object))
        return new VisibleRowNodeAccessible(node);
    return nullptr;
}

} // namespace

VisibleRow::~VisibleRow() = default;

int VisibleRow::layout(int width)
{
    if (_dirty || width != _width) {
        _height = layoutFor(width);
        _width = width;
        _dirty = false;
        ++_layouts;
    }
    return _height;
}

void VisibleRow::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    activeChanged();
}

void VisibleRow::relayoutSoon()
{
    _dirty = true;
    if (_list) {
        _list->_topsWidth = -1;
        _list->_needsPass = true;
        _list->viewport()->update();
    }
}

void VisibleRow::update()
{
    if (_list)
        _list->repaintRow(this);
}

VisibleListView::VisibleListView(std::vector<std::unique_ptr<VisibleRow>> rows, int bottomInset, QWidget *parent)
    : QAbstractScrollArea(parent), _plainRows(std::move(rows)), _plain(true)
{
    setObjectName(QStringLiteral("search-results"));
    init(bottomInset);
}

VisibleListView::VisibleListView(std::unique_ptr<VisibleRowSource> source, const QString &storageKey,
                                 ScrollOffsets *offsets, int bottomInset, QWidget *parent)
    : QAbstractScrollArea(parent), _source(std::move(source)), _storageKey(storageKey), _offsets(offsets)
{
    if (!storageKey.isEmpty())
        setObjectName(storageKey);
    init(bottomInset);
}

void VisibleListView::setRows(std::vector<std::unique_ptr<VisibleRow>> rows)
{
    for (Slot &slot : _slots)
        drop(slot);
    _slots.clear();
    _activeSet.clear();
    _plainRows = std::move(rows);
    if (_focused >= int(_plainRows.size()) || (_focused >= 0 && !_plainRows[size_t(_focused)]->focusable()))
        _focused = -1;
    rowsChanged();
}

VisibleListView::~VisibleListView()
{
    // rows hear that they stop before they go, so their listeners leave with them
    for (Slot &slot : _slots) {
        slot.row->setActive(false);
        delete slot.node;
    }
}

void VisibleListView::init(int bottomInset)
{
    _bottomInset = bottomInset;
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Tracked for the rows' hover; rows without one ignore it.
    viewport()->setMouseTracking(true);
    verticalScrollBar()->setSingleStep(kWheelStep);
}

int VisibleListView::rowCount() const
{
    if (_plain)
        return int(_plainRows.size());
    return _source ? _source->count() : 0;
}

void VisibleListView::rowsChanged()
{
    _rowsDirty = true;
    _needsPass = true;
    _topsWidth = -1;
    viewport()->update();
}

void VisibleListView::relayout()
{
    _needsPass = true;
    ensureLaidOut();
}

void VisibleListView::ensureLaidOut()
{
    if (_needsPass)
        layoutPass();
}

VisibleListView::Slot *VisibleListView::slotOf(int index)
{
    for (Slot &slot : _slots)
        if (slot.index == index)
            return &slot;
    return nullptr;
}

const VisibleListView::Slot *VisibleListView::slotOf(const VisibleRow *row) const
{
    for (const Slot &slot : _slots)
        if (slot.row == row)
            return &slot;
    return nullptr;
}

void VisibleListView::drop(Slot &slot)
{
    slot.row->setActive(false);
    std::erase(_activeSet, slot.row);
    if (_pressed == slot.row)
        _pressed = nullptr;
    if (_hovered == slot.row)
        _hovered = nullptr;
    delete slot.node;
    slot.owned.reset();
    slot.row = nullptr;
}

void VisibleListView::placeNode(Slot &slot, bool onScreen)
{
    const QString label = slot.row->accessibleLabel();
    if (label.isEmpty()) {
        delete slot.node;
        return;
    }
    if (!slot.node) {
        static const bool installed = [] {
            QAccessible::installFactory(visibleRowNodeFactory);
            return true;
        }();
        Q_UNUSED(installed);
        slot.node = new VisibleRowNode(viewport(), slot.row);
    }
    slot.node->setObjectName(slot.row->accessibleKey());
    if (slot.node->accessibleName() != label)
        slot.node->setAccessibleName(label);
    slot.node->setGeometry(rowRect(slot.row));
    slot.node->setVisible(onScreen);
    if (onScreen)
        slot.node->lower(); // under the row's own widgets
}

QWidget *VisibleListView::rowNode(const VisibleRow *row) const
{
    const Slot *slot = slotOf(row);
    return slot ? slot->node.data() : nullptr;
}

// After the rows changed: every kept row moves to the index its key now has (by index when it has
// no key); a row whose key left the list goes.
void VisibleListView::findRowsAgain()
{
    const int count = rowCount();
    std::vector<bool> taken(size_t(std::max(count, 0)), false);
    for (Slot &slot : _slots) {
        std::optional<int> index;
        if (_plain) {
            index = slot.index;
        } else {
            const QString key = slot.row->key();
            if (!key.isEmpty())
                index = _source->lookup(key);
            else
                index = slot.index;
        }
        if (!index || *index < 0 || *index >= count || taken[size_t(*index)]) {
            drop(slot);
            continue;
        }
        taken[size_t(*index)] = true;
        slot.index = *index;
        if (_plain)
            continue;
        _source->rebind(*slot.row, *index);
    }
    std::erase_if(_slots, [](const Slot &slot) { return slot.row == nullptr; });
    _rowsDirty = false;
}

int VisibleListView::rowHeightAt(int index, int width)
{
    if (_plain)
        return _plainRows[size_t(index)]->layout(width);
    if (const std::optional<int> extent = _source->extent(index, width))
        return *extent;
    Slot *slot = slotOf(index);
    if (!slot) {
        Slot made;
        made.owned = _source->build(index);
        made.row = made.owned.get();
        made.row->_list = this;
        made.index = index;
        _slots.push_back(std::move(made));
        slot = &_slots.back();
    }
    return slot->row->layout(width);
}

void VisibleListView::measure(int width)
{
    const int count = rowCount();
    _tops.assign(size_t(count) + 1, 0);
    int top = 0;
    for (int i = 0; i < count; ++i) {
        _tops[size_t(i)] = top;
        top += rowHeightAt(i, width);
    }
    _tops[size_t(count)] = top;
    _topsWidth = width;
}

void VisibleListView::layoutPass()
{
    _needsPass = false;
    ++_passes;
    if (_rowsDirty)
        findRowsAgain();
    const int width = viewport()->width();
    const int viewHeight = viewport()->height();
    if (_topsWidth != width || int(_tops.size()) != rowCount() + 1)
        measure(width);
    const int count = rowCount();

    _contentHeight = _tops[size_t(count)] + _bottomInset;
    QScrollBar *bar = verticalScrollBar();
    {
        const QSignalBlocker quiet(bar);
        bar->setRange(0, std::max(0, _contentHeight - viewHeight));
        bar->setPageStep(viewHeight);
    }
    if (_offsets && !_storageKey.isEmpty() && _passes == 1 && _offsets->contains(_storageKey)) {
        const QSignalBlocker quiet(bar);
        bar->setValue(_offsets->value(_storageKey));
    }
    const int offset = bar->value();

    // build and lay out the rows of the cache area
    const int cacheStart = offset - kCacheExtent;
    const int cacheEnd = offset + viewHeight + kCacheExtent;
    auto first = std::upper_bound(_tops.begin(), _tops.begin() + count, cacheStart);
    int from = std::max(0, int(first - _tops.begin()) - 1);
    std::vector<bool> inCache(size_t(count), false);
    for (int i = from; i < count && _tops[size_t(i)] < cacheEnd; ++i) {
        if (_tops[size_t(i) + 1] <= cacheStart)
            continue;
        inCache[size_t(i)] = true;
        Slot *slot = slotOf(i);
        if (!slot) {
            Slot made;
            if (_plain) {
                made.row = _plainRows[size_t(i)].get();
            } else {
                made.owned = _source->build(i);
                made.row = made.owned.get();
            }
            made.row->_list = this;
            made.index = i;
            _slots.push_back(std::move(made));
            slot = &_slots.back();
        }
        slot->row->layout(width);
    }
    // rows that left the cache area go, unless they ask to stay; those are left as they are
    for (Slot &slot : _slots)
        if (!inCache[size_t(slot.index)] && !slot.row->keepAlive())
            drop(slot);
    std::erase_if(_slots, [](const Slot &slot) { return slot.row == nullptr; });

    // exactly the rows that strictly cross the viewport are active; rows that stay are not touched
    std::vector<VisibleRow *> visible;
    for (const Slot &slot : _slots) {
        if (!inCache[size_t(slot.index)])
            continue;
        const int top = _tops[size_t(slot.index)];
        const int bottom = _tops[size_t(slot.index) + 1];
        if (top < offset + viewHeight && bottom > offset)
            visible.push_back(slot.row);
    }
    for (VisibleRow *row : _activeSet)
        if (std::find(visible.begin(), visible.end(), row) == visible.end())
            row->setActive(false);
    for (VisibleRow *row : visible)
        if (std::find(_activeSet.begin(), _activeSet.end(), row) == _activeSet.end())
            row->setActive(true);
    _activeSet = std::move(visible);
    for (Slot &slot : _slots) {
        const bool onScreen = std::find(_activeSet.begin(), _activeSet.end(), slot.row) != _activeSet.end();
        slot.row->placeWidgets(viewport(), rowRect(slot.row), onScreen);
        placeNode(slot, onScreen);
    }
}

void VisibleListView::hoverAt(std::optional<QPoint> viewportPoint)
{
    Slot *slot = viewportPoint ? slotAt(*viewportPoint) : nullptr;
    VisibleRow *now = slot ? slot->row : nullptr;
    if (now == _hovered)
        return;
    VisibleRow *was = _hovered;
    _hovered = now;
    if (was)
        was->hoverChanged(false);
    if (now)
        now->hoverChanged(true);
}

VisibleRow *VisibleListView::rowAt(int index) const
{
    for (const Slot &slot : _slots)
        if (slot.index == index)
            return slot.row;
    return nullptr;
}

VisibleRow *VisibleListView::rowByKey(const QString &key) const
{
    for (const Slot &slot : _slots)
        if (slot.row->key() == key)
            return slot.row;
    return nullptr;
}

QRect VisibleListView::rowRect(const VisibleRow *row) const
{
    const Slot *slot = slotOf(row);
    if (!slot || size_t(slot->index) + 1 >= _tops.size())
        return {};
    const int top = _tops[size_t(slot->index)] - verticalScrollBar()->value();
    return QRect(0, top, viewport()->width(), _tops[size_t(slot->index) + 1] - _tops[size_t(slot->index)]);
}

QList<VisibleRow *> VisibleListView::liveRows() const
{
    QList<VisibleRow *> rows;
    for (const Slot &slot : _slots)
        rows.append(slot.row);
    return rows;
}

QList<VisibleRow *> VisibleListView::activeRows() const
{
    return QList<VisibleRow *>(_activeSet.begin(), _activeSet.end());
}

int VisibleListView::scrollOffset() const
{
    return verticalScrollBar()->value();
}

void VisibleListView::setScrollOffset(int offset)
{
    ensureLaidOut();
    verticalScrollBar()->setValue(offset);
}

void VisibleListView::repaintRow(const VisibleRow *row)
{
    const QRect rect = rowRect(row);
    if (!rect.isEmpty())
        viewport()->update(rect);
}

void VisibleListView::rememberOffset()
{
    if (_offsets && !_storageKey.isEmpty())
        _offsets->insert(_storageKey, verticalScrollBar()->value());
}

VisibleRow *VisibleListView::ensureRow(int index)
{
    if (index < 0 || index >= rowCount())
        return nullptr;
    if (_plain)
        return _plainRows[size_t(index)].get();
    if (Slot *slot = slotOf(index))
        return slot->row;
    rowHeightAt(index, std::max(1, viewport()->width())); // builds it into a slot
    Slot *slot = slotOf(index);
    return slot ? slot->row : nullptr;
}

std::optional<int> VisibleListView::focusableFrom(int index, int step)
{
    for (int i = index; i >= 0 && i < rowCount(); i += step) {
        const VisibleRow *row = ensureRow(i);
        if (row && row->focusable())
            return i;
    }
    return std::nullopt;
}

void VisibleListView::tellFocus(int index, bool on)
{
    if (VisibleRow *row = index >= 0 ? rowAt(index) : nullptr)
        row->focusChanged(on);
}

void VisibleListView::focusIndex(int index)
{
    if (index != _focused && hasFocus()) {
        tellFocus(_focused, false);
        tellFocus(index, true);
    }
    _focused = index;
    ensureLaidOut();
    if (index >= 0 && size_t(index) + 1 < _tops.size()) {
        // the row comes into view
        const int top = _tops[size_t(index)];
        const int bottom = _tops[size_t(index) + 1];
        const int offset = verticalScrollBar()->value();
        const int height = viewport()->height();
        if (top < offset)
            verticalScrollBar()->setValue(top);
        else if (bottom > offset + height)
            verticalScrollBar()->setValue(bottom - height);
    }
    viewport()->update();
}

bool VisibleListView::focusFirst()
{
    ensureLaidOut();
    const std::optional<int> first = focusableFrom(0, 1);
    if (!first)
        return false;
    if (focusPolicy() == Qt::NoFocus)
        setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::TabFocusReason);
    focusIndex(*first);
    return true;
}

void VisibleListView::keyPressEvent(QKeyEvent *event)
{
    if (_focused >= 0) {
        if (VisibleRow *row = rowAt(_focused); row && row->keyPressed(event)) {
            event->accept();
            return;
        }
        switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Up:
            if (const std::optional<int> next = focusableFrom(_focused + (event->key() == Qt::Key_Down ? 1 : -1),
                                                              event->key() == Qt::Key_Down ? 1 : -1))
                focusIndex(*next);
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (VisibleRow *row = ensureRow(_focused))
                row->activate();
            event->accept();
            return;
        default:
            break;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void VisibleListView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    tellFocus(_focused, true);
}

void VisibleListView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    tellFocus(_focused, false);
    viewport()->update();
}

void VisibleListView::paintEvent(QPaintEvent *event)
{
    ensureLaidOut();
    QPainter painter(viewport());
    const int offset = verticalScrollBar()->value();
    const int width = viewport()->width();
    for (const Slot &slot : _slots) {
        const int top = _tops[size_t(slot.index)] - offset;
        const QRect rect(0, top, width, slot.row->height());
        if (!rect.intersects(event->rect()))
            continue;
        slot.row->layout(width); // a row that changed by itself since the pass
        painter.save();
        painter.translate(0, top);
        painter.setClipRect(QRect(0, 0, width, rect.height()));
        slot.row->paint(painter, width);
        painter.restore();
    }
    if (_focused >= 0 && hasFocus() && size_t(_focused) + 1 < _tops.size()) {
        const QRect ring(0, _tops[size_t(_focused)] - offset, width,
                         _tops[size_t(_focused) + 1] - _tops[size_t(_focused)]);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(ring).adjusted(2, 2, -2, -2), 8, 8);
    }
}

void VisibleListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    _needsPass = true;
}

void VisibleListView::scrollContentsBy(int, int)
{
    _needsPass = true;
    rememberOffset();
    viewport()->update();
    emit scrolled();
}

void VisibleListView::wheelEvent(QWheelEvent *event)
{
    int delta = event->pixelDelta().y();
    if (delta == 0)
        delta = int(std::lround(event->angleDelta().y() / 120.0 * kWheelStep));
    if (delta == 0) {
        event->ignore();
        return;
    }
    QScrollBar *bar = verticalScrollBar();
    const int before = bar->value();
    bar->setValue(before - delta);
    event->setAccepted(bar->value() != before);
}

VisibleListView::Slot *VisibleListView::slotAt(QPoint point)
{
    ensureLaidOut();
    const int y = point.y() + verticalScrollBar()->value();
    for (Slot &slot : _slots) {
        const int top = _tops[size_t(slot.index)];
        if (y >= top && y < _tops[size_t(slot.index) + 1])
            return &slot;
    }
    return nullptr;
}

QMouseEvent VisibleListView::rowEvent(QMouseEvent *event, const Slot &slot) const
{
    const QPointF local = event->position() - QPointF(0, _tops[size_t(slot.index)] - verticalScrollBar()->value());
    return QMouseEvent(event->type(), local, event->scenePosition(), event->globalPosition(), event->button(),
                       event->buttons(), event->modifiers());
}

void VisibleListView::mousePressEvent(QMouseEvent *event)
{
    Slot *slot = slotAt(event->position().toPoint());
    _pressed = slot ? slot->row : nullptr;
    _pressedTook = false;
    if (!slot)
        return;
    QMouseEvent local = rowEvent(event, *slot);
    slot->row->press(&local);
}

void VisibleListView::mouseReleaseEvent(QMouseEvent *event)
{
    Slot *slot = slotAt(event->position().toPoint());
    VisibleRow *pressed = std::exchange(_pressed, nullptr);
    if (pressed && std::exchange(_pressedTook, false)) {
        for (Slot &live : _slots)
            if (live.row == pressed) {
                QMouseEvent local = rowEvent(event, live);
                pressed->release(&local);
                return;
            }
        return;
    }
    if (!slot || slot->row != pressed)
        return;
    QMouseEvent local = rowEvent(event, *slot);
    slot->row->release(&local);
}

void VisibleListView::mouseMoveEvent(QMouseEvent *event)
{
    if (!_pressed || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    for (Slot &live : _slots)
        if (live.row == _pressed) {
            QMouseEvent local = rowEvent(event, live);
            if (_pressed->move(&local))
                _pressedTook = true;
            return;
        }
}

void RowSwipe::press(QPoint at)
{
    _start = at;
    _offset = 0;
    _dragging = false;
}

bool RowSwipe::move(QPoint at)
{
    if (!_start)
        return false;
    const int dx = at.x() - _start->x();
    if (!_dragging && dx > -kSlop)
        return false;
    _dragging = true;
    _offset = std::min(0, dx);
    return true;
}

bool RowSwipe::release(int width)
{
    const bool away = _dragging && -_offset * 3 >= width;
    _start.reset();
    _dragging = false;
    _offset = 0;
    return away;
}

void RowSwipe::paintBehind(QPainter &painter, int width, int height, const QColor &fill) const
{
    if (_offset >= 0)
        return;
    const QRect band(width + _offset, 0, -_offset, height);
    painter.fillRect(band, fill);
    if (band.width() >= 40)
        paintIcon(painter, Icon::trash, QRectF(width - 20 - 22, (height - 22) / 2.0, 22, 22), Qt::white);
}

void VisibleListView::contextMenuEvent(QContextMenuEvent *event)
{
    Slot *slot = slotAt(event->pos());
    if (!slot)
        return;
    const QPoint local = event->pos() - QPoint(0, _tops[size_t(slot->index)] - verticalScrollBar()->value());
    QContextMenuEvent inRow(event->reason(), local, event->globalPos(), event->modifiers());
    slot->row->contextMenu(&inRow);
}

bool VisibleListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::MouseMove)
        hoverAt(static_cast<QMouseEvent *>(event)->position().toPoint());
    else if (event->type() == QEvent::Leave) {
        // A row's own widget over the viewport takes the pointer without it leaving the row.
        const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
        hoverAt(viewport()->rect().contains(at) ? std::optional<QPoint>(at) : std::nullopt);
    }
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        Slot *slot = slotAt(help->pos());
        QString text;
        if (slot)
            text = slot->row->toolTipAt(help->pos()
                                        - QPoint(0, _tops[size_t(slot->index)] - verticalScrollBar()->value()));
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, viewport());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void VisibleListView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // Rows keep colours in their cached layouts (lit words, text formats): a theme switch lays
    // every row out again, as a fresh list in the new palette would.
    for (Slot &slot : _slots)
        slot.row->invalidate();
    for (const std::unique_ptr<VisibleRow> &row : _plainRows)
        row->invalidate();
    _needsPass = true;
    viewport()->update();
}

} // namespace doz
