// The new-group form against the stand-in: the member search and its rules, the leader choice, the
// create request and its refusal, and the question before typed input is dropped, from each way of
// leaving. Pictures for review.

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "conversation/ui/chat_header.h"
#include "engine/clock.h"
#include "groups/ui/group_create.h"
#include "groups/ui/group_info.h"
#include "groups/ui/group_parts.h"
#include "groups/ui/member_picker.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "parts/ui/panel_parts.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_groups.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "parts/ui/app_parts.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTouchEvent>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {
namespace group_create_test {

constexpr qint64 kOwn = 1;

// Each test starts with an open, empty form and a state holding account 1. Helpers that assert
// return only from themselves when they fail, so a failed step does not stop the test that called
// it.
class GroupCreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Account me;
        me.id = kOwn;
        me.username = QStringLiteral("an");
        me.name = QStringLiteral("An");
        // No sign-in takes place here, so the account and the socket's state are put in by hand.
        state->setUser(me);
        state->origins().setSocketUp(true);
        groups.addAccount({{"id", kOwn}, {"username", "an"}, {"name", "An"}});
        // The usernames share their beginnings on purpose: "an" matches all of these accounts,
        // "anh" only the two people, and "an_b" or "an_d" a single bot.
        groups.addAccount({{"id", 8}, {"username", "anh_chi"}, {"name", "Chi"}});
        groups.addAccount({{"id", 9}, {"username", "anh_binh"}, {"name", "Bình"}});
        groups.addAccount({{"id", 300}, {"username", "an_bot"}, {"name", "Trợ lý"}, {"is_bot", true}});
        groups.addAccount({{"id", 301}, {"username", "an_dich"}, {"name", "Dịch"}, {"is_bot", true}});
        host.resize(900, 700);
        host.show();
        // Focus, mouse and touch tests need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        open();
    }
    void TearDown() override
    {
        // A question still open is dismissed first, before the form below it is asked to leave.
        if (QWidget *popup = topPopup())
            QMetaObject::invokeMethod(popup, "dismiss");
        TopNotice::clear();
        if (form)
            closeAll();
        // Deferred deletes are carried out now, while the state and the server that the widgets
        // may use still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
    }
    // Several frames let short transitions move on by themselves, then one turn of the event loop
    // delivers what they posted.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        spinOnce();
    }
    void open()
    {
        // The coroutine holds its own share of both values, so it can still write to them if it
        // finishes after the fixture has let go.
        closed = std::make_shared<bool>(false);
        made = std::make_shared<std::optional<BotInfo>>();
        // Everything comes in as a parameter because the coroutine outlives this lambda;
        // parameters are kept in its frame, captures would not be.
        auto run = [](QWidget *context, AppState *state, std::shared_ptr<bool> closed,
                      std::shared_ptr<std::optional<BotInfo>> made) -> QCoro::Task<> {
            auto shown = showPanel(context, [state, made](bool inPanel) {
                return new GroupCreateScreen(*state, inPanel, [made](const BotInfo &g) { *made = g; });
            });
            // Resumes when the panel has closed, so the flag stands for the whole panel being
            // done, not just for a click on the close button.
            co_await std::move(shown);
            *closed = true;
        };
        detach(run(&host, state.get(), closed, made), "create test");
        ASSERT_TRUE(spinUntil([this] { return (form = find<GroupCreateScreen>("group-create-screen")) != nullptr; }));
        pump();
    }
    void closeAll()
    {
        if (form && !*closed)
            form->_leave();
        // The wait is bounded, so a form that refuses to close delays the teardown by two seconds
        // at most.
        spinUntil([this] { return *closed; }, 2000);
    }
    // Hidden widgets are passed over, so a null result means "not shown" in the tests. The form
    // itself is accepted while still hidden, which lets open() take hold of it as soon as it
    // exists.
    template<typename T = QWidget>
    static T *find(const QString &key)
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            for (T *found : top->findChildren<T *>(key))
                if (found->isVisible() || std::is_same_v<T, GroupCreateScreen>)
                    return found;
        return nullptr;
    }
    QLineEdit *editor(const QString &key) const { return form->findChild<QLineEdit *>(key); }
    void type(const QString &key, const QString &text)
    {
        QLineEdit *field = editor(key);
        ASSERT_NE(field, nullptr) << key.toStdString();
        // One edit for the whole text, as a paste over the selection.
        field->setFocus();
        // Selecting everything first makes the insert replace the old text in one change, so one
        // call to type() means one query, not one for each letter.
        field->selectAll();
        field->insert(text);
        pump();
    }
    // requestsAfter is the total number of searches the server has seen so far, not the number
    // this call adds: the first search of a test passes 1, the next 2.
    void search(const QString &text, int requestsAfter)
    {
        type("member-search", text);
        ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/accounts", requestsAfter));
        // The request arriving says nothing about its answer; the rows are ready only once the
        // picker stops searching.
        ASSERT_TRUE(spinUntil([this] { return !form->picker()->searching(); }));
        pump();
    }
    QStringList rows() const
    {
        QStringList out;
        // Row names are the username behind a five-character prefix: "pick-anh_chi" gives
        // "anh_chi". Rows come in the order of the child widgets, which the tests compare with the
        // server's order.
        for (auto *row : form->findChildren<QAbstractButton *>())
            if (row->objectName().startsWith("pick-") && row->isVisible())
                out.append(row->objectName().mid(5));
        return out;
    }
    void click(const QString &key)
    {
        auto *button = form->findChild<QAbstractButton *>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
    }
    // Null when no popup is open, and also when the top one is something other than a question.
    static ConfirmDialog *question() { return qobject_cast<ConfirmDialog *>(topPopup()); }
    static QStringList questionTexts()
    {
        QStringList out;
        if (ConfirmDialog *dialog = question()) {
            for (QLabel *label : dialog->findChildren<QLabel *>())
                out.append(label->text());
            for (QAbstractButton *button : dialog->findChildren<QAbstractButton *>())
                out.append(button->text());
        }
        return out;
    }
    int popups() const
    {
        int count = 0;
        for (QWidget *top : QApplication::topLevelWidgets())
            for (ConfirmDialog *dialog : top->findChildren<ConfirmDialog *>())
                count += dialog->isVisible() && !dialog->hasAnswered();
        return count;
    }
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    void review(const QString &name)
    {
        // Pictures are only written to the build directory; no test compares them.
        QDir().mkpath(DOZ_BINARY_DIR "/review/groups");
        host.window()->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/groups/") + name + ".png");
    }

    // Members are destroyed in reverse order, so the host window goes before the state, the state
    // before the server, and the clock last.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInGroups groups{server, kOwn};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget host;
    // Becomes null by itself when the panel deletes the form, which the teardown relies on to know
    // whether anything is left to close.
    QPointer<GroupCreateScreen> form;
    std::shared_ptr<bool> closed;
    std::shared_ptr<std::optional<BotInfo>> made;
};

