#include "app/main.h"
#include "engine/engine.h"
#include "host/app_delegate.h"
#include "host/fdo_notifications.h"
#include "host/mac_native.h"
#include "host/main_window.h"
#include "host/quit_signals.h"
#include "host/single_instance.h"
#include "host/start_trace.h"
#include "host/start_warm_up.h"
#include "base/debug_log.h"
#include "base/large_buffers.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSessionManager>

using namespace doz::host;

int main(int argc, char **argv)
{
    doz::returnLargeBuffersToTheSystem();
    // File dialogs go through the desktop portal (the desktop's own dialog, in the desktop's
    // language) when a session bus is there; a platform theme the user set keeps its place.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME") && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DOZ Chat"));
    QApplication::setOrganizationName(QStringLiteral("doz-chat"));
    QApplication::setDesktopFileName(QStringLiteral("doz-chat"));
    // Closing the last window leaves the process running: the App and its tray
    // decide when to quit.
    app.setQuitOnLastWindowClosed(AppDelegate::shouldTerminateAfterLastWindowClosed());

    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::HandedOver)
        return 0;
    const StartWarmUp warmUp;
    // In force before the window builds its menu bar.
    doz::installAppStyle();

    doz::engine::Messenger messenger;
    doz::engine::PluginRegistry registry;
    doz::engine::Engine engine{&messenger, &registry};

    QApplication::setWindowIcon(MainWindow::appIcon());
    MainWindow window;
    window.setUp(engine);

    MacNative &native = MacNative::shared();
    if (QDBusConnection::sessionBus().isConnected())
        native.setNotificationLayer(std::make_unique<FdoNotifications>(
            QDBusConnection::sessionBus(),
            [&native](const QString &id, const QString &action, std::optional<QString> text) {
                native.respond(id, action, text);
            }));
    AppDelegate delegate(native);
    QObject::connect(&instance, &SingleInstance::reopenRequested, &window, [&] {
        const bool visible = window.isVisible() && !window.isMinimized();
        delegate.handleReopen(visible);
        if (visible)
            native.bringWindowForward(); // a launch while the window is up still
                                         // brings it forward
    });

    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &delegate, &AppDelegate::requestQuit);
    QObject::connect(&window, &MainWindow::quitRequested, &delegate, &AppDelegate::requestQuit);
    // The session is ending: quit through the same handshake.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager &) { delegate.requestQuit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        delegate.willTerminate();
        doz::flushDebugPrint();
    });

    // The App's start sizes and shows the window, unless it starts in the tray ("--hidden").
    doz::appMain(engine, &window);
    StartTrace::followIfAsked(&window);
    return app.exec();
}
