// The minimised voice chat's bar: its words through ringing, connecting and the running clock, the
// words alone repainted each second, the microphone and end buttons, the status dot's colours, and
// review pictures in both palettes. A scripted voice chat on the manual clock.

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/voice_chat_bar.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test::voice_chat_bar_cases {
namespace {

// The chat row and the driver's arguments both carry this id, so the bar and the scripted voice
// chat speak of one chat.
constexpr qint64 kBot = 11;

using scripted_voice_chat::Made;
using scripted_voice_chat::ScriptedDriver;

// Counts the paints of one widget.
struct Paints : QObject {
    // Qt drops an event filter when the filter object is destroyed, so a counter may go out of
    // scope before the widget it watches.
    explicit Paints(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // False passes the event on, so the watched widget still paints as usual.
        return false;
    }
    int count = 0;
};

class VoiceChatBarTest : public ::testing::Test {
protected:
    VoiceChatBarTest()
    {
        // The paced clock outlives a single test, so it is reset at both ends and no beat carries
        // over.
        resetPacedClockForTests();
        ChatSummary summary;
        summary.chat.id = kBot;
        summary.chat.username = QStringLiteral("alpha");
        summary.chat.storedName = QStringLiteral("Alpha");
        state->chatsState().setChats({summary});
        VoiceChatDriverArgs args;
        args.chatId = kBot;
        args.chatName = QStringLiteral("Alpha");
        // Nothing happens here on the end: the tests read it from the driver's finished() instead.
        args.onEnd = [] {};
        driver = std::make_unique<ScriptedDriver>(std::move(args), made, Pending::completed(), false);
        // Each test starts from the minimised voice chat, the state this bar stands for.
        driver->minimize(true);
    }
    ~VoiceChatBarTest() override
    {
        // The bar holds the driver's raw pointer and a lambda over this fixture, so it goes first,
        // and neither reset below meets a live bar.
        bar.reset();
        // The palette is global and the picture test ends on the light one; without this the next
        // test would start light.
        DozPalette::setCurrent(DozPalette::dark());
        resetPacedClockForTests();
    }

    void mount()
    {
        // The bar asks the manual clock for the time, so its running time changes only when a test
        // moves that clock.
        bar = std::make_unique<VoiceChatBar>(*state, driver.get(), [this] { return clock.now(); });
        bar->resize(640, VoiceChatBar::kHeight);
        bar->show();
        // ASSERT_TRUE returns from the function it stands in, which is why mount() has to be void.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
        settle();
    }
    void settle()
    {
        // Several rounds, events before the frame in each, because work posted during one frame is
        // delivered only in the next round.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }
    void advance(qint64 ms)
    {
        clock.advance(ms);
        settle();
    }
    // Looks the button up by object name; the result is null when no button has that name.
    QAbstractButton *button(const char *key) const { return bar->findChild<QAbstractButton *>(key); }
    QColor dot()
    {
        settle();
        // The picture is of the whole bar, so the dot's place in the open button, 14 + 4 = 18
        // pixels from its left edge at half its height, is mapped to the bar before the pixel is
        // read.
        const QImage picture = bar->grab().toImage();
        const QWidget *open = bar->findChild<QWidget *>("voice-chat-bar-open");
        return picture.pixelColor(open->mapTo(bar.get(), QPoint(14 + 4, open->height() / 2)));
    }

    ManualClock clock;
    // Declared after the clock and before the state parts, so it is in place while the state is
    // built and outlives it.
    ScopedClock scope{clock};
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<Made> made = std::make_shared<Made>();
    std::unique_ptr<ScriptedDriver> driver;
    std::unique_ptr<VoiceChatBar> bar;
};

TEST_F(VoiceChatBarTest, WordsRingThenConnectThenCountWithOnlyTheWordsRepainted)
{
    driver->setRinging(true);
    mount();
    EXPECT_EQ(bar->words(), QStringLiteral("Alpha · Đang gọi…"));

    driver->setRinging(false);
    EXPECT_EQ(bar->words(), QStringLiteral("Alpha · đang nghe · Đang gọi…"));
    advance(3000); // no clock before the call connects
    EXPECT_EQ(bar->words(), QStringLiteral("Alpha · đang nghe · Đang gọi…"));

    // Connecting at the clock's present time gives 0:00 at once, before any frame is pumped.
    driver->setConnectedAt(clock.now());
    EXPECT_EQ(bar->words(), QStringLiteral("Alpha · đang nghe · 0:00"));
    settle();
    // The counters start only after the settle, so the paints caused by connecting are not
    // counted.
    Paints words(bar->findChild<QWidget *>("voice-chat-bar-words"));
    Paints mic(button("voice-chat-bar-mic"));
    Paints end(button("voice-chat-bar-end"));
    advance(60); // each second's words come at the paced beat after it
    // With the 60 ms lead the words are read at 1060, 2060 and 3060 ms after connecting, which
    // show 0:01, 0:02 and 0:03.
    for (int second = 1; second <= 3; ++second) {
        advance(1000);
        EXPECT_EQ(bar->words(), QStringLiteral("Alpha · đang nghe · 0:0%1").arg(second));
    }
    // At least one paint for each second, as extra ones do no harm; the buttons must not be
    // painted at all.
    EXPECT_GE(words.count, 3);
    EXPECT_EQ(mic.count, 0);
    EXPECT_EQ(end.count, 0);
    EXPECT_TRUE(button("voice-chat-bar-open")->accessibleName().endsWith(QStringLiteral("0:03")));

    driver->setState(VoiceChatState::speaking);
    EXPECT_EQ(bar->words(), QStringLiteral("Alpha · đang nói · 0:03"));
}

TEST_F(VoiceChatBarTest, MicSwitchesAndEndEndsWithoutOpeningThePanel)
{
    mount();
    QAbstractButton *mic = button("voice-chat-bar-mic");
    ASSERT_TRUE(mic);
    // The label names what a click will do, not how the microphone stands: it offers to switch off
    // while live and to switch on while muted.
    EXPECT_EQ(mic->accessibleName(), QStringLiteral("Tắt mic"));
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_TRUE(driver->muted());
    EXPECT_EQ(mic->accessibleName(), QStringLiteral("Bật mic"));
    QTest::mouseClick(mic, Qt::LeftButton); // a tap unmutes
    EXPECT_FALSE(driver->muted());
    EXPECT_EQ(mic->accessibleName(), QStringLiteral("Tắt mic"));

    QTest::mouseClick(button("voice-chat-bar-open"), Qt::LeftButton, {}, QPoint(60, 20));
    EXPECT_EQ(made->calls.count("restore"), 1);
    // The tap on the bar restored the voice chat, so it is minimised again before the end button
    // is tried.
    driver->minimize(true);

    QTest::mouseClick(button("voice-chat-bar-end"), Qt::LeftButton);
    EXPECT_TRUE(driver->finished());
    // Still the one restore from before: the click on the end button did not also count as a tap
    // on the bar.
    EXPECT_EQ(made->calls.count("restore"), 1);
}

TEST_F(VoiceChatBarTest, DotColoursTellTheStateAndReviewPictures)
{
    mount();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        SCOPED_TRACE(palette->isLight() ? "light" : "dark");
        DozPalette::setCurrent(*palette);
        // Connected 75 seconds ago, so the pictures show a call already past its first minute.
        driver->setConnectedAt(clock.now().addSecs(-75));
        struct Case {
            VoiceChatState state;
            QRgb colour;
        };
        // Listening has no colour of its own in this table: the dot is opaque white in the light
        // palette and near black in the dark one.
        const QRgb ink = palette->isLight() ? 0xFFFFFFFF : 0xFF0B1020;
        for (const Case &c :
             {Case{VoiceChatState::speaking, palette->violet}, Case{VoiceChatState::sending, palette->amber},
              Case{VoiceChatState::waitingBot, palette->amber}, Case{VoiceChatState::paused, palette->danger},
              Case{VoiceChatState::offline, palette->danger}, Case{VoiceChatState::listening, ink}}) {
            driver->setState(c.state);
            EXPECT_EQ(dot().rgba(), c.colour) << int(c.state);
        }
        // The loop leaves the state at listening, so speaking is set again for the picture.
        driver->setState(VoiceChatState::speaking);
        settle();
        bar->grab().save(folder + (palette->isLight() ? "/voice-chat-bar-light.png" : "/voice-chat-bar-dark.png"));
    }
}

} // namespace
} // namespace doz::test::voice_chat_bar_cases
