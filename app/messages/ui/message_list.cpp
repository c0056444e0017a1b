/*
 * Shows one chat's messages in a scrolling view and serves as that view's source of keys, heights
 * and painting. State changes lead to _relist(), which brings rows, key index, divider, shrink
 * clocks and origin up to date before it tells the view. Positions count rows from the oldest,
 * view indexes from the newest end: index 0 is the typing row or the newest message, the last
 * index is the top item. Scrolling loads and trims pages at both ends. Loads and jumps are
 * coroutines, which check after a wait that the list still exists, and use generation counters to
 * notice a newer jump.
 */
#include "messages/ui/message_list.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "appearance/wallpapers.h"
#include "base/detach.h"
#include "widgets/unread_badge.h"
#include "messages/ui/unread_rows.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "state/share_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/once_per_frame.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "messages/ui/unread_divider.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>

#include <algorithm>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Distance from the list's right edge to the button's circle, not to its widget, which is wider by
// the shadow's room.
constexpr int kToEndRight = 14;
constexpr int kToEndBottom = 12;
constexpr int kBadgeAbove = 8;
constexpr qint64 kFlashTickMs = 16;
constexpr qint64 kVanishTickMs = 16;
constexpr int kTopOverlayBelow = 8;

// Keys of the two items that are no message rows. keyAt() and indexOfKey() tell them apart by
// comparing, so a row's key must not equal either.
const QString kTypingKey = QStringLiteral("typing");
const QString kTopKey = QStringLiteral("top");

} // namespace

// ---- ToEndButton ---------------------------------------------------------------------------------

ToEndButton::ToEndButton(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("to-end"));
    setFixedSize(kSize + 8, kSize + 8); // room for the shadow around the circle
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    // Gives the tooltip and the accessible name their first text.
    setUnread(0);
}

// The accessible name copies the tooltip, so both change together; a count below 1 gives the plain
// wording without a number.
void ToEndButton::setUnread(qint64 count)
{
    _unread = count;
    setToolTip(count < 1 ? doz::tr("Xuống tin mới nhất")
                         : doz::trf("{n} tin chưa đọc", {{"n", unreadCountLabel(count)}}));
    setAccessibleName(toolTip());
}

void ToEndButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    const qreal ratio = devicePixelRatioF();
    // The key holds what _paintFace() reads, plus the pixel ratio. A colour newly used there has
    // to join it, or the cached face stays old after a theme change.
    const size_t key = qHashMulti(0, palette.isLight(), palette.panelHigh, palette.line, palette.text, ratio, width(),
                                  height());
    if (_face.isNull() || key != _faceKey) {
        // The pixmap is sized in device pixels: 50 wide at a ratio of 1.5 gives 75. With the ratio
        // set on it, painting goes on in widget units.
        _face = QPixmap((QSizeF(size()) * ratio).toSize());
        _face.setDevicePixelRatio(ratio);
        _face.fill(Qt::transparent);
        QPainter face(&_face);
        _paintFace(face);
        _faceKey = key;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, _face);
}

void ToEndButton::_paintFace(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    // Drawn 2 above the middle to leave room for the shadow below. _placeToEnd() repeats this
    // offset when it places the badge.
    const QRectF circle((width() - kSize) / 2.0, (height() - kSize) / 2.0 - 2, kSize, kSize);
    // Dark: a raised surface; light: a soft shadow 4 below.
    const int shadowAlpha = palette.isLight() ? 36 : 60;
    // From the largest ring to the smallest, so the overlap darkens towards the circle; in the
    // dark theme the alphas are 15, 20 and 30. The largest ends at 2 + kSize + 3 + 3 = kSize + 8,
    // exactly the widget's bottom.
    for (int ring = 3; ring >= 1; --ring) {
        QColor shadow(0, 0, 0, shadowAlpha / (ring + 1));
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow);
        painter.drawEllipse(circle.adjusted(-ring, -ring + 3, ring, ring + 3));
    }
    painter.setBrush(QColor::fromRgba(palette.panelHigh));
    painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
    painter.drawEllipse(circle);
    // The downward arrow.
    QPen pen(QColor::fromRgba(palette.text), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF c = circle.center();
    painter.drawLine(c + QPointF(0, -8), c + QPointF(0, 7));
    painter.drawLine(c + QPointF(-6, 1), c + QPointF(0, 7));
    painter.drawLine(c + QPointF(6, 1), c + QPointF(0, 7));
}

void ToEndButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Dragging off the button before letting go cancels the press.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit pressed();
}

void ToEndButton::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
        emit pressed();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- ChatMessageList -----------------------------------------------------------------------------

void ChatMessageList::setWallpaper(WallpaperLayer *wallpaper)
{
    // Null takes the wallpaper away, after which the view has no back painter.
    if (!wallpaper) {
        if (_view->hasBackPainter())
            _view->setBackPainter({});
        return;
    }
    QWidget *viewport = _view->viewport();
    wallpaper->setCover(viewport);
    // The wallpaper is held by a QPointer as it may be destroyed before the list; the chat's plain
    // back colour then takes its place.
    _view->setBackPainter(
        [wall = QPointer<WallpaperLayer>(wallpaper), viewport](QPainter &painter, const QRect &exposed) {
            if (!wall) {
                painter.fillRect(exposed, QColor::fromRgba(DozPalette::of(viewport).chatBack));
                return;
            }
            // The last argument is the viewport's corner in the wallpaper's own coordinates, so
            // the list paints just the piece that lies behind it.
            wall->paintArea(painter, exposed, wall->mapFromGlobal(viewport->mapToGlobal(QPoint())));
        });
}

ChatMessageList::Host::~Host() = default;

