// The chat folders: which snapshot is held, the write queue with its version, time limit and
// conflict retry, the folder changes, reordering, the folders and badges of each section, the
// selection, folder-wide mute and read, and the session's loads and teardown. Writes go to the
// stand-in's folder program, which keeps a version and refuses stale writes as the service does.

#include "state_fixture.h"

#include "engine/clock.h"
#include "models/account.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "support/stand_in.h"
#include "support/stand_in_folders.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>

namespace doz::test::folders {
namespace {

// The signed-in account's id. The section test also uses it as a chat id inside a folder, and that
// folder must show in both chat sections.
constexpr qint64 kMe = 7;
// These three texts are compared whole with what the state emits, so a change of wording in the
// state has to be made here too. Warnings worded by the server are written out in the tests that
// script them.
const QString kNeedNetwork = QStringLiteral("Cần mạng để lưu thư mục");
const QString kChangedElsewhere = QStringLiteral("Thư mục vừa đổi ở thiết bị khác, thử lại");
const QString kGone = QStringLiteral("Thư mục đã bị xoá ở thiết bị khác");

// The last message gets an id derived from the chat, so bot(3) carries message 103 and no two rows
// share one.
ChatSummary bot(qint64 id)
{
    ChatSummary r;
    r.chat.id = id;
    ChatMessage last;
    last.id = 100 + id;
    last.botId = id;
    r.lastMessage = last;
    return r;
}

ChatSummary person(qint64 id)
{
    ChatSummary r = bot(id);
    r.chat.isPerson = true;
    return r;
}

FolderSnapshot snap(qint64 version, const QList<ChatFolder> &folders)
{
    return FolderSnapshot{version, folders};
}

// An empty title becomes F plus the id, so folder(2) is titled F2. Tests pass a title of their own
// when they need to see which snapshot was taken.
ChatFolder folder(qint64 id, const QList<qint64> &chats = {}, const QString &title = {})
{
    return ChatFolder(id, title.isEmpty() ? QStringLiteral("F%1").arg(id) : title, {}, chats);
}

QList<qint64> idsOf(const QList<ChatFolder> &folders)
{
    QList<qint64> ids;
    for (const ChatFolder &f : folders)
        ids.append(f.id);
    return ids;
}

QList<qint64> idsOf(const QList<ChatSummary> &rows)
{
    QList<qint64> ids;
    for (const ChatSummary &r : rows)
        ids.append(r.chat.id);
    return ids;
}

// A value that is not an array gives an empty list, so a missing field in a request body shows up
// as a failed comparison and not as a crash.
QList<qint64> idsOf(const QJsonValue &list)
{
    QList<qint64> ids;
    for (const QJsonValue &v : list.toArray())
        ids.append(v.toInteger());
    return ids;
}

// Members are built in the order declared and destroyed in reverse. The server therefore comes
// before the program and the state made from it, and the warnings list outlives the state whose
// signal appends to it. Keep that order when adding members.
class FoldersTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInFolders program{server};
    QStringList warnings;
    StateParts parts{server.origin()};
    // A reference to the pointer held in parts, not a second owner.
    std::unique_ptr<AppState> &state = parts.state;

    void SetUp() override
    {
        // Tests start signed in with the home socket up, because a folder write made while it is
        // down fails at once without a request.
        state->setUser(account(kMe));
        state->origins().setSocketUp(true);
        QObject::connect(state.get(), &AppState::warnings, [this](const QString &text) { warnings.append(text); });
    }

