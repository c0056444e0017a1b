// Deleting messages and clearing histories against the stand-in: outcomes, what is applied, and
// deletions and clearings that arrive from elsewhere.

#include "deletion/deletion_fixture.h"

#include "base/detach.h"
#include "models/message_refs.h"
#include "state/files.h"
#include "state/live_events.h"
#include "support/stand_in_routes.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Lets a test start a deletion, go on while its request is held, and look at the outcome later.
// The task is taken by value so that it lives in this coroutine's frame, while out is a bare
// pointer: the optional has to outlive the task. It stays empty until the deletion has finished,
// which is what the tests spin on.
QCoro::Task<> into(QCoro::Task<DeleteOutcome> task, std::optional<DeleteOutcome> *out)
{
    *out = co_await std::move(task);
}

const QString kBulk = QStringLiteral("/api/v1/chats/5/messages/delete");

// A staged message is pending and unknown to the server, so its removal is purely local. Even so
// it needs the socket up, and every message of the selection has to be deletable.
TEST_F(DeletionTest, StagedOnlyOfflineAndRefusedDeletionsSendNothing)
{
    ready();
    chats()._upsert(staged(kChat, 500));

    // Offline comes first: even a selection that needs no request is turned down, and message 500
    // stays in the window.
    state->origins().setSocketUp(false);
    EXPECT_EQ(remove(kChat, {staged(kChat, 500)}), DeleteOutcome(DeleteOffline{}));
    state->origins().setSocketUp(true);

    ChatMessage voice = staged(kChat, 501);
    voice.file = ChatFile{};
    voice.file->kind = QStringLiteral("voice");
    // With this hook answering false, a staged voice message may not be dropped. It blocks the
    // whole selection, so the reason is the voice one although 500 alone could go.
    chats().canDiscardVoice = [](const ChatMessage &) { return false; }; // being sent
    EXPECT_FALSE(chats().canDeleteMessage(kChat, voice));
    EXPECT_EQ(chats().deleteBlockedReason(kChat, {staged(kChat, 500), voice}),
              "Tin thoại đang gửi, chờ gửi xong rồi xoá.");
    EXPECT_EQ(remove(kChat, {voice}), DeleteOutcome(DeleteNotAllowed{}));
    EXPECT_EQ(chats().deleteBlockedReason(kChat, {chatMessage(kPerson, 2)}), "Có tin anh/chị không được xoá.")
        << "another chat's message";
    EXPECT_TRUE(windowIds().contains(500));

    // The count in DeleteDone includes messages removed locally: one staged message gives 1
    // without any request.
    EXPECT_EQ(remove(kChat, {staged(kChat, 500)}), DeleteOutcome(DeleteDone{1}));
    EXPECT_FALSE(windowIds().contains(500));
    EXPECT_EQ(deletePosts(), 0);
}

// Goes through the failing answers first, each of which has to leave the window as it was, so that
// message 120 can serve every round and still be there for the accepted deletion at the end.
TEST_F(DeletionTest, ServerAnswersBecomeOutcomesAndLeaveTheMessageAndNoMarks)
{
    ready();
    struct Case {
        const char *name;
        int status;
        QJsonObject body;
        HeaderList headers;
        DeleteOutcome expected;
    };
    // The wait in the body wins over the header: 7 against 12 gives 7. The header counts only when
    // the body has none, and when neither is a number the wait is 0, which still reports a rate
    // limit and not a failure.
    const QList<Case> cases{
        {"wait in body", 429, {{"retry_after", 7}}, {{"Retry-After", "12"}}, DeleteRateLimited{7}},
        {"wait in header", 429, {}, {{"Retry-After", "12"}}, DeleteRateLimited{12}},
        {"no wait given", 429, {{"retry_after", "soon"}}, {{"Retry-After", "later"}}, DeleteRateLimited{0}},
        {"refused", 403, {{"error", "Không được"}, {"code", "not_allowed"}}, {}, DeleteNotAllowed{}},
        {"other status", 500, {{"error", "Máy chủ bận"}}, {}, DeleteFailed{"Máy chủ bận"}},
    };
    for (const Case &c : cases) {
        server.replace("POST", kBulk).json(c.status, c.body, c.headers);
        EXPECT_EQ(remove(kChat, {chatMessage(kChat, 120)}), c.expected) << c.name;
        EXPECT_TRUE(windowIds().contains(120)) << c.name;
        // A mark left behind would make a later message_deleted event wait for a request that has
        // already ended.
        EXPECT_TRUE(marks().deletionsRunning().isEmpty()) << c.name;
    }
    // The connection is dropped without an answer, so the outcome carries the app's own text in
    // place of a server error.
    server.replace("POST", kBulk).reset();
    EXPECT_EQ(remove(kChat, {chatMessage(kChat, 120)}), DeleteOutcome(DeleteFailed{"Không kết nối được máy chủ."}));
    EXPECT_TRUE(windowIds().contains(120)) << "no answer applies nothing";
    EXPECT_TRUE(marks().deletionsRunning().isEmpty());

    // Accepted: what the server deleted or no longer had goes, the rest stays.
    server.replace("POST", kBulk).handle([](const RecordedRequest &) {
        // The answer names 120 as deleted and 118 as already gone but says nothing of 117. Both
        // named ones leave the window and count, giving DeleteDone{2}, and 117 stays.
        return Reply::json(200, QJsonObject{{"deleted", QJsonArray{120}}, {"gone", QJsonArray{118}}});
    });
    EXPECT_EQ(remove(kChat, {chatMessage(kChat, 120), chatMessage(kChat, 118), chatMessage(kChat, 117)}),
              DeleteOutcome(DeleteDone{2}));
    // The window ended in 117, 118, 119, 120; without 118 and 120 its last two are 117 and 119.
    EXPECT_EQ(windowIds().mid(windowIds().size() - 2), (QList<qint64>{117, 119}));
    // The list also holds the requests of the rounds above, hence the last one is read.
    const QList<RecordedRequest> bulk = server.requests("POST", kBulk);
    ASSERT_FALSE(bulk.isEmpty());
    const QJsonObject sent = bulk.last().json().toObject();
    EXPECT_EQ(sent.value("ids").toArray().size(), 3);
    EXPECT_FALSE(sent.contains("for")) << "a bot chat sends no scope";
}

