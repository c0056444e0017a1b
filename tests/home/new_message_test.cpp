#include "signin/fixture.h"

#include "home/ui/folders_screen.h"
#include "screens/new_message/new_message_rows.h"
#include "screens/new_message/new_message_screen.h"
#include "parts/ui/panel_parts.h"
#include "people/ui/my_qr.h"
#include "state/home_state.h"
#include "state/chats_state.h"
#include "support/stand_in_people.h"
#include "widgets/frame_clock.h"
#include "widgets/panel.h"
#include "widgets/visible_list.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSignalSpy>

using namespace doz;

namespace {

// The status object is added just for someone online; for others the key is missing, not false.
QJsonObject personJson(qint64 id, const QString &username, const QString &name, bool online = false)
{
    QJsonObject person{{"id", id}, {"username", username}, {"name", name}};
    if (online)
        person.insert("status", QJsonObject{{"online", true}});
    return person;
}

class NewMessageTest : public doz::test::SigninTest {
protected:
    void SetUp() override
    {
        // The base has to run first, since the window and state used below come from it.
        SigninTest::SetUp();
        view = new QWidget(window.get());
        window->layout()->addWidget(view);
        state->setUser(doz::test::account(1));
        // Person 1 is the signed-in user, so the server can find the very account that the screen
        // has to leave out.
        people.addPerson(personJson(1, "user1", "Me"));
        people.addPerson(personJson(5, "an", "An Nguyễn", true));
        people.addPerson(personJson(6, "anh", "Anh Lê"));
        people.addPerson(personJson(7, "nguyenvy", "Nguyễn Vy"));
        people.addPerson(personJson(8, "binh", "Bình"));
    }
    void TearDown() override { SigninTest::TearDown(); }

    // Opens the screen in a panel (call mode or not) and lets its contacts load.
    void open(bool callMode = false)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // an earlier screen goes
        // Call mode fills call and the normal mode fills flow. A test has to await the one it
        // opened, as the other may be empty or already finished.
        if (callMode) {
            call = std::make_unique<QCoro::Task<std::optional<PersonInfo>>>(pickPersonToCall(view, *state));
        } else {
            flow = std::make_unique<QCoro::Task<>>(openNewMessage(view, *state, groupCreate));
        }
        ASSERT_TRUE(doz::test::spinUntil([&] { return screen() != nullptr; }));
        // Either outcome ends the wait, so a test of failing contacts is not stuck waiting for a
        // list that does not come.
        ASSERT_TRUE(doz::test::spinUntil([&] { return screen()->contacts() || shown("new-contacts-failed"); }));
    }
    // A closed screen can still be found here until its deferred deletion has run, so tests flush
    // those deletions before they expect null.
    NewMessageScreen *screen() const { return window->findChild<NewMessageScreen *>(); }
    // The field's text becomes text in one change, as typing one more key does.
    void typeQuery(const QString &text)
    {
        auto *line = find<QLineEdit>("new-message-search");
        ASSERT_TRUE(line);
        // insert() replaces the selected text, so the field does not pass through an empty state
        // in between.
        line->selectAll();
        line->insert(text);
    }
    int searches() const { return int(server.requests("GET", "/api/v1/people/search").size()); }
    QStringList searched() const
    {
        QStringList out;
        for (const auto &request : server.requests("GET", "/api/v1/people/search"))
            out << request.queryItem("q");
        return out;
    }
    // Waits for the answer of the last search to be on screen.
    void settleSearch()
    {
        // searching() is already true during the pause before a request goes out. The manual clock
        // has to be advanced first, or this wait cannot end well.
        ASSERT_TRUE(doz::test::spinUntil([&] { return !screen()->searching(); }));
        QCoreApplication::processEvents();
    }
    // The painted row of that key in the screen's list, or null.
    NewMessageRow *row(const QString &key) const
    {
        NewMessageScreen *shownScreen = screen();
        if (!shownScreen || !shownScreen->list()->isVisible())
            return nullptr;
        // Rows are looked up after a fresh layout, so one that was just scrolled into view or
        // added can be found. The cast is unchecked and expects the key of a NewMessageRow.
        shownScreen->list()->relayout();
        return static_cast<NewMessageRow *>(shownScreen->list()->rowByKey(key));
    }
    QString rowText(const QString &key) const
    {
        // A missing row and a row without text both give an empty string; use shown() to tell them
        // apart.
        const NewMessageRow *found = row(key);
        return found ? found->text() : QString();
    }
    // A row of the list, else a widget of the window.
    bool shown(const QString &key) const { return row(key) || SigninTest::shown(key); }
    void click(const QString &key)
    {
        QCoreApplication::processEvents(); // lays out what the last change showed
        // A painted row has no widget to click, so the press goes to the list's viewport at the
        // middle of the row.
        if (NewMessageRow *found = row(key)) {
            VisibleListView *list = screen()->list();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(found).center());
            return;
        }
        SigninTest::click(key);
    }
    // Rows of the list in order: their keys.
    QStringList rowKeys() const
    {
        QStringList keys;
        if (!screen())
            return keys;
        VisibleListView *list = screen()->list();
        list->relayout();
        // Positions without a row object are skipped, so an index in the result need not be the
        // row's index in a long list. Comparing the order of two keys still works.
        for (int i = 0; i < list->rowCount(); ++i)
            if (const VisibleRow *found = list->rowAt(i))
                keys << found->key();
        return keys;
    }
    QString noteText() const { return rowText("new-results-note"); }
    void saveGrab(const QString &name)
    {
        QCoreApplication::processEvents();
        const QString folder = QDir::current().filePath(QStringLiteral("review"));
        QDir().mkpath(folder);
        window->grab().save(folder + QStringLiteral("/new-message-%1.png").arg(name));
    }

    doz::test::StandInPeople people{server};
    QWidget *view = nullptr;
    // Keeping the task lets a test await the end of the flow after it has closed the screen or
    // picked something.
    std::unique_ptr<QCoro::Task<>> flow;
    const GroupCreatePart *groupCreate = nullptr; // the new-group form the flow is handed
    std::unique_ptr<QCoro::Task<std::optional<PersonInfo>>> call;
};

} // namespace

