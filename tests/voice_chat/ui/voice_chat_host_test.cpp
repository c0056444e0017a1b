// The voice chat over the pages: its three layouts at the width edge, the pages kept through every
// change, the app's motion stopped under the cover, back on the top page while covering, and the
// Escape, Space and mouse back rules, with a scripted voice chat.

#include "appearance/paced.h"
#include "conversation/ui/chat_screen.h"
#include "models/chat_summary.h"
#include "parts/ui/conversation_parts.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "ui/zaz_azid_app.h"
#include "voice/ui/now_playing_bar.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace doz::test::voice_chat_host_cases {
namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;

using scripted_voice_chat::Made;
using scripted_voice_chat::ScriptedDriver;

// The one chat of these tests, with the same id and names that the constructor gives to
// learnPartner().
ChatSummary botRow()
{
    ChatSummary summary;
    summary.chat.id = kBot;
    summary.chat.username = QStringLiteral("alpha");
    summary.chat.storedName = QStringLiteral("Alpha");
    return summary;
}

// Mounts the host over a small page stack and starts scripted voice chats through the state, as
// the app would. The factory keeps a raw pointer to the driver it hands over, so the tests can
// change its state directly and then pump a frame to let the host follow.
class VoiceChatHostTest : public ::testing::Test {
protected:
    VoiceChatHostTest()
    {
        resetPacedClockForTests();
        Account me = account(kSelf);
        me.features.voiceChat = true;
        state->setUser(me);
        state->chatsState().setChats({botRow()});
        BotInfo bot;
        bot.id = kBot;
        bot.username = QStringLiteral("alpha");
        bot.storedName = QStringLiteral("Alpha");
        state->chatsState().learnPartner(bot);
        // Runs when a voice chat starts: each start replaces the call record and the driver
        // pointer, so both speak of the latest voice chat.
        state->voiceChats().factories.driver = [this](VoiceChatDriverArgs args) -> std::unique_ptr<VoiceChatDriver> {
            made = std::make_shared<Made>();
            auto chat = std::make_unique<ScriptedDriver>(std::move(args), made, Pending::completed(), false);
            driver = chat.get();
            return chat;
        };
    }
    ~VoiceChatHostTest() override
    {
        // The host was given the state and the routes, so it goes before them and before the paced
        // clock is reset.
        host.reset();
        resetPacedClockForTests();
    }

    // The host over a page stack whose first page holds a text field, inside the back navigation.
    void mount(int width = 1200, std::function<QWidget *()> firstPage = {})
    {
        pages = new RouteNavigator;
        // A test may supply its own first page; the callback runs here, once the constructor has
        // filled the state.
        first = firstPage ? firstPage() : new QWidget;
        field = new QLineEdit(first);
        field->setObjectName(QStringLiteral("field"));
        field->setGeometry(10, 10, 200, 30);
        pages->push(new Route(first));
        // The routes learn their navigator before the host is built over them.
        routes.setNavigator(pages);
        host = std::make_unique<VoiceChatHost>(*state, nullptr, &routes);
        // The host and the back navigation know each other: the navigation is built with the
        // host's pointer, then becomes the host's child, so the host must exist first.
        back = new DesktopBackNavigation(pages, {.host = host.get()});
        host->setChild(back);
        host->resize(width, 700);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        FrameClock::pumpFrame();
    }
    ScriptedDriver &start()
    {
        // The start is waited for, and the factory sets driver on the way; the frame after it lets
        // the host lay out the voice chat.
        await(state->voiceChats().startVoiceChat(kBot));
        EXPECT_TRUE(driver);
        FrameClock::pumpFrame();
        return *driver;
    }
    void setWidth(int width)
    {
        host->resize(width, 700);
        // The new layout takes hold at the frame, not at the resize, so a test that wants the
        // moment in between must resize the host itself.
        FrameClock::pumpFrame();
    }
    bool shown(const QString &key) const
    {
        const QWidget *widget = host->findChild<QWidget *>(key);
        return widget && widget->isVisibleTo(host.get());
    }
    // Empty before the first start, so it can be asked at any time.
    QStringList calls() const { return made ? made->calls : QStringList(); }
    bool minimised() const { return driver && driver->view().minimized; }
    // A key-down and its key-up, sent where the focus is, as the window system does.
    static void key(Qt::Key code, QWidget *to = nullptr)
    {
        // Without a given target the key goes to the focused widget; with no focus at all the test
        // fails here instead of sending the key nowhere.
        QWidget *target = to ? to : QApplication::focusWidget();
        ASSERT_TRUE(target);
        QTest::keyClick(target, code);
    }
    void focusOutsideText()
    {
        // The page itself takes the focus, so the next key does not go into its text field.
        first->setFocusPolicy(Qt::StrongFocus);
        first->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), first);
    }

    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<Made> made;
    // Not owned here: the factory gave the driver away and kept only this pointer, which is null
    // until the first start.
    ScriptedDriver *driver = nullptr;
    VoiceChatRoutes routes;
    RouteNavigator *pages = nullptr;
    QWidget *first = nullptr;
    QLineEdit *field = nullptr;
    DesktopBackNavigation *back = nullptr;
    std::unique_ptr<VoiceChatHost> host;
};

