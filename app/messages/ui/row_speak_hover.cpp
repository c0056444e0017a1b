/*
 * Shows a small frame with a row part's button beside the bubble under the mouse. The event filter
 * feeds pointer moves to _pointerAt, which finds the bubble through hoveredBubble, asks the row
 * parts for a target and builds a new frame when another row is hovered. Scrolling and resizing
 * queue _follow, which finds the row again by message id and segment and moves the frame along
 * with it. _hide gives up the frame and clears the key and the bubble's rectangle.
 */
#include "messages/ui/row_speak_hover.h"

#include "appearance/doz_palette.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/row_part.h"
#include "messages/ui/row_reply_hover.h"
#include "widgets/jump_list.h"

#include <QRectF>

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>

namespace doz {

RowSpeakHover::RowSpeakHover(ChatMessageList &list, const ElementRowPainter &rows, AppState &state, QObject *parent)
    : QObject(parent), _list(list), _rows(rows), _state(&state)
{
    QWidget *viewport = list.view()->viewport();
    viewport->setMouseTracking(true);
    viewport->installEventFilter(this);
    connect(list.view(), &JumpListView::scrolled, this, [this] {
        // The rows moved: the frame stays with its bubble.
        _followSoon();
    });
}

RowSpeakHover::~RowSpeakHover()
{
    // As a child of the viewport the frame would outlive this object if it were not deleted here.
    delete _frame.data();
}

std::pair<const RowPart *, std::optional<ChatMessage>> RowSpeakHover::_targetOf(const MessageRow &row) const
{
    // Only the last segment of a split message can have a target: with a segmentCount of 3 that is
    // segment 2.
    if (!_state || row.segment != row.segmentCount - 1)
        return {nullptr, std::nullopt};
    // The first part that names a target wins, so the order of rowParts decides between several.
    for (const RowPart *part : _rows.rowParts())
        if (std::optional<ChatMessage> target = part->hoverTarget(*_state, row))
            return {part, std::move(target)};
    return {nullptr, std::nullopt};
}

std::optional<ChatMessage> RowSpeakHover::targetOf(const MessageRow &row) const
{
    return _targetOf(row).second;
}

bool RowSpeakHover::eventFilter(QObject *watched, QEvent *event)
{
    QWidget *viewport = _list.view()->viewport();
    if (watched == viewport) {
        if (event->type() == QEvent::Resize) {
            // A bar came above the list, say: the rows move once the list has taken its new size.
            _followSoon();
        } else if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            _pointerAt(move->buttons() == Qt::NoButton ? std::optional(move->position().toPoint()) : std::nullopt);
        } else if (event->type() == QEvent::Leave) {
            // Left for the frame keeps it (the frame is a child of the viewport).
            const QPoint at = viewport->mapFromGlobal(QCursor::pos());
            if (!(_frame && _frame->geometry().contains(at)))
                _pointerAt(std::nullopt);
        }
    } else if (watched == _frame && event->type() == QEvent::Leave) {
        const QPoint at = viewport->mapFromGlobal(QCursor::pos());
        // Back over the bubble the frame stays, and the viewport's moves take over again.
        if (!_bubble.contains(at))
            _hide();
    }
    return false;
}

void RowSpeakHover::_pointerAt(std::optional<QPoint> point)
{
    if (_frame && point && _frame->geometry().contains(*point))
        return;
    const std::optional<HoveredBubble> hovered = point ? hoveredBubble(_list, _rows, *point) : std::nullopt;
    if (!hovered) {
        _hide();
        return;
    }
    const MessageRow &row = *hovered->row;
    QWidget *viewport = _list.view()->viewport();
    if (row.key() == _key && _frame)
        return;
    const auto [part, target] = _targetOf(row);
    if (!target) {
        _hide();
        return;
    }
    // The old frame goes before the new state is written, because _hide also clears the key and
    // the bubble.
    _hide();
    _key = row.key();
    _bubble = hovered->bubble;
    const QString suffix = QString::number(target->botId) + QLatin1Char('-') + QString::number(target->id);
    auto *frame = new QWidget(viewport);
    frame->setObjectName(QStringLiteral("hover-speak-") + suffix);
    const DozPalette &palette = DozPalette::of(viewport);
    // The selector carries the frame's own object name, so the border and background do not spread
    // to the button inside.
    frame->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                             .arg(frame->objectName(), QColor::fromRgba(palette.panel).name(QColor::HexArgb),
                                  QColor::fromRgba(palette.line).name(QColor::HexArgb)));
    frame->setAttribute(Qt::WA_StyledBackground);
    auto *box = new QHBoxLayout(frame);
    box->setContentsMargins(1, 1, 1, 1);
    if (QWidget *button = part->hoverButton(*_state, *target, QStringLiteral("hover-speaker-") + suffix, frame))
        box->addWidget(button, 0, Qt::AlignCenter);
    // _place centres by the frame's size, so the size has to be settled first.
    frame->adjustSize();
    frame->installEventFilter(this);
    _frame = frame;
    // The row's index can change while the frame stands, so these two values are what _follow
    // looks it up by.
    _rowId = row.messages.first().id;
    _segment = row.segment;
    // Centred in the place beside the bubble, at its bottom.
    _place();
    frame->show();
    frame->raise();
}

void RowSpeakHover::_place()
{
    // QRect's right() and bottom() name the last pixel inside, hence the + 1. A bubble ending at
    // (299, 199) gives a place at (300, 160), 44 by 40, whose last line is 199 as well.
    const QRect place(_bubble.right() + 1, _bubble.bottom() + 1 - kPlaceHeight, kPlaceWidth, kPlaceHeight);
    _frame->move(place.center() - _frame->rect().center());
}

void RowSpeakHover::_followSoon()
{
    // Queued so that the move runs after the current event, when the list has had its turn. Being
    // tied to this, the call is dropped if the object is deleted first.
    if (_frame)
        QMetaObject::invokeMethod(
            this, [this] { _follow(); }, Qt::QueuedConnection);
}

void RowSpeakHover::_follow()
{
    // The frame may have been hidden between the queueing and this call.
    if (!_frame)
        return;
    const int position = _list._rowIndex(_rowId, _segment);
    const JumpItemRef item = position < 0 ? nullptr : _list.view()->itemAt(_list.indexOfRow(position));
    const MessageElement *element = position < 0 ? nullptr : _rows.elementOf(_list.rows()[position].key());
    const std::optional<QRectF> rect = item ? _list.view()->globalRectOf(*item) : std::nullopt;
    // A row that is gone, has no element or no place in the view, or now carries another key loses
    // its frame.
    if (!element || !rect || _list.rows()[position].key() != _key) {
        _hide();
        return;
    }
    const QPoint top = _list.view()->viewport()->mapFromGlobal(rect->topLeft().toPoint());
    _bubble = element->bubbleRect().translated(top);
    _place();
}

void RowSpeakHover::_hide()
{
    _key.clear();
    _bubble = QRect();
    // _hide can run inside an event of the frame itself, so the deletion waits for the event loop.
    // Clearing the pointer at once makes the frame count as gone straight away.
    if (_frame)
        _frame->deleteLater();
    _frame = nullptr;
}

} // namespace doz
