#include "desktop/ui/desktop_start.h"

#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/mac_bridge.h"
#include "desktop/page_io.h"
#include "desktop/tray_controller.h"
#include "desktop/tray_quit.h"
#include "l10n/l10n.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_engine.h"
#include "widgets/frame_clock.h"

#include <QObject>

#include <stdexcept>
#include <utility>
#include <vector>

namespace doz {

namespace {

// Whether this process's desktop start has tried the tray, and who waits for that.
struct TrayAttempt {
    bool tried = false;
    std::vector<std::function<void()>> waiting;
};

TrayAttempt &trayAttempt()
{
    static TrayAttempt attempt;
    return attempt;
}

void afterTrayAttempt(std::function<void()> then)
{
    TrayAttempt &attempt = trayAttempt();
    if (attempt.tried)
        then();
    else
        attempt.waiting.push_back(std::move(then));
}

void trayAttempted()
{
    TrayAttempt &attempt = trayAttempt();
    attempt.tried = true;
    const auto waiting = std::exchange(attempt.waiting, {});
    for (const auto &then : waiting)
        then();
}

QCoro::Task<bool> closeQuitsThrough(OrderedQuit *quit, std::shared_ptr<WindowQuitSteps> steps)
{
    auto quitting = quit->quit(steps.get());
    co_await quitting;
    co_return false;
}

// Without a tray to hide the window in, its close button quits through the ordered quit, so that
// the process never lingers without a window.
void closeButtonQuits(DesktopPresence &presence, WindowManagerPort *manager, OrderedQuit *quit)
{
    auto steps = std::make_shared<WindowQuitSteps>(manager);
    OrderedQuit *through = quit ? quit : &OrderedQuit::shared();
    presence.closeWindowThrough([through, steps] { return closeQuitsThrough(through, steps); });
}

WindowAppearance appearanceOf(Brightness brightness)
{
    return brightness == Brightness::light ? WindowAppearance::light : WindowAppearance::dark;
}

// The window's frame follows the video: full screen while it plays enlarged.
void videoFullScreenThrough(WindowManagerPort *manager)
{
    setVideoFullScreenHook([manager](QWidget *, bool on, bool) {
        try {
            manager->setFullScreen(on);
        } catch (...) {
        }
    });
}

} // namespace

void watchWindow(DesktopPresence &presence, WindowManagerPort *manager, bool hidden, OrderedQuit *quit)
{
    presence.setWindowManager(manager);
    // A hidden or minimised window stops the animation clock and the second clocks.
    followWindowPresence(presence);
    if (hidden)
        presence.hiddenByProgram();
    presence.watch();
    // Until a tray runs, the close button quits.
    closeButtonQuits(presence, manager, quit);
}

QCoro::Task<> syncWindowChrome(ThemeController *themes, WindowManagerPort *manager)
{
    auto last = std::make_shared<std::optional<Brightness>>();
    auto apply = [themes, manager, last] {
        const Brightness now = themes->palette().brightness;
        if (*last == now)
            return;
        try {
            manager->setAppearance(appearanceOf(now));
            *last = now;
        } catch (...) {
            // not remembered: the next theme change tries again
        }
    };
    QObject::connect(themes, &ThemeController::changed, themes, apply);
    apply();
    co_return;
}

QCoro::Task<> initDesktop(QStringList arguments, ThemeController *themes, DesktopParts parts)
{
    trayAttempt().tried = false; // whoever waits already goes on waiting for this attempt
    MacBridge &bridge = parts.bridge ? *parts.bridge : MacBridge::shared();
    DesktopPresence &presence = parts.presence ? *parts.presence : DesktopPresence::shared();
    WindowManagerPort *manager = parts.manager;

    const bool hidden = TrayController::startHiddenFrom(arguments);
    watchWindow(presence, manager, hidden, parts.quit);

    auto listening = bridge.listen();
    co_await listening;
    auto language = bridge.setLanguage(appLanguage());
    co_await language;
    auto acceleration = bridge.videoAcceleration();
    setVideoAcceleration(co_await acceleration);

    // The window steps end at their first failure; the tray starts whatever the window did.
    try {
        if (!manager)
            throw std::runtime_error("no window manager");
        if (themes) {
            auto chrome = syncWindowChrome(themes, manager);
            co_await chrome;
        }
        const QSize size = fitWindowSize(parts.screenSize ? parts.screenSize() : _screen());
        // "DOZ Chat", or the unread total when the state showed one while the host was answering.
        manager->readyToShow(WindowOptions{size, kWindowMinimumSize, shownUnreadTitle(), true});
        videoFullScreenThrough(manager);
        if (!hidden) {
            manager->showWindow();
            presence.shown();
            manager->focusWindow();
        }
    } catch (...) {
    }

    auto starting = startTray(
        TrayStart{parts.tray, manager, &presence, &bridge, std::move(parts.trayStore), parts.quit});
    TrayController *tray = co_await starting;
    if (!tray) {
        closeButtonQuits(presence, manager, parts.quit);
        // A start in the tray without a tray would leave the user with nothing to click.
        if (hidden)
            bringWindowForward(manager, presence);
    }
    trayAttempted();
}

void listenDesktop(QObject *context, std::shared_ptr<DesktopRequests> requests, MacBridge *own)
{
    MacBridge &bridge = own ? *own : MacBridge::shared();
    QObject::connect(&bridge, &MacBridge::settingsRequested, context, [requests] { requests->openSettings(); });
    QObject::connect(&bridge, &MacBridge::chatRequested, context,
                     [requests](qint64 chatId) { requests->openChat(chatId); });
    QObject::connect(&bridge, &MacBridge::replied, context,
                     [requests](qint64 chatId, const QString &text) { requests->reply(chatId, text); });
    // The click and the replies held until now come at once, in the order they came.
    bridge.deliverHeld();
}

void afterFirstFrame()
{
    FrameClock::instance().afterFrame([] {
        afterTrayAttempt([] {
            if (TrayController *tray = TrayController::running())
                detach(tray->takeEarlierChoices(), "earlier tray choices");
        });
    });
}

void whenTrayRuns(std::function<void(TrayController &tray)> then)
{
    if (TrayController *tray = TrayController::running()) {
        then(*tray);
        return;
    }
    afterTrayAttempt([then = std::move(then)] {
        if (TrayController *tray = TrayController::running())
            then(*tray);
    });
}

void bringToFront()
{
    DesktopPresence &presence = DesktopPresence::shared();
    bringWindowForward(presence.windowManager(), presence);
}

} // namespace doz
