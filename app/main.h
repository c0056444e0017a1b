#pragma once

#include <QtGlobal>
#include <qnamespace.h>

class QMainWindow;

namespace doz {
namespace engine {
struct Engine;
}
class DesktopPresence;
class LifecycleEvents;
class WindowManagerPort;
enum class LifecycleState;

// Follows the main window through the window manager: its visibility drives the animation
// clock, and its close button quits through the ordered quit until a tray takes it over.
Q_DECL_EXPORT void bindWindowPresence(DesktopPresence &presence, WindowManagerPort *manager);

// The lifecycle the data side hears, from the window's presence and the application's state.
Q_DECL_EXPORT LifecycleState lifecycleOf(const DesktopPresence &presence, Qt::ApplicationState application);
// Feeds events from every change of either, and a pause when the application quits.
Q_DECL_EXPORT void feedLifecycle(DesktopPresence &presence, LifecycleEvents &events);

// The App's style, put in force by the host before it builds its window and menu bar.
Q_DECL_EXPORT void installAppStyle();

// The App's entry: the host calls it once, after the plug-ins are registered, with the main
// window the App draws into. Returns at once; the host runs the event loop.
Q_DECL_EXPORT void appMain(engine::Engine &engine, QMainWindow *window);

} // namespace doz
