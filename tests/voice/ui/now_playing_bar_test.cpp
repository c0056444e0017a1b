// The now-playing bar over the real state and the app's player (a scripted engine): what its title
// says for each kind of item, when it shows, its controls, and how often its progress line moves.

#include "voice/ui/now_playing_bar.h"

#include "appearance/doz_palette.h"
#include "conversation/ui/chat_screen.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/home_screen.h"
#include "home/ui/section_page.h"
#include "parts/ui/app_parts.h"
#include "state/home_state.h"
#include "voice/ui/read_aloud_views.h"
#include "voice/ui/voice_parts.h"

#include <QAbstractButton>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace doz::test {
namespace now_playing_bar_test {

// Engine lengths and positions below are in microseconds, so 10 * kSecond is a ten-second item and
// playTo(2 * kSecond) stands a fifth of the way in.
constexpr Micros kSecond(1'000'000);

// A bot's message with an audio file. The VoiceInfo is attached even when title and performer are
// empty, so the title cases test empty fields, not a missing record.
ChatMessage audioMessage(const QString &title, const QString &name, const QString &performer)
{
    ChatMessage m;
    m.id = 40;
    m.botId = 5;
    m.fromBot = true;
    // Fixed in local time, so the "09:05" expected by the title cases holds in whatever zone the
    // tests run.
    m.date = QDateTime(QDate(2026, 3, 4), QTime(9, 5), Qt::LocalTime);
    ChatFile file;
    file.kind = QStringLiteral("audio");
    file.name = name;
    VoiceInfo info;
    info.title = title;
    info.performer = performer;
    file.voice = info;
    m.file = file;
    return m;
}

TEST(NowPlayingTitle, SaysWhatPlaysAndFromWhom)
{
    const ChatMessage plain = audioMessage({}, {}, {});
    Playable voice = Playable::of(plain);
    // Only the kind changes; the message and its file stay the same, so the different wording
    // comes from the kind alone.
    voice.kind = PlayableKind::voice;
    Playable reading = Playable::speech(plain, SpeechOptions{.label = QStringLiteral("Đọc to · Bot")});
    // The segment counts from zero while the title counts from one: segment 1 of a plan of 5 reads
    // "Đoạn 2/5".
    struct Case {
        Playable item;
        QString sender;
        int segment;
        QString voiceName;
        QString title;
    };
    // The audio rows walk the fallbacks: title, then file name, then the word for the kind. A
    // performer takes the sender's place, and an empty sender drops the separator too. A reading
    // names its voice only with both a plan and a voice name; the last two rows each lack one and
    // fall back to the label. A plan of one segment shows no count.
    const QList<Case> cases = {
        {Playable::of(plain), "Bot", 0, {}, "Âm thanh · Bot"},
        {Playable::of(audioMessage({}, {}, {})), {}, 0, {}, "Âm thanh"},
        {Playable::of(audioMessage("Bài ca", "song.mp3", "Ca sĩ")), "Bot", 0, {}, "Bài ca · Ca sĩ"},
        {Playable::of(audioMessage({}, "song.mp3", {})), "Bot", 0, {}, "song.mp3 · Bot"},
        {voice, "Bạn", 0, {}, "Tin thoại · Bạn"},
        {voice, {}, 0, {}, "Tin thoại"},
        {reading.withPlan(1, "thu_trang"), "Bot", 0, "Thu Trang", "Đang đọc bằng giọng Thu Trang"},
        {reading.withPlan(5, "thu_trang"), "Bot", 1, "Thu Trang", "Đang đọc bằng giọng Thu Trang · Đoạn 2/5"},
        {reading, "Bot", 0, "Thu Trang", "Đọc to · Bot"},
        {reading.withPlan(3, "x"), "Bot", 0, {}, "Đọc to · Bot"},
    };
    for (const Case &c : cases) {
        const auto [title, time] = nowPlayingTitle(c.item, c.sender, c.segment, c.voiceName);
        EXPECT_EQ(title, c.title) << c.title.toStdString();
        EXPECT_EQ(time, "09:05");
    }
    // A preview comes from a bare source with no message behind it, so there is no date to show
    // and the time part is empty.
    Playable preview = Playable::preview(std::make_shared<const PlaySource>());
    preview.label = QStringLiteral("Bản ghi");
    EXPECT_EQ(nowPlayingTitle(preview, {}, 0, {}), std::make_pair(QStringLiteral("Bản ghi"), QString()));
}

class NowPlayingBarTest : public ReadAloudViewTest {
protected:
    NowPlayingBar *makeBar(int width = 420)
    {
        // As the screens place it: at the top of a column.
        auto *column = new QWidget(&host);
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *made = new NowPlayingBar(*state, false);
        // Keeps the key of the item whose title was clicked, for example "5:20" for message 20, so
        // a test can compare what was opened.
        QObject::connect(made, &NowPlayingBar::opened, [this](const Playable &item) { opened.append(item.key()); });
        // The layout makes the column the bar's parent, and host owns the column, so deleting
        // bar->parentWidget() removes both.
        layout->addWidget(made);
        // The stretch takes the spare height, so the bar keeps its own: zero while hidden, kHeight
        // while shown.
        layout->addStretch(1);
        column->resize(width, 120);
        // A child added to a parent that is already visible stays hidden until shown, and
        // isVisible() on the bar needs its ancestors shown as well.
        column->show();
        return made;
    }
    // Looks the control up by object name at any depth. The result is null when nothing matches,
    // and callers use it unchecked, so a renamed control breaks these tests with a crash rather
    // than a failed expectation.
    template<typename T = QAbstractButton>
    static T *control(NowPlayingBar *bar, const QString &key)
    {
        return bar->findChild<T *>(key);
    }
    // The "user" sender makes the title say "Bạn", and the "voice" kind makes it "Tin thoại". The
    // date grows with the id, so a higher id is also a later message. The tests call this before
    // signInReading().
    void addOwnVoice(qint64 id)
    {
        history.add(kBot, QJsonObject{{"id", id},
                                      {"bot_id", kBot},
                                      {"sender", "user"},
                                      {"text", ""},
                                      {"date", 1'700'000'000 + id},
                                      {"file", QJsonObject{{"id", QStringLiteral("v%1").arg(id)},
                                                           {"kind", "voice"},
                                                           {"name", "voice.m4a"},
                                                           {"mime", "audio/mp4"},
                                                           {"size", 1000},
                                                           {"voice", QJsonObject{{"duration_ms", 10'000}}}}}});
    }
    // The play is detached, not awaited; sounding() then runs before the return, so a test can
    // check playing() straight after this call.
    void playVoice(qint64 id)
    {
        detach(player().play(Playable::of(loaded(id))), "test play");
        sounding();
    }
    QStringList opened;
};

TEST_F(NowPlayingBarTest, ShowsForAnOpenItemButNeverForAPreview)
{
    addOwnVoice(20);
    signInReading();
    NowPlayingBar *bar = makeBar();
    EXPECT_FALSE(bar->bar()->isVisible());
    settle();
    EXPECT_EQ(bar->height(), 0);

    detach(player().playPreview(std::make_shared<const PlaySource>(PlaySource{"file:///tmp/clip.ogg", {}, false})),
           "test preview");
    // Waits until the preview is really the current item; otherwise the hidden bar below would
    // prove nothing.
    ASSERT_TRUE(spinUntil([&] { return player().current().has_value(); }, 5000));
    settle();
    EXPECT_FALSE(bar->bar()->isVisible());

    playVoice(20);
    ASSERT_TRUE(bar->bar()->isVisible());
    EXPECT_EQ(bar->bar()->objectName(), "now-playing");
    EXPECT_EQ(bar->bar()->height(), NowPlayingBar::kHeight);
    // Computed from the message rather than written out, because its date is an absolute moment
    // whose clock time depends on the local zone.
    const QString time = loaded(20).date.toLocalTime().toString("HH:mm");
    EXPECT_EQ(bar->titleText(), "Tin thoại · Bạn · " + time);
    QTest::mouseClick(control(bar, "now-playing-title"), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"5:20"});
}

TEST_F(NowPlayingBarTest, TheVoicePartsPutItOverTheConversationAndOverTheChatList)
{
    addOwnVoice(20);
    signInReading();
    AppParts parts;
    // Fills the parts before the screens are built; both screens below get their bar through
    // parts.home, not from the test.
    addVoiceParts(*state, parts);
    {
        // Another chat's conversation, and the bots' list.
        ChatScreen screen(*state, kPerson, false, parts.home.conversation, &host);
        SectionPageArgs args{*state, HomeTab::bot};
        args.parts = &parts.home;
        ChatListSection section(args, &host);
        screen.show();
        section.show();
        playVoice(20);
        settle();
        auto *overChat = screen.findChild<NowPlayingBar *>();
        auto *overList = section.findChild<NowPlayingBar *>();
        ASSERT_TRUE(overChat && overList);
        EXPECT_TRUE(overChat->bar()->isVisible());
        EXPECT_TRUE(overList->bar()->isVisible());

        // The two places report a click differently: the conversation asks for a chat by id, the
        // list section hands over the chat itself. Both must name the played message's chat, not
        // kPerson's.
        QSignalSpy asked(&screen, &ChatScreen::openChatRequested);
        QList<qint64> opened;
        QObject::connect(&section, &SectionPage::openChat, [&opened](const BotInfo &chat) { opened << chat.id; });
        QTest::mouseClick(control(overChat, "now-playing-title"), Qt::LeftButton);
        QTest::mouseClick(control(overList, "now-playing-title"), Qt::LeftButton);
        // Stops here on a wrong count, since first() on an empty list is invalid.
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked.first().first().toLongLong(), kBot) << "the played message is in another chat";
        EXPECT_EQ(opened, QList<qint64>{kBot});
    }
}

// Over another chat's conversation the title opens the played message's chat, whichever layout
// the home has: in the wide one that chat takes the pane, in the narrow one it comes on top.
TEST_F(NowPlayingBarTest, TheTitleOverAnotherChatOpensThePlayedMessagesChatWideAndNarrow)
{
    addOwnVoice(20);
    signInReading();
    AppParts parts;
    addVoiceParts(*state, parts);
    // Started once, before either home exists, so a newly built bar must show an item that is
    // already open.
    playVoice(20);
    // One width on either side of 900, where the test switches between its wide and narrow
    // expectations.
    for (const int width : {1000, 800}) {
        SCOPED_TRACE(width);
        auto home = std::make_unique<HomeScreen>(*state, parts.home);
        home->resize(width, 700);
        home->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(home.get()));
        settle();
        // The request goes through the shared home state, not the widget, and the home acts on it
        // while settle() runs.
        state->home().requestOpen(kPerson);
        settle();
        ChatScreen *other = width >= 900 ? home->paneChat() : home->narrowScreen(kPerson);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(other->chatId(), kPerson);
        auto *bar = other->findChild<NowPlayingBar *>();
        ASSERT_NE(bar, nullptr);
        ASSERT_TRUE(bar->bar()->isVisible());

        QTest::mouseClick(control(bar, "now-playing-title"), Qt::LeftButton);
        settle();
        if (width >= 900) {
            EXPECT_EQ(home->selectedChat(), kBot);
            ASSERT_NE(home->paneChat(), nullptr);
            EXPECT_EQ(home->paneChat()->chatId(), kBot);
        } else {
            // The narrow layout keeps the first chat beneath the new one, so both ids are listed,
            // the newest last.
            EXPECT_EQ(home->narrowChats(), (QList<qint64>{kPerson, kBot}));
        }
        // The home is destroyed and its pending events run before the next width builds another on
        // the same state.
        home.reset();
        settle();
    }
}

TEST_F(NowPlayingBarTest, PlayPauseRateAndStop)
{
    addOwnVoice(20);
    signInReading();
    NowPlayingBar *bar = makeBar();
    playVoice(20);
    // The same button serves both ways; its tooltip names what the next press does, so it changes
    // with the player's state.
    QAbstractButton *toggle = control(bar, "now-playing-toggle");
    ASSERT_TRUE(player().playing());
    EXPECT_EQ(toggle->toolTip(), "Tạm dừng");
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !player().playing(); }, 5000));
    EXPECT_EQ(toggle->toolTip(), "Phát");

    // While a recording holds the microphone the bar does not resume.
    recordSomething();
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(toastText(), "Đang ghi âm");
    EXPECT_FALSE(player().playing());
    // Ending the recording for review is enough to let the same button resume; the take need not
    // be sent or dropped.
    await(state->voice().session().stopToReview());
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return player().playing(); }, 5000));

