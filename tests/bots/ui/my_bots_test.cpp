// The my-bots screen against the stand-in: fitting the rows to the width, creating a bot with its
// token shown once (and nowhere else), the form's Enter, dirty and busy rules, renaming, replacing a
// token, deleting, the rows' menus and chips, opening a chat from the panel and the notice line.

#include "appearance/doz_palette.h"
#include "bots/ui/bot_dialogs.h"
#include "bots/ui/bot_look.h"
#include "bots/ui/bot_row.h"
#include "bots/ui/my_bots_screen.h"
#include "engine/clock.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_bots.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/text_fields.h"
#include "widgets/copy_chip.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace doz::test {

namespace my_bots_test {

const QString kList = QStringLiteral("/api/v1/mybots");

struct MyBotsTest : ::testing::Test {
    StandIn server;
    StandInBots bots{server};
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    std::unique_ptr<QWidget> window;
    // The widget tree owns the screen. The pointer turns null once the panel has deleted it, so a
    // test can ask whether the panel is gone without touching freed memory.
    QPointer<MyBotsScreen> screen;
    // Holds the panel's coroutine for as long as the test runs; its result is not read.
    std::optional<QCoro::Task<QVariant>> shown;

    void SetUp() override
    {
        // The signed-in account has id 1, which the token dialog later shows as the owner id.
        state.setUser(account(1));
        bots.add(StandInBots::bot(501, "helper_bot", "Helper"));
        bots.add(StandInBots::bot(502, "notes_bot", "Ghi chú"));
        window = std::make_unique<QWidget>();
        window->resize(900, 760);
        window->show();
        // A token left on the clipboard by an earlier test would spoil the check that nothing is
        // copied unasked.
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        TopNotice::clear();
        window.reset();
        // Deleting the window can leave deleteLater() calls queued, and no event loop runs here to
        // carry them out, so they are sent before the state is destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The text scale outlives the fixture, so it is put back for the next test.
        setTextScale(1.0);
    }
    // Shows the panel and returns once its first load has ended, in a list or in an error. Replies
    // for that first load must therefore be scripted before this call.
    MyBotsScreen &open()
    {
        shown.emplace(showPanel(window.get(), [this](bool inPanel) {
            screen = new MyBotsScreen(state, inPanel);
            return screen.data();
        }));
        // A load error ends the wait as well, so tests of a failing list can use the same helper.
        EXPECT_TRUE(spinUntil([this] { return screen && (screen->bots() || screen->loadError()); }));
        settle();
        return *screen;
    }
    // Lets the effects of one action run to rest. Handling an event may queue a deletion, and a
    // frame may queue new events, so the three steps are repeated three times instead of once.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            // processEvents() alone leaves deferred deletes pending when no event loop is running,
            // and closed dialogs would then still be found by name.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            FrameClock::pumpFrame();
        }
    }
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return window->findChild<T *>(key);
    }
    // A failed assertion in here returns from this helper alone; the calling test goes on. A
    // disabled button is found and clicked like another one, which the busy form's test relies on.
    void click(const QString &key)
    {
        auto *button = find<QAbstractButton>(key);
        ASSERT_TRUE(button) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    QLineEdit *field(const QString &key) const { return find<QLineEdit>(key); }
    // Adds to what the field already holds, at its cursor, so a test that wants to replace the
    // text clears or selects it first.
    void type(const QString &key, const QString &text)
    {
        QLineEdit *edit = field(key);
        ASSERT_TRUE(edit) << key.toStdString();
        edit->setFocus();
        // One key event per character, its text carried as typed (Vietnamese included).
        for (const QChar ch : text) {
            // The key code is the same for each character because a line edit inserts the text the
            // event carries, not the letter of the key. That lets "ợ" be typed with no matching
            // key on the keyboard.
            QTest::sendKeyEvent(QTest::Press, edit, Qt::Key_A, QString(ch), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, edit, Qt::Key_A, QString(ch), Qt::NoModifier);
        }
    }
    static void key(QWidget *to, Qt::Key k)
    {
        QTest::keyClick(to, k);
        settle();
    }
    // A route that has closed may stay in the tree until its deferred delete runs, so the name is
    // not enough and the route must also be open.
    DialogRoute *route(const QString &name) const
    {
        for (DialogRoute *r : window->findChildren<DialogRoute *>())
            if (r->objectName() == name && r->isOpen())
                return r;
        return nullptr;
    }
    // An answered dialog is passed over for the same reason: it can still be a child of the window
    // while it goes away.
    ConfirmDialog *confirm() const
    {
        for (ConfirmDialog *d : window->findChildren<ConfirmDialog *>())
            if (!d->hasAnswered())
                return d;
        return nullptr;
    }
    QString confirmTitle() const
    {
        const QLabel *title = confirm() ? confirm()->findChild<QLabel *>("confirm-title") : nullptr;
        return title ? title->text() : QStringLiteral("<none>");
    }
    // Waits for the question first, since it may come up some time after the click that asks for
    // it.
    void answer(bool yes)
    {
        ASSERT_TRUE(spinUntil([this] { return confirm() != nullptr; }));
        QTest::mouseClick(confirm()->findChild<QAbstractButton *>(yes ? "confirm-ok" : "confirm-cancel"),
                          Qt::LeftButton);
        settle();
    }
    // Escape, a click outside and the mouse's back button, as a user tries to leave a dialog.
    void tryToLeave(DialogRoute *r)
    {
        // Escape goes where a real key press would go, to the focused widget, and to the route
        // itself when nothing has the focus.
        QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : r;
        key(focus, Qt::Key_Escape);
        // The point (3, 3) lies in the corner of the route, outside the dialog it shows in its
        // middle.
        QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(3, 3));
        QTest::mouseClick(r, Qt::BackButton, {}, QPoint(r->width() / 2, r->height() / 2));
        settle();
    }
    QString text(const QString &key) const
    {
        const QLabel *label = find<QLabel>(key);
        return label ? label->text() : QStringLiteral("<none>");
    }
};

