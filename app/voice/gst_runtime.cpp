#include "voice/gst_runtime.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gst/gst.h>

#include <mutex>
#include <utility>

namespace doz {

void ensureGstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void postToUiThread(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return; // the program is ending: nobody is left to tell
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace doz
