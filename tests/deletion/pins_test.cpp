// The pins of a chat against the stand-in: loading the pin bar, pushes that overtake a load, a
// chat without pins, a stalled load, and pinning and unpinning.

#include "deletion/deletion_fixture.h"

#include "api/api_exception.h"
#include "base/detach.h"
#include "state/live_events.h"
#include "state/plans_state.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QString kBar = QStringLiteral("/api/v1/chats/5/pinbar");

QList<qint64> pinnedIds(const std::optional<PinSnapshot> &snapshot)
{
    QList<qint64> ids;
    if (snapshot) {
        for (const PinEntry &pin : snapshot->pins)
            ids << pin.messageId;
    }
    return ids;
}

TEST_F(DeletionTest, APinBarAnswerAfterAPinsFrameIsIgnored)
{
    ready();
    deletions.pin(kChat, 100);
    server.replace("GET", kBar).stall(Reply::json(200, deletions.pinBar(kChat)));
    detach(chats().loadPinBar(kChat), "pin bar");
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 1));
    live().onEvent(QJsonObject{{"type", "pins"},
                               {"bot_id", kChat},
                               {"total", 1},
                               {"pins", QJsonArray{QJsonObject{{"message_id", 7}, {"pinned_at", 1.5}}}}});
    server.release();
    settle();
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{7});
}

TEST_F(DeletionTest, AChatWithoutPinsHidesThemUntilALoadShowsThem)
{
    ready();
    deletions.withoutPins.insert(kChat);
    await(chats().loadPinBar(kChat));
    EXPECT_TRUE(chats().pinsHidden(kChat));
    EXPECT_FALSE(chats().pinSnapshot(kChat));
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
    clock.advance(16'000);
    ASSERT_TRUE(spinUntil([&] { return chats().pinBarFailed(kChat); }));
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{100});
    EXPECT_FALSE(chats().pinsHidden(kChat));
}

TEST_F(DeletionTest, PinningSendsRememberOnlyWhenGivenAndReloadsTheBar)
{
    ready();
    // The open loads the bar once; its request can land late on a busy machine.
    ASSERT_TRUE(server.waitForRequests("GET", kBar, 1));
    const auto opened = server.requests("GET", kBar).size();
    await(chats().pinMessage(kChat, 100));
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/pins/100").value(0).json().toObject(), QJsonObject());
    await(chats().pinMessage(kChat, 102, true));
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/pins/102").value(0).json().toObject(),
              (QJsonObject{{"remember", true}}));
    EXPECT_EQ(server.requests("GET", kBar).size(), opened + 2);
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), (QList<qint64>{102, 100}));
    EXPECT_TRUE(chats().pinSnapshot(kChat)->entry(102)->remember);

    const PinPage remembered = await(chats().pinPage(kChat, 0, true));
    ASSERT_EQ(remembered.pins.size(), 1);
    EXPECT_EQ(remembered.pins[0].message.id, 102);

    await(chats().unpinMessage(kChat, 100));
    EXPECT_EQ(pinnedIds(chats().pinSnapshot(kChat)), QList<qint64>{102});
    EXPECT_EQ(await(chats().unpinAll(kChat)), 1);
    EXPECT_TRUE(pinnedIds(chats().pinSnapshot(kChat)).isEmpty());

    // A refused pin is thrown and reloads nothing.
    const auto bars = server.requests("GET", kBar).size();
    EXPECT_THROW(await(chats().pinMessage(kChat, 999)), ApiException);
    EXPECT_EQ(server.requests("GET", kBar).size(), bars);
}

} // namespace
} // namespace doz::test
