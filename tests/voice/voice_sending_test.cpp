// Voice messages through the state object against the stand-in: the pending row before any
// request, the direct, stored and file roads under one client id, the refusals, the look-up of a
// copy already sent, the live echo, and a sign-out in the middle of an upload.

#include "send/send_fixture.h"

#include "state/accounts_state.h"
#include "state/origins_state.h"
#include "state/voice_state.h"
#include "net/send_retry.h"
#include "support/stand_in_history.h"
#include "support/stand_in_uploads.h"
#include "voice/voice_queue.h"
#include "voice/voice_retry_store.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// A test signs in by itself, because some check what happens while signed out. In the request
// paths kBot is chat 5 under /chats and kPerson is 3000 under /people, while groups go under
// /groups, so a request is looked up by the chat's kind as well as its id.
class VoiceSendTest : public SendTest {
protected:
    VoiceSendTest()
    {
        history.seed(kBot, 1, 3);
        history.seed(kGroup, 1, 3);
    }
    VoiceState &voice() { return state->voice(); }

    // A real file of 4000 bytes, as the sending reads it from disk. The counter gives every clip
    // its own file, so that the deletion of one says nothing about another. EXPECT_TRUE is used
    // for the open because the ASSERT macros need a function that returns void.
    RecordedClip clip(int durationMs = 2000, QList<int> waveform = {3, 9, 27})
    {
        const QString path = dir.filePath(QStringLiteral("clip%1.m4a").arg(++clips));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4000, 'a'));
        file.close();
        return RecordedClip{path, durationMs, std::move(waveform), "audio/mp4", "m4a"};
    }
    std::shared_ptr<const OutboxEntry> send(qint64 chat, RecordedClip recorded, std::optional<qint64> replyTo = {})
    {
        return await(voice().sendVoiceClip(chat, std::move(recorded), replyTo));
    }
    void openChat(qint64 chat) { await(state->chatsState().openChat(chat)); }
    // Pending rows count with any file. A sent row must be a voice message or be named voice.m4a:
    // the file road makes a plain file message, which isVoice() need not recognise, and the name
    // is what still ties it to a clip.
    QList<ChatMessage> voicesIn(qint64 chat, bool pending) const
    {
        QList<ChatMessage> out;
        for (const ChatMessage &m : window(chat))
            if (m.pending == pending && m.file && (pending || m.file->isVoice() || m.file->name == "voice.m4a"))
                out.append(m);
        return out;
    }
    bool queueEmpty() { return voice().voiceQueue().entries().isEmpty(); }
    // A one-second clip of the signed-in account already in the outbox, as an earlier run left it.
    OutboxEntry putStored(const QString &clientId, qint64 chat)
    {
        OutboxEntry stored;
        stored.clientId = clientId;
        stored.account = state->user()->id;
        stored.chat = chat;
        stored.seq = 1;
        stored.durationMs = 1000;
        stored.mime = "audio/mp4";
        stored.ext = "m4a";
        stored.at = clock.now();
        stored.path = clip().path;
        await(voice().voiceOutbox().put(stored));
        return stored;
    }
    // Lets every stalled request through, one at a time, until the queue is empty.
    bool drainStalled()
    {
        // One release per pass: a chat's next clip waits until the one before it is answered, so a
        // request that will stall later does not exist yet when the first is let go.
        return spinUntil([&] {
            if (server.stalledCount() > 0)
                server.release();
            return queueEmpty();
        });
    }
    // A composer clip of the person chat, which keeps and retries its sends.
    std::shared_ptr<const OutboxEntry> sendRetried(RecordedClip recorded)
    {
        return await(voice().sendVoiceClip(kPerson, std::move(recorded), std::nullopt, true));
    }
    void offerStore()
    {
        // Changes a copy of the account and hands it back through setUser(), so signIn() has to
        // come first. Offering a store is what sends clips down the road of reservation, upload
        // and receipt instead of the one-request upload.
        Account account = *state->user();
        account.limits.store = QJsonObject{{"chunk", 8'388'608}};
        state->setUser(account);
    }
    QString filesPath() const { return QStringLiteral("/api/v1/people/%1/files").arg(kPerson); }
    QString voicePath() const { return QStringLiteral("/api/v1/people/%1/voice").arg(kPerson); }
    QList<RecordedRequest> voiceRequests(qint64 chat) const
    {
        return server.requests("POST", QStringLiteral("/api/v1/chats/%1/voice").arg(chat));
    }

    // An own voice message of the chat dated seconds before the given time.
    static QJsonObject ownVoice(qint64 id, qint64 chat, qint64 durationMs, qint64 atMs, qint64 secondsBefore)
    {
        QJsonObject message = historyMessage(chat, id);
        message.insert("sender", "user");
        message.insert("date", (atMs / 1000) - secondsBefore);
        message.insert("file", QJsonObject{{"id", QStringLiteral("v%1").arg(id)},
                                           {"kind", "voice"},
                                           {"name", "voice.m4a"},
                                           {"voice", QJsonObject{{"duration_ms", durationMs}}}});
        return message;
    }

    StandInHistory history{server};
    QTemporaryDir dir;
    int clips = 0;
};