TEST_F(NewMessageTest, SearchesOnlyTwoCharactersAfterThePauseAndOnlyTheLastText)
{
    open();
    struct Step {
        QString text;
        bool results; // the results section shows
    };
    // None of these has two characters once the at sign and spaces are set aside, so even a full
    // second brings neither results nor a request.
    for (const Step &step : {Step{"a", false}, Step{"@a", false}, Step{" @ a ", false}}) {
        typeQuery(step.text);
        clock.advance(1000);
        QCoreApplication::processEvents();
        EXPECT_EQ(shown("new-results-title"), step.results) << step.text.toStdString();
    }
    EXPECT_EQ(searches(), 0);

    typeQuery("an");
    // 299 ms is one short of the pause, and the next millisecond sends the request.
    clock.advance(299);
    QCoreApplication::processEvents();
    EXPECT_EQ(searches(), 0);
    clock.advance(1);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/people/search", 1));
    EXPECT_EQ(searched(), QStringList{"an"});
    settleSearch();

    // Quick typing: one search, for the last text, 300 ms after the last key.
    for (const QString text : {"ngu", "nguy", "nguyen"}) {
        typeQuery(text);
        // The keys come at 0, 200 and 400 ms, each before the last pause is over. The 100 ms after
        // the loop bring the clock to 700, which is 300 after "nguyen".
        clock.advance(200);
    }
    clock.advance(100);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/people/search", 2));
    settleSearch();
    EXPECT_EQ(searched(), (QStringList{"an", "nguyen"}));

    typeQuery("@an");
    clock.advance(300);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/people/search", 3));
    EXPECT_EQ(searched().last(), "@an");
}

