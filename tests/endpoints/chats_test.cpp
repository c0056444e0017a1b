// Chats and messages: the chat list's sync mark, the history chat rule, deadlines and defaults.
#include "endpoint_test.h"

#include "engine/clock.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

// Runs the chat and message operations of Api against a StandIn server and checks the parsed
// value, the error or the recorded request. Most calls go through finish, which spins until the
// operation ends. Where the test has to act while a request is still open, as with two lists in
// flight or a deadline, start fills an OpRun that is polled instead. The deadline test also
// installs a ManualClock, so its time moves only when the test advances it.
TEST(EndpointChats, OnlyChatsWithMarkTakesAWellFormedMark)
{
    const QJsonObject chats{{"chats", QJsonArray{QJsonObject{{"bot", bot()}}}}};
    // Inserts into a copy, so chats itself stays without a sync entry and can serve as the "no
    // sync" case.
    auto withSync = [&](const QJsonValue &sync) {
        QJsonObject reply = chats;
        reply.insert("sync", sync);
        return reply;
    };
    struct Case {
        const char *name;
        QJsonObject reply;
        // An empty mark means the sync entry was missing or malformed; the chat list must still
        // arrive, so a bad mark costs only the mark.
        std::optional<SyncMark> mark;
    };
    const QList<Case> cases{
        {"text epoch and integer pts", withSync(QJsonObject{{"epoch", "e1"}, {"pts", 5}}), SyncMark{"e1", 5}},
        {"pts as a text", withSync(QJsonObject{{"epoch", "e1"}, {"pts", "5"}}), std::nullopt},
        {"epoch as a number", withSync(QJsonObject{{"epoch", 1}, {"pts", 5}}), std::nullopt},
        {"no sync", chats, std::nullopt},
    };
    StandIn server;
    auto api = apiFor(server);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case answers the same path, so the previous case's route has to go first.
        server.clearRoutes();
        addRoutes(server, {{"GET", "/api/v1/chats", 200, c.reply}});
        auto run = finish(api->chatsWithMark());
        ASSERT_TRUE(run.value);
        EXPECT_EQ(run.value->chats.size(), 1);
        EXPECT_EQ(run.value->mark, c.mark);
    }

    // Two lists in flight at once each keep the mark of their own answer.
    server.clearRoutes();
    server.on("GET", "/api/v1/chats")
        .json(200, withSync(QJsonObject{{"epoch", "a"}, {"pts", 1}}))
        .json(200, withSync(QJsonObject{{"epoch", "b"}, {"pts", 2}}));
    OpRun<ChatList> first, second;
    auto r1 = start(api->chatsWithMark(), first);
    // The second call starts only after the first request has reached the server, so the two
    // requests arrive in a known order.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats", 1));
    auto r2 = start(api->chatsWithMark(), second);
    ASSERT_TRUE(spinUntil([&] { return first.done && second.done; }));
    ASSERT_TRUE(first.value && second.value);
    // Compared as a set, so it does not matter which call received which answer, only that both
    // marks came through.
    QSet<QString> epochs{first.value->mark->epoch, second.value->mark->epoch};
    EXPECT_EQ(epochs, (QSet<QString>{"a", "b"}));
    // Epoch and pts must come from the same answer: "a" belongs with 1 and "b" with 2. A mark kept
    // in one shared place could give both calls the same epoch or mix the pairs.
    EXPECT_EQ(first.value->mark->pts, first.value->mark->epoch == "a" ? 1 : 2);
}