TEST_F(VoiceChatHostTest, WidthPicksColumnOrCoverAndThePagesLiveThroughEveryLayout)
{
    mount(1200);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("kept"));
    QWidget *child = host->findChild<QWidget *>(QStringLiteral("voice-chat-app-child"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(shown("voice-chat-column") || shown("voice-chat-cover") || shown("voice-chat-bar"));
    ScriptedDriver &chat = start();
    VoicePlayer *player = &state->voice().voicePlayer();

    struct Case {
        int width;
        bool minimise;
        const char *key;
    };
    // The edge is tried from both sides, 1000 giving the column and 999 the cover. Minimised, even
    // 1400 gives the bar, and the last row goes back from the bar to the column.
    for (const Case &c : {Case{1000, false, "voice-chat-column"}, Case{999, false, "voice-chat-cover"},
                          Case{1400, true, "voice-chat-bar"}, Case{1000, false, "voice-chat-column"}}) {
        SCOPED_TRACE(c.key);
        // Minimise or restore is called only when the row asks for a change.
        if (c.minimise != minimised())
            c.minimise ? chat.minimize() : chat.restore();
        setWidth(c.width);
        // Exactly one of the three layouts may be shown at a time, so the other two are checked as
        // well.
        for (const char *key : {"voice-chat-column", "voice-chat-cover", "voice-chat-bar"})
            EXPECT_EQ(shown(key), qstrcmp(key, c.key) == 0) << key;
        if (shown("voice-chat-column")) {
            // The column has a fixed width and the pages get what is left of the host's width.
            EXPECT_EQ(host->findChild<QWidget *>("voice-chat-column")->width(), VoiceChatHost::kColumnWidth);
            EXPECT_EQ(host->findChild<QWidget *>("voice-chat-app-stack")->width(),
                      c.width - VoiceChatHost::kColumnWidth);
        }
        // The bar stands above the app and pushes it down by 44 pixels.
        if (shown("voice-chat-bar"))
            EXPECT_EQ(host->findChild<QWidget *>("voice-chat-app")->y(), 44);
        // The same pointers as before the voice chat: the pages are moved between layouts, never
        // built again, so typed text lives on.
        EXPECT_EQ(host->findChild<QWidget *>(QStringLiteral("voice-chat-app-child")), child);
        EXPECT_EQ(host->findChild<QLineEdit *>(QStringLiteral("field")), field);
        EXPECT_EQ(field->text(), QStringLiteral("kept"));
        EXPECT_TRUE(field->isVisibleTo(host.get()));
        // Minimised, the voice chat reads with the app's player: its views in the pages stand still.
        EXPECT_EQ(PlaybackMotion::enabledFor(field, player), !c.minimise);
        QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review"));
        // The name comes from the layout and the width, as in voice-chat-cover-999.png; the two
        // column rows share one name, so the later picture replaces the earlier.
        host->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/%1-%2.png").arg(c.key).arg(c.width));
    }
    // An overlay must be found both from a page and from the voice chat's own panel.
    EXPECT_TRUE(host->overlayOf(field));
    EXPECT_TRUE(host->overlayOf(host->findChild<QWidget *>("voice-chat-panel")));

    chat.end();
    // The driver was ended directly, so the state's listeners are told before the frame that
    // clears the layout.
    state->notifyListeners();
    FrameClock::pumpFrame();
    EXPECT_FALSE(shown("voice-chat-column") || shown("voice-chat-cover") || shown("voice-chat-bar"));
}

TEST_F(VoiceChatHostTest, UnderTheCoverNothingInTheAppMoves)
{
    mount(1200);
    auto *spinner = new QWidget(first);
    spinner->setGeometry(0, 50, 20, 20);
    spinner->show();
    PacedLoop loop(1'000'000);
    // Three kinds of paced work and one animation all hang on the same widget in the first page,
    // so covering that page must quiet each of them.
    PacedLoopBuilder beats(spinner, &loop);
    PacedListenableBuilder rebuilds(spinner, [] {});
    EverySecond seconds(spinner);
    auto *motion = new Motion(300, spinner);
    int frames = 0;
    QObject::connect(motion, &Motion::changed, motion, [&] { ++frames; });
    ASSERT_TRUE(loop.isLive());
    ScriptedDriver &chat = start();
    EXPECT_TRUE(loop.isLive()); // docked: the app keeps moving

    // One pixel under the edge turns the column into the cover, which hides the pages.
    setWidth(999);
    EXPECT_FALSE(loop.isLive());
    EXPECT_FALSE(rebuilds.listening());
    EXPECT_FALSE(seconds.listening());
    motion->animateTo(1.0, 100);
    // Cleared after animateTo(), so a change sent during the call itself is not counted, only what
    // follows.
    frames = 0;
    ASSERT_TRUE(spinUntil([&] { return !motion->isRunning(); }));
    EXPECT_EQ(frames, 1); // only the landing
    // The animation still reaches its target under the cover; it only leaves out the frames on the
    // way.
    EXPECT_EQ(motion->value(), 1.0);

    // Minimising uncovers the pages, and the paced work starts again by itself.
    chat.minimize();
    FrameClock::pumpFrame();
    EXPECT_TRUE(loop.isLive());
    EXPECT_TRUE(rebuilds.listening());
    EXPECT_TRUE(seconds.listening());
}

TEST_F(VoiceChatHostTest, WhileCoveringBackOnTheTopPageMinimises)
{
    mount(1200);
    Route *bottom = pages->top();
    ScriptedDriver &chat = start();
    EXPECT_TRUE(bottom->popAllowed());

    // Resized directly, because setWidth() would pump the frame at once; the posted events are
    // sent to show that they alone do not change the answer.
    host->resize(900, 700);
    QApplication::sendPostedEvents();
    EXPECT_TRUE(bottom->popAllowed()); // not before the frame
    FrameClock::pumpFrame();
    EXPECT_FALSE(bottom->popAllowed());

    auto *pushed = new Route(new QWidget);
    pages->push(pushed);
    // The block belongs to whichever page is on top: the new page takes it over and the page below
    // is free again.
    EXPECT_FALSE(pushed->popAllowed());
    EXPECT_TRUE(bottom->popAllowed());
    // The back counts as handled although no page leaves: the depth stays 2 and the voice chat is
    // minimised instead.
    EXPECT_TRUE(pages->maybePop());
    EXPECT_EQ(pages->depth(), 2);
    EXPECT_TRUE(minimised());
    chat.restore();
    FrameClock::pumpFrame();
    // Restored, the voice chat covers again, so the page that comes to the top after the pop gets
    // the block.
    pages->pop();
    EXPECT_FALSE(bottom->popAllowed());

    // Docked beside the pages, the voice chat leaves back to them.
    setWidth(1200);
    EXPECT_TRUE(bottom->popAllowed());
    // Through all these steps back has only minimised the voice chat and never ended it.
    EXPECT_FALSE(calls().contains("end"));
}

TEST_F(VoiceChatHostTest, EscapeLeavesPopupsAndMediaThenClosesMenusThenMinimises)
{
    mount(1200);
    start();
    field->setFocus();

    // An in-app dialog on top takes its Escape itself.
    QWidget dialog;
    // The dialog is only entered among the popups and never shown; the focus stays in the field,
    // so the host must leave this Escape alone because of that entry.
    pushPopup(&dialog);
    key(Qt::Key_Escape);
    removePopup(&dialog);
    EXPECT_FALSE(minimised());

    // So does full-screen media.
    auto *media = new Route(new QWidget);
    // The flag marks the page as one that handles Escape itself.
    media->setMediaEscape(true);
    pages->push(media);
    key(Qt::Key_Escape);
    EXPECT_FALSE(minimised());
    pages->remove(media);

    // An open menu: the first Escape only closes it.
    MenuGuard guard(first);
    auto *menu = guard.watch(new MenuController(first));
    menu->menu()->addAction(QStringLiteral("one"));
    guard.anchor(menu, field);
    guard.toggle(menu);
    ASSERT_TRUE(menu->isOpen());
    // While a menu is open the key goes to the active popup, as the window system would send it;
    // if there is none it goes to the field.
    key(Qt::Key_Escape, QApplication::activePopupWidget() ? QApplication::activePopupWidget() : field);
    // Waits for the popup to be gone as well as the menu, since one left open would take the next
    // Escape.
    ASSERT_TRUE(spinUntil([&] { return !menu->isOpen() && !QApplication::activePopupWidget(); }));
    EXPECT_FALSE(minimised());

    field->setFocus();
    QSignalSpy backs(back, &DesktopBackNavigation::backRequested);
    key(Qt::Key_Escape);
    EXPECT_TRUE(minimised());
    // The host used up the key, so the navigation did not also go back.
    EXPECT_EQ(backs.count(), 0);
}

TEST_F(VoiceChatHostTest, MinimisedEscapeGoesToTheHandlersNewestFirstThenToBack)
{
    mount(1200);
    ScriptedDriver &chat = start();
    chat.minimize();
    FrameClock::pumpFrame();
    field->setFocus();
    QStringList asked;
    bool olderTakes = false;
    bool newerTakes = false;
    int older = 0;
    int newer = 0;
    // The address of the counter serves only as the handler's identity; its value is never read.
    // The call returns a function that removes the handler, and the captured flags let one handler
    // change its answer between key presses.
    auto removeOlder = VoiceChatHost::registerEscape(field, &older, [&](QKeyEvent *) {
        asked << "older";
        return olderTakes;
    });
    auto removeNewer = VoiceChatHost::registerEscape(field, &newer, [&](QKeyEvent *) {
        asked << "newer";
        return newerTakes;
    });
    QSignalSpy backs(back, &DesktopBackNavigation::backRequested);

    key(Qt::Key_Escape);
    EXPECT_EQ(asked, (QStringList{"newer", "older"}));
    EXPECT_EQ(backs.count(), 1); // not consumed: the navigation, asked last, goes back
    EXPECT_TRUE(minimised());

    asked.clear();
    newerTakes = true;
    key(Qt::Key_Escape);
    // The newer handler took the key, so neither the older one nor the navigation was asked.
    EXPECT_EQ(asked, QStringList{"newer"});
    EXPECT_EQ(backs.count(), 1);

    // Registered twice, kept once at its first place; a removed handler is not asked.
    asked.clear();
    olderTakes = true;
    newerTakes = false;
    // The same identity with another handler: "again" must never show up in the list, which proves
    // that the first registration stands.
    VoiceChatHost::registerEscape(field, &older, [&](QKeyEvent *) {
        asked << "again";
        return true;
    });
    key(Qt::Key_Escape);
    EXPECT_EQ(asked, (QStringList{"newer", "older"}));
    removeNewer();
    removeOlder();
    asked.clear();
    key(Qt::Key_Escape);
    EXPECT_TRUE(asked.isEmpty());
    // From 1 to 2 over two presses: the older handler took the one before, and this one, with both
    // handlers removed, reached the navigation.
    EXPECT_EQ(backs.count(), 2);

    QWidget orphan;
    // This widget has no host above it, so there is nothing to register with and the returned
    // function is empty.
    EXPECT_FALSE(VoiceChatHost::registerEscape(&orphan, &older, [](QKeyEvent *) { return true; }));
}

TEST_F(VoiceChatHostTest, SpaceInterruptsTheReadingOutsideTextOnly)
{
    mount(1200);
    ScriptedDriver &chat = start();
    struct Case {
        const char *name;
        VoiceChatState state;
        bool minimise;
        bool inText;
        bool taps;
    };
    // Only a speaking voice chat is tapped by Space, minimised or not, and only when the focus is
    // outside text.
    for (const Case &c : {Case{"typing", VoiceChatState::speaking, false, true, false},
                          Case{"speaking", VoiceChatState::speaking, false, false, true},
                          Case{"speaking, minimised", VoiceChatState::speaking, true, false, true},
                          Case{"listening", VoiceChatState::listening, false, false, false},
                          Case{"waiting", VoiceChatState::waitingBot, true, false, false}}) {
        SCOPED_TRACE(c.name);
        chat.setState(c.state);
        if (c.minimise != minimised())
            c.minimise ? chat.minimize() : chat.restore();
        FrameClock::pumpFrame();
        // The field is emptied for each row, so its text shows what this one key press did.
        field->clear();
        if (c.inText)
            field->setFocus();
        else
            focusOutsideText();
        // The record grows over all rows, so the taps are counted as a difference.
        const qsizetype taps = calls().count("tap");
        key(Qt::Key_Space);
        EXPECT_EQ(calls().count("tap") - taps, c.taps ? 1 : 0);
        // In the field the space is typed as usual; elsewhere it must leave the text alone.
        EXPECT_EQ(field->text(), c.inText ? QStringLiteral(" ") : QString());
    }
}

TEST_F(VoiceChatHostTest, TheConversationLeavesSelectionBeforeTheVoiceChatMinimises)
{
    ConversationParts conversation;
    ChatScreen *screen = nullptr;
    // The conversation screen becomes the first page, and the callback keeps its pointer for the
    // checks below.
    mount(1200, [&] {
        screen = new ChatScreen(*state, kBot, false, conversation);
        return screen;
    });
    start();
    screen->setSelectionMode(true);
    ASSERT_TRUE(screen->selectionMode());
    focusOutsideText();

    // The conversation takes the first Escape to leave selection; with nothing selected it lets
    // the second one through to the host.
    key(Qt::Key_Escape);
    EXPECT_FALSE(screen->selectionMode());
    EXPECT_FALSE(minimised());
    key(Qt::Key_Escape);
    EXPECT_TRUE(minimised());
}

TEST_F(VoiceChatHostTest, AFocusedPaneClosesOnEscapeBeforeTheDockedVoiceChatMinimises)
{
    mount(1200);
    start();
    auto *pane = new QWidget(first);
    pane->setFocusPolicy(Qt::StrongFocus);
    bool open = true;
    // The exchange returns the old value and sets false: the first Escape gets true and is taken,
    // the next gets false and passes on to the host.
    new FocusedEscape(pane, [&] { return std::exchange(open, false); });
    pane->show();
    pane->setFocus();

    key(Qt::Key_Escape);
    EXPECT_FALSE(open);
    EXPECT_FALSE(minimised());
    key(Qt::Key_Escape);
    EXPECT_TRUE(minimised());

    // Outside the pane its Escape is not its own.
    driver->restore();
    // Open again, so the pane would take the key if it were asked; the focus in the field keeps it
    // out.
    open = true;
    field->setFocus();
    key(Qt::Key_Escape);
    EXPECT_TRUE(open);
    EXPECT_TRUE(minimised());
}

// A suite name of its own for the tests that run the whole app; they use the scripted state but
// not mount(), since the app brings its own host.
class VoiceChatMouseBackTest : public VoiceChatHostTest {};

TEST_F(VoiceChatMouseBackTest, MouseBackClosesMenusThenMinimisesAndADialogTakesIt)
{
    ZazAzidApp app(*state);
    // A width of 900 is under the 1000 edge, so the voice chat covers the pages.
    app.resize(900, 600);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    start();
    ASSERT_TRUE(app.voiceChatHost()->shownInFull());

    QWidget dialog;
    pushPopup(&dialog);
    // With a dialog among the popups, back is the dialog's and the voice chat stays as it is.
    app._desktopBack();
    removePopup(&dialog);
    EXPECT_FALSE(minimised());

    // The press goes through the root's claim to the host's answers.
    QWidget *target = app.voiceChatHost();
    QTest::mousePress(target, Qt::BackButton, {}, QPoint(50, 50));
    QTest::mouseRelease(target, Qt::BackButton, {}, QPoint(50, 50));
    // The answer to the mouse button may come after the release, so the test waits for it.
    ASSERT_TRUE(spinUntil([&] { return minimised(); }));

    driver->restore();
    FrameClock::pumpFrame();
    MenuGuard guard(&app);
    auto *menu = guard.watch(new MenuController(&app));
    menu->menu()->addAction(QStringLiteral("one"));
    guard.anchor(menu, app.voiceChatHost());
    guard.toggle(menu);
    ASSERT_TRUE(menu->isOpen());
    app._desktopBack();
    // An open menu uses up the first back; only the second one, with the menu closed, minimises
    // the voice chat.
    EXPECT_TRUE(spinUntil([&] { return !menu->isOpen(); }));
    EXPECT_FALSE(minimised());
    app._desktopBack();
    EXPECT_TRUE(minimised());
}

} // namespace
} // namespace doz::test::voice_chat_host_cases
