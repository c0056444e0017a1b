// What the window layer tells the data side of the application's lifecycle: a window hidden to the
// tray or minimised leaves the foreground whatever the application's own state says.

#include "desktop/desktop_presence.h"
#include "main.h"
#include "net/lifecycle_events.h"

#include <gtest/gtest.h>

namespace doz::test {

// These tests check the mapping from window presence and Qt application state to one
// LifecycleState, first as a plain function and then as a live feed. lifecycleOf is tried on a
// table of pairs; feedLifecycle then joins a DesktopPresence to a LifecycleEvents source, and
// window events have to come out as changes of its current value.
TEST(LifecycleFeed, AHiddenOrMinimisedWindowIsPausedElseTheApplicationStateDecides)
{
    enum Window { shown, minimised, hidden };
    struct Case {
        Window window;
        Qt::ApplicationState application;
        LifecycleState expected;
    };
    const Case cases[] = {
        {shown, Qt::ApplicationActive, LifecycleState::resumed},
        {shown, Qt::ApplicationInactive, LifecycleState::inactive},
        {shown, Qt::ApplicationHidden, LifecycleState::hidden},
        {shown, Qt::ApplicationSuspended, LifecycleState::paused},
        {minimised, Qt::ApplicationActive, LifecycleState::paused},
        {hidden, Qt::ApplicationActive, LifecycleState::paused},
    };
    for (const Case &c : cases) {
        // Names the failing row by number: minimised (1) with ApplicationActive (4) gives 14.
        SCOPED_TRACE(int(c.window) * 10 + int(c.application));
        DesktopPresence presence;
        if (c.window == minimised)
            presence.onWindowMinimize();
        else if (c.window == hidden)
            presence.hiddenByProgram();
        EXPECT_EQ(lifecycleOf(presence, c.application), c.expected);
    }
}

TEST(LifecycleFeed, MinimisingAndRestoringTheWindowReachTheSource)
{
    DesktopPresence presence;
    LifecycleEvents events;
    QList<LifecycleState> heard;
    // Connected before feedLifecycle, so the first value the feed sets is heard too. That makes
    // three in the end: the start, the minimise and the restore.
    QObject::connect(&events, &LifecycleEvents::changed, [&](LifecycleState state) { heard.append(state); });
    feedLifecycle(presence, events);
    ASSERT_TRUE(events.current());
    // The test's own application may be active or not, so the exact state is left open and just
    // paused is ruled out.
    EXPECT_NE(*events.current(), LifecycleState::paused);
    presence.onWindowMinimize();
    EXPECT_EQ(events.current(), LifecycleState::paused);
    presence.onWindowRestore();
    EXPECT_NE(events.current(), LifecycleState::paused);
    EXPECT_EQ(heard.size(), 3);
}

} // namespace doz::test
