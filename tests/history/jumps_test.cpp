// The hand-over of a jump to the screen that opens a chat, and the screens registered per chat.

#include "history/history_fixture.h"

#include "state/home_state.h"

namespace doz::test {
namespace {

// Checks who may consume each hand-over made before a chat's screen is ready. A jump recorded for
// the opening and the highlight words are lost on a take for another chat, while the pending jump
// from the home state waits for its own chat. Screens register a probe, which is asked again on
// each query.
TEST_F(HistoryTest, ARecordedJumpIsHonouredForTenSecondsAndTakenOnce)
{
    signIn();
    // The limit is inclusive: at 10,000 ms message 77 is still handed over, at 10,001 ms nothing
    // is. Each round records a new jump, so time advanced in the earlier round does not count.
    const struct {
        qint64 after;
        std::optional<qint64> taken;
    } cases[] = {{10'000, 77}, {10'001, std::nullopt}};
    for (const auto &c : cases) {
        chats().jumpWhenOpened(kChat, 77);
        clock.advance(c.after);
        EXPECT_EQ(chats().takeJump(kChat), c.taken) << c.after;
        EXPECT_FALSE(chats().jumpWaiting()) << "cleared either way";
    }

    chats().jumpWhenOpened(kChat, 77);
    EXPECT_EQ(chats().takeJump(6), std::nullopt);
    EXPECT_FALSE(chats().jumpWaiting()) << "another chat's take clears it too";
    chats().jumpWhenOpened(kChat, 77);
    chats().dropJump(6);
    EXPECT_TRUE(chats().jumpWaiting()) << "dropped only for its own chat";
}

TEST_F(HistoryTest, TheOpenHighlightAndThePendingJumpGoToTheirOwnChat)
{
    signIn();
    chats().openAtMessage(kChat, 40, {"xin", "chào"});
    EXPECT_TRUE(chats().takeOpenHighlight(6).isEmpty());
    EXPECT_TRUE(chats().takeOpenHighlight(kChat).isEmpty()) << "the other chat's take cleared the words";
    chats().openAtMessage(kChat, 40, {"xin"});
    EXPECT_EQ(chats().takeOpenHighlight(kChat), QStringList{"xin"});
    EXPECT_EQ(chats().takeJump(kChat), 40);

    state->home().requestOpen(6, 9);
    EXPECT_EQ(chats().takePendingJump(kChat), std::nullopt);
    EXPECT_EQ(chats().takePendingJump(6), 9) << "another chat's take left it";
    EXPECT_EQ(chats().takePendingJump(6), std::nullopt);
}

TEST_F(HistoryTest, ScreensOfAChatAreProbedUntilTheyUnregister)
{
    // Captured by reference, so flipping it changes the first screen's answer without registering
    // again.
    bool seen = false;
    const auto first = chats().chatOnScreen(kChat, [&] { return seen; });
    const auto second = chats().chatOnScreen(kChat, [] { return false; });
    EXPECT_TRUE(chats().hasOpenChat(kChat));
    EXPECT_FALSE(chats().isViewing(kChat));
    seen = true;
    EXPECT_TRUE(chats().isViewing(kChat));
    first();
    // The second screen remains and its probe says false: open, but not viewed.
    EXPECT_FALSE(chats().isViewing(kChat));
    EXPECT_TRUE(chats().hasOpenChat(kChat));
    second();
    EXPECT_FALSE(chats().hasOpenChat(kChat));
}

} // namespace
} // namespace doz::test
