// The chrome every home section shares and the calls section: the app bar's reconnecting pill, the
// account menu, the update bar, the in-app banner, the contacts of the calls section, and pictures
// for review. Contacts come from the stand-in's people program.

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "home/ui/calls_section.h"
#include "home/ui/chat_list_section.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_seams.h"
#include "home/ui/section_app_bar.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "parts/ui/panel_parts.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/people.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_people.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/icons.h"
#include "home/ui/chat_banner.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace doz::test {
namespace {

// People chats are on for every account made here, calls only when asked for. The name follows the
// id, so account 1 is "Người dùng 1", which the account menu test expects in the menu's header.
Account peopleAccount(qint64 id, bool calls = false)
{
    Account a = account(id);
    a.name = QStringLiteral("Người dùng %1").arg(id);
    a.features.peopleChat = true;
    a.features.calls = calls;
    return a;
}

QJsonObject personJson(qint64 id, const QString &username, const QString &name)
{
    return QJsonObject{{"id", id}, {"username", username}, {"name", name}};
}

class ChromeTest : public ::testing::Test {
protected:
    ManualClock clock;
    // Built from clock, so it has to come after it; members go in reverse order, which keeps the
    // clock alive until this one is gone.
    ScopedClock scoped{clock};
    StandIn server;
    StandInPeople people{server};
    StateParts parts{server.origin()};
    // A reference to the pointer inside parts, not a second owner.
    std::unique_ptr<AppState> &state = parts.state;
    MenuGuard guard;
    HomeParts homeParts; // what the features add to the sections this test makes
    std::unique_ptr<QWidget> window;
    // The chats a section asked to open, oldest first; chatList() and calls() connect openChat to
    // it.
    QList<BotInfo> opened;

