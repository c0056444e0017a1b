// The voice queue with scripted uploads and look-ups, the memory outbox and the manual clock: order
// within a chat, failure classes and back-off, time limits and late deliveries, the look-up of an
// old entry, echoes, the bin with its undo, and sign-out, account erasure and close.

#include "voice/voice_queue.h"

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "engine/clock.h"
#include "models/chat_message.h"
#include "support/test_helpers.h"
#include "voice/voice_recorder.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace doz {
namespace voice_queue_test {

using test::await;

using Outcome = SharedOutcome<ChatMessage>;
using LookupOutcome = SharedOutcome<std::optional<ChatMessage>>;

// Takes its share of the outcome by value, so the coroutine's frame keeps it alive while it waits,
// even if the Upload is gone by then.
QCoro::Task<ChatMessage> uploadOf(std::shared_ptr<Outcome> outcome)
{
    co_return co_await Outcome::wait(outcome);
}

QCoro::Task<std::optional<ChatMessage>> lookupOf(std::shared_ptr<LookupOutcome> outcome)
{
    co_return co_await LookupOutcome::wait(outcome);
}

// One upload the test answers. Like the real upload, a fired cut ends it with an abort unless the
// test says the server answers anyway.
struct Upload {
    std::shared_ptr<OutboxEntry> entry;
    AbortSignal cut;
    // Shared between the test, which settles it, and the task the queue awaits. It is settled
    // once: whichever comes first, answer or cut, counts.
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    AbortSignal::Subscription onCut;
    // A deaf upload stays open after its cut, so a test can still deliver an answer to an attempt
    // the queue has given up.
    bool deaf = false;

    void succeed(qint64 id)
    {
        // An upload may already have been ended by its cut; answering it again is then a no-op.
        if (outcome->done())
            return;
        ChatMessage message;
        message.id = id;
        message.botId = entry->chat;
        outcome->succeed(message);
    }
    template<typename E>
    void fail(E error)
    {
        // make_exception_ptr keeps the type E seen here, so callers pass the concrete error, such
        // as an ApiException, for the queue to recognise.
        if (!outcome->done())
            outcome->fail(std::make_exception_ptr(error));
    }
};

// Plays the app's side for the queue: every call is written into a list or counter, and each
// upload or look-up stays open until the test answers it. Nothing finishes on its own except an
// upload that listens to its cut.
class ScriptedHooks final : public VoiceQueueHooks {
public:
    QList<std::shared_ptr<Upload>> uploads;
    QList<std::shared_ptr<LookupOutcome>> lookups;
    QStringList staged, unstaged, deliveredIds;
    QList<std::optional<qint64>> deliveredMessages;
    int changes = 0;
    qint64 limit = 100'000;
    bool deafUploads = false;

    // A plain function that returns a coroutine's task, so the upload is listed as soon as the
    // queue makes the call and tests can look at it straight after add.
    QCoro::Task<ChatMessage> send(std::shared_ptr<OutboxEntry> entry, AbortSignal cut) override
    {
        auto upload = std::make_shared<Upload>();
        upload->entry = entry;
        upload->cut = cut;
        upload->deaf = deafUploads;
        // A raw pointer on purpose: the upload holds the subscription, so a shared pointer in the
        // handler would make it keep itself alive.
        Upload *raw = upload.get();
        upload->onCut = cut.subscribe([raw] {
            if (!raw->deaf)
                raw->fail(TransportError::aborted());
        });
        uploads.append(upload);
        return uploadOf(upload->outcome);
    }
    // A look-up gets no cut signal. If the queue gives up waiting, the look-up simply stays
    // unanswered.
    QCoro::Task<std::optional<ChatMessage>> findSent(std::shared_ptr<OutboxEntry>) override
    {
        lookups.append(std::make_shared<LookupOutcome>());
        return lookupOf(lookups.last());
    }
    void stage(OutboxEntry &entry, bool) override { staged << entry.clientId; }
    void unstage(const OutboxEntry &entry) override { unstaged << entry.clientId; }
    void delivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message) override
    {
        deliveredIds << entry.clientId;
        // Empty when the queue ends an entry without having the message itself, as after an echo
        // or a message deleted on the server.
        deliveredMessages << (message ? std::optional<qint64>(message->id) : std::nullopt);
    }
    void changed() override { ++changes; }
    qint64 attemptLimit(const OutboxEntry &) override { return limit; }
    // While set, attempts wait here for their turn among the chat's other sends.
    std::shared_ptr<Gate> turnGate;
    QCoro::Task<> turn(std::shared_ptr<OutboxEntry>) override
    {
        // The local copy lives in the coroutine's frame, so the gate outlasts the wait even if the
        // test replaces the member meanwhile.
        if (const std::shared_ptr<Gate> gate = turnGate)
            co_await gate->wait();
    }