// Looks through the files below the folder, hidden ones included, and stops at the first that
// contains the bytes. A folder that does not exist, or a file that cannot be opened, counts as not
// holding them.
bool fileHolds(const QString &folder, const QByteArray &needle)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            return true;
    }
    return false;
}

} // namespace my_bots_test

using namespace my_bots_test;

// Checks the fitting rule at its edges by calling it directly. Widths that depend on the font are
// computed with the same chip measure as the rule uses, so the test does not depend on which font
// is installed.
TEST(BotFitRule, WidthTextScaleAndChips)
{
    // Taken from a real chip, so the widths measured here are those of the text the rows draw.
    const QFont chip = CopyChipView({}).textFont();
    const QList<BotInfo> two = [] {
        BotInfo a;
        a.id = 7;
        a.username = "a_bot";
        BotInfo b = a;
        b.id = 8;
        return QList<BotInfo>{a, b};
    }();
    // 348 is the narrowest width that keeps the actions in the row at normal text size; one pixel
    // less moves them into the menu.
    EXPECT_FALSE(BotFit::of(348, two, 1.0, chip).actionsInMenu);
    EXPECT_TRUE(BotFit::of(347, two, 1.0, chip).actionsInMenu);
    EXPECT_TRUE(BotFit::of(348, two, 1.0, chip).avatarShown);
    // Above a text scale of 1.15 the width no longer matters: even at 4000 the actions go into the
    // menu and the avatar is left out.
    for (const double width : {300.0, 800.0, 4000.0}) {
        const BotFit large = BotFit::of(width, two, 1.16, chip);
        EXPECT_TRUE(large.actionsInMenu) << width;
        EXPECT_FALSE(large.avatarShown) << width;
    }
    EXPECT_FALSE(BotFit::largeText(1.15));
    EXPECT_TRUE(BotFit::largeText(1.16));

    // A 30-character username counts as "@" and its first 18 characters.
    BotInfo longName;
    longName.id = 7;
    longName.username = QString(30, QLatin1Char('x'));
    // Both chips side by side with a gap of 6 between them. The long name is measured as 19
    // characters, the "@" and 18 of its 30.
    const double needed = BotFit::_chip("@" + QString(18, QLatin1Char('x')), chip) + 6 + BotFit::_chip("ID 7", chip);
    const double edge = std::ceil(needed) + 32 + 20 + 52;
    EXPECT_FALSE(BotFit::of(edge, {longName}, 1.0, chip).chipsStacked);
    // Rounding up adds less than one pixel, so two pixels below the edge is more than one pixel
    // short of what the chips need, whatever the font's fractions are.
    EXPECT_TRUE(BotFit::of(edge - 2, {longName}, 1.0, chip).chipsStacked);
    // One bot whose chips do not fit stacks every row.
    EXPECT_TRUE(BotFit::of(edge - 2, two + QList<BotInfo>{longName}, 1.0, chip).chipsStacked);
    // At the same width the two short names alone still fit, so the stacking in the check before
    // comes from the long name.
    EXPECT_FALSE(BotFit::of(edge - 2, two, 1.0, chip).chipsStacked);
}

