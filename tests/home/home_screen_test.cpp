/*
 * Drives the home screen as a user would, with resizes, clicks, keys and requests from the state,
 * and checks what it then shows, selects or stacks. Fixture tests share `state`, `home` and
 * `homeParts`: whatever the screen must find at its start goes into them first, then `open(width)`
 * puts it on show, wide from 900 pixels and narrow below. Input mostly runs from a widget or
 * `state->home()` to the screen, and `pump()` lets delayed layout and focus settle before they are
 * checked. The two keychain tests build server, store, state and screen themselves, since there
 * the store is what fails or waits.
 */
#include "shell_fixture.h"

#include "home/ui/folder_rail.h"
#include "widgets/controls/menu_guard.h"
#include "parts/ui/app_parts.h"
#include "home/ui/section_app_bar.h"
#include "conversation/ui/chat_header.h"
#include "engine/clock.h"
#include "cache/chat_cache_io.h"
#include "keyring/device_items.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"
#include "keyring/session_token_store.h"
#include "support/fake_keychain.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/recording_host.h"
#include "support/stand_in_accounts.h"
#include "support/seam_log.h"
#include "state/notify_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "widgets/controls/text_fields.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "widgets/controls/swipe_route.h"
#include "screens/settings/settings_screen.h"

#include <QAbstractButton>
#include <QDialog>
#include <QAction>
#include <QPushButton>
#include <QMenu>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

using namespace doz;
using doz::test::ShellTest;

namespace {

// Counts the key presses that reach it.
class KeySink : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    // Does not pass the press on to the base class, so the event stays accepted and Qt does not
    // offer it to the parent widgets as well.
    void keyPressEvent(QKeyEvent *) override { ++presses; }
};

} // namespace

TEST_F(ShellTest, NineHundredIsWideAndOneLessIsNarrow)
{
    open(900);
    EXPECT_TRUE(home->wide());
    EXPECT_TRUE(shown("folder-rail"));
    EXPECT_EQ(find("folder-rail")->width(), 76);
    EXPECT_EQ(home->sectionColumn()->objectName(), "home-tabs");
    EXPECT_EQ(home->sectionColumn()->width(), 360);
    EXPECT_TRUE(shown("empty-pane"));
    EXPECT_EQ(find<QLabel>("empty-pane-title")->text(), "Chọn một cuộc trò chuyện");
    EXPECT_TRUE(shown("find-bot"));
    EXPECT_FALSE(shown("home-tab-bar"));

    // One pixel under the limit swaps the whole layout: the rail and the empty pane go, the tab
    // bar comes, and the section column grows from its fixed 360 to the full 899.
    resize(899);
    EXPECT_FALSE(home->wide());
    EXPECT_TRUE(shown("home-tab-bar"));
    EXPECT_FALSE(shown("folder-rail"));
    EXPECT_FALSE(shown("empty-pane"));
    EXPECT_EQ(home->sectionColumn()->width(), 899);
}

TEST_F(ShellTest, FindBotFromTheCallsSectionSelectsBotAndFocusesItsSearch)
{
    open(1000);
    // Qt reports a focus widget only for an active window, so without this wait the last check
    // could fail even when the search field had been given focus.
    home->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(home.get()));
    state->home().selectTab(HomeTab::calls);
    ASSERT_EQ(home->currentTab(), HomeTab::calls);
    QTest::mouseClick(find("find-bot"), Qt::LeftButton);
    EXPECT_EQ(state->home().tab(), HomeTab::bot);
    // The section changes within the click itself, but focus is looked at only after the pump.
    pump();
    EXPECT_EQ(QApplication::focusWidget(), list(HomeTab::bot)->search());
}

TEST_F(ShellTest, ANarrowChatGoneTakesItsRouteAwayWhereverItStands)
{
    open(800);
    // The list of narrow chats runs from the bottom route to the top one: 11 is opened first and
    // 12 is stacked on it from 11's own screen.
    home->_openRequested(11);
    home->narrowScreen(11)->openOther(12);
    ASSERT_EQ(home->narrowChats(), (QList<qint64>{11, 12}));
    for (const qint64 chat : {qint64(11), qint64(12)}) { // under the top route, then the top one
        // Chat 11 goes first, while 12 still covers it, so a route must be removable from the
        // middle of the stack. Chat 12 is then the top route, and depth 1 at the end is the home
        // alone.
        state->chatsState()._tellLeft(chat, "removed");
        pump();
    }
    EXPECT_TRUE(home->narrowChats().isEmpty());
    EXPECT_EQ(home->navigator()->depth(), 1);
}

