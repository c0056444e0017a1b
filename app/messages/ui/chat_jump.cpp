/*
 * Locates message rows in a scrolling list whose distant rows may not be built, and scrolls to
 * them by estimating, waiting a frame and looking again. Plain rows are found through marks, and
 * segments of long texts through a second table that the derived controller consults first. The
 * work is done by coroutines that share two guards: a weak life token, tested after a wait before
 * members are touched, and a ticket that each reveal raises so that older work gives up. The
 * target must be set before a reveal. For an anchor correction, topOf should be called before rows
 * are added, since it also records which segment was measured.
 */
#include "messages/ui/chat_jump.h"

#include "widgets/frame_clock.h"

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// Keeps a depth counter raised while a step runs, however it ends, unless the owner went first.
class DepthRaise {
public:
    // The counter is held by reference, so the destructor may touch it only while the life token
    // shows that its owner still exists. Copying is deleted because a copy would lower the counter
    // twice for one raise.
    DepthRaise(int &depth, std::weak_ptr<int> life) : _depth(depth), _life(std::move(life)) { ++_depth; }
    ~DepthRaise()
    {
        if (!_life.expired())
            --_depth;
    }
    DepthRaise(const DepthRaise &) = delete;
    DepthRaise &operator=(const DepthRaise &) = delete;

private:
    int &_depth;
    std::weak_ptr<int> _life;
};

} // namespace

// ---- JumpMark ------------------------------------------------------------------------------------

JumpMark::JumpMark(ChatJump *jump, QList<qint64> ids, std::weak_ptr<JumpListItem> row)
    : _jump(jump), _ids(std::move(ids)), _row(std::move(row))
{
    if (_jump)
        _jump->_addMark(this);
}

JumpMark::~JumpMark()
{
    if (_jump)
        _jump->_removeMark(this);
}

void JumpMark::setJump(ChatJump *jump)
{
    // Returning early for the same controller keeps the mark's place in the insertion order.
    // Passing null detaches the mark without a new home.
    if (jump == _jump)
        return;
    if (_jump)
        _jump->_removeMark(this);
    _jump = jump;
    if (_jump)
        _jump->_addMark(this);
}

JumpItemRef JumpMark::row() const
{
    // A row object can outlive its time in the list, so being alive is not enough: an unmounted
    // row is reported as null.
    JumpItemRef row = _row.lock();
    return row && row->mounted ? row : nullptr;
}

// ---- ChatJump ------------------------------------------------------------------------------------

ChatJump::ChatJump(JumpListView *list) : _list(list) {}

ChatJump::~ChatJump()
{
    // The timer's callback captures this, so it must not fire once destruction has begun.
    _flashTimer.cancel();
    for (JumpMark *mark : _jumpMarks)
        mark->setJump(nullptr);
}

void ChatJump::_addMark(JumpMark *mark)
{
    _jumpMarks.push_back(mark);
}

void ChatJump::_removeMark(JumpMark *mark)
{
    // Removing a mark that is not in the list changes nothing.
    _jumpMarks.erase(std::remove(_jumpMarks.begin(), _jumpMarks.end(), mark), _jumpMarks.end());
}

JumpItemRef ChatJump::_markedRow(qint64 id) const
{
    // A mark whose row is gone or unmounted is passed over rather than ending the search, so a
    // later mark carrying the same id can still answer.
    for (const JumpMark *mark : _jumpMarks)
        if (mark->ids().contains(id))
            if (JumpItemRef row = mark->row())
                return row;
    return nullptr;
}

JumpItemRef ChatJump::contextOf(qint64 id) const
{
    return _markedRow(id);
}

std::optional<double> ChatJump::topOf(qint64 id)
{
    // contextOf is virtual, so in the derived controller this measures the segment chosen by its
    // lookup, not always the first.
    const JumpItemRef row = contextOf(id);
    if (!row || !_list)
        return std::nullopt;
    const std::optional<QRectF> rect = _list->globalRectOf(*row);
    if (!rect)
        return std::nullopt;
    return rect->top();
}

