// Sending through the state object against the stand-in: staged copies, the order of one chat's
// chain, the retryable road's failures (kept, dropped, retried with the same client id), file
// batches, and the end of a session.

#include "send/send_fixture.h"

#include "api/incoming_file.h"
#include "l10n/l10n.h"

#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test::sends {
namespace {

// A composer that stays mounted while its files go.
const QObject *mountedComposer()
{
    // Static, so the pointer given to _queueFiles stays valid however late a batch finishes.
    static const QObject composer;
    return &composer;
}

const QString kNotSent = QStringLiteral("Chưa gửi được");

// Finishes at once: it lets a step take its place in the chain without a request.
QCoro::Task<> noWork()
{
    co_return;
}

TEST_F(SendTest, TheFirstStagedIdIsTheSameOnEitherRoad)
{
    signIn();
    // The retryable road stages by itself.
    await(sends().send(kBot, "một", {.retryTemporary = true}));
    ASSERT_EQ(messages.made().size(), 1);
    const QString wireId = messages.made()[0]["client_id"].toString();
    EXPECT_TRUE(wireId.endsWith("_4503599627370497")) << qPrintable(wireId);
    // The immediate road sends what its caller staged.
    Api other{QUrl(server.origin())};
    AppState fresh(&other, &store, nullptr);
    const ChatMessage staged = fresh.sends().stage(kBot, "chào");
    EXPECT_EQ(staged.id, 4503599627370497);
    EXPECT_TRUE(staged.pending);
    // One counter for texts and files.
    const auto file = std::make_shared<IncomingFile>("a.txt", QByteArray("abc"), "text/plain");
    auto files = started(fresh.sends()._queueFiles(kBot, {file}, "", std::nullopt, false, mountedComposer()));
    // The text took 1 and the file takes 2, giving ids ending in 497 and 498. This is read before
    // the event loop turns, so staging has to happen in the call itself.
    EXPECT_EQ(fresh.sends()._stageSeq, 2);
    EXPECT_EQ(fresh.sends()._stagedOf(kBot).last().id, 4503599627370498);
    ASSERT_TRUE(spinUntil([&] { return files->done; }));
}

TEST_F(SendTest, ATextAVoiceStepAndAFileBatchOfOneChatLeaveInCallOrderAndAFailedHeadStopsNothing)
{
    signIn();
    // The head is refused for good and the second answer is held back, so the test can look at the
    // chain while a text is in flight.
    server.on("POST", textPath(kBot))
        .json(400, QJsonObject{{"error", "Không gửi được."}})
        .stall(Reply::json(
            200, QJsonObject{
                     {"message",
                      QJsonObject{{"id", 900}, {"bot_id", kBot}, {"sender", "user"}, {"text", "hai"}, {"date", 1}}}}));
    QStringList order;
    QObject::connect(&server, &StandIn::requestReceived, [&](int i) {
        if (server.requests()[i].method == "POST")
            order << server.requests()[i].path;
    });
    auto first = started(sends().send(kBot, "một", {.retryTemporary = true}));
    auto second = started(sends().send(kBot, "hai", {.retryTemporary = true}));
    auto voice = started(sends()._onChain(kBot, [&order] {
        order << "voice";
        return noWork();
    }));
    const auto file = std::make_shared<IncomingFile>("a.txt", QByteArray("abc"), "text/plain");
    auto files = started(sends()._queueFiles(kBot, {file}, "tệp", std::nullopt, false, mountedComposer()));
    // Every staged copy shows at once, in call order.
    QStringList shown;
    for (const ChatMessage &m : window(kBot))
        shown << m.text;
    EXPECT_EQ(shown, QStringList({"một", "hai", "tệp"}));

    ASSERT_TRUE(spinUntil([&] { return first->done && server.stalledCount() == 1; }));
    settle();
    // The head failed for good: its copy went and the caller got the failure; the rest waits in turn.
    EXPECT_EQ(apiFailure(*first)->status, 400);
    // Two posts and no "voice": the failed head let the second text go, but the open second text
    // still blocks the step and the batch behind it.
    EXPECT_EQ(order, QStringList({textPath(kBot), textPath(kBot)}));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return files->done; }));
    EXPECT_FALSE(second->error);
    EXPECT_FALSE(voice->error);
    EXPECT_FALSE(files->error);
    EXPECT_EQ(order, QStringList({textPath(kBot), textPath(kBot), "voice", "/api/v1/chats/5/files"}));
    EXPECT_FALSE(pendingIn(kBot));
}

