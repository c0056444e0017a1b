// The seeded home of the stand-in program, read by the real client: the chat list of every kind
// with its pinned chat on top, the Saved chat, a mute and a read that the service keeps, and the
// history of every chat.

#include "api/api.h"
#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "models/account.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "state/search_run.h"
#include "pins/pins.h"
#include "state/chat_list_state.h"
#include "state/calls_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/folder_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/search_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "engine/clock.h"
#include "support/idle_calls.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_home.h"
#include "support/stand_in_room_keys.h"
#include "support/stand_in_rooms.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>

namespace doz::test {
namespace {

// Runs the real client against a local server filled by StandInHome. Each test builds its own
// server, accounts and home, then reads them either through a bare Api with an issued token or
// through a whole AppState that signs in. Tests that depend on pushed events wait for socketUp()
// first and then spin until the state shows the effect, since such events come with no call to
// await. The expected ids and counts, such as 43 chats or the long chat 260, are those of the
// seed, so a change to the seed must be carried over here.
TEST(StandInHome, TheSeededAccountShowsAFilledChatListThatKeepsItsChanges)
{
    // The server is declared first and the client's parts last. Locals are destroyed in reverse
    // order, so the client is gone before the home, the accounts and the server it talks to.
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    // The list, the preferences and the Saved chat are loaded by separate calls, and all three are
    // awaited before anything is checked.
    await(state.chatsState().refreshChats());
    await(state.preferences().loadPrefs());
    await(state.chatList().loadSaved());

    ChatListState &list = state.chatList();
    const QList<ChatSummary> ordered = list.orderedChats();
    ASSERT_EQ(ordered.size(), 43);
    EXPECT_TRUE(list.isPinned(ordered[0].chat.id));
    const QList<ChatSummary> people = list.chatsInTab(HomeTab::people);
    ASSERT_FALSE(people.isEmpty());
    EXPECT_TRUE(people[0].chat.isSaved);
    ASSERT_TRUE(people[0].lastMessage);
    EXPECT_FALSE(list.chatsInTab(HomeTab::bot).isEmpty());
    EXPECT_GT(list.tabBadge(HomeTab::bot).count, 0);

    // Index 1, because the chat at index 0 was just found to be the pinned one.
    const qint64 chat = ordered[1].chat.id;
    await(list.setMute(chat, QStringLiteral("always")));
    EXPECT_TRUE(list.isMuted(chat));
    // 0 stands for no unread chat found. The loop does not stop at a match, so the last unread
    // chat in the order is the one that gets read.
    qint64 unreadChat = 0;
    for (const ChatSummary &row : ordered)
        if (state.chatsState().unread(row.chat.id) > 0)
            unreadChat = row.chat.id;
    ASSERT_NE(unreadChat, 0);
    await(list.readAll(unreadChat));
    EXPECT_EQ(state.chatsState().unread(unreadChat), 0);

    // Both stay with the service: a fresh read of the list and the preferences shows them.
    await(state.chatsState().refreshChats());
    await(state.preferences().loadPrefs());
    EXPECT_TRUE(list.isMuted(chat));
    EXPECT_EQ(state.chatsState().unread(unreadChat), 0);
}

TEST(StandInHome, PictureMessagesHaveTheirFilesServed)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());

    int pictures = 0;
    for (const ChatSummary &row : state.chatList().orderedChats()) {
        // Just the last message of a chat is looked at, so a picture further back in a history
        // does not count towards the three expected below.
        if (!row.lastMessage || !row.lastMessage->file)
            continue;
        const ChatFile &file = *row.lastMessage->file;
        if (file.kind == QLatin1String("document"))
            continue; // Bot 3's files, served as plain bytes
        // Whatever is not a document has to be an image here. A chat seeded to end with a video or
        // a voice message would stop the test at this line.
        ASSERT_TRUE(file.isImage());
        ++pictures;
        EXPECT_TRUE(await(state.files().checkChatFile(file)));
        // The full picture and its thumbnail have different URLs but take the same headers, and
        // both must be served as PNG.
        for (bool thumb : {false, true}) {
            const Api::PictureFetch fetched = await(
                state.api->fetchPicture(state.files().fileUrl(file, thumb), state.files().imageHeaders(file)));
            EXPECT_EQ(fetched.status, 200);
            // The hex escape ends at P, which is no hex digit, so the prefix is the four bytes 89
            // 50 4E 47 that open a PNG file.
            EXPECT_TRUE(fetched.bytes.startsWith("\x89PNG"));
        }
    }
    EXPECT_EQ(pictures, 3); // two chats end with a picture, the stranger's chat with one held back
}