    FolderState &folders() { return state->chatFolders(); }
    QList<qint64> shownOrder() { return idsOf(folders().folders()); }
    // The held snapshot as the program has it now.
    void loadProgram()
    {
        // The program starts at version 1, and adding folders does not raise it, so the first
        // write after this load carries version 1. The assertion below returns from this helper
        // alone; a failure is recorded, but the calling test goes on.
        await(folders().loadFolders());
        ASSERT_EQ(folders().folderSnap().version, program.version());
    }
    QList<RecordedRequest> folderWrites() const { return test::folderWrites(server); }
    // Lets queued steps run without waiting on time.
    static void settle()
    {
        // Used before checks that something did not happen, such as a second request leaving too
        // early. The manual clock is not moved, so no time limit can run out in here.
        for (int i = 0; i < 20; ++i)
            spinOnce();
    }
};

// Each section keeps its own selected folder. Folder 2 is chosen in the bot section and folder 1
// in the people section, so the loss of folder 1 must clear one selection and leave the other.
TEST_F(FoldersTest, OnlyAnOlderSnapshotIsIgnoredAndAVanishedFolderIsNoLongerSelected)
{
    folders()._tookFolders(snap(4, {folder(1), folder(2)}));
    folders().selectFolder(2);
    state->home().selectTab(HomeTab::people);
    folders().selectFolder(1);
    EXPECT_EQ(state->home().tabFolder(HomeTab::bot), 2);

    // Version 3 is below the held 4 and changes nothing. The next snapshot has version 4 again and
    // is taken, so the rule is to refuse lower versions, not equal ones.
    folders()._tookFolders(snap(3, {folder(1)}));
    EXPECT_EQ(shownOrder(), (QList<qint64>{1, 2}));
    folders()._tookFolders(snap(4, {folder(2), folder(1, {}, "same version")}));
    EXPECT_EQ(shownOrder(), (QList<qint64>{2, 1}));
    EXPECT_EQ(folders().folderById(1)->title, "same version");

    // Folder 1 is absent from version 5, so the people section, which is showing, loses its
    // selection, while the bot section still remembers folder 2.
    folders()._tookFolders(snap(5, {folder(2)}));
    EXPECT_EQ(folders().folderSnap().version, 5);
    EXPECT_TRUE(folders().foldersTaken());
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    EXPECT_EQ(state->home().tabFolder(HomeTab::people), std::nullopt);
    EXPECT_EQ(state->home().tabFolder(HomeTab::bot), 2);
}

// Two lists are kept apart: the server's snapshot as it came, and the shown order, which lays the
// pending order over it while a reorder is under way.
TEST_F(FoldersTest, ASnapshotArrivingDuringAReorderShowsInTheOrderAsked)
{
    program.add("A", {}, {});
    program.add("B", {}, {});
    program.add("C", {}, {});
    loadProgram();
    // The answer is held back so that the snapshot below arrives while the order is still pending.
    server.replace("PUT", "/api/v1/folders/order").handle(program.handler(), Fault::StallBeforeHeaders);
    auto order = folders().orderFolders({3, 1, 2});
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/order", 1));

    // Another device added a folder meanwhile.
    folders()._tookFolders(snap(9, {folder(1), folder(2), folder(3), folder(4)}));
    // The pending order names 3, 1 and 2. Folder 4 is not in it and goes after them instead of
    // vanishing, while the server's own list stays 1, 2, 3, 4.
    EXPECT_EQ(shownOrder(), (QList<qint64>{3, 1, 2, 4}));
    EXPECT_EQ(idsOf(folders().serverFolders().folders), (QList<qint64>{1, 2, 3, 4}));

    server.release();
    EXPECT_TRUE(await(std::move(order))) << "in force, though its answer is older than the snapshot held";
    EXPECT_FALSE(folders().pendingFolderOrder());
    // The reorder's answer has a version below 9, so its snapshot is ignored. With the pending
    // order cleared, the shown list falls back to the order in version 9.
    EXPECT_EQ(shownOrder(), (QList<qint64>{1, 2, 3, 4}));
}

// A write reads the held version when its turn comes, not when it is queued. Had all three read it
// on queueing, each would carry version 1 and the second would meet a conflict.
TEST_F(FoldersTest, QueuedWritesLeaveOneAfterAnotherEachWithTheVersionHeldAtItsTurn)
{
    const qint64 f = program.add("A", {}, {});
    loadProgram();
    // Just the first write is stalled; the other two go to the program's ordinary routes once the
    // queue reaches them.
    server.on("PUT", "/api/v1/folders/1/chats/10").handle(program.handler(), Fault::StallBeforeHeaders);
    auto first = folders().setFolderMember(f, 10, true);
    auto second = folders().setFolderMember(f, 11, true);
    auto third = folders().setFolderMember(f, 12, true);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/1/chats/10", 1));
    settle();
    EXPECT_EQ(folderWrites().size(), 1) << "the next write waits for the answer";

    server.release();
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));
    EXPECT_TRUE(await(std::move(third)));
    const QList<RecordedRequest> writes = folderWrites();
    ASSERT_EQ(writes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].path, QStringLiteral("/api/v1/folders/1/chats/%1").arg(10 + i));
        // Each accepted write raises the version by one and its answer is taken before the next
        // leaves, which gives 1, 2 and 3.
        EXPECT_EQ(writes[i].json()["version"].toInteger(), i + 1);
    }
    EXPECT_EQ(folders().folderById(f)->chats(), (QList<qint64>{10, 11, 12}));
    EXPECT_TRUE(warnings.isEmpty());
}

// Both calls answer false and warn once each, and nothing is kept for sending when the socket
// returns.
TEST_F(FoldersTest, NoWriteLeavesWhileTheHomeSocketIsDown)
{
    const qint64 f = program.add("A", {}, {});
    loadProgram();
    state->origins().setSocketUp(false);
    EXPECT_FALSE(await(folders().setFolderMember(f, 10, true)));
    EXPECT_FALSE(await(folders().deleteFolder(f)));
    EXPECT_EQ(warnings, (QStringList{kNeedNetwork, kNeedNetwork}));
    EXPECT_TRUE(folderWrites().isEmpty());
}