bool ChatJump::inView(qint64 id, double bottomInset, double topInset)
{
    const JumpItemRef row = contextOf(id);
    if (!row || !_list || !_list->hasPosition())
        return false;
    const std::optional<QRectF> rect = _list->globalRectOf(*row);
    if (!rect)
        return false;
    const QRectF viewport = _list->viewportGlobalRect();
    const double upper = viewport.top() + topInset;
    const double lower = viewport.bottom() - bottomInset;
    // Insets that use up the whole viewport leave no band in which a row could be seen.
    if (lower - upper <= 0)
        return false;
    // A row taller than the free band can never fit inside it, so any overlap counts as in view.
    // Otherwise the row would be reported as hidden however it was scrolled.
    if (rect->height() > lower - upper)
        return rect->bottom() > upper && rect->top() < lower && rect->right() > viewport.left()
               && rect->left() < viewport.right();
    // A shorter row must fit entirely, with one unit of tolerance for rounding. With a band from
    // 100 to 700, a row from 99 to 400 is in view and one from 98 to 400 is not.
    return rect->top() >= upper - 1 && rect->bottom() <= lower + 1;
}

QList<qint64> ChatJump::visibleIds(double topInset, double bottomInset) const
{
    QList<qint64> ids;
    if (!_list || !_list->hasPosition())
        return ids;
    const QRectF viewport = _list->viewportGlobalRect();
    for (const JumpMark *mark : _jumpMarks) {
        const JumpItemRef row = mark->row();
        if (!row)
            continue;
        const std::optional<QRectF> rect = _list->globalRectOf(*row);
        if (!rect)
            continue;
        // Partial overlap is enough here, unlike inView, and a visible row contributes all of its
        // ids. A row that merely touches an edge of the band is left out.
        if (rect->top() + rect->height() > viewport.top() + topInset
            && rect->top() < viewport.top() + viewport.height() - bottomInset)
            ids += mark->ids();
    }
    return ids;
}

std::optional<double> ChatJump::_offsetOf(int i) const
{
    if (!_list)
        return std::nullopt;
    const JumpItemRef first = _list->firstLaidOut();
    const JumpItemRef last = _list->lastLaidOut();
    if (!first || !last)
        return std::nullopt;
    const int d = first->index;
    const int e = last->index;
    const double b = first->bottom;
    const double c = last->bottom;
    // The average height of the laid-out rows stands in for the unknown ones. With rows 10 to 19
    // spanning offsets 1000 to 2000, f is 100; index 5 then starts at 500, index 25 at 2500. In a
    // viewport 600 high the centring offsets are 250 and 2250.
    const double f = (c + last->height - b) / double(e - d + 1);
    double start;
    if (i < d)
        start = b - double(d - i) * f;
    else if (i > e)
        start = c + last->height + double(i - e - 1) * f;
    else
        return std::nullopt;
    // Offsets here are the list's own scroll offsets, so the sliver's offset drops out.
    return start + f / 2 - _list->viewportHeight() / 2;
}

QCoro::Task<bool> ChatJump::_build(qint64 id, int i, int n, int ticket)
{
    // The token is copied into the coroutine's own frame because members can no longer be read
    // once the controller is destroyed. For the same reason the lambda tests life before it reads
    // the ticket.
    const std::weak_ptr<int> life = _life;
    // Still current while the controller lives and no other reveal or correction started.
    auto stillCurrent = [this, life, ticket] { return !life.expired() && _revealTicket == ticket; };
    // Each jump lays out rows nearer the goal, which improves the average for the next estimate.
    // The limit ends the search for a row that never appears.
    for (int attempt = 0; attempt < kBuildAttempts; ++attempt) {
        if (!stillCurrent())
            co_return false;
        if (_contextOfSegment(id, _lookupSegment(id)))
            co_return true;
        if (!_list || !_list->hasPosition())
            co_return false;
        const double vh = _list->viewportHeight();
        const double max = _list->maxExtent();
        // Without a laid-out neighbour to measure from, rows are assumed equally tall over the
        // whole content. With max 9400, vh 600 and n 100, each is 100 high, so index 40 gives 4000
        // - 300 = 3700. An empty list divides by 1 instead of 0.
        const double estimate = _offsetOf(i).value_or((max + vh) / double(n == 0 ? 1 : n) * double(i) - vh / 2);
        _list->jumpTo(std::clamp(estimate, 0.0, std::max(0.0, max)));
        // The jump only takes effect on the rows once a frame has been laid out, so looking again
        // before that would find the old ones.
        co_await endOfFrame();
        if (life.expired())
            co_return false;
    }
    co_return contextOf(id) != nullptr;
}