TEST(StandInHome, Bot3HoldsAShortVideoServedAsAnMp4)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    std::optional<ChatFile> video;
    for (const ChatMessage &m : await(api.history(202)).messages) {
        if (m.file && m.file->isVideo() && !video)
            video = m.file; // the first; the second is a large one whose download stops
    }
    ASSERT_TRUE(video);
    EXPECT_EQ(video->id, "demo-video-clip");
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 180);
    ApiReply reply = await(api.openFile(video->id));
    const QByteArray bytes = await(reply.readAll());
    // The size announced in the message must match the bytes really served, not just the kind of
    // file.
    EXPECT_EQ(bytes.size(), video->size);
    // An MP4 file opens with a box whose first four bytes are its length and the next four its
    // type, hence the offset of 4.
    EXPECT_EQ(bytes.mid(4, 4), "ftyp"); // an MP4 container
}

TEST(StandInHome, BotThreesReportAndItsGroupHaveShareLinksAndTheOtherFilesNone)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));

    // The plan is listed twice with the same file id: asked for alone it has no link, asked for as
    // an album it has 9002. The album flag is thus part of what a link is looked up by.
    const struct {
        const char *file;
        bool album;
        qint64 link; // 0: none
    } cases[] = {
        {"demo-doc-report", false, 9001},
        {"demo-doc-plan", false, 0},
        {"demo-doc-plan", true, 9002},
        {"demo-doc-large", false, 0},
    };
    for (const auto &c : cases) {
        const Query query{{QStringLiteral("bot_id"), QStringLiteral("202")},
                          {QStringLiteral("file_id"), QString::fromLatin1(c.file)},
                          {QStringLiteral("album"), c.album ? QStringLiteral("1") : QStringLiteral("0")}};
        // A missing link is answered with an error, not with an empty result. The catch therefore
        // expects link 0: for the plan alone that holds, while an error for the report would fail,
        // as 9001 is not 0.
        try {
            const QJsonObject answer = await(state.api->shareGet({QStringLiteral("for")}, query));
            EXPECT_EQ(answer.value("link").toObject().value("id").toInteger(), c.link) << c.file;
        } catch (const ApiException &e) {
            EXPECT_EQ(c.link, 0) << c.file;
            EXPECT_EQ(e.code, QStringLiteral("no_link")) << c.file;
        }
    }
    // A link leads back to its message in Bot 3's chat.
    const QJsonObject where = await(state.api->shareGet({QStringLiteral("9001"), QStringLiteral("where")}));
    // The answer names the chat by bot_id, the same 202 that the queries above sent.
    EXPECT_EQ(where.value("bot_id").toInteger(), 202);
    EXPECT_GT(where.value("message_id").toInteger(), 0);
}

