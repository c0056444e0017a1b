/*
 * Shows how much of an account's storage is used and opens file lists narrowed by category, chat
 * and age. A load fetches the summary, and _rebuild() makes the page anew from the members, so a
 * change of state sets its members first and rebuilds after. A file view shown in place is carried
 * across rebuilds while its filter key stays the same; on a narrow page the files get a route of
 * their own instead. Bytes freed by deletes are subtracted from the shown figures until a later
 * load accounts for them. Back requests from the header, Escape, the mouse and an edge swipe meet
 * in _back(), which leaves the innermost view first.
 */
#include "storage/ui/storage_screen.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_files.h"
#include "storage/ui/storage_ring.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"
#include "storage/ui/storage_panel.h"
#include "storage/ui/storage_text.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTouchEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

// The line icons of the screen, drawn in a 24-unit box.
enum class ScreenGlyph { back, close, warning, phone, chevron, bookmark };

void paintScreenGlyph(QPainter &p, ScreenGlyph glyph, const QRectF &box, const QColor &colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    // The pen is scaled along with the shape, so its 2 units come out as about 1.3 px in a 16 px
    // box.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case ScreenGlyph::back:
        p.drawPolyline(QPolygonF{{15, 5}, {8, 12}, {15, 19}});
        break;
    case ScreenGlyph::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case ScreenGlyph::warning:
        p.drawPolygon(QPolygonF{{12, 3}, {22, 20}, {2, 20}});
        p.drawLine(QPointF(12, 9), QPointF(12, 14));
        // The round cap turns this single point into a visible dot.
        p.drawPoint(QPointF(12, 17));
        break;
    case ScreenGlyph::phone:
        p.drawRoundedRect(QRectF(6, 2, 12, 20), 2.5, 2.5);
        p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
        break;
    case ScreenGlyph::chevron:
        p.drawPolyline(QPolygonF{{9, 6}, {15, 12}, {9, 18}});
        break;
    case ScreenGlyph::bookmark:
        p.drawPolygon(QPolygonF{{6, 3}, {18, 3}, {18, 21}, {12, 16}, {6, 21}});
        break;
    }
    p.restore();
}

// A glyph in a palette colour (or a fixed one).
class GlyphBox : public QWidget {
public:
    GlyphBox(ScreenGlyph glyph, int size, PaletteRole role, QWidget *parent)
        : QWidget(parent), _glyph(glyph), _role(role)
    {
        setFixedSize(size, size);
        // The icon lets the mouse through, so a tap on it reaches the row it sits in.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setRole(PaletteRole role)
    {
        _role = role;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // `_role` is a pointer to a palette member and is read at paint time, so the icon takes
        // the palette in force at its next repaint.
        paintScreenGlyph(p, _glyph, rect(), QColor::fromRgba(DozPalette::of(this).*_role));
    }

private:
    ScreenGlyph _glyph;
    PaletteRole _role;
};

// A round icon button of the header.
class IconButton : public QAbstractButton {
public:
    IconButton(ScreenGlyph glyph, const QString &tip, const QString &key, QWidget *parent)
        : QAbstractButton(parent), _glyph(glyph)
    {
        setObjectName(key);
        setToolTip(tip);
        setAccessibleName(tip);
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const DozPalette &palette = DozPalette::of(this);
        if (underMouse() || isDown()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(palette.text, 0.08));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        // A 24 px icon centred in the 40 px button leaves 8 px on each side.
        paintScreenGlyph(p, _glyph, QRectF(8, 8, 24, 24), QColor::fromRgba(palette.text));
    }
    // Painting depends on underMouse(), so entering and leaving both need a repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    ScreenGlyph _glyph;
};

// A rounded 16 px panel with a thin border.
class ScreenCard : public QWidget {
public:
    explicit ScreenCard(QWidget *parent) : QWidget(parent)
    {
        auto *column = new QVBoxLayout(this);
        // The one-pixel margin keeps the rows off the border that paintEvent() draws.
        column->setContentsMargins(1, 1, 1, 1);
        column->setSpacing(0);
    }
    QVBoxLayout *column() const { return static_cast<QVBoxLayout *>(layout()); }
    // Rows of the card, one-pixel dividers between them.
    void addRow(QWidget *row)
    {
        // The line goes in front of a row and is left out for the first, so the card neither
        // begins nor ends with one.
        if (column()->count() > 0)
            column()->addWidget(divider(this));
        column()->addWidget(row);
    }
    static QWidget *divider(QWidget *parent)
    {
        auto *line = new QWidget(parent);
        line->setFixedHeight(1);
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, QColor::fromRgba(DozPalette::of(parent).line));
        line->setPalette(pal);
        return line;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1));
        p.setBrush(QColor::fromRgba(palette.panel));
        // Half a pixel inwards, a one-pixel line covers whole pixels and stays inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

// A row that runs onTap when clicked; tinted with teal at 8 % while marked.
class TapRow : public QWidget {
public:
    TapRow(const QString &key, int height, QWidget *parent) : QWidget(parent)
    {
        setObjectName(key);
        setAccessibleName(key);
        // A height of zero or less leaves the row to its layout.
        if (height > 0)
            setFixedHeight(height);
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 12, 8);
        row->setSpacing(12);
    }
    QHBoxLayout *row() const { return static_cast<QHBoxLayout *>(layout()); }
    std::function<void()> onTap;
    bool tinted = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!tinted)
            return;
        QPainter p(this);
        p.fillRect(rect(), withAlpha(DozPalette::of(this).teal, 0.08));
    }
    // Accepting the left press is what brings the release here; other buttons pass on to the
    // parent.
    void mousePressEvent(QMouseEvent *event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A release outside the row counts as a cancelled tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
            auto tap = onTap; // the tap may rebuild the screen and delete this row
            tap();
        }
    }
};

