/*
 * Shows an account's stored files as a list of rows or a grid of tiles, filtered by kind, chat and
 * age, and lets the user open, select and delete them. A filter change ends the selection and runs
 * load(), which replaces items, cursor and summary; more() appends pages as the end comes near.
 * Widgets and model rows are derived from the fields in _rebuild(). A confirmed delete first only
 * hides its rows and waits in _pending for the undo time; flush() then hands it to
 * StorageDeleteRunner, whose callbacks settle the hidden ids. Coroutines may resume after the view
 * has gone, so they test a guarded pointer before touching it.
 */
#include "storage/ui/storage_files.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "state/chat_download_chain.h"
#include "files/download_progress.h"
#include "files/ui/device_saver.h"
#include "l10n/l10n.h"
#include "models/chat_file.h"
#include "state/session_state.h"
#include "state/state.h"
#include "storage/storage_delete_runner.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_confirm.h"
#include "storage/ui/storage_filter_hit_area.h"
#include "storage/ui/storage_thumbnail.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "engine/clock.h"
#include "storage/ui/storage_text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAbstractListModel>
#include <QCache>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

// The chips in their order on screen. The empty key means no kind filter: its chip reads "Tất cả"
// and its click passes nullopt to changeCategory().
const QStringList kKinds{"video", "photo", "file", "audio", "voice", "other", ""};

// The small icons of rows and tiles, drawn in a 24-unit box.
enum class StorageGlyph { document, picture, playCircle, broken, people, play };

void paintStorageGlyph(QPainter &p, StorageGlyph glyph, const QRectF &box, const QColor &colour)
{
    p.save();
    p.translate(box.topLeft());
    // The pen is scaled along with the shape: the 1.8-unit stroke comes out 2.4 px wide in the 32
    // px icon of an empty tile. The save and restore around the drawing keep this scale away from
    // the caller's next strokes.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case StorageGlyph::document: {
        QPainterPath path;
        path.moveTo(6, 3);
        path.lineTo(14, 3);
        path.lineTo(19, 8);
        path.lineTo(19, 21);
        path.lineTo(6, 21);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(14, 3), QPointF(14, 8));
        p.drawLine(QPointF(14, 8), QPointF(19, 8));
        break;
    }
    case StorageGlyph::picture:
    case StorageGlyph::broken:
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawEllipse(QPointF(9, 9.5), 1.6, 1.6);
        p.drawPolyline(QPolygonF{{4, 18}, {10, 12}, {14, 16}, {17, 13}, {20, 16}});
        if (glyph == StorageGlyph::broken)
            p.drawLine(QPointF(4, 21), QPointF(20, 3));
        break;
    case StorageGlyph::playCircle:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.setBrush(colour);
        p.drawPolygon(QPolygonF{{10, 8}, {16, 12}, {10, 16}});
        break;
    case StorageGlyph::play:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(QPolygonF{{7, 5}, {19, 12}, {7, 19}});
        break;
    case StorageGlyph::people:
        p.drawEllipse(QPointF(9, 8), 3.2, 3.2);
        // Qt counts arc angles in sixteenths of a degree from three o'clock, counter-clockwise, so
        // 0 and 180 * 16 draw the upper half of the ellipse: the shoulders under the head.
        p.drawArc(QRectF(3, 13, 12, 10), 0, 180 * 16);
        p.drawEllipse(QPointF(16.5, 9), 2.6, 2.6);
        p.drawArc(QRectF(13, 14, 9, 8), 0, 180 * 16);
        break;
    }
    p.restore();
}

// A kind chip of the narrow layout: the selected one bold on the accent at 12 %.
class KindChip : public QAbstractButton {
public:
    KindChip(const QString &key, QWidget *parent) : QAbstractButton(parent)
    {
        // The key is kept in the object name and nowhere else: _rebuild() cuts the same prefix off
        // again to find out which chip is in force, so the prefix has to change in both places
        // together.
        setObjectName(QStringLiteral("storage-kind-") + key);
        setText(key.isEmpty() ? doz::tr("Tất cả") : storageName(key));
        setFont(pixelFont(font(), 13));
    }
    void setSelected(bool on)
    {
        // _rebuild() calls this for each chip at each change of state; the early return spares the
        // font change and the new layout when nothing differs.
        if (on == _selected)
            return;
        _selected = on;
        setFont(pixelFont(font(), 13, on));
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        // Measured in bold whatever the state, so selecting a chip does not widen it and push its
        // neighbours aside. The 28 px are 14 px of padding on either side.
        const QFontMetrics fm(pixelFont(font(), 13, true));
        return {fm.horizontalAdvance(text()) + 28, 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &pal = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The inset of half a pixel puts the one-pixel border on pixel centres and keeps it inside
        // the widget, where it would otherwise be smeared or cut.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(pal.teal, 0.12));
        } else {
            p.setPen(QColor::fromRgba(pal.line));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(r, 8, 8);
        p.setPen(QColor::fromRgba(isEnabled() ? (_selected ? pal.tealText : pal.text) : pal.faint));
        p.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus())
            paintFocusRing(p, r, 8, pal);
    }

private:
    bool _selected = false;
};

// A dense dropdown: its current text and a small chevron, nothing else.
class PillBox : public QComboBox {
public:
    PillBox(const QString &key, QWidget *parent) : QComboBox(parent)
    {
        setObjectName(key);
        setFont(pixelFont(font(), 13));
        setFocusPolicy(Qt::StrongFocus);
        setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }
    // Set through Pill::setActive(). The box takes its ink from it and the surrounding Pill its
    // fill, so there is one flag for both.
    bool active = false;

    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        // The widest entry counts, not the current one, so the pill keeps its width when another
        // value is chosen. Of the extra 18 px the text leaves 16 to the chevron.
        int widest = 0;
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, fm.horizontalAdvance(itemText(i)));
        return {widest + 18, fm.height() + 2};
    }
    // Equal to the hint, so the layout cannot squeeze the text; a row of pills that gets too wide
    // scrolls sideways instead.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &pal = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = QColor::fromRgba(!isEnabled() ? pal.faint : active ? pal.tealText : pal.muted);
        p.setPen(ink);
        p.drawText(rect().adjusted(0, 0, -16, 0), Qt::AlignLeft | Qt::AlignVCenter, currentText());
        const double cx = width() - 7.0;
        const double cy = height() / 2.0;
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{{cx - 4, cy - 2}, {cx, cy + 2}, {cx + 4, cy - 2}});
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(-2, 0, 2, 0), 6, pal);
    }
};

// The rounded container of a pill: the accent at 10 % when active, else the panel with a border.
class Pill : public QWidget {
public:
    Pill(PillBox *box, QWidget *parent) : QWidget(parent), _box(box)
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 3, 12, 3);
        layout->addWidget(box);
        box->setParent(this);
        setObjectName(box->objectName() + QStringLiteral("-pill"));
    }
    void setActive(bool on)
    {
        // The flag lives in the box, but two widgets draw from it, so both are repainted.
        _box->active = on;
        update();
        _box->update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &pal = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_box->active) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(pal.teal, 0.10));
        } else {
            p.setPen(QColor::fromRgba(pal.line));
            p.setBrush(QColor::fromRgba(pal.panel));
        }
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }

private:
    PillBox *_box;
};

// A row that scrolls sideways when its contents are wider than the column.
QScrollArea *sideways(QWidget *contents, QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The contents are stretched to the column while they fit and stay at their minimum width, and
    // scroll, when they do not.
    area->setWidgetResizable(true);
    // The area becomes the owner of the contents here, which is why the callers create them
    // without a parent.
    area->setWidget(contents);
    area->viewport()->setAutoFillBackground(false);
    contents->setAutoFillBackground(false);
    area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height is read once, so the contents need their children and margins before they are
    // passed in. A widget filled afterwards would be cut to the height of an empty one.
    area->setFixedHeight(contents->sizeHint().height());
    return area;
}

// The name an item goes by in kKeyRole and keyAt(). It is the same for a row and a tile, since it
// depends on the file's id alone.
QString keyOf(const QString &fileId)
{
    return QStringLiteral("storage-item-") + fileId;
}

// Side of the badge in px. Painting and hit testing both get their rectangle from pickBox(), so a
// change of size or place there moves the two together.
constexpr int kPickSize = 22;

// Where a row's or a tile's pick badge sits: a row's leading place, a tile's top-right corner.
QRect pickBox(const QRect &cell, bool grid)
{
    if (grid)
        return QRect(cell.right() - 2 - 6 - kPickSize + 1, cell.top() + 2 + 6, kPickSize, kPickSize);
    // Centred on the document icon it replaces: in a cell starting at 0 the icon covers 24 to 48
    // and the badge 25 to 47, both around 36.
    return QRect(cell.left() + 12 + 13, cell.top() + (cell.height() - kPickSize) / 2, kPickSize, kPickSize);
}

// faint marks a kept file, which cannot be selected; white is for a badge over a picture or a
// selected tile; muted is for a badge on a plain panel.
enum class PickRing { faint, white, muted };

// The selection badge: a ring, filled with the accent and checked when selected.
void paintPick(QPainter &p, const QRectF &box, bool selected, PickRing ring, QRgb accent, QRgb muted)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = box.adjusted(1, 1, -1, -1);
    QColor ringColour = ring == PickRing::white ? QColor(Qt::white) : QColor::fromRgba(muted);
    if (ring == PickRing::faint)
        ringColour.setAlphaF(0.35f);
    p.setPen(QPen(selected ? QColor(Qt::white) : ringColour, 1.8));
    // The white ring gets a thin dark wash inside it so that it stands out on a light picture; the
    // other rings stay empty, with an alpha of 0.
    p.setBrush(selected ? QColor::fromRgba(accent) : QColor(0, 0, 0, ring == PickRing::white ? 60 : 0));
    p.drawEllipse(r);
    if (selected) {
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The tick is laid out on a 20-unit grid. For the usual 22 px badge the inset circle is 20
        // px wide, so u is 1 and the numbers are pixels.
        const double u = r.width() / 20.0;
        p.drawPolyline(QPolygonF{r.topLeft() + QPointF(5.5 * u, 10.5 * u), r.topLeft() + QPointF(8.5 * u, 13.5 * u),
                                 r.topLeft() + QPointF(14.5 * u, 7 * u)});
    }
    p.restore();
}

} // namespace

// ---- The list and the grid: one model, one delegate, one view ----

