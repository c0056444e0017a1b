#pragma once

// The unread total of the signed-in account, shown in three places at once: the window's title, the
// launcher badge and the tray.

#include <QString>

namespace doz {

class MacBridge;
class TrayController;
class WindowManagerPort;

// "DOZ Chat" for none, else the count (or "99+") in brackets before it: "(7) DOZ Chat".
QString unreadTitle(int count);

// Title, badge and tray of the process; a negative total counts as none. Never fails.
void showUnreadInTab(int count);
// The window's title for the total the process last showed ("DOZ Chat" before the first).
QString shownUnreadTitle();
// The same over the given parts (each may be none, the bridge aside).
void showUnreadInTab(int count, WindowManagerPort *manager, MacBridge &bridge, TrayController *tray);

} // namespace doz
