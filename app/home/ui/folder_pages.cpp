/*
 * Lays child widgets side by side, one viewport width apart, and slides them to a fractional
 * offset. While a move runs, page() works that offset out from the clock; otherwise it returns the
 * stored one. place() turns it into geometries, makes widgets on first view and emits moved. A
 * move holds two clock entries, one for frames and one for its end, which stop() and finish() both
 * clear.
 */
#include "home/ui/folder_pages.h"

#include "engine/clock.h"
#include "widgets/controls/motion.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {
constexpr qint64 kPageFrameMs = 16;
} // namespace

FolderPages::FolderPages(int count, double startPage, std::function<QWidget *(int)> make, QWidget *parent)
    : QWidget(parent), _count(std::max(1, count)), _page(startPage), _make(std::move(make))
{
    setObjectName(QStringLiteral("folder-pages"));
    _widgets.resize(_count);
    _page = std::clamp(_page, 0.0, double(_count - 1));
}

FolderPages::~FolderPages()
{
    stop();
}

double FolderPages::page() const
{
    if (!_timer)
        return _page;
    // At 140 of 280 ms t is 0.5 and the curve gives 0.875, so a move from 0 to 2 stands at 1.75.
    const double t = std::clamp(double(Clock::current().nowMs() - _startMs) / double(kMoveMs), 0.0, 1.0);
    return _from + (_to - _from) * easeOutCubic(t);
}

void FolderPages::jumpTo(double page)
{
    stop();
    _page = std::clamp(page, 0.0, double(_count - 1));
    place();
}

void FolderPages::animateTo(int page)
{
    const double from = this->page();
    stop();
    _page = from;
    _from = from;
    _to = std::clamp(double(page), 0.0, double(_count - 1));
    _startMs = Clock::current().nowMs();
    _timer = Clock::current().repeating(kPageFrameMs, this, [this] { place(); });
    _end = Clock::current().singleShot(kMoveMs, this, [this] { finish(); });
    place();
}

void FolderPages::stop()
{
    if (!_timer)
        return;
    // Read before _timer is cleared, since page() returns the old _page afterwards.
    _page = page();
    Clock::current().cancel(std::exchange(_timer, 0));
    Clock::current().cancel(std::exchange(_end, 0));
}

void FolderPages::finish()
{
    // lands exactly on the page when the time is up, whatever the frames did
    Clock::current().cancel(std::exchange(_timer, 0));
    _end = 0;
    // With _timer already zero, place() takes this stored value instead of the curve.
    _page = _to;
    place();
    emit arrived(int(_to));
}

QWidget *FolderPages::pageWidget(int index) const
{
    return index >= 0 && index < _widgets.size() ? _widgets.at(index).data() : nullptr;
}

void FolderPages::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void FolderPages::place()
{
    const int w = width();
    const int h = height();
    const double at = page();
    for (int i = 0; i < _count; ++i) {
        // a page is made once any part of it comes into view, and kept from then on
        const bool inView = std::abs(double(i) - at) < 1.0;
        QWidget *widget = _widgets.at(i);
        if (!widget && inView && _make) {
            widget = _make(i);
            if (widget) {
                widget->setParent(this);
                _widgets[i] = widget;
            }
        }
        if (!widget)
            continue;
        // At offset 1.25 and width 400, page 1 sits at -100 and page 2 at 300.
        widget->setGeometry(int(std::lround((double(i) - at) * w)), 0, w, h);
        widget->setVisible(inView);
    }
    emit moved();
}

} // namespace doz