// One choice of the age filter: the selected one has a teal label and a tinted fill, no check.
class AgeChip : public QAbstractButton {
public:
    AgeChip(const QString &text, bool selected, QWidget *parent) : QAbstractButton(parent), _selected(selected)
    {
        setText(text);
        setFont(pixelFont(font(), 13, selected));
        setCursor(Qt::PointingHandCursor);
        // The chip doesn't toggle itself. The choice lives in the screen's `_olderThan`, and a
        // click leads to a rebuild that makes new chips with the right one selected.
        setCheckable(false);
    }
    bool selected() const { return _selected; }
    // Leaves 14 px on either side of the text.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 28, 32}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(palette.isLight() ? withAlpha(palette.teal, 0.10) : QColor::fromRgba(palette.panelHigh));
        } else {
            p.setPen(QPen(QColor::fromRgba(palette.line), 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(shape, 8, 8);
        p.setPen(QColor::fromRgba(_selected ? palette.tealText : palette.text));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool _selected;
};

// The saved-messages badge: a round 40 px tile with a bookmark in the accent colours.
class SavedBadge : public QWidget {
public:
    explicit SavedBadge(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(40, 40);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(palette.teal));
        p.drawEllipse(rect());
        paintScreenGlyph(p, ScreenGlyph::bookmark, QRectF(10, 10, 20, 20), QColor::fromRgba(palette.onTeal));
    }
};

// A 12 px square in a category's colour.
class Swatch : public QWidget {
public:
    Swatch(QString key, QWidget *parent) : QWidget(parent), _key(std::move(key))
    {
        setFixedSize(12, 12);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(storageCategoryColor(_key, DozPalette::of(this).isLight()));
        p.drawRoundedRect(rect(), 3, 3);
    }

private:
    QString _key;
};

QScrollArea *scrollOf(QWidget *content, const QString &key, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(key);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so its rows shrink or wrap and a sideways
    // scroll bar has no use.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    return scroll;
}

// A file view's changes as the screen sees them, after the view (or the screen) may have gone:
// the state object's summary load always starts, the screen's own reload only while it is there.
QCoro::Task<> screenChanged(QPointer<StorageScreen> self, std::function<QCoro::Task<>()> appChanged,
                            std::function<QCoro::Task<>(StorageScreen *)> reload)
{
    // Started without being awaited, so the app's load goes on beside the screen's own reload and
    // doesn't depend on the screen.
    if (appChanged)
        detach(appChanged(), "storage summary load");
    if (self)
        co_await reload(self.data());
}

// The enclosing route's navigator, asked to pop if it can.
void popScreenAround(const QWidget *widget)
{
    // The dialog is looked for first, so a screen inside one pops the dialog's route and not that
    // of a page around it.
    if (DialogRoute *dialog = DialogRoute::of(widget)) {
        dialog->maybePop();
    } else if (Route *route = Route::of(widget)) {
        if (route->navigator())
            route->navigator()->maybePop();
    }
}

} // namespace

// ---- Figures ----

StorageSummary displayedStorage(const StorageSummary &loaded, qint64 pendingFreed)
{
    StorageSummary shown = loaded;
    // With 80 used of 100 and 30 pending, this shows 50 used, 50 free and 50 %. More pending than
    // used stops at 0, and a negative pending amount can't lift the figure above the loaded one.
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    shown.used = std::clamp(loaded.used - pendingFreed, qint64(0), std::max(qint64(0), loaded.used));
    shown.free = std::clamp(loaded.quota - shown.used, qint64(0), std::max(qint64(0), loaded.quota));
    // Not capped at 100: 120 used of 100 gives 120 % with 0 free. A quota of zero gives 0 %
    // instead of a division by zero.
    shown.pct = loaded.quota > 0 ? double(shown.used) * 100.0 / double(loaded.quota) : 0.0;
    return shown;
}

QString storagePercentText(qint64 bytes, qint64 used)
{
    const double p = used > 0 ? double(bytes) * 100.0 / double(used) : 0.0;
    // A share between 0 and 1 % keeps one decimal, so 2 of 400 reads 0.5 %, or 0,5 % in
    // Vietnamese, while 151 of 400 is rounded to 38 %. With nothing used the text is 0 %.
    QString number = p > 0 && p < 1 ? QString::number(p, 'f', 1) : QString::number(std::round(p), 'f', 0);
    if (appLanguage() == QLatin1String("vi"))
        number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char('%');
}

// ---- Back ----

StorageBack::StorageBack(QWidget *child, std::function<bool()> innerBack, QWidget *parent)
    : QWidget(parent), _child(child), _innerBack(std::move(innerBack))
{
    setObjectName(QStringLiteral("storage-back-handler"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_AcceptTouchEvents);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(child);
    // The filter sits on the application because a child that accepts a mouse press would keep it
    // from ever reaching this widget. Qt drops the filter when this object is destroyed.
    qApp->installEventFilter(this);
}

StorageBack::~StorageBack() = default;

bool StorageBack::routeCurrent() const
{
    // Keeps a handler quiet while its dialog is closed or its page is covered by another route.
    // Without a route around it the handler counts as current.
    if (const DialogRoute *dialog = DialogRoute::of(this))
        return dialog->isOpen();
    if (const Route *route = Route::of(this))
        return route->isCurrent();
    return true;
}

void StorageBack::keyPressEvent(QKeyEvent *event)
{
    // Arrives here when the focused child has left the key unhandled. With a modifier, or on a
    // covered route, it is ignored and travels on to the parent.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && routeCurrent()) {
        event->accept();
        emit backRequested();
        return;
    }
    event->ignore();
}