class StorageFilesView::FilesModel : public QAbstractListModel {
public:
    static constexpr int kKeyRole = Qt::UserRole + 1;

    explicit FilesModel(QObject *parent) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= _rows.size())
            return {};
        const StorageItem &item = _rows[index.row()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return item.name;
        case kKeyRole:
            return keyOf(item.fileId);
        case Qt::ToolTipRole:
            return StorageFilesView::isKept(item) ? StorageFilesView::keptWords() : QVariant();
        default:
            return {};
        }
    }
    const StorageItem &item(int row) const { return _rows[row]; }
    // A linear search that gives -1 for a file that is not among the shown rows, such as one
    // hidden by a delete. touch() and itemRect() count on that answer.
    int rowOf(const QString &fileId) const
    {
        for (int i = 0; i < _rows.size(); ++i) {
            if (_rows[i].fileId == fileId)
                return i;
        }
        return -1;
    }
    // Appends when the new rows only add to the end, so the view keeps its place; else resets.
    void setRows(QList<StorageItem> rows)
    {
        // The size test has to come first, because this form of std::equal reads as many new rows
        // as there are old ones. With a, b held, the rows a, b, c insert row 2 only, a, c or b
        // alone reset the model, and the same a, b signal nothing.
        const bool grows = rows.size() >= _rows.size()
                           && std::equal(_rows.cbegin(), _rows.cend(), rows.cbegin(),
                                         [](const StorageItem &a, const StorageItem &b) { return a == b; });
        if (grows && rows.size() > _rows.size()) {
            beginInsertRows({}, int(_rows.size()), int(rows.size()) - 1);
            // The swap has to lie between begin and end: the view still expects the old row count
            // before it and the new one after it.
            _rows = std::move(rows);
            endInsertRows();
        } else if (!grows) {
            beginResetModel();
            _rows = std::move(rows);
            endResetModel();
        }
    }
    // Repaints one file after its thumbnail changed. The file may have been filtered out or hidden
    // since the thumbnail was made, in which case there is nothing to repaint.
    void touch(const QString &fileId)
    {
        const int row = rowOf(fileId);
        if (row >= 0)
            emit dataChanged(index(row), index(row));
    }
    void repaintAll()
    {
        if (!_rows.isEmpty())
            emit dataChanged(index(0), index(int(_rows.size()) - 1));
    }

private:
    QList<StorageItem> _rows;
};

namespace {

// The list widget for both shapes, rows and square tiles. It knows nothing of selecting or
// opening: it records the press, reports hovering and long presses, and leaves to StorageFilesView
// what they mean.
class FilesList : public QListView {
public:
    using QListView::QListView;
    int columns = 0;  // 0: the list of rows
    QPoint pressedAt; // where the last press landed, in the viewport
    // A press held this long on an item is a long press; the click of its release is dropped.
    std::function<void(const QPoint &)> onLongPress;
    std::function<void(const QPoint &)> onHover;
    // Set when the hold runs out with the button still down. The clicked handler takes it back as
    // it drops the click; if no click came, the next press clears it.
    bool longPressed = false;
    // Runs from a left press on an item until it fires, the pointer strays, the button is released
    // or another press begins.
    Timer hold;

    int tileSize() const
    {
        // Room for the scroll bar is set aside whether it shows or not, so tiles keep their size
        // when it appears. At 614 px without a frame and with a 14 px bar, six columns get 600 / 6
        // = 100 px each. The floor of 40 keeps the size positive before the first layout.
        const int room = width() - frameWidth() * 2 - verticalScrollBar()->sizeHint().width();
        return columns > 0 ? std::max(40, room / columns) : 0;
    }
    void applyMode(int cols)
    {
        // Stored before anything else, because tileSize() below divides by it.
        columns = cols;
        if (cols > 0) {
            setFlow(QListView::LeftToRight);
            setWrapping(true);
            setUniformItemSizes(true);
            setGridSize(QSize(tileSize(), tileSize()));
        } else {
            setFlow(QListView::TopToBottom);
            setWrapping(false);
            // Rows of kept files are higher than the others, so each row has to be measured; with
            // uniform sizes the view would use one height for all of them.
            setUniformItemSizes(false);
            // An empty grid size switches the grid off, and the view takes the row heights from
            // the delegate's sizeHint().
            setGridSize(QSize());
        }
        scheduleDelayedItemsLayout();
    }
    // The pixels of content below the viewport, after any pending layout.
    int extentBelow()
    {
        // Layouts are only scheduled after a change of rows or mode. Without forcing the pending
        // one, the scroll bar would still have the range of the old contents and moreIfNeeded()
        // would judge by it.
        executeDelayedItemsLayout();
        return std::max(0, verticalScrollBar()->maximum() - verticalScrollBar()->value());
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Kept because the clicked signal carries an index but no position, and _tapped() needs
        // the point to tell the pick badge from the rest of the item.
        pressedAt = event->position().toPoint();
        longPressed = false;
        hold.cancel();
        if (event->button() == Qt::LeftButton && indexAt(pressedAt).isValid()) {
            hold.start(StorageFilesView::kLongPressMs, [this] {
                longPressed = true;
                if (onLongPress)
                    onLongPress(pressedAt);
            });
        }
        QListView::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const QPoint at = event->position().toPoint();
        // A small tremble of the hand is allowed; beyond the platform's drag distance the press is
        // no longer a long press.
        if (hold.isActive() && (at - pressedAt).manhattanLength() > QApplication::startDragDistance())
            hold.cancel();
        if (onHover)
            onHover(at);
        QListView::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        hold.cancel();
        QListView::mouseReleaseEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QListView::resizeEvent(event);
        // Compared first, because setting the grid size makes the view lay out its items again,
        // and most resize steps need not pay for that.
        if (columns > 0 && gridSize().width() != tileSize())
            setGridSize(QSize(tileSize(), tileSize()));
    }
};

// Finished tiles kept for scrolling: about five screens of a wide grid.
constexpr int kFaceCacheKib = 16 * 1024;
// Also decides how many pixel rows drawFace() has to blend at the top and bottom of a tile.
constexpr double kTileRadius = 8;

// Paints a file as a row or a tile, depending on the list's columns. Selection, layout and
// thumbnails are asked from the view at paint time, so a plain repaint of the viewport is enough
// to show a change; the only things held here are finished tile pictures.
class FilesDelegate : public QStyledItemDelegate {
public:
    FilesDelegate(StorageFilesView *view, FilesList *list) : QStyledItemDelegate(list), _view(view), _list(list) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        if (_list->columns > 0)
            return {_list->tileSize(), _list->tileSize()};
        const StorageItem &item = model(index).item(index.row());
        const int width = _list->viewport()->width();
        return {width,
                StorageFilesView::isKept(item) ? StorageFilesView::kKeptRowHeight : StorageFilesView::kRowHeight};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const StorageItem &item = model(index).item(index.row());
        if (_list->columns > 0) {
            // A tile only copies its finished art: of the painter's state only the hint changes,
            // and setting it back costs far less than saving and restoring the whole state.
            const bool smooth = p->testRenderHint(QPainter::Antialiasing);
            p->setRenderHint(QPainter::Antialiasing);
            paintTile(*p, option.rect, item);
            p->setRenderHint(QPainter::Antialiasing, smooth);
            return;
        }
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // A row is drawn over the full viewport width whatever width the item was laid out with.
        // pickRect() widens its cell in the same way, so the badge is hit where it is seen.
        paintRow(*p, QRect(option.rect.x(), option.rect.y(), _list->viewport()->width(), option.rect.height()), item,
                 option.font);
        p->restore();
    }

private:
    const StorageFilesView::FilesModel &model(const QModelIndex &index) const
    {
        // The cast is unchecked: the list must have a FilesModel set on it directly, and a proxy
        // model in between would break every access here.
        return *static_cast<const StorageFilesView::FilesModel *>(index.model());
    }

