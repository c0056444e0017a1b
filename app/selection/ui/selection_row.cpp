/*
 * Dresses a message row for selection mode and hands clicks on it to the onTap callback. wrap()
 * creates or reuses the one SelectionRow under a host; _apply() then reads whether the mode is on,
 * insets the host's layout and sets or starts the slide. _sync() decides what is visible and
 * _place() sets geometry and stacking, and the host's move, resize, show and hide events reach
 * these two through the event filter. A change of the selected ids only repaints the highlight, so
 * turning the mode on or off needs another wrap().
 */
#include "selection/ui/selection_row.h"

#include "appearance/doz_palette.h"
#include "selection/message_selection.h"
#include "ui/display_settings.h"
#include "widgets/controls/motion.h"
#include "selection/ui/select_mark.h"

#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace doz {

namespace {

// The teal wash behind a selected row; it takes no pointer input.
class RowHighlight : public QWidget {
public:
    RowHighlight(SelectionRow &row, QWidget *parent) : QWidget(parent), _row(row)
    {
        setObjectName(QStringLiteral("selection-highlight"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Asked again at each paint, so an update() is enough after the selection changes.
        if (!_row.highlighted())
            return;
        const DozPalette &palette = DozPalette::of(this);
        QColor wash = QColor::fromRgba(palette.teal);
        wash.setAlphaF(palette.isLight() ? 0.11f : 0.14f);
        QPainter(this).fillRect(rect(), wash);
    }

private:
    // Outlives this widget, which ~SelectionRow() deletes.
    SelectionRow &_row;
};

// Takes every click over the row while the mode is on.
class ClickLayer : public QWidget {
public:
    ClickLayer(std::function<void(Qt::KeyboardModifiers)> tap, QWidget *parent) : QWidget(parent), _tap(std::move(tap))
    {
        setObjectName(QStringLiteral("selection-click"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    // Replaced by wrap(), so a click reaches the newest callback.
    std::function<void(Qt::KeyboardModifiers)> _tap;

protected:
    // Accepting the press brings the release to this layer and keeps the press from passing on to
    // the viewport.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    // Stands in for the second press of a double click; its release still follows, so a double
    // click taps twice.
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        // Letting go outside the layer cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _tap)
            _tap(event->modifiers());
    }
    void contextMenuEvent(QContextMenuEvent *event) override { event->accept(); }
};

} // namespace

SelectionRow *SelectionRow::of(const QWidget &host)
{
    // The row is a QObject child of its host; searching direct children only keeps a row nested
    // deeper from being taken for this one.
    return host.findChild<SelectionRow *>(QString(), Qt::FindDirectChildrenOnly);
}

// inputs.selection must not be null, as it is used without a test.
SelectionRow *SelectionRow::wrap(QWidget &host, Inputs inputs)
{
    SelectionRow *row = of(host);
    if (!row)
        return new SelectionRow(host, std::move(inputs));
    row->_inputs = std::move(inputs);
    // The cast holds because the constructor puts nothing but a ClickLayer into _click.
    if (auto *click = static_cast<ClickLayer *>(row->_click.data()))
        click->_tap = row->_inputs.onTap;
    row->_apply();
    return row;
}

// The column, the highlight and the click layer stand beside the host on the list's viewport:
// the host rebuilds its own children whenever the row changes shape.
SelectionRow::SelectionRow(QWidget &host, Inputs inputs) : QObject(&host), _host(host), _inputs(std::move(inputs))
{
    QWidget *viewport = host.parentWidget();
    _highlight = new RowHighlight(*this, viewport);
    _column = new QWidget(viewport);
    _column->setObjectName(QStringLiteral("selection-column"));
    _column->setAttribute(Qt::WA_TransparentForMouseEvents);
    _mark = new SelectMark(_inputs.id, *_inputs.selection, false, _column);
    _click = new ClickLayer(_inputs.onTap, viewport);
    _highlight->hide();
    _column->hide();
    _click->hide();
    _slide = new Motion(kSlideMs, this);
    connect(_slide, &Motion::changed, this, [this] { _place(); });
    connect(&_inputs.selection->ids, &ValueSignal::changed, this, [this] {
        if (_highlight)
            _highlight->update();
    });
    // As siblings of the host, the three widgets do not move or hide with it, so its events are
    // watched.
    host.installEventFilter(this);
    _apply();
}

SelectionRow::~SelectionRow()
{
    // The viewport is the parent of these widgets, so they would stay behind when the host goes.
    // If the viewport went first, the QPointers are null and the deletes do nothing. The mark goes
    // with its column.
    delete _highlight.data();
    delete _column.data();
    delete _click.data();
}

bool SelectionRow::highlighted() const
{
    if (!_on)
        return false;
    const QSet<qint64> &ids = _inputs.selection->ids.value();
    // One selected message is enough: with unit {7, 8, 9} and only 8 selected, the whole row is
    // highlighted. An empty unit gives false.
    return std::any_of(_inputs.unit.cbegin(), _inputs.unit.cend(), [&ids](qint64 id) { return ids.contains(id); });
}

void SelectionRow::_apply()
{
    const bool on = _inputs.selection->active();
    if (QLayout *layout = _host.layout()) {
        // All four margins are replaced, so the host's layout cannot keep margins of its own.
        const QMargins margins(on ? kColumn : 0, 0, 0, 0);
        if (layout->contentsMargins() != margins)
            layout->setContentsMargins(margins);
    }
    // Only a change of mode touches the slide, so a repeated wrap() does not restart one that is
    // running. Leaving the mode goes straight to 0.
    if (on != _on) {
        _on = on;
        _mark->setMarkVisible(on);
        if (on && _inputs.slideIn && !reducedMotion()) {
            _slide->setValue(0);
            _slide->forward();
        } else {
            _slide->setValue(on ? 1 : 0);
        }
    }
    _sync();
    _highlight->update();
}

void SelectionRow::_sync()
{
    // A host can also be invisible because an ancestor is hidden.
    const bool shown = _on && _host.isVisible();
    _highlight->setVisible(shown);
    _column->setVisible(shown);
    _click->setVisible(shown);
    _place();
}

void SelectionRow::_place()
{
    const QRect box = _host.geometry();
    // A host at x 20 and 600 wide gets a highlight from 8 to 632. Lowering it puts the wash behind
    // the row's content.
    _highlight->setGeometry(box.adjusted(-kHighlightOut, 0, kHighlightOut, 0));
    _highlight->lower();
    _column->setGeometry(box.left(), box.top() + (box.height() - kColumnHeight) / 2, kColumn, kColumnHeight);
    // Centred in the column, coming from one mark width to the left while it slides in.
    const int x = (kColumn - SelectMark::kSize) / 2 - int((1.0 - _slide->value()) * SelectMark::kSize);
    // The column clips its child, so the part of the mark still left of the column does not show
    // during the slide.
    _mark->move(x, 0);
    _column->raise();
    _click->setGeometry(box);
    // Raised last, above both the host and the column, or the row's own controls would get the
    // clicks.
    _click->raise();
}

bool SelectionRow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != &_host)
        return false;
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        // Qt sends both events after the geometry has changed, so _place() reads the new box.
        _place();
        break;
    case QEvent::Show:
    case QEvent::Hide:
        _sync();
        break;
    default:
        break;
    }
    // The host still handles its own event.
    return false;
}

} // namespace doz
