#include "appearance/ticker_mode.h"

#include "base/value_notifier.h"

#include <QMetaObject>
#include <QWidget>

namespace doz {

namespace {

// Marks switched off right now: while none is, every question is answered without a walk.
int offMarks = 0;

} // namespace

TickerMode::TickerMode(QWidget *root, bool enabled) : QObject(root), _enabled(enabled)
{
    if (!_enabled)
        ++offMarks;
    emit markers().changed();
}

TickerMode::~TickerMode()
{
    if (!_enabled)
        --offMarks;
    // The views under the mark may be going with its root: they ask again afterwards.
    QMetaObject::invokeMethod(
        &markers(), [] { emit markers().changed(); }, Qt::QueuedConnection);
}

void TickerMode::setEnabled(bool enabled)
{
    if (_enabled == enabled)
        return;
    _enabled = enabled;
    offMarks += enabled ? -1 : 1;
    emit markers().changed();
}

ValueSignal &TickerMode::markers()
{
    static auto *hub = new ValueSignal; // lives as long as the process
    return *hub;
}

bool TickerMode::tickersOn(const QObject *object)
{
    if (offMarks == 0)
        return true;
    const QObject *at = object;
    while (at && !at->isWidgetType())
        at = at->parent();
    for (auto *widget = static_cast<const QWidget *>(at); widget; widget = widget->parentWidget()) {
        for (const QObject *child : widget->children()) {
            if (auto *mark = qobject_cast<const TickerMode *>(child); mark && !mark->enabled())
                return false;
        }
    }
    return true;
}

} // namespace doz
