#pragma once

// The reply button beside a bubble under the mouse. While the pointer is over the bubble or over
// the button, a 28 × 28 button stands in the list's overlay layer against the bubble: on its left
// for the user's own messages, on its right for others'. Leaving one for the other keeps it: the
// check that hides it is queued after the pointer event being handled, so the other's enter comes
// first.
//
//   new ReplyHoverButton(bubble, mine, [=] { startReply(message); });  // owned by bubble

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace doz {

class ReplyHoverButton : public QObject {
    Q_OBJECT
public:
    static constexpr int kButton = 28;
    static constexpr int kPad = 6; // on the side facing the bubble

    // child: the bubble; the button lives as long as this object, which the bubble owns.
    ReplyHoverButton(QWidget *child, bool mine, std::function<void()> onReply);
    ~ReplyHoverButton() override;

    QWidget *child() const { return _child; }
    // The button (with its padding), in the overlay layer; null once gone.
    QWidget *button() const { return _button; }
    bool shown() const;
    bool overBubble() const { return _overBubble; }
    bool overButton() const { return _overButton; }
    bool mine() const { return _mine; }

    // The overlay layer of a bubble: the viewport of the scroll area it is in, else its window.
    static QWidget *overlayLayerOf(QWidget *child);

    // Hover changes as pointer events report them.
    void _bubbleEntered();
    void _bubbleLeft();
    void _buttonEntered();
    void _buttonLeft();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _show();
    void _place();
    void _leave();
    void _queueLeave();

    QPointer<QWidget> _child;
    QPointer<QWidget> _button;
    QList<QPointer<QWidget>> _watched; // the bubble and its ancestors up to the layer
    bool _mine;
    std::function<void()> _onReply;
    bool _overBubble = false;
    bool _overButton = false;
    bool _leaveQueued = false;
};

} // namespace doz