    void SetUp() override
    {
        state->setUser(peopleAccount(1));
        state->origins().setSocketUp(true);
        window = std::make_unique<QWidget>();
        window->resize(400, 700);
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override
    {
        // Banner and notice are reached through static calls rather than through a fixture member,
        // so they are cleared by hand, while the window they may sit on still exists.
        ChatBanner::clear();
        TopNotice::clear();
        window.reset();
        // Objects left to deleteLater() go now, while the state and the guard are still alive.
        // Display settings, language and palette are shared by the whole process and are put back
        // afterwards for the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Adding the page to the layout makes it a child of the window, which owns it from then on.
    // Returns once the window is exposed and the first frames have run, so a test can look at the
    // page at once. A test that wants another section in the same window deletes the earlier one
    // first, as ReviewPictures does.
    template<typename T>
    T *put(T *page)
    {
        window->layout()->addWidget(page);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        pump();
        return page;
    }
    ChatListSection *chatList(HomeTab tab = HomeTab::people)
    {
        // The tab is set before the section is made, so the section starts as the one in front.
        state->home().setTab(tab);
        SectionPageArgs args{*state, tab};
        // The section gets bare pointers to the fixture's guard and parts. A test may fill
        // homeParts before making its section, or later if it then has the menu filled again.
        args.guard = &guard;
        args.parts = &homeParts;
        auto *section = new ChatListSection(args);
        QObject::connect(section, &SectionPage::openChat, [this](const BotInfo &chat) { opened.append(chat); });
        return put(section);
    }
    CallsSection *calls()
    {
        state->home().setTab(HomeTab::calls);
        SectionPageArgs args{*state, HomeTab::calls};
        args.guard = &guard;
        args.parts = &homeParts;
        auto *section = new CallsSection(args);
        QObject::connect(section, &SectionPage::openChat, [this](const BotInfo &chat) { opened.append(chat); });
        return put(section);
    }
    // Runs three frames, then the waiting events, then the deferred deletions. The last step is
    // separate because processEvents() alone does not carry out a deleteLater() requested at this
    // level, and find() would still return the dying widget.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        // Matches class and name together: find<QLabel>() gives null for a widget of that name
        // that is not a label, just as for a missing one.
        return window->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        const QWidget *widget = find(key);
        // A widget that was never made counts as not shown, the same as a hidden one. Visibility
        // is taken relative to the window, so it does not depend on the window itself being on
        // screen.
        return widget && widget->isVisibleTo(window.get());
    }
    void typeIn(const QString &key, const QString &text)
    {
        auto *line = find<QLineEdit>(key);
        // Ends only this helper when the field is missing; the calling test records the failure
        // and carries on.
        ASSERT_TRUE(line);
        // With everything selected, insert() replaces the earlier text: "xyz" typed after "@ab"
        // leaves "xyz", not "@abxyz".
        line->selectAll();
        line->insert(text);
        pump();
    }
    // Counts the requests the server has received since the test began, so tests compare it with
    // an expected total or with a number read earlier.
    int contactLoads() const { return int(server.requests("GET", "/api/v1/contacts").size()); }
    // Pumps first so the picture shows the settled state. The name comes without its ending:
    // "chrome-calls-dark" is saved as review/chrome-calls-dark.png under the working directory.
    void saveGrab(QWidget *what, const QString &name)
    {
        pump();
        const QString folder = QDir::current().filePath(QStringLiteral("review"));
        QDir().mkpath(folder);
        what->grab().save(folder + QStringLiteral("/%1.png").arg(name));
    }
};

// ------------------------------------------------------------------------------------- app bar

TEST_F(ChromeTest, ThePillFollowsReconnectingWithoutRebuildingTheSection)
{
    ChatListSection *section = chatList();
    EXPECT_EQ(find<QLabel>("section-title")->text(), "Trò chuyện");
    EXPECT_FALSE(shown("connecting"));
    // Read after the section has settled and compared at the end: an equal count means the pill
    // came and went within the same build.
    const int builds = section->builds();
    state->origins().reconnecting.setValue(true);
    EXPECT_TRUE(shown("connecting"));
    EXPECT_TRUE(shown("connecting-dot"));
    state->origins().reconnecting.setValue(false);
    EXPECT_FALSE(shown("connecting"));
    EXPECT_EQ(section->builds(), builds);
}

// The label shows whole wherever the bar has room for it; a bar too narrow keeps the dot alone.
TEST_F(ChromeTest, ThePillShowsItsLabelWhereTheRoomAllows)
{
    chatList();
    state->origins().reconnecting.setValue(true);
    struct Case {
        int width;
        bool label;
    };
    // One live section is resized through all three widths. The narrow case comes last, so the
    // label has to disappear again after having been shown.
    for (const Case c : {Case{360, true}, Case{700, true}, Case{230, false}}) {
        SCOPED_TRACE(c.width);
        window->resize(c.width, 700);
        pump();
        ASSERT_TRUE(shown("connecting-dot"));
        EXPECT_EQ(shown("connecting-text"), c.label);
        auto *label = find<QLabel>("connecting-text");
        if (c.label) {
            EXPECT_EQ(label->text(), "Đang kết nối lại…");
            // At least as wide as its own hint, so the text is not squeezed.
            EXPECT_GE(label->width(), label->sizeHint().width());
        }
    }
}

TEST_F(ChromeTest, NewMessageShowsOnlyWithPeopleChats)
{
    chatList();
    EXPECT_TRUE(shown("new-message"));
    Account plain = peopleAccount(1);
    // The same account id with one feature off: the button has to leave a section that is already
    // on screen, not merely be absent from a new one.
    plain.features.peopleChat = false;
    state->setUser(plain);
    state->notifyListeners();
    pump();
    EXPECT_FALSE(shown("new-message"));
}

// -------------------------------------------------------------------------------- account menu

TEST_F(ChromeTest, TheAccountMenuListsItsEntriesInOrder)
{
    chatList();
    auto *button = find<QAbstractButton>("account-menu");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->toolTip(), "Tài khoản");
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
    ASSERT_TRUE(guard.menuOpen());
    // The tooltip is emptied for as long as the menu is open.
    EXPECT_TRUE(button->toolTip().isEmpty());
    auto *menu = static_cast<AccountMenu *>(button)->controller()->menu();
    // Reads the menu afresh at each call, so the same lambda serves before and after fill().
    // Actions whose name lacks the "menu-" prefix are left out; the rest keep the menu's order.
    const auto keys = [menu] {
        QStringList keys;
        for (QAction *action : menu->actions())
            if (action->objectName().startsWith("menu-"))
                keys << action->objectName();
        return keys;
    };
    // Privacy, the blocked list, the own QR page and the shared links live in the settings; the
    // header's picture is a plain one (it is edited there too).
    EXPECT_EQ(keys(), (QStringList{"menu-saved", "menu-folders", "menu-mybots", "menu-settings", "menu-signout"}));
    EXPECT_EQ(menu->findChild<QWidget *>("account-menu-avatar"), nullptr);
    // With the new-group form among the parts, the menu offers it.
    struct GroupForm : GroupCreatePart {
        QWidget *groupCreateScreen(AppState &, bool, std::function<void(const BotInfo &)>) const override
        {
            return new QWidget;
        }
    } groupForm;
    // A bare pointer to a local of this test. The local is gone before TearDown() takes the window
    // down, so nothing may call the part during teardown.
    homeParts.groupCreate = &groupForm;
    // The open menu does not change by itself when a part is added; fill() builds the entries
    // again in the same QMenu, so the pointer held above stays good.
    static_cast<AccountMenu *>(button)->fill();
    EXPECT_EQ(keys(), (QStringList{"menu-saved", "menu-new-group", "menu-folders", "menu-mybots", "menu-settings",
                                   "menu-signout"}));
    EXPECT_EQ(menu->findChild<QLabel *>("account-menu-name")->text(), "Người dùng 1");
    EXPECT_EQ(menu->findChild<QLabel *>("account-menu-username")->text(), "@user1");
    QTest::mouseClick(button, Qt::LeftButton); // a second press closes it
    pump();
    EXPECT_FALSE(guard.menuOpen());
}

// The icons stand 16 px in, like the header's avatar and the sign-out row, and each says its entry.
TEST_F(ChromeTest, TheAccountMenuIconsStandInAndSayTheirEntries)
{
    chatList();
    auto *button = static_cast<AccountMenu *>(find<QAbstractButton>("account-menu"));
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
    QMenu *menu = button->controller()->menu();
    const QImage shot = menu->grab().toImage();
    // The background colour is sampled at mid-width, 6 px above the last row. Row positions are
    // used directly as image pixels, which holds at a device pixel ratio of 1.
    const QRgb back = shot.pixel(shot.width() / 2, menu->actionGeometry(menu->actions().constLast()).top() - 6);
    QHash<QString, QImage> icons;
    for (QAction *action : menu->actions()) {
        if (action->icon().isNull() || !action->objectName().startsWith("menu-"))
            continue;
        icons.insert(action->objectName(), action->icon().pixmap(20, 20).toImage());
        const QRect row = menu->actionGeometry(action);
        // Scans the left half of the row column by column, from the edge inwards, until a pixel
        // differs from the background by more than 60 in lightness. That column is the icon's left
        // edge. The two rows at top and bottom are skipped. If nothing stands out, left stays -1
        // and fails the lower bound below.
        int left = -1;
        for (int x = 0; x < row.width() / 2 && left < 0; ++x) {
            for (int y = row.top() + 2; y < row.bottom() - 2; ++y) {
                const QColor px = shot.pixelColor(x, y);
                if (qAbs(px.lightness() - QColor(back).lightness()) > 60) {
                    left = x;
                    break;
                }
            }
        }
        // The icon's box at 16 px inside the border; each glyph keeps up to 5 px of its own margin.
        EXPECT_GE(left, 17) << action->objectName().toStdString();
        EXPECT_LE(left, 23) << action->objectName().toStdString();
    }
    // Without this check the lookups below would insert an empty image for a missing entry, and a
    // comparison of an empty image with a real one would pass.
    ASSERT_TRUE(icons.contains("menu-settings") && icons.contains("menu-folders"));
    saveGrab(menu, "chrome-account-menu-icons");
    // Each entry its own glyph: the settings cog is neither the folders' mark nor a chain of links.
    EXPECT_NE(icons["menu-settings"], icons["menu-folders"]);
    QPixmap chain(40, 40);
    // 40 device pixels at ratio 2 make 20 logical ones, so the 20 by 20 rectangle below fills the
    // pixmap.
    chain.setDevicePixelRatio(2);
    chain.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished before toImage() reads the
        // pixmap.
        QPainter p(&chain);
        p.setRenderHint(QPainter::Antialiasing);
        paintIcon(p, Icon::link, QRectF(0, 0, 20, 20), rgba(DozPalette::of(menu).text));
    }
    EXPECT_NE(icons["menu-settings"], chain.toImage());
}