    // Uploads still waiting for an answer.
    QList<std::shared_ptr<Upload>> open() const
    {
        // Keeps the order of starting, so last() is the newest attempt still running. An upload
        // already cut is not in it, unless it is deaf.
        QList<std::shared_ptr<Upload>> out;
        for (const auto &upload : uploads) {
            if (!upload->outcome->done())
                out << upload;
        }
        return out;
    }
};

RecordedClip clipOf(const QString &path, int durationMs = 2000, QList<int> waveform = {1, 2, 3})
{
    return RecordedClip{path, durationMs, std::move(waveform), QStringLiteral("audio/mp4"), QStringLiteral("m4a")};
}

// firstTry is left unset, so after a restore the entry is sent directly instead of being looked up
// first.
OutboxEntry storedEntry(const QString &id, qint64 account, qint64 chat, qint64 seq)
{
    OutboxEntry entry;
    entry.clientId = id;
    entry.account = account;
    entry.chat = chat;
    entry.seq = seq;
    entry.durationMs = 1500;
    entry.waveform = {4, 5};
    entry.mime = QStringLiteral("audio/mp4");
    entry.ext = QStringLiteral("m4a");
    entry.at = QDateTime::fromMSecsSinceEpoch(1'699'000'000'000);
    entry.path = QStringLiteral("/clips/") + id + QStringLiteral(".m4a");
    return entry;
}

// Members are built in the order they are declared. The queue comes last because it takes the
// addresses of hooks and store, and for the same reason it is destroyed first.
class VoiceQueueTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    MemoryVoiceOutbox store;
    ScriptedHooks hooks;
    QStringList deletedClips;
    std::unique_ptr<VoiceQueue> queue = makeQueue();

    std::unique_ptr<VoiceQueue> makeQueue()
    {
        VoiceQueueSettings settings;
        // The clip is only noted, never touched on disk, so tests can use made-up paths. The body
        // has no wait in it and finishes within the call.
        settings.deleteClip = [this](QString path) -> QCoro::Task<> {
            deletedClips << path;
            co_return;
        };
        return std::make_unique<VoiceQueue>(&hooks, &store, std::move(settings));
    }

    // Every clip added here belongs to account 7, the number that the restore and erase tests
    // pass.
    VoiceQueue::EntryRef add(qint64 chat, const QString &path, int durationMs = 2000, QList<int> waveform = {1, 2, 3})
    {
        return await(queue->add(7, chat, clipOf(path, durationMs, std::move(waveform))));
    }

    QStringList storedIds()
    {
        QStringList ids;
        for (const OutboxEntry &entry : await(store.load()))
            ids << entry.clientId;
        return ids;
    }

    // Without a client id the queue has only chat, length and waveform to go by. The id 900 is
    // never among the delivered ones, which shows whether an echo's message is passed on.
    ChatMessage echoOf(qint64 chat, int durationMs, QList<int> waveform, std::optional<QString> clientId = {})
    {
        ChatMessage message;
        message.id = 900;
        message.botId = chat;
        message.clientId = clientId;
        ChatFile file;
        file.kind = QStringLiteral("voice");
        file.voice = VoiceInfo{};
        file.voice->durationMs = durationMs;
        file.voice->waveform = std::move(waveform);
        message.file = file;
        return message;
    }
};

TEST_F(VoiceQueueTest, SameMicrosecondGivesConsecutiveSeqAndClientIdsAreHex)
{
    const auto a = add(1, QStringLiteral("/a.m4a"));
    const auto b = add(2, QStringLiteral("/b.m4a"));
    // The manual clock stands still between the two adds, so both would get the same number. The
    // second takes the next one, which keeps their order clear after a restore.
    EXPECT_EQ(a->seq, clock.nowMs() * 1000);
    EXPECT_EQ(b->seq, a->seq + 1);
    EXPECT_EQ(a->clientId.size(), 16);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(a->clientId).hasMatch());
    EXPECT_NE(a->clientId, b->clientId);
    EXPECT_EQ(hooks.staged, (QStringList{a->clientId, b->clientId}));
    EXPECT_EQ(storedIds(), (QStringList{a->clientId, b->clientId}));
}