    QAbstractButton *rate = control(bar, "now-playing-rate");
    EXPECT_EQ(rate->toolTip(), "Tốc độ phát");
    const double before = player().rate();
    QTest::mouseClick(rate, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return player().rate() != before; }, 5000));
    QTest::mouseClick(rate, Qt::LeftButton);
    // For a voice message the rate in force is the voice rate, which is kept apart from the
    // reading rate.
    ASSERT_TRUE(spinUntil([&] { return player().rate() != before && player().voiceRate() == player().rate(); }, 5000));

    QTest::mouseClick(control(bar, "now-playing-close"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !player().current(); }, 5000));
    EXPECT_FALSE(bar->bar()->isVisible());
}

TEST_F(NowPlayingBarTest, AReadingNamesItsVoiceAndSegmentAtThePacedBeat)
{
    signInReading();
    NowPlayingBar *bar = makeBar();
    // Set before read(), which takes the number of segments for the scripted reading from it.
    segments = 5;
    read(loaded(12));
    const QString time = loaded(12).date.toLocalTime().toString("HH:mm");
    EXPECT_EQ(bar->titleText(), "Đang đọc bằng giọng Thu Trang · Đoạn 1/5 · " + time);
    engine->moveTo(1);
    EXPECT_EQ(player().segment(), 1);
    // The player is already at segment 1, but the title waits for its beat: it still says 1/5
    // until the clock has advanced by 50.
    EXPECT_TRUE(bar->titleText().startsWith("Đang đọc bằng giọng Thu Trang · Đoạn 1/5"));
    clock.advance(50);
    settle();
    EXPECT_EQ(bar->titleText(), "Đang đọc bằng giọng Thu Trang · Đoạn 2/5 · " + time);

    segments = 1;
    read(loaded(13));
    EXPECT_TRUE(bar->titleText().startsWith("Đang đọc bằng giọng Thu Trang · "));
    EXPECT_FALSE(bar->titleText().contains("Đoạn"));
    // The reading rates cycle from the reading's own.
    const double before = player().rate();
    QTest::mouseClick(control(bar, "now-playing-rate"), Qt::LeftButton);
    // Compared with the successor of the starting rate, so the check does not depend on which rate
    // the account begins with.
    ASSERT_TRUE(spinUntil([&] { return player().rate() == nextReadingRate(before); }, 5000));
}