TEST_F(NewMessageTest, ResultsLeaveOutTheUserAndStayWhileTheNextSearchRuns)
{
    people.addPerson(personJson(9, "anna", "Anna"));
    open();
    typeQuery("an");
    clock.advance(300);
    settleSearch();
    // "Me" (the signed-in user, username "user1") is not found by "an"; search by name instead.
    EXPECT_TRUE(shown("new-person-5"));
    EXPECT_TRUE(shown("new-person-6"));
    EXPECT_TRUE(shown("new-person-9"));

    typeQuery("me");
    clock.advance(300);
    settleSearch();
    EXPECT_FALSE(shown("new-person-1")); // the server found the user; the screen leaves them out
    EXPECT_EQ(noteText(), "Không tìm thấy ai cho \"me\". Người ấy có thể đã tắt tìm bằng @tên — nhờ họ gửi liên kết.");

    // A held answer: the earlier results stay and no ring shows; with none on screen the ring shows.
    typeQuery("an");
    clock.advance(300);
    settleSearch();
    server.replace("GET", "/api/v1/people/search")
        .stall(doz::test::Reply::json(200, QJsonObject{{"people", QJsonArray()}}));
    typeQuery("anh");
    clock.advance(300);
    // This is the fourth request of the test, after "an", "me" and "an" again.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/people/search", 4));
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen()->searching());
    EXPECT_TRUE(shown("new-person-5"));
    EXPECT_FALSE(shown("new-results-ring"));
    // The held answer is empty, so from here no person is on screen, which the ring needs.
    server.release();
    settleSearch();
    // The clock does not move after this, so the ring has to show during the pause, before the
    // request is sent.
    typeQuery("zz");
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown("new-results-ring"));
}

TEST_F(NewMessageTest, AnAnswerForAnOlderTextIsDropped)
{
    open();
    server.replace("GET", "/api/v1/people/search")
        .stall(doz::test::Reply::json(200, QJsonObject{{"people", QJsonArray{personJson(5, "an", "An Nguyễn")}}}));
    typeQuery("an");
    clock.advance(300);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/people/search", 1));
    typeQuery("anx"); // the text changed; its own search has not gone yet
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return server.stalledCount() == 0; }));
    // Gives the released answer a turn to arrive, so that its absence below means it was dropped.
    doz::test::spinOnce();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown("new-person-5"));
    // Still true because "anx" waits out its own pause; the old answer must not end that search.
    EXPECT_TRUE(screen()->searching());
}

TEST_F(NewMessageTest, FailedSearchesShowTheirTextUntilTheTextChanges)
{
    struct Case {
        const char *name;
        std::function<void()> script;
        QString note;
    };
    const QList<Case> cases{
        {"refused",
         [&] {
             server.replace("GET", "/api/v1/people/search").json(429, QJsonObject{{"error", "Tìm quá nhanh."}});
         },
         "Tìm quá nhanh."},
        // An answer that is no JSON: the search still ends, with a note (any text).
        {"unreadable", [&] { server.replace("GET", "/api/v1/people/search").notJson(200); }, QString()},
    };
    open();
    for (const Case &c : cases) {
        c.script();
        // Each case gets its own text, "anrefused" and "anunreadable", so the field changes and a
        // new search starts every time.
        typeQuery(QStringLiteral("an%1").arg(c.name));
        clock.advance(300);
        settleSearch();
        EXPECT_FALSE(shown("new-results-ring")) << c.name;
        const QString shownNote = noteText();
        EXPECT_FALSE(shownNote.isEmpty()) << c.name;
        if (!c.note.isEmpty()) {
            EXPECT_EQ(shownNote, c.note) << c.name;
        }
        typeQuery("bi");
        QCoreApplication::processEvents();
        // Typing alone has to remove the failure text; the clock has not moved, so no new answer
        // can have replaced it.
        EXPECT_NE(noteText(), shownNote) << c.name;
    }
}