TEST(StandInHome, ChatsOpenWithTheirHistoryAndOtherAccountsSeeAnEmptyHome)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    const qint64 other = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);

    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    const ChatList list = await(api.chatsWithMark());
    EXPECT_TRUE(list.mark.has_value());
    int withHistory = 0;
    qint64 longNewest = 0;
    for (const ChatSummary &row : list.chats) {
        if (row.chat.id == 280) { // the bot chat that shows its intro card
            EXPECT_FALSE(row.lastMessage);
            EXPECT_TRUE(await(api.history(row.chat.id)).messages.isEmpty());
            continue;
        }
        ASSERT_TRUE(row.lastMessage);
        // A person's id is put into people before the history is asked for; bots and groups are
        // asked for without this step.
        if (row.chat.isPerson)
            api.people->insert(row.chat.id);
        const HistoryPage page = await(api.history(row.chat.id));
        ASSERT_FALSE(page.messages.isEmpty()) << row.chat.id;
        // A page runs from oldest to newest, so its last message must be the one that the chat's
        // row shows.
        EXPECT_EQ(page.messages.last().id, row.lastMessage->id);
        // Only the long history has more than one page.
        const HistoryPage older = await(api.history(row.chat.id, page.messages.first().id));
        // A page holds at most 50 messages. A chat of 3 gives a short page and nothing older, so
        // both sides are true; the long chat gives 50 and has older ones, so both are false.
        EXPECT_EQ(older.messages.isEmpty(), page.messages.size() < 50) << row.chat.id;
        // Adds 1 for a chat with at least two messages. Chats of a single message pass the checks
        // above but are not counted.
        withHistory += page.messages.size() > 1;
        if (row.chat.id == 260)
            longNewest = page.messages.last().id;
    }
    // A bot, two people, a stranger and a group hold a short conversation, one bot ten thousand messages,
    // another bot a few files.
    EXPECT_EQ(withHistory, 7);
    // Ten thousand messages end at longNewest, so 5000 ids back lies far from both ends. The
    // window of 50 around it must therefore report more on either side.
    const HistoryWindow around = await(api.historyAround(260, longNewest - 5000));
    EXPECT_EQ(around.messages.size(), 50);
    EXPECT_TRUE(around.hasOlder);
    EXPECT_TRUE(around.hasNewer);
    EXPECT_THROW(await(api.historyAround(260, 1)), ApiException) << "an id of no message of the chat";

    // The same client, now with the other account's token: the seeded home belongs to demo alone.
    api.token = accounts.issueToken(other);
    EXPECT_TRUE(await(api.chatsWithMark()).chats.isEmpty());
}

TEST(StandInHome, ASizedHomeHoldsTheAskedChatsAndALongChatOfTheAskedLength)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo, {.chats = 1000, .messages = 120});

    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    const ChatList list = await(api.chatsWithMark());
    // The asked number is the total, seeded chats included, and not the number of fillers added to
    // them.
    ASSERT_EQ(list.chats.size(), 1000);
    // The set drops duplicates, so it reaches 1000 only if no two rows share an id. A filler that
    // took the id of a seeded chat would show up here as 999.
    QSet<qint64> ids;
    for (const ChatSummary &row : list.chats) {
        ids.insert(row.chat.id);
        // Chat 280 is the one chat allowed to have no last message, at this size too.
        EXPECT_TRUE(row.lastMessage || row.chat.id == 280) << row.chat.id;
    }
    EXPECT_EQ(ids.size(), 1000) << "every filler chat has its own id";
    EXPECT_TRUE(ids.contains(202)) << "the seeded chats stay";

    // The long chat: two full pages of fifty back, then the last twenty, then nothing.
    HistoryPage page = await(api.history(260));
    qsizetype read = page.messages.size();
    while (!page.messages.isEmpty()) {
        // The oldest id just read is the bound for the next page and is itself left out, so no
        // message counts twice. The total goes 50, 100, 120, and the empty page that ends the loop
        // adds nothing.
        page = await(api.history(260, page.messages.first().id));
        read += page.messages.size();
    }
    EXPECT_EQ(read, 120);
}