    void paintRow(QPainter &p, const QRect &cell, const StorageItem &item, const QFont &base) const
    {
        const DozPalette &pal = DozPalette::of(_list);
        const QRectF surface = QRectF(cell).adjusted(12, 2, -12, -2);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(pal.panel));
        p.drawRoundedRect(surface, 10, 10);
        // The badge takes the icon's place. As the wide layout shows badges all the time, the
        // document icon appears only in the narrow one while nothing is being selected.
        if (_view->pickShown()) {
            const bool kept = StorageFilesView::isKept(item);
            paintPick(p, pickBox(cell, false), _view->isSelected(item), kept ? PickRing::faint : PickRing::muted,
                      pal.teal, pal.muted);
        } else {
            paintStorageGlyph(p, StorageGlyph::document, QRectF(surface.left() + 12, surface.top() + 16, 24, 24),
                              QColor::fromRgba(pal.muted));
        }
        const QFont small = pixelFont(base, 12);
        const QString size = gbText(item.size);
        const int sizeWidth = QFontMetrics(small).horizontalAdvance(size);
        const double left = surface.left() + 48;
        // The size is measured first and the texts get what is left. In a 600 px cell the surface
        // runs from 12 to 588; with a size 50 px wide the texts run from 60 to 588 - 14 - 50 - 12
        // = 512. The max below keeps a very narrow cell from giving a negative width.
        const double right = surface.right() - 14 - sizeWidth - 12;
        const double textWidth = std::max(0.0, right - left);
        const QFont name = pixelFont(base, 14, true);
        p.setFont(name);
        p.setPen(QColor::fromRgba(pal.text));
        p.drawText(QRectF(left, surface.top() + 10, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(name).elidedText(item.name, Qt::ElideRight, int(textWidth)));
        p.setFont(small);
        p.setPen(QColor::fromRgba(pal.muted));
        p.drawText(QRectF(left, surface.top() + 32, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(small).elidedText(_view->rowSubtitle(item), Qt::ElideRight, int(textWidth)));
        // The third line fits only because sizeHint() gives kept files the higher row; both use
        // isKept(), so they agree.
        if (StorageFilesView::isKept(item)) {
            p.setPen(QColor::fromRgba(pal.amberText));
            p.drawText(QRectF(left, surface.top() + 52, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(small).elidedText(StorageFilesView::keptWords(), Qt::ElideRight, int(textWidth)));
        }
        p.setPen(QColor::fromRgba(pal.muted));
        p.drawText(QRectF(surface.right() - 14 - sizeWidth, surface.top(), sizeWidth, surface.height()),
                   Qt::AlignRight | Qt::AlignVCenter, size);
    }

    void paintTile(QPainter &p, const QRect &cell, const StorageItem &item) const
    {
        const DozPalette &pal = DozPalette::of(_list);
        const QRect tile = cell.adjusted(2, 2, -2, -2);
        const bool video = item.category == QLatin1String("video");
        // Fetched on painting, so a thumbnail object is made when its tile is first drawn and not
        // for the whole list at once.
        StorageThumbnail *thumb = _view->thumbnailFor(item);
        TileLook look;
        look.picture = thumb->image();
        look.phase = thumb->phase();
        look.ratio = p.device()->devicePixelRatioF();
        // The art is made in device pixels: a tile 96 px wide at a ratio of 1.5 gets 144 pixels,
        // so it can be copied to the screen without scaling.
        look.pixels = tile.size() * look.ratio;
        look.panel = pal.panelHigh;
        look.amber = pal.amberText;
        look.muted = pal.muted;
        look.video = video;
        look.wide = _view->isWide();
        look.kept = StorageFilesView::isKept(item);
        look.pick = _view->pickShown();
        look.picked = look.pick && _view->isSelected(item);
        look.accent = pal.teal;
        look.bytes = item.size;
        // Left at 0 for a photo, which shows no length, so its duration cannot split the cache
        // into faces that look the same.
        if (video)
            look.seconds = item.duration;
        look.language = appLanguage();
        drawFace(p, tile.topLeft(), _art(look, tile.size()));
    }

    // Everything a tile shows but the selection, made once per look: scrolling a grid paints the
    // same tiles again and again, and rounded clipping, scaling and text layout per tile per frame
    // cost several times the picture itself.
    struct TileLook {
        QImage picture;
        StorageThumbnail::Phase phase = StorageThumbnail::Phase::none;
        QSize pixels;
        qreal ratio = 1;
        QRgb panel = 0;
        QRgb amber = 0;
        QRgb muted = 0;
        bool video = false;
        bool wide = false;
        bool kept = false;
        bool pick = false;   // the pick badge shows
        // Part of the cache key, so a selected tile gets a face of its own; the unselected one can
        // stay in the cache and is found again on deselecting.
        bool picked = false; // and the file is selected
        QRgb accent = 0;
        // The badges' numbers, written out only when the art is made: the key holds the numbers
        // and the language they are written in.
        qint64 bytes = 0;
        qint64 seconds = 0; // a video's length
        QString language;

        // Whatever paintArt() draws from must be represented here, or an old face would be shown
        // for a new state. Colours are included so that a palette change needs no clearing of the
        // cache. Comparison picks up a new field by itself; the hash lists its fields by hand.
        struct Key {
            qint64 picture; // the decoded picture, or the phase without one
            QSize pixels;
            qreal ratio;
            QRgb panel, amber, muted, accent;
            int flags;
            qint64 bytes, seconds;
            QString language;
            bool operator==(const Key &) const = default;
            friend size_t qHash(const Key &k, size_t seed = 0)
            {
                return qHashMulti(seed, k.picture, k.pixels.width(), k.pixels.height(), k.ratio, k.panel, k.amber,
                                  k.muted, k.accent, k.flags, k.bytes, k.seconds, k.language);
            }
        };
        // Without a picture the phase stands in for it as a number below zero, -1 for a phase of
        // value 0 and -2 for value 1, to keep it apart from the keys of decoded pictures. The five
        // flags take a bit each: a kept video in the wide layout gives 1 + 2 + 4 = 7.
        Key key() const
        {
            return {picture.isNull() ? -1 - qint64(phase) : picture.cacheKey(),
                    pixels,
                    ratio,
                    panel,
                    amber,
                    muted,
                    accent,
                    int(video) | int(wide) << 1 | int(kept) << 2 | int(pick) << 3 | int(picked) << 4,
                    bytes,
                    seconds,
                    language};
        }
    };

    // Gives the finished face for a look, painting it on a miss. The reference points into the
    // cache or to _uncached, so it is good only until the next call; paintTile() draws it right
    // away.
    const QImage &_art(const TileLook &look, const QSize &size) const
    {
        const TileLook::Key key = look.key();
        if (const QImage *made = _arts.object(key))
            return *made;
        QImage art(look.pixels, QImage::Format_ARGB32_Premultiplied);
        // Set before painting, so paintArt() can work in the tile's logical size while the image
        // holds device pixels.
        art.setDevicePixelRatio(look.ratio);
        // A new QImage holds undefined pixels, and the area outside the rounded corners is not
        // painted, so it has to be cleared first.
        art.fill(Qt::transparent);
        {
            QPainter p(&art);
            p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
            paintArt(p, QRectF(QPointF(0, 0), QSizeF(size)), look);
        }
        // The cost is counted in KiB, like the cache's limit. A face of 192 by 192 pixels takes
        // 147456 bytes, or 144 KiB, so about 113 of them fit. The floor of 1 keeps tiny faces from
        // counting as free.
        _arts.insert(key, new QImage(art), std::max(1, int(art.sizeInBytes() / 1024)));
        // Looked up again, because QCache deletes an object at once when its cost is above the
        // limit; a pointer kept from before the insert would then dangle.
        if (const QImage *kept = _arts.object(key))
            return *kept;
        // Larger than the whole cache: painted from here this once.
        _uncached = art;
        return _uncached;
    }

    void paintArt(QPainter &p, const QRectF &tile, const TileLook &look) const
    {
        QPainterPath clip;
        clip.addRoundedRect(tile, kTileRadius, kTileRadius);
        p.setClipPath(clip);
        p.fillRect(tile, QColor::fromRgba(look.panel));
        const QRectF icon(tile.center().x() - 16, tile.center().y() - 16, 32, 32);
        const QImage &image = look.picture;
        if (!image.isNull()) {
            // Cropped to cover the tile.
            const double scale = std::max(tile.width() / image.width(), tile.height() / image.height());
            // The part of the picture that stays visible, in its own pixels. A 320 by 180 picture
            // on a 96 px square tile has the scale 96 / 180, so 180 by 180 pixels show and the
            // source starts at x = (320 - 180) / 2 = 70.
            const QSizeF shown(tile.width() / scale, tile.height() / scale);
            p.drawImage(tile, image,
                        QRectF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2,
                               shown.width(), shown.height()));
        } else if (look.phase == StorageThumbnail::Phase::none) {
            paintStorageGlyph(p, look.video ? StorageGlyph::playCircle : StorageGlyph::picture, icon,
                              QColor::fromRgba(look.muted));
        } else if (look.phase == StorageThumbnail::Phase::broken) {
            // A phase that is neither none nor broken draws no icon: the tile stays a bare panel
            // until its picture arrives.
            paintStorageGlyph(p, StorageGlyph::broken, icon, QColor::fromRgba(look.muted));
        }
        const QFont small = pixelFont(_list->font(), 11, true);
        p.setFont(small);
        const QFontMetrics fm(small);
        // The point is the badge's own corner and the two flags say which one, so the badge grows
        // away from the tile's edge. A 22 px text with the play sign makes 22 + 12 + 12 = 46 px;
        // ending at x = 90 it starts at 44, and its text runs from 62 to 84.
        const auto badge = [&](const QPointF &at, bool fromRight, bool fromBottom, const QString &text, bool play) {
            const double w = fm.horizontalAdvance(text) + 12 + (play ? 12 : 0);
            const double h = 18;
            const QRectF r(fromRight ? at.x() - w : at.x(), fromBottom ? at.y() - h : at.y(), w, h);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 140));
            p.drawRoundedRect(r, 6, 6);
            double x = r.left() + 6;
            if (play) {
                paintStorageGlyph(p, StorageGlyph::play, QRectF(x - 1, r.top() + 4, 10, 10), Qt::white);
                x += 12;
            }
            p.setPen(Qt::white);
            p.drawText(QRectF(x, r.top(), r.right() - x - 6, h), Qt::AlignCenter, text);
        };
        const double m = 6;
        const QString duration = look.video ? StorageFilesView::durationText(look.seconds) : QString();
        if (look.video) {
            // The length sits top left in the wide layout and bottom right in the narrow one.
            // Neither place meets the size at the bottom left or the pick badge at the top right.
            if (look.wide)
                badge({tile.left() + m, tile.top() + m}, false, false, duration, true);
            else
                badge({tile.right() - m, tile.bottom() - m}, true, true, duration, true);
        }
        badge({tile.left() + m, tile.bottom() - m}, false, true, gbText(look.bytes), false);
        if (look.kept) {
            // A wide video has its length in this corner already, so the mark moves down by 22 px:
            // the badge's height of 18 and a gap of 4.
            const QRectF mark(tile.left() + m, tile.top() + m + (look.video && look.wide ? 22 : 0), 18, 18);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 140));
            p.drawEllipse(mark);
            paintStorageGlyph(p, StorageGlyph::people, mark.adjusted(2, 2, -2, -2), QColor::fromRgba(look.amber));
        }
        if (look.pick) {
            const PickRing ring = look.kept                               ? PickRing::faint
                                  : look.picked || !look.picture.isNull() ? PickRing::white
                                                                          : PickRing::muted;
            // pickBox() expects the whole cell, while the tile is the cell less 2 px on each side,
            // so it is grown back first. This keeps the painted badge in line with pickRect().
            paintPick(p, pickBox(tile.toRect().adjusted(-2, -2, 2, 2), true), look.picked, ring, look.accent,
                      look.muted);
        }
    }

    // A tile's art is opaque but for its rounded corners: the rows between the corners go through
    // the painter as an opaque copy, which costs a fraction of blending them.
    static void drawFace(QPainter &p, const QPoint &at, const QImage &art)
    {
        if (art.isNull())
            return;
        const qreal ratio = art.devicePixelRatio();
        // Rounded up, so that no row with a partly transparent corner falls into the opaque
        // middle. At a ratio of 2 the band is 16 rows: of a face 192 rows high, 160 are copied as
        // opaque.
        const int band = int(std::ceil(kTileRadius * ratio));
        const int w = art.width();
        const int h = art.height();
        // A face too low to have a middle part, or one in another pixel format, cannot be split
        // this way and is drawn in one piece.
        if (h <= 2 * band || art.format() != QImage::Format_ARGB32_Premultiplied) {
            p.drawImage(at, art);
            return;
        }
        const QPointF origin(at);
        const auto rows = [&](const QImage &from, int top, int count) {
            // The source rectangle counts device pixels and the target logical units, hence the
            // divisions by the ratio on one side only.
            p.drawImage(QRectF(origin + QPointF(0, top / ratio), QSizeF(w / ratio, count / ratio)), from,
                        QRectF(0, top, w, count));
        };
        rows(art, 0, band);
        // The same pixels read as opaque: no copy, and the art outlives this call.
        QImage opaque(art.constBits(), w, h, art.bytesPerLine(), QImage::Format_RGB32);
        opaque.setDevicePixelRatio(ratio);
        rows(opaque, band, h - 2 * band);
        rows(art, h - band, band);
    }

    StorageFilesView *_view;
    FilesList *_list;
    // Mutable because a delegate paints from const methods. When the total cost passes the limit,
    // QCache drops the faces that were used least recently.
    mutable QCache<TileLook::Key, QImage> _arts{kFaceCacheKib};
    // Keeps a face too large for the cache alive, so that _art() has something to refer to; the
    // next such face replaces it.
    mutable QImage _uncached;
};

} // namespace

