#include "messages/ui/secondary_tap.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

#include <utility>

namespace doz {

namespace {
quint64 gLastPressId = 0;
} // namespace

SecondaryTapListener::SecondaryTapListener(QWidget *target) : QObject(target)
{
    target->installEventFilter(this);
}

quint64 SecondaryTapListener::lastPressId()
{
    return gLastPressId;
}

bool SecondaryTapListener::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const quint64 id = ++gLastPressId;
        // Only a right press is tracked; any other press (another button as well) ends it.
        if (mouse->button() == Qt::RightButton)
            _tracked = id;
        else
            _tracked.reset();
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (_tracked && mouse->button() == Qt::RightButton) {
            const SecondaryTap tap{*_tracked, mouse->position(), mouse->globalPosition()};
            _tracked.reset();
            emit secondaryTapped(tap);
        }
        break;
    }
    // The press will never be released here: the grab went elsewhere or the widget went away.
    case QEvent::UngrabMouse:
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
    case QEvent::TouchCancel:
        _tracked.reset();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace doz
