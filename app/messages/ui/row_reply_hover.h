#pragma once

// The reply button beside the painted bubble under the mouse. One 28 × 28 button serves the whole
// list: while the pointer is over a bubble that can be answered, or over the button, it stands on
// the list's viewport against that bubble, on its left for the user's own messages and on its
// right for others'. Not while the screen selects.
//
//   auto *hover = new RowReplyHover(*list, *painter, screen);
//   connect(hover, &RowReplyHover::replyAsked, screen, [=](const ChatMessage &m) { startReply(m); });

#include "models/chat_message.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace doz {

class ChatMessageList;
class ElementRowPainter;
struct MessageRow;

class MessageElement;
struct MessageRow;

// The painted bubble under a point of the list's viewport, while the screen does not select: its
// row, its element and the bubble's rect on the viewport. The row hovers share it.
struct HoveredBubble {
    const MessageRow *row = nullptr;
    const MessageElement *element = nullptr;
    QRect bubble;
};
std::optional<HoveredBubble> hoveredBubble(const ChatMessageList &list, const ElementRowPainter &rows, QPoint point);

class RowReplyHover : public QObject {
    Q_OBJECT
public:
    static constexpr int kButton = 28;
    static constexpr int kPad = 6; // on the side facing the bubble

    RowReplyHover(ChatMessageList &list, const ElementRowPainter &rows, QObject *parent = nullptr);
    ~RowReplyHover() override;

    // The button, on the list's viewport; hidden while no bubble is hovered.
    QWidget *button() const { return _button; }
    bool shown() const;
    // The key of the row whose bubble the button stands against; empty when hidden.
    const QString &rowKey() const { return _key; }

    // Room another hover takes beside others' bubbles of a row (the read-aloud place): the button
    // stands beyond it, and the pointer crossing it keeps the button.
    void setRoomBeside(std::function<int(const MessageRow &row)> room) { _room = std::move(room); }

    // The pointer moved to a point of the viewport (none: it left the viewport).
    void _pointerAt(std::optional<QPoint> point);

signals:
    // The button was pressed against the message.
    void replyAsked(const ChatMessage &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _hide();

    ChatMessageList &_list;
    const ElementRowPainter &_rows;
    QPointer<QWidget> _button;
    QString _key;
    std::optional<ChatMessage> _message; // what the button answers
    QRect _bubble;                       // the hovered bubble on the viewport
    QRect _zone;                         // the bubble with the room beside it
    std::function<int(const MessageRow &row)> _room;
};

} // namespace doz