TEST(EndpointChats, HistoryNamesItsChat)
{
    const QJsonObject author{{"id", kPersonChat}, {"username", "binh"}, {"name", "Bình"}, {"avatar", "av1"}};
    QJsonObject byPerson = message(3, kPersonChat);
    byPerson.insert("from", author);
    QJsonObject byMe = message(4, kPersonChat);
    byMe.insert("from", QJsonObject{{"id", kOwnId}, {"username", "an"}});

    StandIn server;
    auto api = apiFor(server);
    // The first reply puts the own message ahead of the person's, so taking the chat's name from
    // the first message would pick the wrong author. The second reply holds only the own message
    // and leaves nobody to name the chat after.
    server.on("GET", "/api/v1/people/42/messages")
        .json(200, QJsonObject{{"messages", QJsonArray{byMe, byPerson}}})
        .json(200, QJsonObject{{"messages", QJsonArray{byMe}}});
    server.on("GET", "/api/v1/chats/7/messages")
        .json(200, QJsonObject{{"saved", QJsonObject{{"id", 7}}}, {"messages", QJsonArray{}}});

    auto found = finish(api->history(kPersonChat));
    ASSERT_TRUE(found.value);
    const BotInfo &chat = found.value->chat;
    EXPECT_TRUE(chat.isPerson);
    ASSERT_TRUE(chat.person);
    // The person is pieced together from a message's author and not from a full record, and is
    // therefore marked partial.
    EXPECT_TRUE(chat.person->partial);
    EXPECT_EQ(chat.id, kPersonChat);
    EXPECT_EQ(chat.username, "binh");
    EXPECT_EQ(chat.person->name, "Bình");
    EXPECT_EQ(chat.avatar, "av1");
    EXPECT_EQ(found.value->messages.size(), 2);

    // With no message from the person, the chat keeps the id that was asked for and an empty
    // username. The second argument travels as the before query item.
    auto bare = finish(api->history(kPersonChat, 4));
    ASSERT_TRUE(bare.value);
    EXPECT_EQ(bare.value->chat.id, kPersonChat);
    EXPECT_EQ(bare.value->chat.username, "");
    EXPECT_EQ(server.last().queryItem("before"), "4");

    // apiFor registers only 42 as a person chat, so 7 goes to the chats path, and the saved object
    // in the reply marks the result as the saved chat.
    auto saved = finish(api->history(7));
    ASSERT_TRUE(saved.value);
    EXPECT_TRUE(saved.value->chat.isSaved);
    EXPECT_EQ(saved.value->chat.id, 7);
    EXPECT_EQ(saved.value->chat.home, "");
}