// The time limit frees the queue but does not drop the request: its answer, when it finally comes,
// still goes through the same version check as other snapshots.
TEST_F(FoldersTest, AWriteUnansweredFor20SecondsFailsTheNextGoesAndTheLateAnswerIsTaken)
{
    const qint64 f = program.add("A", {}, {});
    loadProgram();
    QJsonObject late = program.snapshot();
    // The second write brings the held version to 2, so the late answer needs a higher one to be
    // taken. The stalled route replies with this fixed body and leaves the program itself
    // unchanged.
    late["version"] = 9;
    late["folders"] = QJsonArray{QJsonObject{{"id", f}, {"title", "late"}, {"chats", QJsonArray{10}}}};
    server.on("PUT", "/api/v1/folders/1/chats/10").stall(Reply::json(200, late));
    auto slow = folders().setFolderMember(f, 10, true);
    auto next = folders().setFolderMember(f, 11, true);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/1/chats/10", 1));

    // One millisecond short of the limit nothing may have moved; the single millisecond after it
    // makes 20,000 and fails the write.
    clock.advance(19'999);
    settle();
    EXPECT_EQ(folderWrites().size(), 1);
    clock.advance(1);
    EXPECT_FALSE(await(std::move(slow)));
    EXPECT_EQ(warnings, (QStringList{kNeedNetwork}));
    EXPECT_TRUE(await(std::move(next))) << "the queue moved on";
    ASSERT_EQ(folderWrites().size(), 2);
    EXPECT_EQ(folderWrites()[1].path, "/api/v1/folders/1/chats/11");

    server.release();
    // No call is left to await here, as the slow one already answered false, so the test watches
    // the held version. The late success must not add a second warning.
    ASSERT_TRUE(spinUntil([&] { return folders().folderSnap().version == 9; }));
    EXPECT_EQ(folders().folderById(f)->title, "late");
    EXPECT_EQ(warnings.size(), 1);
}

// The first try carries version 1 while the program is at 3. The refusal brings the current
// snapshot, the retry is sent with 3, and its success makes the version 4. The caller sees a plain
// success and no warning.
TEST_F(FoldersTest, AConflictIsTriedOnceMoreWithTheServersVersion)
{
    const qint64 f = program.add("A", {}, {});
    loadProgram();
    program.bump(); // changes on another device
    program.bump();
    EXPECT_TRUE(await(folders().setFolderMember(f, 10, true)));
    const QList<RecordedRequest> writes = folderWrites();
    ASSERT_EQ(writes.size(), 2);
    EXPECT_EQ(writes[0].json()["version"].toInteger(), 1);
    EXPECT_EQ(writes[1].json()["version"].toInteger(), 3);
    EXPECT_EQ(folders().folderSnap().version, 4);
    EXPECT_TRUE(warnings.isEmpty());
}

// The cases run in this order for a reason: the checks after the loop read the requests and the
// snapshot left by the conflict case, so that one has to stay last.
TEST_F(FoldersTest, EachRefusalShowsItsWarningAndAnswersFalse)
{
    // The snapshot in the refusal still has folder 1 and lacks chat 10. The change is therefore
    // still possible and still needed on the retry; otherwise the second request would not be
    // sent.
    const QJsonObject conflict{{"code", "folders_changed"},
                               {"error", "Thư mục đã đổi."},
                               {"version", 5},
                               {"folders", QJsonArray{QJsonObject{{"id", 1}, {"chats", QJsonArray()}}}}};
    struct Case {
        const char *name;
        std::function<void(Route &)> script;
        QString warning;
        int requests;
    };
    const Case cases[] = {
        {"no connection", [](Route &r) { r.reset(); }, kNeedNetwork, 1},
        {"server error",
         [](Route &r) {
             r.json(500, QJsonObject{{"error", "Máy chủ đang bảo trì."}});
         },
         QStringLiteral("Máy chủ đang bảo trì."), 1},
        {"a conflict twice", [&](Route &r) { r.json(409, conflict); }, kChangedElsewhere, 2},
    };
    for (const Case &c : cases) {
        // Equal versions are taken, so this puts the starting snapshot back for each case. After
        // the conflict case the held version is 5, and a case added behind it would have this
        // snapshot refused.
        folders()._tookFolders(snap(4, {folder(1)}));
        warnings.clear();
        server.clearRequests();
        c.script(server.replace("PUT", "/api/v1/folders/1/chats/10"));
        EXPECT_FALSE(await(folders().setFolderMember(1, 10, true))) << c.name;
        EXPECT_EQ(warnings, QStringList{c.warning}) << c.name;
        EXPECT_EQ(folderWrites().size(), c.requests) << c.name;
    }
    EXPECT_EQ(folders().folderSnap().version, 5) << "the conflict's snapshot was taken";
    // The first request carried version 4 and the retry carried the 5 learnt from the refusal. A
    // second conflict ends the attempts.
    EXPECT_EQ(folderWrites()[1].json()["version"].toInteger(), 5);
}

// The save sends the difference between the chats seen on opening and the chats chosen, applied to
// the list held now. Opened with X and B, saved with X and C: B goes, C comes, and A, added
// elsewhere, stays. Sending the chosen list as it is would have removed A.
TEST_F(FoldersTest, SavingMergesTheUsersChangesIntoTheServersChats)
{
    constexpr qint64 X = 21, B = 22, A = 23, C = 24;
    const qint64 f = program.add("Việc", "💼", {X, B});
    loadProgram();
    // This is the list as the user saw it when editing began. It must be captured before the
    // reload, because it is what tells a chat the user removed from one that arrived later.
    const QSet<qint64> opened{X, B};
    program.setChats(f, {X, B, A}); // another device added A meanwhile
    loadProgram();

    EXPECT_TRUE(await(folders().saveFolder(f, {X, C}, "📁", opened, "Việc mới")));
    ASSERT_EQ(folderWrites().size(), 1);
    const QJsonObject body = folderWrites()[0].json().toObject();
    EXPECT_EQ(folderWrites()[0].path, "/api/v1/folders/1");
    EXPECT_EQ(idsOf(body["chats"]), (QList<qint64>{X, A, C}));
    EXPECT_EQ(body["title"].toString(), "Việc mới");
    EXPECT_EQ(body["emoji"].toString(), "📁");
    EXPECT_EQ(folders().folderById(f)->chats(), (QList<qint64>{X, A, C}));
}

// A missing folder is treated by intent: saving it or changing its members fails with a warning,
// but deleting it succeeds, since the wanted result already holds.
TEST_F(FoldersTest, NothingIsSentWhenTheChangeIsAlreadySoOrTheFolderIsGone)
{
    folders()._tookFolders(snap(4, {folder(1, {10})}));
    EXPECT_FALSE(await(folders().saveFolder(2, {10}, {}, {}, "x")));
    EXPECT_FALSE(await(folders().setFolderMember(2, 10, true)));
    EXPECT_EQ(warnings, (QStringList{kGone, kGone}));
    warnings.clear();
    EXPECT_TRUE(await(folders().deleteFolder(2)));
    // Chat 10 is already in, chat 11 is already out and the order is already 1, so each call
    // answers true without a request.
    EXPECT_TRUE(await(folders().setFolderMember(1, 10, true)));
    EXPECT_TRUE(await(folders().setFolderMember(1, 11, false)));
    EXPECT_TRUE(await(folders().orderFolders({1})));
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_TRUE(folderWrites().isEmpty());
}

// The answer is an optional id: 2 here, as the program's first folder has 1, and no value on
// failure. The two writes counted are the refused creation and its retry.
TEST_F(FoldersTest, CreatingAnswersTheNewFoldersId)
{
    program.add("A", {}, {});
    loadProgram();
    program.bump(); // the creation meets a conflict first
    EXPECT_EQ(await(folders().createFolder("Gia đình", "🏠", {5, 6})), 2);
    EXPECT_EQ(folders().folderById(2)->chats(), (QList<qint64>{5, 6}));
    EXPECT_EQ(folderWrites().size(), 2);

    server.replace("POST", "/api/v1/folders").json(500, QJsonObject{{"error", "Đủ thư mục rồi."}});
    EXPECT_EQ(await(folders().createFolder("X", {}, {})), std::nullopt);
    EXPECT_EQ(warnings, (QStringList{"Đủ thư mục rồi."}));
}

// The new order is shown before the outcome is known, even offline. Failure of any of the three
// kinds has to clear the pending order, which uncovers the server's order again.
TEST_F(FoldersTest, AReorderShowsAtOnceAndAFailedOneBringsTheOldOrderBack)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // True for the case in which no answer comes, where the clock must be moved to end the
        // write and the late answer is then let through.
        bool waitOut;
    };
    const Case cases[] = {
        {"offline", [this] { state->origins().setSocketUp(false); }, false},
        {"server error",
         [this] {
             server.replace("PUT", "/api/v1/folders/order").json(500, QJsonObject{{"error", "Lỗi."}});
         },
         false},
        {"no answer",
         [this] {
             // The late answer repeats the version with a mark, so that its arrival can be seen.
             const FolderSnapshot late = snap(4, {folder(1, {}, "late"), folder(2), folder(3)});
             QJsonArray list;
             for (const ChatFolder &f : late.folders)
                 list.append(QJsonObject{{"id", f.id}, {"title", f.title}});
             server.replace("PUT", "/api/v1/folders/order")
                 .stall(Reply::json(200, QJsonObject{{"version", 4}, {"folders", list}}));
         },
         true},
    };
    for (const Case &c : cases) {
        // The offline case leaves the socket down, so it is raised again before each case.
        state->origins().setSocketUp(true);
        folders()._tookFolders(snap(4, {folder(1), folder(2), folder(3)}));
        warnings.clear();
        server.clearRequests();
        c.arrange();
        QList<QList<qint64>> seen;
        // The watch is connected before the reorder because offline the new order may be shown and
        // withdrawn before the caller gets its answer. Recording the order at each change keeps
        // that first moment visible.
        const auto watch = QObject::connect(state.get(), &AppState::changed, [&] { seen.append(shownOrder()); });
        auto order = folders().orderFolders({3, 1, 2});
        if (c.waitOut) {
            EXPECT_EQ(shownOrder(), (QList<qint64>{3, 1, 2})) << c.name;
            // The request must have reached the server before the clock moves, so that the time
            // that passes counts against this write.
            ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/order", 1));
            clock.advance(FolderState::kFolderWriteLimitMs);
        }
        EXPECT_FALSE(await(std::move(order))) << c.name;
        QObject::disconnect(watch);
        ASSERT_FALSE(seen.isEmpty()) << c.name;
        EXPECT_EQ(seen.first(), (QList<qint64>{3, 1, 2})) << c.name;
        EXPECT_EQ(shownOrder(), (QList<qint64>{1, 2, 3})) << c.name;
        EXPECT_FALSE(folders().pendingFolderOrder()) << c.name;
        EXPECT_EQ(warnings.size(), 1) << c.name;
        if (c.waitOut) {
            server.release();
            // The late answer has the same version as the held snapshot, 4, and is therefore
            // taken. It brings a new title but no further warning.
            ASSERT_TRUE(spinUntil([&] { return folders().folderById(1)->title == "late"; })) << "still taken";
            EXPECT_EQ(warnings.size(), 1) << c.name;
        }
    }
}