TEST_F(ChromeTest, SavedOpensTheSavedChat)
{
    chatList();
    auto *button = static_cast<AccountMenu *>(find<QAbstractButton>("account-menu"));
    // Fills the entries without opening the menu; trigger() then runs an entry without a press.
    button->fill();
    QAction *saved = button->controller()->menu()->findChild<QAction *>("menu-saved");
    ASSERT_TRUE(saved);
    saved->trigger();
    ASSERT_EQ(opened.size(), 1);
    // The saved chat carries the signed-in user's own id, 1 here.
    EXPECT_EQ(opened.first().id, 1);
}

// The shared links are reached through the settings, sharing on or off.
TEST_F(ChromeTest, SharedLinksAreNotInTheMenu)
{
    chatList();
    auto *button = static_cast<AccountMenu *>(find<QAbstractButton>("account-menu"));
    Account sharing = peopleAccount(1);
    sharing.features.raw = QJsonObject{{"share_links", true}};
    state->setUser(sharing);
    button->fill();
    EXPECT_EQ(button->controller()->menu()->findChild<QAction *>("menu-shared-links"), nullptr);
    // Shows that the menu was filled, so the missing entry above is not just the result of an
    // empty menu.
    EXPECT_NE(button->controller()->menu()->findChild<QAction *>("menu-settings"), nullptr);
}

