// The root view: which face the gate shows, when it is rebuilt, and the back action.

#include "state/state_fixture.h"

#include "appearance/theme_controller.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "widgets/navigator.h"
#include "ui/root_gate.h"
#include "ui/zaz_azid_app.h"
#include "widgets/controls/swipe_route.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"

#include <QDialog>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// These tests put RootGate, and the ZazAzidApp window around it, through changes of the shared
// state and read back the face's object name, the build count and the navigator's depth. The path
// is the same in most of them: change the fixture's state, announce it with notifyListeners, then
// look at what the gate shows. The back tests work on the navigator instead, where the gate is the
// bottom entry and counts as depth 1. The app language outlives a test, so TearDown sets it to vi
// again after a test whose preferences switched it to en.
class GateTest : public ::testing::Test, public StateFixture {
protected:
    void TearDown() override { setAppLanguage(QStringLiteral("vi")); }
};

TEST_F(GateTest, FaceForEachSession)
{
    struct Case {
        bool booting;
        bool restoredOffline;
        bool signedIn;
        const char *face;
    };
    // The rows give an order of precedence: booting wins over the other two flags, restoredOffline
    // comes next, and signedIn decides when both are false. So {false, true, true} still shows
    // gate-brand, while {false, false, true} reaches home-screen.
    const Case cases[] = {
        {true, false, false, "gate-brand"},  {true, false, true, "gate-brand"}, {true, true, false, "gate-brand"},
        {false, true, false, "gate-brand"},  {false, true, true, "gate-brand"}, {false, false, false, "auth-screen"},
        {false, false, true, "home-screen"},
    };
    for (const Case &c : cases) {
        // A fresh fixture for each row, because setUser in one row would otherwise leave the next
        // one signed in.
        StateFixture f;
        f.state->session().booting = c.booting;
        f.state->session().setRestoredOffline(c.restoredOffline);
        if (c.signedIn)
            f.state->setUser(account(7));
        RootGate gate(*f.state);
        EXPECT_EQ(gate.face()->objectName(), QLatin1String(c.face)) << c.booting << c.restoredOffline << c.signedIn;
    }
}

TEST_F(GateTest, FollowsTheSessionAndIgnoresUnrelatedChanges)
{
    RootGate gate(*state);
    ASSERT_EQ(gate.face()->objectName(), QStringLiteral("gate-brand"));
    // The pointer is kept because a rebuilt face would carry the same object name; comparing names
    // alone would miss a needless rebuild.
    QWidget *brand = gate.face();

    // Chats, reads and typing change what other screens show, not the gate.
    ChatSummary row;
    row.chat.id = 5;
    state->chatsState().setChats({row});
    state->chatsState()._sawReads(5, ReadState{0, 0, 3});
    state->origins().typingChanged.setValue(1);
    state->notifyListeners();
    EXPECT_EQ(gate.face(), brand);
    EXPECT_EQ(gate.builds(), 1);

    state->session().booting = false;
    state->notifyListeners();
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("auth-screen"));
    state->setUser(account(7));
    state->notifyListeners();
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("home-screen"));
    state->notifyListeners();
    // Three builds are the brand, auth and home faces. The repeated notifyListeners just above
    // adds none, since the face to show is unchanged.
    EXPECT_EQ(gate.builds(), 3);

    // There is no notifyListeners after this call: forgetting the session has to reach the gate by
    // itself.
    await(state->session()._forget());
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("auth-screen"));
}

TEST_F(GateTest, AccountLanguageRebuildsOnceInThatLanguage)
{
    // With restoredOffline set, the gate stays on gate-brand although a user is signed in, and
    // that face holds the gate-reconnecting label read below.
    state->session().setRestoredOffline(true);
    state->session().booting = false;
    state->setUser(account(7));
    RootGate gate(*state);
    Prefs prefs;
    prefs.settings.language = QStringLiteral("en");
    state->preferences().setPrefs(prefs);
    state->preferences().setPrefsLoaded(true);
    state->notifyListeners();
    state->notifyListeners();
    // One build comes from the constructor and one from the language change; the second
    // notifyListeners finds the language already applied.
    EXPECT_EQ(gate.builds(), 2);

    auto *text = gate.face()->findChild<QLabel *>(QStringLiteral("gate-reconnecting"));
    ASSERT_TRUE(text);
    const QString english = l10n::builtInTable().lookup(QStringLiteral("Đang kết nối lại…"));
    // Without this stop, a missing translation would be compared as an empty text, and an empty
    // label would pass.
    ASSERT_FALSE(english.isEmpty());
    EXPECT_EQ(text->text(), english);
}