TEST_F(VoiceSendTest, PendingRowBeforeAnyRequestThenTheServersCopy)
{
    signIn();
    openChat(kBot);
    const auto entry = send(kBot, clip(2000, {3, 9, 27}), 77);
    // Shown before the stand-in saw anything.
    const QList<ChatMessage> pending = voicesIn(kBot, true);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_TRUE(voiceRequests(kBot).isEmpty());
    EXPECT_EQ(pending[0].file->kind, "voice");
    EXPECT_EQ(pending[0].file->name, "voice.m4a");
    EXPECT_EQ(pending[0].file->size, 0);
    EXPECT_EQ(pending[0].file->voice->durationMs, 2000);
    EXPECT_EQ(pending[0].file->voice->waveform, (QList<int>{3, 9, 27}));
    EXPECT_EQ(pending[0].file->voice->transcript.status, "off");
    ASSERT_TRUE(pending[0].reply);
    EXPECT_EQ(pending[0].reply->id, 77);
    EXPECT_EQ(voice().outboxFor(pending[0]), entry);

    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    settle();
    EXPECT_TRUE(voicesIn(kBot, true).isEmpty());
    const QList<ChatMessage> sent = voicesIn(kBot, false);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].file->voice->durationMs, 2000);
    ASSERT_EQ(voiceRequests(kBot).size(), 1);
    const RecordedRequest request = voiceRequests(kBot)[0];
    EXPECT_EQ(request.part("client_id")->data, entry->clientId.toUtf8());
    EXPECT_EQ(request.part("reply_to")->data, "77");
    EXPECT_EQ(request.part("file")->filename, "voice.m4a");
}

TEST_F(VoiceSendTest, ADeletedBotChatTakesItsHeldClipAndItsFile)
{
    const RecordedClip held = clip();
    const RecordedClip other = clip();
    // Both clips are held for review and not queued, and no one is signed in. The deletion has to
    // go by chat: the bot's clip and its file go, the person's stay. The file is waited for, as it
    // may still exist when the call returns.
    voice().session().putBack(kBot, held);
    voice().session().putBack(kPerson, other);
    voice()._botChatDeleted(kBot);
    EXPECT_FALSE(voice().session().holds(kBot));
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(held.path); }));
    EXPECT_TRUE(voice().session().holds(kPerson));
    EXPECT_TRUE(QFile::exists(other.path));
}

TEST_F(VoiceSendTest, SigningOutDeletesTheClipsHeldForReview)
{
    signIn();
    const RecordedClip held = clip();
    voice().session().putBack(kBot, held);
    await(state->session().signOut());
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(held.path); }));
    EXPECT_FALSE(voice().session().holds(kBot));
}

TEST_F(VoiceSendTest, RefusalsBeforeAnythingIsQueued)
{
    const auto refusal = [&](qint64 chat) -> std::optional<QString> {
        try {
            send(chat, clip());
        } catch (const ApiException &e) {
            return e.code + " " + e.message;
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusal(kBot), "sendVoiceClip: signed out");
    signIn();
    // The group is refused for files as a whole, so the text speaks of photos, videos and files
    // and not of voice. The refusal comes before staging: no row and no entry are left behind.
    EXPECT_EQ(refusal(kGroup), "group_files_unsupported Nhóm chưa gửi được ảnh, video hay tệp.");
    EXPECT_TRUE(voicesIn(kGroup, true).isEmpty());
    EXPECT_TRUE(queueEmpty());
}

TEST_F(VoiceSendTest, ARestoredGroupEntryWithoutGroupFilesWaitsFailed)
{
    signIn();
    const OutboxEntry stored = putStored("00112233aabbccdd", kGroup);
    // Empties the queue in memory, so that restore() reads the entry from the outbox as after a
    // new start of the app. Restoring does not throw as a direct send would: the entry is kept as
    // failed and needing the user, and no request goes out.
    voice().voiceQueue().signedOut();
    await(voice().voiceQueue().restore(state->user()->id));
    settle();
    const auto entry = voice().voiceQueue().byClientId(stored.clientId);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, OutboxState::failed);
    EXPECT_TRUE(entry->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*entry), "Nhóm chưa gửi được ảnh, video hay tệp.");
    EXPECT_TRUE(server.requests("POST", "/api/v1/groups/7/voice").isEmpty());
}

TEST_F(VoiceSendTest, ARestagedEntryShowsOnceAndAKeptFailureComesBackFailed)
{
    signIn();
    openChat(kBot);
    server.on("POST", "/api/v1/chats/5/voice").stall();
    const auto entry = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // The entry is already in the queue and on the wire, and it is in the outbox as well.
    // restore() has to recognise it, or the clip would get a second row and a second request.
    await(voice().voiceQueue().restore(state->user()->id));
    settle();
    EXPECT_EQ(voicesIn(kBot, true).size(), 1);

    // An entry the user had to see again after an undone discard comes back failed, unsent.
    const OutboxEntry stored = putStored("0123456789abcdef", kPerson);
    // The mark has to be set before restore(), which would otherwise take the stored entry for one
    // to send. The text it comes back with is the general one, that it has not been sent yet.
    voice()._s().voiceKeptFailed.insert(stored.clientId);
    await(voice().voiceQueue().restore(state->user()->id));
    settle();
    const auto kept = voice().voiceQueue().byClientId(stored.clientId);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state, OutboxState::failed);
    EXPECT_TRUE(kept->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*kept), "Chưa gửi được");
    EXPECT_TRUE(server.requests("POST", voicePath()).isEmpty());
}