bool StorageBack::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseButtonPress)
        return false;
    auto *press = static_cast<QMouseEvent *>(event);
    auto *widget = qobject_cast<QWidget *>(watched);
    // The filter sees the presses of the whole application, so anything but the back button inside
    // this widget is let through.
    if (!(press->button() & Qt::BackButton) || !widget || (widget != this && !isAncestorOf(widget)))
        return false;
    // The claim is asked for last, so a press that this handler wouldn't use is not claimed. If
    // the claim is refused, the press continues on its normal way.
    if (!routeCurrent() || !claimOverlayMouseBack(*press))
        return false;
    emit backRequested();
    return true;
}

bool StorageBack::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        // The handler takes the focus on its own, so Escape reaches it with nothing focused.
        if (!isAncestorOf(QApplication::focusWidget()) && isActiveWindow())
            setFocus(Qt::OtherFocusReason);
        break;
    case QEvent::TouchBegin: {
        auto *touch = static_cast<QTouchEvent *>(event);
        const auto type = touch->pointingDevice() ? touch->pointingDevice()->type() : QInputDevice::DeviceType::Unknown;
        // Touchpads can send touch events too, so the device type decides whether this is a finger
        // or pen on the screen.
        const bool touchOrPen = type == QInputDevice::DeviceType::TouchScreen
                                || type == QInputDevice::DeviceType::Stylus
                                || type == QInputDevice::DeviceType::Airbrush;
        // A drag is taken up if it starts within kEdgeSwipe of the left edge, there is an inner
        // view to go back from, and the route is current. The first point decides; further fingers
        // are not looked at.
        if (touch->points().isEmpty() || !touchOrPen
            || touch->points().first().position().x() > StorageScreen::kEdgeSwipe || !(_innerBack && _innerBack())
            || !routeCurrent()) {
            event->ignore();
            return false; // the touch goes on to what is below
        }
        // From here on the drag is measured in two ways: `_sum` holds the net distance for the
        // whole drag, and `_samples` holds recent positions for its final speed.
        _dragging = true;
        _sum = 0;
        _lastX = touch->points().first().position().x();
        _samples = {{touch->timestamp(), _lastX}};
        event->accept();
        return true;
    }
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto *touch = static_cast<QTouchEvent *>(event);
        // A touch whose beginning was declined is declined to its end as well.
        if (!_dragging) {
            event->ignore();
            return false;
        }
        // A cancelled touch ends the drag without going back, however far it had moved.
        if (event->type() == QEvent::TouchCancel || touch->points().isEmpty()) {
            _dragging = false;
            _sum = 0;
            return true;
        }
        const double x = touch->points().first().position().x();
        _sum += x - _lastX;
        _lastX = x;
        _samples.append({touch->timestamp(), x});
        // Drops samples older than 100 ms but keeps at least two, so the speed reflects how the
        // finger left the screen and not the average of a long drag.
        while (_samples.size() > 2 && touch->timestamp() - _samples.first().first > 100)
            _samples.removeFirst();
        if (event->type() == QEvent::TouchEnd) {
            const double width = window() ? window()->width() : this->width();
            const quint64 dt = _samples.last().first - _samples.first().first;
            // Pixels per second over the kept samples; equal timestamps count as no speed, which
            // avoids a division by zero.
            const double speed = dt > 0 ? (_samples.last().second - _samples.first().second) * 1000.0 / double(dt) : 0;
            // Either half the window's width in distance or one width per second in speed is
            // enough. In a 400 px window a slow drag of 210 px goes back, and so does a flick that
            // covers 60 px in its last 100 ms, which is 600 px/s.
            const bool go = _sum > width / 2 || speed > width;
            // Reset before the signal goes out, since its slot may close the page this handler
            // belongs to.
            _dragging = false;
            _sum = 0;
            if (go)
                emit backRequested();
        }
        event->accept();
        return true;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

// ---- The screen ----

StorageScreen::StorageScreen(StorageScreenArgs args, QWidget *parent) : QWidget(parent), _args(std::move(args))
{
    setObjectName(QStringLiteral("storage-screen"));
    // The settings dialog's host reads this kind in its cap() to choose the size for a swapped-in
    // screen.
    setPanelKind(this, PanelKind::storage);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // This container stays for the life of the screen; _rebuild() replaces what is inside it.
    _content = new QWidget;
    auto *column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<StorageScreen> self(this);
    _backHandler = new StorageBack(
        _content, [self] { return self && self->_fileViewOpen; }, this);
    connect(_backHandler, &StorageBack::backRequested, this, &StorageScreen::_back);
    outer->addWidget(_backHandler);
    // There is no summary yet, so this first build shows the loading bar while the request below
    // is under way.
    _rebuild();
    detach(load(), "storage screen load");
}

StorageScreen::~StorageScreen()
{
    // Set before anything else, so a history callback or a late answer that still reaches the
    // screen does not rebuild it.
    _disposed = true;
    // The route has only a plain pointer to the entry, so the entry is taken off before it is
    // freed. If the route was destroyed first, `_historyRoute` is null and there is nothing to
    // take off.
    if (_historyEntry) {
        if (auto *dialog = qobject_cast<DialogRoute *>(_historyRoute.data()))
            dialog->removeLocalHistoryEntry(_historyEntry.get());
        else if (auto *page = qobject_cast<Route *>(_historyRoute.data()))
            page->removeLocalHistoryEntry(_historyEntry.get());
        _historyEntry.reset();
    }
}

std::optional<StorageSummary> StorageScreen::displayedSummary() const
{
    if (!_summary)
        return std::nullopt;
    return displayedStorage(*_summary, _pendingFreed);
}

