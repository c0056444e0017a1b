#pragma once

#include <QtGlobal>

class QMainWindow;

namespace doz {
namespace engine {
struct Engine;
}
class DesktopPresence;
class WindowManagerPort;

// Follows the main window through the window manager: its visibility drives the animation
// clock, and its close button quits through the host (there is no tray to hide it in).
Q_DECL_EXPORT void bindWindowPresence(DesktopPresence &presence, WindowManagerPort *manager);

// The App's entry: the host calls it once, after the plug-ins are registered, with the main
// window the App draws into. Returns at once; the host runs the event loop.
Q_DECL_EXPORT void appMain(engine::Engine &engine, QMainWindow *window);

} // namespace doz
