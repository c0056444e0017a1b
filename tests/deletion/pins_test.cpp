// The pins of a chat against the stand-in: loading the pin bar, pushes that overtake a load, a
// chat without pins, a stalled load, a failed load taken up again when its server is back, the plan
// that the first open after a start brings beside the pins kept on the device, and pinning and
// unpinning.

#include "deletion/deletion_fixture.h"
#include "deletion/pin_restart_fixture.h"

#include "api/api_exception.h"
#include "base/detach.h"
#include "models/plan.h"
#include "state/origins_state.h"
#include "state/live_events.h"
#include "state/plans_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace doz::test {
namespace {

const QString kBar = QStringLiteral("/api/v1/chats/5/pinbar");

// Keeps the snapshot's order. No snapshot and a snapshot without pins both give an empty list, so
// a test that needs the difference has to look at the snapshot itself.
QList<qint64> pinnedIds(const std::optional<PinSnapshot> &snapshot)
{
    QList<qint64> ids;
    if (snapshot) {
        for (const PinEntry &pin : snapshot->pins)
            ids << pin.messageId;
    }
    return ids;
}

// A pins frame is newer than the answer to a load that was already on its way, so the late answer
// must not overwrite it.
TEST_F(DeletionTest, APinBarAnswerAfterAPinsFrameIsIgnored)
{
    ready();
    deletions.pin(kChat, 100);
    // The body is built now and holds pin 100; the frame below names 7, so the ids at the end tell
    // which of the two won.
    server.replace("GET", kBar).stall(Reply::json(200, deletions.pinBar(kChat)));
    detach(chats().loadPinBar(kChat), "pin bar");
    // The frame must not be sent before the request is out, or the load would simply be the newer
    // of the two.
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 1));
    live().onEvent(QJsonObject{{"type", "pins"},
                               {"bot_id", kChat},
                               {"total", 1},
                               {"pins", QJsonArray{QJsonObject{{"message_id", 7}, {"pinned_at", 1.5}}}}});
    server.release();
    settle();
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{7});
}

// A chat without pins is an answer and not a failure: the pins are hidden and the snapshot
// dropped, until a later load brings one back.
TEST_F(DeletionTest, AChatWithoutPinsHidesThemUntilALoadShowsThem)
{
    ready();
    deletions.withoutPins.insert(kChat);
    await(chats().loadPinBar(kChat));
    EXPECT_TRUE(chats().pinsHidden(kChat));
    EXPECT_FALSE(chats().pinSnapshot(kChat));
    // Known but null means that the chat is known to have no plan, which differs from a plan never
    // asked for.
    EXPECT_TRUE(state->plans().knowsPlan(kChat) && !state->plans().plan(kChat)) << "its plan is cleared";
    EXPECT_EQ(state->plans().hiddenAt(kChat), 0);

    deletions.withoutPins.clear();
    deletions.pin(kChat, 100, true);
    await(chats().loadPinBar(kChat));
    EXPECT_FALSE(chats().pinsHidden(kChat));
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{100});
    EXPECT_EQ(chats().pinSnapshot(kChat)->rememberCount, 1);
}

TEST_F(DeletionTest, AStalledPinBarFailsAndKeepsWhatWasShown)
{
    ready();
    deletions.pin(kChat, 100);
    await(chats().loadPinBar(kChat));
    server.replace("GET", kBar).stall();
    detach(chats().loadPinBar(kChat), "pin bar");
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 2));
    // Moves the test clock past the time the load is given, so the held request fails without real
    // waiting.
    clock.advance(16'000);
    ASSERT_TRUE(spinUntil([&] { return chats().pinBarFailed(kChat); }));
    // A failed load says nothing about the pins, so the earlier snapshot stays and the chat is not
    // taken for one without pins.
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{100});
    EXPECT_FALSE(chats().pinsHidden(kChat));
}

