// Leaving an account, by signing out first or by signing in as another over it, leaves nothing of
// it to the next account: no chat, message, folder or Saved chat, no draft, no unsent text or voice
// clip, no download, no picture address carrying its token, nothing a search learned, no timer, no
// request made and no live socket left open with its token.

#include "session_fixture.h"

#include "base/detach.h"
#include "drafts/unsent_drafts.h"
#include "engine/clock.h"
#include "files/download_progress.h"
#include "state/downloads.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "api/api_endpoints.h"
#include "state/search_run.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/folder_state.h"
#include "state/prefs_state.h"
#include "state/search_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/voice_state.h"
#include "support/print_qstring.h"
#include "support/stand_in_files.h"
#include "support/stand_in_home.h"
#include "support/stand_in_search.h"
#include "support/stand_in_ws.h"
#include "voice/voice_outbox.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>
#include <ostream>

namespace doz::test {
namespace sign_out_test {

// Chats of the seeded account: a person chat, a bot chat with documents, and a group (whose draft
// stays on the device).
constexpr qint64 kLan = 3000;
constexpr qint64 kBot3 = 202;
constexpr qint64 kProject = -1'000'000'000'010;
const QString kSent = QStringLiteral("Đã gửi: 3 giờ phòng lớn");
const QString kUnsent = QStringLiteral("Chưa tới: nhớ mang tài liệu");
const QString kGroupDraft = QStringLiteral("Nháp trong nhóm dự án");
const QString kChatDraft = QStringLiteral("Nháp gửi Lan");

enum class Leave { signOutFirst, signInOver };

void PrintTo(Leave leave, std::ostream *out)
{
    *out << (leave == Leave::signOutFirst ? "signing out first" : "signing in over the session");
}

class SignOutTest : public SessionTest, public ::testing::WithParamInterface<Leave> {
protected:
    ~SignOutTest() override
    {
        server.release();
        for (int i = 0; i < 8; ++i)
            spinOnce();
    }

    std::optional<ChatFile> fileIn(qint64 chat, const QString &id) const
    {
        for (const ChatMessage &m : state->chatsState().window(chat))
            if (m.file && m.file->id == id)
                return m.file;
        return std::nullopt;
    }
    // The requests from index `from` on that carry one of the bearer values.
    QStringList sentWith(const QSet<QByteArray> &bearers, qsizetype from) const
    {
        QStringList found;
        const auto &all = server.requests();
        for (qsizetype i = from; i < all.size(); ++i)
            if (bearers.contains(all[i].header("authorization")))
                found << QString::fromLatin1(all[i].method) + QLatin1Char(' ') + all[i].path;
        return found;
    }
    qsizetype indexOf(const QByteArray &method, const QString &path, qsizetype from) const
    {
        const auto &all = server.requests();
        for (qsizetype i = from; i < all.size(); ++i)
            if (all[i].method == method && all[i].path == path)
                return i;
        return -1;
    }
    // Lets the replies a step set off come back.
    void settle()
    {
        spinUntilQuiet([&] { return int(server.requests().size()); }, 50);
    }

    const qint64 demo = accounts.add(QStringLiteral("demo"), QStringLiteral("mk-demo"), QStringLiteral("Demo"));
    const qint64 guest = accounts.add(QStringLiteral("khach"), QStringLiteral("mk-khach"), QStringLiteral("Khách"));
    StandInHome home{server, accounts, demo};
    QTemporaryDir clips;
};

TEST_P(SignOutTest, NothingOfTheFirstAccountRemains)
{
    const QSet<TimerId> idle(clock.armedIds().cbegin(), clock.armedIds().cend());
    signInTestState(*state, accounts, QStringLiteral("demo"), QStringLiteral("mk-demo"));
    ChatsState &chats = state->chatsState();
    ASSERT_TRUE(spinUntil([&] { return chats.chats().size() > 40; }));

    // A text that arrived and one the server holds, so it stays pending.
    await(chats.openChat(kLan));
    await(state->sends().send(kLan, kSent));
    server.replace("POST", QStringLiteral("/api/v1/people/%1/messages").arg(kLan)).stall();
    detach(state->sends().send(kLan, kUnsent, {.retryTemporary = true}), "held text");
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));

    // Drafts: the group's is kept on the device, the person chat's goes to the server.
    EXPECT_TRUE(await(state->preferences().saveDraft(kLan, kChatDraft)));
    await(state->preferences().saveDraft(kProject, kGroupDraft));

