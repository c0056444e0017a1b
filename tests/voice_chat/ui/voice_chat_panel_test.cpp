// The open voice chat's panel: the clock line and the title through ringing and connecting with
// the clock line alone repainted each second, titles, status lines, jobs and notices by state, the
// card, the button row's cells in both forms, press-and-hold, body taps, the barge-in warning, and
// review pictures in both palettes. A scripted voice chat on the manual clock.

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_paint.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "support/print_qstring.h"
#include "support/state_harness.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/mascot/mascot_controller.h"
#include "voice_chat/ui/mascot/mascot_painter.h"
#include "voice_chat/ui/mascot/voice_mascot.h"
#include "voice_chat/ui/voice_chat_panel.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test::voice_chat_panel_cases {
namespace {

// The driver's chat, the bot that knowBot() teaches the state and the bot_id that jobs() sends all
// use this one id, so that names and jobs land on the chat the panel shows.
constexpr qint64 kBot = 11;

using scripted_voice_chat::Made;
using scripted_voice_chat::ScriptedDriver;

// Counts the paints of one widget.
struct Paints : QObject {
    // The widget must exist already, since the pointer is used at once. A filter sees the events
    // of that widget alone, not those of its children, so a painted child adds nothing here.
    explicit Paints(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Returning false passes the event on, so the widget still paints as usual while it is
        // counted.
        return false;
    }
    int count = 0;
};

// Tests change the scripted driver or the app state, then read the panel back through words().
// Time moves only through the manual clock, which the panel reads through the function given to it
// in mount().
class VoiceChatPanelTest : public ::testing::Test {
protected:
    VoiceChatPanelTest()
    {
        resetPacedClockForTests();
        VoiceChatDriverArgs args;
        args.chatId = kBot;
        args.chatName = QStringLiteral("Trợ lý");
        args.onEnd = [] {};
        driver = std::make_unique<ScriptedDriver>(std::move(args), made, Pending::completed(), false);
    }
    ~VoiceChatPanelTest() override
    {
        // The panel goes first: it was given a reference to the state, a bare driver pointer and a
        // function over this fixture's clock, and the resets below should not reach a living
        // panel. They undo what outlasts one test, such as the failed mascot of the ringing test
        // or the light palette left by the review pictures.
        panel.reset();
        resetMascotFailureForTests();
        DozPalette::setCurrent(DozPalette::dark());
        resetPacedClockForTests();
    }