// When the server has no bulk deletion, the fallback is one DELETE per message, and only in a
// person chat with the account's own messages. Elsewhere the outcome is DeleteUnsupported, though
// staged messages in the selection are still removed.
TEST_F(DeletionTest, WithoutBulkDeletionOwnPersonMessagesGoOneByOneElseOnlyStagedOnesGo)
{
    ready();
    deletions.bulk = false;
    putWindow(kPerson, {mine(kPerson, 2), mine(kPerson, 4), mine(kPerson, 6)});
    EXPECT_EQ(remove(kPerson, {mine(kPerson, 4), mine(kPerson, 2)}, false), DeleteOutcome(DeleteDone{2}));
    QStringList recalls;
    for (const RecordedRequest &r : server.requests()) {
        if (r.method == "DELETE")
            recalls << r.path + QLatin1Char('?') + queryText(r);
    }
    // The requests follow the order of the selection, 4 before 2, not the order of the window.
    // Passing false for forBoth becomes for=me.
    EXPECT_EQ(recalls, (QStringList{"/api/v1/people/3000/messages/4?for=me", "/api/v1/people/3000/messages/2?for=me"}));
    EXPECT_EQ(windowIds(kPerson), QList<qint64>{6});

    // A message of the bot among them: nothing is recalled, the staged one still goes.
    chats()._upsert(staged(kChat, 500));
    // Odd ids are the bot's, so 119 rules out the fallback. The outcome speaks of 119 alone: 500
    // is gone all the same, so a caller must not read DeleteUnsupported as nothing changed.
    EXPECT_EQ(remove(kChat, {chatMessage(kChat, 119), staged(kChat, 500)}), DeleteOutcome(DeleteUnsupported{}));
    EXPECT_TRUE(windowIds().contains(119));
    EXPECT_FALSE(windowIds().contains(500));

    // A group: even the account's own messages are not recalled.
    ChatMessage own = mine(kGroup, 4);
    // The sender is the signed-in account, so it is the group and not the authorship that rules
    // out the fallback.
    own.from = MessageSender{state->user()->id, "me", "Me", false, {}};
    putWindow(kGroup, {own});
    EXPECT_EQ(remove(kGroup, {own}), DeleteOutcome(DeleteUnsupported{}));
    EXPECT_EQ(windowIds(kGroup), QList<qint64>{4});
    EXPECT_EQ(recalls.size(), 2);
}