// ---- The view ----

StorageFilesView::StorageFilesView(StorageFilesArgs args, QWidget *parent)
    : QWidget(parent), _args(std::move(args)), _category(_args.category), _chat(_args.chat),
      _olderThan(_args.olderThan), _sort(_args.sort), _summary(_args.summary)
{
    // The widgets have to exist first: _rebuild() writes to nearly all of them, and load() calls
    // it again as soon as it starts.
    _build();
    _rebuild();
    // Escape leaves the selection before a voice chat beside the page minimises.
    new FocusedEscape(this, [this] {
        if (!_selecting)
            return false;
        clearSelection();
        return true;
    });
    detach(load(), "storage files load");
}

StorageFilesView::~StorageFilesView()
{
    // A delete in its undo time leaves now; nothing here is touched after it.
    _disposed = true;
    // The route can outlive the view and must not be left with a pointer to an entry that is owned
    // here. _historyRoute is a guarded pointer: if the route went first, both casts give null and
    // only the entry is dropped.
    if (_historyEntry) {
        if (auto *dialog = qobject_cast<DialogRoute *>(_historyRoute.data()))
            dialog->removeLocalHistoryEntry(_historyEntry.get());
        else if (auto *page = qobject_cast<Route *>(_historyRoute.data()))
            page->removeLocalHistoryEntry(_historyEntry.get());
        _historyEntry.reset();
    }
    // With _disposed set, flush() leaves out the rebuild and gives the runner no watcher, so the
    // request goes out without a way back into this object.
    flush();
}

QString StorageFilesView::keptWords()
{
    return doz::tr("Đã xoá khỏi máy bạn · Người khác còn giữ — vẫn tính vào dung lượng của bạn tới khi họ xoá");
}

QString StorageFilesView::durationText(qint64 seconds)
{
    // Negative lengths count as 0. Minutes are not split into hours and seconds get two digits: 65
    // gives 1:05 and 3725 gives 62:05.
    seconds = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString StorageFilesView::chatLabel(qint64 chatId) const
{
    if (_summary) {
        for (const StorageChat &chat : _summary->chats) {
            if (chat.chatId != chatId)
                continue;
            return chat.type == QLatin1String("saved") ? doz::tr("Tin nhắn lưu trữ") : chat.title;
        }
    }
    // A chat the summary does not list shows as its bare id; chatName() puts words around the id
    // for the same case.
    return QString::number(chatId);
}

QString StorageFilesView::rowSubtitle(const StorageItem &item) const
{
    // Converted to local time before the date is taken: a file from 23:30 UTC belongs to the next
    // day for a user one hour ahead. Day and month are written without leading zeros, as in
    // 3/5/2024.
    const QDate day = item.date.toLocalTime().date();
    return chatLabel(item.chatId) + QStringLiteral(" · ")
           + QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

bool StorageFilesView::isWide() const
{
    // The host can force the wide layout; otherwise the width of the window decides, not that of
    // the view. The answer can therefore change when the view gets its window, and showEvent()
    // asks again.
    return _args.wide || (window() && window()->width() >= kWideFrom);
}

bool StorageFilesView::isGrid() const
{
    // The filter decides, not the files: without a kind chosen, photos and videos are rows like
    // the rest.
    return _category == QLatin1String("photo") || _category == QLatin1String("video");
}

QList<StorageItem> StorageFilesView::shownItems() const
{
    // A delete by filter reaches files that are not loaded yet, so while it can be undone the
    // whole list is shown as empty and not just the ids known here.
    if (_pending && _pending->filter)
        return {};
    if (_hiddenIds.isEmpty())
        return _items;
    QList<StorageItem> shown;
    for (const StorageItem &item : _items) {
        if (!_hiddenIds.contains(item.fileId))
            shown.append(item);
    }
    return shown;
}

std::pair<qint64, qint64> StorageFilesView::filterTotals() const
{
    // The summary counts by kind and by chat but not for a kind within one chat. For that pair the
    // loaded items are added up, so the figure grows as further pages arrive.
    if (_category && _chat) {
        qint64 bytes = 0;
        for (const StorageItem &item : _items)
            bytes += item.size;
        return {_items.size(), bytes};
    }
    if (!_summary)
        return {0, 0};
    if (_chat) {
        for (const StorageChat &chat : _summary->chats) {
            if (chat.chatId == *_chat)
                return {chat.count, chat.bytes};
        }
        return {0, 0};
    }
    if (_category) {
        for (const StorageCategory &category : _summary->categories) {
            if (category.key == *_category)
                return {category.count, category.bytes};
        }
        return {0, 0};
    }
    return {_summary->count(), _summary->filteredBytes()};
}

QList<QWidget *> StorageFilesView::pillKeys() const
{
    return {_chatPill, _agePill, _sortPill};
}

StorageThumbnail *StorageFilesView::thumbnailFor(const StorageItem &item)
{
    // A reference to the map's slot, so the new thumbnail is stored by assigning to it. The
    // thumbnails are children of the view and are reused for the same id, also after a change of
    // filter and back.
    StorageThumbnail *&thumb = _thumbs[item.fileId];
    if (!thumb) {
        thumb = new StorageThumbnail(_args.api, item, this);
        const QString id = item.fileId;
        // Captures the id and looks the row up when the signal comes, because rows move and the
        // item may be gone by then.
        connect(thumb, &StorageThumbnail::changed, this, [this, id] { _model->touch(id); });
    }
    return thumb;
}

QString StorageFilesView::keyAt(const QPoint &viewportPoint) const
{
    const QModelIndex index = _list->indexAt(viewportPoint);
    return index.isValid() ? index.data(FilesModel::kKeyRole).toString() : QString();
}

QRect StorageFilesView::itemRect(const QString &fileId) const
{
    const int row = _model->rowOf(fileId);
    // An empty rectangle means the file is not shown; pickRect() tests for it.
    return row < 0 ? QRect() : _list->visualRect(_model->index(row));
}

// Runs once, from the constructor, and makes the widgets with their connections. What depends on
// state, such as texts, visibility and the enabled flags, is left to _rebuild().
void StorageFilesView::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _column = new QWidget(this);
    _column->setObjectName(QStringLiteral("storage-files"));
    outer->addWidget(_column);
    auto *column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The narrow layout's app bar.
    _appBar = new QWidget(_column);
    auto *bar = new QHBoxLayout(_appBar);
    bar->setContentsMargins(4, 4, 16, 4);
    auto *back = new DozButton(DozButton::Kind::icon, QString(), _appBar);
    back->setObjectName(QStringLiteral("storage-files-back"));
    back->setIconMaker([](const QColor &ink) {
        QPixmap pixmap(48, 48);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{{29, 12}, {17, 24}, {29, 36}});
        return QIcon(pixmap);
    });
    connect(back, &QAbstractButton::clicked, this, [this] {
        // The button follows the same order as the route's Back: the first step ends the
        // selection, the next one leaves.
        if (_selecting) {
            clearSelection();
        } else {
            emit backRequested();
        }
    });
    _title = new QLabel(_appBar);
    _title->setFont(pixelFont(_title->font(), 18, true));
    followPaletteRole(_title, &DozPalette::text);
    bar->addWidget(back);
    bar->addWidget(_title, 1);
    // Used twice, for the app bar and for the header row. The app bar is hidden in the wide layout
    // and the header's button in the narrow one, so at most one of the two is on screen.
    const auto selectButton = [this](QWidget *parent) {
        auto *button = new DozButton(DozButton::Kind::text, doz::tr("Chọn"), parent);
        button->setObjectName(QStringLiteral("storage-select"));
        button->setInk(&DozPalette::tealText);
        connect(button, &QAbstractButton::clicked, this, [this] {
            if (_selecting)
                clearSelection();
            else
                _setSelection([this] { _selecting = true; });
        });
        return button;
    };
    _selectButton = selectButton(_appBar);
    bar->addWidget(_selectButton);
    column->addWidget(_appBar);

    // The kind chips (narrow only).
    auto *chips = new QWidget;
    auto *chipLayout = new QHBoxLayout(chips);
    chipLayout->setContentsMargins(0, 8, 0, 0);
    chipLayout->setSpacing(8);
    for (const QString &key : kKinds) {
        auto *chip = new KindChip(key, chips);
        connect(chip, &QAbstractButton::clicked, this,
                [this, key] { changeCategory(key.isEmpty() ? std::nullopt : std::optional<QString>(key)); });
        chipLayout->addWidget(chip);
        _chips.append(chip);
    }
    chipLayout->addStretch(1);
    _chipRow = sideways(chips, _column);
    auto *chipBox = new QHBoxLayout;
    chipBox->setContentsMargins(16, 0, 16, 0);
    chipBox->addWidget(_chipRow);
    column->addLayout(chipBox);

    // The filter pills.
    auto *pills = new QWidget;
    auto *pillLayout = new QHBoxLayout(pills);
    pillLayout->setContentsMargins(0, 6, 0, 6);
    pillLayout->setSpacing(8);
    auto *chatBox = new PillBox(QStringLiteral("storage-chat-filter"), pills);
    auto *ageBox = new PillBox(QStringLiteral("storage-age-filter"), pills);
    auto *sortBox = new PillBox(QStringLiteral("storage-sort-filter"), pills);
    _chatBox = chatBox;
    _ageBox = ageBox;
    _sortBox = sortBox;
    // Ages in seconds, with months of 30 days and a year of 365: 30 * 86400 = 2592000. 0 sets no
    // limit and leaves the pill inactive.
    const std::pair<qint64, const char *> ages[] = {{0, "Tất cả"},
                                                    {2'592'000, "Cũ hơn 1 tháng"},
                                                    {7'776'000, "Cũ hơn 3 tháng"},
                                                    {31'536'000, "Cũ hơn 1 năm"}};
    for (const auto &[seconds, label] : ages)
        ageBox->addItem(doz::tr(label), QVariant::fromValue<qint64>(seconds));
    const std::pair<const char *, const char *> sorts[] = {{"size", "Lớn nhất"},
                                                           {"new", "Mới nhất"},
                                                           {"old", "Cũ nhất"}};
    for (const auto &[value, label] : sorts)
        sortBox->addItem(doz::tr(label), QString::fromLatin1(value));
    _chatPill = new Pill(chatBox, pills);
    _agePill = new Pill(ageBox, pills);
    _sortPill = new Pill(sortBox, pills);
    pillLayout->addWidget(_chatPill);
    pillLayout->addWidget(_agePill);
    pillLayout->addWidget(_sortPill);
    pillLayout->addStretch(1);
    // activated comes for the value in force too: choosing it reloads.
    connect(chatBox, &QComboBox::activated, this, [this](int i) {
        // 0 is the item data of the entry for all chats, set in _rebuildChatPill(), and turns back
        // into no filter here.
        const qint64 id = _chatBox->itemData(i).toLongLong();
        changeChat(id == 0 ? std::nullopt : std::optional<qint64>(id));
    });
    connect(ageBox, &QComboBox::activated, this, [this](int i) { changeAge(_ageBox->itemData(i).toLongLong()); });
    connect(sortBox, &QComboBox::activated, this, [this](int i) { changeSort(_sortBox->itemData(i).toString()); });
    _pillRow = sideways(pills, _column);
    auto *pillBox = new QHBoxLayout;
    pillBox->setContentsMargins(16, 0, 16, 0);
    pillBox->addWidget(_pillRow);
    column->addLayout(pillBox);

    // The figures of one server are missing.
    _partialButton = new DozButton(DozButton::Kind::text, doz::tr("Chưa đủ số của máy châu Á — thử lại"), _column);
    _partialButton->setObjectName(QStringLiteral("storage-partial"));
    _partialButton->setInk(&DozPalette::amberText);
    // The retry is a complete load, which starts again from the first page and replaces the whole
    // list and not only the missing part.
    connect(_partialButton, &QAbstractButton::clicked, this, [this] { detach(load(), "storage files load"); });
    auto *partialRow = new QHBoxLayout;
    partialRow->setContentsMargins(12, 0, 16, 0);
    partialRow->addWidget(_partialButton);
    partialRow->addStretch(1);
    column->addLayout(partialRow);

    // The header row.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 6, 16, 6);
    _totals = new QLabel(_column);
    _totals->setObjectName(QStringLiteral("storage-filter-totals"));
    _totals->setFont(pixelFont(_totals->font(), 12, true));
    followPaletteRole(_totals, &DozPalette::muted);
    header->addWidget(_totals, 1);
    _headerSelect = selectButton(_column);
    header->addWidget(_headerSelect);
    _selectAllButton = new DozButton(DozButton::Kind::text, doz::tr("Chọn tất cả"), _column);
    _selectAllButton->setObjectName(QStringLiteral("storage-select-all"));
    _selectAllButton->setInk(&DozPalette::tealText);
    connect(_selectAllButton, &QAbstractButton::clicked, this, [this] { detach(selectAll(), "storage select all"); });
    header->addWidget(_selectAllButton);
    column->addLayout(header);

    _progress = new QProgressBar(_column);
    _progress->setObjectName(QStringLiteral("storage-files-progress"));
    // A range from 0 to 0 makes Qt show a busy bar without a percentage; how much is still to come
    // is not known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);

    // The files.
    auto *list = new FilesList(_column);
    _list = list;
    list->setObjectName(QStringLiteral("storage-files-scroll"));
    list->setFrameShape(QFrame::NoFrame);
    // Makes the scroll bar count pixels. extentBelow() and its limit kMoreWithin depend on this
    // unit; scrolling by item would count rows.
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Qt's own selection stays off. The chosen files are in _selectedIds and _allByFilter, which
    // can also stand for files that are not loaded.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setResizeMode(QListView::Adjust);
    list->setMovement(QListView::Static);
    list->setSpacing(0);
    // Without tracking, moves arrive only while a button is down and onHover could not set the
    // cursor.
    list->setMouseTracking(true);
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    _model = new FilesModel(this);
    list->setModel(_model);
    list->setItemDelegate(new FilesDelegate(this, list));
    list->setFocusPolicy(Qt::NoFocus); // the view's keys stay with the view
    connect(list, &QListView::clicked, this, [this, list](const QModelIndex &index) {
        // Reads and clears the flag in one step, so exactly one click is dropped after a long
        // press.
        if (std::exchange(list->longPressed, false))
            return; // the release of a long press
        _tapped(_model->item(index.row()).fileId, list->pressedAt);
    });
    list->onLongPress = [this, list](const QPoint &at) {
        const QModelIndex index = list->indexAt(at);
        if (index.isValid())
            toggle(StorageItem(_model->item(index.row()))); // a copy: the toggle rebuilds the rows
    };
    list->onHover = [this](const QPoint &at) { _list->viewport()->setCursor(cursorAt(at)); };
    connect(list, &QListView::viewportEntered, this, [this] { _list->viewport()->unsetCursor(); });
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { moreIfNeeded(); });
    column->addWidget(list, 1);

    // The message bar.
    _messageBar = new QWidget(_column);
    _messageBar->setObjectName(QStringLiteral("storage-message-bar"));
    auto *messageRow = new QHBoxLayout(_messageBar);
    messageRow->setContentsMargins(16, 8, 16, 8);
    _messageText = new QLabel(_messageBar);
    _messageText->setObjectName(QStringLiteral("storage-message"));
    _messageText->setWordWrap(true);
    followPaletteRole(_messageText, &DozPalette::text);
    messageRow->addWidget(_messageText, 1);
    _undoButton = new DozButton(DozButton::Kind::text, doz::tr("Hoàn tác"), _messageBar);
    _undoButton->setObjectName(QStringLiteral("storage-undo"));
    _undoButton->setInk(&DozPalette::tealText);
    connect(_undoButton, &QAbstractButton::clicked, this, [this] { undo(); });
    messageRow->addWidget(_undoButton);
    column->addWidget(_messageBar);

    _buildSelectionBar();
    column->addWidget(_selectionBar);

    _hitArea = new StorageFilterHitArea(_column);
}

