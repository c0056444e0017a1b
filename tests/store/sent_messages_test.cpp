// What the user sends reaches the device store under its home, whatever road it took: an album, a
// picture, a file, a voice message, a text, a forward and a copy into the Saved chat, to a bot and
// to a person, against the stand-in with stored uploads and live echoes. After every send no
// stored range claims a message the store lacks; after a quit the chats show them all offline from
// the store, and online nothing is asked again and nothing doubles. A kill in the middle of an
// album keeps what was delivered before it.

#include "store_test_support.h"

#include "api/api.h"
#include "api/incoming_file.h"
#include "base/detach.h"
#include "cache/chat_cache_io.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/voice_state.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_history.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_sync.h"
#include "support/stand_in_uploads.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace doz::store::test {
namespace sent_messages_test {

using doz::test::await;
using doz::test::spinOnce;
using doz::test::spinUntil;

constexpr qint64 kBot = 5;
constexpr qint64 kPerson = 3000;

// A composer that stays mounted while its files go.
const QObject *mountedComposer()
{
    static const QObject composer;
    return &composer;
}

class SentMessagesTest : public ::testing::Test {
protected:
    SentMessagesTest()
    {
        accounts.limits.insert("store", QJsonObject{{"url", server.origin()}, {"chunk", 8'388'608}});
        sync.serve();
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kBot}, {"username", "bot5"}}}});
        sync.putChat(QJsonObject{
            {"person", QJsonObject{{"id", kPerson}, {"username", "lan"}, {"name", "Lan"}, {"kind", "person"}}}});
        server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/people/(\\d+)/messages$")))
            .handle(history.handler());
        for (const qint64 chat : {kBot, kPerson}) {
            history.seed(chat, 1, 3);
            for (qint64 id = 1; id <= 3; ++id)
                truth.append({chat, id, 0});
        }
        messages.echoes = &sync;
        messages.receiptFile = [this](const QString &id) { return uploads.fileOf(id); };
        // The server's copy of every message made, under the change number its echo carried.
        messages.onMade = [this](const QJsonObject &made) {
            const qint64 chat = made.value("bot_id").toInteger();
            truth.append({chat, made.value("id").toInteger(), sync.pts()});
            history.add(chat, made);
        };
    }
    ~SentMessagesTest() override
    {
        uploads.release();
        server.release();
        state.reset();
        api.reset();
    }

    void start()
    {
        api = std::make_unique<Api>(QUrl(server.origin()));
        state = std::make_unique<AppState>(api.get(), &local, nullptr);
        state->storeBinding()._useStores(std::make_unique<IsolateDeviceStore>(root.path()),
                                         std::make_unique<FileChatCache>(root.path()));
    }
    // Signs in, and opens both chats while the sync is live: their stored history reaches the head.
    void signIn()
    {
        start();
        doz::test::signInTestState(*state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        ASSERT_TRUE(spinUntil([&] { return state->storeBinding()._storeOn() && state->storeBinding().booted(); }));
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp() && state->chatsState().chats().size() == 2; }));
        settle();
        messages.savedChatId = state->user()->id;
        await(state->chatsState().openChat(kBot));
        await(state->chatsState().openChat(kPerson));
        ASSERT_TRUE(state->storeBinding().recorder().headLive(kBot));
    }
    // A start from the stored session, online or not.
    void boot()
    {
        start();
        await(state->session().boot(), 20000);
        ASSERT_TRUE(state->user());
        ASSERT_TRUE(spinUntil([&] { return state->storeBinding().booted(); }));
    }
    // Ctrl+Q: what was recorded lands, then the program ends.
    void quit()
    {
        await(state->storeBinding()._flushNow());
        state.reset();
        api.reset();
    }
    // kill -9: what no batch took is lost, and nothing reaches the store on the way out.
    void kill()
    {
        auto *device = dynamic_cast<IsolateDeviceStore *>(state->storeBinding()._store.get());
        ASSERT_TRUE(device);
        QObject::disconnect(device, &DeviceStore::closing, state.get(), nullptr);
        (void)state->storeBinding().recorder().take(state->generation());
        device->closeNow();
        state.reset();
        api.reset();
    }
    static void settle()
    {
        for (int i = 0; i < 6; ++i)
            spinOnce();
    }

    QString storePath() const
    {
        auto *device = dynamic_cast<IsolateDeviceStore *>(state->storeBinding()._store.get());
        return device && device->path() ? *device->path() : QString();
    }
    // What the store file claims without holding it, read beside the store's own connection.
    QStringList claimedButMissingIn(const QString &path) const
    {
        Db db(path);
        return claimedButMissing(db, truth);
    }
    QStringList claimedAfterFlush()
    {
        await(state->storeBinding()._flushNow());
        return claimedButMissingIn(storePath());
    }

    static IncomingFileRef file(const QString &name, const QString &mime)
    {
        return std::make_shared<IncomingFile>(name, QByteArray(3000, 'x'), mime);
    }
    static QList<IncomingFileRef> pictures(int count)
    {
        QList<IncomingFileRef> out;
        for (int i = 0; i < count; ++i)
            out.append(file(QStringLiteral("p%1.png").arg(i), QStringLiteral("image/png")));
        return out;
    }
    QCoro::Task<> sendFiles(qint64 chat, QList<IncomingFileRef> files, bool retry)
    {
        return state->sends().sendFiles(chat, std::move(files), QString(), std::nullopt, retry, mountedComposer());
    }
    void sendVoice(qint64 chat, bool retry)
    {
        const QString path = clips.filePath(QStringLiteral("clip%1.m4a").arg(++clipCount));
        QFile clip(path);
        ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
        clip.write(QByteArray(4000, 'a'));
        clip.close();
        await(state->voice().sendVoiceClip(chat, RecordedClip{path, 2000 + clipCount, {3, 9, 27}, "audio/mp4", "m4a"},
                                           std::nullopt, retry));
        ASSERT_TRUE(spinUntil([&] { return state->voice().voiceQueue().entries().isEmpty(); }));
    }

    // What the server holds of a chat, oldest first.
    QList<qint64> serverIds(qint64 chat) const
    {
        QList<qint64> ids;
        for (const ServerMessage &message : truth)
            if (message.chat == chat)
                ids.append(message.id);
        return ids;
    }
    QList<qint64> windowIds(qint64 chat) const
    {
        QList<qint64> ids;
        for (const ChatMessage &message : state->chatsState().window(chat))
            ids.append(message.pending ? -1 : message.id);
        return ids;
    }
    int historyAsks(qint64 chat) const
    {
        const QString path = chat == kPerson ? QStringLiteral("/api/v1/people/%1/messages").arg(chat)
                                             : QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
        return int(server.requests("GET", path).size());
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    QTemporaryDir root;
    QTemporaryDir clips;
    int clipCount = 0;
    doz::test::StandIn server;
    doz::test::StandInAccounts accounts{server};
    doz::test::StandInSync sync{server, QStringLiteral("e"), 0};
    doz::test::StandInMessages messages{server};
    doz::test::StandInUploads uploads{server};
    doz::test::StandInHistory history{server};
    doz::test::TestKeyring local; // the device's secure store: the session survives the restarts
    QList<ServerMessage> truth;
    std::unique_ptr<Api> api;
    std::unique_ptr<AppState> state;
};