// A null host is replaced by a default one, so _host can be used without a check everywhere below.
ChatMessageList::ChatMessageList(AppState &state, qint64 chatId, std::unique_ptr<Host> host, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _host(host ? std::move(host) : std::make_unique<Host>()),
      _painter(std::make_shared<MessageRowPainter>())
{
    setObjectName(QStringLiteral("chat-message-list"));
    _view = new JumpListView(this, this);
    // The chat's back under the rows: a change of rows repaints the list alone, not the screen.
    _view->setFill(&DozPalette::chatBack);
    _view->setObjectName(QStringLiteral("chat-scroller"));
    // A press on a row ("Gửi lại", a button, a link) leaves the focus where the user types; Tab
    // still reaches the list for its keys.
    _view->setFocusPolicy(Qt::TabFocus);
    _view->setInsets({12, 12, 12, 8});
    // Taps and holds on rows are recognised in eventFilter(), since rows are painted and have no
    // widgets to receive them.
    _view->viewport()->installEventFilter(this);
    // Older pages first, then the rest of the scroll handling.
    connect(_view, &JumpListView::scrolled, this, [this] { detach(_maybeLoadOlder(), "load older"); });
    connect(_view, &JumpListView::scrolled, this, [this] { _onScroll(); });
    // Shrink that the recall anchor asked for is taken back when the extents change.
    _view->setDimensionsHook([this](const JumpListView::Extents &, const JumpListView::Extents &now,
                                    double pixels) -> std::optional<double> {
        // With extents 0 to 1000 and a correction of 40, an offset of 300 becomes 260 and one of
        // 20 stops at 0. An offset already beyond the extents is shifted without being clamped.
        const double correction = _takeRecallCorrection();
        if (correction == 0)
            return std::nullopt;
        const double corrected = pixels - correction;
        if (pixels < now.min || pixels > now.max)
            return corrected;
        // std::clamp needs its upper bound at or above the lower one, which the inner max ensures.
        return std::clamp(corrected, now.min, std::max(now.min, now.max));
    });

    _toEndButton = new ToEndButton(this);
    connect(_toEndButton, &ToEndButton::pressed, this, [this] { detach(_toEnd(), "to end"); });
    _toEndBadge = new UnreadBadge(0, false, false, this);
    _toEndBadge->setObjectName(QStringLiteral("to-end-badge"));
    _toEndButton->hide();
    _toEndBadge->hide();

    connect(&_state.home(), &HomeState::openRequests, this, &ChatMessageList::_openRequested);
    // Typing changes reach the rows that show it, not the whole state, and so do this chat's
    // messages and read marks; other chats' changes reach nothing here.
    connect(&_state.origins().typingChanged, &ValueSignal::changed, this, &ChatMessageList::refresh);
    // A burst of them (a send, its echo and the answer) builds the rows once a frame.
    auto *changed = new OncePerFrame(this);
    connect(changed, &OncePerFrame::due, this, &ChatMessageList::refresh);
    connect(&_state.chatsState(), &ChatsState::messagesChanged, this,
            [this, changed](qint64 chatId, const MessageChange &change) {
                if (chatId != _chatId)
                    return;
                // Counted at once, although the rows are built later in the frame: the count is
                // part of the stamp, so rows made before this change no longer match.
                ++_changes;
                _noteChange(change);
                changed->ask();
            });
    // Read marks leave _changes alone. The rows of an unchanged window stay in use and the view is
    // merely told to look again.
    connect(&_state.chatsState(), &ChatsState::readsChanged, this, [changed, this](qint64 chatId) {
        if (chatId == _chatId)
            changed->ask();
    });
    // The link marks of shared files follow the share state.
    connect(&_state.shares(), &ShareLinksState::changed, this, &ChatMessageList::refresh);
    QPointer<ChatMessageList> self(this);
    // A jump requested before this list existed is picked up after the frame, when refresh() below
    // has already made the rows.
    FrameClock::instance().afterFrame(this, [self] {
        if (self)
            self->_openRequested(self->_chatId);
    });
    refresh();
}

// dropped() runs during the delete and uses the marks, flashes, built rows and jump controller, so
// they must still exist then. Left to the base class, the view would go only after these members
// were destroyed.
ChatMessageList::~ChatMessageList()
{
    // The view tells of every item it drops while it goes; the marks go before the controller.
    delete _view;
    _view = nullptr;
    _marks.clear();
    _jump.reset();
}

// Made on first use. Its callbacks hold a QPointer because a running jump can reach them after the
// list is gone.
RowJump &ChatMessageList::jump()
{
    if (!_jump) {
        QPointer<ChatMessageList> self(this);
        _jump = std::make_unique<RowJump>(
            _view,
            [self](qint64 id, int segment) -> QCoro::Task<> {
                if (self)
                    co_await self->_prepareJumpRow(id, segment);
            },
            [self] { return self && self->_listOrigin.has_value(); });
        connect(_jump.get(), &ChatJump::flashChanged, this, [this] { _flashChanged(); });
    }
    return *_jump;
}

void ChatMessageList::setRowPainter(std::shared_ptr<MessageRowPainter> painter)
{
    if (!painter)
        return;
    _painter = std::move(painter);
    // The old painter's rows are dropped, and clearing _rowsBuilt forces a new build although the
    // window, and with it the stamp, has not changed.
    _rowsMade.reset();
    _rowsBuilt = false;
    _touchedAll = true;
    _relist();
}

// While opening, neither older nor newer pages are loaded. The end of it settles the list at the
// newest message, unless an origin was set meanwhile, and then looks for a jump that had to wait.
void ChatMessageList::setOpening(bool opening)
{
    if (_opening == opening)
        return;
    _opening = opening;
    if (opening)
        return;
    // Until the unread placement takes this over, an opened chat shows its newest end.
    if (!_listOrigin && _view->hasPosition())
        _view->correctPixels(0);
    _openRequested(_chatId);
}

// Unlike setOpening(false), this neither moves the list nor looks for a waiting jump; runScroll
// catches up on the scroll handling held back until now.
void ChatMessageList::endOpening(bool runScroll)
{
    _opening = false;
    if (runScroll)
        _onScroll();
}

// Makes the row the one that offsets are counted from. Offset 0 then means this row, and the
// newest end is found through _endOffset().
void ChatMessageList::setOpeningOrigin(qint64 id, int segment)
{
    _listOrigin = std::pair(id, segment);
    // Goes to the view beside the index, so that setting the same row again still counts as a new
    // origin.
    ++_originGeneration;
    _relist();
    if (_view->hasPosition())
        _view->correctPixels(0);
}

void ChatMessageList::supersedeJumps(qint64 id)
{
    // A running _jumpTo() sees the new number after its next wait and gives up, and _loadNewer()
    // skips its scroll correction. The target is kept so that an older jump whose load still
    // replaces the window can go on to it.
    ++_jumpGeneration;
    _jumpTarget = id;
    jump().stopFlash();
}

void ChatMessageList::setOpenHighlight(qint64 id, const QStringList &words)
{
    _openHighlight = std::pair(id, words);
    _relist();
}

// ---- The unread divider --------------------------------------------------------------------------

void ChatMessageList::setDivider(UnreadDividerController *controller)
{
    delete _dividerLine;
    // A real widget above the painted rows. It stays hidden until _placeDivider() finds its row on
    // screen.
    _dividerLine = new UnreadDivider(controller, _view->viewport());
    _dividerLine->hide();
    _relist();
}

void ChatMessageList::setTopOverlay(QWidget *overlay)
{
    _topOverlay = overlay;
    if (overlay && overlay->parentWidget() != this) {
        // Changing the parent hides a widget, so its state is noted first. isHidden() tells
        // whether it was hidden itself, whatever its parents are.
        const bool visible = !overlay->isHidden();
        overlay->setParent(this);
        overlay->setVisible(visible);
    }
    _placeToEnd();
}

// The strip at the top of the row that carries the divider. Nothing is returned without a divider,
// before the first layout, or while that row is not mounted.
std::optional<QRectF> ChatMessageList::dividerGlobalRect() const
{
    if (_dividerPos < 0 || !_view->hasPosition())
        return std::nullopt;
    const JumpItemRef item = _view->itemAt(indexOfRow(_dividerPos));
    if (!item || !item->mounted)
        return std::nullopt;
    const std::optional<QRectF> box = _view->globalRectOf(*item);
    if (!box)
        return std::nullopt;
    return QRectF(box->left(), box->top(), box->width(), UnreadDivider::kHeight);
}

void ChatMessageList::_placeDivider()
{
    if (!_dividerLine)
        return;
    const JumpItemRef item = _dividerPos < 0 ? JumpItemRef() : _view->itemAt(indexOfRow(_dividerPos));
    const std::optional<QRectF> box = item && item->mounted ? _view->globalRectOf(*item) : std::nullopt;
    if (!box) {
        _dividerLine->hide();
        return;
    }
    const QPoint topLeft = _view->viewport()->mapFromGlobal(box->topLeft().toPoint());
    const QRect place(topLeft.x(), topLeft.y(), int(std::lround(box->width())), UnreadDivider::kHeight);
    // This runs on scrolling and from painting, so an unchanged place must not cause another move.
    if (_dividerLine->geometry() != place)
        _dividerLine->setGeometry(place);
    if (!_dividerLine->isVisible())
        _dividerLine->show();
}

// True when the loaded window stops short of the newest message. _detached is the other meaning:
// the user has scrolled away from the end.
bool ChatMessageList::_windowDetached() const
{
    return _state.chatsState().hasNewer(_chatId);
}

TopItem ChatMessageList::_topItem() const
{
    const ChatsState &chats = _state.chatsState();
    // The order decides: a running load hides the offline notice, and that hides the start. A
    // window that is not loaded yet also counts as start.
    if (_loadingOlder)
        return TopItem::loading;
    if (chats.olderOffline(_chatId))
        return TopItem::offline;
    if (!chats.windowLoaded(_chatId) || chats.isAtStart(_chatId))
        return TopItem::start;
    return TopItem::none;
}

void ChatMessageList::refresh()
{
    // Runs while the view still lays out the old rows; _relist() replaces them.
    _anchor();
    _relist();
}

// Tells whether a window is the one seen before without reading its messages. Address and size
// alone would miss an edit made in place, which the change count catches.
ChatMessageList::WindowStamp ChatMessageList::_stampOf(const QList<ChatMessage> &window) const
{
    return WindowStamp{_state.chatsState().windowId(_chatId), window.constData(), window.size(), _changes};
}

// Remembers the rows of the last window asked for, so _relist() gets those that _loadNewer() or
// _trimFarEnd() had made for the same window. If only the newest end changed, _tailRows() saves
// building the rest.
QList<MessageRow> ChatMessageList::rowsOf(const QList<ChatMessage> &window)
{
    const WindowStamp stamp = _stampOf(window);
    if (_rowsMade && _rowsMade->stamp == stamp)
        return _rowsMade->rows;
    std::optional<QList<MessageRow>> rows;
    if (_rowsMade)
        rows = _tailRows(window, *_rowsMade);
    _rowsMade = RowsMade{stamp, rows ? std::move(*rows) : _painter->rowsOf(window), window.size()};
    return _rowsMade->rows;
}

void ChatMessageList::_noteChange(const MessageChange &change)
{
    // After a replacement no row can be kept, so collecting single ids stops until the next build.
    // Removed ids are kept apart because they are looked up in the old rows, the others in the new
    // window.
    if (change.kind == MessageChange::Kind::replaced)
        _touchedAll = true;
    else if (!_touchedAll)
        (change.kind == MessageChange::Kind::removed ? _gone : _touched)
            .unite(QSet<qint64>(change.ids.cbegin(), change.ids.cend()));
}

// Joins rows of the last build with newly made ones for the end of the window. Nothing is returned
// when that cannot work, and the caller then builds the whole window. With 100 single-message rows
// and one message appended, cut is 100, start is 99, 99 rows are kept, and the painter gets the
// last two messages.
std::optional<QList<MessageRow>> ChatMessageList::_tailRows(const QList<ChatMessage> &window,
                                                            const RowsMade &made) const
{
    const QList<MessageRow> &rows = made.rows;
    // Without any noted id there is no telling what differs, so that case is built in full as
    // well.
    if (_touchedAll || (_touched.isEmpty() && _gone.isEmpty()) || rows.isEmpty())
        return std::nullopt;
    // Everything ahead of the first touched message is the same in both windows. Live changes
    // land at the newest end: both walks stop once they met every id they look for, and read
    // only ids.
    qsizetype cut = std::min(window.size(), made.messages);
    qsizetype left = _touched.size();
    for (qsizetype i = window.size() - 1; i >= 0 && left > 0; --i)
        if (_touched.contains(window[i].id)) {
            // The walk runs from the newest end, and the smallest index found marks where old and
            // new may begin to differ.
            cut = std::min(cut, i);
            --left;
        }
    // Segment rows of one message count it once, at its first segment.
    left = _gone.size();
    qsizetype at = made.messages;
    for (qsizetype r = rows.size() - 1; r >= 0 && left > 0; --r) {
        if (rows[r].segment != 0)
            continue;
        // at is now the index of this row's first message in the old window, so at + j is the
        // place of the removed message.
        at -= rows[r].messages.size();
        for (qsizetype j = 0; j < rows[r].messages.size(); ++j)
            if (_gone.contains(rows[r].messages[j].id)) {
                cut = std::min(cut, at + j);
                --left;
            }
    }
    // With no unchanged message ahead of the cut there is nothing to join to.
    if (cut <= 0)
        return std::nullopt;
    // The row that holds the message just ahead of the cut is built again too: an album may take
    // the new message in.
    qsizetype start = made.messages;
    qsizetype kept = rows.size();
    // Steps back over whole rows until one begins ahead of the cut. Later segments of a split
    // message are passed by until its first one, so such a message is not kept in part.
    while (kept > 0) {
        const MessageRow &row = rows[kept - 1];
        --kept;
        if (row.segment != 0)
            continue;
        start -= row.messages.size();
        if (start < cut)
            break;
    }
    // Proves the join: the message just ahead of the cut must have the same id in the old row and
    // in the new window. The range check comes first and keeps the access within the row.
    const MessageRow &joint = rows[kept];
    if (start < 0 || cut - 1 - start >= joint.messages.size()
        || joint.messages[cut - 1 - start].id != window[cut - 1].id)
        return std::nullopt; // the rows do not cover this window
    const QList<MessageRow> rebuilt = _painter->rowsOf(window.mid(start));
    // Sized once: growing past the kept rows would copy all of them again.
    QList<MessageRow> tail;
    tail.reserve(kept + rebuilt.size());
    tail.append(rows.cbegin(), rows.cbegin() + kept);
    tail.append(rebuilt);
    return tail;
}

// The view is told last, because it then asks itemCount(), keyAt(), heightAt() and the like, which
// read everything set here. The painter hears of the new rows just before, as the heights come
// from it.
void ChatMessageList::_relist()
{
    const ChatsState &chats = _state.chatsState();
    const QList<ChatMessage> &window = chats.window(_chatId);
    // An unchanged window keeps its rows: a change elsewhere costs nothing per message.
    const WindowStamp stamp = _stampOf(window);
    const bool rowsChanged = !_rowsBuilt || stamp != _builtStamp;
    // Rows kept from the last build, when nothing else about the list changed.
    std::optional<qsizetype> keptRows;
    const bool typingBefore = _typingShown;
    const TopItem topBefore = _top;
    const int dividerBefore = _dividerPos;
    if (rowsChanged) {
        _builtStamp = stamp;
        _rowIds.setWindow(window);
        const QList<MessageRow> before = std::exchange(_rows, {});
        rowsOf(window);
        // The ids go into the made rows themselves, which the list then shares: filling a copy
        // would copy every row of the window.
        _rowIds.assign(_rowsMade->rows);
        _rows = _rowsMade->rows;
        // Rows kept from the last build keep their keys; only the rest are looked up again.
        qsizetype same = 0;
        const qsizetype common = std::min(before.size(), _rows.size());
        // Shared message storage shows that a row was taken over from the last build and not made
        // again. The comparison costs no look at the messages themselves.
        while (same < common && std::as_const(_rows)[same].id == before[same].id
               && std::as_const(_rows)[same].segment == before[same].segment
               && std::as_const(_rows)[same].messages.isSharedWith(before[same].messages))
            ++same;
        if (_rowsBuilt)
            keptRows = same;
        if (same == 0) {
            _rowByKey.clear();
        } else {
            // Old keys are removed before new ones are inserted: in the other order, a row present
            // in both lists would lose its entry. With 50 rows before, 51 now and 49 the same, one
            // key goes and two are added.
            for (qsizetype i = same; i < before.size(); ++i)
                _rowByKey.remove(before[i].key());
        }
        for (qsizetype i = same; i < _rows.size(); ++i)
            _rowByKey.insert(std::as_const(_rows)[i].key(), int(i));
        _rowsBuilt = true;
        // The notes cover the time since the last build of _rows, so they are cleared here and not
        // in rowsOf(). Ids left over from a build in between only move the cut further back.
        _touched.clear();
        _gone.clear();
        _touchedAll = false;
    }
    if (_dividerLine) {
        // Whether the window reaches the chat's start stays unknown until it is loaded, and that
        // is an input of its own: learning it places the divider anew even when the rows are the
        // same.
        const std::pair<std::optional<qint64>, std::optional<bool>> inputs(
            _host->unreadFrom(),
            chats.windowLoaded(_chatId) ? std::optional<bool>(chats.isAtStart(_chatId)) : std::nullopt);
        const int before = _dividerPos;
        if (rowsChanged || _dividerInputs != inputs)
            _dividerPos = _dividerRow(_rows, inputs.first, inputs.second);
        _dividerInputs = inputs;
        _dividerLine->configure(chats.unread(_chatId), nullptr);
        if (_dividerPos != before)
            _dividerLine->hide(); // shown again where its row is painted
    } else {
        _dividerPos = -1;
        _dividerInputs.reset();
    }
    _typingShown = _typingRow();
    _top = _topItem();

    // Rows whose messages all vanish start shrinking, and so do single vanishing messages of rows
    // that keep others; rows and messages that left forget their shrink.
    bool started = false;
    QSet<QString> vanishing;
    QSet<qint64> vanishingParts;
    // Usually nothing vanishes and the rows are not scanned. Both sets are then empty, so the
    // clean-up below drops any shrink left over.
    const bool anyVanishing = _chatVanishing();
    for (const MessageRow &row : std::as_const(_rows)) {
        if (!anyVanishing)
            break;
        const auto gone = [this](const ChatMessage &m) { return _vanishing(m.id); };
        if (row.messages.isEmpty() || !std::any_of(row.messages.cbegin(), row.messages.cend(), gone))
            continue;
        // A row that keeps some messages shrinks part by part, timed by message id. Once its last
        // messages vanish too, it moves to the row's own clock and the part clocks are dropped
        // below.
        if (!std::all_of(row.messages.cbegin(), row.messages.cend(), gone)) {
            for (const ChatMessage &m : row.messages) {
                if (!_vanishing(m.id))
                    continue;
                vanishingParts.insert(m.id);
                // The first start time is kept, so another build in the middle of a shrink does
                // not begin it again.
                if (!_partVanishStart.contains(m.id)) {
                    _partVanishStart.insert(m.id, Clock::current().nowMs());
                    started = true;
                }
            }
            continue;
        }
        const QString key = row.key();
        vanishing.insert(key);
        if (!_vanishStart.contains(key)) {
            _vanishStart.insert(key, Clock::current().nowMs());
            started = true;
        }
    }
    for (auto it = _partVanishStart.begin(); it != _partVanishStart.end();) {
        if (vanishingParts.contains(it.key())) {
            ++it;
            continue;
        }
        _partVanishGone.remove(it.key());
        it = _partVanishStart.erase(it);
    }
    for (auto it = _vanishStart.begin(); it != _vanishStart.end();) {
        if (vanishing.contains(it.key())) {
            ++it;
            continue;
        }
        _vanishGone.remove(it.key());
        it = _vanishStart.erase(it);
    }
    _painter->rowsChanged(_rows, *this);
    if (started) {
        QPointer<ChatMessageList> self(this);
        _vanishTick.startRepeating(kVanishTickMs, [self] {
            if (self)
                self->_vanishFrame();
        });
    }

    // The origin row, while it is among the rows.
    std::optional<int> origin;
    if (_listOrigin) {
        const int position = _positionOf(_rows, _listOrigin->first, _listOrigin->second);
        // The same index that indexOfRow() gives: position 7 of 10 rows is index 2, or 3 with the
        // typing row. While the row is missing no origin is passed on, but _listOrigin stays for
        // when it returns.
        if (position >= 0)
            origin = int(_rows.size()) - position - (_typingShown ? 0 : 1);
    }
    if (_view) {
        _view->setOrigin(origin, quint64(_originGeneration));
        // The rows kept look as before while the rows around them stand where they stood.
        std::optional<int> lookSameFrom;
        // Kept rows are the oldest and so have the highest indexes. With 51 rows of which 49 were
        // kept, indexes 0 and 1 are new and everything from 2 on looks the same, or from 3 with
        // the typing row. A change of divider, top item or typing row, or any shrink, rules the
        // shortcut out.
        if (keptRows && _typingShown == typingBefore && _top == topBefore && _dividerPos == dividerBefore
            && _vanishStart.isEmpty() && _partVanishStart.isEmpty())
            lookSameFrom = int(_rows.size() - *keptRows) + (_typingShown ? 1 : 0);
        _view->itemsChanged(lookSameFrom);
    }

    const qint64 unread = chats.unread(_chatId);
    _toEndButton->setUnread(unread);
    _toEndBadge->setBadge(unread, false, false);
    // Also offered at the very bottom of a window that lacks the newest messages, since the end on
    // screen is not the end of the chat.
    const bool shown = _detached || _windowDetached();
    _toEndButton->setVisible(shown);
    _toEndBadge->setVisible(shown && unread > 0);
    _placeToEnd();
}

// Not shown in the saved chat or in a chat with a person. A chat that is not among the known
// partners is treated as no person.
bool ChatMessageList::_typingRow() const
{
    const auto partner = _state.chatsState().bots().constFind(_chatId);
    const bool person = partner != _state.chatsState().bots().cend() && partner->isPerson;
    return !_state.chatsState().isSaved(_chatId) && !person && _state.typing().isTyping(_chatId);
}

bool ChatMessageList::_isStartRow(const MessageRow &row) const
{
    const auto &bots = _state.chatsState().bots();
    const auto partner = bots.constFind(_chatId);
    return doz::_isStartRow(row, _chatId, _state.chatsState().isSaved(_chatId),
                            partner != bots.cend() ? &*partner : nullptr);
}

QList<qint64> ChatMessageList::unitOf(const MessageRow &row) const
{
    return _rowUnit(row);
}

bool ChatMessageList::isStart(const MessageRow &row) const
{
    return _isStartRow(row);
}

// -1 for a key that belongs to no row, such as those of the typing row and the top item.
int ChatMessageList::positionOf(const QString &key) const
{
    return _rowByKey.value(key, -1);
}

std::optional<double> ChatMessageList::vanishingOf(qint64 id) const
{
    return partVanishFactorOf(id);
}

// A press notes its place and starts the hold timer, moving away cancels both, and the release
// becomes a tap if neither a hold nor a move came first. Returning false leaves the event to the
// view; true keeps it from the view.
bool ChatMessageList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _view->viewport())
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        _pressAt = press->globalPosition();
        _held = false;
        _holdTimer.cancel();
        if (press->button() == Qt::LeftButton) {
            // Held still long enough, the press opens what the row offers (its menu).
            QPointer<ChatMessageList> self(this);
            _holdTimer.start(kHoldMs, [self] {
                if (!self || !self->_pressAt)
                    return;
                // The row is looked up when the timer fires and not at the press, so rows that
                // moved in between are matched where they are now.
                const std::optional<std::pair<int, QPoint>> at = self->_rowPointAt(*self->_pressAt);
                if (at && self->_painter->hold(std::as_const(self->_rows)[at->first], at->second)) {
                    // Makes the coming release count as part of the hold, so that it does not tap
                    // the row as well. This happens only if the painter took the hold.
                    self->_held = true;
                    self->_pressAt.reset();
                }
            });
        }
        return false;
    }
    if (event->type() == QEvent::MouseMove && _pressAt) {
        // A press that went away is no tap, also when it comes back.
        const QPointF at = static_cast<QMouseEvent *>(event)->globalPosition();
        if ((at - *_pressAt).manhattanLength() > QApplication::startDragDistance()) {
            _pressAt.reset();
            _holdTimer.cancel();
        }
        return false;
    }
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    _holdTimer.cancel();
    if (std::exchange(_held, false))
        return true; // the hold was the gesture
    const auto *release = static_cast<QMouseEvent *>(event);
    const QPointF global = release->globalPosition();
    // A press that moved away (a drag, a selection) is no tap.
    const std::optional<QPointF> pressAt = std::exchange(_pressAt, std::nullopt);
    if (!pressAt || (global - *pressAt).manhattanLength() > QApplication::startDragDistance())
        return false;
    const std::optional<std::pair<int, QPoint>> at = _rowPointAt(global);
    // Any button can tap and the painter is told which one; only the left one can hold.
    return at && _painter->tap(std::as_const(_rows)[at->first], at->second, release->button());
}

