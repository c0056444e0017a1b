#include "desktop/page_io.h"

#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "desktop/mac_bridge.h"
#include "desktop/tray_controller.h"

namespace doz {

QString unreadTitle(int count)
{
    const QString name = QStringLiteral("DOZ Chat");
    if (count <= 0)
        return name;
    return QStringLiteral("(") + MacBridge::badgeLabel(count) + QStringLiteral(") ") + name;
}

namespace {

int &lastShownUnread()
{
    static int total = 0;
    return total;
}

} // namespace

QString shownUnreadTitle()
{
    return unreadTitle(lastShownUnread());
}

void showUnreadInTab(int count)
{
    lastShownUnread() = qMax(0, count);
    showUnreadInTab(count, DesktopPresence::shared().windowManager(), MacBridge::shared(), TrayController::running());
}

void showUnreadInTab(int count, WindowManagerPort *manager, MacBridge &bridge, TrayController *tray)
{
    const int total = qMax(0, count);
    if (manager) {
        try {
            manager->setTitle(unreadTitle(total));
        } catch (...) {
            // the title waits for the next total
        }
    }
    // The bridge sends a label only when it changed.
    detach(bridge.setBadge(total), "unread badge");
    if (tray)
        tray->unread(total);
}

} // namespace doz