TEST_F(GateTest, BackActionClosesMenusThenVoiceChatThenPops)
{
    ZazAzidApp app(*state);
    // Each step can be used up once: closeOpenMenus returns true the first time and false
    // afterwards, and minimiseVoiceChat clears the flag that voiceChatShownInFull reports. A back
    // action that took two steps at once would show in the flags checked after it.
    struct Steps : BackSteps {
        bool menuOpen = true;
        bool voiceFull = true;
        bool closeOpenMenus() override { return std::exchange(menuOpen, false); }
        bool voiceChatShownInFull() override { return voiceFull; }
        void minimiseVoiceChat() override { voiceFull = false; }
    } steps;
    app.setBackSteps(&steps);
    const bool &menuOpen = steps.menuOpen;
    const bool &voiceFull = steps.voiceFull;
    struct Refusing : PopGuard {
        bool mayPop = false;
        bool canPop() const override { return mayPop; }
        void popInvoked(bool) override {}
    } guard;
    bool &mayPop = guard.mayPop;
    // Depth is now 2, the gate and this route. The guard is held by address, so mayPop can be
    // changed between two back actions.
    app.navigator()->push(new QWidget, &guard);

    app._desktopBack(); // the menu only
    EXPECT_FALSE(menuOpen);
    EXPECT_TRUE(voiceFull);
    app._desktopBack(); // the voice chat only
    EXPECT_FALSE(voiceFull);
    EXPECT_EQ(app.navigator()->depth(), 2);
    app._desktopBack(); // the route refuses
    EXPECT_EQ(app.navigator()->depth(), 2);
    mayPop = true;
    app._desktopBack();
    EXPECT_EQ(app.navigator()->depth(), 1);
    app._desktopBack(); // the gate never pops
    EXPECT_EQ(app.navigator()->top(), app.gate());
}

TEST_F(GateTest, EscapeGoesBack)
{
    ZazAzidApp app(*state);
    app.navigator()->push(new QWidget);
    app.show();
    app.activateWindow();
    // The key is sent to the window and not to a widget, so the window has to be active before the
    // click for the key to find its way through normal delivery.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    QTest::keyClick(app.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(app.navigator()->depth(), 1);
}

TEST_F(GateTest, MouseBackPressActsOnce)
{
    ZazAzidApp app(*state);
    app.navigator()->push(new QWidget);
    // Two routes make depth 3, so a press handled twice would end at 1, where a single route could
    // not show the difference.
    app.navigator()->push(new QWidget);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QWidget *target = app.navigator()->top();
    // A press without a release: the back action has to happen on the press itself.
    QTest::mousePress(target, Qt::BackButton, {}, QPoint(5, 5));
    EXPECT_EQ(app.navigator()->depth(), 2);
}

TEST_F(GateTest, FrameFollowsTheThemeController)
{
    FixedBrightness platform;
    // The controller is given the address of platform, which is declared first and so outlives it.
    ThemeController themes(std::make_unique<MemoryThemeStore>(), &platform);
    themes.boot();
    StateFixture f;
    // This local state hides the fixture's member of the same name. It borrows the api and store
    // of a second fixture, because the theme controller is handed over in the constructor.
    AppState state(f.api.get(), &f.store, &themes);
    ZazAzidApp app(state);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(DozPalette::dark().ink));
    themes.choose(AppTheme::light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(DozPalette::light().ink));
    EXPECT_EQ(app.gate()->builds(), 1); // the theme rebuilds the frame, not the gate
    // The palette belongs to the whole application, so the dark theme is put back for the tests
    // that follow.
    themes.choose(AppTheme::dark);
}

} // namespace
} // namespace doz::test