// The server's event can overtake the answer to the request that caused it. While that request
// runs, the event is only noted, and the request applies it when it ends. The event proves the
// deletion, so the message goes even if the answer is an error.
TEST_F(DeletionTest, AnEchoDuringTheRequestIsAppliedOnceEvenWhenTheRequestFails)
{
    ready();
    server.replace("POST", kBulk).stall(Reply::json(500, QJsonObject{{"error", "Máy chủ bận"}}));
    std::optional<DeleteOutcome> out;
    // Taken before the deletion starts, so that the difference at the end shows how often it was
    // applied.
    const int before = int(state->storeBinding().deletedKeys().size());
    detach(into(chats().deleteMessages(kChat, {chatMessage(kChat, 120)}, true), &out), "delete");
    ASSERT_TRUE(server.waitForRequests("POST", kBulk, 1));
    // The running deletion already covers {kChat, 120}, so this event lands in deletionsEchoed and
    // leaves the window alone for now.
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kChat}, {"id", 120}});
    EXPECT_TRUE(windowIds().contains(120)) << "the request applies it";
    EXPECT_TRUE(marks().deletionsEchoed().contains({kChat, 120}));

    server.release();
    ASSERT_TRUE(spinUntil([&] { return out.has_value(); }));
    // The caller still hears of the failure although the message goes; the outcome reports the
    // answer, not the window.
    EXPECT_EQ(*out, DeleteOutcome(DeleteFailed{"Máy chủ bận"}));
    EXPECT_FALSE(windowIds().contains(120));
    // Exactly one new key: noting the event and ending the request did not both record the
    // deletion.
    EXPECT_EQ(int(state->storeBinding().deletedKeys().size()), before + 1);
    EXPECT_TRUE(marks().deletionsRunning().isEmpty());
    EXPECT_TRUE(marks().deletionsEchoed().isEmpty());
}

// An answer belongs to the account that asked. After a switch even a 200 naming the message is
// dropped, and the caller gets the same outcome as for a lost connection.
TEST_F(DeletionTest, AnAnswerAfterTheAccountChangedAppliesNothing)
{
    ready();
    server.replace("POST", kBulk).stall(Reply::json(200, QJsonObject{{"deleted", QJsonArray{120}}}));
    std::optional<DeleteOutcome> out;
    detach(into(chats().deleteMessages(kChat, {chatMessage(kChat, 120)}, true), &out), "delete");
    ASSERT_TRUE(server.waitForRequests("POST", kBulk, 1));
    // A copy with another id is enough to make it a different account, and it is set while the
    // answer is still held.
    Account other = *state->user();
    other.id += 1;
    state->setUser(other);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, DeleteOutcome(DeleteFailed{"Không kết nối được máy chủ."}));
    EXPECT_TRUE(windowIds().contains(120));
}

// The same event takes two paths. In a chat on screen the message is marked as vanishing and
// leaves when the fade ends; in a chat off screen it leaves at once.
TEST_F(DeletionTest, ADeletedMessageFadesOnScreenAndLeavesAtOnceOffScreen)
{
    ready();
    ChatMessage quoting = chats().window(kChat).last();
    // The newest message, 120, now quotes 119 by its id alone. Its quote has to show as deleted
    // while the row of 119 is still fading.
    quoting.reply = ReplyRef::makeIdOnly(119);
    chats()._upsert(quoting);
    const auto unregister = chats().chatOnScreen(kChat, [] { return true; });
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kChat}, {"id", 119}});
    EXPECT_TRUE(windowIds().contains(119)) << "its row fades out first";
    EXPECT_TRUE(state->storeBinding().vanishingKeys().contains({kChat, 119}));
    ASSERT_TRUE(chats().window(kChat).last().reply);
    EXPECT_TRUE(chats().window(kChat).last().reply->deleted);
    // No view reports the end of the fade here, so the fallback timer has to remove the row; it
    // runs on the test clock, not in real time.
    clock.advance(FilesState::kVanishFallbackMs);
    settle();
    EXPECT_FALSE(windowIds().contains(119)) << "the fallback ends the fade";

    unregister();
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kChat}, {"id", 120}});
    EXPECT_FALSE(windowIds().contains(120));
    ASSERT_TRUE(rowOf(kChat)->lastMessage);
    // 119 and 120 are both gone by now, so the chat's row falls back to 118.
    EXPECT_EQ(rowOf(kChat)->lastMessage->id, 118);
    ASSERT_TRUE(chats().deletedMessages.value());
    // The notice holds the latest removal only; 119 from the fade before is not added up with it.
    EXPECT_EQ(chats().deletedMessages.value()->ids, QSet<qint64>{120});
}