// When a reorder ends it may clear the pending order just if that is still its own. Otherwise the
// list would jump to 2, 1, 3 between the two answers and then to 3, 2, 1.
TEST_F(FoldersTest, TheFirstOfTwoQuickReordersDoesNotUndoTheSecond)
{
    program.add("A", {}, {});
    program.add("B", {}, {});
    program.add("C", {}, {});
    loadProgram();
    // Two stalled replies are scripted, one for each reorder, so the state between the two answers
    // can be examined.
    server.replace("PUT", "/api/v1/folders/order")
        .handle(program.handler(), Fault::StallBeforeHeaders)
        .handle(program.handler(), Fault::StallBeforeHeaders);
    auto first = folders().orderFolders({2, 1, 3});
    auto second = folders().orderFolders({3, 2, 1});
    EXPECT_EQ(shownOrder(), (QList<qint64>{3, 2, 1}));
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/order", 1));

    server.release();
    EXPECT_TRUE(await(std::move(first)));
    // The server's list has the first reorder, yet the shown list and the pending order still
    // follow the second.
    EXPECT_EQ(idsOf(folders().serverFolders().folders), (QList<qint64>{2, 1, 3}));
    EXPECT_EQ(shownOrder(), (QList<qint64>{3, 2, 1}));
    EXPECT_EQ(folders().pendingFolderOrder(), (QList<qint64>{3, 2, 1}));

    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/order", 2));
    server.release();
    EXPECT_TRUE(await(std::move(second)));
    // The second reorder was queued at version 1 but left after the first had made it 2, so it
    // meets no conflict.
    EXPECT_EQ(folderWrites()[1].json()["version"].toInteger(), 2);
    EXPECT_EQ(idsOf(folders().serverFolders().folders), (QList<qint64>{3, 2, 1}));
    EXPECT_EQ(shownOrder(), (QList<qint64>{3, 2, 1}));
    EXPECT_FALSE(folders().pendingFolderOrder());
}