TEST_F(ChromeTest, SignOutOnlyAfterAConfirmation)
{
    server.on("POST", "/api/v1/logout").json(200, QJsonObject{{"ok", true}});
    chatList();
    auto *button = static_cast<AccountMenu *>(find<QAbstractButton>("account-menu"));
    // Cancel goes first, because confirming ends the session. The request count is 0 after the
    // first round and 1 after the second, so the cancelled dialog sent nothing.
    for (const bool confirm : {false, true}) {
        button->fill();
        button->controller()->menu()->findChild<QAction *>("menu-signout")->trigger();
        ASSERT_TRUE(spinUntil([&] { return find("confirm-ok") != nullptr; }));
        pump();
        auto *title = find<QLabel>("confirm-title");
        if (title) {
            EXPECT_EQ(title->text(), "Đăng xuất");
        }
        QTest::mouseClick(find<QAbstractButton>(confirm ? "confirm-ok" : "confirm-cancel"), Qt::LeftButton);
        clock.advance(1000); // the dialog's leaving
        if (confirm) {
            ASSERT_TRUE(spinUntil([&] { return !state->user(); }));
            EXPECT_EQ(server.requests("POST", "/api/v1/logout").size(), 1);
        } else {
            // Waits until the cancelled dialog is really gone. Otherwise the next round would find
            // the old confirm-ok at once and press a button of the leaving dialog.
            ASSERT_TRUE(spinUntil([&] {
                pump();
                return find("confirm-ok") == nullptr;
            }));
            EXPECT_TRUE(state->user());
            EXPECT_EQ(server.requests("POST", "/api/v1/logout").size(), 0);
        }
    }
}

// ---------------------------------------------------------------------------------- update bar

TEST_F(ChromeTest, TheUpdateBarShowsOnlyForANewerRelease)
{
    ChatListSection *section = chatList();
    struct Case {
        QString latest;
        bool shows;
    };
    // The empty version stands for no known release. What follows the plus does not matter:
    // 0.0.86+40 stays hidden just as 0.0.86 does. The showing case is last, so the label read
    // after the loop belongs to a visible bar.
    for (const Case &c : {Case{"", false}, Case{"0.0.86", false}, Case{"0.0.86+40", false}, Case{"0.0.85", false},
                          Case{"0.0.87", true}}) {
        state->home()._sawUpdate(SelfUpdate{.latestVersion = c.latest});
        pump();
        EXPECT_EQ(section->updateBar()->isVisibleTo(window.get()), c.shows) << c.latest.toStdString();
    }
    EXPECT_EQ(section->updateBar()->_label(), "Tải bản DOZ Chat mới");
}

TEST_F(ChromeTest, TheUpdateBarLabels)
{
    // Needs neither argument here, since the test only hands it updates through setUpdate() and
    // reads the label back.
    UpdateBar bar(nullptr, nullptr);
    struct Case {
        SelfUpdate update;
        QString label;
        bool inactive;
    };
    // The cases fix which state wins. A failure counts only for the version it names: failed
    // 0.0.87 asks for another try while 0.0.87 is the latest, but once 0.0.88 is the latest the
    // label offers that installer instead. Installing wins over a downloaded file. Only a running
    // download and a running installation make the bar inactive.
    const QList<Case> cases{
        {{.latestVersion = "0.0.87", .progress = 0.426}, "Đang tải bản 0.0.87… 43%", true},
        {{.latestVersion = "0.0.87", .progress = 0.425}, "Đang tải bản 0.0.87… 43%", true}, // halves away from zero
        {{.latestVersion = "0.0.87"}, "Tải bản DOZ Chat mới", false},
        {{.latestVersion = "0.0.87", .updateFile = "/tmp/doz.deb"}, "Mở bộ cài 0.0.87", false},
        {{.latestVersion = "0.0.87", .updateFile = "/tmp/doz.deb", .failedUpdate = "0.0.87"},
         "Cập nhật chưa xong · Thử lại",
         false},
        {{.latestVersion = "0.0.88", .updateFile = "/tmp/doz.deb", .failedUpdate = "0.0.87"},
         "Mở bộ cài 0.0.88",
         false},
        {{.latestVersion = "0.0.87", .updateFile = "/tmp/doz.deb", .installing = true},
         "Đang mở gói vừa tải trong trình cài đặt của hệ thống…",
         true},
    };
    for (const Case &c : cases) {
        bar.setUpdate(c.update);
        EXPECT_EQ(bar._label(), c.label) << c.label.toStdString();
        EXPECT_EQ(bar.inactive(), c.inactive) << c.label.toStdString();
    }
}

