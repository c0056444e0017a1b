#pragma once

// A reversed list that paints its items (never one widget per item) and can be built around an
// origin item.
//
// Items are counted from the bottom: index 0 lies at the newest end, the last index at the top.
// Positions are scroll offsets that grow upward; `pixels` is the offset of the viewport's bottom
// edge. Without an origin the bottom inset lies at offset 0 and item 0 just above it. With an
// origin index o the bottom edge of item o lies at offset 0: older items at positive offsets,
// newer items and the bottom inset at negative ones, so the newest end is the (negative)
// minimum extent.
//
// Only the items within the viewport plus a cache extent are built; their heights are cached by
// the source's measure key. Where no item is built the extents are estimated from the average
// height of the built ones, so the maximum extent is exact only once the top item is built, and
// a far jump lands on an estimated item.
//
//   JumpListView list(&source);
//   connect(&list, &JumpListView::scrolled, owner, [&] { loadOlderWhenNearTheTop(); });
//   list.setOrigin(originIndex, generation);
//   list.itemsChanged();

#include <QAbstractScrollArea>
#include <QHash>
#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QPainter;

namespace doz {

struct DozPalette;

// One built item. The handle stays valid after the item is dropped; `mounted` then turns false.
struct JumpListItem {
    int index = 0;
    QString key;
    double bottom = 0; // scroll offset of the item's bottom edge
    int height = 0;
    QString measured; // the measure key its height was taken with
    bool mounted = true;
    double top() const { return bottom + height; }
};
using JumpItemRef = std::shared_ptr<JumpListItem>;

struct JumpListInsets {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const JumpListInsets &) const = default;
};

// What the list shows; the list asks only for the items it builds.
class JumpListSource {
public:
    virtual ~JumpListSource();
    virtual int itemCount() const = 0;
    // The item's identity: an item keeps its built state while its key stays in the list.
    virtual QString keyAt(int index) const = 0;
    virtual std::optional<int> indexOfKey(const QString &key) const = 0;
    // The key under which the item's height is cached (the identity plus what changes its size).
    virtual QString measureKeyAt(int index) const { return keyAt(index); }
    virtual int heightAt(int index, int width) = 0;
    virtual void paintAt(int index, QPainter &painter, const QRect &rect) = 0;
    // An item was built or dropped.
    virtual void built(const JumpItemRef &) {}
    virtual void dropped(const JumpItemRef &) {}
};

class JumpListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kCacheExtent = 250;
    static constexpr int kWheelStep = 60;    // one notch of a mouse wheel
    static constexpr int kExactNearEnd = 32; // unbuilt items counted one by one near an end

    struct Extents {
        double min = 0;
        double max = 0;
        bool operator==(const Extents &) const = default;
    };

    explicit JumpListView(JumpListSource *source, QWidget *parent = nullptr);
    ~JumpListView() override;

    // The origin item; a new generation drops every built item so that the list re-centres.
    void setOrigin(std::optional<int> index, quint64 generation);
    std::optional<int> origin() const { return _origin; }
    // The items changed: built items are found again by key, the rest is built as needed. Items
    // from lookSameFrom on (in the new indices) look as before where their measure key holds, so
    // only what changed or moved is painted again; none: everything is painted again.
    void itemsChanged(std::optional<int> lookSameFrom = std::nullopt);
    // Equal insets change nothing.
    void setInsets(const JumpListInsets &insets);
    // The viewport paints its whole area in this colour of the palette under the items, so nothing
    // behind it paints with it (none: the items show over whatever lies behind).
    void setFill(QRgb DozPalette::*fill);
    // Paints the viewport's back under the items instead of the fill (none: the fill): a back that
    // stays put while the items move (a wallpaper), so moved rows are painted again, not shifted.
    using BackPainter = std::function<void(QPainter &painter, const QRect &exposed)>;
    void setBackPainter(BackPainter back);
    bool hasBackPainter() const { return bool(_back); }
    const JumpListInsets &insets() const { return _insets; }

    // The list has a scroll position once it has a viewport to lay out in.
    bool hasPosition() const;
    double pixels() const { return _pixels; }
    double minExtent() const { return _extents.min; }
    double maxExtent() const { return _extents.max; }
    double viewportHeight() const;

    // Moves to pixels and tells the listeners; stops a running animation.
    void jumpTo(double pixels);
    // Sets pixels without telling anybody (a correction that must not look like a scroll).
    void correctPixels(double pixels);
    // Moves over ms with an ease-out curve (cubic when asked) on the engine clock; ends early
    // when another move starts. 0 ms jumps.
    QCoro::Task<> animateTo(double pixels, int ms, bool cubic = false);
    // Puts the item's centre at the viewport's centre (alignment 0.5), within the extents.
    QCoro::Task<> ensureVisible(JumpItemRef item, double alignment, int ms);

    // Asked when the extents changed, with the old and new extents and the pixels; a value
    // becomes the new pixels, silently.
    void setDimensionsHook(std::function<std::optional<double>(const Extents &, const Extents &, double)> hook);

    // The built items with the lowest and the highest index.
    JumpItemRef firstLaidOut() const;
    JumpItemRef lastLaidOut() const;
    JumpItemRef itemAt(int index) const;
    int liveCount() const { return int(_live.size()); }
    // Global rectangles of an item and of the viewport.
    std::optional<QRectF> globalRectOf(const JumpListItem &item) const;
    QRectF viewportGlobalRect() const;
    // The item under a point of the viewport.
    JumpItemRef itemAtPoint(QPoint viewportPoint) const;
    // Lays out now (the paint does it too).
    void layoutNow();
    // Layout passes so far (tests and diagnostics).
    int layoutPasses() const { return _layoutPasses; }
    // Wheel input by pixels: positive goes toward older items.
    void wheelBy(double dy);

signals:
    // After every move that is not a correction.
    void scrolled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    double _average() const;
    // The extent of the unbuilt items [from, to).
    double _extentOf(int from, int to, double f) const;
    // measured: receives the measure key.
    int _heightOf(int index, int width, QString *measured = nullptr);
    JumpItemRef _insert(int index, double bottom, int width);
    void _drop(std::map<int, JumpItemRef>::iterator it);
    void _dropAll();
    bool _layoutOnce();
    void _layout();
    void _notify();
    void _syncBar();
    void _setPixels(double pixels, bool notify);
    QRect _screenRect(const JumpListItem &item) const;
    // Paints again what the last change altered: the rows that changed, and what moved by scrolling
    // the pixels that did not.
    void _repaintChanged();

    JumpListSource *_source;
    std::map<int, JumpItemRef> _live;
    QHash<QString, int> _heights;
    int _measuredWidth = -1;
    std::optional<int> _origin;
    quint64 _originGeneration = 0;
    JumpListInsets _insets;
    double _pixels = 0;
    Extents _extents;
    bool _laidOut = false;
    bool _dirty = true;
    bool _settingBar = false;
    int _layoutPasses = 0;
    quint64 _moveSerial = 0;
    std::function<std::optional<double>(const Extents &, const Extents &, double)> _dimensionsHook;
    QRgb DozPalette::*_fill = nullptr;
    BackPainter _back;
    // Before a change that promised which items keep their look: where the built items were shown
    // and the measure key they were shown with, by key.
    struct Shown {
        QRect rect;
        QString measured;
    };
    std::optional<QHash<QString, Shown>> _shownBefore;
    int _lookSameFrom = 0;
};

} // namespace doz