// The shown folders trade places among the positions they already hold. In 1, 2, 3, 4 with folder
// 2 hidden, the first, third and fourth places are filled with 4, 1, 3, which gives 4, 2, 1, 3.
// The whole list is sent, not just the shown part.
TEST_F(FoldersTest, ReorderingTheShownFoldersKeepsHiddenOnesInPlace)
{
    for (const char *title : {"A", "B", "C", "D"})
        program.add(title, {}, {});
    loadProgram();
    EXPECT_TRUE(await(folders().orderShownFolders({4, 1, 3}))); // B is not shown in this section
    ASSERT_EQ(folderWrites().size(), 1);
    EXPECT_EQ(idsOf(folderWrites()[0].json()["ids"]), (QList<qint64>{4, 2, 1, 3}));
    EXPECT_EQ(shownOrder(), (QList<qint64>{4, 2, 1, 3}));
}

// A folder is left out of a chat section when its listed chats all belong to the other one. Folder
// 2 has bots 1 and 3 and is missing from people. An empty folder, or one whose chats are not in
// the list, shows in both chat sections, and the calls section shows none.
TEST_F(FoldersTest, EachSectionShowsTheFoldersWithItsChatsAndFolderListsFollowTheSnapshot)
{
    state->chatsState().setChats({bot(1), person(2), bot(3)});
    Prefs prefs;
    // Chat 3 is pinned, so folder 2, stored as 1 then 3, lists 3 first: rows follow the chat
    // list's order, not the folder's.
    prefs.chats.insert(3, ChatPref{5.0, {}});
    state->preferences().setPrefs(prefs);
    folders()._tookFolders(
        snap(1, {folder(1), folder(2, {1, 3}), folder(3, {2, 1}), folder(4, {99}), folder(5, {kMe})}));
    struct Case {
        HomeTab tab;
        QList<qint64> shown;
    };
    const Case cases[] = {
        {HomeTab::bot, {1, 2, 3, 4, 5}},
        {HomeTab::people, {1, 3, 4, 5}},
        {HomeTab::calls, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(idsOf(folders().foldersShownIn(c.tab)), c.shown) << qPrintable(homeTabKey(c.tab));
    EXPECT_EQ(idsOf(state->chatList().chatsIn(2)), (QList<qint64>{3, 1})) << "pinned first";
    EXPECT_EQ(idsOf(state->chatList().chatsInTab(HomeTab::people, 3)), (QList<qint64>{2}));
    EXPECT_EQ(idsOf(state->chatList().chatsIn(9)).size(), 3) << "no such folder";
    EXPECT_TRUE(folders().isFolderMember(3, 2));
    EXPECT_FALSE(folders().isFolderMember(3, 3));

    // The new snapshot drops four folders and leaves chat 1 in folder 2. A result remembered from
    // version 1 would still offer folders to the people section.
    folders()._tookFolders(snap(2, {folder(2, {1})}));
    EXPECT_EQ(idsOf(folders().foldersShownIn(HomeTab::people)), QList<qint64>{}) << "the memo was emptied";
    EXPECT_EQ(idsOf(state->chatList().chatsIn(2)), (QList<qint64>{1}));
}

// The badge adds the unread counts of the folder's chats within one section, muted or not: bots 1
// and 2 give 2 + 3 = 5, person 4 gives 5 on the people side. The muted flag needs every chat with
// unread messages to be muted, so chat 3, with none, does not hold it back.
TEST_F(FoldersTest, AFolderBadgeCountsMutedChatsAndIsMutedOnlyWhenEveryoneIsMuted)
{
    state->chatsState().setChats({bot(1), bot(2), bot(3), person(4)});
    for (const auto &[chat, count] : {std::pair{1, 2}, {2, 3}, {3, 0}, {4, 5}})
        state->chatsState()._sawReads(chat, ReadState{0, 0, count});
    folders()._tookFolders(snap(1, {folder(1, {1, 2, 3, 4}), folder(2, {3})}));
    struct Case {
        const char *name;
        QHash<qint64, QString> mutes;
        TabUnread bot;
    };
    const Case cases[] = {
        {"none muted", {}, {5, false}},
        {"one of two muted", {{1, "always"}}, {5, false}},
        {"night counts at noon", {{1, "always"}, {2, "night"}}, {5, true}},
        {"a read chat does not count", {{1, "always"}, {2, "night"}, {4, ""}}, {5, true}},
    };
    // Noon is fixed so the result does not depend on when the test runs, and to show that night
    // mode counts as muted for the badge even by day.
    state->_clock = [] { return QDateTime(QDate(2026, 3, 2), QTime(12, 0)); };
    for (const Case &c : cases) {
        Prefs prefs;
        for (auto it = c.mutes.cbegin(); it != c.mutes.cend(); ++it)
            prefs.chats.insert(it.key(), ChatPref{std::nullopt, it.value()});
        state->preferences().setPrefs(prefs);
        state->notifyListeners();
        EXPECT_EQ(folders().folderUnreadIn(HomeTab::bot, 1), c.bot) << c.name;
        EXPECT_EQ(folders().folderUnreadIn(HomeTab::people, 1), (TabUnread{5, false})) << c.name;
        EXPECT_EQ(folders().folderUnreadIn(HomeTab::bot, 2), (TabUnread{0, false})) << c.name;
        // Without a folder the call gives the section's total, which equals folder 1's because
        // that folder contains all four chats.
        EXPECT_EQ(folders().folderUnreadIn(HomeTab::bot, std::nullopt), c.bot) << c.name;
    }
}

// This check is stricter than the badge's flag: night mode does not count here. Folders with no
// listed chats answer false, although a bare test that every chat is muted would be true for an
// empty set.
TEST_F(FoldersTest, AllMutedNeedsEveryChatMutedAlways)
{
    state->chatsState().setChats({bot(1), bot(2)});
    folders()._tookFolders(snap(1, {folder(1, {1, 2}), folder(2), folder(3, {99})}));
    struct Case {
        const char *name;
        QString first, second;
        bool folder1;
    };
    const Case cases[] = {
        {"both always", "always", "always", true},
        {"one night", "always", "night", false},
        {"one unmuted", "always", "", false},
    };
    for (const Case &c : cases) {
        Prefs prefs;
        prefs.chats.insert(1, ChatPref{std::nullopt, c.first});
        prefs.chats.insert(2, ChatPref{std::nullopt, c.second});
        state->preferences().setPrefs(prefs);
        EXPECT_EQ(folders().folderAllMuted(1), c.folder1) << c.name;
        EXPECT_FALSE(folders().folderAllMuted(2)) << "empty";
        EXPECT_FALSE(folders().folderAllMuted(3)) << "no listed chats";
        EXPECT_FALSE(folders().folderAllMuted(9)) << "no such folder";
    }
}

// Chats already in the wanted mode are skipped. Muting sends 1 and 3, since 2 is already always
// muted and night does not count as that; unmuting sends 1 and 2, since 3 has no mute. Chat 4 is
// outside the folder.
TEST_F(FoldersTest, MutingAFolderSendsOneChangeAtATimeInListOrder)
{
    struct Case {
        bool mute;
        QList<qint64> sent;
        QString mode;
    };
    const Case cases[] = {{true, {1, 3}, "always"}, {false, {1, 2}, ""}};
    // The service keeps what it is sent and answers the whole preferences.
    QJsonObject held;
    server.onMatch("PUT", QRegularExpression("^/api/v1/prefs/chats/\\d+$"))
        .handle(
            [&held](const RecordedRequest &r) {
                const QString id = r.path.section('/', -1);
                // The stored entry is changed in place, so its pin survives into the answer.
                // Replacing the whole entry would lose the pin that is checked at the end.
                QJsonObject pref = held[id].toObject();
                pref["mute"] = r.json()["mute"];
                held[id] = pref;
                return Reply::json(
                    200, QJsonObject{{"settings", QJsonObject()}, {"chats", held}, {"drafts", QJsonObject()}});
            },
            Fault::StallBeforeHeaders);
    for (const Case &c : cases) {
        state->chatsState().setChats({bot(1), bot(2), bot(3), bot(4)});
        // The server's copy and the local preferences are set to the same content for each case.
        // They have to agree, because each answer carries the whole preferences and not just the
        // changed chat.
        held = QJsonObject{{"1", QJsonObject{{"mute", "night"}, {"pinned_at", 4.0}}},
                           {"2", QJsonObject{{"mute", "always"}}}};
        Prefs prefs;
        prefs.chats.insert(1, ChatPref{4.0, "night"});
        prefs.chats.insert(2, ChatPref{std::nullopt, "always"});
        state->preferences().setPrefs(prefs);
        // The folder stores 3, 2, 1, the reverse of the expected sending order, so a run that
        // followed the folder's own list would be caught.
        folders()._tookFolders(snap(1, {folder(1, {3, 2, 1})}));
        server.clearRequests();

        auto run = folders().muteFolder(1, c.mute);
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(folders().folderMuteRuns().size(), 1);
        // Each round lets queued steps run, checks that no further change has left, and then
        // releases one answer. The wait for the next request is skipped in the last round, when
        // none will come.
        for (qsizetype sent = 1; sent <= c.sent.size(); ++sent) {
            settle();
            ASSERT_EQ(server.requests().size(), sent) << "one change at a time";
            server.release();
            if (sent < c.sent.size()) {
                ASSERT_TRUE(server.waitForRequests(int(sent + 1)));
            }
        }
        await(std::move(run));
        QList<qint64> sent;
        for (const RecordedRequest &r : server.requests()) {
            sent.append(r.path.section('/', -1).toLongLong());
            EXPECT_EQ(r.json().toObject(), (QJsonObject{{"mute", c.mode}}));
        }
        EXPECT_EQ(sent, c.sent) << "list order: pinned 1 first";
        EXPECT_EQ(state->chatList().chatPref(1), (ChatPref{4.0, c.mode})) << "the pin stays";
        EXPECT_TRUE(folders().folderMuteRuns().isEmpty());
    }
}

// Unlike muting, the reads do not wait for each other. Bots 1 and 2 have unread messages and are
// read; bot 3 has none, and person 4 is outside the section asked for.
TEST_F(FoldersTest, ReadingAFolderStartsItsReadsTogether)
{
    state->chatsState().setChats({bot(1), bot(2), bot(3), person(4)});
    for (const auto &[chat, count] : {std::pair{1, 2}, {2, 1}, {4, 1}})
        state->chatsState()._sawReads(chat, ReadState{0, 0, count});
    folders()._tookFolders(snap(1, {folder(1, {1, 2, 3, 4})}));
    // The route matches the read call of any chat, so a read sent for chat 3 or 4 would be counted
    // below.
    server.onMatch("POST", QRegularExpression("^/api/v1/chats/\\d+/read$"))
        .stall(Reply::json(200, QJsonObject{{"read_id", 1}, {"bot_read_id", 1}, {"unread", 0}}));

    auto read = folders().readFolder(1, HomeTab::bot);
    ASSERT_TRUE(server.waitForRequests(2)) << "both reads left before any answer";
    settle();
    EXPECT_EQ(server.requests().size(), 2) << "the people chat and the read chat are not read";
    server.release();
    await(std::move(read));
    EXPECT_EQ(state->chatsState().unread(1), 0);
    EXPECT_EQ(state->chatsState().unread(2), 0);
    EXPECT_EQ(state->chatsState().unread(4), 1);
}

// Choosing a folder that does not exist leaves nothing selected. Switching sections hides a choice
// without losing it, while choosing no folder clears it for the section shown.
TEST_F(FoldersTest, ASelectedFolderComesBackWithItsSection)
{
    folders()._tookFolders(snap(1, {folder(1), folder(2)}));
    folders().selectFolder(9);
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    folders().selectFolder(2);
    EXPECT_EQ(state->home().selectedFolder(), 2);
    state->home().selectTab(HomeTab::people);
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    state->home().selectTab(HomeTab::bot);
    EXPECT_EQ(state->home().selectedFolder(), 2);
    folders().selectFolder(std::nullopt);
    EXPECT_EQ(state->home().tabFolder(HomeTab::bot), std::nullopt);
}

// A load begun at entry is kept until the socket comes up. The socket then waits on that load and
// loads again if it took no snapshot; with no load kept, it starts one itself.
TEST_F(FoldersTest, TheHomeSocketComingUpLoadsAgainOnlyWhenTheEntrysLoadTookNothing)
{
    program.add("A", {}, {});
    struct Case {
        const char *name;
        bool entryFails;
        bool loading;
        int loads;
    };
    const Case cases[] = {
        {"no load kept", false, false, 1},
        {"the entry's load took its snapshot", false, true, 1},
        {"the entry's load failed", true, true, 2},
    };
    for (const Case &c : cases) {
        server.clearRequests();
        // A fresh session of the same account: what the folders held went with the last one.
        const std::optional<Account> user = state->user();
        state->replaceSession();
        state->setUser(user);
        state->origins().setSocketUp(false);
        // The first load gets the 503 and the one after it reaches the program, so a successful
        // second load brings the case to its two requests.
        if (c.entryFails)
            server.replace("GET", "/api/v1/folders")
                .json(503, QJsonObject{{"error", "Bận."}})
                .handle(program.handler());
        if (c.loading) {
            folders()._startLoading();
            EXPECT_FALSE(folders().foldersLoading().isNull());
        }
        state->origins().onOriginSocket(true);
        // The kept load is handed over as soon as the socket is reported up, before its result is
        // known, so it cannot be used twice.
        EXPECT_TRUE(folders().foldersLoading().isNull()) << c.name;
        ASSERT_TRUE(spinUntil([&] { return folders().foldersTaken(); })) << c.name;
        // A needless second load would leave during these steps, so the count is read after them.
        settle();
        EXPECT_EQ(server.requests("GET", "/api/v1/folders").size(), c.loads) << c.name;
        // The failing case's script is replaced so that no leftover reply reaches a later case.
        server.replace("GET", "/api/v1/folders").handle(program.handler());
    }
}

// At teardown one write is waiting for an answer and two calls stand behind it. All three answer
// false with no warning, unlike a write that runs out of time, and the queued ones are never sent.
TEST_F(FoldersTest, TheTeardownEndsQueuedWritesSilentlyAndForgetsTheFolders)
{
    const qint64 f = program.add("A", {}, {});
    loadProgram();
    folders().selectFolder(f);
    server.on("PUT", "/api/v1/folders/1/chats/10").stall();
    auto first = folders().setFolderMember(f, 10, true);
    auto queued = folders().setFolderMember(f, 11, true);
    auto order = folders().orderFolders({});
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/folders/1/chats/10", 1));

    // The checks that follow run before the cleanup is awaited, so the folders, the pending order
    // and the selection must be gone by the time this call returns.
    auto cleanup = state->session()._forget();
    EXPECT_EQ(folders().folderSnap(), FolderSnapshot{});
    EXPECT_EQ(folders().serverFolders(), FolderSnapshot{});
    EXPECT_EQ(folders().pendingFolderOrder(), std::nullopt);
    EXPECT_FALSE(folders().foldersTaken());
    EXPECT_TRUE(folders().foldersLoading().isNull());
    EXPECT_TRUE(folders().folderMuteRuns().isEmpty());
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    // The stalled answer is never released, so these awaits finish because the teardown ends the
    // calls, without the clock being moved.
    EXPECT_FALSE(await(std::move(first)));
    EXPECT_FALSE(await(std::move(queued)));
    EXPECT_FALSE(await(std::move(order)));
    await(std::move(cleanup));
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(folderWrites().size(), 1);
}

} // namespace
} // namespace doz::test::folders
