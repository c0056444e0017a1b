// Keeping the reader's place while the rows change under it: the origin row moves to another
// visible row when its own goes or is cut anew, the oldest visible row stays put while newer
// messages arrive, and a chosen row stays put while deleted rows shrink away.

#include "messages/ui/message_list.h"

#include "base/detach.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/store_binding.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "messages/ui/segment_list.h"

#include <QEasingCurve>

#include <algorithm>
#include <utility>
#include <cmath>
#include <limits>

namespace doz {

namespace {

// A text of exactly kLongTextUnits still counts as short.
bool tooShort(const ChatMessage &message)
{
    return message.text.size() <= kLongTextUnits;
}

} // namespace

// Asks the store binding each time and keeps no copy, so a callback that runs later sees whether
// the message is still vanishing by then.
bool ChatMessageList::_vanishing(qint64 id) const
{
    return _state.storeBinding().isVanishing(_chatId, id);
}

// The binding's vanishing keys cover several chats, so they are scanned for the first one that
// belongs to this list.
bool ChatMessageList::_chatVanishing() const
{
    for (const auto &[chat, id] : _state.storeBinding().vanishingKeys())
        if (chat == _chatId)
            return true;
    return false;
}

// Runs while _rows still holds the last build and the window already holds the new messages; all
// the steps compare these two. The origin row is settled first, then the anchor for vanishing
// rows, then the one for live messages.
void ChatMessageList::_anchor()
{
    if (!_view || !_view->hasPosition())
        return;
    const QList<ChatMessage> &window = _state.chatsState().window(_chatId);
    // The rows of the last build: a retarget below builds the rows again.
    const QList<MessageRow> previous = _rows;
    // 0 stands for no rows at all; the follow test below checks previous for emptiness as well.
    const qint64 previousLast = previous.isEmpty() ? 0 : previous.last().messages.last().id;
    if (_listOrigin) {
        const QList<MessageRow> rows = rowsOf(window);
        const MovedSegments moved = _renumberedSegments(window);
        // With moved segments given, a failed search leaves the origin as it was, so the checks
        // below still have to judge it.
        if (!moved.isEmpty() && !_opening && jump().firstSegmentDepth() == 0)
            _retargetListOrigin(rows, &moved);
        // Read again, because the retarget above may have put another row in its place.
        if (_listOrigin) {
            const auto [id, seg] = *_listOrigin;
            if (_vanishing(id) || _positionOf(rows, id, seg) < 0) {
                _retargetListOrigin(rows);
            } else if (!_opening && !_loadingNewer && jump().firstSegmentDepth() == 0 && _atEnd() && !window.isEmpty()
                       && !previous.isEmpty() && window.last().id > previousLast) {
                // At the newest end the list follows new messages again (a newer page keeps its
                // anchor row instead).
                _resetListOrigin();
            }
        }
    }
    // The anchor outlives this update when nothing vanishes any more, since _recalledHeight
    // corrects nothing without one. It is dropped after the frame, and only if no new vanishing
    // began in the meantime.
    _rememberRecallAnchor();
    if (_recallAnchor && !_chatVanishing()) {
        QPointer<ChatMessageList> self(this);
        FrameClock::instance().afterFrame(this, [self] {
            if (self && !self->_chatVanishing())
                self->_recallAnchor.reset();
        });
    }
    // Takes the copy of the old rows, not _rows, which a retarget above may already have rebuilt.
    _keepLiveAnchor(window, previous);
}

// Finds segments that start at the same text offset with the same text but under another index.
// Say the old segments are 100, 100 and 100 units long and the new ones 50, 50, 100 and 100: the
// new segment 2 starts at 100, where the old segment 1 started, so if their texts match the
// message is reported. One such segment is enough.
ChatMessageList::MovedSegments ChatMessageList::_renumberedSegments(const QList<ChatMessage> &window) const
{
    MovedSegments moved;
    // An equal stamp means the rows were built from this very state of the window, so nothing can
    // have moved.
    if (_rowsBuilt && _stampOf(window) == _builtStamp)
        return moved;
    // Told what changed, only the changed messages are compared, found from the newest end.
    QHash<qint64, const ChatMessage *> before;
    QList<const ChatMessage *> now;
    if (_touchedAll) {
        // A message cut into segments stands in several rows; a later insert just replaces the
        // pointer under the same id. The pointers lead into _rows and the window, so neither may
        // change while they are in use.
        for (const MessageRow &row : _rows)
            for (const ChatMessage &message : row.messages)
                before.insert(message.id, &message);
        for (const ChatMessage &message : window)
            now.append(&message);
    } else {
        for (const qint64 id : _touched) {
            const auto isIt = [id](const ChatMessage &m) { return m.id == id; };
            const auto fresh = std::find_if(window.crbegin(), window.crend(), isIt);
            // Only long texts are cut into segments.
            if (fresh == window.crend() || tooShort(*fresh) || fresh->file || fresh->card)
                continue;
            for (auto row = _rows.crbegin(); row != _rows.crend(); ++row)
                if (const auto old = std::find_if(row->messages.cbegin(), row->messages.cend(), isIt);
                    old != row->messages.cend()) {
                    before.insert(id, &*old);
                    now.append(&*fresh);
                    break;
                }
        }
    }
    for (const ChatMessage *fresh : std::as_const(now)) {
        const ChatMessage &message = *fresh;
        const ChatMessage *old = before.value(message.id);
        if (!old || old->text == message.text || tooShort(*old) || tooShort(message) || message.file || message.card)
            continue;
        const QStringList oldSegments = segmentsFor(*old)->segments();
        const QStringList newSegments = segmentsFor(message)->segments();
        // An edit that leaves the number of segments as it was is not treated as renumbering.
        if (oldSegments.size() == newSegments.size())
            continue;
        // Old segments by the offset at which they start: their index and their text.
        QHash<qsizetype, std::pair<int, QString>> starts;
        qsizetype offset = 0;
        for (int i = 0; i < oldSegments.size(); ++i) {
            starts.insert(offset, {i, oldSegments[i]});
            offset += oldSegments[i].size();
        }
        offset = 0;
        for (int j = 0; j < newSegments.size(); ++j) {
            const auto found = starts.constFind(offset);
            if (found != starts.cend() && found->first != j && found->second == newSegments[j]) {
                moved.insert(message.id, {oldSegments, newSegments});
                break;
            }
            offset += newSegments[j].size();
        }
    }
    return moved;
}

// Tries the visible messages in turn and takes the first that is not vanishing, has a row in the
// new rows and is laid out now. When none fits, the origin is reset, but only if no moved segments
// were given; with them the old origin stays.
void ChatMessageList::_retargetListOrigin(const QList<MessageRow> &rows, const MovedSegments *movedSegments)
{
    RowJump &rowJump = jump();
    for (const qint64 id : rowJump.visibleIds(0)) {
        if (_vanishing(id))
            continue;
        const int seg = rowJump._visibleSegment(id);
        int newSeg = seg;
        if (movedSegments && movedSegments->contains(id)) {
            const auto &[oldSegments, newSegments] = *movedSegments->constFind(id);
            if (seg >= oldSegments.size())
                continue;
            // Translates the old segment index to the new one by offset and text. With old lengths
            // 100, 100, 100 and new lengths 50, 50, 100, 100, old segment 1 starts at 100 and
            // becomes new segment 2. A segment whose own text changed has no match, and the next
            // visible message is tried.
            qsizetype offset = 0;
            for (int i = 0; i < seg; ++i)
                offset += oldSegments[i].size();
            std::optional<int> found;
            qsizetype start = 0;
            for (int j = 0; j < newSegments.size() && !found; ++j) {
                if (start == offset && newSegments[j] == oldSegments[seg])
                    found = j;
                start += newSegments[j].size();
            }
            if (!found)
                continue;
            newSeg = *found;
        }
        if (_positionOf(rows, id, newSeg) < 0)
            continue;
        // Looks up the old index, since the built rows on screen are still those of the last
        // build; newSeg is only valid in the new rows.
        const JumpItemRef context = rowJump.contextOfSegment(id, seg);
        const std::optional<QRectF> box = context ? _view->globalRectOf(*context) : std::nullopt;
        if (!box)
            continue;
        // The chosen row becomes the origin: its bottom edge is offset 0 and it stays on screen
        // exactly where it is.
        const double pixels = box->bottom() - _view->viewportGlobalRect().bottom();
        // The position had to be measured before this, as _relist replaces the rows. A bottom edge
        // at 700 in a viewport ending at 800 gives pixels -100. Any collected recall correction is
        // dropped, because it was reckoned against the old origin.
        _listOrigin = std::pair(id, newSeg);
        ++_originGeneration;
        _recallCorrection = 0;
        _relist();
        _view->correctPixels(pixels);
        return;
    }
    if (!movedSegments)
        _resetListOrigin();
}

// Holds the oldest visible row at its present top while rows are added at the newest end. It
// stands back at the end of the list, where new messages should show, and while an earlier hold is
// still running.
void ChatMessageList::_keepLiveAnchor(const QList<ChatMessage> &window, const QList<MessageRow> &previous)
{
    if (_opening || _readHeld || _loadingNewer || _atEnd() || window.isEmpty() || previous.isEmpty()
        || _windowDetached())
        return;
    // The newest id must have grown and the oldest must be the same; an older page loaded at the
    // other end would make the row count difference below meaningless.
    if (window.last().id <= previous.last().messages.last().id
        || window.first().id != previous.first().messages.first().id)
        return;
    QList<qint64> visible = jump().visibleIds(0);
    if (visible.isEmpty())
        return;
    std::sort(visible.begin(), visible.end());
    const qint64 anchor = visible.first();
    // Taken before the rows are built again, so it is the place to return to.
    const std::optional<double> top = jump().topOf(anchor);
    if (!top)
        return;
    const QList<MessageRow> rows = rowsOf(window);
    const int oldCount = int(previous.size());
    const int position = _positionOf(rows, anchor, jump().anchorSegment(anchor));
    // A new message that joined an existing row adds no row, and then there is nothing to hold
    // here.
    if (position < 0 || rows.size() <= oldCount)
        return;
    // Set until the correction ends, which keeps a second hold from starting over it.
    _readHeld = true;
    const int typing = _typingRow() ? 1 : 0;
    const int count = int(rows.size());
    QPointer<ChatMessageList> self(this);
    // The list is passed as a parameter, not captured: parameters are copied into the coroutine's
    // frame, while captures would die with the lambda object. The flag is dropped on failure too,
    // or no later message could be held against again. The list may be deleted during the wait,
    // hence the checks.
    auto keep = [](QPointer<ChatMessageList> self, QCoro::Task<> correction) -> QCoro::Task<> {
        try {
            co_await std::move(correction);
        } catch (...) {
            if (self)
                self->_readHeld = false;
            throw;
        }
        if (!self)
            co_return;
        self->_readHeld = false;
        emit self->anchorKept();
    };
    // List indexes count from the newest end, with the typing row first. With 21 rows now, 20
    // before, the anchor at position 12 and a typing row, one row was added, the item count passed
    // is 23 and the anchor's index is 21 - 1 - 12 + 1 = 9.
    detach(keep(self, jump().keepAnchor(anchor, count - oldCount, jump().revealTicket(), count + typing + 1,
                                        count - 1 - position + typing, *top)),
           "keep live anchor");
}

void ChatMessageList::_rememberRecallAnchor()
{
    if (_atEnd() || _opening || !_chatVanishing())
        return;
    // A chosen anchor is kept through the whole shrink and replaced only when it starts vanishing
    // itself.
    if (_recallAnchor && !_vanishing(*_recallAnchor))
        return;
    const QRectF viewport = _view->viewportGlobalRect();
    std::optional<qint64> nearest;
    double best = std::numeric_limits<double>::infinity();
    for (const qint64 id : jump().visibleIds(0)) {
        if (_vanishing(id))
            continue;
        const JumpItemRef row = jump().contextOf(id);
        const std::optional<QRectF> box = row ? _view->globalRectOf(*row) : std::nullopt;
        // A row that is not laid out counts as infinitely far, so it is taken only while nothing
        // else has been found.
        const double distance = box ? std::abs(box->center().y() - viewport.center().y())
                                    : std::numeric_limits<double>::infinity();
        if (!nearest || distance < best) {
            nearest = id;
            best = distance;
        }
    }
    if (nearest) {
        _recallAnchor = nearest;
        // The ticket ties the anchor to the present reveal; once it differs, _recalledHeight stops
        // correcting.
        _recallGeneration = jump().revealTicket();
    }
}

// Only adds up what is owed: several rows may shrink in one layout, and _takeRecallCorrection
// collects the sum.
void ChatMessageList::_recalledHeight(const MessageRow &row, double shrink)
{
    if (!_recallAnchor || _atEnd() || jump().revealTicket() != _recallGeneration || row.messages.isEmpty())
        return;
    RecallPlaces places;
    places.anchorId = *_recallAnchor;
    places.rowFirstId = row.messages.first().id;
    if (_listOrigin) {
        places.origin = _positionOf(_rows, _listOrigin->first, _listOrigin->second);
        places.anchor = _positionOf(_rows, *_recallAnchor, jump().anchorSegment(*_recallAnchor));
        places.row = _positionOf(_rows, row.messages.first().id, row.segment);
    }
    _recallCorrection += recallShift(places, shrink);
}

// A positive result means the anchor moved down by that much, a negative one that it moved up.
// With origin 10, anchor 5 and row 8, a shrink of 30 gives 30; with anchor 14 and row 12 it gives
// -30.
double recallShift(const RecallPlaces &p, double shrink)
{
    if (!p.origin) // the fixed point is the newest end: only rows below the anchor pull it
        return p.anchorId < p.rowFirstId ? shrink : 0;
    const int b = *p.origin;
    const int d = p.anchor;
    const int e = p.row;
    // A place that was not found in the rows gives no correction.
    if (b < 0 || d < 0 || e < 0)
        return 0;
    // The anchor lies below the origin, whose bottom edge is fixed, so only rows strictly between
    // them move it; the origin's own shrink does not.
    if (d > b)
        return b < e && e < d ? -shrink : 0;
    // The anchor lies above the origin, so the origin's own shrink pulls it down too, hence the
    // closed bound at b.
    if (d < b)
        return d < e && e <= b ? shrink : 0;
    return 0;
}

// Clears the sum as it hands it over, so that no correction is applied twice.
double ChatMessageList::_takeRecallCorrection()
{
    const double correction = _recallCorrection;
    _recallCorrection = 0;
    return correction;
}

namespace {

// 1 down to 0 over the shrink, eased out; 0 at once when the platform asks for no animations.
double vanishFactor(qint64 startMs)
{
    if (reducedMotion())
        return 0;
    // Clamped, so a time before the start counts as 0 and a late frame as 1; 125 ms into the 250
    // gives 0.5.
    const double t = std::clamp(double(Clock::current().nowMs() - startMs) / double(ChatMessageList::kVanishMs), 0.0,
                                1.0);
    static const QEasingCurve easeOut = [] {
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1, 1));
        return curve;
    }();
    return 1 - easeOut.valueForProgress(t);
}

} // namespace