std::optional<std::pair<int, QPoint>> ChatMessageList::_rowPointAt(QPointF global) const
{
    for (const auto &[raw, item] : _builtRows) {
        const std::optional<QRectF> box = _view->globalRectOf(*item);
        if (!box || !box->contains(global))
            continue;
        const auto found = _rowByKey.constFind(item->key);
        if (found == _rowByKey.cend())
            return std::nullopt;
        QPointF inRow = global - box->topLeft();
        // The painter knows nothing of the divider, so its strip is taken off. A point inside the
        // strip gets a negative y.
        if (*found == _dividerPos)
            inRow.ry() -= UnreadDivider::kHeight;
        return std::pair(*found, inRow.toPoint());
    }
    return std::nullopt;
}

std::optional<int> ChatMessageList::_rowAt(QPointF global) const
{
    for (const auto &[raw, item] : _builtRows) {
        const std::optional<QRectF> box = _view->globalRectOf(*item);
        // Right and bottom edges are left out, so a point on the border of two rows belongs to one
        // of them: with rows from 100 to 140 and 140 to 180, y = 140 is in the second.
        if (!box || global.x() < box->left() || global.x() >= box->right() || global.y() < box->top()
            || global.y() >= box->bottom())
            continue;
        const auto found = _rowByKey.constFind(item->key);
        if (found != _rowByKey.cend())
            return *found;
    }
    return std::nullopt;
}

