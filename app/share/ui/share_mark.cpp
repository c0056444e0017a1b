/*
 * Shows a link icon as a small fixed-size button that emits tapped() for a left click or for
 * Space, Return or Enter. The mouse and hover handlers only set _pressed and _hovered and ask for
 * a repaint, and paintEvent turns those flags into the ink behind the icon. The first mark built
 * also installs the factory that describes marks to screen readers.
 */
#include "share/ui/share_mark.h"

#include "widgets/bubble_icons.h"
#include "l10n/l10n.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace doz {

namespace {

// Read out as a button with its label, as a tappable mark should be.
QAccessibleInterface *shareMarkAccessible(const QString &key, QObject *object)
{
    // Qt passes the qualified class name as the key, so this text must change with the class or
    // namespace.
    if (key == QLatin1String("doz::ShareMark") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Button, ShareMark::label());
    // Null lets Qt try other factories and then the base class.
    return nullptr;
}

} // namespace

ShareMark::ShareMark(const QColor &colour, QWidget *parent) : QWidget(parent), _colour(colour)
{
    // Before anything asks for the mark's accessible interface, which is then kept.
    static const bool installed = [] {
        QAccessible::installFactory(shareMarkAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("share-mark"));
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(label());
}

QString ShareMark::label()
{
    return doz::tr("Liên kết đang chạy");
}

void ShareMark::paint(QPainter &painter, const QRectF &box, const QColor &colour)
{
    paintBubbleIcon(painter, QStringLiteral("link"), box, colour);
}

void ShareMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (_pressed || _hovered) {
        // The rounded ink of a tap.
        QColor ink = _colour;
        // A press wins over hover, and either value replaces the colour's own alpha.
        ink.setAlphaF(_pressed ? 0.24 : 0.12);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kInkRadius, kInkRadius);
        painter.fillPath(path, ink);
    }
    paint(painter, QRectF(rect()), _colour);
}

void ShareMark::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    _pressed = true;
    update();
}

void ShareMark::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_pressed)
        return QWidget::mouseReleaseEvent(event);
    _pressed = false;
    update();
    // Qt sends the release here even when the pointer was dragged outside, so letting go there
    // cancels the tap.
    if (rect().contains(event->position().toPoint()))
        emit tapped();
}

void ShareMark::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        emit tapped();
        // The event stays accepted, so the key does not also reach the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareMark::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void ShareMark::leaveEvent(QEvent *)
{
    _hovered = false;
    _pressed = false;
    update();
}

} // namespace doz
