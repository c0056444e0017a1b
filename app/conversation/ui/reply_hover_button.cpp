/*
 * Shows a round reply button beside a message bubble while the pointer is over the bubble or the
 * button. The button lives in an overlay layer rather than inside the bubble, so ReplyHoverButton
 * filters the events of the bubble and its ancestors to keep it in place. Entering the bubble
 * shows it at once; leaving either one queues a check that hides it only if neither is under the
 * pointer by then.
 */
#include "conversation/ui/reply_hover_button.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"

#include <QAbstractScrollArea>
#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace doz {

namespace {

// A curved arrow pointing back, on a 24-unit grid.
void paintReplyIcon(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The scale applies to the pen too: in an 18-pixel box one unit is 0.75 pixels and the stroke
    // 1.5.
    const qreal s = box.width() / 24.0;
    painter.translate(box.topLeft());
    painter.scale(s, s);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    QPainterPath head;
    head.moveTo(9, 5);
    head.lineTo(3.5, 10.5);
    head.lineTo(9, 16);
    painter.drawPath(head);
    QPainterPath tail;
    tail.moveTo(3.5, 10.5);
    tail.lineTo(14, 10.5);
    tail.cubicTo(18, 10.5, 20.5, 13, 20.5, 17);
    tail.lineTo(20.5, 19);
    painter.drawPath(tail);
    painter.restore();
}

class HoverButton : public QWidget {
public:
    HoverButton(ReplyHoverButton *owner, QWidget *layer, bool mine, std::function<void()> onReply)
        : QWidget(layer), _owner(owner), _mine(mine), _onReply(std::move(onReply))
    {
        setObjectName(QStringLiteral("bubble-reply-hover"));
        // The widget is wider than its circle by kPad. That strip touches the bubble, so the
        // pointer can cross the gap without leaving both.
        setFixedSize(ReplyHoverButton::kButton + ReplyHoverButton::kPad, ReplyHoverButton::kButton);
        setCursor(Qt::PointingHandCursor);
        setToolTip(doz::tr("Trả lời"));
        setAccessibleName(doz::tr("Trả lời"));
        setAttribute(Qt::WA_Hover);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = _circle();
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.panel));
        painter.drawEllipse(circle);
        const qreal icon = 18;
        paintReplyIcon(painter, QRectF(circle.center().x() - icon / 2, circle.center().y() - icon / 2, icon, icon),
                       QColor::fromRgba(palette.muted));
    }
    // The owner is held through a QPointer because the button belongs to the layer and not to the
    // owner.
    void enterEvent(QEnterEvent *) override
    {
        if (_owner)
            _owner->_buttonEntered();
    }
    void leaveEvent(QEvent *) override
    {
        if (_owner)
            _owner->_buttonLeft();
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Presses of other buttons are accepted as well, which keeps them from the layer below,
        // but only a left press arms the reply.
        _pressed = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const bool was = _pressed;
        _pressed = false;
        if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onReply)
            _onReply();
    }

private:
    // The padding faces the bubble: on the right for own bubbles, on the left for others'.
    QRectF _circle() const
    {
        const qreal x = _mine ? 0 : ReplyHoverButton::kPad;
        return QRectF(x, 0, ReplyHoverButton::kButton, ReplyHoverButton::kButton);
    }

    QPointer<ReplyHoverButton> _owner;
    bool _mine;
    std::function<void()> _onReply;
    bool _pressed = false;
};

} // namespace

ReplyHoverButton::ReplyHoverButton(QWidget *child, bool mine, std::function<void()> onReply)
    : QObject(child), _child(child), _mine(mine), _onReply(std::move(onReply))
{
    // The button's parent is the layer while this object's parent is the bubble, so the destructor
    // has to delete the button itself.
    QWidget *layer = overlayLayerOf(child);
    _button = new HoverButton(this, layer, mine, [this] {
        if (_onReply)
            _onReply();
    });
    // The bubble and every ancestor below the layer: their moves move the bubble in the layer.
    for (QWidget *w = child; w && w != layer; w = w->parentWidget()) {
        w->installEventFilter(this);
        _watched.append(w);
    }
}

ReplyHoverButton::~ReplyHoverButton()
{
    for (const QPointer<QWidget> &w : _watched)
        if (w)
            w->removeEventFilter(this);
    delete _button.data();
}

// Finds the nearest enclosing scroll area's viewport, where the button scrolls and is clipped
// along with the content. Outside a scroll area it is the window, and for a null child null.
QWidget *ReplyHoverButton::overlayLayerOf(QWidget *child)
{
    for (QWidget *w = child ? child->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w->parentWidget()); area && area->viewport() == w)
            return w;
    }
    return child ? child->window() : nullptr;
}

bool ReplyHoverButton::shown() const
{
    return _button && _button->isVisible();
}

bool ReplyHoverButton::eventFilter(QObject *watched, QEvent *event)
{
    // Enter, Leave and Hide matter only from the bubble itself; ancestors are watched for their
    // moves and resizes. Returning false lets the events go on to their widgets.
    switch (event->type()) {
    case QEvent::Enter:
        if (watched == _child)
            _bubbleEntered();
        break;
    case QEvent::Leave:
        if (watched == _child)
            _bubbleLeft();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (shown())
            _place();
        break;
    case QEvent::Hide:
        // The button is not a child of the bubble and would otherwise stay visible without it.
        if (watched == _child && _button)
            _button->hide();
        break;
    default:
        break;
    }
    return false;
}

void ReplyHoverButton::_bubbleEntered()
{
    _overBubble = true;
    _show();
}

void ReplyHoverButton::_bubbleLeft()
{
    _overBubble = false;
    _queueLeave();
}

void ReplyHoverButton::_buttonEntered()
{
    // Setting the flag is enough: a check queued by leaving the bubble has yet to run and will
    // find it set.
    _overButton = true;
}

void ReplyHoverButton::_buttonLeft()
{
    _overButton = false;
    _queueLeave();
}

void ReplyHoverButton::_show()
{
    if (!_button || !_child)
        return;
    _place();
    _button->show();
    _button->raise();
}

void ReplyHoverButton::_place()
{
    if (!_button || !_child)
        return;
    QWidget *layer = _button->parentWidget();
    const QRect bounds(_child->mapTo(layer, QPoint(0, 0)), _child->size());
    // Left plus width is used because QRect::right() is one less. A bubble at 100 with width 200
    // puts the button of another's message at 300, and that of an own message kButton + kPad
    // before 100.
    const int left = _mine ? bounds.left() - (kButton + kPad) : bounds.left() + bounds.width();
    const int top = bounds.top() + bounds.height() / 2 - kButton / 2;
    _button->move(left, top);
}

void ReplyHoverButton::_queueLeave()
{
    // One pending check is enough, since _leave reads the flags when it runs and not when it was
    // queued.
    if (_leaveQueued)
        return;
    _leaveQueued = true;
    // After the pointer event being handled: an enter on the other side comes first.
    QPointer<ReplyHoverButton> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->_leave();
        },
        Qt::QueuedConnection);
}

void ReplyHoverButton::_leave()
{
    // Cleared first, so a later leave can queue a new check even when this one keeps the button.
    _leaveQueued = false;
    if (!_overBubble && !_overButton && _button)
        _button->hide();
}

} // namespace doz
