#include "desktop/mac_bridge.h"
#include "desktop/desktop_presence.h"
#include "support/test_helpers.h"

#include <stdexcept>

using namespace doz;

namespace {

struct Presence {
    MacBridge bridge; // its "reopen" is the host's
    DesktopPresence presence;
    int reports = 0;
    QList<bool> activeAtReport;
    QList<bool> paced;
    Presence()
    {
        presence.setBridge(&bridge);
        QObject::connect(&presence, &DesktopPresence::visibilityTold, [this](bool visible) { paced.append(visible); });
        QObject::connect(&presence, &DesktopPresence::activityChanged, [this] {
            ++reports;
            activeAtReport.append(presence.active());
        });
        presence.watchPageActivity();
        paced.clear();
    }
};

TEST(DesktopPresence, BlurThenFocusReportsTwiceAndARepeatNever)
{
    Presence p;
    EXPECT_TRUE(p.presence.active());
    p.presence.onWindowBlur();
    p.presence.onWindowBlur();
    p.presence.onWindowFocus();
    EXPECT_EQ(p.reports, 2);
    EXPECT_EQ(p.activeAtReport, QList<bool>({false, true}));
    EXPECT_EQ(p.paced, QList<bool>({true, true})); // told with every change; the window stayed visible
}

TEST(DesktopPresence, MinimiseAndRestoreToggleThePacedClock)
{
    Presence p;
    p.presence.onWindowMinimize();
    EXPECT_FALSE(p.presence.visible());
    EXPECT_FALSE(p.presence.active());
    p.presence.onWindowRestore();
    EXPECT_TRUE(p.presence.visible());
    EXPECT_EQ(p.reports, 2);
    EXPECT_EQ(p.paced, QList<bool>({false, true}));
}

TEST(DesktopPresence, FocusOnAHiddenWindowClearsHidden)
{
    Presence p;
    p.presence.onWindowEvent("hide");
    EXPECT_TRUE(p.presence.hidden());
    EXPECT_FALSE(p.presence.focused());
    p.presence.onWindowFocus();
    EXPECT_FALSE(p.presence.hidden());
    EXPECT_TRUE(p.presence.active());
}

TEST(DesktopPresence, HostReopenShowsAWindowHiddenInTheTray)
{
    Presence p;
    p.presence.hiddenByProgram();
    p.presence.onWindowMinimize();
    emit p.bridge.reopenRequested(); // watch() made "reopen" call shown()
    EXPECT_FALSE(p.presence.hidden());
    EXPECT_FALSE(p.presence.minimised());
    EXPECT_FALSE(p.presence.focused()); // focus follows with the next focus event
}

TEST(DesktopPresence, RegistrationFailureIsRetriedLater)
{
    struct Manager : WindowManagerPort {
        int attempts = 0;
        void addWindowListener(WindowListener *) override
        {
            if (++attempts == 1)
                throw std::runtime_error("no window manager yet");
        }
        bool isFocused() const override { return true; }
    } manager;
    DesktopPresence presence;
    presence.setWindowManager(&manager);
    presence.listenToWindow();
    EXPECT_FALSE(presence.registered());
    presence.listenToWindow();
    presence.listenToWindow();
    EXPECT_TRUE(presence.registered());
    EXPECT_EQ(manager.attempts, 2);
}

TEST(DesktopPresence, DefaultRegistrationAddsItselfToTheWindowManager)
{
    struct Manager : WindowManagerPort {
        QList<WindowListener *> listeners;
        void addWindowListener(WindowListener *l) override { listeners.append(l); }
        bool isFocused() const override { return false; }
    } manager;
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    presence.listenToWindow();
    EXPECT_FALSE(presence.registered()); // no manager yet
    presence.setWindowManager(&manager);
    int reports = 0;
    QObject::connect(&presence, &DesktopPresence::activityChanged, [&reports] { ++reports; });
    presence.watchPageActivity();
    EXPECT_TRUE(presence.registered());
    EXPECT_EQ(manager.listeners, QList<WindowListener *>({&presence}));
    // The window manager said the window has no focus.
    EXPECT_FALSE(presence.active());
    EXPECT_EQ(reports, 1);
}

TEST(DesktopPresence, CloseRunsTheHandlerOnlyWhenOneIsSet)
{
    DesktopPresence presence;
    EXPECT_FALSE(presence.onWindowClose());
    int asked = 0;
    presence.closeWindowThrough([&asked]() -> QCoro::Task<bool> {
        ++asked;
        co_return true;
    });
    EXPECT_TRUE(presence.onWindowClose());
    EXPECT_EQ(asked, 1);
    presence.clearCloseHandler();
    EXPECT_FALSE(presence.onWindowClose());
}

} // namespace
