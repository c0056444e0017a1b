#include "people_fixture.h"

#include "api/api_exception.h"
#include "state/blocks_state.h"
#include "models/chat_file.h"

using namespace doz;
using namespace doz::test;

namespace {

// Opening a person chat: the history of a person chat is not served here, so the open fails after
// it started the person's refresh; the refresh is what these tests look at.
void openPerson(AppState &state, qint64 chat)
{
    try {
        await(state.chatsState().openChat(chat));
    } catch (const std::exception &) {
    }
}

} // namespace

TEST_F(PeopleTest, APersonIsFetchedAgainAtMostOnceAMinute)
{
    signIn();
    // The refresh on opening is for person chats, so the chat list from signing in must already
    // have marked 7 as one.
    ASSERT_TRUE(api->isPerson(kPerson));
    openPerson(*state, kPerson);
    waitFor([&] { return byName("an") == 1; });
    clock.advance(59'000);
    openPerson(*state, kPerson);
    // There is no event to wait for when nothing should happen, so the loop is left to settle
    // before the count is read.
    settle();
    EXPECT_EQ(byName("an"), 1);
    clock.advance(1'000); // exactly 60 s after the first
    openPerson(*state, kPerson);
    waitFor([&] { return byName("an") == 2; });
}

TEST_F(PeopleTest, TheRefreshedRecordReachesTheBookAndTheRowButNotFromAnotherId)
{
    signIn();
    // Changes the server's record only; the book still has the name "An" from signing in until the
    // refresh.
    people.addPerson(QJsonObject{{"id", kPerson}, {"username", "an"}, {"name", "An Nguyễn"}, {"about", "xin chào"}});
    await(persons()._refreshPerson(kPerson));
    EXPECT_EQ(entry(kPerson).name(), "An Nguyễn");
    EXPECT_EQ(entry(kPerson).description, "xin chào");
    // The chat row holds its own copy of the record, so the refresh has to update it as well as
    // the book.
    ASSERT_TRUE(row(kPerson));
    EXPECT_EQ(row(kPerson)->name(), "An Nguyễn");

    // The user name now belongs to someone else: nothing changes.
    know(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}});
    people.addPerson(QJsonObject{{"id", 80}, {"username", "binh"}, {"name", "Người khác"}});
    // The look-up goes by user name, so it can return another account. The request is sent, but
    // the answer has id 80 where 8 was asked for, and is dropped.
    await(persons()._refreshPerson(8));
    EXPECT_EQ(byName("binh"), 1);
    EXPECT_EQ(entry(8).name(), "Bình");
}

TEST_F(PeopleTest, DeletedAndNamelessPeopleAreNeverFetched)
{
    signIn();
    know(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}, {"deleted", true}});
    know(QJsonObject{{"id", 9}, {"name", "Chi"}});
    // 8 is marked deleted and 9 has no user name to ask by. Both the direct refresh and the one
    // started by opening the chat must hold back.
    for (qint64 id : {8, 9, 10}) { // 10: not in the book
        await(persons()._refreshPerson(id));
        openPerson(*state, id);
    }
    settle();
    // The log was not cleared, so this also shows that signing in fetches nobody by name.
    for (const RecordedRequest &r : server.requests())
        EXPECT_FALSE(r.path.startsWith("/api/v1/people/by-name/")) << r.path.toStdString();
}

