// The launcher: the window's first frame with nothing of Qt but its widgets, then the program
// itself from its library (app_module.h). A later launch hands "reopen" to the running program
// before it shows anything.
#include "host/app_module.h"
#include "host/first_frame.h"
#include "host/instance_hand_over.h"
#include "host/main_window.h"
#include "host/start_trace.h"
#include "host/start_warm_up.h"

#include <QApplication>

using namespace doz::host;

int main(int argc, char **argv)
{
    // File dialogs go through the desktop portal (the desktop's own dialog, in the desktop's
    // language) when a session bus is there; a platform theme the user set keeps its place.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME") && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DOZ Chat"));
    QApplication::setOrganizationName(QStringLiteral("doz-chat"));
    QApplication::setDesktopFileName(QStringLiteral("doz-chat"));
    // Until the App says otherwise: a window closed during the start is no reason to quit.
    app.setQuitOnLastWindowClosed(false);

    if (const std::optional<QString> socket = runtimeInstanceSocket(); socket && handOverToRunning(*socket))
        return 0;
    auto *window = new MainWindow;
    StartTrace::followIfAsked(window);
    showFirstFrame(*window, QCoreApplication::arguments().mid(1));
    const StartWarmUp warmUp; // waits for its threads once the program ends

    return runAppModule(window);
}