    // The chat's bot becomes known to the session's book.
    void knowBot()
    {
        BotInfo bot;
        bot.id = kBot;
        bot.username = QStringLiteral("alpha");
        bot.storedName = QStringLiteral("Alpha");
        // The listeners are told after the bot is learned, so whoever reads the state on that call
        // finds it there. Tests that skip this helper get the driver's own name instead of
        // "Alpha".
        state->chatsState().learnPartner(bot);
        state->notifyListeners();
    }
    void mount(bool docked = false, int width = 420, int height = 820)
    {
        // A second mount in one test builds the new panel before the old one is deleted, so both
        // briefly share the driver. Anything a panel should read while being built, such as the
        // routes or the palette, has to be set before this call.
        panel = std::make_unique<VoiceChatPanel>(*state, driver.get(), docked, [this] { return clock.now(); });
        panel->resize(width, height);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        settle();
    }
    void settle()
    {
        // One round may post events or ask for a frame that only the next round handles, hence
        // three. The manual clock stands still here, so settling alone does not bring on the next
        // second.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }
    void advance(qint64 ms)
    {
        // The clock jumps the whole distance in one step and the events run afterwards, so code
        // that reads it sees the end time and none of the moments between.
        clock.advance(ms);
        settle();
    }
    // Gives null when no child carries the name. Callers that use the result unchecked rely on the
    // part having been built, even if it is hidden.
    QWidget *part(const QString &key) const { return panel->findChild<QWidget *>(key); }
    // The words of a part, or "(none)" when the panel shows none.
    QString words(const QString &key) const
    {
        QWidget *widget = part(key);
        // Visibility is asked relative to the panel, so it does not matter whether the window
        // itself is on screen. The words are the accessible name, not painted pixels: a missing
        // and a hidden part both read "(none)", while a visible part without a name reads as an
        // empty string.
        return widget && widget->isVisibleTo(panel.get()) ? widget->accessibleName() : QStringLiteral("(none)");
    }
    // Connecting at the manual clock's present moment makes the call zero seconds old, so the
    // clock line starts at 0:00.
    void connect() { driver->setConnectedAt(clock.now()); }
    void jobs(const QJsonArray &list, const QString &status = QString())
    {
        // Jobs reach the panel through the app state, not through the driver. The bot's status
        // line follows the driver's view instead, so a test of that line has to set botStatus
        // there.
        state->typing().onTyping(QJsonObject{{"type", "typing"}, {"bot_id", kBot}, {"status", status}, {"jobs", list}});
    }

    // The order of these members matters. The scope needs the clock, the state parts are built
    // after both, the reference needs the parts, and the constructor hands made to the driver.
    // Destruction runs the other way, so the panel goes before the driver and state it points to.
    ManualClock clock;
    ScopedClock scope{clock};
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<Made> made = std::make_shared<Made>();
    std::unique_ptr<ScriptedDriver> driver;
    std::unique_ptr<VoiceChatPanel> panel;
};

TEST_F(VoiceChatPanelTest, RingsWithoutAClockThenCountsWithOnlyTheClockLineRepainted)
{
    // The ring stands in for the mascot, whose blinks would keep a beat: nothing else may move.
    MascotPainter::mascotFailed().setValue(true);
    knowBot();
    driver->setRinging(true);
    mount();
    EXPECT_TRUE(part("voice-chat-ring")->isVisible());
    EXPECT_EQ(part("voice-chat-mascot"), nullptr);
    EXPECT_EQ(words("voice-chat-clock"), QStringLiteral("Gọi thoại · Đang gọi…"));
    EXPECT_EQ(words("voice-chat-title"), QStringLiteral("Đang gọi…"));
    EXPECT_EQ(words("voice-chat-name"), QStringLiteral("Alpha"));
    EXPECT_FALSE(PacedLoop::beatArmed()); // no clock listener before the call connects

    driver->setRinging(false);
    connect();
    EXPECT_EQ(words("voice-chat-clock"), QStringLiteral("Gọi thoại · 0:00"));
    EXPECT_EQ(words("voice-chat-title"), QStringLiteral("Đang nghe..."));
    // Connecting changes several parts at once. Those paints have to be over before the counters
    // are attached, or the zero counts below would fail on leftovers from the change.
    settle();
    Paints clockLine(part("voice-chat-clock"));
    Paints title(part("voice-chat-title"));
    Paints ring(part("voice-chat-ring"));
    Paints controls(part("voice-chat-controls-boundary"));
    Paints end(part("voice-chat-end-circle"));
    Paints name(part("voice-chat-name"));
    advance(60); // each second's text comes at the paced beat after it
    // With the 60 ms already passed, the samples fall at 1060, 2060 and 3060 ms after connecting,
    // which read 0:01, 0:02 and 0:03.
    for (int second = 1; second <= 3; ++second) {
        advance(1000);
        EXPECT_EQ(words("voice-chat-clock"), QStringLiteral("Gọi thoại · 0:0%1").arg(second));
    }
    // The clock line has a lower bound, since extra paints of it do no harm. The other parts must
    // stay at exactly zero: one paint means the tick reached more than its own line.
    EXPECT_GE(clockLine.count, 3);
    EXPECT_EQ(title.count, 0);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(controls.count, 0);
    EXPECT_EQ(end.count, 0);
    EXPECT_EQ(name.count, 0);

    driver->end(); // an ended chat stops its clock
    advance(2000);
    EXPECT_FALSE(PacedLoop::beatArmed());
}

TEST_F(VoiceChatPanelTest, TitlesAndStatusLinesByState)
{
    knowBot();
    mount();
    connect();
    struct Case {
        const char *name;
        VoiceChatState state;
        bool holdToTalk = false;
        bool waitsForTap = false;
        QString title;
        // Names the status part this row looks at. A line of "(none)" means that part must be
        // absent or hidden in the state.
        QString key;
        QString line;
    };
    const QList<Case> cases{
        {"listening", VoiceChatState::listening, false, false, "Đang nghe...", "voice-chat-hold-hint",
         "Nói tự nhiên. Ngừng một chút là em gửi."},
        {"hold to talk", VoiceChatState::idle, true, false, "Đang nghe...", "voice-chat-hold-hint",
         "Giữ nút micro để nói"},
        {"capturing", VoiceChatState::capturing, false, false, "Đang nghe...", "voice-chat-hold-hint",
         "Nói tự nhiên. Ngừng một chút là em gửi."},
        {"sending", VoiceChatState::sending, false, false, "Đang chuyển chữ...", "voice-chat-hold-hint", "(none)"},
        {"speaking", VoiceChatState::speaking, false, false, "Alpha đang nói", "voice-chat-hold-hint", "(none)"},
        {"paused for a tap", VoiceChatState::paused, false, true, "Tạm dừng", "voice-chat-resume", "Chạm để tiếp tục"},
        {"held", VoiceChatState::paused, false, false, "Tạm dừng", "voice-chat-held",
         "Cuộc gọi hoặc ứng dụng khác đang dùng âm thanh — hết là em nghe tiếp, hoặc chạm để thử lại"},
        {"offline", VoiceChatState::offline, false, false, "Mất kết nối — đang thử lại", "voice-chat-held", "(none)"},
        {"ended", VoiceChatState::ended, false, false, "Đã kết thúc", "voice-chat-resume", "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are plain fields written directly, so they go in before setState(), which
        // prompts the panel to read them. The words are checked without settling, so the panel has
        // to update within that call.
        driver->holdToTalkOn = c.holdToTalk;
        driver->waitsForTapOn = c.waitsForTap;
        driver->setState(c.state);
        EXPECT_EQ(words("voice-chat-title"), c.title);
        EXPECT_EQ(words(c.key), c.line);
    }

    // Waiting for the bot, the title counts up from when the wait began.
    VoiceChatView view;
    view.state = VoiceChatState::waitingBot;
    // A wait that began 12 seconds ago reads 0:12. The later step of 1060 ms makes it 13.06
    // seconds, so the title reads 0:13 and the paced beat has had time to come.
    view.waitingSince = clock.now().addSecs(-12);
    view.notice = VoiceChatNotice::sentMore;
    driver->setView(view);
    EXPECT_EQ(words("voice-chat-title"), QStringLiteral("Alpha đang làm việc · 0:12"));
    EXPECT_EQ(words("voice-chat-notice"), QStringLiteral("Đã gửi thêm — bot sẽ làm sau"));
    Paints title(part("voice-chat-title"));
    advance(1060);
    EXPECT_EQ(words("voice-chat-title"), QStringLiteral("Alpha đang làm việc · 0:13"));
    EXPECT_GE(title.count, 1);

    view.notice = VoiceChatNotice::sendFailed;
    // With no start time the title still shows a count, held at 0:00, rather than dropping it.
    view.waitingSince.reset();
    driver->setView(view);
    EXPECT_EQ(words("voice-chat-title"), QStringLiteral("Alpha đang làm việc · 0:00"));
    EXPECT_EQ(words("voice-chat-notice"), QStringLiteral("Chưa gửi được — tin chờ trong chat"));
    // This notice has no text of its own, so setting it must also clear the line the one before it
    // left.
    view.notice = VoiceChatNotice::offline;
    driver->setView(view);
    EXPECT_EQ(words("voice-chat-notice"), QStringLiteral("(none)"));
}

TEST_F(VoiceChatPanelTest, AChatWithoutBotInfoShowsTheDriversNameOnALetterTile)
{
    driver->setBotName(QStringLiteral("Trợ lý"));
    mount();
    EXPECT_EQ(words("voice-chat-name"), QStringLiteral("Trợ lý"));
    auto *avatar = panel->findChild<Avatar *>("voice-chat-avatar");
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->face(), AvatarFace::Kind::letter);
    EXPECT_EQ(avatar->spec().name, QStringLiteral("Trợ lý"));

    // Before the call connects, the bot becoming known shows at once.
    knowBot();
    // The chat is not connected, so there is no clock tick to carry the new name. The panel has to
    // take it from the state's own notification.
    settle();
    EXPECT_EQ(words("voice-chat-name"), QStringLiteral("Alpha"));
}

TEST_F(VoiceChatPanelTest, TheBotsStatusAndItsFirstThreeJobsWhileWaiting)
{
    knowBot();
    mount();
    connect();
    // Four jobs go in so that the cut after three shows. The second has no status and must appear
    // without the separating dot.
    jobs({QJsonObject{{"title", "Đọc tài liệu"}, {"status", "trang 3"}}, QJsonObject{{"title", "Tóm tắt"}},
          QJsonObject{{"title", "Dịch"}, {"status", "50%"}}, QJsonObject{{"title", "Gửi thư"}}},
         QStringLiteral("…"));
    VoiceChatView view;
    view.state = VoiceChatState::waitingBot;
    // A status that is just an ellipsis says nothing, so its line stays hidden.
    view.botStatus = QStringLiteral("…");
    driver->setView(view);
    EXPECT_EQ(words("voice-chat-status"), QStringLiteral("(none)"));
    EXPECT_EQ(words("voice-chat-job-0"), QStringLiteral("• Đọc tài liệu · trang 3"));
    EXPECT_EQ(words("voice-chat-job-1"), QStringLiteral("• Tóm tắt"));
    EXPECT_EQ(words("voice-chat-job-2"), QStringLiteral("• Dịch · 50%"));
    EXPECT_EQ(words("voice-chat-job-3"), QStringLiteral("(none)"));

    view.botStatus = QStringLiteral("đang tra cứu");
    driver->setView(view);
    EXPECT_EQ(words("voice-chat-status"), QStringLiteral("đang tra cứu"));

    // A change of the first three jobs shows at the next tick, not before.
    jobs({QJsonObject{{"title", "Viết lại"}}});
    EXPECT_EQ(words("voice-chat-job-0"), QStringLiteral("• Đọc tài liệu · trang 3"));
    // Nothing is sent to the driver in between, so the tick alone brings the new list. One job has
    // replaced four, so the second row must vanish as well.
    advance(1060);
    EXPECT_EQ(words("voice-chat-job-0"), QStringLiteral("• Viết lại"));
    EXPECT_EQ(words("voice-chat-job-1"), QStringLiteral("(none)"));
}

TEST_F(VoiceChatPanelTest, TheCardShowsWhatWasSaidOrTheReading)
{
    knowBot();
    mount(false, 420, 900);
    connect();
    const QString longText = QStringLiteral("Một câu rất dài để đọc thử, ").repeated(30);
    VoiceChatView view;
    view.transcript = QStringLiteral("Hôm nay trời thế nào?");
    struct Case {
        const char *name;
        VoiceChatState state;
        bool stopped;
        QString reading;
        QString heading; // "(none)": no card
        QString key;
        QString body;
    };
    // The transcript is the same in every row, so the state, the stopped flag and the reading
    // decide the card. Waiting alone shows the transcript, but a stopped reading takes its place.
    // Stopped with an empty reading gives no card while listening.
    const QList<Case> cases{
        {"sending", VoiceChatState::sending, false, {}, "ANH", "voice-chat-transcript", "Hôm nay trời thế nào?"},
        {"waiting", VoiceChatState::waitingBot, false, {}, "ANH", "voice-chat-transcript", "Hôm nay trời thế nào?"},
        {"listening", VoiceChatState::listening, false, {}, "(none)", {}, {}},
        {"stopped without words", VoiceChatState::listening, true, {}, "(none)", {}, {}},
        {"stopped", VoiceChatState::waitingBot, true, longText, "ALPHA · ĐÃ DỪNG", "voice-chat-reading", longText},
        {"speaking", VoiceChatState::speaking, false, QStringLiteral("Trời nắng."), "ALPHA", "voice-chat-reading",
         "Trời nắng."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver->stopped = c.stopped;
        driver->reading = c.reading;
        view.state = c.state;
        driver->setView(view);
        settle();
        EXPECT_EQ(words("voice-chat-card-heading"), c.heading);
        if (c.heading == QStringLiteral("(none)"))
            continue;
        EXPECT_EQ(words(c.key), c.body);
        // findChildren counts hidden widgets too, so a body left over from an earlier row would
        // fail this even if it could not be seen.
        EXPECT_EQ(panel->findChildren<QWidget *>("voice-chat-transcript").size()
                      + panel->findChildren<QWidget *>("voice-chat-reading").size(),
                  1);
    }
    // A stopped reading shows at most six lines.
    driver->stopped = true;
    driver->reading = longText;
    view.state = VoiceChatState::listening;
    driver->setView(view);
    settle();
    QWidget *body = part("voice-chat-reading");
    ASSERT_TRUE(body);
    // The height is measured in the widget's own font, so the check holds on whatever font the
    // machine has.
    EXPECT_EQ(body->height(), 6 * QFontMetrics(body->font()).lineSpacing());
    EXPECT_EQ(words("voice-chat-hint"), QStringLiteral("(none)"));

    driver->setState(VoiceChatState::speaking);
    EXPECT_EQ(words("voice-chat-hint"), QStringLiteral("Nói hoặc chạm để ngắt lời"));
    driver->bargeInOn = false;
    // Setting the same state again is deliberate: it makes the panel read bargeInOn anew.
    driver->setState(VoiceChatState::speaking);
    EXPECT_EQ(words("voice-chat-hint"), QStringLiteral("Chạm để ngắt lời"));
}

TEST_F(VoiceChatPanelTest, ButtonCellsInBothForms)
{
    struct Case {
        bool docked;
        int width;
        QList<VoiceRoute> routes;
        int cell;
        int diameter;
        QString third; // the third button's key, "" when there is none
    };
    const QList<VoiceRoute> two{VoiceRoute::speaker, VoiceRoute::headset};
    // The full rows fit an even share of the width capped at 116: 300 / 3 = 100, 330 / 3 = 110,
    // while 600 / 3 = 200 is cut to 116. A single route needs no route button, so two buttons
    // share 300 and 150 is cut to 116 as well. The docked form keeps smaller cells.
    const QList<Case> cases{
        {false, 300, two, 100, 64, "voice-chat-route"},
        {false, 600, two, 116, 76, "voice-chat-route"},
        {false, 330, two, 110, 70, "voice-chat-route"},
        {false, 300, {VoiceRoute::speaker}, 116, 76, ""},
        {true, 380, {VoiceRoute::speaker}, 104, 56, "voice-chat-headset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.docked ? "docked " : "full ") << c.width << " " << c.routes.size());
        driver->routeList = c.routes;
        mount(c.docked, c.width);
        EXPECT_EQ(part("voice-chat-end")->width(), c.cell);
        EXPECT_EQ(part("voice-chat-end-circle")->width(), c.diameter);
        EXPECT_EQ(part("voice-chat-mic-circle")->width(), c.diameter);
        int shown = 0;
        for (const char *key : {"voice-chat-route", "voice-chat-end", "voice-chat-mic"})
            shown += part(key) && part(key)->isVisibleTo(panel.get()) ? 1 : 0;
        // The full form has a headset button too, which the barge-in test clicks, so it joins the
        // count only when docked, where it is the third button.
        if (c.docked)
            shown += part("voice-chat-headset")->isVisibleTo(panel.get()) ? 1 : 0;
        EXPECT_EQ(shown, c.third.isEmpty() ? 2 : 3);
    }

    // The route button steps through the routes, wrapping round.
    driver->routeList = {VoiceRoute::speaker, VoiceRoute::headset, VoiceRoute::earpiece};
    mount(false, 420);
    // The pointer is kept through all three clicks, so the button has to be updated in place
    // rather than replaced when the route changes.
    auto *route = panel->findChild<QAbstractButton *>("voice-chat-route-circle");
    EXPECT_EQ(route->accessibleName(), QStringLiteral("Loa ngoài"));
    for (const char *label : {"Tai nghe", "Máy", "Loa ngoài"}) {
        QTest::mouseClick(route, Qt::LeftButton);
        EXPECT_EQ(route->accessibleName(), QString::fromUtf8(label));
    }
    EXPECT_EQ(made->calls.filter("route").size(), 3);
}

TEST_F(VoiceChatPanelTest, TheMicButtonHoldsToTalkOrMutes)
{
    mount();
    auto *mic = panel->findChild<QAbstractButton *>("voice-chat-mic-circle");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->accessibleName(), QStringLiteral("Tắt tiếng"));
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_TRUE(driver->muted());
    EXPECT_EQ(mic->accessibleName(), QStringLiteral("Bật tiếng"));
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_FALSE(driver->muted());

    driver->holdToTalkOn = true;
    driver->setState(VoiceChatState::listening);
    // Drops what the mute clicks recorded, so the lists below can be compared whole and in order.
    made->calls.clear();
    QTest::mousePress(mic, Qt::LeftButton);
    EXPECT_EQ(made->calls, QStringList{"holdDown"});
    driver->setState(VoiceChatState::capturing); // the panel rebuilds under the finger
    // The release goes to the same button object that took the press. If the rebuild replaced it,
    // holdUp would be lost and the hold would not end.
    QTest::mouseRelease(mic, Qt::LeftButton);
    EXPECT_EQ(made->calls, (QStringList{"holdDown", "holdUp"}));
    QTest::mouseClick(mic, Qt::LeftButton); // a quick tap holds and lets go too, and never mutes
    EXPECT_EQ(made->calls, (QStringList{"holdDown", "holdUp", "holdDown", "holdUp"}));
    EXPECT_FALSE(driver->muted());

    QTest::mouseClick(panel->findChild<QAbstractButton *>("voice-chat-end-circle"), Qt::LeftButton);
    EXPECT_TRUE(driver->finished());
}

TEST_F(VoiceChatPanelTest, ABodyTapInterruptsAReadingOrRetriesAHeldChat)
{
    mount();
    struct Case {
        VoiceChatState state;
        bool held;
        bool taps;
    };
    // Neither condition is enough alone: paused without being held ignores the tap, and so does
    // held while waiting for the bot.
    for (const Case &c : QList<Case>{{VoiceChatState::listening, false, false},
                                     {VoiceChatState::speaking, false, true},
                                     {VoiceChatState::paused, true, true},
                                     {VoiceChatState::paused, false, false},
                                     {VoiceChatState::waitingBot, true, false}}) {
        SCOPED_TRACE(int(c.state));
        driver->heldOn = c.held;
        driver->setState(c.state);
        made->calls.clear();
        QTest::mouseClick(part("voice-chat-title"), Qt::LeftButton);
        QTest::mouseClick(panel.get(), Qt::LeftButton, {}, QPoint(panel->width() / 2, 300));
        // One click lands on the title and one on the panel itself, so two calls also prove that a
        // click on a child reaches the body once, not twice.
        EXPECT_EQ(made->calls.count("tap"), c.taps ? 2 : 0);
        EXPECT_EQ(panel->cursor().shape(), c.taps ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

TEST_F(VoiceChatPanelTest, TheBargeInWarningShowsWhenTurnedOnFromThePanel)
{
    state->preferences().setVoiceBargeIn(false);
    mount();
    QWidget *warning = part("voice-chat-barge-in-warning");
    auto *headset = panel->findChild<QAbstractButton *>("voice-chat-headset");
    ASSERT_TRUE(warning && headset);
    EXPECT_FALSE(warning->isVisible());

    QTest::mouseClick(headset, Qt::LeftButton);
    EXPECT_TRUE(state->preferences().voiceBargeIn());
    EXPECT_TRUE(warning->isVisible());
    // QRect's bottom() is the last row inside the rectangle, so adding one gives the edge. At the
    // default height of 820 the warning ends at 654.
    EXPECT_EQ(warning->geometry().bottom() + 1, panel->height() - 166);
    EXPECT_EQ(warning->x(), 12);
    QTest::mouseClick(panel->findChild<QAbstractButton *>("voice-chat-barge-in-warning-close"), Qt::LeftButton);
    EXPECT_FALSE(warning->isVisible());

    // Closing the warning left barge-in on, so this click turns it off and the next turns it on
    // again. The dismissal lasts only until then.
    QTest::mouseClick(headset, Qt::LeftButton); // off: nothing to warn of
    EXPECT_FALSE(warning->isVisible());
    QTest::mouseClick(headset, Qt::LeftButton);
    EXPECT_TRUE(warning->isVisible());
    connect(); // barge-in turned off elsewhere hides it, also once connected
    state->preferences().setVoiceBargeIn(false);
    settle();
    EXPECT_FALSE(warning->isVisible());
}

TEST_F(VoiceChatPanelTest, TheMascotFillsTheSlotInTheReadingVoicesStyleAndPausedOrOfflineHoldIt)
{
    driver->setState(VoiceChatState::listening);
    mount();
    auto *mascot = panel->findChild<VoiceMascot *>();
    ASSERT_TRUE(mascot);
    EXPECT_EQ(mascot->size(), QSize(176, 176));
    EXPECT_EQ(words("voice-chat-mascot-boundary"), QStringLiteral("Linh vật DOZ Chat"));
    EXPECT_TRUE(part("voice-chat-mascot")->isVisible());
    EXPECT_FALSE(part("voice-chat-ring")->isVisible());
    EXPECT_EQ(mascot->loop(), &VoiceMascot::blinkLoop());
    EXPECT_EQ(mascot->controller()->style(), MascotStyle::c); // the default voice is a woman's

    // The whole set is copied, changed in one field and put back, so the other preferences keep
    // their values.
    Prefs prefs = state->preferences().prefs();
    prefs.settings.ttsVoice = QStringLiteral("minh_quang");
    state->preferences().setPrefs(prefs);
    EXPECT_EQ(mascot->controller()->style(), MascotStyle::b);

    for (VoiceChatState held : {VoiceChatState::paused, VoiceChatState::offline}) {
        driver->setState(held);
        settle();
        EXPECT_EQ(mascot->loop(), nullptr);
        EXPECT_FALSE(VoiceMascot::blinkLoop().isLive());
        // Going back to listening restarts the blink, so the next held state is again tested from
        // a moving mascot.
        driver->setState(VoiceChatState::listening);
        settle();
        EXPECT_EQ(mascot->loop(), &VoiceMascot::blinkLoop());
    }
}

TEST_F(VoiceChatPanelTest, ReviewPictures)
{
    knowBot();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    jobs({QJsonObject{{"title", "Đọc tài liệu"}, {"status", "trang 3"}}, QJsonObject{{"title", "Tóm tắt"}}});
    struct Shot {
        const char *name;
        VoiceChatState state;
        bool ringing = false;
        bool stopped = false;
        bool held = false;
    };
    const QList<Shot> shots{{"ringing", VoiceChatState::idle, true},
                            {"listening", VoiceChatState::listening},
                            {"waiting", VoiceChatState::waitingBot},
                            {"speaking", VoiceChatState::speaking},
                            {"stopped", VoiceChatState::listening, false, true},
                            {"paused", VoiceChatState::paused, false, false, true},
                            {"offline", VoiceChatState::offline}};
    driver->reading = QStringLiteral("Hôm nay trời nắng nhẹ, khoảng hai mươi tám độ. Chiều có thể có mưa rào "
                                     "vài nơi, anh nhớ mang áo mưa nhé. Cuối tuần trời mát hơn.");
    driver->routeList = {VoiceRoute::speaker, VoiceRoute::headset};
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // The palette changes before the panel is mounted, so each panel is built in the colours
        // it is pictured in.
        DozPalette::setCurrent(*palette);
        for (bool docked : {false, true}) {
            mount(docked, docked ? 380 : 420, 820);
            for (const Shot &s : shots) {
                VoiceChatView view;
                view.state = s.state;
                view.transcript = QStringLiteral("Hôm nay trời thế nào?");
                view.botStatus = QStringLiteral("đang tra cứu");
                view.waitingSince = clock.now().addSecs(-7);
                // Each shot sets all of its flags, even those that are false, so nothing carries
                // over from the one before on the shared driver.
                driver->stopped = s.stopped;
                driver->heldOn = s.held;
                driver->setRinging(s.ringing);
                // A ringing call has no connected time. The others began 83 seconds ago, which the
                // clock line shows as 1:23.
                driver->setConnectedAt(s.ringing ? std::nullopt : std::optional(clock.now().addSecs(-83)));
                driver->setView(view);
                settle();
                // The pictures are for people to look at and nothing is compared. Two palettes,
                // two forms and seven shots give 28 files, such as
                // voice-chat-panel-docked-paused-light.png.
                panel->grab().save(
                    QStringLiteral("%1/voice-chat-panel-%2-%3-%4.png")
                        .arg(folder, docked ? "docked" : "full", s.name, palette->isLight() ? "light" : "dark"));
            }
        }
    }
}

} // namespace
} // namespace doz::test::voice_chat_panel_cases