TEST_F(ShellTest, WideningCarriesTheNewestNarrowChatScreenIntoThePane)
{
    QList<ChatMessage> held; // enough messages to scroll through
    for (qint64 id = 1; id <= 80; ++id) {
        ChatMessage message;
        message.id = id;
        message.botId = 12;
        message.text = QStringLiteral("tin %1").arg(id);
        held.append(message);
    }
    // The messages are in the state before any screen exists, so chat 12's screen has something to
    // scroll when it opens.
    state->chatsState().putWindow(12, held, true);
    open(800);
    home->_openRequested(11);
    ASSERT_EQ(home->narrowChats(), QList<qint64>{11});
    home->narrowScreen(11)->openOther(12); // B opened from A's screen stacks on top
    ASSERT_EQ(home->narrowChats(), (QList<qint64>{11, 12}));
    // A scroll bar clamps its value to its range, so the messages must be laid out before 120 can
    // be set and kept.
    pump();
    // The pointer is kept to prove identity later: the half-written text and the scroll offset
    // live in this object, and a new screen for the same chat would lose them.
    ChatScreen *b = home->narrowScreen(12);
    b->composer()->setText("half a thought");
    b->scroller()->verticalScrollBar()->setValue(120);

    resize(1000);
    EXPECT_EQ(home->navigator()->depth(), 1);
    EXPECT_TRUE(home->narrowChats().isEmpty());
    ASSERT_EQ(home->paneChat(), b); // the very same object
    EXPECT_EQ(home->selectedChat(), 12);
    EXPECT_TRUE(b->embedded());
    EXPECT_EQ(b->composer()->text(), "half a thought");
    EXPECT_EQ(b->scroller()->verticalScrollBar()->value(), 120);
    EXPECT_TRUE(b->isVisibleTo(home.get()));

    resize(800); // narrowing keeps the selection and pushes nothing
    EXPECT_EQ(home->navigator()->depth(), 1);
    EXPECT_EQ(home->selectedChat(), 12);
    EXPECT_EQ(home->paneChat(), nullptr);

    // Widening again brings the pane back from the selection alone. Only the chat id is compared
    // here, as there was no narrow screen to carry over this time.
    resize(1000);
    ASSERT_NE(home->paneChat(), nullptr);
    EXPECT_EQ(home->paneChat()->chatId(), 12);
}

TEST_F(ShellTest, ARequestMadeBeforeTheHomeListensOpensAfterItsFirstFrame)
{
    // The request is made while no home exists to hear it, so the state has to hold it until one
    // does. The screen is built by hand instead of with `open()` so that the moment between
    // construction and first frame can be checked.
    state->home().requestOpen(21);
    home = std::make_unique<HomeScreen>(*state);
    EXPECT_EQ(home->selectedChat(), std::nullopt); // not before the first frame
    home->resize(1000, 700);
    home->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(home.get()));
    pump();
    EXPECT_EQ(home->selectedChat(), 21);
    EXPECT_EQ(state->home().tab(), HomeTab::people); // the chat's own section
}

TEST_F(ShellTest, ACallsRequestPopsEveryRouteSelectsCallsAndOpensNothing)
{
    for (const int width : {800, 1000}) {
        SCOPED_TRACE(width);
        open(width);
        // The state outlives each pass and the first one ends on the calls section, so the section
        // is set back to bot; otherwise the second pass would start where it should arrive.
        state->home().selectTab(HomeTab::bot);
        // Only a narrow home stacks chats as routes. Here it stands at depth 2 before the request,
        // so the depth of 1 afterwards proves the pop.
        if (width < 900) {
            home->_openRequested(11);
            ASSERT_EQ(home->navigator()->depth(), 2);
        }
        // Compared with the value before the request, not with a fixed one, because the two widths
        // reach this point with different histories.
        const auto selected = home->selectedChat();
        // The section named in the request wins over the chat's own: without it, chat 21 would
        // lead to the people section and be opened.
        state->home().requestOpen(21, std::nullopt, HomeTab::calls);
        EXPECT_EQ(home->navigator()->depth(), 1);
        EXPECT_EQ(state->home().tab(), HomeTab::calls);
        EXPECT_EQ(home->selectedChat(), selected);
        home.reset();
    }
}

TEST_F(ShellTest, WideRequestForTheShownChatChangesNothingAndAnUnknownChatKeepsTheSection)
{
    open(1000);
    state->home().requestOpen(11);
    ChatScreen *shown = home->paneChat();
    ASSERT_NE(shown, nullptr);
    state->home().requestOpen(11);
    // The same pointer, not just the same id: asking for the chat already on show must not rebuild
    // its screen and lose what is typed in it.
    EXPECT_EQ(home->paneChat(), shown);
    EXPECT_EQ(home->selectedChat(), 11);

    // With no record of the chat there is nothing to tell its section by, so bot stays current,
    // yet the chat is still selected and gets a pane.
    state->home().requestOpen(999); // no record of it
    EXPECT_EQ(state->home().tab(), HomeTab::bot);
    EXPECT_EQ(home->selectedChat(), 999);
    ASSERT_NE(home->paneChat(), nullptr);
    EXPECT_EQ(home->paneChat()->chatId(), 999);
}

