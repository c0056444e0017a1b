#include "widgets/jump_list.h"

#include "appearance/doz_palette.h"
#include "engine/clock.h"

#include <QColor>
#include <QMetaObject>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace doz {

namespace {

constexpr double kDefaultExtent = 60;
constexpr int kJumpFrameMs = 16;

} // namespace

JumpListSource::~JumpListSource() = default;

JumpListView::JumpListView(JumpListSource *source, QWidget *parent) : QAbstractScrollArea(parent), _source(source)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there: a bar that comes and goes would change the width and so every height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The bar's top is the oldest end: its value is the pixels, its minimum may be negative.
    verticalScrollBar()->setInvertedAppearance(true);
    verticalScrollBar()->setInvertedControls(false);
    verticalScrollBar()->setSingleStep(20);
    viewport()->setAutoFillBackground(false);
}

JumpListView::~JumpListView()
{
    ++_moveSerial;
    // The source may outlive the view; it hears of every item that goes.
    for (auto &[index, item] : _live) {
        item->mounted = false;
        _source->dropped(item);
    }
    _live.clear();
}

void JumpListView::setOrigin(std::optional<int> index, quint64 generation)
{
    if (generation != _originGeneration) {
        _originGeneration = generation;
        _dropAll();
    } else if (index == _origin) {
        return;
    }
    // A plain list and a list around an origin place their items differently.
    if (index.has_value() != _origin.has_value())
        _dropAll();
    _origin = index;
    _dirty = true;
    viewport()->update();
}

void JumpListView::itemsChanged(std::optional<int> lookSameFrom)
{
    // A second change before the layout, or one without a promise, paints everything again.
    const bool partial = lookSameFrom && _laidOut && !_dirty && !_shownBefore;
    _dirty = true;
    if (partial) {
        QHash<QString, Shown> shown;
        for (const auto &[index, item] : _live)
            shown.insert(item->key, Shown{_screenRect(*item), item->measured});
        _shownBefore = std::move(shown);
        _lookSameFrom = *lookSameFrom;
    } else {
        _shownBefore.reset();
        viewport()->update();
    }
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<JumpListView>(this)] {
            if (self && self->_dirty)
                self->layoutNow();
        },
        Qt::QueuedConnection);
}

void JumpListView::setFill(QRgb DozPalette::*fill)
{
    _fill = fill;
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, _fill != nullptr || _back);
    viewport()->update();
}

void JumpListView::setBackPainter(BackPainter back)
{
    _back = std::move(back);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, _fill != nullptr || _back);
    viewport()->update();
}

void JumpListView::setInsets(const JumpListInsets &insets)
{
    if (insets == _insets)
        return;
    _insets = insets;
    _measuredWidth = -1;
    _dirty = true;
    viewport()->update();
}

bool JumpListView::hasPosition() const
{
    return _laidOut;
}

double JumpListView::viewportHeight() const
{
    return viewport()->height();
}

void JumpListView::setDimensionsHook(
    std::function<std::optional<double>(const Extents &, const Extents &, double)> hook)
{
    _dimensionsHook = std::move(hook);
}

double JumpListView::_average() const
{
    if (!_live.empty()) {
        const JumpItemRef &first = _live.begin()->second;
        const JumpItemRef &last = _live.rbegin()->second;
        const double span = last->top() - first->bottom;
        if (span > 0)
            return span / double(_live.size());
    }
    if (!_heights.isEmpty()) {
        double sum = 0;
        for (int height : _heights)
            sum += height;
        if (sum > 0)
            return sum / double(_heights.size());
    }
    return kDefaultExtent;
}

double JumpListView::_extentOf(int from, int to, double f) const
{
    if (to <= from)
        return 0;
    // Near an end the heights measured earlier count; further away the average does.
    if (to - from > kExactNearEnd)
        return double(to - from) * f;
    double sum = 0;
    for (int i = from; i < to; ++i) {
        const auto found = _heights.constFind(_source->measureKeyAt(i));
        sum += found == _heights.cend() ? f : double(*found);
    }
    return sum;
}

int JumpListView::_heightOf(int index, int width, QString *measured)
{
    const QString key = _source->measureKeyAt(index);
    if (measured)
        *measured = key;
    const auto found = _heights.constFind(key);
    if (found != _heights.cend())
        return *found;
    const int height = std::max(0, _source->heightAt(index, width));
    _heights.insert(key, height);
    return height;
}

JumpItemRef JumpListView::_insert(int index, double bottom, int width)
{
    auto item = std::make_shared<JumpListItem>();
    item->index = index;
    item->key = _source->keyAt(index);
    item->height = _heightOf(index, width, &item->measured);
    item->bottom = bottom;
    _live[index] = item;
    _source->built(item);
    return item;
}