TEST_F(VoiceSendTest, NoVoiceEndpointSendsAFileMessageWithTheSameClientId)
{
    signIn();
    for (const int status : {404, 405}) {
        SCOPED_TRACE(status);
        // 404 and 405 both mean that the server has no voice endpoint. The clip then goes as a
        // file message under the same client id and reply.
        messages.voiceMissing = status;
        const auto entry = send(kPerson, clip(), 41);
        ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
        // The file message carries a person chat's client id (bots take none).
        const QList<RecordedRequest> files = server.requests("POST", "/api/v1/people/3000/files");
        ASSERT_FALSE(files.isEmpty());
        EXPECT_EQ(files.last().part("client_id")->data, entry->clientId.toUtf8());
        EXPECT_EQ(files.last().part("reply_to")->data, "41");
        EXPECT_EQ(files.last().part("file")->filename, "voice.m4a");
    }

    // A file batch answering no message: retried after the pause.
    messages.emptyFiles = true;
    // voiceMissing is still 405 from the loop, so these clips go by the file road too. An answer
    // without a message counts as a failure that may pass: needsUser stays false, and the queue
    // sends again after its pause, which 3000 ms is enough to end.
    const auto entry = send(kPerson, clip());
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    EXPECT_FALSE(entry->needsUser);
    const qsizetype tries = server.requests("POST", "/api/v1/people/3000/files").size();
    messages.emptyFiles = false;
    advance(3000);
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(server.requests("POST", "/api/v1/people/3000/files").size(), tries + 1);

    // In retry mode the same answer holds the clip for the user, saying so.
    messages.emptyFiles = true;
    const auto held = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] { return held->state == OutboxState::failed; }));
    settle();
    EXPECT_TRUE(held->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*held), "Chưa gửi được tin thoại — thử lại");
}

TEST_F(VoiceSendTest, AStoreRefusesAClipOverTheFileLimit)
{
    signIn();
    Account account = *state->user();
    account.limits.store = QJsonObject{{"chunk", 8'388'608}};
    // The limit is 1000 bytes and the clip has 4000. The refusal waits for the entry's turn
    // instead of making sendVoiceClip() throw, so the clip stays as a failed entry and no request
    // is made to the voice endpoint.
    account.limits.fileBytes = 1000;
    state->setUser(account);
    const auto entry = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    EXPECT_TRUE(entry->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*entry), "Tệp vượt kích thước cho phép.");
    EXPECT_TRUE(voiceRequests(kBot).isEmpty());
}

TEST_F(VoiceSendTest, LookUpTakesOnlyACopyOfThisClip)
{
    signIn();
    const qint64 firstTryMs = clock.nowMs();
    auto entry = std::make_shared<OutboxEntry>();
    entry->clientId = "aaaaaaaaaaaaaaaa";
    entry->account = state->user()->id;
    entry->chat = kBot;
    entry->durationMs = 2000;
    entry->firstTry = clock.now();
    entry->at = clock.now();

    // Each wrong copy differs in one point: 10 is dated 70 s before the first try, 11 lasts 100 ms
    // longer, 13 belongs to another chat. 12 has the right length and chat and is dated 50 s
    // before, which still passes, so the look-up allows for a margin somewhere between 50 and 70
    // s.
    history.add(kBot, ownVoice(10, kBot, 2000, firstTryMs, 70));
    history.add(kBot, ownVoice(11, kBot, 2100, firstTryMs, 10));
    // The same clip as the server shows it in another chat.
    history.add(kBot, ownVoice(13, kPerson, 2000, firstTryMs, 10));
    EXPECT_FALSE(await(voice()._findSentVoice(entry)));
    history.add(kBot, ownVoice(12, kBot, 2000, firstTryMs, 50));
    const std::optional<ChatMessage> found = await(voice()._findSentVoice(entry));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 12);
}

TEST_F(VoiceSendTest, APlainLookUpWithoutAnswerFailsAfterTwentySeconds)
{
    signIn();
    auto entry = std::make_shared<OutboxEntry>();
    entry->clientId = "bbbbbbbbbbbbbbbb";
    entry->account = state->user()->id;
    entry->chat = kBot;
    entry->durationMs = 2000;
    entry->at = clock.now();
    server.on("GET", "/api/v1/chats/5/messages").stall();
    auto found = std::make_shared<std::optional<std::optional<ChatMessage>>>();
    auto failed = std::make_shared<std::exception_ptr>();
    // The lambda captures nothing and takes what it needs as parameters: those live in the
    // coroutine, while captures would die with the lambda object at the end of this statement.
    // Shared pointers keep the results alive for as long as the coroutine runs.
    detach(
        [](VoiceState &v, std::shared_ptr<OutboxEntry> e,
           std::shared_ptr<std::optional<std::optional<ChatMessage>>> out,
           std::shared_ptr<std::exception_ptr> error) -> QCoro::Task<> {
            try {
                out->emplace(co_await v._findSentVoice(e));
            } catch (...) {
                *error = std::current_exception();
            }
        }(voice(), entry, found, failed),
        "test look-up");
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    advance(19'000);
    EXPECT_FALSE(*found);
    EXPECT_FALSE(*failed);
    advance(1'500);
    // After 20.5 s the look-up ends with an exception. That is kept apart from an answer of no
    // copy, since without the server's word it is unknown whether the clip arrived.
    EXPECT_FALSE(*found);
    ASSERT_TRUE(*failed);
}

TEST_F(VoiceSendTest, OnlyComposerClipsOfAListedChatButSavedAreInRetryMode)
{
    signIn();
    const qint64 saved = state->user()->id;
    struct Case {
        qint64 chat;
        bool retryTemporary;
        bool voiceMode;
        bool retryMode;
    };
    // Retry mode needs three things: the retry flag, voiceMode off, and a listed chat other than
    // the user's own. The last two cases set the flag and fail by the chat alone: the saved chat
    // has the account's own id, and 4242 is not in the list.
    const Case cases[] = {
        {kPerson, true, false, true}, {kBot, true, false, true},   {kPerson, false, false, false},
        {kBot, true, true, false},    {saved, true, false, false}, {4242, true, false, false},
    };
    server.onMatch("POST", QRegularExpression("/voice$")).stall();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chat);
        SCOPED_TRACE(c.voiceMode);
        const auto entry = await(voice().sendVoiceClip(c.chat, clip(), std::nullopt, c.retryTemporary, c.voiceMode));
        EXPECT_EQ(voice().voiceRetryStore().enabled(*entry), c.retryMode);
    }
}

