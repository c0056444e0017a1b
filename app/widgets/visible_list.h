#pragma once

// A vertical list that paints row items and runs the animations of the rows on screen only.
//
// Rows are plain objects (VisibleRow): each lays itself out for a width, paints itself and answers
// pointer input. The list builds the rows within the viewport plus a cache extent above and below
// it, drops the others (unless a row asks to be kept alive), and after every layout pass switches
// on exactly the rows that strictly cross the viewport (setActive); a row that only touches an
// edge is off. A row that stays on screen from one pass to the next is not touched.
//
//   class ChatRows final : public VisibleRowSource {   // count, build, rebind, lookup by chat key
//       ...                                              // (lookup keeps rows when chats move)
//   };
//   auto *list = new VisibleListView(std::make_unique<ChatRows>(...), "folder-list-bot-all", &offsets, 24, parent);
//   connect(state, &AppState::changed, list, &VisibleListView::rowsChanged);

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>

class QColor;

#include <memory>
#include <optional>
#include <vector>

class QContextMenuEvent;
class QFocusEvent;
class QKeyEvent;
class QPainter;

namespace doz {

class VisibleListView;

class VisibleRow {
public:
    virtual ~VisibleRow();

    // The row's own key, by which the list finds it again after the rows changed ("" for none).
    virtual QString key() const { return {}; }
    // Lays the row out for a width (a row caches its layout per width) and answers its height.
    int layout(int width);
    int height() const { return _height; }
    // Paints the row into (0, 0, width, height).
    virtual void paint(QPainter &painter, int width) = 0;
    // Pointer input in the row's own coordinates.
    virtual void press(QMouseEvent *) {}
    // A move with the button held after a press on this row; true: the row takes the gesture, and
    // the release comes to it wherever the pointer is.
    virtual bool move(QMouseEvent *) { return false; }
    virtual void release(QMouseEvent *) {}
    virtual void contextMenu(QContextMenuEvent *) {}
    virtual QString toolTipAt(QPoint) const { return {}; }
    // The pointer entered (true) or left (false) the row.
    virtual void hoverChanged(bool) {}
    // After each layout pass: a row with widgets of its own (a tap target, a row of buttons) keeps
    // them over rect, its place in the viewport, and hides them while the row is off screen. The
    // row owns them and deletes them when it goes.
    virtual void placeWidgets(QWidget *, const QRect &, bool) {}
    // What a screen reader says for the row ("" for none). A row with a label gets one accessibility
    // node over it, a button pressing activate() when the row is focusable; accessibleKey names it.
    virtual QString accessibleLabel() const { return {}; }
    virtual QString accessibleKey() const { return {}; }
    // Rows the keyboard can reach (Up and Down in the list) and what Enter or Space does on them.
    virtual bool focusable() const { return false; }
    virtual void activate() {}
    // The row gained (true) or lost (false) the keyboard focus: it is the list's focused row while
    // the list has the focus.
    virtual void focusChanged(bool) {}
    // A key pressed while the row has the keyboard focus, before the list's own keys; true: used.
    virtual bool keyPressed(QKeyEvent *) { return false; }

    // The row's animations run while it is active, that is while it crosses the viewport.
    bool active() const { return _active; }
    // Rows that keep state worth more than rebuilding stay alive when they leave the cache area.
    virtual bool keepAlive() const { return false; }

    // How often the row was laid out (diagnostics and tests).
    int layouts() const { return _layouts; }
    // Asks the list to repaint this row.
    void update();
    // The list showing the row (none before it is placed).
    VisibleListView *list() const { return _list; }

protected:
    // Computes the layout for a width and answers the height.
    virtual int layoutFor(int width) = 0;
    // Called when the active flag changes, inside the list's layout pass.
    virtual void activeChanged() {}

private:
    friend class VisibleListView;
    void setActive(bool active);

    bool _active = false;
    int _height = 0;
    int _width = -1;
    bool _dirty = true;
    int _layouts = 0;
    QPointer<VisibleListView> _list;

public:
    // The row's content changed: the next layout pass lays it out again.
    void invalidate() { _dirty = true; }
    // The row's content changed outside a layout pass and its height may change: the list lays
    // its rows out again before the next paint.
    void relayoutSoon();
};

// The swipe of a row towards the start, which removes it: a row that can be swiped away holds one,
// hands it its presses, moves and releases, paints what lies behind it with paintBehind and then
// itself shifted by offset().
class RowSwipe {
public:
    static constexpr int kSlop = 8; // pixels sideways before the row follows the pointer

