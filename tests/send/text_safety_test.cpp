// Texts are neither lost nor sent twice: the stored list follows every request, origins that keep
// client ids are remembered, hanging requests are sent again after a reconnect, the live echo ends
// a send, and stored texts come back after a restart and are confirmed by catching up.

#include "send/send_fixture.h"

#include "sending/pending_texts.h"
#include "state/live_events.h"
#include "state/origins_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QString kNotSent = QStringLiteral("Chưa gửi được");

class TextSafetyTest : public SendTest {
protected:
    QString ownOrigin() const { return textOrigin(api->origin); }
    QString dedupeKey() const { return QStringLiteral("zazazid.text_dedupe.") + ownOrigin(); }
    QString textsKey() const
    {
        return QStringLiteral("zazazid.pending_texts.v1.") + QString::fromLatin1(QUrl::toPercentEncoding(ownOrigin()))
               + "." + QString::number(state->user()->id);
    }
    QJsonArray storedTexts(const QString &key) const
    {
        return QJsonDocument::fromJson(store.value(key).value_or(QString()).toUtf8()).array();
    }
    // Signed in with the own socket up, so that echoes arrive.
    void liveSignIn()
    {
        signIn();
        ASSERT_TRUE(server.ws().waitForConnections(1));
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
        settle();
    }
    int rowsIn(qint64 chat) const { return int(window(chat).size()); }
    // A new message of the account's own, made elsewhere, pushed on the socket.
    void pushOwn(qint64 chat, const QString &text, const QJsonObject &extra = {})
    {
        QJsonObject message{{"id", messages.takeId()},
                            {"bot_id", chat},
                            {"sender", "user"},
                            {"text", text},
                            {"date", 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            message.insert(it.key(), it.value());
        sync.push("message", QJsonObject{{"message", message}});
    }
};

TEST_F(TextSafetyTest, TheStoreSaysATextMayHaveArrivedBeforeEachRequestAndA521TakesThatBack)
{
    signIn();
    const QString key = textsKey();
    server.on("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Bận."}}).handle(messages.handler());
    QList<QJsonArray> atRequest;
    QObject::connect(&server, &StandIn::requestReceived, [&](int i) {
        if (server.requests()[i].method == "POST")
            atRequest << storedTexts(key);
    });
    QStringList written;
    auto sent = started(sends().send(kBot, "cẩn thận", {.retryTemporary = true}));
    advance(10'000, 500);
    ASSERT_TRUE(sent->done);
    EXPECT_FALSE(sent->error);
    ASSERT_EQ(atRequest.size(), 2);
    for (const QJsonArray &entries : atRequest) {
        ASSERT_EQ(entries.size(), 1);
        EXPECT_FALSE(entries[0].toObject().contains("may_have_arrived"));
        EXPECT_EQ(entries[0]["epoch"].toString(), "e");
    }
    // The writes in order: made (not arrived), before the request, back after the 521, before the
    // second request, and gone once delivered.
    for (const QString &w : std::as_const(store.writes))
        if (w.startsWith(key + "="))
            written << (w.contains("may_have_arrived") ? "false" : w.endsWith("=[]") ? "[]" : "may");
    EXPECT_EQ(written, QStringList({"false", "may", "false", "may", "[]"}));
}

TEST_F(TextSafetyTest, AnOriginThatEchoesTheIdIsRememberedAndALostAnswerIsResentThereWithTheSameId)
{
    signIn();
    await(sends().send(kBot, "một", {.retryTemporary = true}));
    EXPECT_EQ(store.value(dedupeKey()), "true");
    EXPECT_TRUE(sends()._textDedupe.contains(ownOrigin()));

    // A fresh state over the same store knows it before any answer of its own.
    state.reset();
    api = std::make_unique<Api>(QUrl(server.origin()));
    state = std::make_unique<AppState>(api.get(), &store, nullptr);
    state->storeBinding()._chatCache = cache;
    signIn();
    EXPECT_FALSE(sends()._textDedupe.contains(ownOrigin()));
    server.replace("POST", textPath(kBot)).handle(messages.handler(), Fault::Reset).handle(messages.handler());
    const int earlier = requests("POST", textPath(kBot));
    auto sent = started(sends().send(kBot, "hai", {.retryTemporary = true}));
    advance(5'000, 500);
    ASSERT_TRUE(sent->done);
    EXPECT_FALSE(sent->error);
    const auto posts = server.requests("POST", textPath(kBot)).mid(earlier);
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[0].json()["client_id"], posts[1].json()["client_id"]);
    EXPECT_EQ(messages.madeIn(kBot), 2);
    EXPECT_FALSE(pendingIn(kBot));
}

TEST_F(TextSafetyTest, AReconnectResendsOnlyRequestsHangingOverThreeSecondsOnAnOriginThatKeepsIds)
{
    store.put(QStringLiteral("zazazid.text_dedupe.") + textOrigin(QUrl(server.origin())), "true");
    liveSignIn();
    server.on("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders).handle(messages.handler());
    auto sent = started(sends().send(kBot, "treo", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    const ChatMessage staged = *pendingIn(kBot);
    const auto send = sends()._sendOf(staged);

    // Not yet 3 s: the socket coming back leaves it alone; neither does the answer of its own request.
    clock.advance(2'900);
    sends()._recoverTextSends(QString());
    clock.advance(200);
    sends()._recoverTextSends(QString(), send->abort);
    sends()._recoverTextSends(QStringLiteral("http://elsewhere.example"));
    settle();
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);

    // Another request of the origin succeeds: the hanging one goes again at once with its id.
    state->origins()._onNetworkResult(true, false, QString());
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[0].json()["client_id"], posts[1].json()["client_id"]);
    // The clock did not move: the resend waited for no pause of the retry driver.
    EXPECT_EQ(messages.madeIn(kBot), 1);
    EXPECT_EQ(rowsIn(kBot), 1);
}

TEST_F(TextSafetyTest, ARequestHangingOnAnOriginNotKnownToKeepIdsIsNotResent)
{
    liveSignIn();
    server.on("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders);
    messages.echoClientIds = false;
    auto sent = started(sends().send(kBot, "treo", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    clock.advance(10'000);
    state->origins()._onNetworkResult(true, false, QString());
    settle();
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
}

TEST_F(TextSafetyTest, AnEchoByIdWhileTheRequestIsHeldEndsTheSendAndTheLateAnswerAddsNothing)
{
    liveSignIn();
    messages.echoes = &sync;
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "echoed twice" : "echoed once");
        messages.echoTwice = twice;
        server.replace("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders);
        const int before = rowsIn(kBot);
        auto sent = started(sends().send(kBot, twice ? "hai lần" : "một lần", {.retryTemporary = true}));
        ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
        EXPECT_EQ(rowsIn(kBot), before + 1);
        EXPECT_EQ(window(kBot).last().id, messages.made().last()["id"].toInteger());
        // The catch-up brings the same message again.
        ServerSync &own = state->sync()._syncFor(QString());
        own._setMark(SyncMark{sync.epoch(), sync.pts() - 1});
        await(own.catchUp());
        server.release();
        ASSERT_TRUE(spinUntil([&] { return sent->done; }));
        settle();
        EXPECT_FALSE(sent->error);
        EXPECT_EQ(rowsIn(kBot), before + 1);
        EXPECT_EQ(storedTexts(textsKey()).size(), 0);
    }
}

TEST_F(TextSafetyTest, EqualTextEchoesEndOnlyASendThatMayHaveArrivedAndNeverFromTheBotSideOrWithAFile)
{
    messages.echoClientIds = false;
    liveSignIn();
    // The text's request has not left: its store write is held.
    store.holdWrites = {textsKey()};
    auto sent = started(sends().send(kBot, "ok", {.retryTemporary = true}));
    settle();
    ASSERT_TRUE(pendingIn(kBot));
    pushOwn(kBot, "ok");
    pushOwn(kBot, "ok", QJsonObject{{"sender", "bot"}});
    settle();
    EXPECT_TRUE(pendingIn(kBot)) << "a text whose request never started is not ended";

    // Now the request is held at the server: it may have arrived.
    server.on("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders);
    store.holdWrites = false;
    store.release();
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    pushOwn(kBot, "ok", QJsonObject{{"sender", "bot"}});
    pushOwn(kBot, "ok", QJsonObject{{"file", QJsonObject{{"id", "f1"}, {"name", "a.txt"}, {"size", 3}}}});
    settle();
    EXPECT_TRUE(pendingIn(kBot)) << "bot-side echoes and echoes with a file end nothing";
    pushOwn(kBot, "ok");
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));

    // The immediate road: an echo of equal text (no client id) ends the staged copy while the
    // request is held, and the late answer is the same row.
    messages.echoes = &sync;
    messages.echoWithoutClientId = true;
    const int rows = rowsIn(kBot);
    auto now = started(sends().send(kBot, "ngay", {.staged = sends().stage(kBot, "ngay")}));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1 && !pendingIn(kBot); }));
    EXPECT_EQ(rowsIn(kBot), rows + 1);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return now->done; }));
    settle();
    EXPECT_FALSE(now->error);
    EXPECT_EQ(rowsIn(kBot), rows + 1);
}