TEST_F(VoiceSendTest, TheStoredRoadAndItsFallbackCarryTheClientId)
{
    signIn();
    StandInUploads uploads(server);
    messages.receiptFile = [&](const QString &id) { return uploads.fileOf(id); };
    offerStore();
    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried);
        const auto entry = await(voice().sendVoiceClip(kPerson, clip(), 9, retried));
        ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
        const RecordedRequest receipt = server.requests("POST", voicePath()).last();
        const QJsonObject body = receipt.json().toObject();
        EXPECT_EQ(body.value("client_id").toString(), entry->clientId);
        EXPECT_FALSE(body.value("file_receipt").toString().isEmpty());
        EXPECT_EQ(body.value("reply_to").toInteger(), 9);
    }
    EXPECT_EQ(uploads.reservations(), 2);

    // The store turns reservations away: the one-request upload, under the same id.
    uploads.unavailableFrom = 3;
    // The first two clips used reservations 1 and 2, so from the third on the store says no. The
    // count of voices at the end is two receipts and two direct uploads, so no clip was sent twice
    // on its way between the roads.
    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried);
        const auto entry = await(voice().sendVoiceClip(kPerson, clip(), std::nullopt, retried));
        ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
        const RecordedRequest direct = server.requests("POST", voicePath()).last();
        ASSERT_TRUE(direct.part("client_id"));
        EXPECT_EQ(direct.part("client_id")->data, entry->clientId.toUtf8());
        EXPECT_EQ(direct.part("file")->filename, "voice.m4a");
    }
    EXPECT_EQ(messages.voices(), 4);
}

TEST_F(VoiceSendTest, RetryModeHoldsAClipWhoseFallbackBrokeWhileWriting)
{
    signIn();
    messages.voiceMissing = 404;
    // The connection breaks while the file message is being written, so it is unknown whether the
    // server made it. Sending again could show the clip twice, so retry mode keeps the held marker
    // in the store and waits for the user.
    server.on("POST", filesPath()).reset();
    const auto entry = sendRetried(clip());
    const QString held = VoiceRetryStore::heldKey(*entry);
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    settle();
    EXPECT_TRUE(entry->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*entry), "Không kết nối được máy chủ.");
    EXPECT_EQ(store.value(held).value_or(QString()), "1");
    // Neither the send retry nor the queue sends it again by itself.
    advance(90'000, 1000);
    EXPECT_EQ(server.requests("POST", filesPath()).size(), 1);
    EXPECT_EQ(server.requests("POST", voicePath()).size(), 1);
    EXPECT_TRUE(voice()._s().voiceWrites.isEmpty());

    // The entry and its marker outlive the sign-out. After the next sign-in the entry comes back
    // as failed instead of being sent, with the general text that it has not been sent yet in
    // place of the connection error.
    await(state->session().signOut());
    signIn();
    const auto restored = voice().voiceQueue().byClientId(entry->clientId);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->state, OutboxState::failed);
    EXPECT_TRUE(restored->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*restored), "Chưa gửi được");
    advance(10'000, 1000);
    EXPECT_EQ(server.requests("POST", filesPath()).size(), 1);
}

TEST_F(VoiceSendTest, RetryModeRefusedBeforeWritingClearsTheMarkerAndGoesAgain)
{
    signIn();
    messages.voiceMissing = 405;
    // 521 first, then the real handler. This answer counts as a refusal before the message was
    // written, so no copy can exist: the marker set ahead of the request is removed and the send
    // retry goes on by itself. The entry stays in sending during that pause.
    server.on("POST", filesPath())
        .json(521, QJsonObject{{"error", "Máy chủ không trả lời."}})
        .handle([this](const RecordedRequest &r) { return messages.files(r); });
    const auto entry = sendRetried(clip());
    const QString held = VoiceRetryStore::heldKey(*entry);
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", filesPath()).size() == 1; }));
    settle();
    EXPECT_TRUE(wrote(held, "1"));
    EXPECT_FALSE(store.holds(held));
    EXPECT_EQ(entry->state, OutboxState::sending);
    advance(3'500);
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    // The second try went straight to the file message.
    EXPECT_EQ(server.requests("POST", voicePath()).size(), 1);
    const QList<RecordedRequest> files = server.requests("POST", filesPath());
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.last().part("client_id")->data, entry->clientId.toUtf8());
    EXPECT_FALSE(store.holds(held));
}