void StorageFilesView::_rebuildChatPill()
{
    // Clearing and refilling moves the current index several times; blocked signals keep these
    // passing values from any listener.
    QSignalBlocker block(_chatBox);
    _chatBox->clear();
    if (!_summary)
        return;
    _chatBox->addItem(doz::tr("Mọi cuộc trò chuyện"), QVariant::fromValue<qint64>(0));
    // A chat can be the filter in force and yet be missing from the summary, for instance when it
    // has no files of the chosen age. It gets an entry of its own, such as "Cuộc trò chuyện 42",
    // so the box does not claim to show all chats.
    const bool listed = !_chat
                        || std::any_of(_summary->chats.cbegin(), _summary->chats.cend(),
                                       [this](const StorageChat &c) { return c.chatId == *_chat; });
    if (!listed)
        _chatBox->addItem(doz::trf("Cuộc trò chuyện {id}", {{"id", QString::number(*_chat)}}),
                          QVariant::fromValue<qint64>(*_chat));
    for (const StorageChat &chat : _summary->chats) {
        _chatBox->addItem(chat.type == QLatin1String("saved") ? doz::tr("Tin nhắn lưu trữ") : chat.title,
                          QVariant::fromValue<qint64>(chat.chatId));
    }
    // No chat looks for 0 and so finds the first entry. The max turns the -1 of a failed search
    // into that entry too.
    _chatBox->setCurrentIndex(std::max(0, _chatBox->findData(QVariant::fromValue<qint64>(_chat.value_or(0)))));
}

// Brings the widgets and the model in line with the fields and may be called at any time after
// _build(). Repeating it is cheap: the model ignores equal rows and the list changes its mode only
// when the columns differ.
void StorageFilesView::_rebuild()
{
    const bool wide = isWide();
    // Remembered so that resizing and showing rebuild only when the limit between the layouts is
    // crossed.
    _shownWide = wide;
    const bool busy = deleteBusy();

    _appBar->setVisible(!wide);
    _column->layout()->setContentsMargins(0, wide ? 8 : 0, 0, 0);
    _title->setText(_selecting ? doz::tr("Chọn tệp") : storageName(_category.value_or(QStringLiteral("file"))));
    const auto [selectedCount, selectedBytes] = totals();
    for (DozButton *button : {_selectButton, _headerSelect}) {
        button->setText(_selecting ? doz::tr("Xong") : doz::tr("Chọn"));
        button->setEnabled(!busy);
    }
    // In the wide layout the selection bar brings its own deselect button as soon as a file is
    // chosen, so this one steps aside. The narrow layout hides that button and keeps the one in
    // the app bar.
    _headerSelect->setVisible(wide && (!_selecting || selectedCount == 0));
    _selectAllButton->setEnabled(!busy);
    const bool barShown = _selecting && selectedCount > 0;
    _selectionBar->setVisible(barShown);
    if (barShown) {
        const std::optional<QString> kind = selectionCategory();
        _selectionTitle->setText(
            doz::trf("Đã chọn {n} {kind}", {{"n", QString::number(selectedCount)},
                                            {"kind", storageName(kind.value_or(QStringLiteral("file"))).toLower()}}));
        QString detail = gbText(selectedBytes);
        // For all files of a kind selectionChats() returns no names, as the summary does not tell
        // which chats hold that kind. The detail is left out then, or it would speak of 0 chats.
        if (!(_allByFilter && _category && !_chat))
            detail += QStringLiteral(" · ")
                      + doz::trf("từ {n} cuộc trò chuyện", {{"n", QString::number(selectionChats().size())}});
        _selectionDetail->setText(detail);
        _deselectButton->setVisible(wide);
    }
    _chipRow->setVisible(!wide);
    for (QWidget *chip : std::as_const(_chips)) {
        auto *kind = static_cast<KindChip *>(chip);
        const QString key = chip->objectName().mid(QStringLiteral("storage-kind-").size());
        kind->setSelected(_category.value_or(QString()) == key);
        kind->setEnabled(!busy);
    }
    _chipRow->widget()->adjustSize();

    _rebuildChatPill();
    _chatPill->setVisible(_summary.has_value());
    static_cast<Pill *>(_chatPill)->setActive(_chat.has_value());
    {
        QSignalBlocker a(_ageBox), s(_sortBox);
        _ageBox->setCurrentIndex(std::max(0, _ageBox->findData(QVariant::fromValue<qint64>(_olderThan))));
        _sortBox->setCurrentIndex(std::max(0, _sortBox->findData(_sort)));
    }
    static_cast<Pill *>(_agePill)->setActive(_olderThan > 0);
    // Sorting leaves no file out, so this pill is not marked as an active filter.
    static_cast<Pill *>(_sortPill)->setActive(false);
    for (QComboBox *box : {_chatBox, _ageBox, _sortBox}) {
        box->setEnabled(!busy);
        box->updateGeometry();
    }
    _pillRow->widget()->adjustSize();
    _hitArea->setKeys(busy ? QList<QWidget *>() : pillKeys());

    _partialButton->setVisible(!_partial.isEmpty());
    const auto [count, bytes] = filterTotals();
    const QString kind = _category ? storageName(*_category) : doz::tr("Tệp");
    _totals->setText(QStringLiteral("%1 %2 · %3").arg(count).arg(kind.toUpper(), gbText(bytes)));
    _progress->setVisible(_loading);

    auto *list = static_cast<FilesList *>(_list);
    // 0 columns stand for the list of rows; the grid has six columns in the wide layout and three
    // in the narrow one.
    const int columns = isGrid() ? (wide ? 6 : 3) : 0;
    if (list->columns != columns)
        list->applyMode(columns);
    _model->setRows(shownItems());

    _messageBar->setVisible(_message.has_value());
    _messageText->setText(_message.value_or(QString()));
    _undoButton->setVisible(_pending.has_value());
    // The selection is no part of the model's rows, so setRows() sees no difference after a
    // toggle. This repaint is what shows the new badges.
    _list->viewport()->update();
}

