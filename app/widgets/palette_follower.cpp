/*
 * Runs a callback once straight away and again on each palette change of a widget, through an
 * event filter object that the widget owns, so the callback goes when the widget does.
 */
#include "widgets/palette_follower.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <utility>

namespace doz {

namespace {

class PaletteFollower : public QObject {
public:
    PaletteFollower(QWidget *widget, std::function<void()> apply) : QObject(widget), _apply(std::move(apply))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type == QEvent::PaletteChange || type == QEvent::ApplicationPaletteChange) && !_applying) {
            // apply may set the widget's palette, which is one more change to ignore.
            _applying = true;
            _apply();
            _applying = false;
        }
        // False lets the widget handle the event itself too.
        return false;
    }

private:
    std::function<void()> _apply;
    bool _applying = false;
};

} // namespace

void followPalette(QWidget *widget, std::function<void()> apply)
{
    if (!widget || !apply)
        return;
    // Has to run before the move below empties apply.
    apply();
    new PaletteFollower(widget, std::move(apply));
}

} // namespace doz