TEST_F(TextSafetyTest, WhereIdsAreKeptAnEchoWithoutAnIdNeverEndsASendThatHasOne)
{
    store.put(QStringLiteral("zazazid.text_dedupe.") + textOrigin(QUrl(server.origin())), "true");
    liveSignIn();
    server.on("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders);
    auto sent = started(sends().send(kBot, "ok", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    pushOwn(kBot, "ok"); // another device's identical text
    settle();
    EXPECT_TRUE(pendingIn(kBot));
    EXPECT_EQ(storedTexts(textsKey()).size(), 1);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(pendingIn(kBot));
}

class RestartTest : public TextSafetyTest {
protected:
    // The program stops while the text's request is held: the first state goes, a new one with a
    // new client starts over the same stores.
    void sendAndStop(const QString &text, bool arrives)
    {
        liveSignIn();
        server.on("POST", textPath(kBot))
            .handle(
                [this, arrives](const RecordedRequest &r) {
                    Reply reply = messages.text(r);
                    if (arrives) // made, but its echo never reached the stopping program
                        sync.push("message", QJsonObject{{"message", messages.made().last()}}, StandInSync::withhold);
                    return reply;
                },
                Fault::StallBeforeHeaders)
            .handle(messages.handler());
        stopped = started(sends().send(kBot, text, {.retryTemporary = true}));
        ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
        settle();
        key = textsKey();
        ASSERT_EQ(storedTexts(key).size(), 1);
        state.reset();
        oldApi = std::move(api);
        api = std::make_unique<Api>(QUrl(server.origin()));
        state = std::make_unique<AppState>(api.get(), &store, nullptr);
        state->storeBinding()._chatCache = cache;
    }
    ~RestartTest() override
    {
        server.release();
        if (oldApi)
            spinUntil([&] { return oldApi->inFlightCount() == 0; });
    }
    std::unique_ptr<Api> oldApi;
    QString key;
    std::shared_ptr<SendOutcome> stopped;
};

TEST_F(RestartTest, AStoredTextThatArrivedComesBackAsSendingAndTheCatchUpEchoRemovesIt)
{
    const qint64 savedPts = sync.pts();
    sendAndStop("đã tới", true);
    std::optional<ChatMessage> shownSending;
    const qint64 reached = sync.pts();
    ASSERT_GT(reached, savedPts);
    QObject::connect(state.get(), &AppState::changed, [&] {
        if (!shownSending)
            if (auto p = pendingIn(kBot); p && !state->sends().sendProblem(*p))
                shownSending = p;
    });
    signIn();
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    ASSERT_TRUE(shownSending);
    EXPECT_EQ(shownSending->text, "đã tới");
    // The mark went back to the one saved with the text and caught up again.
    bool rewound = false;
    for (const RecordedRequest &r : server.requests("GET", "/api/v1/chats/difference"))
        rewound = rewound || r.queryItem("pts") == QString::number(savedPts);
    EXPECT_TRUE(rewound);
    EXPECT_EQ(state->sync()._syncFor(QString()).mark()->pts, reached);
    EXPECT_EQ(messages.madeIn(kBot), 1);
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);
    EXPECT_EQ(storedTexts(textsKey()).size(), 0);
}

TEST_F(RestartTest, AStoredTextNoEchoConfirmsShowsNotSentAndGoesOnlyOnRetryWithItsStoredId)
{
    sendAndStop("chưa chắc", false);
    const QString storedId = store.value(key).value_or(QString());
    signIn();
    ASSERT_TRUE(spinUntil([&] {
        const auto p = pendingIn(kBot);
        return p && state->sends().sendProblem(*p) == kNotSent;
    }));
    advance(70'000, 5'000);
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);

    state->sends().retrySend(*pendingIn(kBot));
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[1].json()["client_id"], posts[0].json()["client_id"]);
    EXPECT_EQ(messages.madeIn(kBot), 1);
    EXPECT_TRUE(storedId.contains(posts[0].json()["client_id"].toString().replace("_", ":")));
}