TEST_F(PeopleTest, ContactChangesMergeTheServersAnswerAndCountAsChanges)
{
    signIn();
    people.addPerson(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}, {"alias", "Bình nhỏ"}});
    // The entry starts as a partial stranger without an alias. The alias exists only on the
    // server, so finding it later proves the answer was merged.
    know(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}, {"stranger", true}, {"partial", true}});
    // The version is compared relative to this value: each accepted change below adds exactly one,
    // the refused one adds nothing.
    const qint64 version = persons().contactsVersion();

    await(persons().addContact(8));
    ASSERT_TRUE(entry(8).person);
    EXPECT_TRUE(entry(8).person->contact);
    EXPECT_FALSE(entry(8).person->stranger);
    EXPECT_FALSE(entry(8).person->partial);
    EXPECT_EQ(entry(8).person->alias, "Bình nhỏ"); // the server's alias
    EXPECT_EQ(entry(8).name(), "Bình nhỏ");
    EXPECT_EQ(persons().contactsVersion(), version + 1);

    await(persons().renameContact(8, "  Bé  "));
    // The spaces around the alias are trimmed before it is sent, so "  Bé  " goes out as "Bé".
    EXPECT_EQ(server.requests("PUT", "/api/v1/contacts/8").last().json().toObject(), QJsonObject({{"alias", "Bé"}}));
    EXPECT_EQ(entry(8).name(), "Bé");
    EXPECT_EQ(persons().contactsVersion(), version + 2);

    await(persons().removeContact(8));
    EXPECT_EQ(requests("DELETE", "/api/v1/contacts/8"), 1);
    EXPECT_FALSE(entry(8).person->contact);
    // Removing the contact empties the alias too; otherwise name() would go on preferring it to
    // the person's own name.
    EXPECT_EQ(entry(8).person->alias, "");
    EXPECT_EQ(entry(8).name(), "Bình"); // the name shows again
    EXPECT_EQ(persons().contactsVersion(), version + 3);

    // A refusal reaches the caller and changes nothing.
    server.on("PUT", "/api/v1/contacts/8").json(403, QJsonObject{{"error", "Không được."}});
    EXPECT_THROW(await(persons().addContact(8)), ApiException);
    EXPECT_FALSE(entry(8).person->contact);
    EXPECT_EQ(persons().contactsVersion(), version + 3);
}

TEST_F(PeopleTest, StrangerTests)
{
    signIn();
    know(QJsonObject{{"id", 8}, {"username", "b"}, {"partial", true}});  // partial, stranger false
    know(QJsonObject{{"id", 9}, {"username", "c"}, {"stranger", true}}); // a stranger
    know(QJsonObject{{"id", 10}, {"username", "d"}, {"contact", true}}); // known
    BotInfo bot;
    bot.id = 100;
    chats().learnPartner(bot);
    BotInfo group;
    group.id = -kGroupIdBase - 3;
    group.isGroup = true;
    chats().learnPartner(group);
    // Written straight to the set of person ids, past the book, to get a person chat without a
    // record.
    api->people->insert(11); // a person chat the book does not hold

    ChatFile fromStranger;
    fromStranger.fromStranger = true;
    const ChatFile plain;
    struct Case {
        qint64 chat;
        bool held;    // a from-stranger file
        bool unknown; // strangerOrUnknown
    };
    // A flagged file is held everywhere except for the known contact 10, even in bot and group
    // chats. strangerOrUnknown() is narrower and needs a person chat: 11 is in the person set
    // without a record and counts, while 12 is in neither place and does not, though its flagged
    // file is still held.
    const QList<Case> cases{
        {8, true, true},         {9, true, true},  {10, false, false}, {100, true, false},
        {group.id, true, false}, {11, true, true}, {12, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(persons().heldFromStranger(c.chat, fromStranger), c.held) << c.chat;
        // Without the flag on the file nothing is held, not even from the stranger 9.
        EXPECT_FALSE(persons().heldFromStranger(c.chat, plain)) << c.chat;
        EXPECT_EQ(persons().strangerOrUnknown(c.chat), c.unknown) << c.chat;
    }
}

TEST_F(PeopleTest, AProfileLinkStoresTheStrangerAndAsksToOpen)
{
    signIn();
    QList<qint64> opened;
    // Collects the ids in the order they are asked for, so the list shows both how often and in
    // which order chats were to be opened.
    QObject::connect(&state->home(), &HomeState::openRequests, [&](qint64 id) { opened << id; });
    people.addPerson(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}});
    // The signed-in account's own id under a user name, to follow a link to oneself.
    people.addPerson(QJsonObject{{"id", me()}, {"username", "an-self"}, {"name", "Tôi"}});

    await(persons().openPersonLink("binh"));
    EXPECT_EQ(entry(8).name(), "Bình");
    // Storing the record must also mark the id as a person chat, because that set is what
    // isPerson() goes by.
    EXPECT_TRUE(api->isPerson(8));
    await(persons().openPersonLink("an-self"));
    // A link to oneself still asks to open the chat, as the list of opened ids shows, but puts no
    // record in the book.
    EXPECT_FALSE(chats().bots().contains(me())); // the own name stores nothing
    EXPECT_EQ(opened, QList<qint64>({8, me()}));

    try {
        await(persons().openPersonLink("nobody"));
        ADD_FAILURE() << "an unknown name opened";
    } catch (const ApiException &e) {
        // The text is compared because the caller is given this message for a name that is not
        // found.
        EXPECT_EQ(e.message, "Không tìm thấy người này.");
    }
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(PeopleTest, RememberPersonReplacesOnlyAPersonEntry)
{
    signIn();
    PersonInfo fresh = PersonInfo::fromJson(QJsonObject{{"id", kPerson}, {"username", "an"}, {"name", "An mới"}});
    persons().rememberPerson(fresh);
    EXPECT_EQ(entry(kPerson).name(), "An mới");
    // The same record is used again with another id, so only the entry already in the book decides
    // the result: a bot stays a bot, and an unknown id is not added.
    fresh.id = 5; // the bot chat
    persons().rememberPerson(fresh);
    EXPECT_FALSE(entry(5).isPerson);
    fresh.id = 99; // unknown
    persons().rememberPerson(fresh);
    EXPECT_FALSE(chats().bots().contains(99));
}

