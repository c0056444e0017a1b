#pragma once

#include <QtGlobal>

class QMainWindow;

namespace doz {
namespace engine {
struct Engine;
}

// The App's entry: the host calls it once, after the plug-ins are registered, with the main
// window the App draws into. Returns at once; the host runs the event loop.
Q_DECL_EXPORT void appMain(engine::Engine &engine, QMainWindow *window);

} // namespace doz