TEST_F(SentMessagesTest, EveryKindOfSendIsStoredWithItsHomeAndShowsAfterARestartOfflineAndOnline)
{
    signIn();
    const struct {
        const char *kind;
        std::function<void(qint64 chat)> send;
    } sends[] = {
        {"album of four", [&](qint64 chat) { await(sendFiles(chat, pictures(4), true)); }},
        {"picture", [&](qint64 chat) { await(sendFiles(chat, pictures(1), true)); }},
        {"file",
         [&](qint64 chat) {
             await(sendFiles(chat, {file(QStringLiteral("a.pdf"), QStringLiteral("application/pdf"))}, false));
         }},
        {"voice", [&](qint64 chat) { sendVoice(chat, chat == kPerson); }},
        {"text",
         [&](qint64 chat) { await(state->sends().send(chat, QStringLiteral("chào"), {.retryTemporary = true})); }},
    };
    for (const qint64 chat : {kBot, kPerson}) {
        for (const auto &each : sends) {
            SCOPED_TRACE(testing::Message() << each.kind << " to " << chat);
            const qsizetype before = messages.made().size();
            each.send(chat);
            settle();
            EXPECT_GT(messages.made().size(), before);
            EXPECT_EQ(claimedAfterFlush(), QStringList());
        }
    }
    EXPECT_EQ(messages.receipts(), 2 * (4 + 1 + 1 + 1)) << "files and clips went through stored uploads";
    EXPECT_EQ(messages.voices(), 2);
    // Copies made by the own origin: a forward to the person and a save into the Saved chat.
    const ChatMessage first = state->chatsState().window(kBot).first();
    await(state->sends().forwardTo(kPerson, {first}, Api::newClientId()));
    EXPECT_EQ(claimedAfterFlush(), QStringList()) << "after a forward";
    await(state->sends().saveToSavedReply({first}));
    EXPECT_EQ(claimedAfterFlush(), QStringList()) << "after a copy to the Saved chat";
    ASSERT_EQ(serverIds(kBot).size(), 3 + 4 + 1 + 1 + 1 + 1);
    ASSERT_EQ(serverIds(kPerson).size(), 3 + 4 + 1 + 1 + 1 + 1 + 1);
    const qsizetype made = messages.made().size();
    quit();

    server.refuse(true);
    boot();
    for (const qint64 chat : {kBot, kPerson}) {
        await(state->chatsState().openChat(chat));
        EXPECT_EQ(windowIds(chat), serverIds(chat)) << "offline, chat " << chat << " from the store, in order";
    }
    quit();

    server.refuse(false);
    server.clearRequests();
    boot();
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    sync.hello();
    settle();
    for (const qint64 chat : {kBot, kPerson}) {
        await(state->chatsState().openChat(chat));
        settle();
        EXPECT_EQ(windowIds(chat), serverIds(chat)) << "online, chat " << chat << ": each once, in order";
        EXPECT_EQ(historyAsks(chat), 0) << "chat " << chat << " was current in the store";
    }
    EXPECT_EQ(messages.made().size(), made) << "nothing was sent again";
    EXPECT_EQ(claimedAfterFlush(), QStringList());
}

TEST_F(SentMessagesTest, AKillInTheMiddleOfAnAlbumKeepsWhatWasDeliveredAndClaimsNothingItLacks)
{
    signIn();
    // Two receipts make their pictures; the third request is still out when the program dies.
    server.on("POST", QStringLiteral("/api/v1/chats/%1/messages").arg(kBot))
        .handle(messages.handler())
        .handle(messages.handler())
        .stall();
    const qsizetype before = messages.made().size();
    detach(sendFiles(kBot, pictures(4), true), "album");
    ASSERT_TRUE(spinUntil([&] { return messages.made().size() == before + 2; }));
    settle();
    clock.advance(1'000); // the flush of the second that follows
    settle();
    const QString path = storePath();
    kill();

    EXPECT_EQ(claimedButMissingIn(path), QStringList());
    server.refuse(true);
    boot();
    await(state->chatsState().openChat(kBot));
    EXPECT_EQ(windowIds(kBot), serverIds(kBot)) << "the two delivered pictures came back from the store";
}

} // namespace sent_messages_test
} // namespace doz::store::test