TEST_F(ChromeTest, UpdateTapsAreIgnoredWhileBusyOrWhileAMenuIsOpen)
{
    int runs = 0;
    bool fail = false;
    // The updater's installer: counts its runs and fails when told.
    class CountedUpdater : public Updater {
    public:
        // Keeps references to the test's own variables, so setting fail later changes what the
        // next apply() does, and runs can be read at any time.
        CountedUpdater(int &runs, bool &fail) : _runs(runs), _fail(fail) {}
        QCoro::Task<> check() override { co_return; }
        QCoro::Task<> apply() override
        {
            // Counted before the throw, so a failing run counts as well.
            ++_runs;
            if (_fail)
                throw std::runtime_error("hỏng");
            co_return;
        }

    private:
        int &_runs;
        bool &_fail;
    } updater(runs, fail);
    state->home().bindUpdater(&updater);
    ChatListSection *section = chatList();
    UpdateBar *bar = section->updateBar();

    // A download in progress makes the bar inactive, so the press must not reach the updater.
    state->home()._sawUpdate(SelfUpdate{.latestVersion = "0.0.87", .progress = 0.5});
    pump();
    QTest::mouseClick(bar, Qt::LeftButton);
    pump();
    EXPECT_EQ(runs, 0);

    state->home()._sawUpdate(SelfUpdate{.latestVersion = "0.0.87"});
    pump();
    QTest::mouseClick(find<QAbstractButton>("account-menu"), Qt::LeftButton);
    pump();
    ASSERT_TRUE(guard.menuOpen());
    // With the menu open, this tap only closes it: the menu is gone afterwards and the updater has
    // still not run.
    bar->_update();
    pump();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(guard.menuOpen());

    // A failing update: the warning, and the idle label again.
    fail = true;
    // Lets the guard settle after the menu's closing, because the next tap has to count.
    spinUntil([&] { return guard.settled(); }, 200);
    bar->_update();
    // Read before any frame runs: the bar changes its label within the call, while the failure
    // only shows once the frames below have been pumped.
    EXPECT_EQ(bar->_label(), "Đang mở trang tải…");
    ASSERT_TRUE(spinUntil([&] {
        FrameClock::pumpFrame();
        return !bar->starting();
    }));
    // One run in all, so neither of the two refused taps was kept for later.
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Không cập nhật được: hỏng");
    EXPECT_TRUE(TopNotice::current()->warning());
    EXPECT_EQ(bar->_label(), "Tải bản DOZ Chat mới");
}

TEST_F(ChromeTest, ReleaseComparison)
{
    struct Case {
        QString candidate, current;
        bool newer;
    };
    // The third value is what releaseDiffers() has to return. Parts are compared as numbers, so
    // 0.0.10 is ahead of 0.0.9. With the first two parts equal a lower third part gives false, as
    // for 0.0.85 against 0.0.86, yet 0.9.9 against 1.0.0 gives true. Anything after a plus is
    // ignored, an empty candidate gives false, and a candidate that is no number, such as "beta",
    // gives true unless both sides are the same without the plus.
    for (const Case &c : {Case{"0.0.87", "0.0.86+37", true}, Case{"0.0.86", "0.0.86+37", false},
                          Case{"0.0.86+99", "0.0.86+37", false}, Case{"0.0.85", "0.0.86", false},
                          Case{"0.1.0", "0.0.99", true}, Case{"0.0.10", "0.0.9", true}, Case{"0.9.9", "1.0.0", true},
                          Case{"", "0.0.86", false}, Case{"beta", "0.0.86", true}, Case{"beta", "beta+2", false}}) {
        EXPECT_EQ(releaseDiffers(c.candidate, c.current), c.newer)
            << c.candidate.toStdString() << " vs " << c.current.toStdString();
    }
}

// ------------------------------------------------------------------------------------- banner

InAppNote note(qint64 chat, const QString &body)
{
    InAppNote n;
    n.chatId = chat;
    // The title is derived from the id, so a test can tell from "Chat 6" which chat the card is
    // showing.
    n.title = QStringLiteral("Chat %1").arg(chat);
    n.body = body;
    return n;
}