void StorageFilesView::_setMessage(std::optional<QString> message)
{
    _message = std::move(message);
    _rebuild();
}

// The one way to change the selection. apply edits the fields; afterwards a history entry is kept
// exactly while _selecting holds, and _rebuild() runs once for the whole change. Setting
// _selecting elsewhere would leave Back out of step with the screen.
void StorageFilesView::_setSelection(const std::function<void()> &apply, bool moveFocus)
{
    apply();
    if (_selecting) {
        // The list takes no focus, so the view needs it for Ctrl+A, Delete and Escape to reach
        // keyPressEvent(). While the confirmation is open, the focus stays where it is.
        if (moveFocus && !_confirming)
            setFocus(Qt::OtherFocusReason);
        if (!_historyEntry) {
            // Back first ends the selection, then leaves.
            QPointer<StorageFilesView> self(this);
            _historyEntry = std::make_unique<LocalHistoryEntry>([self] {
                if (!self)
                    return;
                // The route took the entry off already; the entry may go here.
                self->_historyEntry.reset();
                self->_historyRoute = nullptr;
                self->clearSelection();
            });
            // A surrounding dialog comes before the page, so Back is caught where the user sees
            // the files. In neither of them the entry is still made, but no route knows of it.
            if (DialogRoute *dialog = DialogRoute::of(this)) {
                _historyRoute = dialog;
                dialog->addLocalHistoryEntry(_historyEntry.get());
            } else if (Route *page = Route::of(this)) {
                _historyRoute = page;
                page->addLocalHistoryEntry(_historyEntry.get());
            }
        }
    } else if (_historyEntry) {
        // The selection ended in some other way than Back. The entry has to leave the route as
        // well, or the next Back would be spent on a selection that is already over.
        if (auto *dialog = qobject_cast<DialogRoute *>(_historyRoute.data()))
            dialog->removeLocalHistoryEntry(_historyEntry.get());
        else if (auto *page = qobject_cast<Route *>(_historyRoute.data()))
            page->removeLocalHistoryEntry(_historyEntry.get());
        _historyEntry.reset();
        _historyRoute = nullptr;
    }
    _rebuild();
}

void StorageFilesView::_buildSelectionBar()
{
    _selectionBar = new QWidget(_column);
    _selectionBar->setObjectName(QStringLiteral("storage-selection-bar"));
    auto *row = new QHBoxLayout(_selectionBar);
    row->setContentsMargins(16, 8, 16, 8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    _selectionTitle = new QLabel(_selectionBar);
    _selectionTitle->setObjectName(QStringLiteral("storage-selection-title"));
    _selectionTitle->setFont(pixelFont(_selectionTitle->font(), 14, true));
    followPaletteRole(_selectionTitle, &DozPalette::text);
    _selectionDetail = new QLabel(_selectionBar);
    _selectionDetail->setObjectName(QStringLiteral("storage-selection-detail"));
    _selectionDetail->setFont(pixelFont(_selectionDetail->font(), 12));
    followPaletteRole(_selectionDetail, &DozPalette::muted);
    texts->addWidget(_selectionTitle);
    texts->addWidget(_selectionDetail);
    row->addLayout(texts, 1);
    _deselectButton = new DozButton(DozButton::Kind::text, doz::tr("Bỏ chọn"), _selectionBar);
    _deselectButton->setObjectName(QStringLiteral("storage-deselect"));
    connect(_deselectButton, &QAbstractButton::clicked, this, [this] { clearSelection(); });
    row->addWidget(_deselectButton);
    _deleteButton = new DozButton(DozButton::Kind::filled, doz::tr("Xoá khỏi tài khoản"), _selectionBar);
    _deleteButton->setObjectName(QStringLiteral("storage-delete"));
    _deleteButton->setFill(&DozPalette::danger);
    connect(_deleteButton, &QAbstractButton::clicked, this, [this] { detach(confirmDelete(), "storage delete"); });
    row->addWidget(_deleteButton);
    _selectionBar->hide();
}

void StorageFilesView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (isWide() != _shownWide)
        _rebuild();
}

void StorageFilesView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The view is built before it is shown, possibly before it sits in its final window, so the
    // layout chosen in the constructor is checked again here.
    if (isWide() != _shownWide)
        _rebuild();
}

QCoro::Task<bool> StorageFilesView::load()
{
    // Marks this load as the latest. If the user picks photos (1) and then videos (2) before the
    // answer, the first load finds 2 on waking and drops its result. It leaves _loading alone as
    // well, which by then belongs to the second one.
    const int seq = ++_loadSeq;
    _loading = true;
    _rebuild();
    QPointer<StorageFilesView> self(this);
    // Both asks leave at once; each is awaited to its end, so neither outlives this frame.
    const StorageApi api = _args.api;
    auto pageTask = api.files(_category, _chat, _olderThan, _sort);
    auto summaryTask = api.summary(_olderThan);
    std::optional<StoragePage> page;
    std::optional<StorageSummary> summary;
    bool failed = false;
    try {
        page = co_await std::move(pageTask);
    } catch (...) {
        failed = true;
    }
    try {
        summary = co_await std::move(summaryTask);
    } catch (...) {
        failed = true;
    }
    if (!self || self->_loadSeq != seq)
        co_return false;
    // Both answers are needed. If one fails, the other is thrown away and the old list, cursor and
    // summary stay on screen together under the message.
    if (failed) {
        _loading = false;
        _setMessage(doz::tr("Không kết nối được máy chủ."));
        co_return false;
    }
    _items = std::move(page->items);
    _cursor = std::move(page->next);
    _partial = std::move(page->partial);
    _summary = std::move(summary);
    _loading = false;
    // While a delete waits for its undo time or is being sent, the server may still list its
    // files. Clearing the ids now would bring the rows back for a moment.
    if (!_pending && !_flushing)
        _hiddenIds.clear();
    _rebuild();
    // A first page shorter than the viewport is followed by the next one once it is laid out.
    QTimer::singleShot(0, this, [this] { moreIfNeeded(); });
    co_return true;
}

QCoro::Task<> StorageFilesView::more()
{
    // No cursor means the last page is in. A running load() will replace the cursor, so a page
    // asked for with the old one would be of no use; the remaining tests keep a second page or a
    // delete from overlapping with this one.
    if (!_cursor || _loadingMore || _loading || deleteBusy())
        co_return;
    _loadingMore = true;
    // Only read, not raised: a page does not replace a load, but a load started meanwhile makes
    // this page stale. Its items are then dropped and just the flag is released.
    const int seq = _loadSeq;
    QPointer<StorageFilesView> self(this);
    const StorageApi api = _args.api;
    try {
        auto task = api.files(_category, _chat, _olderThan, _sort, _cursor);
        StoragePage page = co_await std::move(task);
        if (!self)
            co_return;
        if (_loadSeq == seq) {
            // A file can come again when the list moves between two pages. Ids already held, or
            // repeated within the page, are skipped, since a double would be counted twice in the
            // totals and rowOf() would find only the first.
            QSet<QString> known;
            for (const StorageItem &item : std::as_const(_items))
                known.insert(item.fileId);
            for (StorageItem &item : page.items) {
                if (!known.contains(item.fileId)) {
                    known.insert(item.fileId);
                    _items.append(std::move(item));
                }
            }
            _cursor = std::move(page.next);
            for (qint64 entry : std::as_const(page.partial)) {
                if (!_partial.contains(entry))
                    _partial.append(entry);
            }
        }
        _loadingMore = false;
        _rebuild();
    } catch (...) {
        if (!self)
            co_return;
        // The cursor was not touched, so the same page is asked for again at the next scroll near
        // the end.
        _loadingMore = false;
        _setMessage(doz::tr("Không kết nối được máy chủ."));
    }
}

void StorageFilesView::moreIfNeeded()
{
    // A list that is hidden or has no height reports nothing below its viewport. That would look
    // like a reached end and fetch page after page unseen.
    if (!_list->isVisible() || _list->viewport()->height() <= 0)
        return;
    if (static_cast<FilesList *>(_list)->extentBelow() < kMoreWithin)
        detach(more(), "storage files page");
}