void JumpListView::_drop(std::map<int, JumpItemRef>::iterator it)
{
    JumpItemRef item = it->second;
    _live.erase(it);
    item->mounted = false;
    _source->dropped(item);
}

void JumpListView::_dropAll()
{
    while (!_live.empty())
        _drop(_live.begin());
}

void JumpListView::layoutNow()
{
    _layout();
}

void JumpListView::_layout()
{
    if (viewport()->height() <= 0)
        return;
    ++_layoutPasses;
    // Corrections move the pixels and ask for another pass; a few always settle.
    for (int pass = 0; pass < 4; ++pass)
        if (!_layoutOnce())
            break;
    _laidOut = true;
    _dirty = false;
    _syncBar();
    if (_shownBefore)
        _repaintChanged();
}

QRect JumpListView::_screenRect(const JumpListItem &item) const
{
    const int width = std::max(0, viewport()->width() - _insets.left - _insets.right);
    return QRect(_insets.left, int(std::lround(viewport()->height() - (item.top() - _pixels))), width, item.height);
}

void JumpListView::_repaintChanged()
{
    const QHash<QString, Shown> before = std::move(*_shownBefore);
    _shownBefore.reset();
    const QRect visible = viewport()->rect();
    // Widgets standing on the items would not follow pixels moved under them.
    for (const QObject *child : viewport()->children())
        if (const auto *widget = qobject_cast<const QWidget *>(child); widget && widget->isVisible()) {
            viewport()->update();
            return;
        }
    // The items that kept their look must all have moved by one step; their pixels move along and
    // everything else is painted again.
    std::optional<int> step;
    QRegion kept;
    for (const auto &[index, item] : _live) {
        const auto was = before.constFind(item->key);
        if (index < _lookSameFrom || was == before.cend() || was->measured != item->measured)
            continue;
        const QRect now = _screenRect(*item);
        if (was->rect.height() != now.height() || (step && *step != now.top() - was->rect.top())) {
            viewport()->update();
            return;
        }
        step = now.top() - was->rect.top();
        // Only what was on screen has pixels to move; the insets beside a row move with it.
        const QRect band(visible.left(), was->rect.top(), visible.width(), was->rect.height());
        kept += (band & visible).translated(0, *step) & visible;
    }
    if (step && *step != 0 && _back) {
        viewport()->update(); // the back stays where it is: nothing can be shifted
        return;
    }
    if (step && *step != 0)
        viewport()->scroll(0, *step, visible);
    viewport()->update(QRegion(visible).subtracted(kept));
}

