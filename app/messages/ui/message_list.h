#pragma once

// The conversation's message list: the open chat's history window as a reversed list (newest at
// the bottom), built around an origin row when a jump or an anchoring asks for one, paging older
// history near the top and newer history near the bottom of a detached window, trimming the
// window near the newest end, the way back to the newest message (the to-end button and the call
// the send paths make), and jumps to any message that centre and flash it.
//
// The conversation screen owns it and calls refresh() on a change of the state; the chat's own
// message and read-mark changes reach it directly, and a live message builds only the newest rows.

#include "messages/ui/message_row_painter.h"
#include "messages/ui/message_rows.h"
#include "messages/ui/chat_jump.h"
#include "widgets/jump_list.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QStringList>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class WallpaperLayer;

class AppState;
struct MessageChange;
class UnreadBadge;
class UnreadDivider;
class UnreadDividerController;

// Where a row that changed height lies against the recall anchor and the origin row (positions
// oldest first; no origin: the list's fixed point is its newest end).
struct RecallPlaces {
    qint64 anchorId = 0;
    qint64 rowFirstId = 0;
    std::optional<int> origin;
    int anchor = -1;
    int row = -1;
};
// The scroll correction that keeps the anchor in place when the row shrank by shrink.
double recallShift(const RecallPlaces &places, double shrink);

// The round button that brings the list back to its newest end.
class ToEndButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 40;

    explicit ToEndButton(QWidget *parent = nullptr);
    void setUnread(qint64 count);
    qint64 unread() const { return _unread; }

    QSize sizeHint() const override { return {kSize, kSize}; }

signals:
    // A click or Space or Enter.
    void pressed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _paintFace(QPainter &painter) const;

    qint64 _unread = 0;
    // The face drawn once per palette and pixel ratio: the list repaints it with every scroll step.
    QPixmap _face;
    size_t _faceKey = 0;
};

class ChatMessageList : public QWidget, private JumpListSource, private MessageRowPainter::RowLookups {
    Q_OBJECT
public:
    static constexpr int kLoadOlderWithin = 200;
    static constexpr int kNearEnd = 40;
    static constexpr int kTrimAbove = 300;
    static constexpr int kTrimKeep = 150;
    // Messages kept beyond the last one on screen when the far end of the window is trimmed.
    static constexpr int kTrimMargin = 50;
    static constexpr int kToEndMs = 250;
    static constexpr qint64 kHoldMs = 500;

    // What the list asks of its screen; the defaults suit a list of its own.
    class Host {
    public:
        virtual ~Host();
        // The history has been opened once.
        virtual bool historySettled() const { return false; }
        virtual bool followsOpenRequests() const { return false; }
        // The screen's route is current, or it has none.
        virtual bool routeCurrent() const { return true; }
        // The read mark the chat opened with (none: no unread boundary), which places the divider.
        virtual std::optional<qint64> unreadFrom() const { return std::nullopt; }
    };

    // host: the screen's answers (none: the defaults).
    ChatMessageList(AppState &state, qint64 chatId, std::unique_ptr<Host> host = nullptr, QWidget *parent = nullptr);
    ~ChatMessageList() override;

    // The state changed: rows, typing row, top item and the to-end button follow.
    void refresh();
    // The row painter (the plain one until the bubble takes its place).
    void setRowPainter(std::shared_ptr<MessageRowPainter> painter);
    const MessageRowPainter &rowPainter() const { return *_painter; }
    JumpListView *view() const { return _view; }
    // The wallpaper under the list, which its back shows as if the list were clear (none: the chat's
    // plain back). The list stays opaque, so a change of rows repaints the list alone.
    void setWallpaper(WallpaperLayer *wallpaper);
    RowJump &jump();
    const QList<MessageRow> &rows() const { return _rows; }
    // The rows of the chat's window as it stands (no row ids), computed once per change of it:
    // the list holds no copy of the window, which would make the state copy every message at its
    // next change.
    QList<MessageRow> rowsOf(const QList<ChatMessage> &window);
    bool typingShown() const { return _typingShown; }

    // ---- Rows ----
    // Whether the list shows a typing row at its newest end (never in person chats or Saved).
    bool _typingRow() const;
    qint64 _rowId(const QList<ChatMessage> &group) { return _rowIds._rowId(group); }
    QList<qint64> _rowUnit(const MessageRow &row) const { return _rowIds._rowUnit(row); }
    bool _isStartRow(const MessageRow &row) const;
    // Position in rows() of the row whose first message is id at segment seg; -1.
    int _rowIndex(qint64 id, int seg) const { return doz::_rowIndex(_rows, id, seg); }
    // Position in rows() of the built row under a global point (top and left edges inside).
    std::optional<int> _rowAt(QPointF global) const;
    // The built row under a global point: its position in rows() and the point in the row's own
    // painted coordinates (below the unread divider when the row carries it).
    std::optional<std::pair<int, QPoint>> _rowPointAt(QPointF global) const;
    QList<qint64> albumIds(const QString &album) const { return _rowIds.albumIds(album); }
    TopItem topItem() const { return _top; }
    int itemCount() const override;
    // The list index of a row position (oldest first) and the row position of a list index.
    int indexOfRow(int position) const;
    // The flash outline's opacity on the row of a message; 0 when none.
    double flashOpacityOf(qint64 messageId) const;
    ToEndButton *toEndButton() const { return _toEndButton; }
    UnreadBadge *toEndBadge() const { return _toEndBadge; }