TEST_F(NewMessageTest, ContactsInServerOrderOrTheFailureNote)
{
    // Added as 8, then 5, so neither sorting by id nor by name (An before Bình) would give the
    // expected order.
    people.addContact(8);
    people.addContact(5);
    open();
    ASSERT_TRUE(row("new-contacts-title"));
    EXPECT_EQ(rowText("new-contacts-title"), "Liên hệ (2)");
    const QStringList keys = rowKeys();
    EXPECT_LT(keys.indexOf("new-contact-8"), keys.indexOf("new-contact-5"));
    EXPECT_GT(keys.indexOf("new-contact-8"), keys.indexOf("new-group"));
    EXPECT_FALSE(shown("new-contacts-failed"));
    EXPECT_EQ(server.requests("GET", "/api/v1/contacts").size(), 1);
    // The flow has to end before open() runs again, because that replaces the kept task.
    closeOwnRoute(screen());
    doz::test::await(std::move(*flow));

    server.replace("GET", "/api/v1/contacts").json(500, QJsonObject{{"error", "Lỗi"}});
    open();
    ASSERT_TRUE(shown("new-contacts-failed"));
    // The note is the screen's own text, not the "Lỗi" the server sent.
    EXPECT_EQ(rowText("new-contacts-failed"), "Chưa tải được danh bạ.");
    EXPECT_FALSE(shown("new-contacts-title"));
}

TEST_F(NewMessageTest, InviteLinkAndQrOnlyWithAUsername)
{
    Account nameless = doz::test::account(1);
    nameless.username.clear();
    state->setUser(nameless);
    open();
    EXPECT_TRUE(shown("new-group"));
    EXPECT_FALSE(shown("new-my-qr"));
    EXPECT_FALSE(shown("new-invite"));
    closeOwnRoute(screen());
    doz::test::await(std::move(*flow));

    state->setUser(doz::test::account(1));
    open();
    EXPECT_TRUE(shown("new-my-qr"));
    const NewMessageRow *invite = row("new-invite");
    ASSERT_TRUE(invite);
    const QString link = myPersonLink("user1");
    EXPECT_TRUE(link.startsWith("https://"));
    EXPECT_TRUE(link.endsWith("/u/user1"));
    // The row shows the link without its 8-character scheme, while the click copies it whole.
    EXPECT_EQ(invite->detail(), link.mid(QStringLiteral("https://").size()));
    click("new-invite");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã sao chép liên kết");
    EXPECT_FALSE(TopNotice::current()->warning());
}

TEST_F(NewMessageTest, TheProfileLinkKeepsTheUsernameOneSegment)
{
    // Dropping the "x" from a one-letter link leaves the part before the username, so the test
    // need not name the host.
    const QString base = myPersonLink("x").chopped(1);
    // Unescaped, the slash would start a new path segment, and the question mark and hash would
    // begin a query and a fragment.
    EXPECT_EQ(myPersonLink("a/b?c#d"), base + "a%2Fb%3Fc%23d");
    EXPECT_EQ(myPersonLink("an"), base + "an");
}

TEST_F(NewMessageTest, PickingAPersonStoresThemBeforeTheChatOpens)
{
    people.addContact(7);
    open();
    std::optional<BotInfo> atOpen;
    // The lookup happens inside the signal, so it finds the person only if they were stored before
    // the request to open was sent.
    QObject::connect(&state->home(), &HomeState::openRequests, view,
                     [&](qint64 chatId) { atOpen = state->chatsState().bots().get(chatId); });
    click("new-contact-7");
    doz::test::await(std::move(*flow));
    ASSERT_TRUE(atOpen);
    EXPECT_EQ(atOpen->id, 7);
    EXPECT_EQ(atOpen->name(), "Nguyễn Vy");
    EXPECT_TRUE(atOpen->isPerson);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(screen());
}

TEST_F(NewMessageTest, NewGroupOpensTheFormAfterThePanelClosed)
{
    // A form that makes its group at its first frame and closes.
    struct GroupForm : GroupCreatePart {
        QWidget *window = nullptr;
        // Starts at -1, so a form that was never made is told apart from one made with no screen
        // visible. It is mutable because the overridden method is const.
        mutable int screensWhenMade = -1;
        QWidget *groupCreateScreen(AppState &, bool, std::function<void(const BotInfo &)> created) const override
        {
            screensWhenMade = 0;
            for (NewMessageScreen *screen : window->findChildren<NewMessageScreen *>())
                screensWhenMade += screen->isVisible() ? 1 : 0;
            auto *form = new QWidget;
            form->setObjectName("group-form");
            BotInfo group;
            group.id = -1'000'000'000'042;
            // Waits for a frame so that the form has been returned and can be shown before it
            // reports its group and closes.
            FrameClock::instance().afterFrame(form, [form, created, group] {
                created(group);
                closeOwnRoute(form);
            });
            return form;
        }
    } features;
    features.window = window.get();
    // The flow gets a pointer to this local object, so the task has to be awaited before the test
    // returns.
    groupCreate = &features;
    const int &screensWhenMade = features.screensWhenMade;
    open();
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    click("new-group");
    doz::test::await(std::move(*flow));
    EXPECT_EQ(screensWhenMade, 0); // the form came once the new-message panel had gone
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens.first().first().toLongLong(), -1'000'000'000'042);
}

