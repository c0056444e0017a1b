// Group operations of the state against the stand-in's groups: the requests they make, what the
// chat list and the book hold after them, refusals that change nothing, and the notices of chats
// that go (left here, removed elsewhere, deleted, told twice).

#include "groups_fixture.h"

#include "base/debug_log.h"

#include <QStringList>

#include <functional>

namespace doz::test {

namespace {

QStringList groupRefreshLines;

class GroupOpsTest : public GroupsTest {};

// What a refused request must leave as it was.
struct Before {
    // Taken by value before the first request. QList compares element by element in order, so a
    // row that only moved counts as a change too.
    QList<ChatSummary> chats;
    ChatBots book;
    // Not empty in the test that uses it, so clearing the whole set shows up as a difference as
    // well.
    QSet<qint64> leaving;
};

} // namespace

// The chat id is -kGroupIdBase - 42 while the paths must say 42, the result of -chat -
// kGroupIdBase. The cases share one group, so order matters: member 7 gets a role before being
// removed, and the leave, which ends the account's membership, comes last.
TEST_F(GroupOpsTest, EveryRequestCarriesTheGroupIdOfTheChatId)
{
    signIn();
    struct Case {
        const char *name;
        std::function<QCoro::Task<>()> run;
        QByteArray method;
        QString path;
        std::optional<QJsonObject> body;
    };
    const Case cases[] = {
        {"set role", [&] { return ops().setRole(kGroup, kMember, "admin"); }, "POST",
         "/api/v1/groups/42/members/7/role", QJsonObject{{"role", "admin"}}},
        {"remove member", [&] { return ops().removeMember(kGroup, kMember); }, "DELETE", "/api/v1/groups/42/members/7",
         std::nullopt},
        {"refresh", [&] { return ops().refreshGroup(kGroup); }, "GET", "/api/v1/groups/42", std::nullopt},
        {"leave", [&] { return ops().leaveGroup(kGroup); }, "POST", "/api/v1/groups/42/leave", QJsonObject{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // setRole() reads the group again after its change. Without this reset that GET would be
        // counted in the refresh case, which expects exactly one.
        server.clearRequests();
        await(c.run());
        const QList<RecordedRequest> sent = server.requests(c.method, c.path);
        ASSERT_EQ(sent.size(), 1);
        // Only cases with a body compare it; leave must send an empty object, which is not the
        // same as having no expectation.
        if (c.body)
            EXPECT_EQ(sent[0].json(), QJsonValue(*c.body));
    }
}

TEST_F(GroupOpsTest, ACreatedGroupComesFirstUnreadAndOpensWithoutAHistoryRequest)
{
    signIn();
    const BotInfo made = await(ops().createGroup("Mới", std::nullopt, {}));
    const QList<QJsonObject> sent = bodies("POST", "/api/v1/groups");
    ASSERT_EQ(sent.size(), 1);
    // With no leader the key has to be absent, whereas an empty member list is still sent as an
    // empty array.
    EXPECT_FALSE(sent[0].contains("leader_id"));
    EXPECT_EQ(sent[0].value("members"), QJsonValue(QJsonArray()));
    EXPECT_EQ(sent[0].value("title").toString(), "Mới");

    EXPECT_TRUE(made.isGroup);
    EXPECT_EQ(made.myRole, "owner");
    EXPECT_EQ(rowIndex(made.id), 0);
    // Nothing has been written in the new group, so its read state starts at zero and its unread
    // count is 0.
    EXPECT_EQ(row(made.id)->read, (ReadState{0, 0, 0}));
    EXPECT_EQ(chats().unread(made.id), 0);
    EXPECT_EQ(chats().bots().value(made.id), made);

    // A group just made here is known to have no messages, so opening it must give an empty window
    // already at its start, without asking the server.
    await(chats().openChat(made.id));
    EXPECT_TRUE(chats().window(made.id).isEmpty());
    EXPECT_TRUE(chats().isAtStart(made.id));
    EXPECT_EQ(historyOf(made.id), 0);
}

TEST_F(GroupOpsTest, ALeaderIsSentOnlyWhenGivenAndARowALiveEventPutFirstIsNotDoubled)
{
    signIn();
    // The server's "group" event of the new group (id 501) races the reply.
    const qint64 next = -kGroupIdBase - 501;
    BotInfo early;
    early.id = next;
    early.isGroup = true;
    early.storedName = "Sớm";
    // Handed straight to the handler, so the row is certain to exist before createGroup() is even
    // called.
    state->live().onEvent(QJsonObject{{"type", "group"}, {"group", early.toJson()}});
    ASSERT_EQ(rowIndex(next), 0);
    // Counted after the event has added its row, so an equal count later means the reply reused
    // that row.
    const qsizetype rows = chats().chats().size();

    const BotInfo made = await(ops().createGroup("Có trưởng", 300, {kMember}));
    ASSERT_EQ(made.id, next);
    EXPECT_EQ(chats().chats().size(), rows);
    EXPECT_EQ(rowIndex(next), 0);
    const QJsonObject sent = bodies("POST", "/api/v1/groups").value(0);
    EXPECT_EQ(sent.value("leader_id"), QJsonValue(300));
    EXPECT_EQ(sent.value("members"), QJsonValue(QJsonArray{kMember}));
}

TEST_F(GroupOpsTest, AJoinedGroupComesFirstAndLoadsItsHistoryWhenOpened)
{
    signIn();
    server.on("GET", "/api/v1/groups/43/messages").handle([this](const RecordedRequest &r) {
        return historyReply(r, QJsonObject{{"group", groups.record(kPublic)}}, {historyMessage(kPublic, 1)});
    });
    const BotInfo joined = await(ops().joinGroup("", "chay"));
    // Both keys are sent even when only one is used: joining by username leaves the invite as an
    // empty string.
    EXPECT_EQ(bodies("POST", "/api/v1/groups/join"),
              (QList<QJsonObject>{QJsonObject{{"username", "chay"}, {"invite", ""}}}));
    EXPECT_EQ(joined.id, kPublic);
    EXPECT_EQ(rowIndex(kPublic), 0);
    // Unlike a group created here, a joined one may have older messages. It therefore gets no
    // window yet, and opening it makes the one history request checked below.
    EXPECT_FALSE(chats().hasWindow(kPublic));

    await(chats().openChat(kPublic));
    EXPECT_EQ(historyOf(kPublic), 1);
    EXPECT_EQ(windowIds(kPublic), QList<qint64>{1});
}

TEST_F(GroupOpsTest, AnUpdateSendsOnlyWhatIsGivenAndTheRowKeepsItsMessageReadsAndPlace)
{
    signIn();
    const qsizetype at = rowIndex(kGroup);
    ASSERT_GE(at, 0);
    // Copies the row itself, since the updates below replace the chat inside it.
    const ChatSummary was = *row(kGroup);
    ASSERT_TRUE(was.lastMessage);

    await(ops().updateGroup(kGroup, true));
    // An empty username is a given value and is sent, while nullopt leaves its key out. The two
    // bodies therefore hold one key each: is_public first, then username.
    await(ops().updateGroup(kGroup, std::nullopt, QString("")));
    EXPECT_EQ(bodies("PUT", "/api/v1/groups/42/settings"),
              (QList<QJsonObject>{QJsonObject{{"is_public", true}}, QJsonObject{{"username", ""}}}));

    const ChatSummary now = *row(kGroup);
    EXPECT_EQ(rowIndex(kGroup), at);
    EXPECT_TRUE(now.chat.isPublic);
    // The settings answer brings only the group record, so the last message, reads, clearing mark
    // and room have to be carried over from the old row.
    EXPECT_EQ(now.lastMessage, was.lastMessage);
    EXPECT_EQ(now.read, was.read);
    EXPECT_EQ(now.clearedAt, was.clearedAt);
    EXPECT_EQ(now.room, was.room);
    EXPECT_EQ(chats().bots().value(kGroup), now.chat);
}

TEST_F(GroupOpsTest, OfTwoInterleavedUpdatesTheLaterAnswerStays)
{
    signIn();
    // The first update's answer is held back until the second one has been applied.
    server.replace("PUT", "/api/v1/groups/42/settings")
        .stall(Reply::json(200, QJsonObject{{"group", groups.record(kGroup)}}))
        .handle([this](const RecordedRequest &) {
            QJsonObject group = groups.record(kGroup);
            group.insert("title", "Thứ hai");
            return Reply::json(200, QJsonObject{{"group", group}});
        });
    // A QCoro task starts running when it is called, so the request goes out before anything
    // awaits it.
    auto first = ops().updateGroup(kGroup, true);
    // Routes answer in order. Waiting until the first request has arrived makes sure it takes the
    // stalled answer and leaves the handler to the second.
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/groups/42/settings", 1));
    await(ops().updateGroup(kGroup, false));
    EXPECT_EQ(chats().bots().value(kGroup).name(), "Thứ hai");
    server.release();
    await(std::move(first));
    // Later means the answer that arrives last, not the update asked last: the title goes to "Thứ
    // hai" with the second reply, then back to "Nhóm 42" when the held one is released.
    EXPECT_EQ(chats().bots().value(kGroup).name(), "Nhóm 42");
    EXPECT_EQ(row(kGroup)->chat.name(), "Nhóm 42");
}

TEST_F(GroupOpsTest, AMemberChangeReadsTheGroupOnceAndARefusedOneReadsNothing)
{
    signIn();
    await(ops().addMember(kGroup, 300));
    EXPECT_EQ(requests("POST", "/api/v1/groups/42/members"), 1);
    EXPECT_EQ(requests("GET", "/api/v1/groups/42"), 1);
    // The member list the book holds is the server's.
    EXPECT_EQ(chats().bots().value(kGroup).members.size(), 4);

    server.clearRequests();
    server.replace("POST", "/api/v1/groups/42/members").json(403, QJsonObject{{"error", "Không được."}});
    EXPECT_THROW(await(ops().addMember(kGroup, 300)), ApiException);
    EXPECT_EQ(requests("POST", "/api/v1/groups/42/members"), 1);
    // The refusal is thrown before the follow-up read, so a failed change costs one request only.
    EXPECT_EQ(requests("GET", "/api/v1/groups/42"), 0);
}

TEST_F(GroupOpsTest, AMemberChangeMadeStandsWhenTheReadAfterItFails)
{
    signIn();
    setDebugPrintSink([](const QString &line) { groupRefreshLines << line; });
    // The list outlives a single test run, so lines from earlier are dropped before the ones that
    // count.
    groupRefreshLines.clear();
    server.replace("GET", "/api/v1/groups/42").json(500, QJsonObject{{"error", "Hỏng."}});
    await(ops().setRole(kGroup, kMember, "admin")); // does not throw
    // Pending lines must reach the sink while it is still set, or the check at the end would miss
    // them.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    QString role;
    for (const QJsonValue &member : groups.record(kGroup).value("members").toArray())
        if (member.toObject().value("id").toInteger() == kMember)
            role = member.toObject().value("role").toString();
    EXPECT_EQ(role, "admin");
    // Matches a whole line, so the log names the exception type and nothing of the server's text.
    EXPECT_TRUE(groupRefreshLines.contains("zazazid: group refresh: ApiException"))
        << groupRefreshLines.join('\n').toStdString();
}

TEST_F(GroupOpsTest, ARefusedRequestChangesNothingButAFailedLeaveTakesItsIdOutOfTheLeavingSet)
{
    signIn();
    // With a foreign id already in the set, a failed leave has to take out just its own id;
    // emptying the set would fail the comparison.
    chats()._startLeaving(-kGroupIdBase - 77); // another leave still on its way
    const Before before{chats().chats(), chats().bots(), chats().leaving()};
    const QJsonObject no{{"error", "Máy chủ từ chối."}};
    struct Case {
        const char *name;
        std::function<QCoro::Task<>()> run;
        QByteArray method;
        QString path;
    };
    // Create and join return a BotInfo, so a small coroutine drops it to fit Task<>. The state is
    // passed as a parameter, not captured: a coroutine's captures vanish with the temporary
    // lambda, while its parameters live in its frame.
    const Case cases[] = {
        {"create", [&] { return [](GroupsState &g) -> QCoro::Task<> { co_await g.createGroup("x", {}, {}); }(ops()); },
         "POST", "/api/v1/groups"},
        {"join", [&] { return [](GroupsState &g) -> QCoro::Task<> { co_await g.joinGroup("", "chay"); }(ops()); },
         "POST", "/api/v1/groups/join"},
        {"refresh", [&] { return ops().refreshGroup(kGroup); }, "GET", "/api/v1/groups/42"},
        {"update", [&] { return ops().updateGroup(kGroup, true, QString("ten")); }, "PUT",
         "/api/v1/groups/42/settings"},
        {"rotate", [&] { return ops().rotateInvite(kGroup); }, "POST", "/api/v1/groups/42/invite/rotate"},
        {"add", [&] { return ops().addMember(kGroup, 300); }, "POST", "/api/v1/groups/42/members"},
        {"remove", [&] { return ops().removeMember(kGroup, kMember); }, "DELETE", "/api/v1/groups/42/members/7"},
        {"role", [&] { return ops().setRole(kGroup, kMember, "admin"); }, "POST", "/api/v1/groups/42/members/7/role"},
        {"leave", [&] { return ops().leaveGroup(kGroup); }, "POST", "/api/v1/groups/42/leave"},
        {"delete", [&] { return ops().deleteGroup(kGroup); }, "DELETE", "/api/v1/groups/42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.replace(c.method, c.path).json(409, no);
        try {
            await(c.run());
            ADD_FAILURE() << "no failure";
        } catch (const ApiException &error) {
            EXPECT_EQ(error.status, 409);
            EXPECT_EQ(error.message, "Máy chủ từ chối.");
        }
        EXPECT_EQ(chats().chats(), before.chats);
        EXPECT_EQ(chats().bots(), before.book);
        EXPECT_EQ(chats().leaving(), before.leaving);
        EXPECT_EQ(lastNotice(), "<none>");
    }
}

TEST_F(GroupOpsTest, LeavingTellsNothingNorDoesTheServersLaterReportOfIt)
{
    ready();
    // The server's own report of the removal comes after the answer here.
    server.replace("POST", "/api/v1/groups/42/leave").json(200, QJsonObject{{"ok", true}});
    int told = 0;
    QObject::connect(&chats().goneChats, &ValueSignal::changed, [&told] { ++told; });
    await(ops().leaveGroup(kGroup));
    // The answer alone reports the chat gone, once and without text.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(rowIndex(kGroup), -1);
    EXPECT_FALSE(chats().bots().contains(kGroup));
    EXPECT_EQ(lastNotice(), "");
    // The id stays in the set after a successful leave, so that the server's later report is
    // recognised as the user's own doing and stays silent.
    EXPECT_TRUE(chats().leaving().contains(kGroup));

    server.ws().broadcastJson(QJsonObject{{"type", "group_removed"}, {"bot_id", kGroup}, {"reason", "left"}});
    ASSERT_TRUE(spinUntil([&] { return told == 2; }));
    EXPECT_EQ(lastNotice(), "");
    // The report uses the id up; a later removal from the same group would be announced again.
    EXPECT_FALSE(chats().leaving().contains(kGroup));
}

TEST_F(GroupOpsTest, TheServersReportOfALeaveMayComeFirstAndTellsNothingEither)
{
    ready();
    int told = 0;
    QObject::connect(&chats().goneChats, &ValueSignal::changed, [&told] { ++told; });
    // The stand-in reports the removal to every device as it answers the leave.
    await(ops().leaveGroup(kGroup));
    // One change comes from the answer and one from the pushed report. Only the total is checked,
    // since either may arrive first.
    ASSERT_TRUE(spinUntil([&] { return told == 2; }));
    EXPECT_EQ(lastNotice(), "");
    EXPECT_EQ(rowIndex(kGroup), -1);
    EXPECT_FALSE(groups.isMember(kGroup, me));
}

TEST_F(GroupOpsTest, WhoRemovedTheChatDecidesItsNotice)
{
    ready();
    // A failed leave: the removal by an admin afterwards is announced.
    server.replace("POST", "/api/v1/groups/42/leave").json(503, QJsonObject{{"error", "Bận."}});
    EXPECT_THROW(await(ops().leaveGroup(kGroup)), ApiException);
    ASSERT_TRUE(row(kGroup));
    // Were the id still there, the removal pushed below would pass for the user's own leave and
    // show no text.
    EXPECT_FALSE(chats().leaving().contains(kGroup));

    struct Case {
        qint64 chat;
        const char *reason;
        QString notice;
    };
    const qint64 person = 3000;
    sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", person}, {"username", "blocked"}}}});
    Member blocked;
    blocked.id = person;
    // The sign-in's own read of the block list lands first: a late answer would replace this one.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/blocks", 1));
    settle();
    state->blocks().putBlockList({blocked});
    // The first and last cases give the same reason, "removed"; what silences the last is the
    // block list holding that person.
    const Case cases[] = {
        {kGroup, "removed", "Anh/chị đã bị mời ra khỏi nhóm"},
        {kPublic, "deleted", "Nhóm đã bị xoá"},
        {person, "removed", ""}, // the user blocked that account
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const QString before = lastNotice();
        server.ws().broadcastJson(QJsonObject{{"type", "group_removed"}, {"bot_id", c.chat}, {"reason", c.reason}});
        // Each case names another chat, so waiting for its id cannot be satisfied by the notice of
        // the case before.
        ASSERT_TRUE(spinUntil([&] {
            const auto gone = chats().goneChats.value();
            return gone && gone->id == c.chat;
        }));
        EXPECT_EQ(lastNotice(), c.notice);
    }
}

TEST_F(GroupOpsTest, TheSameChatGoneTwiceIsToldTwice)
{
    signIn();
    int told = 0;
    QObject::connect(&chats().goneChats, &ValueSignal::changed, [&told] { ++told; });
    // The second event names a chat whose row is already gone and equals the first in every field,
    // yet it must raise the signal again.
    for (int i = 0; i < 2; ++i)
        state->live().onEvent(QJsonObject{{"type", "group_removed"}, {"bot_id", kGroup}, {"reason", "removed"}});
    EXPECT_EQ(told, 2);
    EXPECT_EQ(lastNotice(), "Anh/chị đã bị mời ra khỏi nhóm");
}

TEST_F(GroupOpsTest, DeletingTellsNothingAndTheGroupIsGoneOnTheServer)
{
    // The account is only an admin in group 42, so it gets a group of its own to delete, added
    // before signing in so that the first chat list holds it.
    groups.add({.id = 44, .title = QStringLiteral("Của tôi"), .members = {{me, "owner"}}});
    const qint64 mine = -kGroupIdBase - 44;
    sync.putChat(QJsonObject{{"group", groups.record(mine)}});
    signIn();
    ASSERT_GE(rowIndex(mine), 0);
    await(ops().deleteGroup(mine));
    EXPECT_EQ(requests("DELETE", "/api/v1/groups/44"), 1);
    EXPECT_EQ(rowIndex(mine), -1);
    EXPECT_EQ(lastNotice(), "");
    EXPECT_FALSE(groups.has(mine));
}

} // namespace doz::test