void StorageFilesView::_change(const std::function<void()> &apply)
{
    if (deleteBusy())
        return;
    // The filter and the selection change in one step. An _allByFilter left standing would
    // silently apply to the new filter and so mean other files than the ones the user chose.
    _setSelection([&] {
        apply();
        _selectedIds.clear();
        _selecting = false;
        _allByFilter = false;
    });
    detach(load(), "storage files load");
}

void StorageFilesView::changeCategory(std::optional<QString> category)
{
    _change([this, category] { _category = category; });
}

void StorageFilesView::changeChat(std::optional<qint64> chat)
{
    _change([this, chat] { _chat = chat; });
}

void StorageFilesView::changeAge(qint64 olderThan)
{
    _change([this, olderThan] { _olderThan = olderThan; });
}

void StorageFilesView::changeSort(std::optional<QString> sort)
{
    // No sort counts as "size", the key of the first entry in the sort box.
    _change([this, sort] { _sort = sort.value_or(QStringLiteral("size")); });
}

void StorageFilesView::_tapped(const QString &fileId, const QPoint &at)
{
    for (const StorageItem &item : std::as_const(_items)) {
        if (item.fileId != fileId)
            continue;
        // The position is that of the press. A hit on the badge toggles the file even when nothing
        // is being selected yet, which is how a selection starts in the wide layout; elsewhere the
        // tap opens the file, or toggles it during a selection.
        const bool onBadge = pickShown() && pickRect(fileId).contains(at);
        if (onBadge && (deleteBusy() || isKept(item)))
            return; // a badge that does nothing keeps the tap
        if (onBadge || _selecting)
            toggle(item);
        else
            detach(openItem(item), "storage file open");
        return;
    }
}

// Takes the item by value: the coroutine goes on after the row it came from may have been replaced
// by a load.
QCoro::Task<> StorageFilesView::openItem(StorageItem item)
{
    if (_selecting)
        co_return; // the selection toggles the item instead
    QPointer<StorageFilesView> self(this);
    QPointer<AppState> app(_args.app);
    try {
        // A file is asked from the server it is stored on; an empty home means the account's
        // default one.
        Api &resolved = item.home.isEmpty() ? _args.api.api() : _args.api.apiForHome(item.home);
        QPointer<Api> client(&resolved);
        auto check = client->checkFile(item.fileId);
        co_await std::move(check);
        if (!client || !app)
            co_return;
        // The link itself is not used: asking for it proves the file can be handed out.
        auto link = client->fileLink(item.fileId);
        co_await std::move(link);
        if (!app)
            co_return;
        ChatFile file;
        file.id = item.fileId;
        file.kind = item.category;
        file.name = item.name;
        file.mime = QString();
        file.size = item.size;
        file.botId = item.chatId;
        const QString home = item.home;
        // From here on only the app is needed, so the download goes on when the page is closed.
        // The lambda holds its own copies of the file and its home for the same reason.
        auto run = withChatDownload(*app, file, [app, file, home]() -> QCoro::Task<> {
            if (!app)
                co_return;
            co_await openFileLink(app->session().fetchStorageFile(file, home));
        });
        co_await std::move(run);
    } catch (const DownloadCancelled &) {
        // The user stopped it: nothing to say.
    } catch (const ApiException &error) {
        if (!self)
            co_return;
        // Status 410 with the gone flag says that the file no longer exists, so the list is loaded
        // again and the row disappears. Other errors from the server show their own message.
        if (error.status == 410 && error.body.value(QLatin1String("gone")).toBool())
            detach(self->load(), "storage files load");
        else
            self->_setMessage(error.message);
    } catch (...) {
        if (self)
            self->_setMessage(doz::tr("Không tải được tệp."));
    }
}

// ---- Selecting and deleting ----

bool StorageFilesView::pickShown() const
{
    // The wide layout shows the badges all the time. In the narrow one they appear with the
    // selection, which begins there with the button or a long press.
    return _selecting || isWide();
}

QRect StorageFilesView::pickRect(const QString &fileId) const
{
    const QRect cell = itemRect(fileId);
    if (cell.isNull() || !pickShown())
        return {};
    const bool grid = static_cast<FilesList *>(_list)->columns > 0;
    return pickBox(grid ? cell : QRect(cell.x(), cell.y(), _list->viewport()->width(), cell.height()), grid);
}

Qt::CursorShape StorageFilesView::cursorAt(const QPoint &viewportPoint) const
{
    const QModelIndex index = _list->indexAt(viewportPoint);
    if (!index.isValid())
        return Qt::ArrowCursor;
    const StorageItem &item = _model->item(index.row());
    // A pick badge that does nothing keeps the basic pointer; the rest of the row opens the file.
    if (pickShown() && pickRect(item.fileId).contains(viewportPoint) && (isKept(item) || deleteBusy()))
        return Qt::ArrowCursor;
    return Qt::PointingHandCursor;
}

bool StorageFilesView::isSelected(const StorageItem &item) const
{
    // Kept files are excluded here, so selecting everything by filter does not mark them and
    // totals() does not count them.
    return !isKept(item) && (_allByFilter || _selectedIds.contains(item.fileId));
}

void StorageFilesView::_floating(const QString &text)
{
    toast(this, text, ToastKind::refusal);
}

void StorageFilesView::toggle(const StorageItem &item)
{
    if (deleteBusy() || isKept(item))
        return;
    _setSelection([&] {
        _selecting = true;
        if (_allByFilter) {
            // Read before the flag falls: totals() speaks for the whole filter only while
            // _allByFilter is set.
            const qint64 count = totals().first;
            _allByFilter = false;
            _selectedIds.clear();
            // Tapping one file turns the selection by filter into a list of ids, and only loaded
            // files can be named in it. With 120 files loaded, none of them kept, tapping one
            // leaves 119. The list stops at kMaxSelected.
            for (const StorageItem &other : shownItems()) {
                if (_selectedIds.size() >= kMaxSelected)
                    break;
                if (other.fileId != item.fileId && !isKept(other))
                    _selectedIds.append(other.fileId);
            }
            if (count > kMaxSelected)
                _message = doz::tr("Chọn tối đa 500 tệp, hoặc chọn tất cả theo bộ lọc.");
        } else if (_selectedIds.contains(item.fileId)) {
            // Taking out the last file leaves _selecting on, so the mode goes on with an empty
            // selection and only the bar disappears.
            _selectedIds.removeAll(item.fileId);
        } else if (_selectedIds.size() < kMaxSelected) {
            _selectedIds.append(item.fileId);
        } else {
            // At the limit the selection stays as it is and a toast explains why. The 500 is
            // written out in the text, so it does not follow a change of kMaxSelected.
            _floating(doz::tr("Chọn tối đa 500 tệp, hoặc chọn tất cả theo bộ lọc."));
        }
    });
}

QCoro::Task<> StorageFilesView::selectAll()
{
    if (deleteBusy() || !_summary)
        co_return;
    // The focus is taken now and not at the end, where _setSelection() is told to leave it alone:
    // loading pages can take a while and the user may have moved on.
    setFocus(Qt::OtherFocusReason);
    QPointer<StorageFilesView> self(this);
    if (_category && _chat) {
        // The summary has no count for a kind in one chat: every page comes in first.
        while (self && _cursor) {
            // more() also returns without progress, after an error or when it declines to run. The
            // cursor is then the same as before, and without this comparison the loop would never
            // end.
            const std::optional<QString> before = _cursor;
            auto page = more();
            co_await std::move(page);
            if (!self || _cursor == before)
                break;
        }
        // With pages still missing the count for this pair of filters would be too low, so nothing
        // is selected at all.
        if (!self || _cursor)
            co_return;
    }
    _setSelection(
        [this] {
            _selecting = true;
            _allByFilter = true;
            _selectedIds.clear();
        },
        false);
}

void StorageFilesView::clearSelection()
{
    _setSelection([this] {
        _selecting = false;
        _allByFilter = false;
        _selectedIds.clear();
    });
}

QList<StorageItem> StorageFilesView::selectedItems() const
{
    // For a selection by filter this is the loaded part only, with the kept files still in it; its
    // count and size come from totals().
    if (_allByFilter)
        return _items;
    QList<StorageItem> out;
    for (const StorageItem &item : _items) {
        if (_selectedIds.contains(item.fileId))
            out.append(item);
    }
    return out;
}

std::pair<qint64, qint64> StorageFilesView::totals() const
{
    // A selection by hand counts the ids; their sizes come from the loaded items.
    if (!_allByFilter || !_summary) {
        qint64 bytes = 0;
        for (const StorageItem &item : _items) {
            if (isSelected(item))
                bytes += item.size;
        }
        return {_selectedIds.size(), bytes};
    }
    qint64 baseCount = 0;
    qint64 baseBytes = 0;
    qint64 keptCount = 0;
    qint64 keptBytes = 0;
    // The summary has no figure for this pair, and selectAll() has brought in all pages before
    // setting the flag, so the items give the full sum.
    if (_category && _chat) {
        for (const StorageItem &item : _items) {
            if (!isKept(item)) {
                ++baseCount;
                baseBytes += item.size;
            }
        }
        return {baseCount, baseBytes};
    }
    if (_category) {
        for (const StorageCategory &c : _summary->categories) {
            if (c.key == *_category) {
                baseCount = c.count;
                baseBytes = c.bytes;
                keptCount = c.keptCount;
                keptBytes = c.keptBytes;
            }
        }
    } else if (_chat) {
        for (const StorageChat &c : _summary->chats) {
            if (c.chatId == *_chat) {
                baseCount = c.count;
                baseBytes = c.bytes;
                keptCount = c.keptCount;
                keptBytes = c.keptBytes;
            }
        }
    } else {
        baseCount = _summary->count();
        baseBytes = _summary->filteredBytes();
        keptCount = _summary->keptCount();
        keptBytes = _summary->keptBytes();
    }
    // Without kept figures in the summary, the kept files among the loaded ones are subtracted
    // instead: 50 files in the summary and 3 kept ones loaded give 47.
    if (keptCount <= 0) {
        qint64 loadedCount = 0;
        qint64 loadedBytes = 0;
        for (const StorageItem &item : _items) {
            if (isKept(item)) {
                ++loadedCount;
                loadedBytes += item.size;
            }
        }
        if (loadedCount > 0) {
            keptCount = loadedCount;
            keptBytes = loadedBytes;
        } else {
            keptCount = 0;
        }
    }
    // The deletable part of the filter: 120 files with 20 kept ones give 100. Summary and items
    // come from separate answers and need not match, so the difference is held at 0 or above.
    return {std::max<qint64>(0, baseCount - keptCount), std::max<qint64>(0, baseBytes - keptBytes)};
}