double ChatMessageList::vanishFactorOf(const QString &key) const
{
    const auto start = _vanishStart.constFind(key);
    return start == _vanishStart.cend() ? 1 : vanishFactor(*start);
}

std::optional<double> ChatMessageList::partVanishFactorOf(qint64 id) const
{
    const auto start = _partVanishStart.constFind(id);
    if (start == _partVanishStart.cend())
        return std::nullopt;
    return vanishFactor(*start);
}

// Collects what has finished, lays the list out at the new heights, settles the scroll, and only
// then tells the state, after the frame.
void ChatMessageList::_vanishFrame()
{
    // Rows whose messages all vanish shrink and fade; when one is gone the state hears of each
    // of its messages once.
    QList<QString> done;
    QList<qint64> doneParts;
    bool running = false;
    for (auto it = _vanishStart.cbegin(); it != _vanishStart.cend(); ++it) {
        if (vanishFactorOf(it.key()) <= 0) {
            // A finished row may keep its start entry for further frames; the gone set keeps it
            // from being reported again.
            if (!_vanishGone.contains(it.key()))
                done.append(it.key());
        } else {
            running = true;
        }
    }
    for (auto it = _partVanishStart.cbegin(); it != _partVanishStart.cend(); ++it) {
        if (vanishFactor(it.value()) <= 0) {
            if (!_partVanishGone.contains(it.key()))
                doneParts.append(it.key());
        } else {
            running = true;
        }
    }
    // The parts' new heights reach their rows before the list measures them.
    if (!_partVanishStart.isEmpty())
        _relist();
    _view->itemsChanged();
    _view->layoutNow();
    // A shrink that left the extents as they were still owes its correction.
    if (const double rest = _takeRecallCorrection(); rest != 0) {
        // Subtracted, because a smaller offset moves the content up, which undoes an anchor that
        // slid down.
        _view->correctPixels(_view->pixels() - rest);
        _view->layoutNow();
    }
    // Everything has reached 0, so no further frame is needed; with reduced motion that is so on
    // the first one.
    if (!running)
        _vanishTick.cancel();
    if (!doneParts.isEmpty()) {
        _partVanishGone.unite(QSet<qint64>(doneParts.cbegin(), doneParts.cend()));
        QPointer<ChatMessageList> self(this);
        FrameClock::instance().afterFrame(this, [self, doneParts] {
            if (!self)
                return;
            // Checked for each id again, since a message may have stopped vanishing before the
            // callback runs.
            for (const qint64 id : doneParts)
                if (self->_vanishing(id))
                    self->_state.files().vanished(self->_chatId, id);
        });
    }
    for (const QString &key : done) {
        _vanishGone.insert(key);
        const auto found = _rowByKey.constFind(key);
        if (found == _rowByKey.cend())
            continue;
        // The ids are copied now, as _rows may be rebuilt before the callback runs and the
        // position found would no longer hold.
        QList<qint64> ids;
        for (const ChatMessage &message : std::as_const(_rows)[*found].messages)
            ids.append(message.id);
        QPointer<ChatMessageList> self(this);
        FrameClock::instance().afterFrame(this, [self, ids] {
            if (!self)
                return;
            for (const qint64 id : ids)
                if (self->_vanishing(id))
                    self->_state.files().vanished(self->_chatId, id);
        });
    }
}

} // namespace doz