TEST_F(VoiceSendTest, RetryModeUploadProgressPushesTheWindow)
{
    signIn();
    StandInUploads uploads(server);
    messages.receiptFile = [&](const QString &id) { return uploads.fileOf(id); };
    offerStore();
    const QString reserve = QStringLiteral("/api/v1/people/%1/uploads").arg(kPerson);
    server.on("POST", reserve).stall(Reply::json(200, uploads.reserve(4000, "voice.m4a")));
    const qint64 startMs = clock.nowMs();
    const auto entry = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    EXPECT_EQ(voice()._s().voiceDeadlines.value(entry->clientId), startMs + 300'000);
    advance(25'000);
    // Set before the release: the upload runs on from there, and its receipt would otherwise reach
    // the normal handler and end the entry before the deadline is read.
    server.on("POST", voicePath()).stall(Reply::json(503, QJsonObject{{"error", "Máy chủ bận."}}));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // The window is 300 s from the last progress. The clock has stood still since the 25 s step,
    // so the new end is 25 s + 300 s after the start, the 325,000 ms of the next line.
    EXPECT_EQ(voice()._s().voiceDeadlines.value(entry->clientId), clock.nowMs() + 300'000);
    EXPECT_GE(voice()._s().voiceDeadlines.value(entry->clientId), startMs + 325'000);
    // The upload's resume record went with the entry.
    ASSERT_TRUE(entry->storeUpload);
    EXPECT_FALSE(entry->storeUpload->value("upload_id").toString().isEmpty());
}

TEST_F(VoiceSendTest, WakingVoiceRetriesEndsTheirPause)
{
    signIn();
    server.on("POST", voicePath()).reset().handle([this](const RecordedRequest &r) { return messages.voice(r); });
    const auto entry = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] {
        return voice()._s().voiceRetries.value(entry->clientId)
               && voice()._s().voiceRetries.value(entry->clientId)->pausing();
    }));
    EXPECT_EQ(server.requests("POST", voicePath()).size(), 1);
    // The clock is not moved from here on, so the second request can come only from the socket
    // signal that cut the pause short. With the send done, its retry and its deadline leave the
    // shared maps.
    emit state->origins().socketCameUp(QString());
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(messages.voices(), 1);
    EXPECT_TRUE(voice()._s().voiceRetries.isEmpty());
    EXPECT_TRUE(voice()._s().voiceDeadlines.isEmpty());
}

TEST_F(VoiceSendTest, ASuccessAfterTheWindowEndedShowsTheServersMessageOnce)
{
    signIn();
    openChat(kBot);
    // Busy answers use up the window until the last try, whose file message is answered late.
    Route &voiceRoute = server.on("POST", "/api/v1/chats/5/voice");
    // Seven busy answers and then a 404 make the eighth try the one that finds no voice endpoint
    // and turns to the file message. That request is stalled, so its answer, message 900, can come
    // after the retry window has closed.
    for (int i = 0; i < 7; ++i)
        voiceRoute.json(503, QJsonObject{{"error", "Máy chủ bận."}});
    voiceRoute.raw(404, QByteArray());
    QJsonObject made = historyMessage(kBot, 900);
    made.insert("sender", "user");
    made.insert("file", QJsonObject{{"id", "f900"}, {"name", "voice.m4a"}, {"mime", "audio/mp4"}, {"size", 4000}});
    server.on("POST", "/api/v1/chats/5/files").stall(Reply::json(200, QJsonObject{{"messages", QJsonArray{made}}}));
    const qint64 t0 = clock.nowMs();
    const auto entry = await(voice().sendVoiceClip(kBot, clip(), std::nullopt, true));
    ASSERT_TRUE(spinUntil([&] { return voiceRequests(kBot).size() == 1; }));
    for (qint64 waited = 0; waited < 300'000 && voiceRequests(kBot).size() < 8; waited += 250)
        advance(250);
    ASSERT_EQ(voiceRequests(kBot).size(), 8);
    // The fallback reads the clip before it writes: wait for it without moving the clock.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 30'000));
    EXPECT_LT(clock.nowMs() - t0, 300'000);
    // Runs the clock over the end of the 300 s window while the file request is still open. The
    // entry fails and asks for the user, although the server may yet answer.
    for (qint64 waited = 0; waited < 20'000 && entry->state == OutboxState::sending; waited += 250)
        advance(250);
    EXPECT_EQ(entry->state, OutboxState::failed);
    EXPECT_TRUE(entry->needsUser);
    // The late answer overrules that failure: the entry is finished, the pending row goes, message
    // 900 shows once and the held marker is removed, so nothing is left that would send a second
    // copy.
    server.release();
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    settle();
    EXPECT_TRUE(entry->finished);
    EXPECT_TRUE(voicesIn(kBot, true).isEmpty());
    int shown = 0;
    for (const ChatMessage &m : window(kBot))
        shown += m.id == 900;
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(spinUntil([&] { return !store.holds(VoiceRetryStore::heldKey(*entry)); }));
}

TEST_F(VoiceSendTest, TheLiveEchoEndsTheEntryAndIsTheRowShown)
{
    // With echoes on, the message comes twice, in the answer and over the live socket. The socket
    // is awaited before the send so that the echo has a way in. The window must still show one
    // row, and the staged record that stood for the clip must be gone.
    messages.echoes = &sync;
    signIn();
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    openChat(kBot);
    const auto entry = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    settle();
    EXPECT_TRUE(voicesIn(kBot, true).isEmpty());
    EXPECT_EQ(voicesIn(kBot, false).size(), 1);
    EXPECT_TRUE(sends()._s().stagedVoices.isEmpty());
}

TEST_F(VoiceSendTest, SignOutMidUploadThenSignInSendsItOnce)
{
    signIn();
    const QString path = "/api/v1/chats/5/voice";
    // The held answer is 503, so the server made no message. Signing out empties the queue in
    // memory, and the late answer after it must neither revive the entry nor start a retry, while
    // the stored entry waits in the outbox.
    server.on("POST", path).stall(Reply::json(503, QJsonObject{{"error", "Máy chủ bận."}}));
    const auto entry = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    await(state->session().signOut());
    server.release();
    settle();
    EXPECT_TRUE(queueEmpty());
    EXPECT_EQ(messages.voices(), 0);

    server.replace("POST", path).handle([this](const RecordedRequest &r) { return messages.voice(r); });
    signIn();
    ASSERT_TRUE(spinUntil([&] { return messages.voices() == 1 && queueEmpty(); }));
    settle();
    EXPECT_EQ(messages.voices(), 1);
    const QList<RecordedRequest> requests = server.requests("POST", path);
    EXPECT_EQ(requests.last().part("client_id")->data, entry->clientId.toUtf8());
}

TEST_F(VoiceSendTest, AGoneReplyLeavesThePendingRow)
{
    signIn();
    openChat(kBot);
    server.on("POST", "/api/v1/chats/5/voice")
        .json(400, QJsonObject{{"error", "Tin được trả lời không còn."}, {"code", "reply_not_found"}});
    // Reply 2 is refused as gone. The entry drops replyTo as it fails, so the row loses its reply
    // as well, and needsUser leaves the next step to the user.
    const auto entry = send(kBot, clip(), 2);
    // The composer holding the reply hears of the failed entry through the queue's signal.
    bool told = false;
    // The state is read inside the signal, so told becomes true only when the entry has failed
    // before queueChanged is emitted; a signal sent ahead of the change would not count.
    QObject::connect(&state->voice(), &VoiceState::queueChanged, state.get(),
                     [&] { told = told || entry->state == OutboxState::failed; });
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    settle();
    EXPECT_TRUE(told);
    EXPECT_TRUE(entry->needsUser);
    EXPECT_FALSE(entry->replyTo);
    EXPECT_EQ(voiceOutboxProblem(*entry), "Tin được trả lời không còn.");
    const QList<ChatMessage> pending = voicesIn(kBot, true);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_FALSE(pending[0].reply);
}

TEST_F(VoiceSendTest, AccountDeletionLeavesNoClipOrMarker)
{
    signIn();
    const QString path = "/api/v1/people/3000/voice";
    server.on("POST", path).stall(Reply::json(503, QJsonObject{{"error", "Máy chủ bận."}}));
    const RecordedClip recorded = clip();
    const auto entry = await(voice().sendVoiceClip(kPerson, recorded, std::nullopt, true));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    const QString marker = VoiceRetryStore::retryModeKey(*entry);
    EXPECT_TRUE(wrote(marker, "1"));

    server.on("DELETE", "/api/v1/account").json(200, QJsonObject{});
    await(state->accounts().deleteAccount("pw"));
    // The stalled 503 comes back after the account is gone; it must not restore the clip, its
    // outbox entry or its marker. A plain sign-out differs: there the outbox keeps the clip for
    // the next sign-in.
    server.release();
    settle();
    EXPECT_TRUE(queueEmpty());
    EXPECT_TRUE(await(voice().voiceOutbox().load()).isEmpty());
    EXPECT_FALSE(QFile::exists(recorded.path));
    EXPECT_FALSE(store.holds(marker));
}

// ---- Unsent voice messages: discard with its undo, the user's retry ----

TEST_F(VoiceSendTest, AWaitingVoiceGoesWithAnUndoThatBringsItBackInOrderWhileASendingOneStays)
{
    signIn();
    openChat(kBot);
    // Each answer is held until release(), which keeps the first clip on the wire. The second then
    // waits behind it in the same chat, so there is one row that is being sent and one that is
    // not.
    server.on("POST", "/api/v1/chats/5/voice")
        .handle([this](const RecordedRequest &r) { return messages.voice(r); }, Fault::StallBeforeHeaders);
    const auto first = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    const auto second = send(kBot, clip());
    settle();
    const QList<ChatMessage> pending = voicesIn(kBot, true);
    ASSERT_EQ(pending.size(), 2);
    const ChatMessage sending = voice().outboxFor(pending[0]) == first ? pending[0] : pending[1];
    const ChatMessage waiting = voice().outboxFor(pending[0]) == second ? pending[0] : pending[1];

    // A plain send on the wire may not go; the waiting one may.
    EXPECT_FALSE(voice().canDiscardVoice(sending));
    EXPECT_FALSE(voice().discardVoice(sending));
    EXPECT_TRUE(voice().canDiscardVoice(waiting));
    EXPECT_EQ(voice().discardVoice(waiting), second);
    EXPECT_EQ(voicesIn(kBot, true).size(), 1);

    // 4 s is still inside the undo window and 5.5 s, further down, is past it. The clip that comes
    // back keeps its place: it is sent after the first one, under its own client id.
    advance(4'000);
    await(voice().undoDiscardVoice(second));
    EXPECT_EQ(voicesIn(kBot, true).size(), 2);
    ASSERT_TRUE(drainStalled());
    const QList<RecordedRequest> sent = voiceRequests(kBot);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].part("client_id")->data, first->clientId.toUtf8());
    EXPECT_EQ(sent[1].part("client_id")->data, second->clientId.toUtf8());

    // Past the window an undo finds nothing.
    const auto third = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    const auto fourth = send(kBot, clip());
    settle();
    for (const ChatMessage &m : voicesIn(kBot, true))
        if (voice().outboxFor(m) == fourth)
            EXPECT_TRUE(voice().discardVoice(m));
    advance(5'500);
    await(voice().undoDiscardVoice(fourth));
    ASSERT_TRUE(drainStalled());
    ASSERT_EQ(voiceRequests(kBot).size(), 3);
    EXPECT_EQ(voiceRequests(kBot).last().part("client_id")->data, third->clientId.toUtf8());
}

TEST_F(VoiceSendTest, AnUploadUnderItsSendRetryCanGoButNotAFallbackThatMayBeWriting)
{
    signIn();
    server.on("POST", voicePath()).stall();
    const auto uploading = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    ASSERT_EQ(voicesIn(kPerson, true).size(), 1);
    const ChatMessage row = voicesIn(kPerson, true)[0];
    EXPECT_TRUE(voice().voiceRetryActive(row));
    EXPECT_TRUE(voice().canDiscardVoice(row));
    // The pointer is taken before the discard, as the map may have dropped the retry by the time
    // cancelled() is asked.
    const std::shared_ptr<SendRetry> retry = voice()._s().voiceRetries.value(uploading->clientId);
    ASSERT_TRUE(retry);
    EXPECT_EQ(voice().discardVoice(row), uploading);
    EXPECT_TRUE(retry->cancelled());
    EXPECT_TRUE(voicesIn(kPerson, true).isEmpty());
    server.release();
    advance(6'000);
    settle();
    EXPECT_EQ(messages.voices(), 0);

    // Now the clip is on the file road, with its request open. The server may be making the
    // message at this moment, so taking the row away could leave a message the user believes
    // discarded; canDiscardVoice() says no and the row stays. voiceWrites is where such writes are
    // noted.
    messages.voiceMissing = 404;
    server.replace("POST", voicePath()).handle([this](const RecordedRequest &r) { return messages.voice(r); });
    server.on("POST", filesPath()).stall();
    const auto writing = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", filesPath()).size() == 1; }));
    settle();
    ASSERT_TRUE(voice()._s().voiceWrites.contains(writing->clientId));
    const ChatMessage written = voicesIn(kPerson, true).value(0);
    EXPECT_FALSE(voice().canDiscardVoice(written));
    EXPECT_FALSE(voice().discardVoice(written));
    EXPECT_EQ(voicesIn(kPerson, true).size(), 1);
}

TEST_F(VoiceSendTest, AnUndoneDiscardOfAnEntryThatNeededTheUserComesBackFailedAndItsRetrySendsIt)
{
    signIn();
    messages.voiceMissing = 404;
    server.on("POST", filesPath()).reset();
    const auto entry = sendRetried(clip());
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    settle();
    ASSERT_TRUE(entry->needsUser);
    const ChatMessage row = voicesIn(kPerson, true).value(0);
    EXPECT_FALSE(voice().voiceRetryActive(row));
    // The entry needed the user before it was discarded, and an undo must not turn into a send: it
    // comes back failed, and the count of file requests stays at one.
    ASSERT_EQ(voice().discardVoice(row), entry);
    await(voice().undoDiscardVoice(entry));
    settle();
    const auto back = voice().voiceQueue().byClientId(entry->clientId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, OutboxState::failed);
    EXPECT_TRUE(back->needsUser);
    EXPECT_EQ(voiceOutboxProblem(*back), "Chưa gửi được");
    EXPECT_EQ(server.requests("POST", filesPath()).size(), 1);

    // The user's retry releases the held marker and sends it.
    server.replace("POST", filesPath()).handle([this](const RecordedRequest &r) { return messages.files(r); });
    await(voice().retryVoice(voicesIn(kPerson, true).value(0)));
    ASSERT_TRUE(spinUntil([&] { return queueEmpty(); }));
    EXPECT_EQ(server.requests("POST", filesPath()).size(), 2);
    EXPECT_FALSE(store.holds(VoiceRetryStore::heldKey(*entry)));
}

TEST_F(VoiceSendTest, RetryingAGroupVoiceWithoutGroupFilesOnlySaysWhy)
{
    signIn();
    const OutboxEntry stored = putStored("00112233aabbccee", kGroup);
    voice().voiceQueue().signedOut();
    await(voice().voiceQueue().restore(state->user()->id));
    settle();
    QStringList notices;
    QObject::connect(state.get(), &AppState::notices, [&](const QString &text) { notices << text; });
    await(voice().retryVoice(voicesIn(kGroup, true).value(0)));
    settle();
    EXPECT_EQ(notices, QStringList{"Nhóm chưa gửi được ảnh, video hay tệp."});
    EXPECT_EQ(voice().voiceQueue().byClientId(stored.clientId)->state, OutboxState::failed);
    EXPECT_TRUE(server.requests("POST", "/api/v1/groups/7/voice").isEmpty());
}

// ---- Outages: a clip that is still trying holds its chat's later sends ----

TEST_F(VoiceSendTest, AClipInItsPauseHoldsTheChatsLaterSendsAndTheNetworkBackSendsItFirst)
{
    signIn();
    openChat(kBot);
    const QString path = "/api/v1/chats/5/voice";
    server.on("POST", path).json(503, QJsonObject{{"error", "Máy chủ bận."}});
    const auto entry = send(kBot, clip());
    ASSERT_TRUE(spinUntil([&] { return entry->state == OutboxState::failed; }));
    // A text typed during the clip's pause waits behind it, through the next failure too.
    const auto text = started(sends().send(kBot, QStringLiteral("sau tin thoại")));
    advance(3'500);
    // The text has sent no request although the clip has failed twice. Failed without needsUser
    // means the clip is in a pause and will go again, so it keeps its place ahead of the text.
    ASSERT_EQ(voiceRequests(kBot).size(), 2);
    EXPECT_EQ(entry->state, OutboxState::failed);
    EXPECT_FALSE(entry->needsUser);
    EXPECT_EQ(requests("POST", textPath(kBot)), 0);
    EXPECT_FALSE(text->done);

    // The network is back: the clip goes at once, not after its 10 s pause, and then the text.
    server.replace("POST", path).handle([this](const RecordedRequest &r) { return messages.voice(r); });
    // Down and then up, as the return of the network is what ends the pause. The clock does not
    // move, so the third try cannot be due to the 10 s running out. The order below is two refused
    // tries, the clip that got through, and then the text.
    state->origins()._networkEvent(false);
    state->origins()._networkEvent(true);
    ASSERT_TRUE(spinUntil([&] { return queueEmpty() && text->done; }));
    EXPECT_FALSE(text->error);
    QStringList order;
    for (const RecordedRequest &r : server.requests())
        if (r.method == "POST" && (r.path == path || r.path == textPath(kBot)))
            order << r.path;
    EXPECT_EQ(order, QStringList({path, path, path, textPath(kBot)}));
}

TEST_F(VoiceSendTest, WithTheApiBackBeforeItsLimitAClipLeavesWithinSecondsAndBeforeTheAlbumSentAfterIt)
{
    signIn();
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    StandInUploads uploads(server);
    messages.receiptFile = [&](const QString &id) { return uploads.fileOf(id); };
    offerStore();
    openChat(kBot);
    advance(31'000, 1'000); // the socket's link has held: its next one after a loss is a reconnection
    // The API refuses every connection; the upload host still answers.
    server.refuse(true);
    const auto entry = await(voice().sendVoiceClip(kBot, clip(21'000), std::nullopt, true));
    advance(20'000, 1'000);
    const auto picture = [](const char *name) {
        return std::make_shared<IncomingFile>(QString::fromLatin1(name), QByteArray(600, 'p'), "image/png");
    };
    const auto album = started(
        sends().sendFiles(kBot, {picture("a.png"), picture("b.png")}, QString(), std::nullopt, true));
    // After 20 s and another 100 s the clip has been trying for 120 s, well inside the 300 s retry
    // window, and is therefore still sending. The album was sent after it to the same chat and has
    // to wait.
    advance(100'000, 1'000);
    EXPECT_EQ(entry->state, OutboxState::sending);

    server.refuse(false);
    qint64 waited = 0;
    // Waits up to 60 s for the socket to reconnect by its own timing. The 5 s for the clip are
    // counted from that moment and not from the end of the refusal.
    while (!state->origins().socketUp() && waited < 60'000) {
        advance(250);
        waited += 250;
    }
    ASSERT_TRUE(state->origins().socketUp());
    const qint64 back = clock.nowMs();
    while (!queueEmpty() && clock.nowMs() - back < 5'000)
        advance(250);
    ASSERT_TRUE(queueEmpty()) << "still unsent 5 s after the connection came back";
    ASSERT_TRUE(spinUntil([&] { return album->done; }));
    settle();
    // The server made the clip's message before the album's.
    qint64 voiceId = -1;
    QList<qint64> albumIds;
    for (const ChatMessage &m : window(kBot)) {
        if (m.pending || !m.file)
            continue;
        if (m.file->isVoice())
            voiceId = m.id;
        else
            albumIds << m.id;
    }
    // -1 stands for no voice row found, so this stops the test before the comparison could pass
    // for lack of a clip. A lower id means the server made that message earlier, which is how the
    // clip is shown to come first.
    ASSERT_GT(voiceId, 0);
    ASSERT_EQ(albumIds.size(), 2);
    for (const qint64 id : albumIds)
        EXPECT_LT(voiceId, id);
}

TEST_F(VoiceSendTest, AnUploadThatOutlivesItsAttemptLimitWaitsForTheUser)
{
    signIn();
    StandInUploads uploads(server);
    uploads.chunk = 1000;
    messages.receiptFile = [&](const QString &id) { return uploads.fileOf(id); };
    offerStore();
    for (int put = 0; put < 4; ++put)
        uploads.stallPut(put);
    // A 4,000-byte clip of two seconds has 62 s, and 300 s more in retry mode; its steps creep in
    // 45 s apart, each pushing its retry window, and then the API refuses its receipt.
    const auto entry = await(voice().sendVoiceClip(kBot, clip(), std::nullopt, true));
    const qint64 start = clock.nowMs();
    // Four steps of 45 s end 180 s after the start. The last progress moves the retry window to
    // 180 + 300 = 480 s, but the attempt limit of 62 + 300 = 362 s stands, and it is the limit
    // that must end the entry.
    for (int put = 0; put < 4; ++put) {
        ASSERT_TRUE(spinUntil([&] { return uploads.puts() == put + 1; })) << put;
        for (int second = 0; second < 45; ++second) {
            clock.advance(1'000); // a step held on the upload host is no request to wait for
            settle();
        }
        if (put == 3)
            server.refuse(true);
        uploads.release();
    }
    // Bounded by 480 s, so a clip that followed its pushed window would leave the loop late and
    // fail the check against 400 s.
    while (!(entry->state == OutboxState::failed && entry->needsUser) && clock.nowMs() - start < 480'000)
        advance(1'000, 1'000);
    EXPECT_EQ(entry->state, OutboxState::failed);
    ASSERT_TRUE(entry->needsUser);
    // At its limit, 362 s from its turn, long before the 480 s its progress pushed the window to.
    EXPECT_GE(clock.nowMs() - start, 362'000);
    EXPECT_LT(clock.nowMs() - start, 400'000);
    EXPECT_EQ(voiceOutboxProblem(*entry), "Chưa gửi được");
    EXPECT_TRUE(spinUntil([&] { return store.value(VoiceRetryStore::heldKey(*entry)).value_or(QString()) == "1"; }));
    // It waits for the user: no attempt of its own, with the API back too.
    server.refuse(false);
    const int reservations = uploads.reservations();
    advance(120'000, 1'000);
    EXPECT_EQ(entry->state, OutboxState::failed);
    EXPECT_EQ(uploads.reservations(), reservations);
    EXPECT_EQ(messages.voices(), 0);
}

} // namespace
} // namespace doz::test