TEST_F(GroupCreateTest, ShortQueriesAskNothingAndTheQueryGoesAsTyped)
{
    // Each of these leaves a single character once the "@" and the spaces are set aside, too short
    // to search for. The empty-result text must stay hidden too, as nothing was asked.
    for (const QString text : {"a", "@a", " b "}) {
        type("member-search", text);
        EXPECT_TRUE(server.requests("GET", "/api/v1/accounts").isEmpty()) << text.toStdString();
        EXPECT_EQ(find("member-search-empty"), nullptr) << text.toStdString();
    }
    search("ab", 1);
    search("@an", 2);
    const QList<RecordedRequest> asked = server.requests("GET", "/api/v1/accounts");
    EXPECT_EQ(asked[0].queryItem("q"), "ab");
    EXPECT_EQ(asked[1].queryItem("q"), "@an");
    // The account itself matches "an" but never shows; a picked one leaves the list.
    EXPECT_EQ(rows(), QStringList({"anh_chi", "anh_binh", "an_bot", "an_dich"}));
    click("pick-anh_chi");
    // Picking clears the search field, which is why the tests search again before each further
    // pick.
    EXPECT_EQ(editor("member-search")->text(), "");
    search("anh", 3);
    // "anh" matches both people, but anh_chi is already picked.
    EXPECT_EQ(rows(), QStringList({"anh_binh"}));
    search("zz", 4);
    EXPECT_NE(find("member-search-empty"), nullptr);
    EXPECT_EQ(find<QLabel>("member-search-empty")->text(), "Không có kết quả");
}