TEST_F(MyBotsTest, CreatingShowsTheTokenOnceInADialogOnlyItsButtonCloses)
{
    // Standard error goes to a file for the run, to look for the token in it.
    QTemporaryFile errors;
    ASSERT_TRUE(errors.open());
    // Points file descriptor 2 at the file and keeps a copy of the old one to put back. The
    // destructor restores it too, so an assertion that leaves the test early does not leave
    // standard error redirected. It is declared after the file and is therefore undone while the
    // file is still open.
    struct ErrorsToFile {
        int saved;
        explicit ErrorsToFile(int fd) : saved(dup(2)) { dup2(fd, 2); }
        ~ErrorsToFile() { restore(); }
        void restore()
        {
            // A second call, such as the destructor's after an explicit restore(), finds -1 and
            // does nothing.
            if (saved < 0)
                return;
            // Buffered output has to go out while descriptor 2 still means the file; flushed after
            // the switch it would land on the terminal.
            fflush(stderr);
            dup2(saved, 2);
            ::close(saved);
            saved = -1;
        }
    } redirected(errors.handle());

    MyBotsScreen &s = open();
    ASSERT_TRUE(find("bot-row-helper_bot"));
    click("create-bot");
    DialogRoute *form = route("bot-form-route");
    ASSERT_TRUE(form);
    // The spaces around both values are there on purpose: the request must carry them trimmed
    // while the fields keep what was typed.
    type("new-bot-name", "  Trợ lý bán hàng  ");
    key(field("new-bot-name"), Qt::Key_Return); // Enter in the name field sends nothing
    EXPECT_TRUE(server.requests("POST", kList).isEmpty());
    type("new-bot-username", " shop ");
    key(field("new-bot-username"), Qt::Key_Return);
    // Exactly the trimmed values are sent, with no further fields. Enter in the username field is
    // what submits the form.
    ASSERT_TRUE(server.waitForRequests("POST", kList, 1));
    EXPECT_EQ(server.requests("POST", kList).last().json().toObject(),
              (QJsonObject{{"username", "shop"}, {"name", "Trợ lý bán hàng"}}));
    ASSERT_TRUE(spinUntil([&] { return text("bot-form-error") != ""; }));
    EXPECT_EQ(text("bot-form-error"), "Username phải kết thúc bằng \"bot\".");
    // After a refusal the form still holds the raw text, spaces included, so nothing has to be
    // typed again.
    EXPECT_EQ(field("new-bot-name")->text(), "  Trợ lý bán hàng  ");
    EXPECT_EQ(field("new-bot-username")->text(), " shop ");

    // Replaces the whole text, unlike type(), which would add to " shop ".
    field("new-bot-username")->setText("shop_bot");
    click("new-bot-create");
    ASSERT_TRUE(spinUntil([&] { return route("token-route") != nullptr; }));
    settle();
    // The form has given way to the token dialog; the two are not open together.
    EXPECT_FALSE(route("bot-form-route"));
    const QString token = bots.tokens().last();
    EXPECT_EQ(text("token-title"), "Đã tạo @shop_bot");
    EXPECT_EQ(find<QPlainTextEdit>("bot-token")->toPlainText(), token);
    EXPECT_EQ(find<QPlainTextEdit>("owner-id")->toPlainText(), "1");
    // Escape, an outside click and the back button all leave the dialog open, because the token
    // would be lost with it.
    tryToLeave(route("token-route"));
    ASSERT_TRUE(route("token-route"));
    // Showing the token does not copy it; it reaches the clipboard on the user's click.
    EXPECT_NE(QGuiApplication::clipboard()->text(), token);
    click("copy-token");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), token);
    // Clipboard managers that know this KDE hint keep the entry out of their history.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), "secret");
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã chép token");
    click("token-done");
    EXPECT_FALSE(route("token-route"));
    // Two bots from the set-up and the new one: the list was loaded again without the user asking
    // for it.
    ASSERT_TRUE(spinUntil([&] { return s.bots() && s.bots()->size() == 3; }));
    settle();
    EXPECT_TRUE(find("bot-row-shop_bot"));

    // A new token: asked first, then waited for, then shown once.
    click("rotate-helper_bot");
    answer(true);
    // The token route is already open while the server is asked, so the title has to match as well
    // before the token is read.
    ASSERT_TRUE(spinUntil([&] { return route("token-route") && text("token-title") == "Token mới của @helper_bot"; }));
    const QString second = bots.tokens().last();
    EXPECT_EQ(find<QPlainTextEdit>("bot-token")->toPlainText(), second);
    click("token-done");

    redirected.restore();
    QGuiApplication::clipboard()->clear();
    // Both tokens, the created one and the replaced one, must be absent from the user's data,
    // cache and config folders and from what was written to the state's store.
    for (const QString &t : {token, second}) {
        const QByteArray bytes = t.toUtf8();
        for (const auto location : {QStandardPaths::GenericDataLocation, QStandardPaths::GenericCacheLocation,
                                    QStandardPaths::GenericConfigLocation})
            EXPECT_FALSE(fileHolds(QStandardPaths::writableLocation(location), bytes)) << int(location);
        for (const QString &write : parts.store.writes)
            EXPECT_FALSE(write.contains(t));
        EXPECT_FALSE(errors.readAll().contains(bytes));
        errors.seek(0);
    }
}

