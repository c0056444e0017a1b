/*
 * Turns a motion's value into the opacity and position of a child widget. Each value change runs
 * apply(), which reads opacity() and offset(), sets the fade effect and moves the child; a resize
 * takes the same path. Changes of status, a replaced motion, construction and destruction also go
 * through requestBounds(), which posts one callback after the frame. The pending flag is shared
 * with that posted call, so both can outlast the widget.
 */
#include "conversation/ui/composer_glass_transition.h"

#include "widgets/frame_clock.h"
#include "widgets/controls/motion.h"

#include <QGraphicsOpacityEffect>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace doz {

// The callback can run after this widget is destroyed, so it must not depend on the widget. The
// child gets its parent and effect before setAnimation(), because apply() already uses both.
ComposerGlassTransition::ComposerGlassTransition(Motion *animation, std::function<void()> boundsChanged, QWidget *child,
                                                 QWidget *parent)
    : QWidget(parent), _boundsChanged(std::move(boundsChanged)), _child(child), _fade(new QGraphicsOpacityEffect(this))
{
    setObjectName(QStringLiteral("glass-transition"));
    setAttribute(Qt::WA_NoSystemBackground);
    _child->setParent(this);
    _child->setGraphicsEffect(_fade);
    setAnimation(animation);
    requestBounds();
}

ComposerGlassTransition::~ComposerGlassTransition()
{
    // The listener of the bounds learns that the card is gone, after this frame like the others.
    requestBounds();
}

void ComposerGlassTransition::setAnimation(Motion *animation)
{
    if (animation == _animation && (_valueLink || !animation))
        return;
    disconnect(_valueLink);
    disconnect(_statusLink);
    // A first motion is no replacement: the constructor asks for the bounds itself.
    const bool replaced = bool(_animation);
    _animation = animation;
    if (animation) {
        _valueLink = connect(animation, &Motion::changed, this, [this] { apply(); });
        _statusLink = connect(animation, &Motion::statusChanged, this, [this] {
            apply();
            requestBounds();
        });
    }
    apply();
    if (replaced)
        requestBounds();
}

Motion *ComposerGlassTransition::animation() const
{
    return _animation;
}

double ComposerGlassTransition::opacity() const
{
    // Without a motion, or once it has been destroyed, the card counts as fully shown. The clamp
    // keeps a value outside 0 to 1 from moving the card beyond its band.
    return _animation ? std::clamp(_animation->value(), 0.0, 1.0) : 1.0;
}

double ComposerGlassTransition::offset() const
{
    return -kLift * (1.0 - opacity());
}

QSize ComposerGlassTransition::sizeHint() const
{
    return _child->sizeHint() + QSize(0, kLift);
}

QSize ComposerGlassTransition::minimumSizeHint() const
{
    return _child->minimumSizeHint() + QSize(0, kLift);
}

void ComposerGlassTransition::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    apply();
}

void ComposerGlassTransition::apply()
{
    const double v = opacity();
    _fade->setOpacity(v);
    // At full opacity the card is drawn directly, not through an offscreen pass.
    _fade->setEnabled(v < 1.0);
    // At v = 0.25 the offset is -4.5, rounded away from zero to -5, so the card's top is at 1. It
    // runs from 0 at v = 0 to 6 at v = 1.
    const int top = kLift + int(std::lround(offset()));
    // The height leaves out the whole band at every step, so the card slides without changing
    // size: 40 px here gives a 34 px card throughout.
    _child->setGeometry(0, top, width(), std::max(0, height() - kLift));
    update();
}

void ComposerGlassTransition::requestBounds()
{
    if (*_boundsPending)
        return;
    *_boundsPending = true;
    // Not tied to this widget: the call asked for on the way out still comes.
    FrameClock::instance().afterFrame([pending = _boundsPending, callback = _boundsChanged] {
        *pending = false;
        // The flag is already lowered here, so a request made inside the callback schedules a new
        // call instead of being merged into this one.
        if (callback)
            callback();
    });
}

} // namespace doz