TEST_F(PeopleTest, AnAnswerAfterAnAccountSwitchEditsNothing)
{
    signIn();
    // The sign-in's own loads (the block list among them) have landed, so none arrives over the
    // state each case sets up below.
    ASSERT_TRUE(spinUntil([&] { return api->inFlightCount() == 0; }));
    people.addPerson(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}});
    people.addBot(QJsonObject{{"id", 5}, {"username", "bot5"}});
    know(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}, {"stranger", true}});
    // Pairs each call with the request it sends, so that the loop can hold exactly that answer.
    struct Case {
        const char *name;
        QByteArray method;
        QString path;
        std::function<QCoro::Task<>()> run;
    };
    const QList<Case> cases{
        {"add", "PUT", "/api/v1/contacts/8", [&] { return persons().addContact(8); }},
        {"rename", "PUT", "/api/v1/contacts/8", [&] { return persons().renameContact(8, "B"); }},
        {"remove", "DELETE", "/api/v1/contacts/8", [&] { return persons().removeContact(8); }},
        {"link", "GET", "/api/v1/people/by-name/binh", [&] { return persons().openPersonLink("binh"); }},
        {"block", "PUT", "/api/v1/blocks/5", [&] { return blocks().block(5); }},
        {"unblock", "DELETE", "/api/v1/blocks/5", [&] { return blocks().unblock(5); }},
        {"load", "GET", "/api/v1/blocks", [&] { return blocks().loadBlocks(); }},
    };
    QList<qint64> opened;
    QObject::connect(&state->home(), &HomeState::openRequests, [&](qint64 id) { opened << id; });
    Account mine = *state->user();
    // Differs from the first account in its id alone, which must be enough for late answers to be
    // ignored.
    Account other = mine;
    other.id = mine.id + 1;
    for (const Case &c : cases) {
        // Each round ends on the other account, so the next one first goes back and sets up the
        // entry and the block list again.
        state->setUser(mine);
        chats().learnPartner(
            BotInfo::fromPerson(QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}, {"stranger", true}}));
        // With 5 blocked beforehand, an unblock or a loaded empty list that was wrongly applied
        // would show as a change.
        state->blocks().putBlockList({Member{.id = 5}});
        const BotInfo before = entry(8);
        const qint64 version = persons().contactsVersion();
        // One body serves all the routes, as each call finds its own key in it. The alias "X", the
        // name "Khác" and the empty block list all differ from what is in place, so an answer that
        // was applied could not go unnoticed.
        server.replace(c.method, c.path)
            .stall(Reply::json(
                200,
                QJsonObject{
                    {"contact", QJsonObject{{"person", QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Bình"}}},
                                            {"alias", "X"}}},
                    {"person", QJsonObject{{"id", 8}, {"username", "binh"}, {"name", "Khác"}}},
                    {"blocks", QJsonArray{}}}));
        auto task = c.run();
        // The account may be switched only once the request is out; otherwise the call would
        // belong to the new account from the start.
        ASSERT_TRUE(server.waitForRequests(c.method, c.path, 1)) << c.name;
        state->setUser(other);
        server.release();
        // The call may end normally or throw after the switch. The test only requires that it
        // edits nothing.
        try {
            await(std::move(task));
        } catch (const std::exception &) {
        }
        settle();
        // The whole record is compared, so a change in any compared field would fail, not just one
        // in the name.
        EXPECT_EQ(entry(8), before) << c.name;
        EXPECT_EQ(persons().contactsVersion(), version) << c.name;
        EXPECT_TRUE(blocks().isBlocked(5)) << c.name;
        EXPECT_TRUE(opened.isEmpty()) << c.name;
        // The first two cases use the same method and path. An old request left in the log would
        // end the next wait too early.
        server.clearRequests();
    }
}