    // The opening ends (the unread placement ends it however it ends).
    void setOpening(bool opening);
    bool opening() const { return _opening; }
    // The screen's opening ends: the flag drops and, when asked, the scroll handling runs once.
    void endOpening(bool runScroll);
    // Makes a row the origin row before the list is first placed (pixels 0 when laid out).
    void setOpeningOrigin(qint64 id, int segment);

    // ---- The unread divider ----
    // The line over the first unread row, following the controller's fade.
    void setDivider(UnreadDividerController *controller);
    UnreadDivider *dividerLine() const { return _dividerLine; }
    // Position (oldest first) of the row the divider stands above; -1 for none.
    int dividerRow() const { return _dividerPos; }
    // The divider's global box, while its row is built and laid out.
    std::optional<QRectF> dividerGlobalRect() const;
    // A widget centred 8 px below the list's top, over the rows (the unread pill).
    void setTopOverlay(QWidget *overlay);

    // ---- Scrolling and paging ----
    double _endOffset() const;
    bool _atEnd() const;
    void _onScroll();
    QCoro::Task<> _maybeLoadOlder();
    QCoro::Task<> _loadNewer();
    void _resetListOrigin();
    // Far from the newest end, trims the end of the window away from the reader once it holds
    // more than kTrimAbove messages (readingBack: the newer end), keeping what is on screen.
    void _trimFarEnd(bool readingBack);
    QCoro::Task<> _scrollToNewest(int ms);
    QCoro::Task<> _toEnd();
    bool detached() const { return _detached; }
    bool loadingOlder() const { return _loadingOlder; }
    const std::optional<std::pair<qint64, int>> &listOrigin() const { return _listOrigin; }
    int originGeneration() const { return _originGeneration; }

    // ---- Keeping the reader's place ----
    static constexpr qint64 kVanishMs = 250;
    // Long messages whose segment count changed with at least one segment at another index:
    // message id -> (old segments, new segments).
    using MovedSegments = QHash<qint64, std::pair<QStringList, QStringList>>;
    MovedSegments _renumberedSegments(const QList<ChatMessage> &window) const;
    // Makes a visible row the origin row without moving anything on screen.
    void _retargetListOrigin(const QList<MessageRow> &rows, const MovedSegments *movedSegments = nullptr);
    void _keepLiveAnchor(const QList<ChatMessage> &window, const QList<MessageRow> &previous);
    void _rememberRecallAnchor();
    // A row's height changed by -shrink (vanishing rows shrink; any row may grow).
    void _recalledHeight(const MessageRow &row, double shrink);
    double _takeRecallCorrection();
    const std::optional<qint64> &recallAnchor() const { return _recallAnchor; }
    bool readHeld() const { return _readHeld; }
    // The vanishing factor of a row (1: whole, 0: gone).
    double vanishFactorOf(const QString &key) const;
    // The factor of a message that vanishes alone while the rest of its row stays; none else.
    std::optional<double> partVanishFactorOf(qint64 id) const;

    // ---- Jumps ----
    QCoro::Task<bool> _jumpTo(qint64 id, bool source = false);
    QCoro::Task<> _prepareJumpRow(qint64 id, int segment);
    static bool _crossesLongText(const QList<MessageRow> &rows, int position);
    void _openRequested(qint64 chatId);
    int jumpGeneration() const { return _jumpGeneration; }
    const std::optional<qint64> &jumpTarget() const { return _jumpTarget; }
    bool jumpFromSource() const { return _jumpFromSource; }
    bool jumpAroundRuns(int generation) const { return _jumpsAround.contains(generation); }
    // Ends every running jump and placement, the way a new jump to id would, without moving.
    void supersedeJumps(qint64 id);
    void setOpenHighlight(qint64 id, const QStringList &words);
    const std::optional<std::pair<qint64, QStringList>> &openHighlight() const { return _openHighlight; }

signals:
    // The end of every scroll handling (the unread pill and the read marks follow it).
    void scrollHandled();
    // A keep-anchor correction moved the rows (the read marks check again).
    void anchorKept();

protected:
    void resizeEvent(QResizeEvent *event) override;
    // Hands a release over a row to the row painter, in the row's own coordinates.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // JumpListSource
    QString keyAt(int index) const override;
    std::optional<int> indexOfKey(const QString &key) const override;
    QString measureKeyAt(int index) const override;
    int heightAt(int index, int width) override;
    void paintAt(int index, QPainter &painter, const QRect &rect) override;
    void built(const JumpItemRef &item) override;
    void dropped(const JumpItemRef &item) override;
    // MessageRowPainter::RowLookups
    QList<qint64> unitOf(const MessageRow &row) const override;
    bool isStart(const MessageRow &row) const override;
    int positionOf(const QString &key) const override;
    std::optional<double> vanishingOf(qint64 id) const override;