TEST_F(GroupCreateTest, QuickChangesEachAskAndOnlyTheLastAnswerShows)
{
    // No waiting between the three edits, so the later queries start while the earlier ones are
    // still open.
    type("member-search", "anh");
    type("member-search", "an_b");
    type("member-search", "an_d");
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/accounts", 3));
    ASSERT_TRUE(spinUntil([this] { return !form->picker()->searching(); }));
    // One more turn gives a late answer to an older query the chance to arrive and wrongly replace
    // the rows.
    spinOnce();
    pump();
    // Each change asks; the three go out on their own connections, so they may arrive in any order.
    QStringList queries;
    for (const RecordedRequest &request : server.requests("GET", "/api/v1/accounts"))
        queries << request.queryItem("q");
    queries.sort();
    EXPECT_EQ(queries, QStringList({"an_b", "an_d", "anh"}));
    // Only "an_d" leads to an_dich alone; "anh" would show two people and "an_b" the other bot.
    EXPECT_EQ(rows(), QStringList({"an_dich"}));
}

TEST_F(GroupCreateTest, AFailedSearchShowsItsTextAndRetriesTheLastQuery)
{
    // The answers are used in order: the first search gets the 503, the retry gets the list.
    server.replace("GET", "/api/v1/accounts")
        .json(503, QJsonObject{{"error", "Máy chủ đang bận."}})
        .json(200, QJsonObject{
                       {"accounts", QJsonArray({QJsonObject{{"id", 8}, {"username", "anh_chi"}, {"name", "Chi"}}})}});
    search("anh", 1);
    ASSERT_NE(find("member-search-error"), nullptr);
    EXPECT_EQ(find<QLabel>("member-search-error")->text(), "Máy chủ đang bận.");
    // A failure must not look like a search without results.
    EXPECT_EQ(find("member-search-empty"), nullptr);
    click("member-search-retry");
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/accounts", 2));
    ASSERT_TRUE(spinUntil([this] { return !form->picker()->searching(); }));
    pump();
    // The retry sends the failed query again without the field being touched.
    EXPECT_EQ(server.requests("GET", "/api/v1/accounts")[1].queryItem("q"), "anh");
    EXPECT_EQ(rows(), QStringList({"anh_chi"}));
}

TEST_F(GroupCreateTest, TheLeaderChoiceFollowsThePickedBots)
{
    search("an", 1);
    EXPECT_EQ(find("group-leader"), nullptr) << "no bot picked, no dropdown";
    click("pick-anh_chi");
    EXPECT_EQ(find("group-leader"), nullptr);
    search("an", 2);
    click("pick-an_bot");
    search("an", 3);
    click("pick-an_dich");
    auto *leader = find<QComboBox>("group-leader");
    ASSERT_NE(leader, nullptr);
    EXPECT_EQ(leader->currentText(), "Không có");
    // The entry for no leader comes first, then the two picked bots in the order they were picked,
    // so index 1 is account 300.
    ASSERT_EQ(leader->count(), 3);
    EXPECT_EQ(leader->itemText(1), "Trợ lý (@an_bot)");
    // Qt emits activated() only for a choice made by the user, so setting the index from code
    // needs the signal sent by hand.
    leader->activated(1);
    leader->setCurrentIndex(1);
    EXPECT_EQ(form->leader(), 300);
    review("create-with-leader");
    click("chip-an_bot");
    EXPECT_EQ(form->leader(), std::nullopt) << "the leader's chip gone, no leader";
    // The dropdown stays because an_dich is still picked, but it falls back to the first entry.
    EXPECT_EQ(find<QComboBox>("group-leader")->currentText(), "Không có");
    click("chip-an_dich");
    EXPECT_EQ(find("group-leader"), nullptr) << "the last bot gone, no dropdown";
}