// Counts what the filter matches including kept files, unlike totals(): of 120 files with 20 kept,
// totals() gives 100 and this 120. The number goes out as expectCount with a delete by filter; for
// a list of ids it is not sent.
qint64 StorageFilesView::serverCount() const
{
    if (!_allByFilter || !_summary)
        return _selectedIds.size();
    if (_category && _chat)
        return _items.size();
    if (_category) {
        for (const StorageCategory &c : _summary->categories) {
            if (c.key == *_category)
                return c.count;
        }
        return 0;
    }
    if (_chat) {
        for (const StorageChat &c : _summary->chats) {
            if (c.chatId == *_chat)
                return c.count;
        }
        return 0;
    }
    return _summary->count();
}

QString StorageFilesView::chatName(qint64 chatId) const
{
    if (_summary) {
        for (const StorageChat &chat : _summary->chats) {
            if (chat.chatId == chatId)
                return chat.type == QLatin1String("saved") ? doz::tr("Tin nhắn lưu trữ") : chat.title;
        }
    }
    return doz::trf("Cuộc trò chuyện {id}", {{"id", QString::number(chatId)}});
}

QStringList StorageFilesView::selectionChats() const
{
    QStringList out;
    if (_allByFilter) {
        if (_chat)
            return {chatName(*_chat)};
        // The summary does not say which chats hold a kind, so no names are given and the callers
        // have to cope with an empty list.
        if (_category)
            return {};
        if (_summary) {
            for (const StorageChat &chat : _summary->chats) {
                if (chat.count > 0)
                    out.append(chatName(chat.chatId));
            }
        }
        return out;
    }
    // Each chat is named once, in the order in which its files first appear in the list.
    QList<qint64> seen;
    for (const StorageItem &item : selectedItems()) {
        if (!seen.contains(item.chatId)) {
            seen.append(item.chatId);
            out.append(chatName(item.chatId));
        }
    }
    return out;
}

// One kind if all chosen files share it, else none. The selection bar and the confirmation then
// speak of files in general.
std::optional<QString> StorageFilesView::selectionCategory() const
{
    if (_allByFilter)
        return _category;
    const QList<StorageItem> items = selectedItems();
    if (items.isEmpty())
        return std::nullopt;
    for (const StorageItem &item : items) {
        if (item.category != items.first().category)
            return std::nullopt;
    }
    return items.first().category;
}

void StorageFilesView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_A && (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        detach(selectAll(), "storage select all");
        event->accept();
        return;
    }
    // Without a chosen file the key is not consumed and goes on to the base class, so the parent
    // can still use it.
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && totals().first > 0) {
        detach(confirmDelete(), "storage delete");
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && _selecting) {
        clearSelection();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<> StorageFilesView::confirmDelete()
{
    // A second Delete key while the card is opening must not ask twice, and a delete that is still
    // busy has to finish first.
    if (_confirming || deleteBusy())
        co_return;
    const auto [selectedCount, selectedBytes] = totals();
    // Plain copies: the selection's setter below takes them into a lambda.
    const qint64 count = selectedCount;
    const qint64 bytes = selectedBytes;
    if (count == 0)
        co_return;
    // What will be deleted is fixed before the question is asked. The list or the filter may
    // change while the card is open, and the answer has to apply to the files and numbers shown on
    // it.
    const qint64 expect = serverCount();
    // Exactly one of ids and filter is set. flush() builds its request from whichever it finds.
    const std::optional<QStringList> ids = _allByFilter ? std::nullopt
                                                        : std::optional<QStringList>(QStringList(_selectedIds));
    const std::optional<StorageFilter> filter = _allByFilter ? std::optional<StorageFilter>(
                                                    StorageFilter{_category, _chat, _olderThan})
                                                             : std::nullopt;
    QPointer<StorageFilesView> self(this);
    _confirming = true;
    StorageConfirmOptions options;
    options.category = selectionCategory();
    auto ask = showStorageConfirm(this, bytes, selectionChats(), count, options);
    const bool yes = co_await std::move(ask);
    if (!self)
        co_return;
    _confirming = false;
    if (!yes)
        co_return;
    _setSelection([&] {
        PendingDelete pending;
        if (ids) {
            for (const QString &id : *ids) {
                // Ids that are hidden already are left out, so that undoing this delete brings
                // back only the rows it hid itself.
                if (!_hiddenIds.contains(id))
                    pending.hiddenIds.insert(id);
            }
        } else {
            // The loaded rows of the filter are noted one by one, although the list is shown as
            // empty for now: once flush() takes _pending away, these ids are what keeps them
            // hidden.
            for (const StorageItem &item : std::as_const(_items)) {
                if (!isKept(item) && !_hiddenIds.contains(item.fileId))
                    pending.hiddenIds.insert(item.fileId);
            }
        }
        pending.fileIds = ids;
        pending.filter = filter;
        pending.count = count;
        pending.bytes = bytes;
        if (filter)
            pending.expectCount = expect;
        _hiddenIds.unite(pending.hiddenIds);
        _pending = std::move(pending);
        _selecting = false;
        _allByFilter = false;
        _selectedIds.clear();
        _message = doz::trf("Đã xoá {n} tệp · giải phóng {bytes}",
                            {{"n", QString::number(count)}, {"bytes", gbText(bytes)}});
    });
    // The space is reported as freed at once, although the server has not been asked yet; undo()
    // reports the same amount with a minus sign.
    if (_args.onFreed)
        _args.onFreed(bytes);
    // The request leaves when this time is over, or earlier if the view is destroyed. Until then
    // undo() can stop it without the server knowing of it.
    _undoTimer = Clock::current().singleShot(kUndoMs, this, [this] { flush(); });
}

void StorageFilesView::undo()
{
    if (!_pending)
        return;
    Clock::current().cancel(_undoTimer);
    _undoTimer = 0;
    // _pending is emptied before the rebuild, since shownItems() returns nothing while a pending
    // filter is set. Only the ids of this delete are shown again; others stay hidden.
    const PendingDelete pending = *std::exchange(_pending, std::nullopt);
    for (const QString &id : pending.hiddenIds)
        _hiddenIds.remove(id);
    _message.reset();
    _rebuild();
    if (_args.onFreed)
        _args.onFreed(-pending.bytes);
}

void StorageFilesView::flush()
{
    if (!_pending)
        return;
    // Taken out first, so a delete is sent once even though both the timer and the destructor call
    // this; the second call finds nothing.
    const PendingDelete pending = *std::exchange(_pending, std::nullopt);
    Clock::current().cancel(_undoTimer);
    _undoTimer = 0;
    if (!_disposed) {
        // Takes over from _pending: the undo button goes, while load() sees the flag and leaves
        // the hidden ids alone until the runner reports back.
        _flushing = true;
        _rebuild();
    }
    StorageDeleteRequest request;
    if (pending.filter) {
        request.filter = pending.filter;
        request.expectCount = pending.expectCount.value_or(pending.count);
    } else {
        request.fileIds = pending.fileIds.value_or(QStringList());
    }
    StorageDeleteRunner::Parent parent{_args.parent, _args.onFreed, _args.onChanged};
    std::optional<StorageDeleteRunner::Watcher> watcher;
    // During destruction no watcher is given, as its callbacks would reach into an object that is
    // going away.
    if (!_disposed) {
        // The view follows the delete while it is open; the runner skips it once it is gone.
        watcher = StorageDeleteRunner::Watcher{
            this, [this, pending](const StorageDeleteOutcome &outcome) { _answered(pending, outcome); },
            [this]() { return load(); },
            [this, pending](bool applied, bool deleted) {
                _setSelection(
                    [&] {
                        _flushing = false;
                        // With applied set, the hidden ids are dropped altogether. With neither
                        // flag set, just the rows of this delete come back. Deleted without
                        // applied keeps them hidden, because the items held here still contain the
                        // deleted files.
                        if (applied) {
                            _hiddenIds.clear();
                        } else if (!deleted) {
                            for (const QString &id : pending.hiddenIds)
                                _hiddenIds.remove(id);
                        }
                        _selectedIds.clear();
                        _allByFilter = false;
                        _selecting = false;
                    },
                    false);
            }};
    }
    StorageDeleteRunner::start(_args.app, _args.api, std::move(request), pending.bytes, std::move(parent),
                               std::move(watcher));
}

void StorageFilesView::_answered(const PendingDelete &pending, const StorageDeleteOutcome &outcome)
{
    switch (outcome.kind) {
    case StorageDeleteOutcome::Kind::done: {
        const StorageDeleteResult &r = outcome.result;
        // After a delete that removed something, only the files reported as missed come back, and
        // entries that are not strings are passed over. When nothing was removed, all rows of this
        // delete return.
        if (r.deleted != 0) {
            for (const QJsonValue &missed : r.missed) {
                if (missed.isString() && pending.hiddenIds.contains(missed.toString()))
                    _hiddenIds.remove(missed.toString());
            }
        } else {
            for (const QString &id : pending.hiddenIds)
                _hiddenIds.remove(id);
        }
        if (!r.missed.isEmpty()) {
            _message = doz::tr("Chưa xoá được một số tệp — thử lại");
        } else {
            // The server's own count and size replace the estimate shown since the confirmation.
            // With 5 files deleted and 2 kept by others, the text names the 5 and their bytes
            // first and then the 2 that free no space yet.
            QString text = doz::trf("Đã xoá {n} tệp · giải phóng {bytes}",
                                    {{"n", QString::number(r.deleted)}, {"bytes", gbText(r.freed)}});
            if (!r.kept.isEmpty())
                text += QStringLiteral(" · ")
                        + doz::trf("{n} tệp người nhận còn giữ nên chưa giải phóng",
                                   {{"n", QString::number(r.kept.size())}});
            _message = text;
        }
        break;
    }
    case StorageDeleteOutcome::Kind::countChanged:
        // The message still claimed that the files were deleted, so it is taken away and a toast
        // asks the user to choose again from the changed list.
        _message.reset();
        _floating(doz::tr("Danh sách vừa đổi, chọn lại"));
        break;
    case StorageDeleteOutcome::Kind::failed:
        _message = doz::tr("Chưa xoá được tệp — thử lại");
        break;
    }
    _rebuild();
}

} // namespace doz