    // Recomputes what the list shows and hands it to the view (a state update).
    void _relist();
    // Keeps what changed in the chat's messages until the rows are built again.
    void _noteChange(const MessageChange &change);
    // The rows of a window that differs from `before` only in the touched messages: the rows
    // before the group of the message ahead of the first one touched stay as they were, the rest
    // are built again. None when nothing is known of what changed.
    // What tells one state of the chat's window from another without holding it.
    struct WindowStamp {
        quint64 windowId = 0;
        const void *data = nullptr;
        qsizetype size = -1;
        quint64 changes = 0;
        bool operator==(const WindowStamp &) const = default;
    };
    WindowStamp _stampOf(const QList<ChatMessage> &window) const;
    // The rows last computed, the number of messages they hold, and their window.
    struct RowsMade {
        WindowStamp stamp;
        QList<MessageRow> rows;
        qsizetype messages = 0;
    };
    std::optional<QList<MessageRow>> _tailRows(const QList<ChatMessage> &window, const RowsMade &made) const;
    bool _windowDetached() const;
    // Position (oldest first) of the row of a segment that holds a message; -1 when none.
    static int _positionOf(const QList<MessageRow> &rows, qint64 id, int segment);
    TopItem _topItem() const;
    void _placeToEnd();
    void _flashChanged();
    void _setDetached(bool detached);
    bool _vanishing(qint64 id) const;
    bool _chatVanishing() const;
    // The anchoring steps of a change, before the rows are built again.
    void _anchor();
    void _vanishFrame();
    // Puts the divider line on its row, or hides it while the row is not built.
    void _placeDivider();

    AppState &_state;
    const qint64 _chatId;
    std::unique_ptr<Host> _host;
    std::shared_ptr<MessageRowPainter> _painter;
    JumpListView *_view = nullptr;
    ToEndButton *_toEndButton = nullptr;
    UnreadBadge *_toEndBadge = nullptr;
    std::unique_ptr<RowJump> _jump;
    UnreadDivider *_dividerLine = nullptr;
    QPointer<QWidget> _topOverlay;
    int _dividerPos = -1;

    QList<MessageRow> _rows;
    bool _rowsBuilt = false;
    WindowStamp _builtStamp; // of the window _rows were built from
    std::optional<RowsMade> _rowsMade;
    quint64 _changes = 0; // changes of the chat's messages told so far
    // What placed the divider: (unread from, history complete).
    std::optional<std::pair<std::optional<qint64>, std::optional<bool>>> _dividerInputs;
    RowIds _rowIds;
    QHash<QString, int> _rowByKey;
    // The ids of the chat's messages changed since the rows were last built; all of them when a
    // window was put in place whole (or before the first build).
    QSet<qint64> _touched; // added or changed: in the window now
    QSet<qint64> _gone;    // removed: in the rows of the last build only
    bool _touchedAll = true;
    bool _typingShown = false;
    TopItem _top = TopItem::none;

    std::optional<std::pair<qint64, int>> _listOrigin;
    int _originGeneration = 0;
    bool _opening = true;
    bool _loadingOlder = false;
    bool _loadingNewer = false;
    bool _detached = false;

    int _jumpGeneration = 0;
    std::optional<qint64> _jumpTarget;
    bool _jumpFromSource = false;
    QSet<int> _jumpsAround;
    std::optional<std::pair<qint64, QStringList>> _openHighlight;

    // Built rows: their jump marks and flashes.
    std::map<const JumpListItem *, std::unique_ptr<JumpMark>> _marks;
    std::map<const JumpListItem *, FlashHighlight> _flashes;
    std::map<const JumpListItem *, JumpItemRef> _builtRows;

    std::optional<qint64> _recallAnchor;
    int _recallGeneration = 0;
    double _recallCorrection = 0;
    bool _readHeld = false;
    // Rows whose messages all vanish: key -> when their shrink started; the last laid-out
    // heights of rows, so that a change of height is reported once.
    QHash<QString, qint64> _vanishStart;
    QSet<QString> _vanishGone;
    // The same for single messages of rows that keep others: message id -> start.
    QHash<qint64, qint64> _partVanishStart;
    QSet<qint64> _partVanishGone;
    QHash<QString, int> _laidHeights;
    Timer _vanishTick;
    // Where the last press on the viewport went down (a release near it is a tap).
    std::optional<QPointF> _pressAt;
    // A press held still this long opens the row's menu; the release that ends it is no tap.
    Timer _holdTimer;
    bool _held = false;
    Timer _flashTick;
};

} // namespace doz
