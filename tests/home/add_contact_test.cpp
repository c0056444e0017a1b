#include "signin/fixture.h"

#include "conversation/ui/stranger_bar.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"

#include <QJsonObject>

using namespace doz;

namespace {

class AddContactTest : public doz::test::SigninTest {
protected:
    void SetUp() override
    {
        SigninTest::SetUp();
        // The parent owns the view, and a QWidget deleted early takes itself out of its parent, so
        // a test may delete it by hand.
        view = new QWidget(window.get());
        window->layout()->addWidget(view);
        state->setUser(doz::test::account(1));
        ChatSummary row;
        row.chat.id = 42;
        row.chat.isPerson = true;
        PersonInfo person;
        person.id = 42;
        person.name = "An";
        person.stranger = true;
        row.chat.person = person;
        state->chatsState().setChats({row});
    }
    void add()
    {
        // The name passed in carries markup and differs from the stored "An", which shows that the
        // notice takes this text and leaves the tags as plain characters.
        doz::test::await(addContactFlow(view, *state, 42, "An <i>Nguyễn</i>"));
        // Lets work queued by the flow run before the notice is looked at.
        QCoreApplication::processEvents();
    }
    const PersonInfo &shownPerson() const { return *state->chatsState().chats().first().chat.person; }

    QWidget *view = nullptr;
};

} // namespace

TEST_F(AddContactTest, SuccessMarksTheContactAndSaysSo)
{
    server.on("PUT", "/api/v1/contacts/42")
        .json(200, QJsonObject{{"contact",
                                QJsonObject{{"person", QJsonObject{{"id", 42}, {"username", "an"}, {"name", "An"}}}}}});
    add();
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã thêm An <i>Nguyễn</i> vào liên hệ");
    EXPECT_FALSE(TopNotice::current()->warning());
    EXPECT_TRUE(shownPerson().contact);
    EXPECT_FALSE(shownPerson().stranger);
    EXPECT_FALSE(StrangerBar::wanted(shownPerson())); // the bar goes on the next rebuild
}

TEST_F(AddContactTest, FailuresAreWarnings)
{
    struct Case {
        int status;
        QJsonObject body;
        QString notice;
    };
    const QList<Case> cases{
        {403, QJsonObject{{"error", "Người này không nhận lời mời."}}, "Người này không nhận lời mời."},
        // An answer the client cannot read is no server error: the fixed text.
        {200, QJsonObject{}, "Không kết nối được máy chủ."},
    };
    for (const Case &c : cases) {
        // Replaces the route, so each case gets its own answer and not that of the case before.
        server.replace("PUT", "/api/v1/contacts/42").json(c.status, c.body);
        add();
        ASSERT_TRUE(TopNotice::current()) << c.status;
        EXPECT_EQ(TopNotice::current()->message(), c.notice);
        EXPECT_TRUE(TopNotice::current()->warning());
        EXPECT_TRUE(shownPerson().stranger);
        // Without this the second case could pass on the notice of the first.
        TopNotice::clear();
    }
}

TEST_F(AddContactTest, WithoutAServerTheConnectionWarning)
{
    doz::test::StateParts closed; // a client whose origin answers nothing
    closed.state->setUser(doz::test::account(1));
    doz::test::await(addContactFlow(view, *closed.state, 42, "An"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Không kết nối được máy chủ.");
    EXPECT_TRUE(TopNotice::current()->warning());
}

TEST_F(AddContactTest, NothingIsShownOnceTheViewIsGone)
{
    server.on("PUT", "/api/v1/contacts/42").stall();
    auto flow = addContactFlow(view, *state, 42, "An");
    // The view may go only once the request is out; the flow is then suspended and has to notice
    // on resuming that its view no longer exists.
    ASSERT_TRUE(server.waitForRequests(1));
    delete view;
    server.release();
    doz::test::await(std::move(flow));
    EXPECT_FALSE(TopNotice::current());
    EXPECT_FALSE(shownPerson().contact); // the held answer was unreadable
}