// The server may accept a clear and carry it out later. Until its event comes, the chat counts as
// running with its upper mark kept, and messages and pins stay in place.
TEST_F(DeletionTest, APendingClearAppliesOnItsEventWithPinsEmptiedAndTheNotice)
{
    ready();
    deletions.clearsPending = true;
    deletions.pin(kChat, 100);
    await(chats().loadPinBar(kChat));
    ASSERT_TRUE(chats().pinSnapshot(kChat));
    ASSERT_EQ(chats().pinSnapshot(kChat)->pins.size(), 1);
    const int asks = chats().pinAsks.value(kChat);

    // The clear was accepted but has removed nothing yet, hence a count of 0.
    EXPECT_EQ(await(chats().clearHistory(kChat, true)), DeleteOutcome(DeleteDone{0}));
    const QList<RecordedRequest> clears = server.requests("POST", QStringLiteral("/api/v1/chats/%1/clear").arg(kChat));
    ASSERT_EQ(clears.size(), 1);
    // The newest message known here sets the mark, so anything that arrives after the request is
    // not covered by the clear.
    EXPECT_EQ(clears.last().json().toObject().value("upto").toInteger(), 120);
    EXPECT_EQ(windowIds().size(), 50) << "nothing goes before the server is done";
    EXPECT_EQ(chats().clearsRunning(), QSet<qint64>{kChat});
    EXPECT_EQ(chats().pendingClearUpTo(kChat), 120);

    deletions.finishClear(kChat);
    ASSERT_TRUE(spinUntil([&] { return windowIds().isEmpty(); }));
    EXPECT_TRUE(chats().clearsRunning().isEmpty());
    EXPECT_EQ(chats().clearedUpTo(kChat), 120);
    EXPECT_TRUE(chats().isAtStart(kChat));
    EXPECT_TRUE(chats().pinSnapshot(kChat)->pins.isEmpty());
    EXPECT_GT(chats().pinAsks.value(kChat), asks);
    ASSERT_TRUE(chats().deletedMessages.value());
    EXPECT_EQ(chats().deletedMessages.value()->upTo, 120);
    // The ids name only the 50 messages that were loaded. Messages 1 to 70 never were, and upTo is
    // what covers them.
    EXPECT_EQ(chats().deletedMessages.value()->ids.size(), 50);
    EXPECT_FALSE(rowOf(kChat)->lastMessage);
    EXPECT_TRUE(rowOf(kChat)->clearedAt);
}

// The event that ends a pending clear may be missed. A fresh newest page with no id up to the mark
// shows just as well that the server is done.
TEST_F(DeletionTest, ANewestPageWithNothingAtOrBelowTheMarkFinishesAPendingClear)
{
    ready();
    deletions.clearsPending = true;
    ASSERT_EQ(await(chats().clearHistory(kChat, false)), DeleteOutcome(DeleteDone{0}));
    history.seed(kChat, 130, 131); // the server cleared and new messages came
    await(chats().openChat(kChat, true));
    // Both ids lie above the mark of 120, so the clear counts as finished and the new messages
    // stay.
    EXPECT_EQ(windowIds(), (QList<qint64>{130, 131}));
    EXPECT_TRUE(chats().clearsRunning().isEmpty());
    EXPECT_EQ(chats().clearedUpTo(kChat), 120);
}

// The saved chat has the account's own id as its chat id. A clear there also has to renew the
// summary of count, bytes and last message.
TEST_F(DeletionTest, ClearingTheSavedChatRecountsItsSummary)
{
    ready();
    const qint64 me = state->user()->id;
    QList<ChatMessage> window;
    for (qint64 id : {1, 2, 3}) {
        ChatMessage m = mine(me, id);
        m.file = ChatFile{};
        m.file->size = 100 * id;
        window.append(m);
    }
    putWindow(me, window);
    // The figures disagree with the window on purpose: subtracting the two cleared messages would
    // give 8 and 9699, while a recount gives the one message left with its 300 bytes.
    chats()._tookSaved(SavedInfo{10, 9999, window.last()});
    // Read after the summary is in, so that a higher number can only come from the clear.
    const qint64 again = chats().savedGeneration();
    chats()._clearChatLocal(me, 2);
    ASSERT_TRUE(chats().saved());
    EXPECT_EQ(chats().saved()->count, 1);
    EXPECT_EQ(chats().saved()->bytes, 300);
    EXPECT_EQ(chats().saved()->lastMessage->id, 3);
    EXPECT_EQ(chats().clearedUpTo(me), 2);
    EXPECT_GT(chats().savedGeneration(), again);
}

// In a group the right to delete another member's message follows from the role; the account's own
// message needs none.
TEST_F(DeletionTest, AnotherMembersGroupMessageOnlyForOwnersAndAdmins)
{
    ready();
    ChatMessage theirs = chatMessage(kGroup, 3);
    theirs.from = MessageSender{77, "lan", "Lan", false, {}};
    ChatMessage own = mine(kGroup, 4);
    own.from = MessageSender{state->user()->id, "me", "Me", false, {}};
    // An empty role grants nothing, the same as a plain member.
    for (const auto &[role, may] :
         QList<std::pair<QString, bool>>{{"", false}, {"member", false}, {"owner", true}, {"admin", true}}) {
        BotInfo group;
        group.id = kGroup;
        group.isGroup = true;
        group.myRole = role;
        // Each round teaches the same group id anew, so the latest role has to replace the one
        // before.
        chats().learnPartner(group);
        EXPECT_EQ(chats().canDeleteMessage(kGroup, theirs), may) << role.toStdString();
        EXPECT_TRUE(chats().canDeleteMessage(kGroup, own)) << role.toStdString();
    }
    EXPECT_TRUE(chats().canDeleteMessage(kChat, chatMessage(kChat, 119))) << "the bot's message in a bot chat";
}

} // namespace
} // namespace doz::test