TEST_F(GroupCreateTest, CreatingSendsTheNameThePicksInOrderAndTheLeaderOnlyWhenChosen)
{
    type("group-title", "   ");
    // The form counts as changed even though the same spaces are no valid name: the two rules look
    // at the text differently.
    EXPECT_TRUE(form->_dirty()) << "spaces are typed input";
    click("group-create");
    EXPECT_EQ(notice(), "Nhóm cần có tên.");
    // An empty name is caught in the form, before any request.
    EXPECT_TRUE(server.requests("POST", "/api/v1/groups").isEmpty());
    // Otherwise the next notice check could be met by this old text.
    TopNotice::clear();

    // A refusal keeps everything.
    server.replace("POST", "/api/v1/groups").json(400, QJsonObject{{"error", "Tên nhóm không hợp lệ."}});
    type("group-title", " Nhóm chạy ");
    search("an", 1);
    click("pick-an_dich");
    search("an", 2);
    click("pick-anh_chi");
    click("group-create");
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/groups", 1));
    // The request having arrived is not enough: the notice appears only after the refusal has been
    // handled.
    ASSERT_TRUE(spinUntil([this] { return !form->busy(); }));
    pump();
    EXPECT_EQ(notice(), "Tên nhóm không hợp lệ.");
    EXPECT_EQ(editor("group-title")->text(), " Nhóm chạy ");
    EXPECT_EQ(form->picked().size(), 2);
    const QJsonObject first = server.requests("POST", "/api/v1/groups")[0].json().toObject();
    // The name is trimmed for the request only; the field above still holds its outer spaces.
    EXPECT_EQ(first.value("title").toString(), "Nhóm chạy");
    // Pick order, not list order: the bot 301 was picked first although the search lists account 8
    // before it.
    EXPECT_EQ(first.value("members").toArray(), QJsonArray({301, 8}));
    EXPECT_FALSE(first.contains("leader_id"));

    server.clearRoutes();
    StandInGroups fresh(server, kOwn);
    fresh.addAccount({{"id", 301}, {"username", "an_dich"}, {"name", "Dịch"}, {"is_bot", true}});
    fresh.addAccount({{"id", 8}, {"username", "anh_chi"}, {"name", "Chi"}});
    auto *leader = find<QComboBox>("group-leader");
    ASSERT_NE(leader, nullptr);
    // an_dich is the only bot among the picks, so it stands right behind the entry for no leader.
    leader->setCurrentIndex(1);
    leader->activated(1);
    click("group-create");
    ASSERT_TRUE(spinUntil([this] { return *closed; }));
    // The newest request is the one of interest, as a refused one came before it.
    const QJsonObject second = server.requests("POST", "/api/v1/groups").last().json().toObject();
    EXPECT_EQ(second.value("leader_id").toInteger(), 301);
    EXPECT_EQ(second.value("members").toArray(), QJsonArray({301, 8}));
    ASSERT_TRUE(made->has_value()) << "the opener gets the group once the form closed";
    EXPECT_EQ((*made)->name(), "Nhóm chạy");
}

TEST_F(GroupCreateTest, ACleanFormClosesAtOnce)
{
    click("group-create-close");
    ASSERT_TRUE(spinUntil([this] { return *closed; }));
    EXPECT_EQ(question(), nullptr);
}