void ChatMessageList::_placeToEnd()
{
    _view->setGeometry(rect());
    // The 4 makes up for the room left for the shadow, so that the circle itself ends 14 from the
    // right edge.
    _toEndButton->move(width() - kToEndRight - _toEndButton->width() + 4,
                       height() - kToEndBottom - _toEndButton->height() + 4);
    const QSize badge = _toEndBadge->sizeHint();
    _toEndBadge->resize(badge);
    // Centred on the button's top edge, 8 above it.
    const int circleTop = _toEndButton->y() + 4 - 2;
    // Puts the badge's middle 8 above the circle's top edge, whatever the size of the badge.
    _toEndBadge->move(_toEndButton->x() + (_toEndButton->width() - badge.width()) / 2,
                      circleTop - kBadgeAbove - badge.height() / 2);
    _toEndButton->raise();
    _toEndBadge->raise();
    if (_topOverlay) {
        const QSize size = _topOverlay->sizeHint();
        // Leaves at least 12 on either side: in a list 400 wide the overlay gets 376 at most, and
        // in one narrower than 24 it gets 0.
        const int overlayWidth = std::min(size.width(), std::max(0, width() - 24));
        _topOverlay->setGeometry((width() - overlayWidth) / 2, kTopOverlayBelow, overlayWidth, size.height());
        _topOverlay->raise();
    }
}