TEST_F(NowPlayingBarTest, TheLineMovesAtTheBeatForVoiceOnceASecondForAReadingAndNotUnderAMarker)
{
    addOwnVoice(20);
    signInReading();
    NowPlayingBar *bar = makeBar();
    playVoice(20);
    Progress *line = bar->progress();
    ASSERT_TRUE(line->attached());
    // The line needs a length to show a share: 2 s of 10 s gives the 0.2 expected below.
    engine->knowDuration(10 * kSecond);
    engine->playTo(2 * kSecond);
    settle();
    clock.advance(50);
    settle();
    EXPECT_DOUBLE_EQ(line->done(), 0.2);

    read(loaded(12));
    engine->knowDuration(12 * kSecond); // the segment's own length
    settle();
    engine->playTo(3 * kSecond);
    // Half a second is short of a reading's one-second beat, so the line stays near zero although
    // the engine is at 3 s. The next 560 pass the second, and 3 of 12 gives 0.25.
    clock.advance(500);
    settle();
    EXPECT_LT(line->done(), 0.01); // where sound began
    clock.advance(560);
    settle();
    EXPECT_DOUBLE_EQ(line->done(), 0.25);

    // A second motion on the same player takes over and detaches the bar's line. The line then
    // holds 0.25 however far the clock runs, though the engine stands at 6 s.
    auto *marker = new PlaybackMotion(&host, &player());
    EXPECT_FALSE(line->attached());
    engine->playTo(6 * kSecond);
    clock.advance(2000);
    settle();
    EXPECT_DOUBLE_EQ(line->done(), 0.25);
    // Letting go of the player hands the motion back, and the line catches up at once to 6 of 12,
    // or 0.5, with no clock step.
    marker->setPlayer(nullptr);
    EXPECT_TRUE(line->attached());
    EXPECT_DOUBLE_EQ(line->done(), 0.5);
}