QCoro::Task<bool> ChatJump::reveal(int n, int i, bool instant, double, double)
{
    const std::weak_ptr<int> life = _life;
    // Raising the ticket comes before the target check, so even a reveal without a target makes a
    // running one stop.
    const int ticket = ++_revealTicket;
    auto still = [this, life, ticket] { return !life.expired() && _revealTicket == ticket; };
    if (!target)
        co_return false;
    const bool built = co_await _build(*target, i, n, ticket);
    if (!built || !still())
        co_return false;
    const JumpItemRef row = contextOf(*target);
    if (!row || !_list)
        co_return false;
    // The insets the conversation passes are 0: the centre of the viewport is the centre.
    co_await _list->ensureVisible(row, 0.5, instant ? 0 : kRevealMs);
    // The scroll may have taken many frames, so a reveal that was overtaken during it reports
    // false although its row was found.
    co_return still();
}

QCoro::Task<> ChatJump::keepAnchor(qint64 id, int added, int ticket, int n, int i, double top)
{
    const std::weak_ptr<int> life = _life;
    // The ticket is only compared, not raised: a correction yields to a reveal that started after
    // the caller took its ticket, and does not cancel one itself.
    if (!_list || !_list->hasPosition() || _revealTicket != ticket)
        co_return;
    _list->jumpTo(_list->pixels());
    const double vh = _list->viewportHeight();
    // A first guess from the average row height, dividing by the count without the added rows.
    // With extent 9400, viewport 600, n 102 and added 2, a row is 100 high and the position shifts
    // by 200.
    const double perRow = (_list->maxExtent() + vh) / double(std::max(1, n - added));
    _list->correctPixels(_list->pixels() + perRow * double(added));
    co_await endOfFrame();
    if (life.expired())
        co_return;
    const bool built = co_await _build(id, i, n, ticket);
    if (life.expired() || !built || !_list)
        co_return;
    // The guess is then replaced by a measurement. A wanted top of 300 and a measured one of 340
    // change the position by -40; a larger position means a lower row on screen.
    if (const std::optional<double> measured = topOf(id))
        _list->jumpTo(_list->pixels() + top - *measured);
}

void ChatJump::flashNow(qint64 id, bool reducedMotion)
{
    _flashTimer.cancel();
    // A fresh serial lets a second flash of the same message be told from the first, so that its
    // fade starts over.
    ++_flashSerial;
    _flash = FlashMark{id, _flashSerial};
    emit flashChanged();
    _flashTimer.start(reducedMotion ? kReducedFlashMs : kFlashMs, [this] {
        _flash.reset();
        emit flashChanged();
    });
}

void ChatJump::stopFlash()
{
    _flashTimer.cancel();
    // Without a running flash no signal is sent, so listeners hear of an end only when there was
    // something to end.
    if (!_flash)
        return;
    _flash.reset();
    emit flashChanged();
}

// ---- RowJump -------------------------------------------------------------------------------------

RowJump::RowJump(JumpListView *list, PrepareRow prepareRow, std::function<bool()> hasOrigin)
    : ChatJump(list), _prepareRow(std::move(prepareRow)), _hasOrigin(std::move(hasOrigin))
{
}

void RowJump::registerSegment(qint64 id, int segment, std::weak_ptr<JumpListItem> row)
{
    // Registering a segment again replaces its row, so a rebuilt row takes over from the old one.
    for (auto &[message, rows] : _segmentRows)
        if (message == id) {
            rows[segment] = std::move(row);
            return;
        }
    _segmentRows.push_back({id, {{segment, std::move(row)}}});
}

void RowJump::unregisterSegment(qint64 id, int segment, const JumpListItem *row)
{
    for (auto it = _segmentRows.begin(); it != _segmentRows.end(); ++it) {
        if (it->first != id)
            continue;
        // A new row may register before the old one unregisters. Comparing the pointers keeps the
        // late call of the old row from erasing its successor; an entry whose row has expired is
        // removed whoever asks.
        const auto found = it->second.find(segment);
        if (found != it->second.end()) {
            const JumpItemRef held = found->second.lock();
            // Only the entry's own row removes it.
            if (!held || held.get() == row)
                it->second.erase(found);
        }
        // Dropping the emptied message keeps the table free of ids without segments. The iterator
        // is invalid after the erase, which is why the function returns at once.
        if (it->second.empty())
            _segmentRows.erase(it);
        return;
    }
}

JumpItemRef RowJump::contextOfSegment(qint64 id, int segment) const
{
    for (const auto &[message, rows] : _segmentRows) {
        if (message != id)
            continue;
        const auto found = rows.find(segment);
        if (found != rows.end())
            if (JumpItemRef row = found->second.lock(); row && row->mounted)
                return row;
        break;
    }
    // Plain rows live in the marks and count as segment 0. A higher segment has no such fallback
    // and gives null.
    return segment == 0 ? ChatJump::contextOf(id) : nullptr;
}