// Leaving the form has three outcomes: untouched it closes, changed it asks first, and while a
// request runs it ignores the attempt. The last one goes before the second, as the stalled request
// shows.
TEST_F(MyBotsTest, TheFormClosesCleanAsksWhenDirtyAndIgnoresLeavingWhileBusy)
{
    open();
    click("create-bot");
    key(field("new-bot-name"), Qt::Key_Escape);
    EXPECT_FALSE(route("bot-form-route")) << "an untouched form closes at once";

    click("create-bot");
    type("new-bot-username", "x");
    key(field("new-bot-username"), Qt::Key_Escape);
    ASSERT_TRUE(confirm());
    EXPECT_EQ(confirmTitle(), "Bỏ thay đổi?");
    EXPECT_EQ(confirm()->findChild<QAbstractButton *>("confirm-cancel")->text(), "Ở lại");
    // Declining to discard returns to the same form with its text kept.
    answer(false);
    ASSERT_TRUE(route("bot-form-route"));
    EXPECT_EQ(field("new-bot-username")->text(), "x");

    // While the server answers: nothing leaves, both buttons are off.
    field("new-bot-username")->setText("wait_bot");
    field("new-bot-name")->setText("Chờ");
    // The reply is held back until release(), which keeps the form busy for as long as the checks
    // below need.
    server.replace("POST", kList).stall(Reply::json(400, QJsonObject{{"error", "Không được"}}));
    click("new-bot-create");
    ASSERT_TRUE(server.waitForRequests("POST", kList, 1));
    DialogRoute *form = route("bot-form-route");
    tryToLeave(form);
    click("bot-form-cancel");
    // The form has changes, yet no question comes up: being busy is checked ahead of being dirty.
    EXPECT_FALSE(confirm());
    ASSERT_TRUE(route("bot-form-route"));
    EXPECT_FALSE(find<QAbstractButton>("bot-form-cancel")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>("new-bot-create")->isEnabled());
    server.release();
    ASSERT_TRUE(spinUntil([&] { return text("bot-form-error") == "Không được"; }));
    // The refusal ends the busy state, so the user can correct the input and send it again.
    EXPECT_TRUE(find<QAbstractButton>("new-bot-create")->isEnabled());
}

