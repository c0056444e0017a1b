// The bot intro card: the description cut at six lines with its "Xem thêm", the first four commands
// with "+{n} lệnh khác" and the list's growth, the name column's bounds, the actions it hands back,
// and the start button while the chat sends. Saves the card under review/bots.

#include "appearance/doz_palette.h"
#include "bots/ui/bot_intro.h"
#include "bots/ui/bot_look.h"
#include "engine/clock.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

namespace bot_intro_test {

// Builds the intro card from made-up bots, shows it, clicks its parts and reads the result back
// through object names. A manual clock stands in for real time, so the list's growth moves just
// when a test advances it and then settles the card. Each show() replaces the card, while the
// reduced-motion setting and the palette outlive it and have to be put back. This helper numbers
// its lines and commands from 1, so a test can find a command's row by name, and a count of 0
// leaves that part empty.
BotInfo introBot(int descriptionLines, int commands)
{
    BotInfo bot;
    bot.id = 200;
    bot.username = QStringLiteral("tro_ly");
    bot.storedName = QStringLiteral("Trợ lý DOZ");
    QStringList lines;
    for (int i = 1; i <= descriptionLines; ++i)
        lines << QStringLiteral("Dòng %1").arg(i);
    bot.description = lines.join(QLatin1Char('\n'));
    for (int i = 1; i <= commands; ++i)
        bot.commands.append({QStringLiteral("lenh%1").arg(i), QStringLiteral("Việc số %1").arg(i)});
    return bot;
}

struct IntroCardTest : ::testing::Test {
    std::unique_ptr<BotIntroCard> card;
    ManualClock clock;
    ScopedClock scoped{clock};

    // Destroys any card shown before, so widget pointers found in the earlier card must not be
    // used after this call.
    BotIntroCard &show(const BotInfo &bot)
    {
        card = std::make_unique<BotIntroCard>(bot);
        card->resize(480, 900);
        card->show();
        settle();
        return *card;
    }
    // Several rounds are run because handling events or a frame can cause further layout work. The
    // manual clock is not moved here, so an animation goes on just after clock.advance().
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }
    // Gives null when no child has both this name and this type; some tests rely on that to show
    // that a part was never built.
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return card->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        // Visibility is asked relative to the card, so a part counts as shown when neither it nor
        // a parent inside the card is hidden.
        const QWidget *w = find(key);
        return w && w->isVisibleTo(card.get());
    }
    // Counts the command rows by name prefix; the "bot-intro-more" link does not share it and is
    // not counted.
    int rows() const
    {
        int n = 0;
        for (QAbstractButton *b : card->findChildren<QAbstractButton *>())
            if (b->objectName().startsWith(QLatin1String("bot-intro-cmd-")))
                ++n;
        return n;
    }
    void TearDown() override
    {
        // The card is declared before the clock, so it would otherwise be destroyed after it.
        // Dropping it here lets it go while the manual clock is still in place.
        card.reset();
        setReducedMotion(false);
    }
};

} // namespace bot_intro_test

using namespace bot_intro_test;

TEST_F(IntroCardTest, TheDescriptionStopsAtSixLinesUntilXemThem)
{
    // Six lines are the limit itself, so nothing is cut and no link shows; the seventh line below
    // is the first to need it.
    show(introBot(6, 0));
    ASSERT_TRUE(shown("bot-intro-desc"));
    EXPECT_FALSE(shown("bot-intro-desc-more"));
    EXPECT_EQ(find<LinesText>("bot-intro-desc-text")->shownLines(), 6);

    show(introBot(7, 0));
    auto *text = find<LinesText>("bot-intro-desc-text");
    EXPECT_EQ(text->shownLines(), 6);
    auto *more = find<QAbstractButton>("bot-intro-desc-more");
    ASSERT_TRUE(more && more->isVisibleTo(card.get()));
    // 44 by 44 is the smallest area accepted for tapping, even though the link's text is smaller.
    EXPECT_GE(more->sizeHint().width(), 44);
    EXPECT_GE(more->sizeHint().height(), 44);
    QTest::mouseClick(more, Qt::LeftButton);
    settle();
    // The same text widget is read after the click: it expands in place rather than being rebuilt.
    EXPECT_EQ(text->shownLines(), 7);
    EXPECT_FALSE(shown("bot-intro-desc-more"));
    EXPECT_TRUE(card->fullDescription());

    BotInfo blank = introBot(0, 0);
    // A description of nothing but blanks counts as none, and its block is not created, rather
    // than created and hidden.
    blank.description = QStringLiteral("  \n ");
    show(blank);
    EXPECT_FALSE(find("bot-intro-desc"));
}

TEST_F(IntroCardTest, FourCommandsShowThenTheRestOnTheLink)
{
    show(introBot(1, 4));
    EXPECT_EQ(rows(), 4);
    EXPECT_FALSE(find("bot-intro-more"));
    EXPECT_TRUE(shown("bot-intro-divider"));
    EXPECT_EQ(find<QLabel>("bot-intro-commands-head")->text(), "LỆNH CỦA BOT");
    // The capitals are for the eye; assistive technology gets the ordinary spelling.
    EXPECT_EQ(find<QLabel>("bot-intro-commands-head")->accessibleName(), "Lệnh của bot");

    show(introBot(1, 6));
    EXPECT_EQ(rows(), 4);
    auto *more = find<QAbstractButton>("bot-intro-more");
    ASSERT_TRUE(more);
    // Six commands less the four shown leave two for the link.
    EXPECT_EQ(more->text(), "+2 lệnh khác");
    // Taken before the click as the starting height. The rows are all there right after the click,
    // so the growth has to be measured by height and not by counting.
    const int before = find("bot-intro-commands")->height();
    QTest::mouseClick(more, Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(), 6);
    EXPECT_FALSE(find("bot-intro-more"));
    // The list grows over 180 ms.
    clock.advance(90);
    settle();
    const int halfway = find("bot-intro-commands")->height();
    // Together with the 90 ms before, this makes 190 ms, past the end of the growth.
    clock.advance(100);
    settle();
    const int after = find("bot-intro-commands")->height();
    EXPECT_LT(before, halfway);
    EXPECT_LT(halfway, after);

    show(introBot(1, 0));
    EXPECT_FALSE(find("bot-intro-divider"));
    EXPECT_FALSE(find("bot-intro-commands-head"));
}