TEST_F(ShellTest, ControlDigitsSelectSectionsAndAreConsumed)
{
    open(1000);
    // A child of the home that stands for whatever holds the focus: a key the home uses must be
    // taken before it gets here.
    auto *sink = new KeySink(home.get());
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        bool used;
        HomeTab after;
    };
    // The rows run in order on one state, so each `after` builds on the row before. The repeated
    // Ctrl+1 leaves calls current and goes through to the sink; the last row sends the same key
    // without repeat and moves to bot.
    const QList<Case> cases{
        {Qt::Key_2, Qt::ControlModifier, false, true, HomeTab::people},
        {Qt::Key_2, Qt::ControlModifier, false, true, HomeTab::people}, // the current one: still used
        {Qt::Key_3, Qt::ControlModifier, false, true, HomeTab::calls},
        {Qt::Key_1, Qt::ControlModifier, true, false, HomeTab::calls}, // a repeat
        {Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier, false, false, HomeTab::calls},
        {Qt::Key_2, Qt::AltModifier, false, false, HomeTab::calls},
        {Qt::Key_1, Qt::ControlModifier, false, true, HomeTab::bot},
    };
    for (const Case &c : cases) {
        sink->presses = 0;
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString(), c.repeat);
        QApplication::sendEvent(sink, &event);
        // A used key leaves the count at 0, and one the home passes over arrives exactly once.
        EXPECT_EQ(sink->presses, c.used ? 0 : 1) << c.key;
        EXPECT_EQ(state->home().tab(), c.after) << c.key;
    }

    // The dialog is a child of the home but lives on the stack. It is destroyed at the end of the
    // test, before the fixture's home, and so is never deleted twice.
    QDialog dialog(home.get());
    dialog.setModal(true);
    dialog.show();
    QKeyEvent event(QEvent::KeyPress, Qt::Key_2, Qt::ControlModifier);
    // Ctrl+2 goes straight to the sink as before, but under a modal dialog it must not switch: bot
    // is still current from the last row of the table.
    QApplication::sendEvent(sink, &event);
    EXPECT_EQ(state->home().tab(), HomeTab::bot);
}

TEST_F(ShellTest, PressingTheCurrentFaceRunsItsListToTopOrNext)
{
    open(1000);
    auto *railFace = home->rail()->findChild<HomeTabFace *>("home-tab-bot");
    QTest::mouseClick(railFace, Qt::LeftButton);
    EXPECT_EQ(list(HomeTab::bot)->toTopRuns(), 1);
    EXPECT_EQ(state->home().tab(), HomeTab::bot);

    // The run count goes on from 1 to 2 across the resize, so the rail's face and the tab bar's
    // face act on the same list object.
    resize(800);
    QTest::mouseClick(home->tabBar()->face(HomeTab::bot), Qt::LeftButton);
    EXPECT_EQ(list(HomeTab::bot)->toTopRuns(), 2);

    // The first click on calls only switches to it; the second is the one that presses the current
    // face.
    QTest::mouseClick(home->tabBar()->face(HomeTab::calls), Qt::LeftButton);
    EXPECT_EQ(state->home().tab(), HomeTab::calls);
    QTest::mouseClick(home->tabBar()->face(HomeTab::calls), Qt::LeftButton); // nothing to scroll
    EXPECT_EQ(state->home().tab(), HomeTab::calls);
}

TEST_F(ShellTest, APickedChatOpensInThePaneWideAndAsARouteNarrow)
{
    open(1000);
    state->home().selectTab(HomeTab::people);
    pump();
    clickChat(HomeTab::people, 21);
    EXPECT_EQ(home->selectedChat(), 21);

    resize(800);
    clickChat(HomeTab::people, 22);
    // Only 22 is stacked: chat 21, selected while wide, did not become a route when the window
    // narrowed.
    EXPECT_EQ(home->narrowChats(), QList<qint64>{22});
}