TEST_F(MyBotsTest, RenameKeepsToSixtyFourCodePointsAndPostsEvenTheSameName)
{
    MyBotsScreen &s = open();
    click("rename-helper_bot");
    // The dialog itself is needed here, not just its fields, to read whether it counts as changed.
    auto *form = window->findChild<BotFormDialog *>("rename-bot-dialog");
    ASSERT_TRUE(form);
    EXPECT_EQ(text("bot-form-title"), "Đổi tên @helper_bot");
    QLineEdit *name = field("rename-bot-name");
    EXPECT_EQ(name->text(), "Helper");
    name->selectAll();
    QTest::keyClicks(name, QString(64, QLatin1Char('a')));
    // The 65th character is dropped and the 64 before it stay as they were.
    QTest::keyClicks(name, "b");
    EXPECT_EQ(name->text(), QString(64, QLatin1Char('a')));
    EXPECT_TRUE(form->_dirty());
    name->selectAll();
    QTest::keyClicks(name, "Helper");
    // Changed means different from the name the dialog opened with, not touched: typing the old
    // name again makes the form unchanged.
    EXPECT_FALSE(form->_dirty());
    QTest::keyClicks(name, " ");
    // The comparison takes the text as typed, so one trailing space is already a change.
    EXPECT_TRUE(form->_dirty());
    key(name, Qt::Key_Return); // Enter sends the rename
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/mybots/501/name", 1));
    // Trimming turns "Helper " back into the current name, and the request is sent all the same.
    EXPECT_EQ(server.last().json()["name"].toString(), "Helper");
    ASSERT_TRUE(spinUntil([&] { return s.notice().has_value(); }));
    EXPECT_EQ(*s.notice(), "Đã đổi tên thành \"Helper\".");
    EXPECT_FALSE(route("bot-form-route"));
}

// The notice comes in over the list: a click meant for a card still lands on that card, and after
// the dialog the keys go to the renamed bot's card.
TEST_F(MyBotsTest, ARenameNoticeMovesNoCardAndTheFocusStaysOnTheBot)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    // Qt reports a focus widget only in the active window, so the focus check at the end needs
    // this.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    MyBotsScreen &s = open();
    QWidget *first = find("bot-row-helper_bot");
    QWidget *second = find("bot-row-notes_bot");
    ASSERT_TRUE(first && second);
    // Positions are taken in window coordinates before the notice exists; a notice that pushed the
    // list down would change them.
    const QPoint firstAt = first->mapTo(window.get(), QPoint());
    const QPoint secondAt = second->mapTo(window.get(), QPoint());
    click("rename-helper_bot");
    QLineEdit *name = field("rename-bot-name");
    ASSERT_TRUE(name);
    // The field opens with the current name, and type() would add to it.
    name->clear();
    type("rename-bot-name", "Trợ lý");
    key(name, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return s.notice().has_value(); }));
    for (int i = 0; i < 4; ++i) { // the notice's motion, frame by frame
        // A quarter of the motion at a time, with a frame drawn after each step, so a card that
        // moves briefly and comes back is caught too.
        clock.advance(MyBotsScreen::kNoticeMotionMs / 4);
        settle();
        EXPECT_EQ(first->mapTo(window.get(), QPoint()), firstAt) << i;
        EXPECT_EQ(second->mapTo(window.get(), QPoint()), secondAt) << i;
    }
    QWidget *notice = find("mybots-notice");
    ASSERT_TRUE(notice->isVisible());
    // More than 20 pixels high means the notice has really unfolded; being visible alone would
    // also hold at the start of its motion.
    EXPECT_GT(notice->height(), 20);
    EXPECT_EQ(find<BotIconView>("mybots-notice-icon")->name(), "check-circle");
    EXPECT_EQ(QApplication::focusWidget(), s.row(501));
    QDir().mkpath(DOZ_BINARY_DIR "/review/mybots");
    window->grab().save(DOZ_BINARY_DIR "/review/mybots/renamed-notice.png");
}