TEST_F(GroupCreateTest, EveryWayOutOfADirtyFormAsksOnce)
{
    type("group-title", "Nhóm");
    const auto leaveBy = [this](const QString &way) {
        if (way == "close") {
            click("group-create-close");
        } else if (way == "escape") {
            // The key goes to whatever has the focus, as a real key press would, and to the form
            // itself when nothing has.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.data(), Qt::Key_Escape);
        } else if (way == "back") {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 200), form->mapToGlobal(QPointF(40, 200)),
                              Qt::BackButton, Qt::BackButton, Qt::NoModifier);
            QApplication::sendEvent(form, &press);
        } else {
            // One touch device serves every round, as it is made once and kept.
            static QPointingDevice *screen = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
            const QPoint from(40, 300);
            QTest::touchEvent(form, screen).press(0, from);
            QTest::touchEvent(form, screen).move(0, from + QPoint(300, 0));
            // The finger ends 40 pixels past half the window's width: at 900 wide it travels 490,
            // from x 40 to 530.
            QTest::touchEvent(form, screen).move(0, from + QPoint(form->window()->width() / 2 + 40, 0));
            QTest::touchEvent(form, screen).release(0, from + QPoint(form->window()->width() / 2 + 40, 0));
        }
        pump();
    };
    for (const QString way : {"close", "escape", "back", "swipe"}) {
        SCOPED_TRACE(way.toStdString());
        leaveBy(way);
        ASSERT_TRUE(spinUntil([] { return question() != nullptr; }));
        EXPECT_TRUE(questionTexts().contains("Bỏ thay đổi?"));
        EXPECT_TRUE(questionTexts().contains("Bỏ"));
        EXPECT_TRUE(questionTexts().contains("Tiếp tục"));
        if (way == "close") {
            // Asking to leave again while the question is open must not stack a second one on it.
            click("group-create-close");
            EXPECT_EQ(popups(), 1) << "never two questions at once";
            review("create-discard-question");
        }
        QTest::mouseClick(question()->findChild<QAbstractButton *>("confirm-cancel"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([] { return question() == nullptr; }));
        pump();
        EXPECT_FALSE(*closed);
        // Cancelling keeps the form open with its text, so the next round starts from the same
        // changed form.
        EXPECT_EQ(editor("group-title")->text(), "Nhóm");
    }
    click("group-create-close");
    ASSERT_TRUE(spinUntil([] { return question() != nullptr; }));
    // Only after agreeing does the panel close, and the typed name is dropped without a request.
    QTest::mouseClick(question()->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([this] { return *closed; }));
    EXPECT_TRUE(server.requests("POST", "/api/v1/groups").isEmpty());
}

TEST_F(GroupCreateTest, TheNameTakesTheFocusAndStopsAtSixtyFourCharacters)
{
    // Asks the window for its focus widget, which also works when the window is not the active one
    // on the desktop.
    EXPECT_TRUE(spinUntil([this] { return form->window()->focusWidget() == editor("group-title"); }));
    // More keys than the limit allows, so the surplus has to be dropped by the field itself.
    QTest::keyClicks(editor("group-title"), QString(70, u'x'));
    EXPECT_EQ(editor("group-title")->text().size(), GroupCreateScreen::kTitleLimit);
}

TEST_F(GroupCreateTest, TheInstalledPartsOfferTheForm)
{
    AppParts parts;
    addGroupParts(parts);
    ASSERT_TRUE(parts.home.groupCreate);
    // Called through the installed part with no callback, so the widget has no parent and belongs
    // to this pointer.
    std::unique_ptr<QWidget> made(parts.home.groupCreate->groupCreateScreen(*state, true, {}));
    EXPECT_NE(qobject_cast<GroupCreateScreen *>(made.get()), nullptr);
    // A group chat's header opens the group's info page; a person's is left to the conversation.
    ASSERT_EQ(parts.home.conversation.infoPages.size(), 1);
    BotInfo group;
    group.id = -kGroupIdBase - 7;
    group.isGroup = true;
    std::unique_ptr<QWidget> info(parts.home.conversation.infoPages[0]->infoPage(*state, group.id, group, true));
    EXPECT_NE(qobject_cast<GroupInfoScreen *>(info.get()), nullptr);
    BotInfo person;
    person.id = 8;
    person.isPerson = true;
    // Null tells the conversation that this page does not handle the chat, here because the chat
    // is a person.
    EXPECT_EQ(parts.home.conversation.infoPages[0]->infoPage(*state, person.id, person, true), nullptr);
}

} // namespace group_create_test
} // namespace doz::test