int RowJump::_visibleSegment(qint64 id) const
{
    for (const auto &[message, rows] : _segmentRows) {
        if (message != id)
            continue;
        if (rows.empty())
            return 0;
        if (_list && _list->hasPosition()) {
            const QRectF viewport = _list->viewportGlobalRect();
            std::optional<int> best;
            double bestDistance = 0;
            for (const auto &[segment, weak] : rows) {
                const JumpItemRef row = weak.lock();
                if (!row || !row->mounted)
                    continue;
                const std::optional<QRectF> rect = _list->globalRectOf(*row);
                if (!rect)
                    continue;
                const double distance = std::abs(rect->center().y() - viewport.center().y());
                // The segment whose centre is nearest the viewport's centre wins. With the
                // viewport centred at 400, a segment centred at 600 beats one at 100. The strict
                // comparison leaves a tie to the lower segment, as the map iterates in ascending
                // order.
                if (!best || distance < bestDistance) {
                    best = segment;
                    bestDistance = distance;
                }
            }
            if (best)
                return *best;
        }
        // With nothing mounted or measurable, the lowest registered segment is used.
        return rows.begin()->first;
    }
    return 0;
}

int RowJump::_lookupSegment(qint64 id) const
{
    // The order is a priority: a first-segment lookup overrides a pin, and a pin overrides what
    // happens to be visible now.
    if (_firstSegmentDepth > 0)
        return 0;
    if (const auto pinned = _pinnedSegments.constFind(id); pinned != _pinnedSegments.cend())
        return *pinned;
    return _visibleSegment(id);
}

JumpItemRef RowJump::contextOf(qint64 id) const
{
    return contextOfSegment(id, _lookupSegment(id));
}

int RowJump::anchorSegment(qint64 id) const
{
    if (const auto found = _anchorSegments.constFind(id); found != _anchorSegments.cend())
        return *found;
    return _visibleSegment(id);
}

std::optional<double> RowJump::topOf(qint64 id)
{
    // Records which segment this measurement is about, so that a later keepAnchor puts back the
    // same one even if another has moved to the centre since.
    _anchorSegments.insert(id, _visibleSegment(id));
    return ChatJump::topOf(id);
}

bool RowJump::inView(qint64 id, double bottomInset, double topInset)
{
    // The raised depth makes the lookup inside the base method use segment 0, so a long text is in
    // view only when its beginning is.
    DepthRaise raise(_firstSegmentDepth, _life);
    return ChatJump::inView(id, bottomInset, topInset);
}

bool RowJump::_visible(const JumpListItem &row, double topInset, double bottomInset) const
{
    // The caller must have checked that the list exists.
    const std::optional<QRectF> rect = _list->globalRectOf(row);
    if (!rect)
        return false;
    const QRectF viewport = _list->viewportGlobalRect();
    return rect->top() + rect->height() > viewport.top() + topInset
           && rect->top() < viewport.top() + viewport.height() - bottomInset;
}

QList<qint64> RowJump::visibleIds(double topInset, double bottomInset) const
{
    QList<qint64> ids = ChatJump::visibleIds(topInset, bottomInset);
    if (!_list || !_list->hasPosition())
        return ids;
    // A long text is added once, as soon as one of its segments shows. Ids already found through
    // marks are skipped, so the two tables do not report a message twice.
    for (const auto &[message, rows] : _segmentRows) {
        if (ids.contains(message))
            continue;
        for (const auto &[segment, weak] : rows) {
            const JumpItemRef row = weak.lock();
            if (row && row->mounted && _visible(*row, topInset, bottomInset)) {
                ids.append(message);
                break;
            }
        }
    }
    return ids;
}