StorageFilesView *StorageScreen::fileView() const
{
    // A pushed file page takes precedence over a view shown in place.
    return _fileRoute ? _fileRouteView.data() : _fileView.data();
}

Route *StorageScreen::fileRoute() const
{
    return _fileRoute.data();
}

QCoro::Task<bool> StorageScreen::load()
{
    // Each load takes the next number, and an answer whose number is no longer the latest is
    // dropped. If the age changes twice quickly, the answer to the first request can't overwrite
    // the second, even when it arrives last.
    const int generation = ++_loadGeneration;
    QPointer<StorageScreen> self(this);
    // A local copy lives in the coroutine's frame, so the api outlasts the screen while the
    // request is waiting.
    const StorageApi api = _args.api;
    try {
        StorageSummary summary = co_await api.summary(_olderThan);
        if (!self || self->_disposed || generation != self->_loadGeneration)
            co_return false;
        // The held-back amount is dropped together with the arrival of the new summary and before
        // the rebuild, so freed bytes are not subtracted twice.
        _pendingFreed -= _dropAtNextLoad;
        _dropAtNextLoad = 0;
        _summary = std::move(summary);
        _error.reset();
        _rebuild();
        co_return true;
    } catch (...) {
    }
    // Checked again, because the screen may have gone or a newer load may have started during the
    // wait before the failure.
    if (self && !self->_disposed && generation == self->_loadGeneration) {
        // The message appears only while there is no summary; figures that were loaded earlier
        // stay on the page.
        _error = doz::tr("Không kết nối được máy chủ.");
        _rebuild();
    }
    // False covers both a failed load and one overtaken by a newer one; true means that this very
    // answer is on screen.
    co_return false;
}

void StorageScreen::setAge(qint64 seconds)
{
    _olderThan = seconds;
    // Marks the new chip at once, while the old figures stay until the load brings those for the
    // new age.
    _rebuild();
    detach(load(), "storage screen load");
}

void StorageScreen::setCacheBytes(std::optional<qint64> bytes)
{
    // An empty value makes the device row show its loading text.
    _args.cacheBytes = bytes;
    _rebuild();
}

void StorageScreen::_freed(qint64 delta)
{
    // A positive delta lowers the shown figures; a later one of zero or less takes that back.
    // After a failed reload the old summary still counts the deleted files, so taking 10 back now
    // would make them reappear. The 10 go to `_dropAtNextLoad` and leave `_pendingFreed` with the
    // next load that succeeds.
    if (delta <= 0 && _lastReloadFailed) {
        // The figures stay lowered until a load that shows the delete succeeds.
        _dropAtNextLoad += -delta;
        // The failure is used up by one call, so the next negative delta is applied directly
        // unless another reload fails first.
        _lastReloadFailed = false;
        return;
    }
    _pendingFreed += delta;
    _rebuild();
}

QCoro::Task<> StorageScreen::_changed()
{
    QPointer<StorageScreen> self(this);
    const bool applied = co_await load();
    // _freed() reads this flag, so the reload has to be finished before the matching negative
    // delta arrives.
    if (self)
        _lastReloadFailed = !applied;
}

QString StorageScreen::_currentFileKey() const
{
    // The key joins the three filters that define a list: all photos with an age of 0 give
    // "photo:null:0", and chat 42 without a category gives "null:42:0".
    const QString category = _fileCategory.value_or(QStringLiteral("null"));
    const QString chat = _fileChat ? QString::number(*_fileChat) : QStringLiteral("null");
    return category + QLatin1Char(':') + chat + QLatin1Char(':') + QString::number(_olderThan);
}

QWidget *StorageScreen::_makeFileView()
{
    const QString key = _currentFileKey();
    // With unchanged filters the existing view is handed back, so whatever state it holds survives
    // a rebuild of the page around it.
    if (_fileView && _fileKey == key)
        return _fileView;
    if (_fileView) {
        // The old view leaves the widget tree right away, but its deletion waits until a handler
        // that may still be running in it has returned.
        _fileView->hide();
        _fileView->setParent(nullptr);
        _fileView->deleteLater();
    }
    _fileView = _newFileView();
    _fileKey = key;
    return _fileView;
}

StorageFilesView *StorageScreen::_newFileView()
{
    QPointer<StorageScreen> self(this);
    // `onChanged` is not a coroutine itself. It passes its captures by value to screenChanged(),
    // whose frame keeps them alive even if this lambda is destroyed during the wait.
    StorageFilesArgs args{
        .api = _args.api,
        .app = _args.app,
        .category = _fileCategory,
        .chat = _fileChat,
        .olderThan = _olderThan,
        .sort = QStringLiteral("size"),
        .onChanged = [self, appChanged = _args.onChanged]() -> QCoro::Task<> {
            return screenChanged(self, appChanged, [](StorageScreen *screen) { return screen->_changed(); });
        },
        .onFreed =
            [self](qint64 delta) {
                if (self && !self->_disposed)
                    self->_freed(delta);
            },
        .wide = _args.wide,
        .summary = _summary,
        // The state object outlives the screen: the state's summary still reloads after a delete
        // that the closing screen sent, while the screen's own callbacks check that it is there.
        .parent = _args.app,
    };
    auto *view = new StorageFilesView(std::move(args));
    connect(view, &StorageFilesView::backRequested, this, &StorageScreen::_back);
    // The name and the filters come from the members, so `_fileCategory` and `_fileChat` must be
    // set before this method is called.
    view->setObjectName(QStringLiteral("storage-files-") + _currentFileKey());
    return view;
}