    // A document downloaded whole, a large one still coming, a picture asked for, and a stranger's
    // picture shown.
    await(chats.openChat(kBot3));
    home.files().setShape(QStringLiteral("demo-doc-large"), {.stallAfter = 4096});
    const std::optional<ChatFile> notes = fileIn(kBot3, QStringLiteral("demo-doc-notes"));
    const std::optional<ChatFile> large = fileIn(kBot3, QStringLiteral("demo-doc-large"));
    ASSERT_TRUE(notes && large);
    const QString notesPath = await(state->downloads().start(*notes)->done());
    ASSERT_TRUE(QFile::exists(notesPath));
    const std::shared_ptr<DownloadJob> running = state->downloads().start(*large);
    ASSERT_TRUE(spinUntil([&] { return running->progress.value().phase == DownloadPhase::running; }));
    std::optional<ChatFile> photo;
    for (const ChatMessage &m : chats.window(kLan))
        if (m.file && m.file->isImage())
            photo = m.file;
    ASSERT_TRUE(photo);
    state->files().fileImage(*photo, true, 120);
    state->files().showStrangerFiles({QStringLiteral("demo-photo-stranger")});
    await(state->chatList().loadSaved());
    await(state->chatFolders().loadFolders());

    // A voice clip held: the server takes it in and never answers, so it stays queued for a retry.
    server.replace("POST", QStringLiteral("/api/v1/people/%1/voice").arg(kLan)).stall();
    const QString clipPath = QDir(clips.path()).filePath(QStringLiteral("held.m4a"));
    QFile clipFile(clipPath);
    ASSERT_TRUE(clipFile.open(QIODevice::WriteOnly));
    clipFile.write(QByteArray(4000, 'a'));
    clipFile.close();
    const auto held = await(
        state->voice().sendVoiceClip(kLan, RecordedClip{clipPath, 2000, {3, 9, 27}, "audio/mp4", "m4a"}, {}, true));
    ASSERT_TRUE(held);
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 2; }));
    ASSERT_FALSE(state->voice()._s().voiceRetries.isEmpty());
    ASSERT_FALSE(state->sends()._s().stagedVoices.isEmpty());
    // A search run that found the own server without message search; it outlives the session.
    server.replace("GET", StandInSearch::path).html404();
    const std::unique_ptr<SearchRun> search = state->search().searchRun();
    const auto found = search->run(QStringLiteral("tài liệu"));
    ASSERT_TRUE(spinUntil([&] { return !state->search().unsupportedHosts().isEmpty(); }));
    settle();

    // What the first account holds, to look for afterwards.
    QSet<qint64> itsChats;
    for (const ChatSummary &row : chats.chats())
        itsChats.insert(row.chat.id);
    QSet<QByteArray> itsBearers;
    for (const RecordedRequest &r : server.requests())
        if (accounts.callerOf(r) == demo)
            itsBearers.insert(r.header("authorization"));
    ASSERT_EQ(itsBearers.size(), 1);
    QSet<TimerId> itsTimers;
    for (TimerId id : clock.armedIds())
        if (!idle.contains(id))
            itsTimers.insert(id);
    ASSERT_FALSE(itsTimers.isEmpty()) << "a running session arms timers";
    const QString itsTexts = QStringLiteral("zazazid.pending_texts.v1.")
                             + QString::fromLatin1(QUrl::toPercentEncoding(origin())) + QLatin1Char('.')
                             + QString::number(demo);
    ASSERT_TRUE(store.value(itsTexts).value_or(QString()).contains(kUnsent));
    ASSERT_TRUE(chats.window(kLan).size() > 2 && state->preferences().draftFor(kProject) == kGroupDraft);
    ASSERT_TRUE(state->api->people->contains(kLan));
    ASSERT_TRUE(chats.saved() && chats.saved()->lastMessage);
    QSet<qint64> itsFolders;
    for (const ChatFolder &folder : state->chatFolders().folders())
        itsFolders.insert(folder.id);
    ASSERT_FALSE(itsFolders.isEmpty());
    const auto openWith = [&](const QSet<QByteArray> &bearers) {
        int open = 0;
        for (const WsConnection *c : server.ws().connections())
            open += c->isOpen() && bearers.contains(c->handshake().headers.value("authorization")) ? 1 : 0;
        return open;
    };
    ASSERT_EQ(openWith(itsBearers), 1) << "its live socket";

    const qsizetype leaving = server.requests().size();
    if (GetParam() == Leave::signOutFirst) {
        await(state->session().signOut());
        ASSERT_FALSE(state->user());
    }
    signInTestState(*state, accounts, QStringLiteral("khach"), QStringLiteral("mk-khach"));
    ASSERT_EQ(state->user()->id, guest);
    // From the next account's sign-in answer on, the client holds only its token.
    const qsizetype signedIn = indexOf("POST", QStringLiteral("/api/v1/login"), leaving) + 1;
    ASSERT_GT(signedIn, 0);
    settle();

    // Chats and messages: the new account's list is its own, and the same person chat opened
    // again shows only what the server has for it.
    for (const ChatSummary &row : chats.chats())
        EXPECT_FALSE(itsChats.contains(row.chat.id)) << row.chat.id;
    for (const ChatSummary &row : state->chatList().orderedChats())
        EXPECT_FALSE(itsChats.contains(row.chat.id)) << row.chat.id;
    for (qint64 id : itsChats) {
        EXPECT_FALSE(chats.hasWindow(id)) << id;
        EXPECT_EQ(chats.unread(id), 0) << id;
    }
    EXPECT_FALSE(state->api->people->contains(kLan));
    // The new account starts a chat with the same person: the chat is new to it.
    state->api->people->insert(kLan);
    await(chats.openChat(kLan));
    ASSERT_TRUE(chats.hasWindow(kLan));
    for (const ChatMessage &m : chats.window(kLan))
        ADD_FAILURE() << "in the new account's window: " << qPrintable(m.text);
    EXPECT_FALSE(state->sends().canRetryComposer(kLan));
    EXPECT_FALSE(chats.saved() && chats.saved()->lastMessage) << "the Saved chat of the first account";
    for (const ChatFolder &folder : state->chatFolders().folders())
        EXPECT_FALSE(itsFolders.contains(folder.id)) << folder.id;

    // Drafts: none shown, and the device's unsent drafts hold nothing for the new account.
    EXPECT_EQ(state->preferences().draftFor(kProject), QString());
    EXPECT_EQ(state->preferences().draftFor(kLan), QString());
    const QString unsent = await(state->preferences().unsentDrafts().read()).value_or(QString());
    EXPECT_FALSE(QJsonDocument::fromJson(unsent.toUtf8()).object().contains(QString::number(guest)))
        << qPrintable(unsent);

    // The unsent text stays only where the first account finds it at its next sign-in.
    for (auto it = store.values().cbegin(); it != store.values().cend(); ++it)
        if (it.value().contains(kUnsent) || it.value().contains(kGroupDraft) || it.value().contains(kChatDraft))
            EXPECT_EQ(it.key(), itsTexts);
    EXPECT_TRUE(store.value(itsTexts).value_or(QString()).contains(kUnsent));

    // Files: no job, nothing in the download cache, no picture address with the old token, no
    // stranger's picture shown.
    Downloads &downloads = state->downloads();
    EXPECT_EQ(downloads.runningCount(), 0);
    EXPECT_EQ(downloads.queuedCount(), 0);
    EXPECT_EQ(downloads.watch(large->id), nullptr);
    EXPECT_EQ(downloads.watch(notes->id), nullptr);
    EXPECT_TRUE(running->finished());
    EXPECT_FALSE(QFile::exists(notesPath));
    for (QDirIterator it(downloads.cacheFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        ADD_FAILURE() << "left in the download cache: " << qPrintable(it.next());
    EXPECT_TRUE(state->files().filePictures().isEmpty());
    EXPECT_TRUE(state->files().shownStrangerFiles.value().isEmpty());

    // Voice: its clip is neither queued, shown nor retried for the new account; the outbox keeps it
    // for its own next sign-in. Search: no server it found lacking search counts so for the next.
    EXPECT_TRUE(state->voice().voiceQueue().entries().isEmpty());
    EXPECT_TRUE(state->voice()._s().voiceRetries.isEmpty());
    EXPECT_TRUE(state->sends()._s().stagedVoices.isEmpty());
    bool kept = false;
    for (const OutboxEntry &entry : await(state->voice().voiceOutbox().load()))
        kept = kept || (entry.clientId == held->clientId && entry.account == demo);
    EXPECT_TRUE(kept) << "the first account's clip waits in the outbox for its next sign-in";
    EXPECT_TRUE(state->search().unsupportedHosts().isEmpty());

    // Timers: none of the first session's is armed, and moving time on sends nothing with its token.
    for (TimerId id : clock.armedIds())
        if (itsTimers.contains(id)) {
            const auto due = clock.dueAndInterval(id);
            ADD_FAILURE() << "timer " << id << " of the first session is armed, due in " << due->first - clock.nowMs()
                          << " ms, every " << due->second << " ms";
        }
    // Ten minutes: every poll and retry of a session comes due.
    for (int i = 0; i < 10; ++i) {
        clock.advance(60'000);
        settle();
    }
    EXPECT_EQ(sentWith(itsBearers, signedIn).join(QStringLiteral(", ")), QString());
    EXPECT_EQ(openWith(itsBearers), 0) << "its live socket";
    EXPECT_FALSE(await(cache->read(demo, origin())).has_value()) << "the chat snapshot was kept";
}

INSTANTIATE_TEST_SUITE_P(Leaving, SignOutTest, ::testing::Values(Leave::signOutFirst, Leave::signInOver),
                         [](const ::testing::TestParamInfo<Leave> &info) {
                             return info.param == Leave::signOutFirst ? "SignOutThenSignIn" : "SignInOver";
                         });

} // namespace sign_out_test
} // namespace doz::test