QCoro::Task<bool> RowJump::reveal(int n, int i, bool instant, double bottomInset, double topInset)
{
    const std::weak_ptr<int> life = _life;
    // The guard lives in the coroutine's frame and stays raised across the awaits. It is a
    // counter, not a flag, because a second reveal can begin while the first is suspended.
    DepthRaise raise(_firstSegmentDepth, life);
    if (target) {
        co_await _prepareRow(*target, 0);
        if (life.expired())
            co_return false;
    }
    // The target is public and may change during the waits, so the later steps compare it with
    // this copy.
    const std::optional<qint64> revealed = target;
    bool first = false;
    if (target)
        for (const auto &[message, rows] : _segmentRows)
            if (message == *target) {
                const auto found = rows.find(0);
                const JumpItemRef row = found == rows.end() ? nullptr : found->second.lock();
                // True only when the target is a long text whose first segment is mounted; a plain
                // row leaves it false and ends with the base reveal.
                first = row && row->mounted;
            }
    // A long text is jumped to without animation, since its centred position is replaced below by
    // one aligned to the top.
    const bool ok = co_await ChatJump::reveal(n, i, instant || first, bottomInset, topInset);
    if (life.expired())
        co_return false;
    if (!ok || !first || target != revealed)
        co_return ok;
    co_await endOfFrame();
    if (life.expired() || target != revealed || !_list || !_list->hasPosition())
        co_return false;
    // A long text shows from its beginning: its first segment's top at the viewport's top.
    if (const JumpItemRef row = contextOfSegment(*revealed, 0))
        if (const std::optional<QRectF> rect = _list->globalRectOf(*row)) {
            // With the viewport's top at 100, no inset, the segment's top at 350 and the position
            // at 2000, the goal is 1750. Clamping keeps it within the scroll range near either end
            // of the list.
            const double to = _list->viewportGlobalRect().top() + topInset - rect->top() + _list->pixels();
            _list->jumpTo(std::clamp(to, _list->minExtent(), std::max(_list->minExtent(), _list->maxExtent())));
        }
    co_return target == revealed;
}

QCoro::Task<> RowJump::keepAnchor(qint64 id, int added, int ticket, int n, int i, double top)
{
    const std::weak_ptr<int> life = _life;
    const int segment = anchorSegment(id);
    // Pinning makes the lookups during the correction resolve to the measured segment, although
    // scrolling changes which one is nearest the centre.
    _pinnedSegments.insert(id, segment);
    struct Unpin {
        RowJump *jump;
        std::weak_ptr<int> life;
        qint64 id;
        int segment;
        ~Unpin()
        {
            // The destructor runs on every way out of the coroutine. It leaves a pin that now
            // names a different segment, which belongs to a newer correction.
            if (!life.expired() && jump->_pinnedSegments.value(id, -1) == segment)
                jump->_pinnedSegments.remove(id);
        }
    } unpin{this, life, id, segment};

    if (!_hasOrigin()) {
        co_await ChatJump::keepAnchor(id, added, ticket, n, i, top);
        co_return;
    }
    // Rows added below the origin row do not move the rows above it: only measure and mend.
    if (!_list || !_list->hasPosition() || _revealTicket != ticket)
        co_return;
    _list->jumpTo(_list->pixels());
    co_await endOfFrame();
    if (life.expired() || _revealTicket != ticket)
        co_return;
    co_await _prepareRow(id, segment);
    if (life.expired() || _revealTicket != ticket || !_list || !_list->hasPosition())
        co_return;
    // The base version is called directly because the override would record a new anchor segment
    // in the middle of the correction.
    if (const std::optional<double> measured = ChatJump::topOf(id))
        _list->jumpTo(_list->pixels() + top - *measured);
}

// ---- FlashHighlight ------------------------------------------------------------------------------

void FlashHighlight::update(bool flashing, int serial, bool reducedMotion)
{
    _reduced = reducedMotion;
    _flashing = flashing;
    // Forgetting the serial and start time lets the next flash begin at full strength.
    if (!flashing) {
        _lastSerial.reset();
        _startMs.reset();
        return;
    }
    // Repeated updates with the same serial keep the start time, so repainting does not restart
    // the fade. Under reduced motion no start time is taken.
    if (!reducedMotion && _lastSerial != serial) {
        _lastSerial = serial;
        _startMs = Clock::current().nowMs();
    }
}

double FlashHighlight::opacity() const
{
    if (!_flashing)
        return 0;
    if (_reduced || !_startMs)
        return 0.7;
    // After 400 ms the value is 400 / 1600 = 0.25 and the opacity 0.7 * 0.75 = 0.525. Clamping
    // holds it at 0 if the row is still flashing after the fade.
    const double value = std::clamp(double(Clock::current().nowMs() - *_startMs) / double(ChatJump::kFlashMs), 0.0,
                                    1.0);
    return 0.7 * (1.0 - value);
}

bool FlashHighlight::animating() const
{
    // The reduced form has a constant opacity and needs no further frames, so it does not count as
    // animating.
    return _flashing && !_reduced && _startMs && Clock::current().nowMs() - *_startMs < ChatJump::kFlashMs;
}

} // namespace doz
