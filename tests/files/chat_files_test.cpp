// Chat-file addresses and headers, the existence check, files the server deleted, deleted messages
// leaving an open conversation, stranger files shown, and the directory searches.

#include "api/api.h"
#include "api/api_exception.h"
#include "cache/chat_cache_io.h"
#include "state/chats_state.h"
#include "engine/clock.h"
#include "files/picture_cache.h"
#include "state/chat_gone.h"
#include "state/files.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_batch.h"
#include "support/fake_device_store.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <variant>

namespace doz::test {
namespace {

constexpr qint64 kUser = 42;
// The fixture sets no home for this chat, so its files are asked for at the own origin with the
// session token.
constexpr qint64 kOwnChat = 5;
constexpr qint64 kNodeChat = 6;
constexpr qint64 kDeadChat = 7; // homed on a node nobody answers on

// The chat id goes into both the message and its file, because the file alone has to be enough to
// find the chat's home.
ChatMessage fileMessage(qint64 chat, qint64 id, const QString &fileId)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    ChatFile file;
    file.id = fileId;
    file.botId = chat;
    file.kind = QStringLiteral("photo");
    m.file = file;
    return m;
}

// The dereference holds because fileMessage always fills in the file; the message id 1 is thrown
// away with the message.
ChatFile fileOf(qint64 chat, const QString &id)
{
    return *fileMessage(chat, 1, id).file;
}

// A signed-in state over the own stand-in and a node stand-in, with a device store that keeps
// the batches it is sent, on the manual clock.
class ChatFilesTest : public ::testing::Test {
protected:
    // The order matters: the ticket route is there before anything can ask for it, the stores and
    // the user are set before the store is opened, and the homes are set last, once the origins
    // are known.
    ChatFilesTest()
    {
        // The expiry is told in seconds while the clock counts milliseconds: one hour ahead is
        // 3,600,000 ms, or 3600 s after the manual clock's now. Tests that advance it by a few
        // seconds never outlive the ticket.
        const double expires = double(clock.nowMs() + 3'600'000) / 1000.0;
        own.on("POST", "/api/v1/ticket").json(200, QJsonObject{{"ticket", "node-ticket"}, {"expires_at", expires}});
        auto device = std::make_unique<FakeDeviceStore>();
        // The raw pointer is taken before the move, after which `device` is null. It does not own
        // the store, so it must not be used once the store's owner is gone, as after
        // state.reset().
        fake = device.get();
        state->storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
        parts.api->token = QStringLiteral("tok-1");
        Account account;
        account.id = kUser;
        state->setUser(account);
        await(state->storeBinding()._openStore());
        state->storeBinding().setEntered(true);
        state->origins().setKnownOrigins({node.origin(), QString(kClosedOrigin)});
        state->origins()._setHome(kNodeChat, node.origin());
        state->origins()._setHome(kDeadChat, kClosedOrigin);
        flushed(); // what the set-up recorded
    }

    FilesState &files() { return state->files(); }
    QList<ChatMessage> window(qint64 chat) { return state->chatsState().window(chat); }
    // Goes through the chats state, so a second call for the same chat puts a new window in place
    // of the one a test set before.
    void putWindow(qint64 chat, const QList<ChatMessage> &messages)
    {
        state->chatsState().putWindow(chat, messages, true);
    }

    // The file-gone operations of the next store batch.
    QList<store::FilesGoneOp> flushed()
    {
        // Writes at once instead of waiting for the scheduled flush, so the batches can be read on
        // the next line without moving the clock.
        state->storeBinding()._flushStore();
        QList<store::FilesGoneOp> ops;
        for (const store::StoreBatch &batch : fake->batches)
            for (const auto &op : batch.ops)
                if (auto gone = std::get_if<store::FilesGoneOp>(&op))
                    ops.append(*gone);
        // Emptied on each call, so that a test counts only the operations recorded since the last
        // one.
        fake->batches.clear();
        return ops;
    }