void ChatMessageList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _placeToEnd();
}

int ChatMessageList::itemCount() const
{
    // The last 1 is the top item, which is always present, so the count is at least 1 even for an
    // empty chat.
    return int(_rows.size()) + (_typingShown ? 1 : 0) + 1;
}

// Turns the order round: with 10 rows, the newest at position 9 has index 0, or 1 below a typing
// row, and the oldest at position 0 has index 9 or 10.
int ChatMessageList::indexOfRow(int position) const
{
    return int(_rows.size()) - 1 - position + (_typingShown ? 1 : 0);
}

int ChatMessageList::_positionOf(const QList<MessageRow> &rows, qint64 id, int segment)
{
    // Goes from the newest row back, and gives -1 when no row holds that segment of the message.
    for (int i = int(rows.size()) - 1; i >= 0; --i)
        if (rows[i].segment == segment && rows[i].holds(id))
            return i;
    return -1;
}

QString ChatMessageList::keyAt(int index) const
{
    if (_typingShown && index == 0)
        return kTypingKey;
    const int position = int(_rows.size()) - 1 - (index - (_typingShown ? 1 : 0));
    // Every index past the oldest row means the top item.
    if (position < 0)
        return kTopKey;
    return std::as_const(_rows)[position].key();
}

std::optional<int> ChatMessageList::indexOfKey(const QString &key) const
{
    if (key == kTypingKey) {
        if (_typingShown)
            return 0;
        return std::nullopt;
    }
    if (key == kTopKey)
        return itemCount() - 1;
    const auto found = _rowByKey.constFind(key);
    if (found == _rowByKey.cend())
        return std::nullopt;
    return indexOfRow(*found);
}