TEST_F(ShellTest, ThePushQuestionShowsOnceAndBeforeTheQuickSignInSheet)
{
    // Stands in for the two questions and records what the home does with them. The push question
    // is due until it is answered, and the quick sign-in sheet is on offer until it has been shown
    // once.
    struct PushAndQuick : HomeFeatures {
        bool due = true;
        QList<bool> answers;
        int sheets = 0;
        bool askPush(AppState &) override { return due; }
        QCoro::Task<> allowPush(AppState &, bool allow) override
        {
            answers.append(allow);
            // Cleared as part of the answer, so that the next time the home asks, the push
            // question is no longer due and the sheet can have its turn.
            due = false;
            co_return;
        }
        bool offerQuick(AppState &) override { return sheets == 0; }
        QCoro::Task<> offerQuickSheet(QWidget *, AppState &) override
        {
            ++sheets;
            co_return;
        }
    };
    PushAndQuick &features = installFeatures<PushAndQuick>();
    const QList<bool> &answers = features.answers;
    const int &sheets = features.sheets;
    open(1000);
    // A guarded pointer, because the last check needs to see it turn null when the dialog is
    // deleted.
    QPointer<QWidget> dialog = topPopup();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel *>("confirm-title")->text(), "Bật thông báo?");
    EXPECT_EQ(dialog->findChild<QAbstractButton *>("confirm-ok")->text(), "Cho phép thông báo");
    EXPECT_EQ(dialog->findChild<QAbstractButton *>("confirm-cancel")->text(), "Để sau");
    EXPECT_EQ(sheets, 0);
    state->notifyListeners(); // every change asks again; one question at a time
    EXPECT_EQ(topPopup(), dialog.data());

    QTest::mouseClick(dialog->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    // Waits for both effects of one click: the recorded answer, and the sheet that may only follow
    // it.
    test::spinUntil([&] { return !answers.isEmpty() && sheets == 1; }, 2000);
    EXPECT_EQ(answers, QList<bool>{true});
    EXPECT_EQ(sheets, 1);
    // Another change of state asks both features again; with `due` false and `sheets` at 1,
    // neither may come up a second time.
    state->notifyListeners();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 1);
    EXPECT_EQ(sheets, 1);
    // `processEvents` leaves deferred deletions in the queue, so they have to be sent by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the answered dialog goes
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(ShellTest, TheDesktopsNotificationQuestionComesWithTheFirstMessageAndYesAsksTheDesktop)
{
    test::RecordingHost host;
    // The answer must be in place before the refresh on the next lines reads it. An undecided
    // status alone raises no question, as the check after opening shows.
    host.answers.insert("notificationStatus", "notDetermined");
    NotifyState &notifications = state->notifications();
    test::await(notifications.refreshNotifyStatus());
    open(1000);
    EXPECT_EQ(topPopup(), nullptr);

    // What the first incoming live message of the session does.
    test::await(notifications._maybeAskNotify());
    ASSERT_TRUE(notifications.askNotify());
    pump();
    QPointer<QWidget> dialog = topPopup();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QLabel *>("confirm-message")->text().contains("kể cả khi cửa sổ đã đóng"));

    // Drops the calls made by the refresh and the opening, so the list compared below holds only
    // what the click caused.
    host.calls.clear();
    QTest::mouseClick(dialog->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    EXPECT_TRUE(test::spinUntil([&] { return host.calls.size() >= 2; }, 2000));
    // The order matters: the desktop is asked for permission first, and its status is read again
    // afterwards to learn the outcome.
    EXPECT_EQ(host.labels(), QStringList({"requestNotifications", "notificationStatus"}));
    EXPECT_FALSE(notifications.askNotify());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ShellTest, ASecondSettingsRequestWhileThePanelShowsDoesNothing)
{
    // The settings panel asks its sections once for each time it is built.
    struct CountedSettings : SettingsSection {
        // `section()` is const, so the counter has to be mutable to record the calls.
        mutable int built = 0;
        QWidget *section(AppState &, QWidget *parent) const override
        {
            ++built;
            return new QWidget(parent);
        }
    } features;
    homeParts.settings.append(&features);
    const int &built = features.built;
    open(1000);
    state->home().requestSettings();
    test::spinUntil([&] { return built == 1; }, 2000);
    // The events are processed before the count is read, so that a second panel built late would
    // still be noticed.
    state->home().requestSettings(); // as Ctrl+, asks
    QCoreApplication::processEvents();
    EXPECT_EQ(built, 1);
    // The rail's button while the panel shows: still the one panel.
    auto *rail = find<QAbstractButton>("rail-menu");
    ASSERT_TRUE(rail && rail->isVisible());
    // QTest sends the click to the button itself, so it arrives even if the panel covers the rail.
    QTest::mouseClick(rail, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(home->findChildren<SettingsScreen *>().size(), 1);
    // The panel is dismissed while `features`, a local whose address the settings list holds,
    // still exists.
    QMetaObject::invokeMethod(topPopup(), "dismiss");
    QCoreApplication::processEvents();
}

namespace {

// A feature as the next ones will add themselves: a button in the conversation's header, a row
// in its menu, an entry in the account menu and a section of the settings, each named after it.
class NamedFeature final : public HeaderAction, public ChatMenuEntry, public AccountMenuEntry, public SettingsSection {
public:
    // The name is the only thing that tells two features apart: every object name below is a fixed
    // prefix plus this, which lets the tests find each part by name.
    explicit NamedFeature(QString name) : _name(std::move(name)) {}
    QWidget *button(AppState &, qint64, QWidget *parent) const override
    {
        auto *button = new QPushButton(_name, parent);
        button->setObjectName("action-" + _name);
        return button;
    }
    // The two `addTo` overloads differ only in their last parameter: a chat id means the chat's
    // menu, a widget the account menu.
    void addTo(QMenu &menu, AppState &, qint64) const override
    {
        addHeaderMenuRow(&menu, "chat-menu-" + _name, QStringLiteral("more"), _name, _name);
    }
    void addTo(QMenu &menu, AppState &, QWidget *) const override
    {
        menu.addAction(_name)->setObjectName("feature-" + _name);
    }
    QWidget *section(AppState &, QWidget *parent) const override
    {
        auto *section = new QLabel(_name, parent);
        section->setObjectName("settings-" + _name);
        return section;
    }

private:
    QString _name;
};

void addNamedFeature(AppParts &parts, const QString &name)
{
    // One object serves all four lists, each through a different base class. `parts` keeps the
    // object, and the lists hold bare pointers to it.
    NamedFeature *feature = parts.keep<NamedFeature>(name);
    parts.home.conversation.headerActions.append(feature);
    parts.home.conversation.menuEntries.append(feature);
    parts.home.accountMenu.append(feature);
    parts.home.settings.append(feature);
}

QStringList namesIn(const QList<QAction *> &actions, const QString &prefix)
{
    // Keeps the order of the menu, so comparing the result with a list checks order as well as
    // presence. The prefix "chat-" takes in both "chat-clear" and "chat-menu-calls".
    QStringList names;
    for (const QAction *action : actions)
        if (action->objectName().startsWith(prefix))
            names << action->objectName();
    return names;
}

} // namespace

TEST_F(ShellTest, TwoFeaturesThatAddTheSamePlacesBothShow)
{
    AppParts app;
    addNamedFeature(app, "calls");
    addNamedFeature(app, "rooms");
    // The copied lists point to the same features, which `app` keeps, and they are set before
    // `open()` so that the home is built with them.
    homeParts = app.home;
    open(1000);
    clickChat(HomeTab::bot, 11);
    ChatScreen *chat = home->paneChat();
    ASSERT_TRUE(chat);
    pump();

    // The header: both buttons, in the order the features were added.
    auto *calls = chat->findChild<QWidget *>("action-calls");
    auto *rooms = chat->findChild<QWidget *>("action-rooms");
    ASSERT_TRUE(calls && rooms);
    EXPECT_TRUE(calls->isVisibleTo(chat));
    EXPECT_TRUE(rooms->isVisibleTo(chat));
    EXPECT_LT(calls->x(), rooms->x());

    // The chat menu keeps its own row and takes both features' rows.
    auto *chatMenu = chat->findChild<ChatMenuButton *>("chat-menu");
    ASSERT_TRUE(chatMenu);
    // The menu is opened before its rows are read, so that they are the ones a user would get.
    chatMenu->openMenu();
    EXPECT_EQ(namesIn(chatMenu->menu()->actions(), "chat-"),
              (QStringList{"chat-clear", "chat-menu-calls", "chat-menu-rooms"}));
    chatMenu->menu()->close();

    // The account menu, before signing out.
    auto *account = find<AccountMenu>("account-menu");
    ASSERT_TRUE(account);
    // Fills the menu without showing it, which is enough to read its entries.
    account->fill();
    const QList<QAction *> entries = account->controller()->menu()->actions();
    EXPECT_EQ(namesIn(entries, "feature-"), (QStringList{"feature-calls", "feature-rooms"}));
    // Signing out stays last however many features add entries, so these must go in before it.
    EXPECT_EQ(entries.last()->objectName(), "menu-signout");

    // The settings: the entry is there, and the panel lists both sections in order.
    EXPECT_EQ(namesIn(entries, "menu-settings"), QStringList{"menu-settings"});
    state->home().requestSettings();
    // There is no popup until the panel comes, hence the null check first. Waiting for the section
    // of the feature added last means the panel has got as far as its end.
    ASSERT_TRUE(test::spinUntil([&] { return topPopup() && topPopup()->findChild<QLabel *>("settings-rooms"); }, 2000));
    QWidget *panel = topPopup();
    auto *callsSection = panel->findChild<QLabel *>("settings-calls");
    auto *roomsSection = panel->findChild<QLabel *>("settings-rooms");
    ASSERT_TRUE(callsSection);
    EXPECT_LT(callsSection->y(), roomsSection->y());
    QMetaObject::invokeMethod(panel, "dismiss");
    QCoreApplication::processEvents();
}

TEST_F(ShellTest, NoticesAndWarningsBecomeToasts)
{
    open(1000);
    const QList<std::pair<bool, QString>> cases{{false, "Đã lưu"}, {true, "Không gửi được"}};
    for (const auto &[warning, text] : cases) {
        if (warning)
            emit state->warnings(text);
        else
            emit state->notices(text);
        // The toast must be there as soon as the signal returns, and in the second pass it must be
        // the new text, not the one still showing from the first.
        ASSERT_NE(TopNotice::current(), nullptr);
        EXPECT_EQ(TopNotice::current()->message(), text);
        EXPECT_EQ(TopNotice::current()->warning(), warning);
    }
}

namespace {

// Signs in without moving the clock; false when the sign-in had not ended by then.
bool signedInAtOnce(AppState &state, const QString &username, const QString &password)
{
    bool done = false;
    // The lambda captures nothing and takes everything as parameters. Parameters live in the
    // coroutine's frame, while captures would live in the lambda object, a temporary that is gone
    // when this statement ends and the coroutine may still be suspended.
    auto signingIn = [](AppState &app, QString name, QString pw, bool &finished) -> QCoro::Task<> {
        co_await app.session().signIn(name, pw);
        finished = true;
    }(state, username, password, done);
    return test::spinUntil([&] { return done; }, 5000);
}

} // namespace

TEST(HomeScreenKeychain, ASignInTheKeychainRefusedToKeepShowsTheWarningToast)
{
    // Done at both ends of the test, so that no session carries over from the test before or into
    // the next.
    forgetSessionCopies();
    test::StandIn server;
    test::StandInAccounts accounts{server};
    accounts.add("an", "pw");
    // The real keychain-backed store over a keychain that answers every write "failed".
    auto *keychain = new test::FakeKeychain;
    keychain->failWrites = true;
    // The store takes ownership here. The plain pointer stays valid for reading the counters as
    // long as the store lives.
    KeychainStore store{std::unique_ptr<KeychainBackend>(keychain)};
    Api api{QUrl(server.origin())};
    {
        // The inner block destroys the screen and the state before the api, store and server they
        // use; the deferred deletions are sent after it, while those are still alive.
        AppState state(&api, &store, nullptr);
        state.storeBinding()._chatCache = std::make_shared<MemoryChatCache>();
        test::seams(state);
        // A refused write must not fail the sign-in: the user is signed in and only the keeping
        // went wrong.
        ASSERT_TRUE(signedInAtOnce(state, "an", "pw"));
        ASSERT_TRUE(state.user());
        EXPECT_GE(keychain->writes, 1);

        // Built only after the write was refused, so the warning has to wait for a home that can
        // show it.
        HomeScreen home(state);
        home.resize(1000, 700);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        ASSERT_NE(TopNotice::current(), nullptr);
        EXPECT_TRUE(TopNotice::current()->message().contains("Secret Service"));
        EXPECT_TRUE(TopNotice::current()->warning()); // the error mark, not the check mark
        // The current toast is reached through a static call, not through this home, so it is
        // cleared here and not left for the next test.
        TopNotice::clear();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    forgetSessionCopies();
}

TEST(HomeScreenKeychain, APromptThatWaitsSaysNothingAndADismissedOneOffersToSaveTheSignInAgain)
{
    forgetSessionCopies();
    ManualClock clock;
    // From here on time moves only through `clock.advance`, so the waits below take no real time
    // and cannot run out by chance.
    ScopedClock scoped(clock);
    test::StandIn server;
    test::StandInAccounts accounts{server};
    accounts.add("an", "pw");
    // The store as the program builds it, over a keychain whose writes wait for a prompt.
    auto *keychain = new test::FakeKeychain;
    // A held write neither succeeds nor fails until it is dropped, like a prompt the user has not
    // answered.
    keychain->holdWrites = true;
    KeychainStore secrets{std::unique_ptr<KeychainBackend>(keychain)};
    QTemporaryDir dir;
    FolderDeviceFiles files(dir.path());
    DeviceItemStore store(secrets, files.cache());
    Api api{QUrl(server.origin())};
    {
        AppState state(&api, &store, nullptr);
        state._deviceFiles = &files;
        state.storeBinding()._chatCache = std::make_shared<MemoryChatCache>();
        test::seams(state);
        ASSERT_TRUE(signedInAtOnce(state, "an", "pw")) << "the sign-in waited for the keychain";

        HomeScreen home(state);
        home.resize(1000, 700);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        // A second past the longest wait, which shows that a slow prompt alone is never reported
        // as a failure.
        clock.advance(KeychainStore::keychainWaitMs + 1000); // past every bound: still only waiting
        // The condition is never true, so this simply runs the event loop for 20 ms and gives a
        // wrong toast the chance to appear.
        test::spinUntil([] { return false; }, 20);
        EXPECT_EQ(TopNotice::current(), nullptr);

        keychain->dropHeld(); // the user dismissed the prompt
        // Lifted before the click, so that the repeated write can go through instead of being held
        // again.
        keychain->holdWrites = false;
        test::spinUntil([] { return TopNotice::current() != nullptr; }, 1000);
        ASSERT_NE(TopNotice::current(), nullptr);
        EXPECT_TRUE(TopNotice::current()->message().contains("Secret Service"));
        auto *action = TopNotice::current()->findChild<QWidget *>(QStringLiteral("top-notice-action"));
        ASSERT_NE(action, nullptr);
        // The dropped write has already been counted, so the retry is measured from here.
        const int writes = keychain->writes;
        QTest::mouseClick(action, Qt::LeftButton);
        // At most 40 steps of 50 ms, two seconds on the manual clock, and it stops at the first
        // new write. Clock, frames and events all move in each step, because the click may need
        // any of them to take effect.
        for (int i = 0; i < 40 && keychain->writes == writes; ++i) {
            clock.advance(50);
            FrameClock::pumpFrame();
            test::spinOnce();
        }
        EXPECT_EQ(keychain->writes, writes + 1) << "the user's choice asks the keyring once more";
        // Asking again is not enough: the session must end up in the keychain under this server's
        // key.
        EXPECT_TRUE(test::spinUntil([&] { return keychain->items.contains(sessionKeyFor(server.origin())); }, 1000));
        TopNotice::clear();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    forgetSessionCopies();
}

// Pictures of the home for a person to look at; nothing is compared.
TEST_F(ShellTest, HomePicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before the home is built, so that its widgets start out in these colours.
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        for (const int width : {1100, 600}) {
            open(width, 720);
            // Two palettes and two widths give four files; 1100 in the dark palette becomes
            // home-wide-dark.png and 600 becomes home-narrow-dark.png.
            const QString path =
                QStringLiteral("%1/home-%2-%3.png").arg(folder, width >= 900 ? "wide" : "narrow", tone);
            EXPECT_TRUE(home->grab().save(path)) << path.toStdString();
            home.reset();
        }
    }
}

namespace {

// What a keyboard stop is, for messages: its key or its class.
QString stopName(const QWidget *widget)
{
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

} // namespace

// The chat list without a mouse: Tab from the search field reaches the list with its first chat
// ringed, Down steps through the rows, Return opens the chat.
TEST_F(ShellTest, TabDownAndReturnOpenTheThirdChatFromTheSearch)
{
    // Four bot chats give the ringed third row an unringed neighbour on both sides, rows 1 and 3,
    // for the colour check below. Chat 21 belongs to the people section.
    state->chatsState().setChats({test::chatRow(11, "Alpha", false), test::chatRow(12, "Beta", false),
                                  test::chatRow(13, "Gamma", false), test::chatRow(14, "Delta", false),
                                  test::chatRow(21, "An", true)});
    open(1000);
    auto *search = list(HomeTab::bot)->findChild<QLineEdit *>("search");
    ASSERT_NE(search, nullptr);
    search->setFocus(Qt::MouseFocusReason);
    pump();
    const auto press = [&](Qt::Key key) {
        // Keys are sent to the window, not to a widget, so Qt delivers them to whatever has the
        // focus, and a wrong focus step shows up as a failure.
        QTest::keyClick(home->windowHandle(), key);
        pump();
    };

    press(Qt::Key_Tab);
    VisibleListView *view = list(HomeTab::bot)->listOf(std::nullopt);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), view) << stopName(QApplication::focusWidget()).toStdString();
    EXPECT_EQ(view->focusedIndex(), 0);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    ASSERT_EQ(view->focusedIndex(), 2);

    // The ring is on the third row: its left edge differs from the same place on the second row.
    view->relayout();
    const QImage picture = home->grab().toImage();
    // The mapped point is in logical pixels but the picture is in device pixels. At a ratio of 2,
    // the point (2, 100) is read at (4, 200).
    const qreal dpr = picture.devicePixelRatio();
    const auto edge = [&](int row) {
        const QRect rect = view->rowRect(view->rowAt(row));
        return picture.pixelColor(view->viewport()->mapTo(home.get(), QPoint(2, rect.center().y())) * dpr);
    };
    EXPECT_NE(edge(2), edge(1));
    // Two rows without the ring must match, or the difference above could come from something
    // other than the ring.
    EXPECT_EQ(edge(1), edge(3));

    // Read from the list and not assumed, so the test does not depend on how the list orders its
    // chats.
    const qint64 thirdId = view->rowAt(2)->key().toLongLong();
    press(Qt::Key_Return);
    EXPECT_EQ(home->selectedChat(), thirdId);
}

// The wide home's Tab chain goes in reading order: the rail's column, then the section's app bar,
// search field and list. Every stop is a control the user sees and that shows its focus.
TEST_F(ShellTest, TheTabChainFollowsReadingOrderWithOnlyVisibleStops)
{
    open(1000);
    QWidget *start = list(HomeTab::bot)->findChild<QLineEdit *>("search");
    ASSERT_NE(start, nullptr);
    start->setFocus(Qt::MouseFocusReason);
    pump();
    QStringList chain;
    QList<QWidget *> stops;
    // The walk ends when focus is back at the search field. The limit of 30 keeps a chain that
    // never returns there from looping for ever.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(home->windowHandle(), Qt::Key_Tab);
        pump();
        QWidget *now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        if (now == start)
            break;
        stops << now;
        chain << stopName(now);
    }
    // The walk begins after the search field, so the reading order appears rotated: the list
    // first, then the rail from top to bottom, then the app bar, which leads back to the search.
    EXPECT_EQ(chain, (QStringList{"folder-list-bot-all", "find-bot", "rail-menu", "home-tab-bot", "home-tab-people",
                                  "home-tab-calls", "account-menu", "new-bot-chat"}));
    for (QWidget *stop : std::as_const(stops)) {
        SCOPED_TRACE(stopName(stop).toStdString());
        EXPECT_TRUE(stop->isVisible());
        // A widget can count as visible and still lie outside the window or have no area, so its
        // place and size are checked too.
        EXPECT_TRUE(QRect(stop->mapTo(home.get(), QPoint()), stop->size()).intersects(home->rect()));
        EXPECT_FALSE(stop->size().isEmpty());
    }
    // Shift+Tab walks the same chain back.
    QTest::keyClick(home->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    pump();
    EXPECT_EQ(QApplication::focusWidget(), stops.last());
    std::printf("tab chain after the search field: %s\n", qPrintable(chain.join(QStringLiteral(" → "))));
}

// The chat open in the wide pane is marked on the list in both palettes: its row's fill stands
// apart from the list around it.
TEST_F(ShellTest, TheOpenChatIsMarkedOnTheListInBothPalettes)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        SCOPED_TRACE(tone.toStdString());
        open(1100, 720);
        clickChat(HomeTab::bot, 11);
        pump();
        ASSERT_EQ(home->selectedChat(), 11);
        VisibleListView *view = list(HomeTab::bot)->listOf(std::nullopt);
        view->relayout();
        const QImage picture = home->grab().toImage();
        const qreal dpr = picture.devicePixelRatio();
        // A point of each row right of the avatar and left of the texts' end: background only.
        const auto sample = [&](qint64 chat) {
            // Rows are found by key, as their position is not fixed. The point lies 6 pixels in
            // from the right edge and 3 down from the top.
            const QRect row = view->rowRect(view->rowByKey(QString::number(chat)));
            return picture.pixelColor(view->viewport()->mapTo(home.get(), QPoint(row.right() - 6, row.top() + 3))
                                      * dpr);
        };
        // Hides the fixture's `open()` for the rest of this pass, so the home has to be opened
        // before this line.
        const QColor open = sample(11);
        const auto apart = [&open](const QColor &other) {
            // Adds up the differences of the three channels. A shift of 8 in each gives 24 and
            // passes; 7 in each gives 21 and fails, with both colours named in the message.
            const int distance = std::abs(open.red() - other.red()) + std::abs(open.green() - other.green())
                                 + std::abs(open.blue() - other.blue());
            return distance >= 24 ? testing::AssertionSuccess()
                                  : testing::AssertionFailure()
                                        << open.name().toStdString() << " against " << other.name().toStdString();
        };
        // Chat 12 is not the open one, so its row shows the plain background of the list.
        EXPECT_TRUE(apart(sample(12)));
        // Also against the surfaces a list lies on in the themed window.
        EXPECT_TRUE(apart(QColor::fromRgba(palette->panel)));
        EXPECT_TRUE(apart(QColor::fromRgba(palette->panelHigh)));
        EXPECT_TRUE(picture.save(QStringLiteral("%1/home-open-chat-%2.png").arg(folder, tone)));
        // The home and its deferred deletions are finished before the next palette is set, so no
        // widget of this pass lives on into the other colours.
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
