// The program once its window's first frame is on the screen: the launcher (main.cpp) loads this
// library and calls doz_chat_run with the window it shows.
#include "app/main.h"
#include "engine/engine.h"
#include "host/app_delegate.h"
#include "host/app_module.h"
#include "host/fdo_notifications.h"
#include "host/mac_native.h"
#include "host/main_window.h"
#include "host/quit_signals.h"
#include "host/single_instance.h"
#include "host/window_set_up.h"
#include "base/debug_log.h"
#include "base/large_buffers.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSessionManager>

#include <memory>
#include <type_traits>

using namespace doz::host;

extern "C" Q_DECL_EXPORT int doz_chat_run(MainWindow *shown)
{
    doz::returnLargeBuffersToTheSystem();
    // Closing the last window leaves the process running: the App and its tray
    // decide when to quit.
    qApp->setQuitOnLastWindowClosed(AppDelegate::shouldTerminateAfterLastWindowClosed());

    // A launch that came at the same moment as another, both before either listened, ends here.
    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::HandedOver) {
        delete shown;
        return 0;
    }
    // In force before the window builds its menu bar.
    doz::installAppStyle();

    doz::engine::Messenger messenger;
    doz::engine::PluginRegistry registry;
    doz::engine::Engine engine{&messenger, &registry};

    QApplication::setWindowIcon(appIcon());
    const std::unique_ptr<MainWindow> owned(shown);
    MainWindow &window = *owned;
    setUpWindow(window, engine);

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
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager &) { delegate.requestQuit(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        delegate.willTerminate();
        doz::flushDebugPrint();
    });

    // The App's start sizes and shows the window, unless it starts in the tray ("--hidden").
    doz::appMain(engine, &window);
    return QApplication::exec();
}

// The library's entry has the launcher's type.
static_assert(std::is_same_v<decltype(doz_chat_run), DozChatRun>);