TEST_F(MyBotsTest, ARotateThatFailsClosesItsWaitingDialogAndSaysWhy)
{
    MyBotsScreen &s = open();
    const QString path = QStringLiteral("/api/v1/mybots/501/token");
    // Holding the refusal back leaves time to look at the waiting dialog before it has to close.
    server.on("POST", path).stall(Reply::json(403, QJsonObject{{"error", "Bot bị khoá."}}));
    click("rotate-helper_bot");
    ASSERT_TRUE(confirm());
    EXPECT_EQ(confirmTitle(), "Đổi token @helper_bot?");
    answer(true);
    ASSERT_TRUE(server.waitForRequests("POST", path, 1));
    // The token dialog opens as soon as the question is answered, with a waiting text in place of
    // the token.
    ASSERT_TRUE(route("token-route"));
    EXPECT_EQ(text("token-wait"), "Đang đổi token…");
    // While the request runs the dialog cannot be left either, or the new token could arrive with
    // nowhere to be shown.
    tryToLeave(route("token-route"));
    ASSERT_TRUE(route("token-route"));
    server.release();
    // The waiting dialog goes by itself, and the server's own text turns up as the notice on the
    // screen.
    ASSERT_TRUE(spinUntil([&] { return !route("token-route"); }));
    ASSERT_TRUE(spinUntil([&] { return s.notice().has_value(); }));
    EXPECT_EQ(*s.notice(), "Bot bị khoá.");

    // A reply without a token ends the wait too, with the general text.
    server.replace("POST", path).json(200, QJsonObject{{"ok", true}});
    click("rotate-helper_bot");
    answer(true);
    // The notice of the first refusal may still be up, so the wait is for the exact text and not
    // just for some notice.
    ASSERT_TRUE(spinUntil([&] { return s.notice() == "Có lỗi ngoài dự kiến, anh/chị thử lại."; }));
    EXPECT_FALSE(route("token-route"));
}

TEST_F(MyBotsTest, DeletingDropsTheChatReloadsAndRefreshes)
{
    // A chat with the bot is put in place first; without it the checks that deleting removes the
    // chat would hold from the start.
    ChatSummary row;
    row.chat = BotInfo::fromJson(StandInBots::bot(501, "helper_bot", "Helper"));
    state.chatsState().setChats({row});
    MyBotsScreen &s = open();
    // Requests made while the screen opened are forgotten, so the chats request found below was
    // sent after the deletion was asked for.
    server.clearRequests();
    click("delete-helper_bot");
    ASSERT_TRUE(confirm());
    EXPECT_EQ(confirmTitle(), "Xoá @helper_bot?");
    answer(true);
    ASSERT_TRUE(server.waitForRequests("DELETE", "/api/v1/mybots/501", 1));
    ASSERT_TRUE(spinUntil([&] { return s.bots() && s.bots()->size() == 1; }));
    // Both places must lose the bot: the set of known bots and the list of chats.
    EXPECT_FALSE(state.chatsState().bots().contains(501));
    EXPECT_TRUE(state.chatsState().chats().isEmpty());
    EXPECT_TRUE(server.waitForRequests("GET", "/api/v1/chats", 1));
    settle();
    EXPECT_FALSE(find("bot-row-helper_bot"));

    // A refusal is the notice; a delete the server did is not reported as failed when the reload after it fails.
    server.on("DELETE", "/api/v1/mybots/502").json(409, QJsonObject{{"error", "Bot đang chạy."}});
    click("delete-notes_bot");
    answer(true);
    ASSERT_TRUE(spinUntil([&] { return s.notice() == "Bot đang chạy."; }));
    EXPECT_EQ(find<BotIconView>("mybots-notice-icon")->name(), "error"); // not the success check
    EXPECT_TRUE(find("bot-row-notes_bot"));

    // A delete the server carried out is not reported as failed when the reload after it fails.
    server.replace("DELETE", "/api/v1/mybots/502").json(200, QJsonObject{{"ok", true}});
    server.replace("GET", kList).json(500, QJsonObject{{"error", "Máy chủ bận."}});
    // A known notice is put up first. If the failing reload were taken for a failed delete, its
    // text would replace this one.
    s._say("trước", ToastKind::success);
    click("delete-notes_bot");
    answer(true);
    ASSERT_TRUE(spinUntil([&] { return s.loadError().has_value(); }));
    EXPECT_EQ(s.notice(), "trước");
    EXPECT_EQ(*s.loadError(), "Máy chủ bận.");
}

