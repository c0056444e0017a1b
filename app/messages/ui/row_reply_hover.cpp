/*
 * Keeps one reply button beside the message bubble under the mouse. Mouse moves on the list's
 * viewport pass through the event filter to _pointerAt, which asks hoveredBubble for the painted
 * bubble, checks that row's menu and then places the button. A click emits the message stored when
 * the button was placed, so the key, the message and both rectangles are set together there and
 * cleared together in _hide. Scrolling hides the button, since those rectangles are viewport
 * positions that moved rows no longer match.
 */
#include "messages/ui/row_reply_hover.h"

#include "appearance/doz_palette.h"
#include "messages/ui/bubble_menu.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "l10n/l10n.h"
#include "widgets/jump_list.h"

#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace doz {

namespace {

// A curved arrow pointing back, on a 24-unit grid.
void paintRowReplyIcon(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The paths are written in grid units and scaled to the box: an 18 px icon gives a factor of
    // 0.75, so the 2-unit stroke comes out 1.5 px wide. The width alone sets the scale, so the box
    // has to be square.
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

class RowReplyButton : public QWidget {
public:
    RowReplyButton(std::function<void()> onReply, QWidget *parent) : QWidget(parent), _onReply(std::move(onReply))
    {
        setObjectName(QStringLiteral("bubble-reply-hover"));
        // Wider than the circle it paints: 28 + 6 = 34 by 28. The strip belongs to the widget, so
        // a pointer crossing the gap from the bubble is already over the button.
        setFixedSize(RowReplyHover::kButton + RowReplyHover::kPad, RowReplyHover::kButton);
        setCursor(Qt::PointingHandCursor);
        setToolTip(doz::tr("Trả lời"));
        setAccessibleName(doz::tr("Trả lời"));
        setMouseTracking(true);
        hide();
    }
    bool mine = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The padding faces the bubble: on the right for own bubbles, on the left for others'.
        const QRectF circle(mine ? 0 : RowReplyHover::kPad, 0, RowReplyHover::kButton, RowReplyHover::kButton);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.panel));
        painter.drawEllipse(circle);
        const qreal icon = 18;
        paintRowReplyIcon(painter, QRectF(circle.center().x() - icon / 2, circle.center().y() - icon / 2, icon, icon),
                          QColor::fromRgba(palette.muted));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        _pressed = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A click needs a left press that began here and a left release inside the widget, so
        // dragging off cancels it.
        const bool was = std::exchange(_pressed, false);
        if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onReply)
            _onReply();
    }

private:
    std::function<void()> _onReply;
    bool _pressed = false;
};

} // namespace

RowReplyHover::RowReplyHover(ChatMessageList &list, const ElementRowPainter &rows, QObject *parent)
    : QObject(parent), _list(list), _rows(rows)
{
    QWidget *viewport = list.view()->viewport();
    viewport->setMouseTracking(true);
    viewport->installEventFilter(this);
    _button = new RowReplyButton(
        [this] {
            // The message has to go out before _hide, which resets it.
            if (_message)
                emit replyAsked(*_message);
            _hide();
        },
        viewport);
    // The button takes the mouse events over its own area, so its Leave has to be watched
    // separately from the viewport's.
    _button->installEventFilter(this);
    connect(list.view(), &JumpListView::scrolled, this, [this] {
        // The rows moved under a still pointer.
        if (shown())
            _hide();
    });
}

RowReplyHover::~RowReplyHover()
{
    // The button is the viewport's child, not this object's, so it is deleted here. If the
    // viewport went first, the QPointer is null and the delete does nothing.
    delete _button.data();
}

bool RowReplyHover::shown() const
{
    return _button && _button->isVisible();
}

bool RowReplyHover::eventFilter(QObject *watched, QEvent *event)
{
    QWidget *viewport = _list.view()->viewport();
    if (watched == viewport) {
        if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            // A move with a mouse button held is a drag, such as a text selection, and counts as
            // no pointer.
            _pointerAt(move->buttons() == Qt::NoButton ? std::optional(move->position().toPoint()) : std::nullopt);
        } else if (event->type() == QEvent::Leave) {
            // Left for the button keeps it (the button is a child of the viewport).
            const QPoint at = viewport->mapFromGlobal(QCursor::pos());
            if (!(_button && _button->isVisible() && (_button->geometry().contains(at) || _zone.contains(at))))
                _pointerAt(std::nullopt);
        }
    } else if (watched == _button && event->type() == QEvent::Leave) {
        // A Leave event carries no position, so the cursor is asked. Inside the zone the button
        // stays, and the viewport's next moves decide.
        const QPoint at = viewport->mapFromGlobal(QCursor::pos());
        if (!_zone.contains(at))
            _hide();
    }
    return false;
}

std::optional<HoveredBubble> hoveredBubble(const ChatMessageList &list, const ElementRowPainter &rows, QPoint point)
{
    QWidget *viewport = list.view()->viewport();
    // The answer pairs a row index with the point inside that row, the same coordinates bubbleRect
    // uses. Subtracting it from the viewport point gives the row's origin: (200, 340) less (200,
    // 40) shifts the bubble by (0, 300).
    const std::optional<std::pair<int, QPoint>> at = list._rowPointAt(viewport->mapToGlobal(QPointF(point)));
    if (!at)
        return std::nullopt;
    const MessageRow &row = list.rows()[at->first];
    const MessageElement *element = rows.elementOf(row.key());
    if (!element || rows.selectionOf(row) || !element->bubbleRect().contains(at->second))
        return std::nullopt;
    return HoveredBubble{&row, element, element->bubbleRect().translated(point - at->second)};
}

void RowReplyHover::_pointerAt(std::optional<QPoint> point)
{
    if (_button && _button->isVisible() && point && (_button->geometry().contains(*point) || _zone.contains(*point)))
        return;
    const std::optional<HoveredBubble> hovered = point ? hoveredBubble(_list, _rows, *point) : std::nullopt;
    if (!hovered) {
        _hide();
        return;
    }
    const MessageRow &row = *hovered->row;
    const MessageElement *element = hovered->element;
    if (row.key() == _key && shown())
        return;
    // Only a bubble whose menu offers a reply gets the button.
    const QList<BubbleMenuEntry> menu = _rows.menuOf(row.key());
    if (std::none_of(menu.cbegin(), menu.cend(), [](const BubbleMenuEntry &e) { return e.value == u"reply"; })) {
        _hide();
        return;
    }
    _key = row.key();
    _message = row.messages.first();
    _bubble = hovered->bubble;
    auto *button = static_cast<RowReplyButton *>(_button.data());
    button->mine = element->own();
    const int room = !button->mine && _room ? _room(row) : 0;
    // For others' bubbles the zone grows by the room on the right. A bubble whose right() is 299
    // with a room of 44 gives a zone ending at 343 and a button at 344. For an own bubble starting
    // at 400 the button starts at 400 - 34 = 366.
    _zone = _bubble.adjusted(0, 0, room, 0);
    const int left = button->mine ? _bubble.left() - (kButton + kPad) : _zone.right() + 1;
    button->move(left, _bubble.top() + _bubble.height() / 2 - kButton / 2);
    button->show();
    button->raise();
    // The circle's side depends on mine, so a repaint is asked for even if the button was already
    // visible.
    button->update();
}

void RowReplyHover::_hide()
{
    _key.clear();
    _message.reset();
    _bubble = QRect();
    _zone = QRect();
    if (_button)
        _button->hide();
}

} // namespace doz
