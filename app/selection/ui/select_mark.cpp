/*
 * Draws one row's check mark and keeps it in step with the shared selection. Each mark listens to
 * the selection's ids, compares its own state with the one it last showed, and repaints and
 * announces itself only on a difference. Screen readers get the same state through an accessible
 * interface that the first mark registers. The mark keeps a reference to the selection, which must
 * outlive its use.
 */
#include "selection/ui/select_mark.h"

#include "appearance/doz_palette.h"
#include "selection/message_selection.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

namespace doz {

namespace {

class AccessibleMark : public QAccessibleWidget {
public:
    explicit AccessibleMark(SelectMark *mark) : QAccessibleWidget(mark, QAccessible::CheckBox) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Asks the mark afresh on each query, so the answer cannot lag behind the selection. The
        // cast holds because markFactory builds this interface for a SelectMark only.
        const auto *mark = static_cast<const SelectMark *>(widget());
        s.selectable = true;
        s.selected = mark->selected();
        s.checkable = true;
        s.checked = mark->selected();
        return s;
    }
};

QAccessibleInterface *markFactory(const QString &, QObject *object)
{
    if (auto *mark = qobject_cast<SelectMark *>(object))
        return new AccessibleMark(mark);
    // Null lets Qt go on to its other factories for other kinds of objects.
    return nullptr;
}

} // namespace

SelectMark::SelectMark(qint64 id, MessageSelection &selection, bool visible, QWidget *parent)
    : QWidget(parent), _id(id), _selection(selection), _visible(visible)
{
    // The static initialiser runs once for the process, however many marks are made; installing on
    // each construction would pile up entries of the same factory.
    static const bool installed = [] {
        QAccessible::installFactory(markFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("select-mark-%1").arg(id));
    setFixedSize(kSize, kSize);
    // Clicks pass through to the widget below, so the mark never toggles anything itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _shownSelected = selected();
    connect(&_selection.ids, &ValueSignal::changed, this, [this] {
        // Only a mark whose own state changed repaints and is announced.
        const bool now = selected();
        if (!_visible || now == _shownSelected)
            return;
        _shownSelected = now;
        update();
        if (!QAccessible::isActive())
            return;
        // The flags name which states changed, not their new values, so they are set on
        // deselection too; the values come from AccessibleMark::state.
        QAccessible::State changed;
        changed.selected = true;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    });
}

bool SelectMark::selected() const
{
    // A hidden mark counts as not selected even when its id is in the set.
    return _visible && _selection.ids.value().contains(_id);
}

void SelectMark::setMarkVisible(bool visible)
{
    if (_visible == visible)
        return;
    _visible = visible;
    // Brought up to date here because the listener skips hidden marks; a stale value would make it
    // miss or repeat the next change. The widget keeps its 22 px either way, so the row does not
    // shift.
    _shownSelected = selected();
    update();
}

void SelectMark::paintEvent(QPaintEvent *)
{
    if (!_visible)
        return;
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(0, 0, kSize, kSize);
    if (selected()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.teal));
        painter.drawEllipse(circle);
        // A rounded check of 18 px centred in the circle.
        const double s = 18.0 / 24.0;
        const QPointF o(2, 2);
        QPainterPath check;
        check.moveTo(o + QPointF(5.0, 12.5) * s);
        check.lineTo(o + QPointF(9.5, 17.0) * s);
        check.lineTo(o + QPointF(19.0, 7.5) * s);
        QPen pen(QColor::fromRgba(palette.onTeal), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
        return;
    }
    painter.setPen(QPen(QColor::fromRgba(palette.muted), 2));
    painter.setBrush(Qt::NoBrush);
    // The pen of 2 px straddles the outline, so an inset of 1 keeps the whole ring inside the
    // widget.
    painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
}

} // namespace doz
