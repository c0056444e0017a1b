#include "widgets/back_claim.h"

#include <QInputDevice>
#include <QMouseEvent>
#include <QPointingDevice>

namespace doz {

namespace {

struct PressKey {
    qint64 device = -1;
    quint64 timestamp = 0;
    Qt::MouseButtons buttons;
    bool operator==(const PressKey &) const = default;
};

bool fromMouse(const QMouseEvent &press)
{
    // A press made up from a touch or a pen comes with that device, not the mouse.
    if (press.source() != Qt::MouseEventNotSynthesized)
        return false;
    const QInputDevice *device = press.device();
    return !device || device->type() == QInputDevice::DeviceType::Mouse
           || device->type() == QInputDevice::DeviceType::TouchPad;
}

} // namespace

bool claimOverlayMouseBack(const QMouseEvent &press)
{
    // The newest claimed press; an older one is never asked about again once a new press came.
    static PressKey claimed;
    static bool any = false;
    if (!fromMouse(press) || !(press.buttons() & Qt::BackButton))
        return false;
    const QInputDevice *device = press.device();
    const PressKey key{device ? device->systemId() : -1, press.timestamp(), press.buttons()};
    if (any && claimed == key)
        return false;
    claimed = key;
    any = true;
    return true;
}

} // namespace doz