TEST(EndpointChats, DeadlinesRunOnTheEngineClock)
{
    struct Case {
        const char *name;
        // drop discards each operation's own result type, so calls returning different values fit
        // one signature.
        std::function<QCoro::Task<>(Api &)> call;
        QByteArray method;
        QString path;
        qint64 deadlineMs;
    };
    const QList<Case> cases{
        {"pin bar (whole operation)", [](Api &a) { return drop(a.pinBar(kBotChat)); }, "GET", "/api/v1/chats/77/pinbar",
         15'000},
        {"consent check", [](Api &a) { return drop(a.consentNeeded(kBotChat)); }, "GET", "/api/v1/consents/77", 5'000},
        {"consent given", [](Api &a) { return drop(a.giveConsent(kBotChat)); }, "PUT", "/api/v1/consents/77", 5'000},
        {"group consent", [](Api &a) { return drop(a.giveGroupConsent(kGroupChat, {77})); }, "PUT",
         "/api/v1/groups/5/consents", 5'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        // Installed before the Api is created and the call starts, so that the deadline is
        // measured on the manual clock.
        ScopedClock scoped(clock);
        StandIn server;
        // The answer is held back until release, which leaves the deadline as the only thing that
        // can end the call.
        server.on(c.method, c.path).stall(Reply::json(200, QJsonObject{{"needed", true}}));
        auto api = apiFor(server);

        OpRun<bool> run;
        // OpRun keeps its result in a std::optional, which cannot hold void, so asBool turns the
        // finished task into a true.
        auto runner = start(asBool(c.call(*api)), run);
        ASSERT_TRUE(server.waitForRequests(1));
        // Stops one millisecond short, at 14'999 of 15'000 for the pin bar, where the call must
        // still be pending; the single millisecond further down must end it. Together they pin the
        // exact deadline.
        clock.advance(c.deadlineMs - 1);
        spinOnce();
        EXPECT_FALSE(run.done);
        clock.advance(1);
        ASSERT_TRUE(spinUntil([&] { return run.done; }));
        auto error = run.errorAs<ApiException>();
        ASSERT_TRUE(error);
        // Status 0 marks a failure without any HTTP answer.
        EXPECT_EQ(error->status, 0);
        EXPECT_EQ(error->message, "Không kết nối được máy chủ.");
        // A late answer is dropped; the request still ends cleanly.
        server.release();
        clock.advance(20'000);
        EXPECT_TRUE(spinUntil([&] { return api->inFlightCount() == 0; }));
    }
}

TEST(EndpointChats, RepliesWithDefaults)
{
    StandIn server;
    auto api = apiFor(server);
    addRoutes(server, {{"POST", "/api/v1/chats/77/clear", 200, QJsonObject{{"pending", "yes"}}},
                       {"DELETE", "/api/v1/chats/77/pins", 200, QJsonObject{}},
                       {"GET", "/api/v1/chats/77/pins", 200,
                        QJsonObject{{"pins", QJsonArray{QJsonObject{{"message", message()},
                                                                    {"pinned_at", 1700000000.4},
                                                                    {"pinned_by", "bot"}}}}}},
                       {"GET", "/api/v1/groups/5/messages/9/seen", 200,
                        QJsonObject{{"seen", QJsonArray{QJsonObject{{"name", "no id"}},
                                                        QJsonObject{{"id", 3}, {"name", 12}, {"username", "c"}}}}}},
                       {"POST", "/api/v1/saved/save", 200, QJsonObject{{"copying", 2}}},
                       {"POST", "/api/v1/people/42/forward", 200, QJsonObject{{"messages", QJsonArray{message()}}}}});

    const ClearReply clear = *finish(api->clearChat(kBotChat, 9, false)).value;
    // A pending value that is not a boolean, here the text "yes", reads as false. The reply has no
    // upto either, so the message id passed in, 9, is used.
    EXPECT_FALSE(clear.pending);
    EXPECT_EQ(clear.upto, 9);
    EXPECT_EQ(*finish(api->unpinAll(kBotChat)).value, 0);

    const PinPage page = *finish(api->pinList(kBotChat, 0, false)).value;
    EXPECT_EQ(server.last().queryItem("remember_only"), "");
    // The reply names no limits, so these two are the defaults of the page itself.
    EXPECT_EQ(page.maxRememberCount, 10);
    EXPECT_EQ(page.maxRememberChars, 4000);
    ASSERT_EQ(page.pins.size(), 1);
    // Fractions of a second survive: 1700000000.4 s becomes 1'700'000'000'400 ms.
    EXPECT_EQ(page.pins[0].pinnedAt.toMSecsSinceEpoch(), 1'700'000'000'400);
    EXPECT_TRUE(page.pins[0].pinnedByBot);

    const SeenBy seen = *finish(api->seenBy(kGroupChat, 9)).value;
    // The entry without an id is dropped. The other stays although its name is the number 12; only
    // that field falls back to an empty text.
    EXPECT_EQ(seen.entries, (QList<SeenEntry>{{3, "c", "", ""}}));

    // From a person chat a client id is made up; the answer counts the files still copying.
    const ForwardReply saved = *finish(api->saveToSaved(kPersonChat, {9})).value;
    EXPECT_EQ(saved.copying, 2);
    const QString clientId = server.last().json().toObject().value("client_id").toString();
    EXPECT_EQ(clientId.size(), 17);
    EXPECT_TRUE(clientId.startsWith(Api::deviceId() + "_"));

    EXPECT_EQ(finish(api->forward(kPersonChat, kBotChat, {9}, "c")).value->messages.size(), 1);

    // Listened marks are not sent for person chats.
    server.clearRequests();
    // The earlier calls were recorded too, so the list is cleared first; otherwise an empty list
    // could not prove that nothing was sent.
    EXPECT_FALSE(finish(api->markListened(kPersonChat, 9)).error);
    EXPECT_TRUE(server.requests().isEmpty());
}