void StorageScreen::files(std::optional<QString> type, std::optional<qint64> chatId)
{
    Route *own = Route::of(this);
    // A narrow screen on a swipeable page pushes the files as a page of their own. In the wide
    // layout, inside the settings host or without such a route, they open in place further down.
    // If `own` is null the cast yields null, and the navigator is not asked for.
    if (!_args.wide && !StoragePanelScope::of(this) && qobject_cast<SwipeBackRoute *>(own) && own->navigator()) {
        _fileCategory = std::move(type);
        _fileChat = chatId;
        StorageFilesView *view = _newFileView();
        // The page needs to ask its route about history, but the route is built from the page. The
        // shared holder breaks that circle: it is empty at first, which reads as nothing to go
        // back from, and is filled once the route exists.
        auto holder = std::make_shared<QPointer<Route>>();
        auto *page = new StorageBack(view, [holder] { return *holder && (*holder)->hasLocalHistory(); });
        connect(page, &StorageBack::backRequested, this, &StorageScreen::_back);
        auto *route = new SwipeBackRoute(page);
        *holder = route;
        _fileRoute = route;
        _fileRouteView = view;
        connect(route, &Route::finished, this, [this, route] {
            // Another file page may have been opened before this one finishes, so a route clears
            // the members only if they still refer to it.
            if (_fileRoute == route) {
                _fileRoute = nullptr;
                _fileRouteView = nullptr;
            }
        });
        own->navigator()->push(route);
        return;
    }
    // Switching from one category to another reuses the entry, so a single step back closes the
    // files however many lists were opened in between.
    if (!_historyEntry) {
        QPointer<StorageScreen> self(this);
        _historyEntry = std::make_unique<LocalHistoryEntry>([self] {
            if (!self)
                return;
            // The route took the entry off already; it may go here.
            self->_historyEntry.reset();
            self->_historyRoute = nullptr;
            if (!self->_disposed)
                self->_closeInPlace();
        });
        if (DialogRoute *dialog = DialogRoute::of(this)) {
            // Remembered for two readers: the destructor, which takes the entry off this route,
            // and _back(), which needs to know whether a pop will trigger the callback. With no
            // route around the screen it stays null.
            _historyRoute = dialog;
            dialog->addLocalHistoryEntry(_historyEntry.get());
        } else if (own) {
            _historyRoute = own;
            own->addLocalHistoryEntry(_historyEntry.get());
        }
    }
    _fileCategory = std::move(type);
    _fileChat = chatId;
    _fileViewOpen = true;
    _rebuild();
}

void StorageScreen::_closeInPlace()
{
    // With the flag cleared, the rebuild below disposes of the file view and shows the overview
    // again.
    _fileViewOpen = false;
    _fileCategory.reset();
    _fileChat.reset();
    _rebuild();
}

void StorageScreen::_back()
{
    // Leaves one level per call: first a pushed file page, then a file view in place, and last the
    // screen itself.
    if (_fileRoute) {
        if (RouteNavigator *navigator = _fileRoute->navigator())
            navigator->maybePop();
        return;
    }
    if (_fileViewOpen) {
        // The pop takes the entry off the route, and the entry's callback closes the view. Closing
        // it here too would do the work twice.
        if (_historyEntry && _historyRoute) {
            _popNavigator();
        } else {
            // No route holds the entry (a bare host): close the view directly.
            _historyEntry.reset();
            _closeInPlace();
        }
        return;
    }
    if (_args.ownedByPanel)
        emit closeRequested();
    else
        _popNavigator();
}

void StorageScreen::_popNavigator()
{
    popScreenAround(this);
}

void StorageScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
}

// ---- Building ----

void StorageScreen::_rebuild()
{
    if (_disposed)
        return;
    // Read before the old page is taken down and restored at the end. While a narrow file view
    // hides the overview nothing is found, so the member keeps the last position for the return.
    if (auto *scroll = findChild<QScrollArea *>(QStringLiteral("storage-overview-scroll")))
        _overviewScroll = scroll->verticalScrollBar()->value();
    // The file view in place lives on across rebuilds; everything else is made again.
    if (_fileView && !_fileViewOpen) {
        _fileView->hide();
        _fileView->setParent(nullptr);
        _fileView->deleteLater();
        _fileView = nullptr;
        // An empty key goes with the missing view, so the next opening builds a fresh one.
        _fileKey.clear();
    }
    // Moved out of the old page first; otherwise it would be deleted as that page's child in the
    // loop below.
    if (_fileView)
        _fileView->setParent(this);
    auto *column = static_cast<QVBoxLayout *>(_content->layout());
    while (QLayoutItem *item = column->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Out of the tree at once (lookups see only the new widgets), deleted once the event
            // that may be running in it has returned.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt() hands the layout item to the caller. Deleting it leaves its widget alone, which
        // is why the widget is dealt with separately above.
        delete item;
    }
    auto *page = new QWidget(_content);
    auto *body = new QVBoxLayout(page);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    column->addWidget(page);

    // In the narrow layout an open file view takes the whole page, without this header.
    if (_args.wide || !_fileViewOpen)
        body->addWidget(_header());

    if (!_summary) {
        auto *centre = new QWidget(page);
        auto *box = new QVBoxLayout(centre);
        box->addStretch(1);
        if (_error) {
            auto *retry = new DozButton(DozButton::Kind::text, *_error, centre);
            retry->setObjectName(QStringLiteral("storage-retry"));
            retry->setInk(&DozPalette::tealText);
            connect(retry, &QAbstractButton::clicked, this, [this] { detach(load(), "storage screen load"); });
            box->addWidget(retry, 0, Qt::AlignHCenter);
        } else {
            auto *spinner = new QProgressBar(centre);
            spinner->setObjectName(QStringLiteral("storage-loading"));
            // An empty range turns the progress bar into a busy indicator.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(120, 4);
            box->addWidget(spinner, 0, Qt::AlignHCenter);
        }
        box->addStretch(1);
        body->addWidget(centre, 1);
    } else if (_args.wide) {
        auto *panes = new QHBoxLayout;
        panes->setSpacing(0);
        // With files open on the right the overview shrinks to its compact form. The chats are
        // left out here in either case, because in the wide layout they have the right pane until
        // files replace them.
        QWidget *overview = _overview(_fileViewOpen, false);
        overview->setFixedWidth(kOverviewWidth);
        panes->addWidget(overview);
        auto *rule = ScreenCard::divider(page);
        // The divider is made as a horizontal line fixed at 1 px high. Lifting both height limits
        // and fixing the width turns it into a vertical rule.
        rule->setMinimumHeight(0);
        rule->setMaximumHeight(QWIDGETSIZE_MAX);
        rule->setFixedWidth(1);
        panes->addWidget(rule);
        if (_fileViewOpen)
            panes->addWidget(_makeFileView(), 1);
        else
            panes->addWidget(scrollOf(_chatSections(), QStringLiteral("storage-chats-scroll"), page), 1);
        body->addLayout(panes, 1);
    } else if (_fileViewOpen) {
        body->addWidget(_makeFileView(), 1);
    } else {
        body->addWidget(_overview(false, true), 1);
    }
    // Changing a widget's parent hides it in Qt, so a view carried over from the old page has to
    // be shown again.
    if (_fileView && _fileViewOpen)
        _fileView->show();
    if (auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("storage-overview-scroll"))) {
        const int value = _overviewScroll;
        // The new content has not been laid out yet. A scroll bar clamps values to its range, so
        // the content gets its size before the old position is set.
        scroll->widget()->adjustSize();
        scroll->verticalScrollBar()->setValue(value);
    }
}