TEST(StandInHome, TheAssistantsChatHasItsThreeMessagesPinnedTheFirstRememberedAndThenAsksWithOptions)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    const PinBarData bar = PinBarData::fromJson(await(api.pinBar(200)));
    // The number of entries sent and the total are checked apart, since the bar carries both.
    ASSERT_EQ(bar.pins.size(), 3);
    EXPECT_EQ(bar.total, 3);
    EXPECT_EQ(bar.rememberCount, 1);
    const HistoryPage page = await(api.history(200));
    ASSERT_EQ(page.messages.size(), 4);
    // Messages run from oldest to newest, so first(3) leaves out the question at the end. Each of
    // the three must have an entry, which is dereferenced here, and remember may be set on the
    // oldest alone.
    for (const ChatMessage &m : page.messages.first(3))
        EXPECT_EQ(bar.entry(m.id)->remember, m.id == page.messages.first().id) << m.id;
    // The newest asks with three options that the evaluator has yet to score.
    const ChatMessage &question = page.messages.last();
    // The entry is empty for a message that is not pinned, which sets the question apart from the
    // three before it.
    EXPECT_FALSE(bar.entry(question.id));
    ASSERT_TRUE(question.choice);
    EXPECT_EQ(question.choice->state, "pending");
    EXPECT_EQ(question.choice->options.size(), 3);
    // One button for each option; the press below sends the data of an option.
    EXPECT_EQ(question.buttons.size(), 3);

    // A press on an option picks it: the question says so in its choice and its text.
    await(api.pressButton(200, question.id, question.choice->options[1].data));
    const ChatMessage picked = await(api.history(200)).messages.last();
    // The question is edited in place: the newest message keeps its id, and the pick adds no
    // message after it.
    ASSERT_EQ(picked.id, question.id);
    EXPECT_EQ(picked.choice->state, "picked");
    // The pick is an index from 0, so 1 is the second option, the one whose data was pressed.
    EXPECT_EQ(picked.choice->picked, 1);
    // The label comes from the page read before the press, which a later read does not change, so
    // the new text is compared with the option as it was offered.
    EXPECT_TRUE(picked.text.endsWith("\n\n✅ Đã chọn: " + question.choice->options[1].label));
}

TEST(StandInHome, TheAssistantsSpokenAnswerIsReadAloudInSegmentsOfSound)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    const HistoryPage page = await(api.history(200));
    const auto found = std::find_if(page.messages.cbegin(), page.messages.cend(),
                                    [](const ChatMessage &m) { return m.voiceReply; });
    // The iterator is dereferenced next, so a history without a spoken answer has to end the test
    // here.
    ASSERT_NE(found, page.messages.cend());
    const ChatMessage spoken = *found;
    const SpeechStart reading = await(api.startSpeech(200, spoken.id, QStringLiteral("female"), false));
    EXPECT_TRUE(reading.stream);
    // Segment 0 is fetched below, so there must be at least one.
    ASSERT_GE(reading.segments, 1);

    QNetworkAccessManager net;
    // Fetched with a plain network manager and no headers added, so the URL alone, built from the
    // chat, the reading's session, the segment and the format, must be enough to get the sound.
    QNetworkReply *reply = net.get(QNetworkRequest(api.speechUrl(200, reading.sessionId, 0, QStringLiteral("mp3"))));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }, 30'000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "audio/mpeg");
    // An MPEG audio frame or an ID3 tag opens the sound.
    const QByteArray sound = reply->readAll();
    // An assertion and not an expectation, because the first byte is read next and an empty answer
    // has none.
    ASSERT_GT(sound.size(), 1000);
    // The cast matters where char is signed: there the byte 0xff reads as -1 and would not equal
    // 0xff.
    EXPECT_TRUE(sound.startsWith("ID3") || quint8(sound[0]) == 0xff);
    reply->deleteLater();
}

TEST(StandInHome, TheSeededAccountHasFoldersThatKeepTheirChanges)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());
    FolderState &folders = state.chatFolders();
    // No call here awaits the folders themselves, so the test spins until the state has taken
    // them.
    ASSERT_TRUE(spinUntil([&] { return folders.foldersTaken(); }));

    QStringList titles;
    for (const ChatFolder &f : folders.folders())
        titles.append(f.title);
    // QStringList compares in order, so this pins the sequence of the folders as well as their
    // names.
    EXPECT_EQ(titles, (QStringList{"Công việc", "Gia đình", "Bot hay dùng", "Đọc sau"}));
    const auto shown = [&](HomeTab tab) {
        QStringList out;
        for (const ChatFolder &f : folders.foldersShownIn(tab))
            out.append(f.title);
        return out;
    };
    // The family folder shows among people only and the folder of bots among bots only. The other
    // two show in both tabs, and each tab keeps the order of the full list.
    EXPECT_EQ(shown(HomeTab::people), (QStringList{"Công việc", "Gia đình", "Đọc sau"}));
    EXPECT_EQ(shown(HomeTab::bot), (QStringList{"Công việc", "Bot hay dùng", "Đọc sau"}));
    const qint64 work = folders.folders().first().id;
    EXPECT_FALSE(state.chatList().chatsIn(work).isEmpty());

    // A write names the held version; the service keeps the change and moves the version on.
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));
    // Read right before the write, so that the step of exactly one checked below belongs to this
    // write.
    const qint64 version = folders.folderSnap().version;
    EXPECT_TRUE(await(folders.setFolderMember(work, 3005, true)));
    EXPECT_EQ(folders.folderSnap().version, version + 1);
    // Copied out before the session is replaced and set again after it, so that loadFolders() runs
    // for the same account. The membership is then checked from that new load.
    const std::optional<Account> user = state.user();
    state.replaceSession(); // a fresh session of the same account
    state.setUser(user);
    await(folders.loadFolders());
    EXPECT_TRUE(folders.isFolderMember(work, 3005));
}