// One pass; true when the pixels were corrected and the pass should run again.
bool JumpListView::_layoutOnce()
{
    const int n = std::max(0, _source->itemCount());
    const int width = std::max(0, viewport()->width() - _insets.left - _insets.right);
    const double vh = viewport()->height();

    if (width != _measuredWidth) {
        // Every height depends on the width: built items are measured and stacked again.
        _heights.clear();
        _measuredWidth = width;
        _dirty = true;
    }

    // Built items find their place again by key; what lost its key goes.
    if (_dirty) {
        std::map<int, JumpItemRef> moved;
        std::vector<JumpItemRef> gone;
        for (auto &[index, item] : _live) {
            std::optional<int> now;
            if (index < n && item->key == _source->keyAt(index))
                now = index;
            else
                now = _source->indexOfKey(item->key);
            if (!now || *now < 0 || *now >= n || moved.count(*now)) {
                gone.push_back(item);
                continue;
            }
            item->index = *now;
            moved[*now] = item;
        }
        _live.swap(moved);
        for (JumpItemRef &item : gone) {
            item->mounted = false;
            _source->dropped(item);
        }
        // Keep one contiguous run: the one holding the lowest item on screen.
        if (!_live.empty()) {
            int pivot = _live.begin()->first;
            for (auto &[index, item] : _live)
                if (item->top() > _pixels) {
                    pivot = index;
                    break;
                }
            if (_origin && _live.count(*_origin))
                pivot = *_origin;
            const double pivotBottom = _live[pivot]->bottom;
            int low = pivot;
            while (_live.count(low - 1))
                --low;
            int high = pivot;
            while (_live.count(high + 1))
                ++high;
            for (auto it = _live.begin(); it != _live.end();) {
                if (it->first < low || it->first > high)
                    _drop(it++);
                else
                    ++it;
            }
            // Heights may have changed: stack the run again from the pivot.
            for (auto &[index, item] : _live)
                item->height = _heightOf(index, width, &item->measured);
            double bottom = pivotBottom;
            for (int i = pivot; i <= high; ++i) {
                _live[i]->bottom = bottom;
                bottom += _live[i]->height;
            }
            double top = pivotBottom;
            for (int i = pivot - 1; i >= low; --i) {
                top -= _live[i]->height;
                _live[i]->bottom = top;
            }
        }
        _dirty = false;
    }

    if (n == 0) {
        _dropAll();
        const Extents old = _extents;
        _extents = {};
        _pixels = 0;
        if (old != _extents && _dimensionsHook && _laidOut)
            _dimensionsHook(old, _extents, _pixels);
        return false;
    }

    const int o = std::clamp(_origin.value_or(0), 0, n - 1);
    const double anchorBottom = _origin ? 0.0 : double(_insets.bottom);
    // A reader at the newest end stays there when items arrive below what was on screen.
    const bool atNewestEnd = !_origin && _pixels <= 0.5;
    const double lo = _pixels - kCacheExtent;
    const double hi = _pixels + vh + kCacheExtent;

    if (_live.empty())
        _insert(o, anchorBottom, width);

    // Far from every built item: start again at an estimated item.
    {
        const JumpItemRef first = _live.begin()->second;
        const JumpItemRef last = _live.rbegin()->second;
        const double f = _average();
        if (first->bottom > hi && first->index > 0) {
            const int d = first->index;
            const int k = std::clamp(d - 1 - int(std::floor((first->bottom - hi) / f)), 0, d - 1);
            const double top = first->bottom - double(d - 1 - k) * f;
            _dropAll();
            const JumpItemRef seed = _insert(k, 0, width);
            seed->bottom = top - seed->height;
        } else if (last->top() < lo && last->index < n - 1) {
            const int e = last->index;
            const int k = std::clamp(e + 1 + int(std::floor((lo - last->top()) / f)), e + 1, n - 1);
            const double bottom = last->top() + double(k - e - 1) * f;
            _dropAll();
            _insert(k, bottom, width);
        }
    }

    // Build toward both ends of the cache area.
    while (_live.rbegin()->first < n - 1 && _live.rbegin()->second->top() < hi) {
        const JumpItemRef last = _live.rbegin()->second;
        _insert(last->index + 1, last->top(), width);
    }
    while (_live.begin()->first > 0 && _live.begin()->second->bottom > lo) {
        const JumpItemRef first = _live.begin()->second;
        const JumpItemRef made = _insert(first->index - 1, 0, width);
        made->bottom = first->bottom - made->height;
    }
    // Drop what left it.
    while (_live.size() > 1 && _live.begin()->second->top() < lo)
        _drop(_live.begin());
    while (_live.size() > 1 && _live.rbegin()->second->bottom > hi)
        _drop(std::prev(_live.end()));

    // The anchor item sits where it belongs; an estimate that put items on the wrong side of it
    // is moved, and the pixels with it, so that nothing on screen moves.
    const JumpItemRef first = _live.begin()->second;
    const JumpItemRef last = _live.rbegin()->second;
    const double f = _average();
    double shift = 0;
    if (first->index <= o && o <= last->index) {
        shift = anchorBottom - _live[o]->bottom;
    } else if (first->index > o && first->bottom < anchorBottom) {
        shift = anchorBottom + double(first->index - o) * f - first->bottom;
    } else if (last->index < o && last->top() > anchorBottom) {
        shift = anchorBottom - double(o - 1 - last->index) * f - last->top();
    }
    if (std::abs(shift) > 1e-6) {
        for (auto &[index, item] : _live)
            item->bottom += shift;
        if (!atNewestEnd)
            _pixels += shift;
        return true;
    }

    // Extents: exact where the end items are built, estimated elsewhere.
    const double contentTop = last->top() + _extentOf(last->index + 1, n, f) + _insets.top;
    const double contentBottom = first->bottom - _extentOf(0, first->index, f) - _insets.bottom;
    Extents now;
    now.min = _origin ? std::min(0.0, contentBottom) : 0.0;
    now.max = std::max(0.0, contentTop - vh);
    if (now != _extents) {
        const Extents old = _extents;
        _extents = now;
        if (_dimensionsHook && _laidOut) {
            if (const std::optional<double> corrected = _dimensionsHook(old, now, _pixels);
                corrected && std::abs(*corrected - _pixels) > 1e-6) {
                _pixels = *corrected;
                return true;
            }
        }
    }
    return false;
}

void JumpListView::_syncBar()
{
    QScrollBar *bar = verticalScrollBar();
    _settingBar = true;
    bar->setRange(int(std::floor(_extents.min)), int(std::ceil(std::max(_extents.min, _extents.max))));
    bar->setPageStep(std::max(1, viewport()->height()));
    bar->setValue(int(std::lround(_pixels)));
    _settingBar = false;
}

void JumpListView::_notify()
{
    emit scrolled();
}

void JumpListView::_setPixels(double pixels, bool notify)
{
    const bool moved = std::abs(pixels - _pixels) > 1e-9;
    _pixels = pixels;
    _layout();
    viewport()->update();
    if (notify && moved)
        _notify();
}

void JumpListView::jumpTo(double pixels)
{
    ++_moveSerial;
    _setPixels(pixels, true);
}

