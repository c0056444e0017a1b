// The bot info page: a progress ring until the book knows the bot, what it shows then, and
// blocking from it (the page closes; a cancelled confirmation keeps it). Pictures for review.

#include "people/ui/privacy_fixture.h"

#include "base/detach.h"
#include "bots/ui/bot_info.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "widgets/copy_chip.h"
#include "widgets/panel.h"

#include <QLabel>
#include <QPointer>

namespace doz::test {
namespace bot_info_test {

constexpr qint64 kBot = 300;

class BotInfoTest : public PrivacyTest {
protected:
    void SetUp() override
    {
        PrivacyTest::SetUp();
        people.addBot({{"id", kBot}, {"username", "tro_ly"}, {"name", "Trợ lý"}});
    }
    void know()
    {
        BotInfo bot;
        bot.id = kBot;
        bot.username = "tro_ly";
        bot.storedName = "Trợ lý";
        bot.description = "Trả lời câu hỏi và tóm tắt tài liệu.";
        // The record goes straight into the chats state, without a request, so the test decides
        // the moment at which the page learns of the bot.
        state->chatsState().learnPartner(bot);
        pump();
    }
    // Shows the page in a panel over the window, as the conversation's info action does.
    QPointer<BotInfoScreen> open()
    {
        auto *s = state.get();
        // The coroutine waits on the panel while the test goes on. The window and the state come
        // in as parameters because a coroutine keeps its parameters in its own frame, whereas
        // captures of this temporary lambda would dangle after the first suspension.
        detach(
            [](QWidget *context, AppState *s) -> QCoro::Task<> {
                auto shown = showPanel(context, [s](bool inPanel) { return new BotInfoScreen(*s, kBot, inPanel); });
                co_await shown;
            }(window.get(), s),
            "bot info test");
        // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller
        // asserts the returned pointer instead.
        EXPECT_TRUE(spinUntil([&] { return window->findChild<BotInfoScreen *>() != nullptr; }));
        pump();
        return window->findChild<BotInfoScreen *>();
    }
    // A closed page may be deleted already, which empties the QPointer, or just hidden; both
    // count.
    static bool gone(const QPointer<BotInfoScreen> &screen) { return !screen || !screen->isVisible(); }
};

TEST_F(BotInfoTest, ARingUntilTheBookKnowsTheBot)
{
    auto *screen = place(new BotInfoScreen(*state, kBot));
    EXPECT_TRUE(spinUntil([&] { return shown("bot-info-loading"); }));
    EXPECT_FALSE(find("bot-info-name"));
    know();
    EXPECT_TRUE(spinUntil([&] { return shown("bot-info-name"); }));
    EXPECT_FALSE(shown("bot-info-loading"));
    EXPECT_EQ(find<QLabel>("bot-info-name")->text(), "Trợ lý");
    EXPECT_TRUE(find<CopyChip>("bot-info-username"));
    EXPECT_EQ(find<QLabel>("bot-info-description")->text(), "Trả lời câu hỏi và tóm tắt tài liệu.");
    EXPECT_EQ(find<QAbstractButton>("bot-block")->text(), "Chặn bot");
    ASSERT_TRUE(find<QAbstractButton>("bot-info-avatar"));

    // Another partner's record leaves the page as it is.
    const QPointer<QLabel> name = find<QLabel>("bot-info-name");
    BotInfo other;
    other.id = kBot + 1;
    other.storedName = "Khác";
    state->chatsState().learnPartner(other);
    pump();
    // The same label object must still be there: a rebuilt page would have a new one, even if its
    // text were equal.
    EXPECT_EQ(find<QLabel>("bot-info-name"), name.data());
    review("bot-info", "profiles");
    delete screen;
}

TEST_F(BotInfoTest, BlockingClosesThePageACancelKeepsIt)
{
    know();
    QPointer<BotInfoScreen> screen = open();
    ASSERT_TRUE(screen);
    tap("bot-block");
    ASSERT_TRUE(spinUntil([&] { return shown("confirm-cancel"); }));
    tap("confirm-cancel");
    // Gives a close the chance to happen before the page is checked, so that a pending one does
    // not pass unnoticed.
    pump();
    EXPECT_FALSE(gone(screen));
    EXPECT_TRUE(server.requests("PUT", "/api/v1/blocks/300").isEmpty());

    tap("bot-block");
    ASSERT_TRUE(spinUntil([&] { return shown("confirm-ok"); }));
    tap("confirm-ok");
    ASSERT_TRUE(spinUntil([&] { return gone(screen); }));
    // Counted over the whole test, so the cancelled attempt must have added nothing.
    EXPECT_EQ(server.requests("PUT", "/api/v1/blocks/300").size(), 1);
    EXPECT_TRUE(state->blocks().isBlocked(kBot));
}

} // namespace bot_info_test
} // namespace doz::test