TEST(StandInHome, AGroupsRoomComesWithItsRowAndItsFramesOverTheLiveSocket)
{
    // The chat id of a group is negative: here 1'000'000'000'000 plus the group's number 10, with
    // the sign turned. The frames below carry the plain number 10 as group_id, while the client is
    // asked by chat id.
    constexpr qint64 kGroup = -1'000'000'000'010; // "Nhóm 1", group 10
    const QString room = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QString session = QStringLiteral("gc_0123456789abcdef0123456789abcdef");
    StandIn server;
    // A WebSocket subprotocol is agreed during the handshake, so it is set before the client
    // exists.
    server.ws().selectProtocol(QStringLiteral("zazazid"));
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    // The call features are given to the account before it signs in, and the room calls are then
    // waited for.
    accounts.setFeatures(demo, QJsonObject{{"calls", true}, {"group_calls", true}});
    StandInHome home(server, accounts, demo);
    StandInRoomKeys keys(server);
    StandInRooms rooms(server, keys);
    // The room is set before refreshChats(), since the chat's row is what brings it to the client.
    home.setRoom(kGroup, QJsonObject{{"room_id", room}, {"session", session}, {"people", 2}, {"group_id", 10}});
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    useIdleCalls(state);
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    // roomCalls() can still be null after the sign-in, so the reference below is taken only once
    // it is there.
    ASSERT_TRUE(spinUntil([&] { return state.calls().roomCalls() != nullptr; }));
    RoomCalls &calls = *state.calls().roomCalls();
    await(state.chatsState().refreshChats());
    // The room is known from the list alone: this test has pushed no frame yet.
    ASSERT_TRUE(calls.roomOfChat(kGroup));
    EXPECT_EQ(calls.roomOfChat(kGroup)->session, session);
    EXPECT_TRUE(calls.hasLiveRooms());

    state.origins()._openHomeSocket();
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));
    // The first up sets off its own fetches; the frames go once they settled.
    ASSERT_TRUE(spinUntilQuiet([&] { return int(server.requests().size()); }, 300));
    rooms.push(StandInRooms::ring(room, session, 30));
    ASSERT_TRUE(spinUntil([&] { return calls.ring().has_value(); }));
    // A ring is ended by its session; the frame carries no room id.
    rooms.push(QJsonObject{{"type", "room_ring_stop"}, {"session", session}, {"reason", "answered_elsewhere"}});
    ASSERT_TRUE(spinUntil([&] { return !calls.ring(); }));
    // This state names the room but no session, and after it the room no longer counts as live.
    // The chat still keeps the room itself, as the id checked after it shows.
    rooms.push(QJsonObject{{"type", "room_state"}, {"room_id", room}, {"group_id", 10}});
    ASSERT_TRUE(spinUntil([&] { return !calls.hasLiveRooms(); }));
    EXPECT_EQ(calls.roomOfChat(kGroup)->id, room);

    // A decline reaches the stand-in by the ring's room.
    rooms.push(StandInRooms::ring(room, session, 30));
    // declineRing() takes no argument and acts on the ring at hand, so the second ring must have
    // arrived before it is called.
    ASSERT_TRUE(spinUntil([&] { return calls.ring().has_value(); }));
    await(calls.declineRing());
    // Exactly one entry: the first ring, ended by the stop frame, must not have been reported as a
    // decline.
    EXPECT_EQ(rooms.declines, QStringList{room});
}