TEST_F(IntroCardTest, WithReducedMotionTheListGrowsAtOnce)
{
    // Set before the card is built and clicked, so the expansion already runs under it.
    setReducedMotion(true);
    show(introBot(1, 6));
    QTest::mouseClick(find<QAbstractButton>("bot-intro-more"), Qt::LeftButton);
    settle();
    const int at = find("bot-intro-commands")->height();
    // Longer than the whole growth would take, so an equal height shows that nothing was still
    // moving.
    clock.advance(200);
    settle();
    EXPECT_EQ(find("bot-intro-commands")->height(), at);
}

TEST_F(IntroCardTest, TheNameColumnFitsTheWidestNameWithinItsBounds)
{
    BotInfo bot = introBot(0, 0);
    bot.commands = {{"a", "x"}};
    show(bot);
    // The cap at 400 is 45 % less 16, or 164, so the minimum of 64 holds for this short name. At
    // 100 the cap of 29 wins over the minimum, and at 20 it would be 9 - 16 = -7, which is raised
    // to 0.
    EXPECT_EQ(card->nameColumn(400), 64); // at least 64
    EXPECT_EQ(card->nameColumn(100), 29); // 45 % of 100, less 16
    EXPECT_EQ(card->nameColumn(20), 0);
    bot.commands = {{"a", "x"}, {"mot_lenh_rat_rat_dai_de_thu", "y"}};
    show(bot);
    // The expected width has to come from the same font as the card's names and include the slash.
    // It is rounded up with one pixel to spare, and at 1000 the cap of 434 leaves room for it.
    const QFontMetricsF metrics(botFont(card->font(), 14.5, QFont::Medium));
    EXPECT_EQ(card->nameColumn(1000), int(std::ceil(metrics.horizontalAdvance("/mot_lenh_rat_rat_dai_de_thu")) + 1));
}

TEST_F(IntroCardTest, TapsHandBackTheCommandThePictureAndTheStart)
{
    show(introBot(2, 3));
    QStringList commands;
    int starts = 0;
    int pictures = 0;
    QObject::connect(card.get(), &BotIntroCard::commandPicked, [&](const QString &c) { commands << c; });
    QObject::connect(card.get(), &BotIntroCard::startAsked, [&] { ++starts; });
    QObject::connect(card.get(), &BotIntroCard::pictureTapped, [&] { ++pictures; });
    QTest::mouseClick(find<QAbstractButton>("bot-intro-cmd-lenh2"), Qt::LeftButton);
    // The command comes back with its slash and a trailing space, ready for arguments to be typed
    // after it.
    EXPECT_EQ(commands, QStringList{"/lenh2 "});
    auto *picture = find<QAbstractButton>("bot-intro-avatar");
    EXPECT_EQ(picture->accessibleName(), "Ảnh đại diện của bot");
    QTest::mouseClick(picture, Qt::LeftButton);
    EXPECT_EQ(pictures, 1);

    auto *start = find<BotStartButton>("bot-intro-start");
    EXPECT_EQ(start->accessibleName(), "Bắt đầu trò chuyện với Trợ lý DOZ");
    EXPECT_GE(start->height(), 50);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(starts, 1);

    // While the chat sends: the ring, no taps, the plain cursor, and disabled to assistive technology.
    card->setBusy(true);
    EXPECT_TRUE(start->busy());
    EXPECT_EQ(start->cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(start)->state().disabled);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(starts, 1);
    // Leaving the busy state must undo all of it: the button is enabled for assistive technology
    // and the next tap counts again.
    card->setBusy(false);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(start)->state().disabled);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(starts, 2);
}

TEST_F(IntroCardTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/bots");
    QDir().mkpath(folder);
    BotInfo bot = introBot(0, 6);
    bot.description = QStringLiteral("Trợ lý trả lời câu hỏi, lập kế hoạch trong ngày, nhắc việc đúng giờ và tóm tắt "
                                     "những gì đã bàn. Gõ một lệnh bên dưới hoặc bấm Bắt đầu để trò chuyện. Trợ lý "
                                     "đọc cả tệp đính kèm và ảnh, trả lời bằng tiếng Việt hoặc tiếng Anh tuỳ theo "
                                     "câu hỏi, và ghi nhớ những điều anh/chị ghim trong cuộc trò chuyện.");
    for (const bool light : {false, true}) {
        // The palette is switched before show(), so the card is built and painted with it.
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        show(bot);
        card->resize(480, 1000);
        settle();
        EXPECT_TRUE(card->grab().save(folder + (light ? "/intro-light.png" : "/intro-dark.png")));
    }
    // The current palette is shared by the whole process, so it is put back for the tests that
    // follow.
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace doz::test
