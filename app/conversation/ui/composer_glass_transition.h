#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QGraphicsOpacityEffect;

namespace doz {

class Motion;

// The entry and exit of a small glass card over the conversation (the unread-jump pill): the card
// fades in with the motion's value v while sliding down from 6 px above its place. The widget
// holds the card below a band of kLift pixels, the room the slide starts from, so the card at
// rest sits kLift pixels below the widget's top edge.
//
// Whenever the card's bounds may change (made, given another motion, each change of the motion's
// status, gone), the bounds callback runs once after the frame; requests made before it ran are
// merged into that one call.
class ComposerGlassTransition : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLift = 6;

    ComposerGlassTransition(Motion *animation, std::function<void()> boundsChanged, QWidget *child,
                            QWidget *parent = nullptr);
    ~ComposerGlassTransition() override;

    void setAnimation(Motion *animation);
    Motion *animation() const;
    QWidget *child() const { return _child; }

    // What is drawn now: the card's opacity and its offset from its place (negative: above).
    double opacity() const;
    double offset() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void apply();
    void requestBounds();

    QPointer<Motion> _animation;
    std::function<void()> _boundsChanged;
    QWidget *_child;
    QGraphicsOpacityEffect *_fade;
    std::shared_ptr<bool> _boundsPending = std::make_shared<bool>(false);
    QMetaObject::Connection _valueLink;
    QMetaObject::Connection _statusLink;
};

} // namespace doz