    ManualClock clock;
    // Declared ahead of `parts`, so the manual clock is in force before the state is built and
    // still there while it is torn down; members are destroyed in reverse order.
    ScopedClock scoped{clock};
    StandIn own;
    StandIn node;
    StandInFiles ownFiles{own};
    StandInFiles nodeFiles{node};
    StateParts parts{own.origin()};
    // A reference to the owning pointer, not to the state: state.reset() in a test really ends the
    // state that `parts` holds.
    std::unique_ptr<AppState> &state = parts.state;
    FakeDeviceStore *fake = nullptr;
};

TEST_F(ChatFilesTest, AddressesAndHeadersComeFromTheChatsHome)
{
    EXPECT_EQ(files().fileUrl(fileOf(kOwnChat, "f1")), QUrl(own.origin() + "/api/v1/files/f1"));
    EXPECT_EQ(files().fileUrl(fileOf(kNodeChat, "f1"), true), QUrl(node.origin() + "/api/v1/files/f1?thumb=1"));
    EXPECT_EQ(files().imageHeaders(fileOf(kOwnChat, "f1")), (HeaderList{{"Authorization", "Bearer tok-1"}}));
    EXPECT_TRUE(files().imageHeaders(fileOf(kNodeChat, "f1")).isEmpty()); // no ticket yet

    // A request to the node fetches its ticket; picture requests there carry it from then on.
    nodeFiles.add("n1", pngBytes(4, 4, 0x112233));
    // This first request to the node is what fetches the ticket; without it the header checks
    // below would find none.
    EXPECT_TRUE(await(files().checkChatFile(fileOf(kNodeChat, "n1"))));
    EXPECT_EQ(node.last().header("authorization"), "Bearer node-ticket");
    // Asks for the first byte only, so checking that a file exists does not download it.
    EXPECT_EQ(node.last().header("range"), "bytes=0-0");
    EXPECT_EQ(files().imageHeaders(fileOf(kNodeChat, "n1")), (HeaderList{{"Authorization", "Bearer node-ticket"}}));

    // The key is made of the address, the headers and the width. The ticket is already held here,
    // so it becomes part of the key.
    const PictureProvider picture = files().fileImage(fileOf(kNodeChat, "n1"), true, 320);
    EXPECT_EQ(
        picture.key,
        (PictureKey{QUrl(node.origin() + "/api/v1/files/n1?thumb=1"), {{"Authorization", "Bearer node-ticket"}}, 320}));
    // Pictures handed out are remembered under the file's id, which is how they can be found and
    // dropped when the file goes.
    EXPECT_EQ(files().filePictures().value("n1"), QList<PictureProvider>{picture});

    // The picture behind a link is asked of the own server, with the session token; the link's
    // host is not contacted directly, so the token does not go there.
    const auto [headers, address] = files().linkImage("https://x.y/a?b=c");
    EXPECT_EQ(headers, (HeaderList{{"Authorization", "Bearer tok-1"}}));
    EXPECT_EQ(address.host(), QUrl(own.origin()).host());
    EXPECT_EQ(address.path(), "/api/v1/linkimage");

    parts.api->token.clear();
    EXPECT_TRUE(files().imageHeaders(fileOf(kOwnChat, "f1")).isEmpty()); // neither token nor ticket
}

TEST_F(ChatFilesTest, CheckChatFileSaysNoOnlyWhenTheServerSaysGone)
{
    ownFiles.add("here", pngBytes(2, 2, 0));
    ownFiles.fail("busy", 503);
    // The status alone does not decide. This 410 comes without being declared gone, and the file
    // is still taken to exist.
    ownFiles.fail("plain410", 410);
    ownFiles.add("gone", pngBytes(2, 2, 0));
    ownFiles.gone({"gone"});
    const struct {
        qint64 chat;
        const char *id;
        bool exists;
    } cases[] = {
        {kOwnChat, "here", true},     {kOwnChat, "busy", true},  {kDeadChat, "x", true}, // no connection
        {kOwnChat, "plain410", true}, {kOwnChat, "gone", false},
    };
    for (const auto &c : cases) {
        // Each round puts in a window of one message, so first() below is this case's file and no
        // mark from an earlier round is left on it.
        putWindow(c.chat, {fileMessage(c.chat, 1, c.id)});
        EXPECT_EQ(await(files().checkChatFile(fileOf(c.chat, c.id))), c.exists) << c.id;
        // The mark on the loaded message has to agree with the answer: set exactly when the check
        // said no.
        EXPECT_EQ(window(c.chat).first().file->gone, !c.exists) << c.id;
    }

    // A file already marked gone is not asked about again.
    own.clearRequests();
    ChatFile marked = fileOf(kOwnChat, "here");
    marked.gone = true;
    EXPECT_FALSE(await(files().checkChatFile(marked)));
    EXPECT_TRUE(own.requests().isEmpty());
}

TEST_F(ChatFilesTest, AGoneFileIsMarkedInEveryLoadedCopyAndItsPicturesDropped)
{
    // The file was forwarded from the node chat into an own chat: both windows carry it.
    putWindow(kOwnChat, {fileMessage(kOwnChat, 1, "f1"), fileMessage(kOwnChat, 2, "other")});
    putWindow(kNodeChat, {fileMessage(kNodeChat, 9, "f1")});
    ownFiles.add("f1", pngBytes(2, 2, 0));
    ownFiles.gone({"f1"});
    // Handing out a picture 320 wide registers it under "f1", so its eviction can be told from
    // that of the unscaled ones.
    const PictureProvider shown = files().fileImage(fileOf(kOwnChat, "f1"), false, 320);
    // Both spies have to be in place before the check, since the marking and the evictions happen
    // during it.
    QSignalSpy evicted(&PictureCache::shared(), &PictureCache::evicted);
    QSignalSpy changed(state.get(), &AppState::changed);

    EXPECT_FALSE(await(files().checkChatFile(fileOf(kOwnChat, "f1"))));

    EXPECT_TRUE(window(kOwnChat)[0].file->gone);
    EXPECT_FALSE(window(kOwnChat)[1].file->gone);
    // Only the own server was asked, yet the node chat's copy is marked too: copies are matched by
    // file id and not by chat.
    EXPECT_TRUE(window(kNodeChat)[0].file->gone);
    EXPECT_FALSE(files().filePictures().contains("f1"));
    EXPECT_GE(changed.count(), 1);
    QList<PictureKey> keys;
    for (const QList<QVariant> &args : std::as_const(evicted))
        keys.append(args.at(0).value<PictureKey>());
    const HeaderList ownHeaders{{"Authorization", "Bearer tok-1"}};
    // Five keys must go: the one shown at width 320, and the full and thumbnail addresses at width
    // 0 for each of the two chats carrying the file. The node's keys have no headers because this
    // test never fetched a ticket. Extra evictions and their order do not matter.
    for (const PictureKey &expected : {shown.key, PictureKey{QUrl(own.origin() + "/api/v1/files/f1"), ownHeaders, 0},
                                       PictureKey{QUrl(own.origin() + "/api/v1/files/f1?thumb=1"), ownHeaders, 0},
                                       PictureKey{QUrl(node.origin() + "/api/v1/files/f1"), {}, 0},
                                       PictureKey{QUrl(node.origin() + "/api/v1/files/f1?thumb=1"), {}, 0}})
        EXPECT_TRUE(keys.contains(expected)) << expected.url.toString().toStdString() << " " << expected.width;

    const QList<store::FilesGoneOp> ops = flushed();
    // Two windows held the file, but the store gets a single operation naming it once.
    ASSERT_EQ(ops.size(), 1);
    EXPECT_EQ(ops[0].files, QList<QString>{"f1"});
}

TEST_F(ChatFilesTest, TheFilesGoneEventMarksItsFiles)
{
    putWindow(kOwnChat,
              {fileMessage(kOwnChat, 1, "f1"), fileMessage(kOwnChat, 2, "f2"), fileMessage(kOwnChat, 3, "f3")});
    files().onFilesGone(filesGoneFrame({"f1", "f2"}));
    EXPECT_TRUE(window(kOwnChat)[0].file->gone);
    EXPECT_TRUE(window(kOwnChat)[1].file->gone);
    EXPECT_FALSE(window(kOwnChat)[2].file->gone);
    QList<store::FilesGoneOp> ops = flushed();
    ASSERT_EQ(ops.size(), 1);
    QList<QString> ids = ops[0].files;
    // The order of the ids within the operation is left open, so they are sorted before the
    // comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<QString>{"f1", "f2"}));

    // No list counts as an empty one (the store has nothing to do); ids no loaded message carries
    // still reach the store. The write is scheduled either way.
    const struct {
        QJsonObject frame;
        // One inner list for each operation written. The frame without a list expects none at all,
        // not an operation with an empty list.
        QList<QList<QString>> stored;
    } cases[] = {
        {QJsonObject{{"type", "files_gone"}}, {}},
        {filesGoneFrame({"elsewhere"}), {{"elsewhere"}}},
    };
    for (const auto &c : cases) {
        files().onFilesGone(c.frame);
        EXPECT_TRUE(state->storeBinding().flushPending());
        // Lets the scheduled write run by itself. Calling flushed() here would force it and hide a
        // write that was never scheduled.
        clock.advance(1'000);
        QList<QList<QString>> stored;
        for (const store::StoreBatch &batch : fake->batches)
            for (const auto &op : batch.ops)
                if (auto gone = std::get_if<store::FilesGoneOp>(&op))
                    stored.append(gone->files);
        fake->batches.clear();
        EXPECT_EQ(stored, c.stored);
    }
    // Neither of the two frames named "f3", so the only unmarked file from above must still be
    // unmarked.
    EXPECT_FALSE(window(kOwnChat)[2].file->gone);
}

TEST_F(ChatFilesTest, IsGoneWhenNoticedAndNoLongerKnown)
{
    state->chatsState().keepGoneRecord(ChatGone{8});
    state->chatsState().keepGoneRecord(ChatGone{9});
    BotInfo known;
    known.id = 9;
    state->chatsState().learnPartner(known);
    EXPECT_TRUE(files().isGone(8));  // a notice, no info
    EXPECT_FALSE(files().isGone(9)); // a notice while the info is still known
    // Neither a notice nor info: merely being unknown does not make a chat gone.
    EXPECT_FALSE(files().isGone(10));
}

TEST_F(ChatFilesTest, ShownStrangerFilesGrowAndGoAtSignOut)
{
    QSignalSpy spy(&files().shownStrangerFiles, &ValueSignal::changed);
    EXPECT_EQ(files().showStrangerFiles({"a"}), QSet<QString>{"a"});
    // Returns the union with what was shown before, so "a" stays and is not doubled; the signal
    // fires once for each of the two calls.
    EXPECT_EQ(files().showStrangerFiles({"b", "a"}), (QSet<QString>{"a", "b"}));
    EXPECT_EQ(spy.count(), 2);
    state->replaceSession();
    EXPECT_TRUE(files().shownStrangerFiles.value().isEmpty());
}

// --- Deleted messages leaving an open conversation ------------------------------------------------

class VanishTest : public ChatFilesTest {
protected:
    // Message 4 is never deleted and serves as the control. The three deletions start without the
    // event loop turning in between, which is what puts them under one shared fallback timer.
    VanishTest()
    {
        putWindow(kOwnChat, {fileMessage(kOwnChat, 1, "a"), fileMessage(kOwnChat, 2, "b"),
                             fileMessage(kOwnChat, 3, "c"), fileMessage(kOwnChat, 4, "d")});
        // Three deletions in one turn.
        for (qint64 id : {1, 2, 3})
            files()._beginVanish(kOwnChat, id);
    }
    // Vanishing messages stay in the window until a flush takes them out, so these ids tell
    // whether that flush has happened.
    QList<qint64> shownIds()
    {
        QList<qint64> ids;
        for (const ChatMessage &m : window(kOwnChat))
            ids.append(m.id);
        return ids;
    }
};

TEST_F(VanishTest, OneTurnSharesOneFallbackAndAMessageThatNeverReportsLeavesAfterASecond)
{
    ASSERT_EQ(files().vanishingCount(), 3);
    // A shared copy, which keeps the timer alive so that its state can still be asked after the
    // files state has let go of it.
    const auto timer = files().vanishTimer(kOwnChat, 1);
    ASSERT_NE(timer, nullptr);
    for (qint64 id : {2, 3})
        EXPECT_EQ(files().vanishTimer(kOwnChat, id), timer);
    // The store binding is told of the same three messages, and the list there must empty together
    // with the vanishing ones.
    EXPECT_EQ(state->storeBinding().vanishingKeys().size(), 3);
    spinOnce(); // the turn ends: the next deletion gets a new timer
    EXPECT_FALSE(files().hasTurnFallback());

    QSignalSpy changed(state.get(), &AppState::changed);
    files().vanished(kOwnChat, 1);
    files().vanished(kOwnChat, 2);
    EXPECT_EQ(shownIds(), (QList<qint64>{1, 2, 3, 4})); // flushed at the end of the turn
    spinOnce();
    EXPECT_EQ(shownIds(), (QList<qint64>{3, 4}));
    EXPECT_EQ(changed.count(), 1); // the reports of one turn flush once
    // Message 3 has not reported yet, so the flush for 1 and 2 must leave the shared fallback
    // running.
    EXPECT_TRUE(timer->isActive());

    // Turning the event loop does not move the manual clock, so 999 ms and then 1 ms pin the
    // fallback at exactly 1000 ms after the deletions.
    clock.advance(999);
    EXPECT_EQ(shownIds(), (QList<qint64>{3, 4}));
    clock.advance(1);
    EXPECT_EQ(shownIds(), (QList<qint64>{4}));
    EXPECT_EQ(files().vanishingCount(), 0);
    EXPECT_TRUE(state->storeBinding().vanishingKeys().isEmpty());
}

// With no message left to wait for, the fallback is stopped rather than left to fire on an empty
// list.
TEST_F(VanishTest, AllReportedCancelsTheFallbackEarly)
{
    const auto timer = files().vanishTimer(kOwnChat, 1);
    for (qint64 id : {1, 2, 3})
        files().vanished(kOwnChat, id);
    spinOnce();
    EXPECT_EQ(shownIds(), QList<qint64>{4});
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(files().vanishingCount(), 0);
    // Set up after the flush, so it counts only what the clock sets off. 2000 ms is well past the
    // 1000 ms at which the fallback would have fired.
    QSignalSpy changed(state.get(), &AppState::changed);
    clock.advance(2'000);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(VanishTest, ADisposedStateRunsNoFlush)
{
    // Leaves a flush queued for the end of the turn, so the state is destroyed with both that and
    // the timer outstanding.
    files().vanished(kOwnChat, 1);
    state.reset(); // the queued flush and the fallback go with it
    spinOnce();
    clock.advance(2'000);
    // Nothing may stay armed on the clock, which outlives the state.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VanishTest, SignOutForgetsTheVanishStateAndTheShownStrangerFiles)
{
    // Held weakly on purpose: a shared copy would keep the timer alive and expired() could not
    // become true.
    const std::weak_ptr<Timer> timer = files().vanishTimer(kOwnChat, 1);
    // One report is left waiting, so that sign-out has both vanishing messages and an unflushed
    // report to forget.
    files().vanished(kOwnChat, 1);
    files().showStrangerFiles({"s"});
    await(state->session()._forget());
    EXPECT_TRUE(timer.expired()); // and with it its arming
    EXPECT_EQ(files().vanishingCount(), 0);
    EXPECT_EQ(files().vanishedWaiting(), 0);
    EXPECT_TRUE(state->storeBinding().vanishingKeys().isEmpty());
    EXPECT_TRUE(files().shownStrangerFiles.value().isEmpty());
    spinOnce(); // the queued flush finds nothing to do
    clock.advance(2'000);
}

// --- Directory searches ---------------------------------------------------------------------------

TEST_F(ChatFilesTest, FoundBotsReplaceWhatWasKnown)
{
    BotInfo old;
    old.id = 200;
    old.storedName = QStringLiteral("Cũ");
    state->chatsState().learnPartner(old);
    // The three answers are used in turn by the three searches below: two bots, an empty list,
    // then a 500.
    own.on("GET", "/api/v1/bots")
        .json(200, QJsonObject{{"bots", QJsonArray{QJsonObject{{"id", 200}, {"username", "tro_ly"}, {"name", "Mới"}},
                                                   QJsonObject{{"id", 201}, {"username", "bot1"}}}}})
        .json(200, QJsonObject{{"bots", QJsonArray()}})
        .json(500, QJsonObject{{"error", "hỏng"}});

    const QList<BotInfo> found = await(files().searchBots("tro"));
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(own.last().queryItem("q"), "tro");
    // The known partner 200 takes the name from the answer; a bot not known before, 201, is added
    // even though it comes without a name.
    EXPECT_EQ(state->chatsState().bots().value(200).storedName, "Mới");
    EXPECT_TRUE(state->chatsState().bots().contains(201));
    // Search results land among the chats' bots and must not spill into the people the client
    // keeps.
    EXPECT_FALSE(parts.api->people->contains(200));

    // Both an empty answer and a failed one must leave this as it is; the empty one must not
    // signal a change either.
    const auto before = state->chatsState().bots();
    QSignalSpy changed(state.get(), &AppState::changed);
    EXPECT_TRUE(await(files().searchBots("x")).isEmpty());
    EXPECT_EQ(state->chatsState().bots(), before);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_THROW(await(files().searchBots("y")), ApiException);
    EXPECT_EQ(state->chatsState().bots(), before);
}

TEST_F(ChatFilesTest, GroupAndAccountSearchesGoToTheOwnOrigin)
{
    own.on("GET", "/api/v1/groups/search")
        .json(200, QJsonObject{{"groups", QJsonArray{QJsonObject{{"id", 3}, {"title", "Nhóm"}}}}});
    own.on("GET", "/api/v1/accounts")
        .json(200, QJsonObject{{"accounts", QJsonArray{QJsonObject{{"id", 11}, {"name", "An"}}}}});
    EXPECT_EQ(await(files().searchGroups("nh")).size(), 1);
    EXPECT_EQ(own.last().queryItem("q"), "nh");
    const QList<Member> accounts = await(files().searchAccounts("an"));
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].id, 11);
    // Directory searches are not spread over the known nodes: the node saw no request at all, not
    // even one for a ticket.
    EXPECT_TRUE(node.requests().isEmpty());
}

} // namespace
} // namespace doz::test