QWidget *StorageScreen::_header()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("storage-header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    auto *back = new IconButton(ScreenGlyph::back, doz::tr("Quay lại"), QStringLiteral("storage-back"), header);
    connect(back, &QAbstractButton::clicked, this, [this] { _back(); });
    row->addWidget(back);
    QString title = doz::tr("Dữ liệu và bộ nhớ");
    // The title names the open category in the wide layout; files opened by chat or without a
    // filter leave it as it is.
    if (_args.wide && _fileViewOpen && _fileCategory)
        title += QStringLiteral(" › ") + storageName(*_fileCategory);
    auto *titleLabel = pageLabel(title, {.type = {18, QFont::DemiBold}}, header);
    titleLabel->setObjectName(QStringLiteral("storage-title"));
    row->addWidget(titleLabel, 1);
    if (_args.wide) {
        auto *close = new IconButton(ScreenGlyph::close, doz::tr("Đóng"), QStringLiteral("storage-close"), header);
        connect(close, &QAbstractButton::clicked, this, [this] { _popNavigator(); });
        row->addWidget(close);
    }
    return header;
}

QWidget *StorageScreen::_overview(bool compact, bool withChats)
{
    // Dereferenced without a check: callers must make sure that a summary is loaded, as _rebuild()
    // does by testing `_summary` first.
    const StorageSummary shown = *displayedSummary();
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(0);

    if (shown.pct >= 90) {
        column->addWidget(_warning(shown));
        column->addSpacing(12);
    }

    // The usage card.
    auto *usage = new ScreenCard(content);
    usage->setObjectName(QStringLiteral("storage-usage"));
    auto *ring = new StorageRing(usage);
    ring->setCategories(shown.categories);
    ring->setUsed(shown.used);
    const DozPalette &palette = DozPalette::of(this);
    // The same limits as in the bar's quotaText(), so the centre figure and the text change colour
    // together.
    ring->setCentreColor(QColor::fromRgba(shown.pct >= 100  ? palette.rose
                                          : shown.pct >= 90 ? palette.amberText
                                                            : palette.text));
    connect(ring, &StorageRing::arcTapped, this, [this](const QString &key) { files(key, std::nullopt); });
    auto *bar = new StorageQuotaBar(usage);
    bar->setSummary(shown);
    if (compact) {
        ring->setDiameter(112);
        bar->setStacked(true);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(16);
        row->addWidget(ring);
        row->addWidget(bar, 1);
        usage->column()->addLayout(row);
    } else {
        bar->setStacked(false);
        auto *stack = new QVBoxLayout;
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(20);
        stack->addWidget(ring, 0, Qt::AlignHCenter);
        stack->addWidget(bar);
        usage->column()->addLayout(stack);
    }
    column->addWidget(usage);

    if (!compact) {
        // The age filter.
        auto *chips = new QWidget(content);
        auto *strip = new QHBoxLayout(chips);
        strip->setContentsMargins(0, 12, 0, 0);
        strip->setSpacing(8);
        for (const StorageAge &age : kStorageAges) {
            auto *chip = new AgeChip(doz::tr(age.text), age.seconds == _olderThan, chips);
            const QString key = QStringLiteral("storage-filter-") + QString::number(age.seconds);
            chip->setObjectName(key);
            chip->setAccessibleName(key);
            const qint64 seconds = age.seconds;
            connect(chip, &QAbstractButton::clicked, this, [this, seconds] { setAge(seconds); });
            strip->addWidget(chip);
        }
        strip->addStretch(1);
        auto *chipScroll = scrollOf(chips, QStringLiteral("storage-filter-strip"), content);
        chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Neither scroll bar is shown, so the strip is given exactly the height its chips need.
        chipScroll->setFixedHeight(chips->sizeHint().height());
        column->addWidget(chipScroll);
    }

    // A summary can arrive incomplete. Its figures are still shown, with a button that asks for
    // them again.
    if (!shown.partial.isEmpty()) {
        auto *partial = new DozButton(DozButton::Kind::text, doz::tr("Chưa đủ số của máy châu Á — thử lại"), content);
        partial->setObjectName(QStringLiteral("storage-partial"));
        partial->setInk(&DozPalette::amberText);
        connect(partial, &QAbstractButton::clicked, this, [this] { detach(load(), "storage screen load"); });
        column->addWidget(partial, 0, Qt::AlignLeft);
    }

    column->addSpacing(12);
    column->addWidget(pageLabel(doz::tr("Theo loại").toUpper(),
                                {.type = {12, QFont::DemiBold}, .role = &DozPalette::tealText, .margins = {4, 8, 0, 4}},
                                content));
    column->addWidget(_categoryCard(shown));

    if (compact) {
        column->addSpacing(12);
        auto *hint = pageLabel(doz::tr("Ctrl/⌘+A chọn tất cả · Delete xoá · Esc bỏ chọn"),
                               {.type = {10}, .role = &DozPalette::muted}, content);
        hint->setObjectName(QStringLiteral("storage-keys-hint"));
        hint->setWordWrap(true);
        column->addWidget(hint);
    }
    if (withChats) {
        column->addSpacing(12);
        column->addWidget(_chatSections());
    }
    column->addStretch(1);
    // Made without a parent; the layout that the caller adds it to takes it over.
    return scrollOf(content, QStringLiteral("storage-overview-scroll"), nullptr);
}