// The reply has status 200 and a bot but no token. It must count as a failure, because a token
// dialog with nothing in it would be useless to the user.
TEST_F(MyBotsTest, ACreateReplyWithoutATokenEndsTheWaitWithTheGeneralText)
{
    server.replace("POST", kList).json(200, QJsonObject{{"bot", StandInBots::bot(9, "x_bot", "X")}});
    open();
    click("create-bot");
    type("new-bot-name", "X");
    type("new-bot-username", "x_bot");
    click("new-bot-create");
    ASSERT_TRUE(spinUntil([&] { return text("bot-form-error") == "Có lỗi ngoài dự kiến, anh/chị thử lại."; }));
    EXPECT_TRUE(find<QAbstractButton>("new-bot-create")->isEnabled());
    EXPECT_FALSE(route("token-route"));
}

// Goes through one row's input in sequence on a manual clock. Each step leaves the menu closed
// again, since an open menu would take the next click for itself.
TEST_F(MyBotsTest, RowsMenusChipsAndOpeningAChat)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    MyBotsScreen &s = open();
    BotRow *row = s.row(501);
    ASSERT_TRUE(row);
    // Counts the requests to open a chat, so the gestures that must not open one can be checked
    // against zero.
    QSignalSpy opens(&state.home(), &HomeState::openRequests);

    // A right click opens the row's menu at the pointer with its first item active; a tap then
    // only closes it.
    QTest::mouseClick(row, Qt::RightButton, {}, QPoint(40, 20));
    settle();
    ASSERT_TRUE(row->menu() && row->menu()->isOpen());
    ASSERT_TRUE(row->menu()->menu()->activeAction());
    EXPECT_EQ(row->menu()->menu()->activeAction()->objectName(), "bot-menu-open");
    // The click lands on the row, away from the menu, where it would open the chat if the menu
    // were closed.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, 20));
    settle();
    EXPECT_FALSE(row->menu()->isOpen());
    EXPECT_EQ(opens.size(), 0);

    // Copying the id while the username shows copied moves the mark and starts the 1600 ms anew.
    row->_copyUsername();
    ASSERT_TRUE(spinUntil([&] { return row->copied() == BotRow::Copied::username; }));
    // Username copied at 0, id at 1000. At 2500 the id's mark is still there although 1600 ms have
    // passed since the first copy; at 2600, which is 1600 after the second, it goes.
    clock.advance(1000);
    row->_copyId();
    ASSERT_TRUE(spinUntil([&] { return row->copied() == BotRow::Copied::id; }));
    EXPECT_TRUE(find<CopyChipView>("copy-id-helper_bot")->look().copied);
    EXPECT_FALSE(find<CopyChipView>("copy-username-helper_bot")->look().copied);
    clock.advance(1500);
    EXPECT_EQ(row->copied(), BotRow::Copied::id);
    clock.advance(100);
    EXPECT_EQ(row->copied(), BotRow::Copied::none);

    // A long press, Shift+F10 and the Menu key open the menu at its place; the press opens no chat.
    QTest::mousePress(row, Qt::LeftButton, {}, QPoint(60, 20));
    // The menu opens while the button is still held down. The release that follows must not count
    // as a tap, which the spy checks.
    clock.advance(BotRow::kLongPressMs);
    EXPECT_TRUE(row->menu()->isOpen());
    QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(60, 20));
    row->menu()->close();
    settle();
    EXPECT_EQ(opens.size(), 0);
    for (const auto &[k, mods] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
        QTest::keyClick(row, k, mods);
        settle();
        EXPECT_TRUE(row->menu()->isOpen()) << int(k);
        row->menu()->close();
        settle();
    }

    // A second notice within 2600 ms stays a full 2600 ms.
    s._say("một", ToastKind::success);
    // The first notice starts at 0 and the second at 2000. At 4000 the second is still shown, past
    // the first one's end at 2600, and at 4600 its own 2600 ms are over.
    clock.advance(2000);
    s._say("hai", ToastKind::success);
    clock.advance(2000);
    EXPECT_EQ(s.notice(), "hai");
    clock.advance(600);
    EXPECT_FALSE(s.notice());

    // Opening a chat from the panel closes the panel first.
    bool panelOpenAtRequest = true;
    // The panel's state is read inside the signal itself, since afterwards it would be closed in
    // either order. A deleted screen counts as closed.
    QObject::connect(&state.home(), &HomeState::openRequests, window.get(),
                     [&] { panelOpenAtRequest = !screen.isNull() && DialogRoute::of(screen) != nullptr; });
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, 20));
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens.first().first().toLongLong(), 501);
    EXPECT_FALSE(panelOpenAtRequest);
    EXPECT_TRUE(state.chatsState().bots().contains(501));
}

