// The marks of message rows through the real bubble: delivery ticks, pins, the flash outline
// and the started pill.
#include "bubble_fixture.h"

#include "appearance/start_colors.h"
#include "avatars/ui/avatar.h"
#include "conversation/ui/marks.h"
#include "conversation/ui/reply_quote.h"

#include <QAccessible>
#include <QDir>
#include <QGraphicsOpacityEffect>

namespace doz::test {
namespace {

// Renders message marks in real widgets and checks them by pixel colour, geometry, text and
// accessibility data. The fixture builds on the bubble fixture and installs the marks after the
// base set-up, so bubbles shown by the tests carry them. The flash test samples the same border
// pixel before, during and after a flash, while the pill test compares a mark without a partner to
// one with a partner and a pending message.
class MarksTest : public BubbleTest {
protected:
    void SetUp() override
    {
        BubbleTest::SetUp();
        installMessageMarks();
    }

    SentTicks *ticksOf(qint64 chat, bool read, bool groupFiles = false)
    {
        Account me = account(kSelf);
        me.features.groupFiles = groupFiles;
        state->setUser(me);
        BubbleInputs in = inputs({message(chat, 40 + int(windows.size()), false, QStringLiteral("chào"))});
        in.read = read;
        return show(std::move(in)).findChild<SentTicks *>("sent-ticks");
    }

    // The bot chat's partner as the chat list knows it.
    BotInfo botPartner() const
    {
        // Searches the chats held in the state; if the bot is not listed, an empty BotInfo comes
        // back instead of a failure.
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == kBot)
                return row.chat;
        return BotInfo{};
    }

    // The rightmost column the icon paints.
    static int inkRight(SentTicks *ticks)
    {
        QImage image(ticks->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Without the window background: only the icon's own ink counts.
        ticks->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int right = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qAlpha(image.pixel(x, y)) > 40)
                    right = x;
        return right;
    }
};

TEST_F(MarksTest, TheFlashOutlineIsInvisibleOutsideAFlashAndTealRightAfterAJump)
{
    Bubble &bubble = show(inputs({message(kBot, 60, true, QStringLiteral("nhảy tới đây"))}));
    auto *outline = bubble.findChild<FlashOutline *>("flash-outline");
    ASSERT_TRUE(outline);
    QWidget *frame = bubble.framed();
    // A point on the 2 px border, halfway down the left edge.
    const QPoint edge(1, frame->height() / 2);
    // Taken before the flash starts, because it serves as the lower colour in the blend below and
    // as the colour to return to.
    const QColor fill = frame->grab().toImage().pixelColor(edge);
    EXPECT_EQ(outline->strength(), 0);

    bubble.setFlash(0.7);
    EXPECT_DOUBLE_EQ(outline->strength(), 0.7);
    const QColor flashed = frame->grab().toImage().pixelColor(edge);
    const QColor teal = QColor::fromRgba(DozPalette::current().teal);
    // Expected channel value at strength 0.7: an outline value of 100 over a fill of 200 gives 70
    // + 60 = 130. The tolerance of 4 leaves room for rounding in painting.
    const auto blend = [&](int over, int under) { return 0.7 * over + 0.3 * under; };
    EXPECT_NEAR(flashed.red(), blend(teal.red(), fill.red()), 4);
    EXPECT_NEAR(flashed.green(), blend(teal.green(), fill.green()), 4);
    EXPECT_NEAR(flashed.blue(), blend(teal.blue(), fill.blue()), 4);

    bubble.setFlash(0);
    // No tolerance here: at strength 0 the outline may not leave any trace on the border.
    EXPECT_EQ(frame->grab().toImage().pixelColor(edge), fill);

    // Outside any row flash the strength is 0.
    QWidget loose;
    // Declared after the widget it is given, so it is destroyed first; a Qt parent that went first
    // would try to delete this stack object.
    FlashOutline alone(&loose, CornerRadii{});
    EXPECT_EQ(alone.strength(), 0);
}

TEST_F(MarksTest, TheStartedPillTellsWhoStartedTheChatAndWhen)
{
    ChatMessage start = message(kBot, 1, false, QStringLiteral("/start"));
    auto window = std::make_unique<QWidget>();
    window->resize(500, 200);
    auto *layout = new QVBoxLayout(window.get());
    auto *plain = new StartedMark({std::nullopt, start, std::nullopt});
    layout->addWidget(plain);
    BotInfo partner = botPartner();
    // Set only after the plain mark was built, so the two marks differ in both partner and pending
    // state: full opacity for the first, 0.6 for the second.
    start.pending = true;
    auto *named = new StartedMark({partner, start, std::nullopt});
    layout->addWidget(named);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    EXPECT_EQ(plain->text(), QStringLiteral("Đã bắt đầu trò chuyện · 09:05"));
    EXPECT_EQ(plain->label(), QStringLiteral("Đã bắt đầu trò chuyện lúc 09:05"));
    EXPECT_FALSE(plain->avatar());
    QWidget *text = plain->textView();
    EXPECT_EQ(text->geometry().left(), 14);
    // QRect::right() is left + width - 1, hence the extra -1. In a pill 200 wide, a text 172 wide
    // at 14 has right() 185, and 200 - 185 - 1 = 14, the same margin as on the left.
    EXPECT_EQ(plain->pill()->width() - text->geometry().right() - 1, 14);
    EXPECT_EQ(plain->opacity(), 1.0);
    EXPECT_EQ(plain->pill()->objectName(), QStringLiteral("started-pill"));
    EXPECT_EQ(plain->fade()->objectName(), QStringLiteral("started-fade"));
    // Centred in the row.
    EXPECT_NEAR(plain->fade()->geometry().center().x(), plain->width() / 2, 1);

    EXPECT_EQ(named->label(), QStringLiteral("Bạn đã bắt đầu trò chuyện với Alpha lúc 09:05"));
    EXPECT_EQ(named->text(), QStringLiteral("Bạn đã bắt đầu trò chuyện với Alpha · 09:05"));
    const QList<QTextLayout::FormatRange> names = named->nameFormats();
    ASSERT_EQ(names.size(), 1);
    // The format range is an offset into text(), so cutting that range out must give exactly the
    // partner's name, without the words or the time around it.
    EXPECT_EQ(named->text().mid(names[0].start, names[0].length), QStringLiteral("Alpha"));
    EXPECT_EQ(names[0].format.fontWeight(), 500);
    EXPECT_TRUE(plain->nameFormats().isEmpty());
    ASSERT_TRUE(named->avatar());
    EXPECT_EQ(named->avatar()->diameter(), 22);
    EXPECT_DOUBLE_EQ(named->opacity(), 0.6) << "pending";
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(named);
    EXPECT_EQ(node->text(QAccessible::Name), named->label());
    // With no accessible children, the whole pill is one node read by its label, and the avatar
    // and text are not announced separately.
    EXPECT_EQ(node->childCount(), 0);

    start.pending = false;
    // Updates the existing widget instead of building another, so the opacity has to follow the
    // new inputs.
    named->setInputs({partner, start, std::nullopt});
    EXPECT_DOUBLE_EQ(named->opacity(), 1.0);
    EXPECT_TRUE(named->findChild<FlashOutline *>("flash-outline"));
    // Hands the window to the fixture's list, which keeps it and its marks alive after the test
    // body ends.
    windows.push_back(std::move(window));
}


} // namespace
} // namespace doz::test