TEST_F(VoiceQueueTest, RestoreBringsBackTheAccountsEntriesInOrderOnce)
{
    for (const OutboxEntry &entry :
         {storedEntry(QStringLiteral("c"), 7, 5, 30), storedEntry(QStringLiteral("a"), 7, 5, 10),
          storedEntry(QStringLiteral("other"), 8, 5, 5), storedEntry(QStringLiteral("b"), 7, 6, 20),
          storedEntry(QStringLiteral("bin"), 7, 6, 25)})
        await(store.put(entry));
    // Stored as 30, 10, 5, 20 and 25; sorted by seq, and without the entry of account 8, that
    // gives a, b, bin, c.
    await(queue->restore(7));
    EXPECT_EQ(hooks.staged, (QStringList{"a", "b", "bin", "c"}));
    // Chat 5 starts with a, chat 6 with b: both chats send at once.
    ASSERT_EQ(hooks.uploads.size(), 2);
    EXPECT_EQ(hooks.uploads[0]->entry->clientId, "a");
    EXPECT_EQ(hooks.uploads[1]->entry->clientId, "b");

    // "bin" waits in the bin; a second restore doubles neither it nor the entries in memory.
    queue->signedOut();
    hooks.staged.clear();
    await(queue->restore(7));
    queue->discard(QStringLiteral("bin"), 5000);
    ASSERT_TRUE(queue->binned(QStringLiteral("bin")));
    hooks.staged.clear();
    // A binned record is still in the store while its window runs, so restore has to check the bin
    // as well as the live entries, or the discarded clip would come back.
    await(queue->restore(7));
    QStringList ids;
    for (const auto &entry : queue->entries())
        ids << entry->clientId;
    EXPECT_EQ(ids, (QStringList{"a", "b", "c"}));
    EXPECT_EQ(hooks.staged, (QStringList{"a", "b", "c"}));
}

TEST_F(VoiceQueueTest, OneChatSendsInOrderTwoChatsInParallel)
{
    const auto a = add(1, QStringLiteral("/a.m4a"));
    const auto b = add(1, QStringLiteral("/b.m4a"));
    const auto c = add(2, QStringLiteral("/c.m4a"));
    // The second clip of chat 1 waits behind the first, while chat 2 has its own line and starts
    // at once.
    ASSERT_EQ(hooks.uploads.size(), 2);
    EXPECT_EQ(hooks.uploads[0]->entry->clientId, a->clientId);
    EXPECT_EQ(hooks.uploads[1]->entry->clientId, c->clientId);
    EXPECT_TRUE(queue->running(1));

    // A fails for now: B still waits behind it, also at a kick.
    hooks.uploads[0]->fail(ApiException(503, QStringLiteral("busy")));
    EXPECT_EQ(a->state, OutboxState::failed);
    EXPECT_FALSE(a->needsUser);
    // A kick may not let a later clip overtake one that is still to be retried.
    queue->kick();
    EXPECT_EQ(hooks.uploads.size(), 2);
    EXPECT_EQ(b->state, OutboxState::waiting);

    // Retried at the back-off and refused for good: now B goes.
    clock.advance(3000);
    ASSERT_EQ(hooks.uploads.size(), 3);
    EXPECT_EQ(hooks.uploads[2]->entry->clientId, a->clientId);
    // A 403 needs the user, so this entry no longer holds up its chat and the next clip goes in
    // the same step.
    hooks.uploads[2]->fail(ApiException(403, QStringLiteral("Không được phép")));
    EXPECT_TRUE(a->needsUser);
    EXPECT_EQ(a->failureText, QStringLiteral("Không được phép"));
    EXPECT_EQ(voiceOutboxProblem(*a), QStringLiteral("Không được phép"));
    ASSERT_EQ(hooks.uploads.size(), 4);
    EXPECT_EQ(hooks.uploads[3]->entry->clientId, b->clientId);

    hooks.uploads[3]->succeed(11);
    // The clip of chat 2 started earlier but is answered last; deliveries are listed in the order
    // of the answers.
    hooks.uploads[1]->succeed(12);
    EXPECT_EQ(hooks.deliveredIds, (QStringList{b->clientId, c->clientId}));
    EXPECT_EQ(deletedClips, (QStringList{"/b.m4a", "/c.m4a"}));
    // The refused entry keeps its record and its clip, since the user may still retry it.
    EXPECT_EQ(storedIds(), QStringList{a->clientId});
    EXPECT_FALSE(queue->running(1));
    EXPECT_FALSE(queue->running(2));
}