TEST(StandInHome, ATextToTheAssistantIsConfirmedAndAnsweredOverTheLiveSocket)
{
    StandIn server;
    server.ws().selectProtocol(QStringLiteral("zazazid"));
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());
    state.origins()._openHomeSocket();
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));

    // Once this returns, the message has been confirmed: the window is read right after it and its
    // last message may no longer be pending.
    await(state.sends().send(200, QStringLiteral("Nhắc em gửi báo cáo"), {.retryTemporary = true}));
    const QList<ChatMessage> window = state.chatsState().window(200);
    ASSERT_FALSE(window.isEmpty());
    EXPECT_FALSE(window.last().pending);
    EXPECT_EQ(window.last().text, QStringLiteral("Nhắc em gửi báo cáo"));
    // The window is read anew on each turn, as the list held above is a copy and does not follow
    // the chat. The user's own text was last until now, so a last message from the bot is the
    // answer.
    ASSERT_TRUE(spinUntil([&] {
        const QList<ChatMessage> now = state.chatsState().window(200);
        return !now.isEmpty() && now.last().fromBot;
    }));
    EXPECT_TRUE(state.chatsState().window(200).last().text.contains(QStringLiteral("Nhắc em gửi báo cáo")));
    // The service keeps both: the chat's newest page holds them.
    await(state.chatsState().openChat(200, true));
    const QList<ChatMessage> reloaded = state.chatsState().window(200);
    // Guards the index size() - 2 below, which needs two messages.
    ASSERT_GE(reloaded.size(), 2);
    // Second from the end, with the answer last: the reloaded page must keep the order in which
    // the two were written.
    EXPECT_EQ(reloaded[reloaded.size() - 2].text, QStringLiteral("Nhắc em gửi báo cáo"));
    EXPECT_TRUE(reloaded.last().fromBot);
}