// Stands for a row's height: as long as it is the same, a measured height still holds. Whatever
// heightAt() takes into account must therefore show up here, including the divider and the state
// of a shrink.
QString ChatMessageList::measureKeyAt(int index) const
{
    const QString key = keyAt(index);
    if (key == kTopKey)
        return kTopKey + QString::number(int(_top));
    if (key == kTypingKey)
        return key + _painter->typingStamp();
    const int position = int(_rows.size()) - 1 - (index - (_typingShown ? 1 : 0));
    QString measure = key + QLatin1Char('|') + _painter->measureStamp(std::as_const(_rows)[position]);
    // Shrink factors are written in ten-thousandths, so 0.25 becomes 2500 and each visible step
    // makes a new key.
    for (const ChatMessage &message : std::as_const(_rows)[position].messages)
        if (const std::optional<double> part = partVanishFactorOf(message.id))
            measure += QStringLiteral("|p%1:%2").arg(message.id).arg(std::lround(*part * 10000));
    if (_vanishStart.contains(key))
        measure += QStringLiteral("|v%1").arg(std::lround(vanishFactorOf(key) * 10000));
    if (position == _dividerPos)
        measure += QStringLiteral("|unread");
    return measure;
}

int ChatMessageList::heightAt(int index, int width)
{
    const QString key = keyAt(index);
    if (key == kTypingKey)
        return _painter->typingHeight();
    if (key == kTopKey)
        return _painter->topHeight(_top);
    const int position = int(_rows.size()) - 1 - (index - (_typingShown ? 1 : 0));
    const MessageRow &row = std::as_const(_rows)[position];
    int height = _painter->heightOf(row, width) + (position == _dividerPos ? UnreadDivider::kHeight : 0);
    // Applied after the divider's strip is added, so both shrink together: a height of 80 at a
    // factor of 0.25 becomes 20.
    if (_vanishStart.contains(key))
        height = int(std::lround(height * vanishFactorOf(key)));
    // Every change of a row's height is reported, so that the recall anchor can take it back.
    const auto last = _laidHeights.constFind(key);
    // A row that went from 80 to 60 reports 20, one that grew reports a negative number. The first
    // measurement of a key has nothing to compare with and reports nothing.
    if (last != _laidHeights.cend() && *last != height)
        _recalledHeight(row, double(*last - height));
    _laidHeights.insert(key, height);
    return height;
}

void ChatMessageList::paintAt(int index, QPainter &painter, const QRect &rect)
{
    RowPaint paint;
    paint.palette = &DozPalette::of(this);
    const QString key = keyAt(index);
    if (key == kTypingKey) {
        _painter->paintTyping(painter, rect, paint);
        return;
    }
    if (key == kTopKey) {
        _painter->paintTop(painter, rect, _top, paint);
        return;
    }
    const int position = int(_rows.size()) - 1 - (index - (_typingShown ? 1 : 0));
    if (const JumpItemRef item = _view->itemAt(index)) {
        const auto flash = _flashes.find(item.get());
        if (flash != _flashes.end())
            paint.flashOpacity = flash->second.opacity();
    }
    if (position == _dividerPos) {
        // Painting is the moment when the row's place is known, so the divider's widget is moved
        // here. The row's own content starts below the strip.
        _placeDivider();
        _painter->paint(painter, rect.adjusted(0, UnreadDivider::kHeight, 0, 0), std::as_const(_rows)[position], paint);
        return;
    }
    _painter->paint(painter, rect, std::as_const(_rows)[position], paint);
}

// Registers a row that the view has just built, so that jumps can find it: a whole row under the
// ids of its messages, a segment of a long one under its row id and number. dropped() undoes each
// of these.
void ChatMessageList::built(const JumpItemRef &item)
{
    const auto found = _rowByKey.constFind(item->key);
    if (found == _rowByKey.cend())
        return;
    const MessageRow &row = std::as_const(_rows)[*found];
    _builtRows[item.get()] = item;
    if (row.segmentCount < 2) {
        QList<qint64> ids;
        for (const ChatMessage &message : row.messages)
            ids.append(message.id);
        _marks[item.get()] = std::make_unique<JumpMark>(&jump(), ids, item);
    } else {
        jump().registerSegment(row.rowId(), row.segment, item);
    }
    // A row scrolled in while its message is flashing joins the flash, as _flashChanged() reached
    // only the rows built at that time.
    FlashHighlight &flash = _flashes[item.get()];
    const auto &mark = jump().flash();
    flash.update(mark && row.holds(mark->id), mark ? mark->serial : 0, reducedMotion());
}

void ChatMessageList::dropped(const JumpItemRef &item)
{
    if (_dividerLine && _dividerPos >= 0 && _dividerPos < _rows.size()
        && item->key == std::as_const(_rows)[_dividerPos].key())
        _dividerLine->hide();
    _painter->released(item->key);
    _marks.erase(item.get());
    _flashes.erase(item.get());
    _builtRows.erase(item.get());
    // Asks the member and not jump(), which would create a controller just to unregister from it.
    if (_jump) {
        // A segment row's key is "group:<id>:<segment>".
        const QStringList parts = item->key.split(QLatin1Char(':'));
        if (parts.size() == 3)
            _jump->unregisterSegment(parts[1].toLongLong(), parts[2].toInt(), item.get());
    }
}

void ChatMessageList::_flashChanged()
{
    const auto &mark = jump().flash();
    const bool reduced = reducedMotion();
    for (auto &[raw, item] : _builtRows) {
        const auto found = _rowByKey.constFind(item->key);
        const bool flashing = mark && found != _rowByKey.cend() && std::as_const(_rows)[*found].holds(mark->id);
        _flashes[raw].update(flashing, mark ? mark->serial : 0, reduced);
    }
    _view->viewport()->update();
    // Repaint while a flash fades.
    if (mark && !reduced) {
        QPointer<ChatMessageList> self(this);
        // Repaints until no row is animating, then stops itself. With reduced motion the one
        // repaint above is enough and no timer runs.
        _flashTick.startRepeating(kFlashTickMs, [self] {
            if (!self)
                return;
            self->_view->viewport()->update();
            bool animating = false;
            for (const auto &[raw, flash] : self->_flashes)
                animating = animating || flash.animating();
            if (!animating)
                self->_flashTick.cancel();
        });
    } else {
        _flashTick.cancel();
    }
}

// Only rows now built can flash, so a message outside them gives 0.
double ChatMessageList::flashOpacityOf(qint64 messageId) const
{
    for (const auto &[raw, item] : _builtRows) {
        const auto found = _rowByKey.constFind(item->key);
        if (found == _rowByKey.cend() || !std::as_const(_rows)[*found].holds(messageId))
            continue;
        const auto flash = _flashes.find(raw);
        return flash == _flashes.end() ? 0 : flash->second.opacity();
    }
    return 0;
}

// ---- Scrolling and paging ------------------------------------------------------------------------

double ChatMessageList::_endOffset() const
{
    // Without an origin the newest end is at offset 0. With one, newer rows lie before that row
    // and the end is wherever the view's extents begin.
    if (!_view->hasPosition() || !_listOrigin)
        return 0;
    return _view->minExtent();
}

bool ChatMessageList::_atEnd() const
{
    // One pixel of tolerance for fractional offsets. Before the first layout the list counts as
    // being at its end.
    return !_view->hasPosition() || _view->pixels() < _endOffset() + 1;
}

void ChatMessageList::_setDetached(bool detached)
{
    if (_detached == detached)
        return;
    _detached = detached;
    const bool shown = _detached || _windowDetached();
    _toEndButton->setVisible(shown);
    _toEndBadge->setVisible(shown && _toEndButton->unread() > 0);
}