void JumpListView::correctPixels(double pixels)
{
    _setPixels(pixels, false);
}

QCoro::Task<> JumpListView::animateTo(double pixels, int ms, bool cubic)
{
    if (ms <= 0) {
        jumpTo(pixels);
        co_return;
    }
    const quint64 serial = ++_moveSerial;
    const double from = _pixels;
    Clock &clock = Clock::current();
    const qint64 start = clock.nowMs();
    QPointer<JumpListView> self(this);
    for (;;) {
        co_await sleepFor(kJumpFrameMs, &clock);
        if (!self || self->_moveSerial != serial)
            co_return;
        const double t = std::clamp(double(clock.nowMs() - start) / ms, 0.0, 1.0);
        const double rest = 1.0 - t;
        const double eased = cubic ? 1.0 - rest * rest * rest : 1.0 - rest * rest;
        self->_setPixels(from + (pixels - from) * eased, true);
        if (t >= 1.0)
            co_return;
    }
}

QCoro::Task<> JumpListView::ensureVisible(JumpItemRef item, double alignment, int ms)
{
    if (!item || !item->mounted)
        co_return;
    if (_dirty)
        _layout();
    const double vh = viewportHeight();
    // alignment 0 puts the item's top at the viewport's top, 1 its bottom at the bottom.
    const double target = item->bottom - (vh - item->height) * (1.0 - alignment);
    const double clamped = std::clamp(target, _extents.min, std::max(_extents.min, _extents.max));
    co_await animateTo(clamped, ms, true);
}

JumpItemRef JumpListView::firstLaidOut() const
{
    return _live.empty() ? nullptr : _live.begin()->second;
}

JumpItemRef JumpListView::lastLaidOut() const
{
    return _live.empty() ? nullptr : _live.rbegin()->second;
}

JumpItemRef JumpListView::itemAt(int index) const
{
    const auto found = _live.find(index);
    return found == _live.end() ? nullptr : found->second;
}

std::optional<QRectF> JumpListView::globalRectOf(const JumpListItem &item) const
{
    if (!item.mounted || !_laidOut)
        return std::nullopt;
    const double vh = viewport()->height();
    const double y = vh - (item.top() - _pixels);
    const QPointF origin = viewport()->mapToGlobal(QPointF(_insets.left, y));
    return QRectF(origin, QSizeF(std::max(0, viewport()->width() - _insets.left - _insets.right), item.height));
}

QRectF JumpListView::viewportGlobalRect() const
{
    return QRectF(viewport()->mapToGlobal(QPointF(0, 0)), QSizeF(viewport()->size()));
}

JumpItemRef JumpListView::itemAtPoint(QPoint point) const
{
    const double vh = viewport()->height();
    const double offset = _pixels + (vh - point.y());
    for (const auto &[index, item] : _live)
        if (offset >= item->bottom && offset < item->top())
            return item;
    return nullptr;
}

void JumpListView::wheelBy(double dy)
{
    jumpTo(std::clamp(_pixels + dy, _extents.min, std::max(_extents.min, _extents.max)));
}

void JumpListView::paintEvent(QPaintEvent *event)
{
    if (_shownBefore) {
        // Painted before the layout that would have found what changed: all of it is painted again.
        _shownBefore.reset();
        viewport()->update();
    }
    if (_dirty || !_laidOut)
        _layout();
    QPainter painter(viewport());
    const QRect exposed = event->rect();
    const QRect visible = viewport()->rect();
    if (_back)
        _back(painter, exposed);
    else if (_fill)
        painter.fillRect(exposed, QColor::fromRgba(DozPalette::of(this).*_fill));
    for (const auto &[index, item] : _live) {
        const QRect rect = _screenRect(*item);
        // Items outside the viewport are told their place too (nothing shows of them): a source that
        // lays a widget out where its item is painted moves it away instead of leaving it standing.
        if (!rect.intersects(exposed) && rect.intersects(visible))
            continue;
        painter.save();
        _source->paintAt(index, painter, rect);
        painter.restore();
    }
}

void JumpListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    _layout();
}

void JumpListView::wheelEvent(QWheelEvent *event)
{
    const QPoint pixelsDelta = event->pixelDelta();
    const double dy = !pixelsDelta.isNull() ? pixelsDelta.y()
                                            : double(event->angleDelta().y()) / 120.0 * double(kWheelStep);
    if (dy == 0) {
        event->ignore();
        return;
    }
    ++_moveSerial;
    wheelBy(dy);
    event->accept();
}

void JumpListView::scrollContentsBy(int, int)
{
    if (_settingBar)
        return;
    jumpTo(verticalScrollBar()->value());
}

bool JumpListView::viewportEvent(QEvent *event)
{
    // Wheel events reach wheelEvent; the rest as a scroll area handles them.
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace doz