// One way for an attempt to fail, and whether the queue tries again by itself or leaves the entry
// to the user.
struct FailureCase {
    const char *name;
    std::function<void(Upload &)> fail;
    bool retried;
};

TEST_F(VoiceQueueTest, FailureTable)
{
    // The copied code pointer outlives this helper because callers pass string literals.
    const auto api = [](int status, const char *code = "") {
        return [=](Upload &upload) {
            upload.fail(ApiException(status, QStringLiteral("server says"), QLatin1String(code)));
        };
    };
    // The line isn't drawn at 4xx: 401, 408, 421, 425 and 429 are retried like server and
    // transport errors, while 400, 403, 404 and 413 wait for the user. An unreadable file counts
    // as retryable too.
    const QList<FailureCase> cases = {
        {"0", api(0), true},
        {"401", api(401), true},
        {"408", api(408), true},
        {"421", api(421), true},
        {"425", api(425), true},
        {"429", api(429), true},
        {"500", api(500), true},
        {"503", api(503), true},
        {"transport", [](Upload &u) { u.fail(TransportError(QNetworkReply::RemoteHostClosedError, "closed")); }, true},
        {"file", [](Upload &u) { u.fail(std::runtime_error("voice clips: unreadable (/a.m4a)")); }, true},
        {"400", api(400), false},
        {"403", api(403), false},
        {"404", api(404), false},
        {"413", api(413), false},
    };
    for (const FailureCase &failure : cases) {
        SCOPED_TRACE(failure.name);
        const auto entry = add(1, QStringLiteral("/x.m4a"));
        ASSERT_FALSE(hooks.open().isEmpty());
        failure.fail(*hooks.open().last());
        EXPECT_EQ(entry->state, OutboxState::failed);
        EXPECT_EQ(entry->needsUser, !failure.retried);
        // The server's words are kept only for a refusal. A retried failure has no text of its own
        // and is shown with the general wording below.
        EXPECT_EQ(entry->failureText, failure.retried ? QString() : QStringLiteral("server says"));
        EXPECT_EQ(queue->backoffPending(), failure.retried);
        EXPECT_EQ(voiceOutboxProblem(*entry),
                  failure.retried ? QStringLiteral("Chưa gửi được") : QStringLiteral("server says"));
        // Removing the entry and letting two minutes pass clears any running back-off, so each
        // case starts with an empty queue.
        queue->discard(entry->clientId, 0);
        clock.advance(120'000);
    }

    // The time-out of an attempt is retried like the rest.
    hooks.limit = 1000;
    const auto slow = add(1, QStringLiteral("/slow.m4a"));
    clock.advance(1000);
    EXPECT_EQ(slow->state, OutboxState::failed);
    EXPECT_FALSE(slow->needsUser);
}

TEST_F(VoiceQueueTest, ReplyNotFoundDropsTheReplyAndMessageDeletedEndsQuietly)
{
    // The 55 is the message replied to.
    const auto entry = await(queue->add(7, 1, clipOf(QStringLiteral("/r.m4a")), VoiceAddOptions{false, 55, false}));
    hooks.open().last()->fail(
        ApiException(400, QStringLiteral("Tin được trả lời đã mất"), QStringLiteral("reply_not_found")));
    EXPECT_TRUE(entry->needsUser);
    EXPECT_EQ(entry->failureCode, QStringLiteral("reply_not_found"));
    // The reply is dropped both in memory and in the saved record; otherwise a retry, or a restore
    // after a restart, would fail on the same missing message.
    EXPECT_FALSE(entry->replyTo);
    const QList<OutboxEntry> saved = await(store.load());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_FALSE(saved[0].replyTo);

    queue->retry(entry->clientId);
    // The server no longer has the message because it was deleted there. Sending again would be
    // pointless, so the entry ends like a delivery, only without a message.
    hooks.open().last()->fail(ApiException(410, QStringLiteral("gone"), QStringLiteral("message_deleted")));
    EXPECT_TRUE(queue->entries().isEmpty());
    EXPECT_EQ(hooks.deliveredIds, QStringList{entry->clientId});
    EXPECT_EQ(hooks.deliveredMessages, (QList<std::optional<qint64>>{std::nullopt}));
    EXPECT_TRUE(storedIds().isEmpty());
    EXPECT_EQ(deletedClips, QStringList{"/r.m4a"});
}

TEST_F(VoiceQueueTest, BackoffGrowsAndADeliveryResetsIt)
{
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    // Each wait is checked from both sides: one millisecond before it ends nothing has started, at
    // its end exactly one new attempt has. The last step repeats to show that 60 seconds is the
    // ceiling.
    for (const qint64 pause : {3000, 10000, 30000, 60000, 60000}) {
        SCOPED_TRACE(pause);
        const int tries = hooks.uploads.size();
        hooks.open().last()->fail(ApiException(503, {}));
        clock.advance(pause - 1);
        EXPECT_EQ(hooks.uploads.size(), tries);
        clock.advance(1);
        EXPECT_EQ(hooks.uploads.size(), tries + 1);
    }
    hooks.open().last()->succeed(5);
    EXPECT_TRUE(entry->finished);

    add(1, QStringLiteral("/b.m4a"));
    const int tries = hooks.uploads.size();
    hooks.open().last()->fail(ApiException(0, {}));
    // Three seconds is the first step again; without the reset this retry would come only after
    // sixty.
    clock.advance(3000);
    EXPECT_EQ(hooks.uploads.size(), tries + 1);
}

TEST_F(VoiceQueueTest, TimeLimitCutsTheUploadAndALateMessageStillEndsItOnce)
{
    hooks.limit = 180'000;
    // The uploads ignore their cut, so the first can still succeed after the queue has given it
    // up.
    hooks.deafUploads = true;
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    const auto first = hooks.open().last();
    clock.advance(179'999);
    EXPECT_FALSE(first->cut.fired());
    clock.advance(1);
    EXPECT_TRUE(first->cut.fired());
    EXPECT_EQ(entry->state, OutboxState::failed);
    EXPECT_FALSE(entry->needsUser);

    // The retry runs; the first upload's late answer ends the entry, the retry's failure then counts
    // for nothing.
    clock.advance(3000);
    const auto second = hooks.open().last();
    ASSERT_NE(second, first);
    // The server had taken the first upload after all. Its answer finishes the entry and cuts the
    // retry, which would otherwise send the clip twice.
    first->succeed(77);
    EXPECT_TRUE(entry->finished);
    EXPECT_TRUE(second->cut.fired());
    // The retry is deaf and therefore still open. Its failure must not bring the finished entry
    // back or start a back-off.
    second->fail(ApiException(500, {}));
    EXPECT_EQ(hooks.deliveredIds, QStringList{entry->clientId});
    EXPECT_EQ(hooks.deliveredMessages, (QList<std::optional<qint64>>{77}));
    EXPECT_EQ(deletedClips, QStringList{"/a.m4a"});
    EXPECT_FALSE(queue->backoffPending());
}

TEST_F(VoiceQueueTest, TheTimeLimitRunsFromTheEntrysTurnNotWhileItWaitsForIt)
{
    hooks.limit = 180'000;
    hooks.deafUploads = true;
    hooks.turnGate = std::make_shared<Gate>();
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    // The chat's earlier sends take ten minutes: the clip waits for its turn, sending, and is not cut.
    ASSERT_EQ(hooks.open().size(), 1);
    const auto upload = hooks.open().last();
    // Ten minutes is well beyond the three-minute limit, so a limit counted from add would have
    // cut the clip here.
    clock.advance(600'000);
    EXPECT_EQ(entry->state, OutboxState::sending);
    EXPECT_FALSE(upload->cut.fired());
    // The limit starts now: it holds for 179,999 ms and cuts at 180,000.
    hooks.turnGate->open();
    clock.advance(179'999);
    EXPECT_FALSE(upload->cut.fired());
    clock.advance(1);
    EXPECT_TRUE(upload->cut.fired());
    EXPECT_EQ(entry->state, OutboxState::failed);
    // The deaf upload ends at last, as every real one does; its failure changes nothing.
    upload->fail(ApiException(500, {}));
    EXPECT_EQ(entry->state, OutboxState::failed);
}

TEST_F(VoiceQueueTest, AlateFailureOfAGivenUpUploadIsIgnored)
{
    hooks.limit = 1000;
    hooks.deafUploads = true;
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    const auto first = hooks.open().last();
    clock.advance(1000);
    const int changes = hooks.changes;
    // A 400 on a live attempt would hand the entry to the user. From one already given up it
    // changes no state and calls no changed().
    first->fail(ApiException(400, QStringLiteral("bad")));
    EXPECT_FALSE(entry->needsUser);
    EXPECT_EQ(hooks.changes, changes);
}

// In milliseconds: a 30-second clip of 240,000 bytes gets three minutes, a ten-second clip with no
// size set gets 100 seconds.
TEST(VoiceQueuePatience, GrowsWithTheClip)
{
    OutboxEntry sized;
    sized.durationMs = 30'000;
    sized.sizeBytes = 240'000;
    EXPECT_EQ(VoiceQueue::uploadPatience(sized), 180'000);
    OutboxEntry unsized;
    unsized.durationMs = 10'000;
    EXPECT_EQ(VoiceQueue::uploadPatience(unsized), 100'000);
}

TEST_F(VoiceQueueTest, AnOldEntryIsLookedUpBeforeItIsSentAgain)
{
    OutboxEntry old = storedEntry(QStringLiteral("old"), 7, 3, 1);
    // A first try nine minutes ago may have reached the server without its answer coming back, so
    // the queue asks before it sends the clip again.
    old.firstTry = clock.now().addSecs(-9 * 60);
    await(store.put(old));
    await(queue->restore(7));
    ASSERT_EQ(hooks.lookups.size(), 1);
    EXPECT_TRUE(hooks.uploads.isEmpty());
    ChatMessage copy;
    copy.id = 41;
    hooks.lookups[0]->succeed(copy);
    EXPECT_TRUE(hooks.uploads.isEmpty());
    // The message found is passed on just like the answer to an upload, and the record goes.
    EXPECT_EQ(hooks.deliveredMessages, (QList<std::optional<qint64>>{41}));
    EXPECT_TRUE(storedIds().isEmpty());

    // Nothing found: sent as usual. A failed look-up is a failed attempt, classified as any.
    OutboxEntry second = storedEntry(QStringLiteral("second"), 7, 3, 2);
    second.firstTry = clock.now().addSecs(-600);
    // A chat of its own, so this look-up doesn't wait behind the one in chat 3 and both are open
    // together.
    OutboxEntry third = storedEntry(QStringLiteral("third"), 7, 4, 3);
    third.firstTry = clock.now().addSecs(-600);
    await(store.put(second));
    await(store.put(third));
    queue->signedOut();
    await(queue->restore(7));
    ASSERT_EQ(hooks.lookups.size(), 3);
    hooks.lookups[1]->succeed(std::nullopt);
    ASSERT_EQ(hooks.uploads.size(), 1);
    EXPECT_EQ(hooks.uploads[0]->entry->clientId, "second");
    // A 404 here is treated as it would be for an upload: the entry goes to the user, and nothing
    // is sent on the strength of a failed look-up.
    hooks.lookups[2]->fail(std::make_exception_ptr(ApiException(404, QStringLiteral("không có"))));
    const auto failed = queue->byClientId(QStringLiteral("third"));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->needsUser);
    EXPECT_EQ(hooks.uploads.size(), 1);

    // A look-up that never answers runs out at its own limit.
    OutboxEntry fourth = storedEntry(QStringLiteral("fourth"), 7, 8, 4);
    fourth.firstTry = clock.now().addSecs(-600);
    await(store.put(fourth));
    await(queue->restore(7));
    clock.advance(320'000);
    const auto timedOut = queue->byClientId(QStringLiteral("fourth"));
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->state, OutboxState::failed);
    EXPECT_FALSE(timedOut->needsUser);
}

TEST_F(VoiceQueueTest, EchoEndsASendingEntryByContent)
{
    const auto sending = add(1, QStringLiteral("/a.m4a"), 2000, {1, 2, 3});
    // Waiting behind the first and never tried: an echo of its length is not its.
    const auto waiting = add(1, QStringLiteral("/b.m4a"), 3000, {});
    // The length fits the second clip, but that one has never been tried, so the echo must come
    // from somewhere else.
    EXPECT_FALSE(queue->echoed(echoOf(1, 3000, {9, 9})));
    // Each of the next three differs in one thing only: the chat, the last value of the waveform,
    // or the sender.
    EXPECT_FALSE(queue->echoed(echoOf(2, 2000, {1, 2, 3})));
    EXPECT_FALSE(queue->echoed(echoOf(1, 2000, {1, 2, 4})));
    ChatMessage fromBot = echoOf(1, 2000, {1, 2, 3});
    fromBot.fromBot = true;
    EXPECT_FALSE(queue->echoed(fromBot));

    const auto upload = hooks.open().last();
    EXPECT_TRUE(queue->echoed(echoOf(1, 2000, {1, 2, 3})));
    EXPECT_TRUE(sending->finished);
    // The echo proves the message arrived, so the upload still running is cut and the next clip
    // gets its turn.
    EXPECT_TRUE(upload->cut.fired());
    EXPECT_EQ(hooks.deliveredIds, QStringList{sending->clientId});
    // The echo carried id 900, yet delivered gets no message: an echo ends the entry but isn't
    // handed on.
    EXPECT_EQ(hooks.deliveredMessages, (QList<std::optional<qint64>>{std::nullopt}));

    // Now the second is sending; with no waveform of its own it matches any of its length.
    ASSERT_EQ(waiting->state, OutboxState::sending);
    EXPECT_TRUE(queue->echoed(echoOf(1, 3000, {7, 7, 7})));
    EXPECT_TRUE(queue->entries().isEmpty());
    EXPECT_EQ(deletedClips, (QStringList{"/a.m4a", "/b.m4a"}));
}

TEST_F(VoiceQueueTest, AnEchoNamingAClientIdEndsOnlyThatEntry)
{
    const auto first = add(1, QStringLiteral("/a.m4a"), 2000, {1, 2});
    const auto second = add(2, QStringLiteral("/b.m4a"), 2000, {1, 2});
    ChatMessage echo = echoOf(2, 2000, {1, 2}, second->clientId);
    // The client id is right but the chat is not, so nothing ends.
    EXPECT_FALSE(queue->echoed(echoOf(1, 2000, {1, 2}, second->clientId)));
    EXPECT_TRUE(queue->echoed(echo));
    EXPECT_TRUE(second->finished);
    EXPECT_FALSE(first->finished);
    // Length and waveform fit the first entry, which is being sent. Once an echo names a client
    // id, content no longer counts, so an unknown id matches nothing.
    EXPECT_FALSE(queue->echoed(echoOf(1, 2000, {1, 2}, QStringLiteral("0123456789abcdef"))));
    EXPECT_FALSE(first->finished);
}

TEST_F(VoiceQueueTest, DiscardAndUndo)
{
    const auto sending = add(1, QStringLiteral("/a.m4a"));
    const auto later = add(1, QStringLiteral("/b.m4a"));
    const auto last = add(1, QStringLiteral("/c.m4a"));
    // An entry being sent can't be discarded, as the clip may already be on its way; the call
    // leaves it where it was.
    queue->discard(sending->clientId, 5000);
    EXPECT_EQ(queue->entries().size(), 3);

    // Undo inside the window: back at its place, staged and sent in turn.
    queue->discard(later->clientId, 5000);
    EXPECT_EQ(hooks.unstaged, QStringList{later->clientId});
    // One millisecond before the window closes, undo still works.
    clock.advance(4999);
    hooks.staged.clear();
    queue->undo(later->clientId);
    EXPECT_EQ(hooks.staged, QStringList{later->clientId});
    ASSERT_EQ(queue->entries().size(), 3);
    EXPECT_EQ(queue->entries()[1]->clientId, later->clientId);
    hooks.open().last()->succeed(1);
    // The restored clip goes before the third one, so it got back its turn as well as its place in
    // the list.
    EXPECT_EQ(hooks.open().last()->entry->clientId, later->clientId);

    // Past the window: gone for good.
    queue->discard(last->clientId, 5000);
    clock.advance(5000);
    EXPECT_FALSE(queue->binned(last->clientId));
    // After the window, undo finds nothing in the bin and does nothing.
    queue->undo(last->clientId);
    EXPECT_FALSE(queue->byClientId(last->clientId));
    EXPECT_FALSE(storedIds().contains(last->clientId));
    EXPECT_TRUE(deletedClips.contains("/c.m4a"));

    // Window 0: record and clip go at once.
    const auto quick = add(2, QStringLiteral("/d.m4a"));
    // Failed first, because a clip being sent would not go into the bin. The chat is a different
    // one, so this upload is the newest open one.
    hooks.open().last()->fail(ApiException(404, QStringLiteral("no")));
    queue->discard(quick->clientId, 0);
    EXPECT_FALSE(queue->binned(quick->clientId));
    EXPECT_FALSE(storedIds().contains(quick->clientId));
    EXPECT_TRUE(deletedClips.contains("/d.m4a"));
}

TEST_F(VoiceQueueTest, UndoUnderAnotherAccountLeavesTheEntryStored)
{
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    hooks.open().last()->fail(ApiException(404, QStringLiteral("no")));
    queue->discard(entry->clientId, 5000);
    queue->signedOut();
    await(queue->restore(8));
    // The entry belongs to account 7 while 8 is signed in, so it leaves the bin without joining
    // the live queue.
    queue->undo(entry->clientId);
    EXPECT_TRUE(queue->entries().isEmpty());
    EXPECT_FALSE(queue->binned(entry->clientId));
    // Well past the old window. The undo also called off the final deletion, so record and clip
    // stay for the next restore of account 7.
    clock.advance(10'000);
    EXPECT_TRUE(storedIds().contains(entry->clientId));
    EXPECT_TRUE(deletedClips.isEmpty());
}

TEST_F(VoiceQueueTest, SignOutMidUploadForgetsInMemoryAndRestoreBringsItBack)
{
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    const auto upload = hooks.open().last();
    queue->signedOut();
    EXPECT_TRUE(upload->cut.fired());
    EXPECT_TRUE(queue->entries().isEmpty());
    EXPECT_FALSE(queue->account());
    // Signing out is no deletion: the clip and its record must survive, or the restore below would
    // have nothing to send.
    EXPECT_TRUE(deletedClips.isEmpty());
    EXPECT_FALSE(queue->backoffPending());

    await(queue->restore(7));
    ASSERT_EQ(queue->entries().size(), 1);
    EXPECT_EQ(queue->entries()[0]->clientId, entry->clientId);
    // The old upload ended with its cut, so the only open one is the new attempt. The first try
    // was only a moment ago, and no look-up comes before it.
    ASSERT_EQ(hooks.open().size(), 1);
    hooks.open().last()->succeed(3);
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(VoiceQueueTest, EraseAccountTakesEverythingOfThatAccountOnly)
{
    // Two records that are only in the store and never restored, one for each account. Erasing has
    // to go through the store as well as the memory.
    await(store.put(storedEntry(QStringLiteral("disk7"), 7, 1, 1)));
    await(store.put(storedEntry(QStringLiteral("disk8"), 8, 1, 2)));
    const auto sending = add(3, QStringLiteral("/s.m4a"));
    const auto binned = add(4, QStringLiteral("/b.m4a"));
    hooks.open().last()->fail(ApiException(404, {}));
    queue->discard(binned->clientId, 5000);
    // The upload for chat 4 has already failed, so the newest open one is that of chat 3.
    const auto upload = hooks.open().last();

    await(queue->eraseAccount(7));
    EXPECT_TRUE(upload->cut.fired());
    EXPECT_TRUE(queue->entries().isEmpty());
    EXPECT_FALSE(queue->binned(binned->clientId));
    EXPECT_FALSE(queue->account());
    EXPECT_EQ(storedIds(), QStringList{"disk8"});
    EXPECT_TRUE(deletedClips.contains("/s.m4a"));
    EXPECT_TRUE(deletedClips.contains("/b.m4a"));
    EXPECT_TRUE(deletedClips.contains("/clips/disk7.m4a"));
    EXPECT_FALSE(deletedClips.contains("/clips/disk8.m4a"));
}

TEST_F(VoiceQueueTest, CloseLetsBinnedEntriesGoAndStopsEverything)
{
    const auto entry = add(1, QStringLiteral("/a.m4a"));
    hooks.open().last()->fail(ApiException(404, {}));
    queue->discard(entry->clientId, 5000);
    add(2, QStringLiteral("/b.m4a"));
    const auto upload = hooks.open().last();
    queue->close();
    // Closing doesn't wait for the undo window: a discarded clip is deleted at once.
    EXPECT_TRUE(deletedClips.contains("/a.m4a"));
    EXPECT_TRUE(upload->cut.fired());
    // No timer may be left armed, since one firing later would call into a queue that has stopped.
    EXPECT_EQ(clock.armedCount(), 0);
    queue->kick(true);
    // The two uploads are those from before the close; a kick afterwards starts none.
    EXPECT_EQ(hooks.uploads.size(), 2);
}

} // namespace voice_queue_test
} // namespace doz
