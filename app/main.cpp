#include "main.h"
#include "keyring/local_store_io.h"

#include "api/api.h"
#include "base/detach.h"
#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "appearance/app_theme_data.h"
#include "engine/engine.h"
#include "l10n/l10n.h"
#include "base/first_message_trace.h"
#include "messages/ui/pictures.h"
#include "parts/ui/conversation_parts.h"
#include "messages/ui/marks.h"
#include "keyring/local_store.h"
#include "keyring/private_file.h"
#include "desktop/mac_bridge.h"
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/ui/desktop_start.h"
#include "desktop/tray_controller.h"
#include "state/install_and_quit.h"
#include "call_rooms/media_room_unit.h"
#include "calls/call_controller.h"
#include "state/calls_state.h"
#include "net/lifecycle_events.h"
#include "net/network_back_io.h"
#include "state/notification_reply.h"
#include "state/state.h"
#include "state/home_state.h"
#include "state/session_state.h"
#include "parts/ui/app_parts.h"
#include "ui/zaz_azid_app.h"
#include "files/ui/download_actions.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_engine.h"
#include "voice/clip_files.h"
#include "voice/ui/voice_backends.h"
#include "voice/ui/voice_parts.h"
#include "plans/ui/plan_parts.h"
#include "voice_chat/ui/voice_chat_parts.h"
#include "groups/ui/group_parts.h"
#include "calls/ui/call_parts.h"
#include "call_rooms/ui/room_parts.h"

#include <QGuiApplication>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>

#include <memory>

namespace doz {

namespace {

// The theme controller over the stored choice, booted before the first frame.
ThemeController *startThemes(std::unique_ptr<ThemeStore> store, QObject *owner)
{
    auto *controller = new ThemeController(std::move(store), new PortalBrightness(owner), owner);
    controller->boot();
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

// The quit's asks answered from the state: a running call is hung up, a running sign-out waited for.
class StateQuitHost final : public QuitHost {
public:
    explicit StateQuitHost(AppState *state) : _app(state) {}

    Pending hangUp() override
    {
        CallController *calls = _app ? _app->calls().callController() : nullptr;
        if (!calls || calls->phase() == CallPhase::idle || calls->phase() == CallPhase::ended)
            return {};
        return Pending::of(calls->hangupBeforeExit());
    }
    Pending pendingSignOut() override
    {
        if (!_app || _app->session().pendingSignOut().done())
            return {};
        return _app->session().pendingSignOut();
    }
    void quitFailed() override
    {
        if (CallController *calls = _app ? _app->calls().callController() : nullptr)
            calls->cancelExit();
    }

private:
    QPointer<AppState> _app;
};

void bindQuitHost(AppState *state)
{
    // Lives as long as the process, as the shared quit does.
    static std::unique_ptr<StateQuitHost> host;
    host = std::make_unique<StateQuitHost>(state);
    OrderedQuit::shared().setHost(host.get());
    static HangUpBeforeQuit hold(OrderedQuit::shared());
    MacBridge::shared().setQuitHold(&hold);
}

// What the tray asks of the state once it runs: whether the sign-in screen shows, the unread total
// and the account's notifications switch.
void bindTrayToState(AppState *state)
{
    whenTrayRuns([app = QPointer<AppState>(state)](TrayController &tray) {
        tray.signInHook = [app] { return app && app->signInShown(); };
        if (!app)
            return;
        tray.unread(app->session().shownUnread);
        if (app->user())
            app->session()._syncTray();
    });
}

// The host's events as the state hears them.
class StateDesktopRequests final : public DesktopRequests {
public:
    explicit StateDesktopRequests(AppState *state) : _state(state) {}
    void openChat(qint64 chatId) override { _state->home().requestOpen(chatId); }
    void openSettings() override { _state->home().requestSettings(); }
    void reply(qint64 chatId, const QString &text) override
    {
        detach(replyFromNotification(*_state, chatId, text), "notification reply");
    }

private:
    AppState *_state;
};

} // namespace

void bindWindowPresence(DesktopPresence &presence, WindowManagerPort *manager)
{
    watchWindow(presence, manager, false);
}

void installAppStyle()
{
    installDozStyle();
}

void appMain(engine::Engine &engine, QMainWindow *window)
{
    startFirstMessageTrace();
    // Before the desktop side starts: it tells the host the language in force.
    chooseStartLanguage(QLocale::system().name());

    ThemeController *themes = startThemes(themeStore(), window);
    themes->attach();

    // The desktop side: the window record, the host channel with its held events, the window and
    // the tray. The host runs the event loop only once this returns, so the rest of the start
    // goes on while it waits for the host's answers.
    MacBridge &bridge = MacBridge::shared();
    bridge.attach(engine.messenger);
    NetworkChanges::shared().attach(engine.messenger);
    DesktopParts desktop;
    if (engine.registry) {
        desktop.manager = engine.registry->get<WindowManagerPort>(QStringLiteral("window_manager")).get();
        desktop.tray = engine.registry->get<TrayService>(QStringLiteral("tray")).get();
    }
    detach(initDesktop(QCoreApplication::arguments().mid(1), themes, std::move(desktop)), "desktop start");

    // The state builds its microphone and speaker registry over the real device lists.
    installVoiceBackends();
    // The media-room client sits beside the program, opened at the first room join.
    installMediaRoomUnit(mediaRoomLibrary(QCoreApplication::applicationDirPath()));
    // Clips an earlier run left unsent (or could not delete) go; nobody waits for it.
    detach(sweepVoiceClips(), "voice clip sweep");
    auto *api = new Api(Api::defaultOrigin());
    auto *state = new AppState(api, &sharedLocalStore(), themes, window);
    // Every feature's parts, handed down from the root view with the state.
    AppParts parts;
    addVoiceParts(*state, parts);
    addGroupParts(parts);
    addRoomParts(parts);
    addPlanRowParts(parts.home.conversation);
    addVoiceChatParts(parts.home.conversation);
    addCallParts(parts);
    state->_deviceFiles = &sharedDeviceFiles();
    api->setParent(state);
    state->appearance = themes;
    QObject::connect(state, &AppState::languageInForce, state, [](const QString &language) { showLanguage(language); });
    QObject::connect(&state->home(), &HomeState::frontAsked, state, [] { bringToFront(); });
    bindQuitHost(state);
    bindTrayToState(state);
    installSelfUpdate(*state);
    // Window activity reaches the state through the watch that entering a session starts; the
    // lifecycle is fed from here.
    feedLifecycle(DesktopPresence::shared(), LifecycleEvents::shared());
    detach(state->session().boot(), "boot"); // not awaited: the gate follows it through the change signal

    if (const auto chat = firstMessageTraceChat())
        state->home().requestOpen(*chat);
    // Clicks and replies that came before this point were held by the bridge; they come now.
    listenDesktop(state, std::make_shared<StateDesktopRequests>(state));

    window->setCentralWidget(new ZazAzidApp(*state, std::move(parts)));
    afterFirstFrame();
}

} // namespace doz
