#pragma once

// The read-aloud button beside the painted bubble under the mouse. One framed button serves the
// whole list: while the pointer is over a bubble that offers a reading (the last piece of a long
// message, not a voice reply), or over the frame, it stands in a 44 × 40 place on the bubble's
// right, at its bottom. Not while the screen selects. The button itself comes from the row parts
// the painter was handed (the voice feature's reading aloud); without one nothing shows.
//
//   auto *speak = new RowSpeakHover(*list, *painter, state, screen);

#include "models/chat_message.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

namespace doz {

class AppState;
class ChatMessageList;
class ElementRowPainter;
class RowPart;
struct MessageRow;

class RowSpeakHover : public QObject {
    Q_OBJECT
public:
    static constexpr int kPlaceWidth = 44;
    static constexpr int kPlaceHeight = 40;

    RowSpeakHover(ChatMessageList &list, const ElementRowPainter &rows, AppState &state, QObject *parent = nullptr);
    ~RowSpeakHover() override;

    // The message the row's hover button is for, or none when the row offers none.
    std::optional<ChatMessage> targetOf(const MessageRow &row) const;
    // The frame ("hover-speak-<chat>-<id>") on the list's viewport; null while no bubble is hovered.
    QWidget *frame() const { return _frame; }
    const QString &rowKey() const { return _key; }

    // The pointer moved to a point of the viewport (none: it left the viewport).
    void _pointerAt(std::optional<QPoint> point);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _place();
    void _followSoon();
    void _follow();
    void _hide();
    // The part whose button the row shows, with the message it is for.
    std::pair<const RowPart *, std::optional<ChatMessage>> _targetOf(const MessageRow &row) const;

    ChatMessageList &_list;
    const ElementRowPainter &_rows;
    QPointer<AppState> _state;
    QPointer<QWidget> _frame;
    QString _key;
    qint64 _rowId = 0; // the row's first message and segment
    int _segment = 0;
    QRect _bubble; // the hovered bubble on the viewport
};

} // namespace doz
