#include "main.h"
#include "keyring/local_store_io.h"

#include "api/api.h"
#include "base/detach.h"
#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "engine/engine.h"
#include "l10n/l10n.h"
#include "base/first_message_trace.h"
#include "conversation/ui/pictures.h"
#include "conversation/ui/marks.h"
#include "keyring/local_store.h"
#include "keyring/private_file.h"
#include "desktop/mac_bridge.h"
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/tray_controller.h"
#include "desktop/install_and_quit.h"
#include "calls/call_controller.h"
#include "state/calls_state.h"
#include "net/lifecycle_events.h"
#include "net/network_back_io.h"
#include "state/notification_reply.h"
#include "state/state.h"
#include "state/home_state.h"
#include "state/session_state.h"
#include "ui/zaz_azid_app.h"
#include "files/ui/download_actions.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_engine.h"
#include "voice/ui/voice_backends.h"
#include "voice/ui/voice_parts.h"

#include <QGuiApplication>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace doz {

namespace {

QCoro::Task<> startBridge()
{
    auto listening = MacBridge::shared().listen();
    co_await listening;
}

// Whether video may draw through the GPU; until the host answers, it does not.
QCoro::Task<> askVideoAcceleration()
{
    auto asking = MacBridge::shared().videoAcceleration();
    setVideoAcceleration(co_await asking);
}

// The theme controller over the stored choice, booted before the first frame.
ThemeController *startThemes(std::unique_ptr<ThemeStore> store, QObject *owner)
{
    auto *controller = new ThemeController(std::move(store), new PortalBrightness(owner), owner);
    controller->boot();
    followPageChrome(controller);
    return controller;
}

} // namespace

LifecycleState lifecycleOf(const DesktopPresence &presence, Qt::ApplicationState application)
{
    // Qt seldom reports a suspended application here: a window hidden to the tray or minimised
    // counts as leaving the foreground.
    if (presence.hidden() || presence.minimised())
        return LifecycleState::paused;
    switch (application) {
    case Qt::ApplicationActive:
        return LifecycleState::resumed;
    case Qt::ApplicationInactive:
        return LifecycleState::inactive;
    case Qt::ApplicationHidden:
        return LifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return LifecycleState::paused;
    }
    return LifecycleState::inactive;
}

void feedLifecycle(DesktopPresence &presence, LifecycleEvents &events)
{
    auto feed = [&presence, &events] {
        const LifecycleState state = lifecycleOf(presence, QGuiApplication::applicationState());
        if (events.current() != state)
            events.set(state);
    };
    QObject::connect(&presence, &DesktopPresence::changed, &events, feed);
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &events, feed);
    // Quitting leaves the foreground too: the store is flushed once more.
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, &events,
                     [&events] { events.set(LifecycleState::paused); });
    feed();
}

namespace {

QCoro::Task<bool> quitOnClose(std::shared_ptr<WindowQuitSteps> steps)
{
    auto quitting = OrderedQuit::shared().quit(steps.get());
    co_await quitting;
    co_return false;
}

// Without a tray to hide the window in, its close button quits through the ordered quit, so that
// the process never lingers without a window.
void quitOnClose(DesktopPresence &presence, WindowManagerPort *manager)
{
    auto steps = std::make_shared<WindowQuitSteps>(manager);
    presence.closeWindowThrough([steps] { return quitOnClose(steps); });
}

// The quit's hooks over the state: a running call is hung up, a running sign-out waited for.
void bindQuitHooks(AppState *state)
{
    QPointer<AppState> app(state);
    QuitHooks &hooks = OrderedQuit::shared().hooks;
    hooks.hangUp = [app]() -> Pending {
        CallController *calls = app ? app->calls().callController() : nullptr;
        if (!calls || calls->phase() == CallPhase::idle || calls->phase() == CallPhase::ended)
            return {};
        return Pending::of(calls->hangupBeforeExit());
    };
    hooks.pendingSignOut = [app]() -> Pending {
        if (!app || app->session().pendingSignOut().done())
            return {};
        return app->session().pendingSignOut();
    };
    hooks.quitFailed = [app] {
        if (CallController *calls = app ? app->calls().callController() : nullptr)
            calls->cancelExit();
    };
    static HangUpBeforeQuit hold(OrderedQuit::shared());
    MacBridge::shared().setQuitHold(&hold);
}

// Starts the tray over the host's plug-in; without one the close button keeps quitting. Once it
// runs, the sign-in screen decides the close button, the account's switch shows in the menu, and
// after the first frame the tray takes over the earlier choices.
QCoro::Task<> startDesktopTray(TrayService *service, WindowManagerPort *manager, QPointer<AppState> state,
                               bool hiddenStart)
{
    auto starting = startTray(TrayStart{service, manager, &DesktopPresence::shared(), &MacBridge::shared(), {}});
    TrayController *tray = co_await starting;
    if (!tray) {
        quitOnClose(DesktopPresence::shared(), manager);
        // A start in the tray without a tray would leave the user with nothing to click.
        if (hiddenStart && state && state->home().bringToFront)
            state->home().bringToFront();
        co_return;
    }
    tray->signInHook = [state] { return state && state->signInShown(); };
    if (state) {
        tray->unread(state->session().shownUnread);
        if (state->user())
            state->session()._syncTray();
    }
    QTimer::singleShot(0, [tray] { detach(tray->takeEarlierChoices(), "earlier tray choices"); });
}

} // namespace