QWidget *StorageScreen::_warning(const StorageSummary &shown)
{
    const bool full = shown.pct >= 100;
    const PaletteRole ink = full ? &DozPalette::rose : &DozPalette::amberText;
    class WarningCard : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(DozPalette::of(this).amberFill));
            p.drawRoundedRect(rect(), 16, 16);
        }
    };
    auto *card = new WarningCard;
    card->setObjectName(QStringLiteral("storage-warning"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    row->addWidget(new GlyphBox(ScreenGlyph::warning, 22, ink, card), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(10);
    const QString head = full ? doz::tr("Đã hết dung lượng") : doz::tr("Tài khoản sắp hết dung lượng.");
    auto *text = new QLabel(card);
    text->setObjectName(QStringLiteral("storage-warning-text"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::RichText);
    text->setFont(pixelFont(text->font(), 13));
    // The label reads rich text, so both translated parts are escaped; a "<" or "&" in a
    // translation then appears as a character and not as markup.
    text->setText(
        QStringLiteral("<b>%1</b> %2")
            .arg(head.toHtmlEscaped(),
                 doz::tr("Khi hết, ảnh và tệp mới (cả tệp bot gửi) sẽ không lưu được. Tin chữ vẫn gửi bình thường.")
                     .toHtmlEscaped()));
    // The accessible name carries the plain headline, without the tags of the label's text.
    text->setAccessibleName(head);
    followPaletteRole(text, ink);
    texts->addWidget(text);
    auto *largest = new DozButton(DozButton::Kind::text, doz::tr("Xem tệp lớn nhất"), card);
    largest->setObjectName(QStringLiteral("storage-largest"));
    largest->setInk(ink);
    // Neither filter is set, so this lists the files of all categories and chats, and
    // _newFileView() asks for them sorted by size.
    connect(largest, &QAbstractButton::clicked, this, [this] { files(std::nullopt, std::nullopt); });
    texts->addWidget(largest, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    return card;
}

QWidget *StorageScreen::_categoryCard(const StorageSummary &shown)
{
    auto *card = new ScreenCard(nullptr);
    card->setObjectName(QStringLiteral("storage-categories"));
    for (const StorageCategory &category : shown.categories) {
        // Rows go by the number of files while the ring goes by bytes, so a category that holds
        // only empty files has a row but no arc.
        if (category.count <= 0)
            continue;
        auto *row = new TapRow(QStringLiteral("storage-category-") + category.key, 52, card);
        // Comparing an unset category with a key gives false, so no row is tinted when the open
        // files were chosen by chat.
        row->tinted = _fileViewOpen && _fileCategory == category.key;
        row->row()->addWidget(new Swatch(category.key, row));
        row->row()->addWidget(pageLabel(storageName(category.key), {}, row), 1);
        row->row()->addWidget(pageLabel(doz::trf("{n} tệp", {{"n", QString::number(category.count)}}),
                                        {.type = TypeScale::note, .role = &DozPalette::muted}, row));
        row->row()->addWidget(pageLabel(gbText(category.bytes), {.type = TypeScale::detail}, row));
        // The share is taken of the used bytes shown and not of the quota: 25 of 50 used reads 50
        // %, whatever the quota is.
        auto *percent = pageLabel(storagePercentText(category.bytes, shown.used),
                                  {.type = TypeScale::detail, .role = &DozPalette::muted}, row);
        percent->setObjectName(QStringLiteral("storage-percent-") + category.key);
        // A fixed width with right alignment keeps the percentages of all rows in one column.
        percent->setFixedWidth(50);
        percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->row()->addWidget(percent);
        row->row()->addWidget(new GlyphBox(ScreenGlyph::chevron, 16, &DozPalette::muted, row));
        // Copied for the handler, because `shown` is a local of the caller and is gone by the time
        // the row is tapped.
        const QString key = category.key;
        row->onTap = [this, key] { files(key, std::nullopt); };
        card->addRow(row);
    }
    return card;
}

QWidget *StorageScreen::_chatSections()
{
    const StorageSummary shown = *displayedSummary();
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    // In the narrow layout these sections sit inside the overview, whose own margins already keep
    // them off the sides.
    column->setContentsMargins(_args.wide ? 16 : 0, _args.wide ? 8 : 0, _args.wide ? 16 : 0, 16);
    column->setSpacing(0);
    column->addWidget(pageLabel(doz::tr("Theo cuộc trò chuyện").toUpper(),
                                {.type = {12, QFont::DemiBold}, .role = &DozPalette::tealText, .margins = {4, 8, 0, 4}},
                                content));
    auto *card = new ScreenCard(content);
    card->setObjectName(QStringLiteral("storage-chats"));
    const qsizetype n = shown.chats.size();
    // Up to kChatsShown chats are listed; if there are more, a button with the full number follows
    // and the rest wait for it.
    const qsizetype rows = _showAllChats ? n : std::min<qsizetype>(n, kChatsShown);
    for (qsizetype i = 0; i < rows; ++i)
        card->addRow(_chatRow(shown.chats[i]));
    if (!_showAllChats && n > kChatsShown) {
        // The button is added through a layout and not by addRow(), so its divider has to be put
        // in by hand.
        card->column()->addWidget(ScreenCard::divider(card));
        auto *all = new DozButton(DozButton::Kind::text, doz::trf("Xem tất cả ({n})", {{"n", QString::number(n)}}),
                                  card);
        all->setObjectName(QStringLiteral("storage-chats-all"));
        all->setInk(&DozPalette::tealText);
        connect(all, &QAbstractButton::clicked, this, [this] {
            // Kept in a member, so the list stays expanded when a later load rebuilds the page.
            _showAllChats = true;
            _rebuild();
        });
        auto *holder = new QHBoxLayout;
        holder->setContentsMargins(8, 4, 8, 4);
        holder->addWidget(all, 0, Qt::AlignLeft);
        card->column()->addLayout(holder);
    }
    column->addWidget(card);

    if (_args.deviceRow) {
        column->addSpacing(12);
        auto *device = new ScreenCard(content);
        auto *row = new TapRow(QStringLiteral("storage-device-cache"), 64, device);
        row->row()->addWidget(new GlyphBox(ScreenGlyph::phone, 24, &DozPalette::tealText, row));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(pageLabel(doz::tr("Bộ nhớ trên máy này"), {}, row));
        auto *line = pageLabel(_args.cacheBytes ? doz::trf("Bộ nhớ đệm {bytes}", {{"bytes", gbText(*_args.cacheBytes)}})
                                                : doz::tr("Đang tải…"),
                               {.type = {11}, .role = &DozPalette::muted}, row);
        line->setObjectName(QStringLiteral("storage-device-cache-line"));
        texts->addWidget(line);
        row->row()->addLayout(texts, 1);
        row->row()->addWidget(new GlyphBox(ScreenGlyph::chevron, 16, &DozPalette::muted, row));
        row->onTap = [this] { emit deviceCacheRequested(); };
        device->addRow(row);
        column->addWidget(device);
    }

    column->addSpacing(12);
    auto *footnote = pageLabel(doz::tr("Tính cả tệp bot gửi cho bạn. Ảnh đại diện và bộ nhớ đệm trên máy không tính."),
                               {.type = {11}, .role = &DozPalette::muted}, content);
    footnote->setWordWrap(true);
    column->addWidget(footnote);
    column->addStretch(1);
    return content;
}

QWidget *StorageScreen::_chatRow(const StorageChat &chat)
{
    // The local chat list may be absent or may not know this chat; the summary's own title and
    // type then stand in below.
    const std::optional<BotInfo> info = _args.chats ? _args.chats->chatInfo(chat.chatId) : std::nullopt;
    auto *row = new TapRow(QStringLiteral("storage-chat-") + QString::number(chat.chatId), 64, nullptr);
    const bool saved = chat.type == QLatin1String("saved");
    if (saved) {
        row->row()->addWidget(new SavedBadge(row));
    } else {
        // What the chat list knows wins over the type given in the summary.
        const bool group = info ? info->isGroup : chat.type == QLatin1String("group");
        row->row()->addWidget(new Avatar(chat.chatId, info ? info->name() : chat.title, info ? info->avatar : QString(),
                                         40, group, true, row));
    }
    QString title = chat.title;
    // Saved messages get a fixed title and a known person the name from the chat list; other chats
    // keep the title from the summary.
    if (saved)
        title = doz::tr("Tin nhắn lưu trữ");
    else if (chat.isPerson() && info && info->isPerson)
        title = info->name();
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = pageLabel(QString(), {}, row);
    name->setObjectName(QStringLiteral("storage-chat-title"));
    // Allows the label to give way on a narrow screen, where its text would otherwise force the
    // row wider.
    name->setMinimumWidth(1);
    // The title is cut at 220 px whatever the width of the row; the tooltip has it in full.
    name->setText(name->fontMetrics().elidedText(title, Qt::ElideRight, 220));
    name->setToolTip(title);
    texts->addWidget(name);
    // One set of values serves both texts; the one for a person leaves `bot` unused.
    const TrValues values{{"n", QString::number(chat.count)}, {"me", gbText(chat.byMe)}, {"bot", gbText(chat.byBot)}};
    texts->addWidget(pageLabel(chat.isPerson() ? doz::trf("{n} tệp · bạn gửi {me}", values)
                                               : doz::trf("{n} tệp · bạn gửi {me} · bot gửi {bot}", values),
                               {.type = {11}, .role = &DozPalette::muted}, row));
    row->row()->addLayout(texts, 1);
    row->row()->addWidget(pageLabel(gbText(chat.bytes), {.type = {13, QFont::DemiBold}}, row));
    const qint64 id = chat.chatId;
    row->onTap = [this, id] { files(std::nullopt, id); };
    return row;
}

} // namespace doz