TEST_F(DeletionTest, PinningSendsRememberOnlyWhenGivenAndReloadsTheBar)
{
    ready();
    // The open loads the bar once; its request can land late on a busy machine.
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 1));
    // The open's own load is part of this count, so each later check compares against it and not
    // against zero.
    const auto opened = server.requests("GET", kBar).size();
    await(chats().pinMessage(kChat, 100));
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/pins/100").value(0).json().toObject(), QJsonObject());
    await(chats().pinMessage(kChat, 102, true));
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/pins/102").value(0).json().toObject(),
              (QJsonObject{{"remember", true}}));
    // Each of the two pins reloads the bar once.
    EXPECT_EQ(server.requests("GET", kBar).size(), opened + 2);
    // The pin made last stands first.
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), (QList<qint64>{102, 100}));
    EXPECT_TRUE(chats().pinSnapshot(kChat)->entry(102)->remember);

    // The last argument narrows the page to remembered pins: 100 is pinned too but is left out.
    const PinPage remembered = await(chats().pinPage(kChat, 0, true));
    ASSERT_EQ(remembered.pins.size(), 1);
    EXPECT_EQ(remembered.pins[0].message.id, 102);

    await(chats().unpinMessage(kChat, 100));
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{102});
    // Returns how many were removed; 100 is already unpinned, so only 102 is left to count.
    EXPECT_EQ(await(chats().unpinAll(kChat)), 1);
    EXPECT_TRUE(pinnedIds(chats().pinSnapshot(kChat)).isEmpty());

    // A refused pin is thrown and reloads nothing.
    const auto bars = server.requests("GET", kBar).size();
    // The seeded history ends at 120, so the server refuses 999.
    EXPECT_THROW(await(chats().pinMessage(kChat, 999)), ApiException);
    EXPECT_EQ(server.requests("GET", kBar).size(), bars);
}

// A failed bar is loaded again on the events that bring its own server back within reach, and not
// when the socket of some other origin comes up.
TEST_F(DeletionTest, AFailedPinBarLoadsAgainWhenItsServerIsWithinReach)
{
    ready();
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 1));
    deletions.pin(kChat, 100);
    const struct {
        const char *name;
        std::function<void()> event;
        bool loads;
    } cases[] = {
        {"the own socket came up",
         [this] {
             // Down first, so that the next call is a real change from down to up.
             state->origins().onOriginSocket(false);
             state->origins().onOriginSocket(true);
         },
         true},
        {"another origin's socket came up",
         [this] { emit state->origins().socketCameUp(QStringLiteral("http://127.0.0.1:1")); }, false},
        {"the network came back", [this] { state->origins()._networkCameBack(); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round builds the failure anew, because a round that loads clears it.
        server.replace("GET", kBar).reset();
        await(chats().loadPinBar(kChat));
        ASSERT_TRUE(chats().pinBarFailed(kChat));
        // The good answer is in place before the event, so any load the event starts would succeed
        // and show.
        server.replace("GET", kBar).json(200, deletions.pinBar(kChat));
        // Counted after the failed load, which leaves only the requests that the event causes.
        const auto asked = server.requests("GET", kBar).size();
        c.event();
        if (c.loads) {
            ASSERT_TRUE(spinUntil([&] { return !chats().pinBarFailed(kChat); }));
            EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{100});
        } else {
            // Gives an unwanted load the time to go out before the count is compared.
            settle();
            EXPECT_TRUE(chats().pinBarFailed(kChat));
            EXPECT_EQ(server.requests("GET", kBar).size(), asked);
        }
    }
}

// After a start the stored pins are there but the plan is not, since plans live in memory only.
// Having pins must therefore not keep the first open from asking for the bar, which also carries
// the plan.
TEST_F(PinRestartTest, AfterAStartTheFirstOpenBringsThePlanBackBesideTheStoredPins)
{
    firstRun();
    // Copied out, because the restart destroys the state that owns the plan.
    const QString planId = state->plans().plan(kChat)->planId;
    restart(false);
    ASSERT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{kPinned}) << "the pins kept on the device";
    ASSERT_FALSE(state->plans().plan(kChat)) << "plans are not kept";

    const int pages = historyRequests();
    const qint64 opened = clock.nowMs();
    await(chats().openChat(kChat));
    EXPECT_EQ(historyRequests(), pages) << "the window came from the device store";
    ASSERT_TRUE(spinUntil([&] { return state->plans().plan(kChat) != nullptr; }));
    EXPECT_EQ(clock.nowMs(), opened) << "no timer stood between the open and the plan";
    EXPECT_EQ(state->plans().plan(kChat)->planId, planId);
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{kPinned});

    // Pins and plan known: another open asks for neither.
    settle();
    const auto bars = server.requests("GET", kBar).size();
    // With both known the bar has nothing to add, so the count of requests has to stand still.
    await(chats().openChat(kChat));
    settle();
    EXPECT_EQ(server.requests("GET", kBar).size(), bars);
}

} // namespace
} // namespace doz::test