void bindWindowPresence(DesktopPresence &presence, WindowManagerPort *manager)
{
    presence.setWindowManager(manager);
    // A hidden or minimised window stops the animation clock and the second clocks.
    followWindowPresence(presence);
    presence.watch();
    // Until a tray runs, the close button quits.
    quitOnClose(presence, manager);
}

void appMain(engine::Engine &engine, QMainWindow *window)
{
    startFirstMessageTrace();
    // Before the desktop side starts: it tells the host the language in force.
    chooseStartLanguage(QLocale::system().name());

    ThemeController *themes = startThemes(themeStore(), window);
    themes->attach();

    // The desktop side: the window record, then the host channel with its held events.
    MacBridge &bridge = MacBridge::shared();
    bridge.attach(engine.messenger);
    NetworkChanges::shared().attach(engine.messenger);
    DesktopPresence &presence = DesktopPresence::shared();
    WindowManagerPort *manager = nullptr;
    if (engine.registry)
        manager = engine.registry->get<WindowManagerPort>(QStringLiteral("window_manager")).get();
    bindWindowPresence(presence, manager);
    // "--hidden" starts in the tray: the host leaves the window unshown.
    const bool hiddenStart = TrayController::startHiddenFrom(QCoreApplication::arguments().mid(1));
    if (hiddenStart)
        presence.hiddenByProgram();
    startBridge();
    bridge.setLanguage(appLanguage());
    detach(askVideoAcceleration(), "video acceleration");

    // The state builds its microphone and speaker registry over the real device lists.
    installVoiceBackends();
    auto *api = new Api(Api::defaultOrigin());
    auto *state = new AppState(api, &sharedLocalStore(), themes, window);
    installVoiceParts(*state);
    state->_deviceFiles = &sharedDeviceFiles();
    api->setParent(state);
    state->appearance = themes;
    state->showLanguage = [](const QString &language) { showLanguage(language); };
    bindQuitHooks(state);
    installSelfUpdate(*state);
    // Window activity reaches the state through the watch that entering a session starts; the
    // lifecycle is fed from here.
    feedLifecycle(presence, LifecycleEvents::shared());
    detach(state->session().boot(), "boot"); // not awaited: the gate follows it through the change signal

    if (const auto chat = firstMessageTraceChat())
        state->home().requestOpen(*chat);
    // The bridge is process-wide; the state object goes with the window.
    QObject::connect(&bridge, &MacBridge::chatRequested, state,
                     [state](qint64 chatId) { state->home().requestOpen(chatId); });
    QObject::connect(&bridge, &MacBridge::replied, state, [state](qint64 chatId, const QString &text) {
        detach(replyFromNotification(*state, chatId, text), "notification reply");
    });
    // Clicks and replies that came before this point were held by the bridge; they come now.
    bridge.deliverHeld();
    // Until the desktop integration takes it over: restore, show, raise and focus the window.
    state->home().bringToFront = [window = QPointer<QMainWindow>(window)] {
        if (!window)
            return;
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
    };
    QObject::connect(&bridge, &MacBridge::settingsRequested, state, [state] { state->home().requestSettings(); });

    window->setCentralWidget(new ZazAzidApp(*state));
    TrayService *tray = nullptr;
    if (engine.registry)
        tray = engine.registry->get<TrayService>(QStringLiteral("tray")).get();
    detach(startDesktopTray(tray, manager, QPointer<AppState>(state), hiddenStart), "tray start");
}

} // namespace doz