// Shows notes over an empty window and works the card with hand-made mouse events. No section is
// needed, as the card is put on the window itself. The window is wide enough for the card to reach
// its full width.
class BannerTest : public ChromeTest {
protected:
    void SetUp() override
    {
        // Has to run first, because it makes the window that is resized here.
        ChromeTest::SetUp();
        window->resize(1000, 700);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void show(const InAppNote &n)
    {
        // Connects only when a view is handed back. Two notes on one card must lead to one
        // connection: the tap test expects {6}, and a second connection would make it {6, 6}.
        if (ChatBannerView *made = ChatBanner::show(window.get(), n))
            QObject::connect(made, &ChatBannerView::openRequested, made, [this](qint64 chat) { opens.append(chat); });
    }
    // Null when no banner is up. text() and drag() use the result unchecked, so they need a card
    // on show.
    ChatBannerView *card() const { return ChatBanner::current(); }
    QString text(const QString &key) const
    {
        auto *label = card()->findChild<QLabel *>(key);
        // An empty result means that the label is missing, hidden or blank, which is how tests
        // check that a count is not displayed.
        return label && label->isVisibleTo(card()) ? label->text() : QString();
    }
    // A drag of the card by dy over ms, let go where it ends.
    void drag(double dy, qint64 ms)
    {
        const QPoint from = card()->rect().center();
        // The global start is taken once, before the press. The card moves under the pointer, so
        // positions worked out from the card later would add its own movement.
        const QPointF base = card()->mapToGlobal(QPointF(from));
        QTest::mousePress(card(), Qt::LeftButton, {}, from);
        const int steps = 4;
        for (int i = 1; i <= steps; ++i) {
            // Time passes before each move, giving an even speed: drag(-20, 400) makes four moves
            // of 5 px, 100 ms apart. The release follows the last move at the same place with no
            // time between.
            clock.advance(ms / steps);
            move(base + QPointF(0, dy * i / steps));
        }
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(from), base + QPointF(0, dy), Qt::LeftButton,
                            Qt::NoButton, {});
        QApplication::sendEvent(card(), &release);
    }
    void move(const QPointF &global)
    {
        // The local position is worked out anew for each move, since the card may have shifted
        // since the last one.
        QMouseEvent event(QEvent::MouseMove, card()->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(card(), &event);
    }
    QList<qint64> opens;
};

TEST_F(BannerTest, NotesOfOneChatCountAndOtherChatsSumUp)
{
    show(note(5, "một"));
    show(note(5, "hai"));
    show(note(5, "ba"));
    ChatBannerView *first = card();
    EXPECT_EQ(text("chat-banner-body"), "ba");
    EXPECT_EQ(text("chat-banner-count"), "3");
    EXPECT_EQ(text("chat-banner-others"), "");
    // A note from another chat takes over the card instead of making a second one. Chat 6 has a
    // single note, so it shows no count, and the three notes of chat 5 are summed up as 3 messages
    // from 1 other chat.
    show(note(6, "khác"));
    EXPECT_EQ(card(), first);
    EXPECT_EQ(text("chat-banner-title"), "Chat 6");
    EXPECT_EQ(text("chat-banner-body"), "khác");
    EXPECT_EQ(text("chat-banner-count"), "");
    EXPECT_EQ(text("chat-banner-others"), "+3 tin từ 1 cuộc trò chuyện khác");

    // The card's entry has to be over before its resting place can be measured.
    clock.advance(ChatBanner::kMotionMs);
    const QRect place = card()->geometry();
    EXPECT_EQ(place.width(), 480);
    EXPECT_EQ(place.top(), 8);
    // Too narrow for 480 px, so the card keeps 8 px on either side: 300 - 16 leaves 284.
    window->resize(300, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(card()->geometry().left(), 8);
    EXPECT_EQ(card()->geometry().width(), 300 - 16);
}

TEST_F(BannerTest, ANoteWhileTheCardLeavesStartsAFreshCard)
{
    show(note(5, "một"));
    show(note(5, "hai"));
    // A QPointer turns null when its object is deleted, which lets the test see that the old card
    // is gone without touching it.
    QPointer<ChatBannerView> first = card();
    // At this point the card has begun to leave but still exists, which is the moment the next
    // note has to hit.
    clock.advance(ChatBanner::kShownMs);
    ASSERT_TRUE(first->leaving());
    show(note(7, "mới"));
    EXPECT_FALSE(first); // gone at once
    ASSERT_NE(card(), nullptr);
    // The two notes of the old card are not carried over.
    EXPECT_EQ(card()->notes().size(), 1);
    EXPECT_EQ(text("chat-banner-body"), "mới");
}

TEST_F(BannerTest, HidesAfterItsTimeAndATapOpensTheNewestChat)
{
    show(note(5, "một"));
    // Tests the exact limit: one millisecond short the card stays, and at kShownMs it starts to
    // leave.
    clock.advance(ChatBanner::kShownMs - 1);
    EXPECT_FALSE(card()->leaving());
    clock.advance(1);
    EXPECT_TRUE(card()->leaving());
    clock.advance(ChatBanner::kMotionMs);
    // The card is deleted only after its leaving motion, and through a deferred deletion, which
    // has to be delivered before current() can be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(card(), nullptr);

    show(note(5, "một"));
    show(note(6, "hai"));
    clock.advance(ChatBanner::kMotionMs);
    QTest::mouseClick(card(), Qt::LeftButton, {}, card()->rect().center());
    EXPECT_EQ(opens, QList<qint64>{6});
    EXPECT_TRUE(card()->leaving());
}

TEST_F(BannerTest, DragsPutItBackOrHideIt)
{
    show(note(5, "một"));
    clock.advance(ChatBanner::kMotionMs);
    // The top edge at rest, measured after the entry; the later drags are compared with it.
    const int rest = card()->geometry().top();

    // Up 20, slowly: back in place, and the full time again.
    clock.advance(3000);
    drag(-20, 400);
    EXPECT_FALSE(card()->leaving());
    EXPECT_EQ(card()->geometry().top(), rest);
    // At least 3,400 ms of the card's time had already gone by, 3,000 waiting and 400 in the drag.
    // Lasting kShownMs - 1 more therefore shows that the time began anew.
    clock.advance(ChatBanner::kShownMs - 1);
    EXPECT_FALSE(card()->leaving());
    clock.advance(1);
    EXPECT_TRUE(card()->leaving());
    // Removes the card so that the next show() makes a new one with its own full time, instead of
    // adding a note to this one.
    ChatBanner::clear();

    // Downwards: at most 12 below its place; the timer falling due meanwhile does nothing, and a
    // slow let-go there puts it back.
    show(note(5, "một"));
    clock.advance(ChatBanner::kMotionMs);
    const QPointF base = card()->mapToGlobal(QPointF(card()->rect().center()));
    QTest::mousePress(card(), Qt::LeftButton, {}, card()->rect().center());
    move(base + QPointF(0, 60));
    EXPECT_EQ(card()->geometry().top(), rest + 12);
    // The whole display time passes while the button is held, and the card must not leave from
    // under the pointer.
    clock.advance(ChatBanner::kShownMs);
    EXPECT_FALSE(card()->leaving());
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(card()->rect().center()), base + QPointF(0, 60),
                        Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(card(), &release);
    EXPECT_FALSE(card()->leaving());
    EXPECT_EQ(card()->geometry().top(), rest);
    ChatBanner::clear();

    // Up 30: hides.
    show(note(5, "một"));
    clock.advance(ChatBanner::kMotionMs);
    // The same 400 ms as the drag of 20 px that put the card back, so at this pace the limit lies
    // between 20 and 30 px.
    drag(-30, 400);
    EXPECT_TRUE(card()->leaving());
}

// -------------------------------------------------------------------------------------- calls

TEST_F(ChromeTest, TurningCallsOnSwitchesToTheCallsTabInPlace)
{
    struct Tab : CallsTabPart {
        QWidget *callsTab(AppState &, CallsTabHost &host, std::optional<qint64>) const override
        {
            auto *tab = new QWidget;
            tab->setObjectName("calls-tab");
            auto *column = new QVBoxLayout(tab);
            // The stub takes its app bar from the host, so the test can still find the section's
            // title once the tab has replaced the notice.
            column->addWidget(host.appBar({}));
            return tab;
        }
        QWidget *peerCard(AppState &, qint64, std::function<void()>) const override { return nullptr; }
    } features;
    // Set before the section is made. The account has calls off at first, so the notice shows
    // although the part is there.
    homeParts.calls = &features;
    CallsSection *section = calls();
    EXPECT_TRUE(shown("calls-soon"));
    // The same account with calls on, given to the section already on screen; the section must
    // switch over without being made again.
    state->setUser(peopleAccount(1, true));
    state->notifyListeners();
    pump();
    EXPECT_TRUE(section->callsOn());
    EXPECT_TRUE(shown("calls-tab"));
    EXPECT_FALSE(shown("calls-soon"));
    EXPECT_EQ(state->home().tab(), HomeTab::calls);
    EXPECT_EQ(find<QLabel>("section-title")->text(), "Cuộc gọi");
}

TEST_F(ChromeTest, CallsSearchMatchesUsernamesAndFoldedNames)
{
    // The three people are chosen to match differently: 5 by username, 6 by name only once its
    // accents are folded, and 7 not at all.
    people.addPerson(personJson(5, "abc", "Lan"));
    people.addPerson(personJson(6, "zed", "Ẩbel Trần"));
    people.addPerson(personJson(7, "lan", "Lan Anh"));
    for (qint64 id : {5, 6, 7})
        people.addContact(id);
    calls();
    ASSERT_TRUE(spinUntil([&] { return shown("contact-7"); }));
    EXPECT_EQ(find<QLabel>("calls-contacts-title")->text(), "LIÊN HỆ");
    // The leading @ does not count as part of the query. "ab" is found in the username "abc" and
    // in "Ẩbel" folded to "abel", while neither "lan" nor "Lan Anh" contains it. Contact 6 shows
    // that the @ does not limit the search to usernames.
    typeIn("calls-search", "@ab");
    EXPECT_TRUE(shown("contact-5"));
    EXPECT_TRUE(shown("contact-6"));
    EXPECT_FALSE(shown("contact-7"));
    typeIn("calls-search", "xyz");
    EXPECT_EQ(find<QLabel>("calls-no-match")->text(), "Không có liên hệ nào cho \"xyz\".");
}

TEST_F(ChromeTest, ALoadFailureKeepsTheEarlierListAndRetries)
{
    people.addPerson(personJson(5, "abc", "Lan"));
    people.addContact(5);
    CallsSection *section = calls();
    ASSERT_TRUE(spinUntil([&] { return shown("contact-5"); }));
    // The first load has already succeeded, so the failure meets a filled list. contactsChanged()
    // then asks for the list again.
    server.replace("GET", "/api/v1/contacts").json(500, QJsonObject{{"error", "Lỗi"}});
    state->people().contactsChanged();
    ASSERT_TRUE(spinUntil([&] { return shown("calls-failed"); }));
    EXPECT_EQ(find<QLabel>("calls-failed")->text(), "Chưa tải được danh bạ.");
    EXPECT_TRUE(shown("contact-5"));
    auto *retry = find<QAbstractButton>("calls-retry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), "Thử lại");
    // Read after the failed load, so the check below asks for exactly one further request from the
    // press.
    const int before = contactLoads();
    // The good answer has to be in place before the press, or the retry would fail as well. It
    // holds the contacts as they are at this moment.
    server.replace("GET", "/api/v1/contacts").json(200, QJsonObject{{"contacts", people.contacts()}});
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return contactLoads() == before + 1 && !shown("calls-failed"); }));
    (void)section;
}