// What an account with transcripts and share links meets: a new voice message is transcribed (its
// text comes over the live socket), can be asked again and corrected like a seeded one, and a new
// link is named after its file and dated now.
TEST(StandInHome, ANewVoiceMessageIsTranscribedAndCorrectedAndANewLinkIsNamedAfterItsFile)
{
    StandIn server;
    server.ws().selectProtocol(QStringLiteral("zazazid"));
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());
    state.origins()._openHomeSocket();
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));

    // The directory is removed with this object, so it has to live until the uploads that read the
    // clip by its path are done.
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("clip.m4a"));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 2048 times the letter v and not real sound, so the checks below ask only that a transcript
    // comes, not what it says.
    file.write(QByteArray(2048, 'v'));
    // Closing writes out what is still buffered. The upload opens the file by its path and would
    // otherwise find it short.
    file.close();
    // autoText is the one thing that differs between the two messages: with it the transcript
    // starts as pending, without it as off.
    const auto send = [&](bool autoText) {
        Api::VoiceUpload upload;
        upload.autoText = autoText;
        upload.durationMs = 3000;
        upload.fileName = QStringLiteral("voice.m4a");
        upload.mediaType = QStringLiteral("audio/mp4");
        upload.filePath = clip;
        return ChatMessage::fromJson(await(state.api->sendVoice(202, upload)));
    };
    const ChatMessage asked = send(true);
    ASSERT_TRUE(asked.file && asked.file->voice);
    EXPECT_EQ(asked.file->voice->transcript.status, QStringLiteral("pending"));
    const ChatMessage quiet = send(false);
    EXPECT_EQ(quiet.file->voice->transcript.status, QStringLiteral("off"));

    // The text comes as an edit over the live socket, and the history keeps it.
    await(state.chatsState().openChat(202, true));
    // Gives the off transcript when the message is not in the window or has no voice, so a wait
    // for ok simply goes on until the message and its text are both there.
    const auto transcriptOf = [&](qint64 id) {
        for (const ChatMessage &m : state.chatsState().window(202))
            if (m.id == id && m.file && m.file->voice)
                return m.file->voice->transcript;
        return Transcript::off();
    };
    ASSERT_TRUE(spinUntil([&] { return transcriptOf(asked.id).status == QLatin1String("ok"); }, 10'000));
    EXPECT_FALSE(transcriptOf(asked.id).text.isEmpty());

    // The one sent without a transcript is asked again; the first is corrected, and stays corrected.
    EXPECT_EQ(await(state.api->retryTranscript(202, quiet.id)).file->voice->transcript.status,
              QStringLiteral("pending"));
    const ChatMessage corrected = await(state.api->editTranscript(202, asked.id, QStringLiteral("Đã sửa chữ")));
    EXPECT_EQ(corrected.file->voice->transcript.text, QStringLiteral("Đã sửa chữ"));
    EXPECT_TRUE(corrected.file->voice->transcript.edited);
    // Opened again so that the corrected text is read from a newly loaded window and not taken
    // from the answer to the edit.
    await(state.chatsState().openChat(202, true));
    EXPECT_EQ(transcriptOf(asked.id).text, QStringLiteral("Đã sửa chữ"));

    // A new link of the large document: its name, today.
    const QJsonObject made = await(state.api->shareSend(
        "POST", {}, QJsonObject{{"bot_id", 202}, {"file_id", "demo-doc-large"}, {"album", false}}));
    const QJsonObject link = made.value("link").toObject();
    // The title is the name of the file, not the id demo-doc-large that the request sent.
    EXPECT_EQ(link.value("title").toString(), QStringLiteral("du-lieu-khach-hang.zip"));
    // The two clocks are read at different moments, so up to 60 seconds between them are accepted.
    EXPECT_NEAR(double(link.value("created_at").toInteger()), double(QDateTime::currentSecsSinceEpoch()), 60);
}

// A clip of a voice chat: the assistant answers it over the live socket, and the clip's words come
// as an edit of it.
TEST(StandInHome, TheAssistantAnswersAVoiceChatsClipAndItsWordsComeAsAnEdit)
{
    StandIn server;
    server.ws().selectProtocol(QStringLiteral("zazazid"));
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());
    state.origins()._openHomeSocket();
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));
    // The clip's answer and its words are both looked for in this chat's window, so the chat is
    // opened before the clip is sent.
    await(state.chatsState().openChat(200, true));

    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("clip.wav"));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, 'v'));
    // Closed before the upload so that all 2048 bytes are in the file that it reads by path.
    file.close();
    Api::VoiceUpload upload;
    upload.durationMs = 2000;
    upload.fileName = QStringLiteral("voice.wav");
    upload.mediaType = QStringLiteral("audio/wav");
    upload.filePath = clip;
    // Marks the clip as part of a voice chat; the message that comes back must carry the same
    // mark.
    upload.voiceMode = true;
    const ChatMessage sent = ChatMessage::fromJson(await(state.api->sendVoice(200, upload)));
    EXPECT_TRUE(sent.voiceMode);
    ASSERT_TRUE(spinUntil(
        [&] {
            const QList<ChatMessage> now = state.chatsState().window(200);
            // The seeded chat already ends with a message from the assistant, so fromBot alone
            // could hold before the answer is there. The opening words tell the answer to the clip
            // from that question.
            return !now.isEmpty() && now.last().fromBot && now.last().text.startsWith(QStringLiteral("Em nghe rõ"));
        },
        10'000));
    // Looks the clip up by its id, because the answer now stands after it. An empty string means
    // that the clip or its words are not there yet.
    const auto words = [&] {
        for (const ChatMessage &m : state.chatsState().window(200))
            if (m.id == sent.id && m.file && m.file->voice)
                return m.file->voice->transcript.text;
        return QString();
    };
    EXPECT_TRUE(spinUntil([&] { return !words().isEmpty(); }, 10'000));
}

TEST(StandInHome, AForwardedPictureIsCopiedAMomentLaterOverTheLiveSocket)
{
    StandIn server;
    server.ws().selectProtocol(QStringLiteral("zazazid"));
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    await(state.chatsState().refreshChats());
    // Both chats are opened: the picture is picked from the window of 3000, and the copy is looked
    // for in the window of 3001.
    await(state.chatsState().openChat(3000, true));
    await(state.chatsState().openChat(3001, true));
    state.origins()._openHomeSocket();
    ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));

    QList<ChatMessage> picked;
    // Takes the first message with a file and passes over the rest, so the list for forwardTo()
    // holds one message at most.
    for (const ChatMessage &message : state.chatsState().window(3000))
        if (message.file && picked.isEmpty())
            picked.append(message);
    ASSERT_EQ(picked.size(), 1);
    const ForwardReply reply = await(state.sends().forwardTo(3001, picked, QStringLiteral("cid")));
    // The reply holds no message yet and only counts one copy under way. The message itself has to
    // be waited for.
    EXPECT_TRUE(reply.messages.isEmpty());
    EXPECT_EQ(reply.copying, 1);
    // The copy's client id joins the id given to forwardTo(), the source chat and the source
    // message: message 41 would give cid:3000:41. This finds the copy without knowing the id that
    // the server gives it.
    const QString copyId = QStringLiteral("cid:3000:%1").arg(picked[0].id);
    ASSERT_TRUE(spinUntil([&] {
        for (const ChatMessage &message : state.chatsState().window(3001))
            if (message.clientId == copyId)
                return message.file.has_value();
        return false;
    }));

    // A message that is no longer there cannot be forwarded.
    ChatMessage missing = picked[0];
    // The rest of the message stays as it was, so the refusal can only come from the id.
    missing.id = 999'999;
    // Caught by hand and not with EXPECT_THROW, because the status and the code of the error are
    // checked too.
    try {
        await(state.sends().forwardTo(3001, {missing}, QStringLiteral("cid-2")));
        ADD_FAILURE() << "forwarded a missing message";
    } catch (const ApiException &error) {
        EXPECT_EQ(error.status, 404);
        EXPECT_EQ(error.code, QStringLiteral("message_gone"));
    }
}

TEST(StandInHome, MessageSearchFindsTheDemosMessagesNewestFirstAndCountsInOneChat)
{
    // The search's page limit runs on the engine clock: a slow build searching ten thousand
    // messages must not read as a slow server.
    ManualClock clock;
    // Set up before the server and the client, and as a local declared earlier it is taken down
    // after both, so the manual clock covers their whole life.
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("pw"));
    StandInHome home(server, accounts, demo);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    signInTestState(state, accounts, QStringLiteral("demo"), QStringLiteral("pw"));
    // A search with the live connection started and not up yet asks no server.
    ASSERT_TRUE(spinUntil([&state] { return state.origins().socketUp(); }, 20000));

    // A search can report several views while it runs, so the wait is for one that is no longer
    // busy, and the last view is returned. If none came in time, the expectation fails and an
    // empty view keeps the caller from reading past the list.
    const auto results = [](SearchRun &run, const QString &query) {
        QList<MergedView> views;
        auto stream = run.run(query);
        QObject::connect(stream.get(), &SearchSubscription::view, [&](const MergedView &v) { views.append(v); });
        EXPECT_TRUE(spinUntil([&] { return !views.isEmpty() && !views.last().busy; }));
        return views.isEmpty() ? MergedView() : views.last();
    };
    auto everywhere = state.search().searchRun();
    const MergedView draft = results(*everywhere, QStringLiteral("ban nhap"));
    ASSERT_GE(draft.hits.size(), 2) << "the group's text and its picture caption";
    for (qsizetype i = 0; i < draft.hits.size(); ++i) {
        EXPECT_EQ(draft.hits[i].kind, "group");
        EXPECT_FALSE(draft.hits[i].hl.isEmpty());
        // Each hit is compared with the one before it, so the first has nothing to compare. Equal
        // dates are allowed.
        if (i > 0) {
            EXPECT_GE(draft.hits[i - 1].message.date, draft.hits[i].message.date);
        }
    }
    EXPECT_TRUE(draft.notes.isEmpty());

    // With a chat id the run is limited to that chat, and its view then carries a count of the
    // matches.
    auto inChat = state.search().searchRun(260);
    const MergedView asked = results(*inChat, QStringLiteral("câu hỏi"));
    ASSERT_TRUE(asked.count.has_value());
    // The count covers matches beyond the page in hand, which is also why the run still needs
    // more.
    EXPECT_GT(*asked.count, asked.hits.size()) << "one page of many";
    EXPECT_TRUE(inChat->needsMore());
}

} // namespace
} // namespace doz::test
