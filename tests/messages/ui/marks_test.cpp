// The marks of message rows: the flash outline of a painted row after a jump, and the started pill.
#include "conversation/ui/row_fixture.h"

#include "appearance/start_colors.h"
#include "avatars/ui/avatar.h"
#include "messages/ui/marks.h"

#include <QAccessible>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

namespace doz::test {
namespace {

// Checks the marks in two ways: a message row is painted into an image whose pixels are compared,
// and the started pill is shown in a real window and asked for its texts, geometry and accessible
// name. paintFlashed paints the row that was shown last, so show has to run before it. The flash
// strength is handed straight to the painter, so no clock is involved. Windows given to the
// fixture's list live until it is torn down.
class MarksTest : public RowTest {
protected:
    // The bot chat's partner as the chat list knows it.
    BotInfo botPartner() const
    {
        // Without a matching row the partner is a default one, whose name would not match the
        // texts expected later.
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == kRowBot)
                return row.chat;
        return BotInfo{};
    }
    // The row last shown, painted on its own with a flash of this strength.
    QImage paintFlashed(double strength)
    {
        // The painter and its element are used unchecked: they exist because the row has just been
        // shown.
        ElementRowPainter &painter = painterOf(shown.messages.first().botId);
        const MessageElement &element = *painter.elementOf(shown.key());
        QImage image(shownWidth, element.height(), QImage::Format_ARGB32);
        // A new image holds undefined pixels, and the row blends with what lies under it, so the
        // chat's background goes in first.
        image.fill(QColor::fromRgba(DozPalette::current().chatBack));
        QPainter p(&image);
        RowPaint paint;
        paint.palette = &DozPalette::current();
        paint.flashOpacity = strength;
        painter.paint(p, QRect(0, 0, image.width(), image.height()), shown, paint);
        return image;
    }
    std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(MarksTest, TheFlashOutlineIsInvisibleOutsideAFlashAndTealRightAfterAJump)
{
    const MessageElement &element = show({fixtureMessage(kRowBot, 60, true, QStringLiteral("nhảy tới đây"))});
    const QRect bubble = element.bubbleRect();
    // A point on the 2 px border, halfway down the left edge.
    const QPoint edge(bubble.left() + 1, bubble.center().y());
    // Strength 0 gives the colour without a flash, the base for the blend below.
    const QColor fill = paintFlashed(0).pixelColor(edge);

    const QColor flashed = paintFlashed(0.7).pixelColor(edge);
    const QColor teal = QColor::fromRgba(DozPalette::current().teal);
    // At strength 0.7 the outline covers seven tenths: teal 0 over a fill of 255 gives 76.5. The
    // tolerance of 4 takes up rounding.
    const auto blend = [&](int over, int under) { return 0.7 * over + 0.3 * under; };
    EXPECT_NEAR(flashed.red(), blend(teal.red(), fill.red()), 4);
    EXPECT_NEAR(flashed.green(), blend(teal.green(), fill.green()), 4);
    EXPECT_NEAR(flashed.blue(), blend(teal.blue(), fill.blue()), 4);

    // Painting without a flash again shows that the flashed painting left nothing behind in the
    // row.
    EXPECT_EQ(paintFlashed(0).pixelColor(edge), fill);

    // Outside any row flash the strength is 0.
    QWidget loose;
    FlashOutline alone(&loose, CornerRadii{});
    EXPECT_EQ(alone.strength(), 0);
}

TEST_F(MarksTest, TheStartedPillTellsWhoStartedTheChatAndWhen)
{
    ChatMessage start = fixtureMessage(kRowBot, 1, false, QStringLiteral("/start"));
    auto window = std::make_unique<QWidget>();
    window->resize(500, 200);
    auto *layout = new QVBoxLayout(window.get());
    // No partner is given, which leads to the wording without names and without an avatar.
    auto *plain = new StartedMark({std::nullopt, start, std::nullopt});
    layout->addWidget(plain);
    BotInfo partner = botPartner();
    // Set after the first pill took its inputs, so only the second one is pending; the first is
    // still expected at full opacity.
    start.pending = true;
    auto *named = new StartedMark({partner, start, std::nullopt});
    layout->addWidget(named);
    // The layout places its widgets when the window is shown, so geometry is read after this.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The visible text puts a dot before the time, while the label uses a word there so that it
    // reads as a sentence.
    EXPECT_EQ(plain->text(), QStringLiteral("Đã bắt đầu trò chuyện · 09:05"));
    EXPECT_EQ(plain->label(), QStringLiteral("Đã bắt đầu trò chuyện lúc 09:05"));
    EXPECT_FALSE(plain->avatar());
    QWidget *text = plain->textView();
    EXPECT_EQ(text->geometry().left(), 14);
    // QRect::right() is the last column inside the rectangle, so one more is taken off to get the
    // 14 px of space on the right, equal to the left.
    EXPECT_EQ(plain->pill()->width() - text->geometry().right() - 1, 14);
    EXPECT_EQ(plain->opacity(), 1.0);
    EXPECT_EQ(plain->pill()->objectName(), QStringLiteral("started-pill"));
    EXPECT_EQ(plain->fade()->objectName(), QStringLiteral("started-fade"));
    // Centred in the row.
    EXPECT_NEAR(plain->fade()->geometry().center().x(), plain->width() / 2, 1);

    EXPECT_EQ(named->label(), QStringLiteral("Bạn đã bắt đầu trò chuyện với Alpha lúc 09:05"));
    EXPECT_EQ(named->text(), QStringLiteral("Bạn đã bắt đầu trò chuyện với Alpha · 09:05"));
    const QList<QTextLayout::FormatRange> names = named->nameFormats();
    // Exactly one range must be there before names[0] is read.
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(named->text().mid(names[0].start, names[0].length), QStringLiteral("Alpha"));
    EXPECT_EQ(names[0].format.fontWeight(), 500);
    EXPECT_TRUE(plain->nameFormats().isEmpty());
    ASSERT_TRUE(named->avatar());
    EXPECT_EQ(named->avatar()->diameter(), 22);
    EXPECT_DOUBLE_EQ(named->opacity(), 0.6) << "pending";
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(named);
    EXPECT_EQ(node->text(QAccessible::Name), named->label());
    // The pill offers no children, so a screen reader meets one node with the full label and not
    // its pieces.
    EXPECT_EQ(node->childCount(), 0);

    start.pending = false;
    // New inputs change the pill in place: the same widget goes from 0.6 to full opacity.
    named->setInputs({partner, start, std::nullopt});
    EXPECT_DOUBLE_EQ(named->opacity(), 1.0);
    EXPECT_TRUE(named->findChild<FlashOutline *>("flash-outline"));
    // The window owns both pills through its layout, and the fixture now owns the window.
    windows.push_back(std::move(window));
}

} // namespace
} // namespace doz::test
