// A bot's answer options as cards under its painted row: the list the server appended goes from
// the text while they show, the option buttons give way to them, the cards keep to the width a
// bubble may take (at most 470 from a wide window), a tap stages the option, the source line
// opens the explanation, and once later messages came only a known pick brings them back.

#include "conversation/ui/row_fixture.h"

#include "choices/ui/choice_panel.h"
#include "messages/ui/message_row_text.h"
#include "state/chats_state.h"

#include <QWidget>

namespace doz::test {
namespace {

class RowChoicesTest : public RowTest {
protected:
    ChatMessage asking()
    {
        ChatMessage m = fixtureMessage(kRowBot, 40, true, "Nhắc việc nào trước?\n\n1. Báo cáo\n2. ⭐ Gọi Lan");
        ChoiceInfo choice;
        choice.options = {ChoiceOption{"clpick:a", "Báo cáo"}, ChoiceOption{"clpick:b", "Gọi Lan"}};
        choice.recommended = 1;
        choice.state = "scored";
        choice.scores = QList<int>{35, 65};
        choice.listed = true;
        m.choice = choice;
        m.buttons = {{ChatButton{"Báo cáo", QString("clpick:a"), {}}},
                     {ChatButton{"Gọi Lan", QString("clpick:b"), {}}},
                     {ChatButton{"Xem lịch", QString("lich"), {}}}};
        return m;
    }
    const MessageElement &shownWithLater(const ChatMessage &message, const QList<ChatMessage> &later, int width = 500)
    {
        QList<ChatMessage> window{message};
        window += later;
        state->chatsState().putWindow(kRowBot, window, true);
        return show({message}, width);
    }
};

TEST_F(RowChoicesTest, CardsStandForTheOptionButtonsAndTheAppendedList)
{
    const MessageElement &element = show({asking()});
    ASSERT_TRUE(element.choiceCards());
    ASSERT_TRUE(element.choicePanel());
    EXPECT_EQ(element.text(), "Nhắc việc nào trước?");
    EXPECT_EQ(element.buttonAt(0).text, "Xem lịch") << "only the button that answers no option stays";
    EXPECT_TRUE(element.buttonAt(1).text.isEmpty());
    const QRect cards = element.choiceRect();
    EXPECT_GT(cards.top(), element.bubbleRect().bottom());
    EXPECT_EQ(cards.left(), element.bubbleRect().left()) << "on the bot's side";
    EXPECT_GT(element.height(), cards.bottom());
    EXPECT_EQ(element.hitTest(cards.topLeft() + QPoint(20, 20)).part, RowHit::Part::choice);

    // A tap on the second card stages its button with the composer.
    const QRect second = element.choicePanel()->cardRect(1).translated(cards.topLeft());
    painterOf(kRowBot).tap(shown, second.center(), Qt::LeftButton);
    EXPECT_EQ(actions->choices.last(), (std::pair<qint64, QString>{40, "clpick:b"}));

    // The source line opens the explanation over the window.
    const QRect source = element.choicePanel()->sourceRect().translated(cards.topLeft());
    painterOf(kRowBot).tap(shown, source.center(), Qt::LeftButton);
    EXPECT_TRUE(shownViewport().findChild<QWidget *>("choice-info-sheet"));
}

TEST_F(RowChoicesTest, BesideTheCardsTheExplanationLeavesTheirPercentagesInView)
{
    shownViewport().resize(1280, 800);
    const MessageElement &element = show({asking()}, 700);
    paintShown(DozPalette::dark()); // the row's place in the window, as the screen records it
    const QRect cards = element.choiceRect();
    const QRect source = element.choicePanel()->sourceRect().translated(cards.topLeft());
    ASSERT_LT(source.right(), cards.right() - 100) << "the line is shorter than the cards";
    painterOf(kRowBot).tap(shown, source.center(), Qt::LeftButton);
    QWidget *frame = shownViewport().findChild<QWidget *>("choice-info-frame");
    ASSERT_TRUE(frame);
    EXPECT_FALSE(shownViewport().findChild<QWidget *>("choice-info-ok")) << "beside the line, not a sheet";
    EXPECT_GE(frame->geometry().left(), cards.right() + 14);
    EXPECT_FALSE(frame->geometry().intersects(cards));
}

TEST_F(RowChoicesTest, TheCardsTakeABubblesWidthAndAtMost470FromAWideWindow)
{
    for (const auto &[window, widest] : {std::pair{560, 481}, std::pair{800, 470}}) {
        shownViewport().resize(window, 700);
        const MessageElement &element = show({asking()}, 700);
        EXPECT_EQ(element.choicePanel()->config().maxWidth, widest) << window;
        EXPECT_EQ(element.choiceRect().width(), widest) << window;
    }
}

TEST_F(RowChoicesTest, AfterLaterMessagesOnlyAKnownPickBringsTheCards)
{
    const ChatMessage message = asking();
    ChatMessage bot = fixtureMessage(kRowBot, 41, true, "Còn gì nữa không?");
    const MessageElement &unanswered = shownWithLater(message, {bot});
    EXPECT_FALSE(unanswered.choiceCards());
    EXPECT_TRUE(unanswered.partRect(RowHit::Part::button).isEmpty()) << "no inline buttons either";
    EXPECT_EQ(unanswered.text(), message.text) << "without cards the list stays in the text";

    const MessageElement &answered = shownWithLater(message, {bot, fixtureMessage(kRowBot, 42, false, "Gọi Lan")});
    ASSERT_TRUE(answered.choiceCards());
    EXPECT_EQ(answered.choicePanel()->pick(), 1) << "read back from the reply";
    EXPECT_FALSE(answered.choicePanel()->tappable(0));
}

} // namespace
} // namespace doz::test