    void press(QPoint at);
    // True while the pointer drags the row sideways.
    bool move(QPoint at);
    // True when the row went a third of its width or more: it is to be removed.
    bool release(int width);
    // How far the row is shifted (0 or less).
    int offset() const { return _offset; }
    bool dragging() const { return _dragging; }
    // The band uncovered at the row's end: fill with a bin in white.
    void paintBehind(QPainter &painter, int width, int height, const QColor &fill) const;

private:
    std::optional<QPoint> _start;
    int _offset = 0;
    bool _dragging = false;
};

// The builder form's rows, asked for at every layout pass.
class VisibleRowSource {
public:
    virtual ~VisibleRowSource() = default;
    virtual int count() const = 0;
    virtual std::unique_ptr<VisibleRow> build(int index) = 0;
    // Refreshes a kept row for its (possibly new) index.
    virtual void rebind(VisibleRow &row, int index) = 0;
    // A row key back to its index; none when the row left the list.
    virtual std::optional<int> lookup(const QString &key) const = 0;
    // A row's height at a width without building it (rows of one kind often share one); none:
    // the row is built to measure it.
    virtual std::optional<int> extent(int index, int width) const
    {
        Q_UNUSED(index);
        Q_UNUSED(width);
        return std::nullopt;
    }
};

// Scroll offsets kept by page-storage key: a list made again with the same key and store starts
// where the last one was.
using ScrollOffsets = QHash<QString, int>;

class VisibleListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kCacheExtent = 250;
    static constexpr int kWheelStep = 48; // pixels per wheel notch

    // The plain form over given rows (the search results): its name is "search-results".
    VisibleListView(std::vector<std::unique_ptr<VisibleRow>> rows, int bottomInset, QWidget *parent = nullptr);
    // The plain form's rows made again: the old ones go, the scroll offset stays where it can.
    void setRows(std::vector<std::unique_ptr<VisibleRow>> rows);
    // The builder form; storageKey (may be empty) names its offset in offsets (may be none).
    VisibleListView(std::unique_ptr<VisibleRowSource> source, const QString &storageKey, ScrollOffsets *offsets,
                    int bottomInset, QWidget *parent = nullptr);
    ~VisibleListView() override;

    // The rows changed (count, order or content): the kept rows are found again by key.
    void rowsChanged();
    // Runs the layout pass now (it otherwise runs before the next paint).
    void relayout();

    int rowCount() const;
    // The live row of an index or key; none when it is not built.
    VisibleRow *rowAt(int index) const;
    VisibleRow *rowByKey(const QString &key) const;
    // The row's rectangle in viewport coordinates; empty when the row is not live.
    QRect rowRect(const VisibleRow *row) const;
    // The accessibility node over a live row; none when the row has no label or is not live.
    QWidget *rowNode(const VisibleRow *row) const;
    QList<VisibleRow *> liveRows() const;
    QList<VisibleRow *> activeRows() const;
    VisibleRow *hoveredRow() const { return _hovered; }
    int scrollOffset() const;
    void setScrollOffset(int offset);
    int contentHeight() const { return _contentHeight; }
    // Layout passes run so far.
    int passes() const { return _passes; }

    void repaintRow(const VisibleRow *row);

    // Keyboard focus on rows: the first focusable row takes it (the list takes the widget focus);
    // false when no row can. The focused row is ringed; Up and Down step, Enter and Space activate.
    bool focusFirst();
    int focusedIndex() const { return _focused; }

signals:
    // The scroll offset moved (by the user or by the rows changing).
    void scrolled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class VisibleRow;
    struct Slot {
        VisibleRow *row = nullptr;
        std::unique_ptr<VisibleRow> owned; // the builder form's rows; the plain form owns its own
        int index = -1;
        QPointer<QWidget> node; // the row's accessibility node while it is live
    };
    void placeNode(Slot &slot, bool onScreen);
    void init(int bottomInset);
    void ensureLaidOut();
    void layoutPass();
    void findRowsAgain();
    void measure(int width);
    int rowHeightAt(int index, int width);
    Slot *slotOf(int index);
    Slot *slotAt(QPoint viewportPoint);
    const Slot *slotOf(const VisibleRow *row) const;
    void drop(Slot &slot);
    QMouseEvent rowEvent(QMouseEvent *event, const Slot &slot) const;
    void rememberOffset();
    VisibleRow *ensureRow(int index);
    std::optional<int> focusableFrom(int index, int step);
    void focusIndex(int index);

    std::unique_ptr<VisibleRowSource> _source;           // the builder form's
    std::vector<std::unique_ptr<VisibleRow>> _plainRows; // the plain form's rows, by index
    bool _plain = false;
    QString _storageKey;
    ScrollOffsets *_offsets = nullptr;
    int _bottomInset = 0;

    std::vector<Slot> _slots; // live rows
    std::vector<int> _tops;   // row tops by index, plus the end
    int _topsWidth = -1;
    std::vector<VisibleRow *> _activeSet; // rows active after the last pass
    bool _needsPass = true;
    bool _rowsDirty = true;
    int _contentHeight = 0;
    int _passes = 0;
    VisibleRow *_pressed = nullptr;
    bool _pressedTook = false; // the pressed row took the moves that followed
    VisibleRow *_hovered = nullptr;
    void hoverAt(std::optional<QPoint> viewportPoint);
    int _focused = -1; // the focused row's index, -1 for none
    void tellFocus(int index, bool on);
};

} // namespace doz