TEST_F(SendTest, ATextRefusedForFiveMinutesStaysAsNotSentAndALateAnswerStillReplacesIt)
{
    signIn();
    // Seven refusals bring pauses of 3, 10, 30 and four times 60 s, so the eighth attempt starts
    // at about 283 s, inside the five minutes, and its answer is held past them.
    Route &route = server.on("POST", textPath(kBot));
    for (int i = 0; i < 7; ++i)
        route.json(521, QJsonObject{{"error", "Máy chủ bận."}});
    route.stall(Reply::json(
        200,
        QJsonObject{{"message",
                     QJsonObject{{"id", 901}, {"bot_id", kBot}, {"sender", "user"}, {"text", "muộn"}, {"date", 1}}}}));
    auto sent = started(sends().send(kBot, "muộn", {.retryTemporary = true}));
    settle();
    // Copied now, because the problem is asked for again after the real message has replaced the
    // staged one.
    const ChatMessage staged = *pendingIn(kBot);
    advance(299'000, 1'000);
    EXPECT_FALSE(sent->done);
    EXPECT_EQ(server.stalledCount(), 1); // the eighth attempt is in flight
    // 299 s plus 1.5 s crosses the 300 s limit while the eighth attempt is still open.
    advance(1'500);
    ASSERT_TRUE(sent->done);
    const auto failure = apiFailure(*sent);
    ASSERT_TRUE(failure);
    // The caller gets the app's own wording with status 0, not the text of the server's 521.
    EXPECT_EQ(failure->status, 0);
    EXPECT_EQ(failure->message, kNotSent);
    EXPECT_EQ(sends().sendProblem(staged), kNotSent);
    EXPECT_TRUE(pendingIn(kBot));

    server.release();
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    // The answer of the attempt that outlived the limit swaps the copy for message 901 and clears
    // the problem noted on it.
    EXPECT_EQ(window(kBot).last().id, 901);
    EXPECT_FALSE(sends().sendProblem(staged));
}

TEST_F(SendTest, ALostAnswerIsNotRepeatedWhereClientIdsAreNotKeptAndARetryMakesNoSecondMessage)
{
    messages.echoClientIds = false;
    signIn();
    // The first post makes the message and then loses the connection, so the app cannot tell
    // whether it arrived.
    server.on("POST", textPath(kBot)).handle(messages.handler(), Fault::Reset).handle(messages.handler());
    auto sent = started(sends().send(kBot, "một lần", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    // Longer than the longest pause of 60'250 ms, so an automatic repeat would have shown up.
    advance(70'000, 1'000);
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);
    EXPECT_EQ(apiFailure(*sent)->status, 0);
    const ChatMessage staged = *pendingIn(kBot);
    EXPECT_EQ(sends().sendProblem(staged), kNotSent);

    sends().retrySend(staged);
    sends().retrySend(staged); // a second press while the retry runs does nothing
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 2);
    const QString wireId = posts[0].json()["client_id"].toString();
    // The wire id is 16 characters, an underscore and the staged id: 16 + 1 + 16 = 33 characters
    // here.
    EXPECT_TRUE(wireId.endsWith("_" + QString::number(staged.id)));
    EXPECT_EQ(wireId.size(), 16 + 1 + QString::number(staged.id).size());
    EXPECT_EQ(posts[1].json()["client_id"].toString(), wireId);
    EXPECT_EQ(messages.madeIn(kBot), 1);
    EXPECT_EQ(window(kBot).size(), 1);
}

TEST_F(SendTest, ADeletedMessageDropsSilentlyAGoneReplyIsClearedAndAMaskedGroupTextIsNoticedOnce)
{
    signIn();
    QSignalSpy notices(state.get(), &AppState::notices);
    server.on("POST", textPath(kBot)).json(410, QJsonObject{{"error", "Đã xoá."}, {"code", "message_deleted"}});
    // A text already deleted on the server is no failure for the caller: the await does not throw
    // and the copy goes.
    await(sends().send(kBot, "xoá", {.retryTemporary = true}));
    EXPECT_FALSE(pendingIn(kBot));

    // The reset leaves the outcome open, and here the send ends without a repeat, so its copy
    // stays, reply included, until the retry gets reply_not_found.
    server.replace("POST", textPath(kBot))
        .reset()
        .json(400, QJsonObject{{"error", "Tin được trả lời không còn."}, {"code", "reply_not_found"}});
    auto sent = started(sends().send(kBot, "trả lời", {.replyTo = 3, .retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    ChatMessage staged = *pendingIn(kBot);
    ASSERT_TRUE(staged.reply);
    sends().retrySend(staged);
    ASSERT_TRUE(spinUntil([&] { return !sends()._sendOf(staged)->running; }));
    // Read again: the window's copy has changed, and the old value still holds the reply.
    staged = *pendingIn(kBot);
    EXPECT_FALSE(staged.reply);
    EXPECT_EQ(sends().sendProblem(staged), "Tin được trả lời không còn.");
    // The record loses the reply as well as the copy, so a further retry would not name the
    // missing message again.
    EXPECT_FALSE(sends()._sendOf(staged)->replyTo);

    messages.rewrite = [](qint64, const QString &text) { return QString(text).replace("xấu", "•••"); };
    await(sends().send(kGroup, "từ xấu", {.retryTemporary = true}));
    // Nothing in this text is masked, so the one notice comes from the text before it.
    await(sends().send(kGroup, "từ đẹp", {.retryTemporary = true}));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "Một số từ không phù hợp đã được che bằng dấu •.");
    sends().discardSend(staged);
    EXPECT_FALSE(pendingIn(kBot));
    EXPECT_FALSE(sends()._sendOf(staged));
}

TEST_F(SendTest, AStoreBatchWithAFileOverTheAccountLimitFailsBeforeAnyUpload)
{
    signIn();
    Account account = *state->user();
    account.limits.fileBytes = 100;
    state->setUser(account);
    // 50 bytes fit the limit of 100 and 101 are one too many. The small file comes first, so an
    // upload begun before the whole batch is checked would show in the requests below.
    const auto small = std::make_shared<IncomingFile>("a.txt", QByteArray(50, 'a'), "text/plain");
    const auto big = std::make_shared<IncomingFile>("b.bin", QByteArray(101, 'b'), "application/zip");
    auto sent = started(sends()._queueFiles(kPerson, {small, big}, "", std::nullopt, true, mountedComposer()));
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    const auto failure = apiFailure(*sent);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 413);
    EXPECT_EQ(failure->message, "Tệp vượt kích thước cho phép.");
    EXPECT_TRUE(server.requests("POST", "/api/v1/people/3000/files").isEmpty());
    EXPECT_TRUE(server.requests("POST", "/api/v1/people/3000/uploads").isEmpty());
    EXPECT_FALSE(pendingIn(kPerson));
}

TEST_F(SendTest, ForwardsRepeatAfterALostConnectionSavesWithoutAnIdDoNotAndEditsOfStagedOrBotMessagesSendNothing)
{
    signIn();
    ASSERT_TRUE(api->isPerson(kPerson));
    const QString forwardPath = QStringLiteral("/api/v1/people/%1/forward").arg(kPerson);
    server.on("POST", forwardPath).reset().reset().handle([&](const RecordedRequest &r) {
        return messages.forward(r);
    });
    const ChatMessage original = ChatMessage::fromJson(
        QJsonObject{{"id", 3}, {"bot_id", kBot}, {"sender", "bot"}, {"text", "gốc"}, {"date", 1}});
    auto forward = [&]() -> QCoro::Task<> {
        auto task = sends().forwardTo(kPerson, {original}, "cid_1");
        co_await task;
    };
    auto sent = started(forward());
    // Also waits for the failed request to be gone, so its pause can be armed before the clock
    // moves.
    ASSERT_TRUE(spinUntil([&] { return requests("POST", forwardPath) == 1 && api->inFlightCount() == 0; }));
    settle();
    // Forwards pause 500 ms between attempts here: nothing at 250, the second at 500, nothing at
    // 750, the third at 1'000 ms.
    advance(250);
    EXPECT_EQ(requests("POST", forwardPath), 1);
    advance(250);
    EXPECT_EQ(requests("POST", forwardPath), 2);
    advance(250);
    EXPECT_EQ(requests("POST", forwardPath), 2);
    advance(250);
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    EXPECT_EQ(requests("POST", forwardPath), 3);
    const QList<ChatMessage> copies = window(kPerson);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(state->chatsState().readId(kPerson), copies[0].id);

    server.replace("POST", "/api/v1/saved/save").reset();
    auto save = [&]() -> QCoro::Task<> {
        auto task = sends().saveToSavedReply({original});
        co_await task;
    };
    auto saved = started(save());
    // Four times the forward's pause, so a repeat would show. The save carries no client id, and
    // repeating it could store the message twice.
    advance(2'000);
    ASSERT_TRUE(saved->done);
    EXPECT_EQ(apiFailure(*saved)->status, 0);
    const auto saves = server.requests("POST", "/api/v1/saved/save");
    ASSERT_EQ(saves.size(), 1);
    EXPECT_FALSE(saves[0].json().toObject().contains("client_id"));

    const ChatMessage staged = sends().stage(kBot, "chưa gửi");
    // Both edits return quietly: the staged copy has no server message to change, and the other
    // was written by the bot.
    await(sends().edit(staged, "sửa"));
    await(sends().edit(original, "sửa"));
    for (const RecordedRequest &r : server.requests())
        EXPECT_NE(r.method, "PUT") << qPrintable(r.path);
    sends().discardSend(staged);
}

TEST_F(SendTest, SignOutDuringAPauseEndsTheSendAndARetryAfterANewSignInDoesNothing)
{
    signIn();
    // Retry-After makes the pause 20 s, so the sign-out falls inside it; the edit's answer is held
    // over the sign-out too.
    server.on("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Bận."}}, {{"retry-after", "20"}});
    server.on("PUT", "/api/v1/chats/5/messages/77").stall();
    const ChatMessage mine = ChatMessage::fromJson(
        QJsonObject{{"id", 77}, {"bot_id", kBot}, {"sender", "user"}, {"text", "cũ"}, {"date", 1}});
    auto sent = started(sends().send(kBot, "dừng", {.retryTemporary = true}));
    auto edited = started(sends().edit(mine, "mới"));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1 && requests("POST", textPath(kBot)) == 1; }));
    settle();
    const ChatMessage staged = *pendingIn(kBot);
    await(state->session().signOut());
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error); // ends quietly
    server.release();
    ASSERT_TRUE(spinUntil([&] { return edited->done; }));
    // Past the 20 s pause and the longest one, so a send that survived the sign-out would have
    // posted again.
    advance(65'000, 1'000);
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);

    signInTestState(*state, accounts, "an", "pw");
    settle();
    // The copy belongs to the old session, so there is no record to retry and the call does
    // nothing.
    sends().retrySend(staged);
    EXPECT_FALSE(sends()._sendOf(staged)) << "the old session's send is gone";
    advance(2'000);
    // The text is back only as the account's stored text: it never reached the server (the 521
    // wrote nothing), so it goes again by itself, once, with its stored client id.
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[1].json()["client_id"], posts[0].json()["client_id"]);
    for (const ChatMessage &m : window(kBot)) {
        // The client id survives in the store, the staged id does not: no copy of the old session
        // may show here.
        EXPECT_NE(m.id, staged.id);
        EXPECT_NE(m.id, 77); // the old session's edit was not merged into the new one
    }
}

} // namespace
} // namespace doz::test::sends