// Writes six pictures, three per palette, for a person to look at. The test itself checks only
// that they were saved.
TEST_F(NowPlayingBarTest, ReviewPictures)
{
    addOwnVoice(20);
    signInReading();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/voice");
    QDir().mkpath(folder);
    for (const bool dark : {false, true}) {
        // Set before the bar is made, so the bar is built under the palette it is pictured in.
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        NowPlayingBar *bar = makeBar(480);
        playVoice(20);
        engine->knowDuration(10 * kSecond);
        engine->playTo(4 * kSecond);
        // Past the voice beat of 50, so the picture shows the line at 4 of 10. The reading below
        // needs 1100 to pass its one-second beat.
        clock.advance(60);
        settle();
        EXPECT_TRUE(bar->bar()->grab().save(folder + "/now-playing-voice" + suffix));
        segments = 5;
        read(loaded(12));
        engine->moveTo(1);
        engine->knowDuration(8 * kSecond);
        engine->playTo(4 * kSecond);
        clock.advance(1100);
        settle();
        EXPECT_TRUE(bar->bar()->grab().save(folder + "/now-playing-reading" + suffix));
        await(player().pause());
        settle();
        EXPECT_TRUE(bar->bar()->grab().save(folder + "/now-playing-paused" + suffix));
        await(player().stop());
        // Removes the column with its bar, so the next palette starts with a fresh one and no old
        // bar follows the player.
        delete bar->parentWidget();
    }
    // The current palette is shared by the whole process, so light is put back for the tests that
    // run after this one.
    DozPalette::setCurrent(DozPalette::light());
}

} // namespace now_playing_bar_test
} // namespace doz::test