TEST_F(NewMessageTest, CallModePicksAPersonOrNone)
{
    people.addContact(5);
    open(true);
    EXPECT_EQ(find<QLabel>("new-message-title")->text(), "Cuộc gọi mới");
    EXPECT_FALSE(shown("new-more-title"));
    EXPECT_FALSE(shown("new-group"));
    click("new-contact-5");
    const std::optional<PersonInfo> picked = doz::test::await(std::move(*call));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(screen());

    open(true);
    QCoreApplication::processEvents();
    QWidget *back = find("new-message-back");
    ASSERT_TRUE(back);
    // Going back ends the call flow with an empty optional, which is how the caller learns that no
    // one was picked.
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_FALSE(doz::test::await(std::move(*call)));
}

TEST_F(NewMessageTest, ClosingDropsTheWaitingSearch)
{
    open();
    typeQuery("an");
    closeOwnRoute(screen());
    doz::test::await(std::move(*flow));
    // Well past the 300 ms pause, so a search that had outlived the screen would have been sent by
    // now.
    clock.advance(1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(searches(), 0);
}

TEST_F(NewMessageTest, AManyContactsListPaintsRowsWithoutAWidgetPerPerson)
{
    for (qint64 id = 100; id < 400; ++id) {
        people.addPerson(personJson(id, QStringLiteral("p%1").arg(id), QStringLiteral("Người %1").arg(id)));
        people.addContact(id);
    }
    open();
    VisibleListView *list = screen()->list();
    list->relayout();
    EXPECT_EQ(list->rowCount(), 300 + 5); // "Thêm" with its three entries, the contacts' title
    // 305 rows exist but fewer than 60 are built, so the cost follows the viewport and not the
    // number of contacts.
    EXPECT_LT(list->liveRows().size(), 60) << "only the rows near the viewport are built";
    for (QWidget *child : screen()->findChildren<QWidget *>())
        EXPECT_FALSE(child->objectName().startsWith("new-contact-")) << child->objectName().toStdString();

    // The content height lies beyond the last possible offset, so this goes to the end; the layout
    // after it builds the rows there, the last contact among them.
    list->setScrollOffset(list->contentHeight());
    list->relayout();
    ASSERT_TRUE(row("new-contact-399"));
    EXPECT_EQ(rowText("new-contact-399"), "Người 399");
    QList<qint64> opened;
    QObject::connect(&state->home(), &HomeState::openRequests, view, [&](qint64 chatId) { opened << chatId; });
    click("new-contact-399");
    doz::test::await(std::move(*flow));
    EXPECT_EQ(opened, QList<qint64>{399});
}

// Nothing about the look is asserted; the pictures are for a person to compare. Each theme opens
// the screen twice, once for messages and once for a call, and finishes each flow before the next.
TEST_F(NewMessageTest, ReviewPictures)
{
    people.addContact(5);
    people.addContact(8);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        const QString theme = light ? "light" : "dark";
        open();
        saveGrab("empty-" + theme);
        typeQuery("an");
        clock.advance(300);
        settleSearch();
        saveGrab("results-" + theme);
        typeQuery("zzz");
        clock.advance(300);
        settleSearch();
        saveGrab("no-result-" + theme);
        closeOwnRoute(screen());
        doz::test::await(std::move(*flow));
        open(true);
        saveGrab("call-" + theme);
        closeOwnRoute(screen());
        doz::test::await(std::move(*call));
    }
}