TEST_F(ChromeTest, WithoutPeopleChatsNoRequestAndNoNote)
{
    Account plain = peopleAccount(1);
    plain.features.peopleChat = false;
    // The account changes before calls() makes the section, so that its very first load is already
    // held back.
    state->setUser(plain);
    calls();
    pump();
    EXPECT_EQ(contactLoads(), 0);
    EXPECT_FALSE(shown("calls-failed"));
    EXPECT_TRUE(shown("calls-soon"));
    EXPECT_FALSE(shown("calls-contacts-title"));
}

TEST_F(ChromeTest, AContactsChangeWhileHiddenReloadsOnReturn)
{
    calls();
    // The first load has to be counted before the tab changes, or it could be taken for the
    // reload.
    ASSERT_TRUE(spinUntil([&] { return contactLoads() == 1; }));
    pump();
    state->home().setTab(HomeTab::bot);
    state->people().contactsChanged();
    pump();
    // The change reached a section that is not in front, so no request goes out yet; it is made up
    // for on the return, which brings the count to 2.
    EXPECT_EQ(contactLoads(), 1);
    state->home().setTab(HomeTab::calls);
    state->notifyListeners();
    ASSERT_TRUE(spinUntil([&] { return contactLoads() == 2; }));
    // No contacts and no query: only the notice.
    pump();
    EXPECT_TRUE(shown("calls-soon"));
    EXPECT_FALSE(shown("calls-contacts-title"));
    EXPECT_FALSE(shown("calls-failed"));
}