// Loads four replies one after another on the same screen: a malformed one, a good one, an error
// and an empty list. Each must take the place of what the one before it left on view.
TEST_F(MyBotsTest, LoadFailuresShowTheirTextAndALaterLoadTheListAgain)
{
    // Status 200 with a number where the list belongs. There is no server text to show, so the
    // general one is used.
    server.replace("GET", kList).json(200, QJsonObject{{"bots", 5}});
    MyBotsScreen &s = open();
    EXPECT_EQ(text("mybots-message"), "Có lỗi ngoài dự kiến, anh/chị thử lại.");
    // Visibility is asked relative to the screen, which leaves out whether the widgets around the
    // screen are shown.
    EXPECT_FALSE(find("mybots-loading")->isVisibleTo(&s));
    server.replace("GET", kList).json(200, QJsonObject{{"bots", bots.bots()}});
    // Runs the load to its end before the checks, so no polling is needed.
    QCoro::waitFor(s._load());
    settle();
    EXPECT_TRUE(find("bot-row-helper_bot")->isVisibleTo(&s));
    server.replace("GET", kList).json(500, QJsonObject{{"error", "Máy chủ bận."}});
    QCoro::waitFor(s._load());
    settle();
    EXPECT_EQ(text("mybots-message"), "Máy chủ bận.");
    // The list loaded before is hidden, not left standing beneath the error.
    EXPECT_FALSE(find("mybots-list")->isVisibleTo(&s));
    server.replace("GET", kList).json(200, QJsonObject{{"bots", QJsonArray()}});
    QCoro::waitFor(s._load());
    settle();
    // An empty list is no error, but it uses the same message label, with a hint on what to do
    // first.
    EXPECT_EQ(text("mybots-message"),
              "Anh/chị chưa có bot nào.\nTạo bot để lấy token, rồi dùng token đó khi thêm bot trên CMS.");
}

// Saves pictures of the list, the filled form, the token dialog and a narrow window. What they
// look like is not compared; the test fails when a step or a save fails.
TEST_F(MyBotsTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/bots");
    QDir().mkpath(folder);
    open();
    EXPECT_TRUE(window->grab().save(folder + "/mybots.png"));
    click("create-bot");
    type("new-bot-name", "Trợ lý bán hàng");
    type("new-bot-username", "shop_bot");
    EXPECT_TRUE(window->grab().save(folder + "/mybots-form.png"));
    click("new-bot-create");
    ASSERT_TRUE(spinUntil([&] { return route("token-route") != nullptr; }));
    settle();
    EXPECT_TRUE(window->grab().save(folder + "/mybots-token.png"));
    click("token-done");
    // At 360 the window is much narrower than the 900 of the set-up, so this picture shows how the
    // rows adapt after a resize.
    window->resize(360, 700);
    settle();
    EXPECT_TRUE(window->grab().save(folder + "/mybots-narrow.png"));
}

} // namespace doz::test