// ---- Reloading a chat ------------------------------------------------------------------------------

TEST_F(PeopleTest, AReloadOfAnOpenedChatWipesItsCopyAndMarksAndOpensItAgain)
{
    signIn();
    openAndStore();
    // A deletion mark in each of two chats: the reload must lift the one in its own chat and leave
    // the other.
    state->storeBinding().markDeleted(kChat, 50);
    state->storeBinding().markDeleted(kPerson, 2);
    // Empties the queue, so a WipeChatOp found later can only come from the reload.
    takeOps();
    server.clearRequests();

    state->live().onEvent(QJsonObject{{"type", "chat_reload"}, {"bot_id", kChat}});
    EXPECT_TRUE(takeOps().contains("WipeChatOp")); // the stored history is wiped, not clamped
    EXPECT_FALSE(state->storeBinding().isDeleted(kChat, 50));
    EXPECT_TRUE(state->storeBinding().isDeleted(kPerson, 2));
    waitFor([&] { return requests("GET", "/api/v1/chats") == 1; });
    // Other GET requests are left out, as only the order of these two matters: the opened chat's
    // history first, then the chat list.
    QStringList paths;
    for (const RecordedRequest &r : server.requests())
        if (r.method == "GET" && (r.path == StandInHistory::path(kChat) || r.path == "/api/v1/chats"))
            paths << r.path;
    EXPECT_EQ(paths, QStringList({StandInHistory::path(kChat), "/api/v1/chats"}));
}

TEST_F(PeopleTest, AReloadOfAChatNotOpenedDropsItsWindow)
{
    signIn();
    // This chat has a loaded window but was never opened, which is what sets it apart from the
    // case above.
    const qint64 other = 6;
    chats().putWindow(other, {chatMessage(other, 1)}, true);
    server.clearRequests();
    state->live().onEvent(QJsonObject{{"type", "chat_reload"}, {"bot_id", other}});
    EXPECT_FALSE(chats().hasWindow(other));
    EXPECT_FALSE(chats().windowLoaded(other));
    // Waiting for the list fetch first makes sure the reload has run, so that the zero below means
    // the history was not asked for and not that it was still to come.
    waitFor([&] { return requests("GET", "/api/v1/chats") == 1; });
    EXPECT_EQ(requests("GET", StandInHistory::path(other)), 0);
}