TEST_F(ChromeTest, OpeningAContactStoresItsRecordFirst)
{
    people.addPerson(personJson(5, "abc", "Lan"));
    people.addContact(5);
    calls();
    ASSERT_TRUE(spinUntil([&] { return shown("contact-5"); }));
    QTest::mouseClick(find<QAbstractButton>("contact-5"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().id, 5);
    EXPECT_EQ(opened.first().name(), "Lan");
    EXPECT_TRUE(state->chatsState().bots().contains(5));
}

// ------------------------------------------------------------------------------------- review

TEST_F(ChromeTest, ReviewPictures)
{
    // Two contacts are enough to fill the calls page; they are added once and serve both palettes.
    people.addPerson(personJson(5, "lan", "Lan"));
    people.addPerson(personJson(6, "minh", "Minh"));
    people.addContact(5);
    people.addContact(6);
    for (const bool light : {false, true}) {
        // Set before the widgets of this round are made, so that they are built and drawn in one
        // palette.
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        const QString theme = light ? "light" : "dark";
        ChatListSection *section = chatList();
        state->origins().reconnecting.setValue(true);
        state->home()._sawUpdate(SelfUpdate{.latestVersion = "0.0.87"});
        pump();
        saveGrab(window.get(), "chrome-app-bar-" + theme);
        state->home()._sawUpdate(SelfUpdate{.latestVersion = "0.0.87", .progress = 0.43});
        saveGrab(section->updateBar(), "chrome-update-downloading-" + theme);
        state->home()._sawUpdate(
            SelfUpdate{.latestVersion = "0.0.87", .updateFile = "/tmp/doz.deb", .failedUpdate = "0.0.87"});
        saveGrab(section->updateBar(), "chrome-update-failed-" + theme);
        auto *button = static_cast<AccountMenu *>(find<QAbstractButton>("account-menu"));
        button->fill();
        saveGrab(button->controller()->menu(), "chrome-account-menu-" + theme);
        // Turned off again so that the calls page is pictured without the pill.
        state->origins().reconnecting.setValue(false);
        // The old section would otherwise share the window's layout with the calls page, and
        // find() could return its widgets instead of the new page's.
        delete section;
        CallsSection *callsPage = calls();
        // Waits for the list to arrive from the server; without it the picture could be taken
        // before the contacts are there.
        spinUntil([&] { return shown("contact-6"); });
        saveGrab(window.get(), "chrome-calls-" + theme);
        delete callsPage;
        state->home().setTab(HomeTab::bot);
        // Wide enough for the card's full 480 px with its 8 px margins.
        window->resize(700, 500);
        ChatBanner::show(window.get(), note(5, "Hẹn gặp lúc 3 giờ chiều nhé, nhớ mang theo tài liệu."));
        // Lets the entry finish so that the card is pictured at rest.
        clock.advance(ChatBanner::kMotionMs);
        saveGrab(window.get(), "chrome-banner-" + theme);
        ChatBanner::clear();
        // The next palette starts again from the size SetUp() gives the window.
        window->resize(400, 700);
    }
}

} // namespace
} // namespace doz::test