void ChatMessageList::_onScroll()
{
    // Near the end one of two things happens: a window that lacks newer messages loads them, while
    // a complete one that has grown past kTrimAbove drops its oldest down to kTrimKeep.
    const bool near = _view->hasPosition() && _view->pixels() < _endOffset() + kNearEnd;
    if (!_opening && near && _windowDetached()) {
        detach(_loadNewer(), "load newer");
    } else if (near && _state.chatsState().window(_chatId).size() > kTrimAbove) {
        _state.chatsState().trimHistory(_chatId, kTrimKeep);
        _relist();
    }
    _setDetached(!_atEnd());
    // The divider is a widget of its own and does not scroll with the painted rows, so it is moved
    // after them.
    _placeDivider();
    emit scrollHandled();
}

QCoro::Task<> ChatMessageList::_maybeLoadOlder()
{
    if (_opening || _loadingOlder || !_view->hasPosition())
        co_return;
    if (_view->pixels() < _view->maxExtent() - kLoadOlderWithin)
        co_return;
    if (!_state.chatsState().windowLoaded(_chatId) || _state.chatsState().isAtStart(_chatId))
        co_return;
    // Set before the rebuild, so that the top item shows the load and further scroll signals do
    // not start a second one.
    _loadingOlder = true;
    _relist();
    QPointer<ChatMessageList> self(this);
    std::exception_ptr failure;
    try {
        co_await _state.chatsState().loadOlder(_chatId);
    } catch (...) {
        // Held until the flag is cleared: thrown on at once, it would leave _loadingOlder set and
        // no older page would ever load again.
        failure = std::current_exception();
    }
    if (self) {
        self->_loadingOlder = false;
        self->_relist();
        if (!failure)
            self->_trimFarEnd(true);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Drops messages at the end away from the reading direction once the window exceeds kTrimAbove.
// What is on screen stays, with kTrimMargin messages beyond it.
void ChatMessageList::_trimFarEnd(bool readingBack)
{
    ChatsState &chats = _state.chatsState();
    const QList<ChatMessage> window = chats.window(_chatId);
    if (window.size() <= kTrimAbove || !_view->hasPosition() || _atEnd())
        return;
    const QList<qint64> visible = jump().visibleIds(0);
    qsizetype oldest = window.size();
    qsizetype newest = -1;
    for (qsizetype i = 0; i < window.size(); ++i) {
        if (!visible.contains(window[i].id))
            continue;
        oldest = std::min(oldest, i);
        newest = std::max(newest, i);
    }
    // None of the window's messages is on screen, so there is nothing to measure the margin from.
    if (newest < 0)
        return;
    if (readingBack) {
        // Rows go below the screen: a row on screen becomes the origin so that nothing moves.
        const qsizetype keep = std::max<qsizetype>(kTrimKeep, newest + 1 + kTrimMargin);
        if (keep >= window.size())
            return;
        // Keeps the oldest messages. If the newest visible one is at index 30, that is 31 plus the
        // margin, or kTrimKeep if that is more.
        chats.trimNewest(_chatId, int(keep));
        _retargetListOrigin(rowsOf(chats.window(_chatId)));
    } else {
        // Rows go above the screen, at offsets beyond the rows shown: nothing moves.
        const qsizetype keep = std::max<qsizetype>(kTrimKeep, window.size() - oldest + kTrimMargin);
        if (keep >= window.size())
            return;
        // Keeps the newest messages. Of 300 with the oldest visible at index 250, that is 50 plus
        // the margin, or kTrimKeep if that is more.
        chats.trimHistory(_chatId, int(keep));
        _relist();
    }
}

QCoro::Task<> ChatMessageList::_loadNewer()
{
    ChatsState &chats = _state.chatsState();
    if (!chats.hasWindow(_chatId) || _loadingNewer)
        co_return;
    // Read in place, and only before the wait: a held copy would make the state copy every message.
    const QList<ChatMessage> &before = chats.window(_chatId);
    std::optional<qint64> anchor;
    // The newest message that is not pending becomes the anchor, whose place on screen is to
    // survive the load. A window with only pending messages loads nothing.
    for (auto it = before.crbegin(); it != before.crend(); ++it)
        if (!it->pending) {
            anchor = it->id;
            break;
        }
    if (!anchor)
        co_return;
    _loadingNewer = true;
    // What is noted here is compared after the wait, to tell whether the window has merely grown
    // and whether the scroll position is still this load's to correct.
    const int jumpGeneration = _jumpGeneration;
    const int ticket = jump().revealTicket();
    const quint64 windowBefore = _state.chatsState().windowId(_chatId);
    const qint64 firstBefore = before.first().id;
    // The last use of the reference: the load may change the window, so the code after the wait
    // reads it afresh.
    const int rowsBefore = int(rowsOf(before).size());
    QPointer<ChatMessageList> self(this);
    std::exception_ptr failure;
    try {
        co_await chats.loadNewer(_chatId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared before a failure is thrown on, so that the next scroll can try again.
    _loadingNewer = false;
    if (failure)
        std::rethrow_exception(failure);

    // Still the layout from before the new rows: where the anchor row is now.
    const std::optional<double> top = jump().topOf(*anchor);
    if (!top || !chats.hasWindow(_chatId))
        co_return;
    const QList<ChatMessage> after = chats.window(_chatId);
    if (_state.chatsState().windowId(_chatId) == windowBefore || after.isEmpty() || after.first().id != firstBefore)
        co_return; // not grown at its newer end: a replaced window gets no correction
    // A jump begun during the load now decides where the list stands.
    if (_jumpGeneration != jumpGeneration)
        co_return;
    const QList<MessageRow> rows = rowsOf(after);
    const int position = _positionOf(rows, *anchor, jump().anchorSegment(*anchor));
    if (position < 0)
        co_return;
    const int typing = _typingShown ? 1 : 0;
    // Count and index are worked out from the rows of the grown window, since _rows may still be
    // the old ones until the next build. They follow itemCount() and indexOfRow(); growing from 40
    // to 60 rows passes on 20 added.
    co_await jump().keepAnchor(*anchor, int(rows.size()) - rowsBefore, ticket, int(rows.size()) + typing + 1,
                               int(rows.size()) - 1 - position + typing, *top);
    if (self)
        _trimFarEnd(false);
}

void ChatMessageList::_resetListOrigin()
{
    _listOrigin.reset();
    // The view has to learn that the origin is gone before the offset is set, as only then does 0
    // mean the newest end.
    _relist();
    if (_view->hasPosition())
        _view->correctPixels(0);
}

QCoro::Task<> ChatMessageList::_scrollToNewest(int ms)
{
    if (!_view->hasPosition())
        co_return;
    // An ordinary list glides to offset 0, or goes there at once with reduced motion. With an
    // origin set the list is switched back to the newest end without a glide.
    if (!_listOrigin) {
        co_await _view->animateTo(0, reducedMotion() ? 0 : ms);
        co_return;
    }
    _resetListOrigin();
    QPointer<ChatMessageList> self(this);
    // Lets the view lay out from the new origin first, so that _onScroll() reads current extents.
    co_await endOfFrame();
    if (self)
        self->_onScroll();
}

QCoro::Task<> ChatMessageList::_toEnd()
{
    // A window that reaches the newest message only needs scrolling. Otherwise the newest window
    // has to be loaded first.
    if (!_windowDetached()) {
        co_await _scrollToNewest(kToEndMs);
        co_return;
    }
    QPointer<ChatMessageList> self(this);
    QString problem;
    bool failed = false;
    try {
        co_await _state.chatsState().openChat(_chatId, true);
    } catch (const ApiException &e) {
        failed = true;
        problem = e.message;
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        toast(this, problem.isEmpty() ? doz::tr("Không tải được cuộc trò chuyện.") : problem, ToastKind::refusal);
        co_return;
    }
    if (!_view->hasPosition())
        co_return;
    // No offset is corrected here, unlike in _resetListOrigin(), because the jump to 0 follows
    // directly.
    if (_listOrigin) {
        _listOrigin.reset();
        _relist();
    }
    _view->jumpTo(0);
    _onScroll();
}

// ---- Jumps ---------------------------------------------------------------------------------------

bool ChatMessageList::_crossesLongText(const QList<MessageRow> &rows, int position)
{
    for (int i = std::max(0, position); i < rows.size(); ++i)
        if (rows[i].segmentCount > 1)
            return true;
    return false;
}

QCoro::Task<> ChatMessageList::_prepareJumpRow(qint64 id, int segment)
{
    // Nothing to do before the first layout or when the row is already built and can be measured.
    if (!_view->hasPosition() || jump().contextOfSegment(id, segment))
        co_return;
    const int position = _positionOf(_rows, id, segment);
    if (position < 0)
        co_return;
    if (!_listOrigin && !_crossesLongText(_rows, position))
        co_return; // the estimates of the jump reach the row
    // Makes the target the origin, so it stands at offset 0 and the unknown heights between it and
    // the old place no longer matter. The wait gives the view a frame to build it.
    _listOrigin = std::pair(id, segment);
    ++_originGeneration;
    _relist();
    _view->correctPixels(0);
    co_await endOfFrame();
}

// Brings a message on screen and flashes it, loading a window around it if needed. False means
// that the message is deleted or was not found; giving way to a newer jump, a failed load and a
// target that could not be reached all return true.
QCoro::Task<bool> ChatMessageList::_jumpTo(qint64 id, bool source)
{
    // Each jump takes a number, and a later one makes superseded() true here, so an older jump
    // stops after its next wait without touching the scroll position.
    const int g = ++_jumpGeneration;
    _jumpTarget = id;
    _jumpFromSource = source;
    jump().stopFlash();
    QPointer<ChatMessageList> self(this);
    auto superseded = [self, g] { return !self || self->_jumpGeneration != g; };
    ChatsState &chats = _state.chatsState();

    if (chats.isDeleted(_chatId, id)) {
        toast(this, doz::tr("Tin đã bị xoá."), ToastKind::refusal);
        co_return false;
    }
    const bool reduced = reducedMotion();

    // Read in place: a copy held over the wait below would make the state copy every message.
    const bool holds = std::ranges::any_of(chats.window(_chatId), [id](const ChatMessage &m) { return m.id == id; });
    if (!holds) {
        const quint64 windowBefore = _state.chatsState().windowId(_chatId);
        // Notes that this jump is loading a window of its own, which an older jump checks before
        // it restarts the newest one.
        _jumpsAround.insert(g);
        bool found = false;
        QString problem;
        bool failed = false;
        try {
            found = co_await chats.openAround(_chatId, id);
        } catch (const ApiException &e) {
            failed = true;
            problem = e.message;
        } catch (...) {
            failed = true;
        }
        if (!self)
            co_return true;
        _jumpsAround.remove(g);
        if (failed) {
            if (!superseded())
                toast(this, problem.isEmpty() ? doz::tr("Không tải được cuộc trò chuyện.") : problem,
                      ToastKind::refusal);
            co_return true;
        }
        if (superseded()) {
            // The load replaced the window under a newer jump that is not loading its own.
            const QList<ChatMessage> now = chats.window(_chatId);
            // Restarts the newest jump only if this late load really replaced the window, the new
            // target is not in it, and that jump has no load running that would bring it.
            if (found && _jumpTarget && _state.chatsState().windowId(_chatId) != windowBefore
                && !_jumpsAround.contains(_jumpGeneration)
                && std::none_of(now.cbegin(), now.cend(),
                                [target = *_jumpTarget](const ChatMessage &m) { return m.id == target; }))
                detach(_jumpTo(*_jumpTarget, _jumpFromSource), "jump");
            co_return true;
        }
        if (!found) {
            if (chats.isDeleted(_chatId, id))
                toast(this, doz::tr("Tin đã bị xoá."), ToastKind::refusal);
            else
                toast(this, source ? doz::tr("Tin gốc không còn") : doz::tr("Tin này không còn nữa"),
                      ToastKind::refusal);
            co_return false;
        }
    }

    // Rows of a changed window are built once a frame, so a frame passes before _rows is searched
    // for the target.
    jump().target = id;
    co_await endOfFrame();
    // The first try can fall short where heights were only estimated; the rows built on the way
    // make the second more exact. After the second, a successful reveal is accepted even if the
    // view check still fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (superseded())
            co_return true;
        // Taken anew for each try, as rows may have come or gone in the frame between.
        const QList<MessageRow> rows = _rows;
        const int n = int(rows.size());
        const int position = _positionOf(rows, id, 0);
        if (chats.isDeleted(_chatId, id)) {
            toast(this, doz::tr("Tin đã bị xoá."), ToastKind::refusal);
            co_return false;
        }
        // The message has left the window meanwhile, and the jump ends without a notice.
        if (position < 0)
            co_return true;
        const int typing = _typingShown ? 1 : 0;
        const bool ok = co_await jump().reveal(n + typing + 1, n - 1 - position + typing, reduced, 0, 0);
        if (superseded())
            co_return true;
        if (ok && (jump().inView(id, 0, 0) || attempt == 1))
            break;
        if (!ok && attempt == 1) {
            toast(this, doz::tr("Không tới được tin này — bấm lại để thử"), ToastKind::refusal);
            co_return true;
        }
        co_await endOfFrame();
    }
    if (!superseded())
        jump().flashNow(id, reduced);
    co_return true;
}

// Picks up a jump that was left in the state for this chat. The host's conditions are checked
// before anything is taken out, so a request that comes too early is still there for the next
// call.
void ChatMessageList::_openRequested(qint64 chatId)
{
    if (!_host->followsOpenRequests())
        return;
    if (!_host->historySettled() || chatId != _chatId)
        return;
    if (!_host->routeCurrent())
        return;
    ChatsState &chats = _state.chatsState();
    const std::optional<qint64> pending = chats.takePendingJump(_chatId);
    if (pending)
        detach(_jumpTo(*pending, true), "jump");
    const QStringList words = chats.takeOpenHighlight(_chatId);
    std::optional<qint64> recorded;
    // The recorded jump is taken only when there are words to highlight; without them it is left
    // in the state.
    if (!words.isEmpty())
        recorded = chats.takeJump(_chatId);
    // A pending jump goes first, and the recorded one is then dropped together with its highlight.
    if (!pending && recorded) {
        _openHighlight = std::pair(*recorded, words);
        _relist();
        detach(_jumpTo(*recorded), "jump");
    }
}

} // namespace doz