TEST_F(RestartTest, ATextWhoseRequestNeverStartedIsNotEndedByAnIdenticalTextFromTheCatchUp)
{
    signIn();
    // Stored as made but never sent; the server has someone's identical text after its mark.
    PendingText text;
    text.chat = kBot;
    text.clientId = QStringLiteral("00112233445566aa:4503599627370999");
    text.text = QStringLiteral("giống");
    text.date = QDateTime::currentDateTime();
    text.epoch = sync.epoch();
    text.pts = sync.pts();
    text.mayHaveArrived = false;
    PendingText again = text; // a copy of one already pending is not restored twice
    await(state->sends()._pendingTexts().save(state->user()->id, {text, again}));
    pushOwn(kBot, "giống");
    key = textsKey();
    await(state->session().signOut());
    EXPECT_EQ(storedTexts(key).size(), 2) << "sign-out keeps them";
    signIn();
    // Not taken for delivered: it never left the device, so it goes again by itself, once, with
    // its stored client id; the copy is not restored twice.
    ASSERT_TRUE(spinUntil([&] { return requests("POST", textPath(kBot)) >= 1 && !pendingIn(kBot); }));
    settle();
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].json()["client_id"].toString(), QString(text.clientId).replace(":", "_"));
    EXPECT_EQ(messages.madeIn(kBot), 1);
    int copies = 0;
    for (const ChatMessage &m : window(kBot))
        copies += m.text == "giống" ? 1 : 0;
    EXPECT_EQ(copies, 2) << "someone's identical text and ours";
    EXPECT_TRUE(state->sends()._s()._pendingSends.isEmpty());
    EXPECT_EQ(storedTexts(textsKey()).size(), 0);
}

} // namespace
} // namespace doz::test
