// The session as a newcomer and a returning user meet the desktop's keyring, over the real
// keychain-backed store and the real device files: only the token lives in the keychain, nothing
// but the token read waits on it, a dismissed prompt stays dismissed, and the notice about a lost
// sign-in comes only once a write really failed. The keychain fails as the desktop's does: by its
// answer, or by not answering at all while a prompt is open.

#include "session_fixture.h"

#include "accounts/remembered_book.h"
#include "keyring/device_items.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"
#include "state/accounts_state.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "support/fake_keychain.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_sync.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/voice_state.h"
#include "voice/voice_outbox.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "voice/voice_retry_store.h"

#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

namespace doz::test {
namespace {

// The outbox's records in memory: only the retry store's markers are looked at here.
struct MemoryOutbox : VoiceOutboxStore {
    QCoro::Task<QList<OutboxEntry>> load() override { co_return entries; }
    QCoro::Task<OutboxEntry> put(OutboxEntry entry) override
    {
        entries.append(entry);
        co_return entry;
    }
    QCoro::Task<> remove(OutboxEntry entry) override
    {
        entries.removeIf([&](const OutboxEntry &e) { return e.clientId == entry.clientId; });
        co_return;
    }
    QList<OutboxEntry> entries;
};

class KeyringPromptTest : public ::testing::Test {
protected:
    static constexpr qint64 kPerson = 3000;

    // One start of the program: the keychain store, the device files under one folder, and the
    // state over both as the program builds it.
    struct Run {
        Run(FakeKeychain &k, const QString &origin, const QString &root, std::shared_ptr<ChatCacheIdentity> cache)
            : keychain(std::make_unique<FakeKeychainView>(k)), files(root), items(keychain, files.cache()),
              api(std::make_unique<Api>(QUrl(origin))), state(std::make_unique<AppState>(api.get(), &items, nullptr))
        {
            state->_deviceFiles = &files;
            state->storeBinding()._chatCache = std::move(cache);
        }
        KeychainStore keychain;
        FolderDeviceFiles files;
        DeviceItemStore items;
        std::unique_ptr<Api> api;
        std::unique_ptr<AppState> state;
    };

    KeyringPromptTest() { forgetSessionCopies(); }
    ~KeyringPromptTest() override { forgetSessionCopies(); }

    std::unique_ptr<Run> start()
    {
        forgetSessionCopies(); // a new process
        return std::make_unique<Run>(keychain, server.origin(), dir.path(), cache);
    }

    // Runs the task while the manual clock moves on in small steps; answers the time it took.
    template<typename T>
    qint64 drive(QCoro::Task<T> task)
    {
        bool done = false;
        auto runner = [](QCoro::Task<T> t, bool &d) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
            }
            d = true;
        }(std::move(task), done);
        const qint64 began = clock.nowMs();
        for (int step = 0; step < 400 && !done; ++step) {
            spinUntil([&] { return done; }, 20);
            if (!done)
                clock.advance(100);
        }
        EXPECT_TRUE(done);
        return clock.nowMs() - began;
    }

    // Lets time pass as it would, in steps of stepMs, doing each() at every step.
    void pass(qint64 ms, const std::function<void()> &each = {}, qint64 stepMs = 250)
    {
        for (qint64 at = 0; at < ms; at += stepMs) {
            clock.advance(stepMs);
            spinOnce();
            if (each)
                each();
        }
        spinUntil([] { return false; }, 10);
    }

    // Ends a start as a process quits once its device files are on disk: a write still on the
    // disk thread is what a new process would not find yet.
    void quit(std::unique_ptr<Run> &run)
    {
        PrivateTextFile shared = static_cast<PrivateFileStore &>(run->files.cache()).file();
        spinUntilQuiet([&] { return shared.diskWrites(); }, 100);
        await(shared.read());
        run.reset();
    }

    QString key() const { return sessionKeyFor(server.origin()); }

    // The own origin's chat list: the person chat and a group, with Vietnamese names.
    void serveChats()
    {
        sync.serve();
        sync.putChat(QJsonObject{
            {"person", QJsonObject{{"id", kPerson}, {"username", "lan"}, {"name", "Lan"}, {"kind", "person"}}}});
        sync.putChat(QJsonObject{{"group", QJsonObject{{"id", qint64(-1'000'000'000'007)}, {"title", "Nhóm bạn"}}}});
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    StandInSync sync{server, "e", 0};
    StandInMessages messages{server};
    FakeKeychain keychain;
    QTemporaryDir dir;
    QTemporaryDir clips;
    std::shared_ptr<MemoryChatCache> cache = std::make_shared<MemoryChatCache>();
};

TEST_F(KeyringPromptTest, AFreshProfileSignsInAtOnceWhileTheCreatePromptWaitsAndACancelIsTheAnswer)
{
    const qint64 id = accounts.add("an", "pw");
    accounts.setSettings(id, QJsonObject{{"language", "vi"}});
    serveChats();
    keychain.holdWrites = true; // no keyring yet: the first write opens "choose a password"
    auto run = start();
    drive(run->state->session().boot());
    ASSERT_TRUE(run->state->signInShown());

    // From here the keychain answers nothing at all while the prompt is open.
    keychain.hang = true;
    run->state->session().setRememberNext(true);
    const qint64 took = drive(run->state->session().signIn("an", "pw"));
    ASSERT_TRUE(run->state->user());
    EXPECT_LT(took, 1000) << "the sign-in waited on the keychain";
    // The home's chat list and language are there on the stand-in's answers alone: the account's
    // device copies are read from and written to the device file.
    ASSERT_TRUE(spinUntil([&] { return run->state->preferences().prefsLoaded(); }, 1000)) << "the preferences waited";
    ASSERT_TRUE(spinUntil([&] { return run->state->chatsState().chats().size() == 2; }, 1000)) << "the chats waited";
    QStringList names;
    for (const ChatSummary &row : run->state->chatsState().chats())
        names << row.chat.name();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Lan", "Nhóm bạn"}));
    EXPECT_EQ(run->state->preferences().languageInForce(), "vi");
    const QString languageCopy = QStringLiteral("zazazid.language.%1").arg(id);
    EXPECT_TRUE(spinUntil([&] { return await(run->files.cache().read(languageCopy)) == QStringLiteral("vi"); }, 1000));
    ASSERT_EQ(keychain.held.size(), 1u); // only the token is asked for; the records are in files
    EXPECT_EQ(keychain.writeLog, QStringList{key() + "=" + run->api->token});

    // The prompt only waits for the user: nothing is said about a lost sign-in.
    pass(5000);
    EXPECT_TRUE(run->state->session().keychainWaiting());
    EXPECT_FALSE(run->state->session().takeKeychainWriteProblem());

    // Cancel: a true notice, once.
    keychain.dropHeld();
    keychain.hang = keychain.holdWrites = false;
    spinUntil([&] { return run->state->session().keychainProblem() == "write"; }, 1000);
    EXPECT_EQ(run->state->session().keychainProblem(), "write");
    EXPECT_TRUE(run->state->session().takeKeychainWriteProblem());
    EXPECT_FALSE(run->state->session().takeKeychainWriteProblem());

    // A minute of focus changes writes nothing to the keychain, so no prompt comes back; the
    // account stays signed in for the run.
    const int asked = keychain.accesses();
    pass(
        60'000,
        [&] {
            emit run->state->origins().pageActivated();
            emit run->state->origins().cameToFront();
        },
        1000);
    EXPECT_EQ(keychain.accesses(), asked) << keychain.writeLog.join(", ").toStdString();
    ASSERT_TRUE(run->state->user());

    // The next start asks for the password, with the remembered card and the keychain note.
    quit(run);
    auto next = start();
    drive(next->state->session().boot());
    EXPECT_TRUE(next->state->signInShown());
    EXPECT_EQ(next->state->session().keychainProblem(), "read");
    ASSERT_EQ(next->state->accounts().remembered().size(), 1);
    EXPECT_EQ(next->state->accounts().remembered().front().username, "an");
}

TEST_F(KeyringPromptTest, APromptAnsweredLateGivesNoNoticeAndTheNextStartIsSignedIn)
{
    const qint64 id = accounts.add("an", "pw");
    keychain.holdWrites = true;
    auto run = start();
    drive(run->state->session().boot());
    drive(run->state->session().signIn("an", "pw"));
    ASSERT_TRUE(run->state->user());

    bool told = false;
    pass(20'000, [&] { told = told || run->state->session().takeKeychainWriteProblem(); });
    EXPECT_FALSE(told);
    keychain.unhang(); // the user chose a password after 20 s
    ASSERT_TRUE(spinUntil([&] { return keychain.items.contains(key()); }, 1000));
    spinUntil([] { return false; }, 20);
    EXPECT_FALSE(run->state->session().takeKeychainWriteProblem());
    EXPECT_EQ(run->state->session().keychainProblem(), "");
    EXPECT_FALSE(run->state->session().keychainWaiting());

    quit(run);
    auto next = start();
    drive(next->state->session().boot());
    ASSERT_TRUE(next->state->user());
    EXPECT_EQ(next->state->user()->id, id);
}

TEST_F(KeyringPromptTest, ALockedKeyringAtStartOpensTheCachedChatsOfflineAndTheSessionOnceItIsOpen)
{
    struct Case {
        const char *name;
        bool unlock; // at 10 s; else the unlock prompt is dismissed
    };
    for (const Case c : {Case{"unlocked after 10 s", true}, Case{"unlock refused", false}}) {
        SCOPED_TRACE(c.name);
        keychain = FakeKeychain();
        cache = std::make_shared<MemoryChatCache>();
        QString token;
        const QString username = QStringLiteral("u%1").arg(server.requests().size());
        const qint64 id = accounts.add(username, "pw");
        {
            // An earlier run signed in and left its records in the device files.
            auto earlier = start();
            drive(earlier->state->session().boot());
            earlier->state->session().setRememberNext(true);
            drive(earlier->state->session().signIn(username, "pw"));
            ASSERT_TRUE(earlier->state->user());
            token = earlier->api->token;
            LocalStore &items = earlier->items;
            await(items.write(QStringLiteral("zazazid.device-store-off"), QStringLiteral("1")));
            await(items.write(QStringLiteral("chat-cache-session:") + server.origin(),
                              QString::fromUtf8(QJsonDocument(QJsonObject{{"user", id},
                                                                          {"session", digestOf(earlier->api->token)},
                                                                          {"username", username},
                                                                          {"name", "U"}})
                                                    .toJson(QJsonDocument::Compact))));
            ChatCacheData data;
            data.user = id;
            data.origin = server.origin();
            data.chats = {chatRow(41, "Nhóm bạn"), chatRow(42, "Gia đình")};
            await(cache->write(data));
        }
        server.clearRequests();
        keychain.hang = true; // locked: the token read opens the unlock prompt

        auto run = start();
        auto boot = [](AppState *state) -> QCoro::Task<> { co_await state->session().boot(); }(run->state.get());
        pass(1000, {}, 100);
        ASSERT_TRUE(run->state->user()) << "the cached session did not open at once";
        EXPECT_FALSE(run->state->session().booting);
        EXPECT_EQ(run->state->chatsState().chats().size(), 2);
        EXPECT_TRUE(server.requests("GET", "/api/v1/me").empty());
        // What the offline session asks before its token comes carries none: the server's refusal of
        // such a request is no refusal of the session, which must not be signed out and wiped.
        emit run->api->tokenRefused();
        pass(100);
        ASSERT_TRUE(run->state->user()) << "a refusal of a request without a token signed the session out";
        EXPECT_EQ(run->state->chatsState().chats().size(), 2);

        pass(9000);
        ASSERT_TRUE(run->state->user());
        const int asked = keychain.accesses();
        if (c.unlock) {
            keychain.unhang();
            ASSERT_TRUE(spinUntil([&] { return !server.requests("GET", "/api/v1/me").empty(); }, 2000));
            spinUntil([&] { return !server.requests("GET", "/api/v1/chats").empty(); }, 2000);
            EXPECT_EQ(server.requests("GET", "/api/v1/me").front().header("authorization"), "Bearer " + token.toUtf8());
            ASSERT_TRUE(run->state->user());
            EXPECT_EQ(run->state->user()->id, id);
            EXPECT_FALSE(run->state->session().restoredOffline());
            EXPECT_FALSE(server.requests("GET", "/api/v1/chats").empty()) << "the session did not go online";
        } else {
            keychain.dropHeld();
            ASSERT_TRUE(spinUntil([&] { return run->state->signInShown(); }, 2000));
            EXPECT_TRUE(server.requests("GET", "/api/v1/me").empty());
            const QList<RememberedAccount> &cards = run->state->accounts().remembered();
            EXPECT_TRUE(std::any_of(cards.cbegin(), cards.cend(),
                                    [&](const RememberedAccount &card) { return card.userId == id; }));
            EXPECT_EQ(keychain.accesses(), asked) << "the refusal raised another prompt";
        }
        quit(run);
        spinUntil([] { return false; }, 20);
    }
}

TEST_F(KeyringPromptTest, AKeychainThatHoldsEveryWriteHoldsNoSignInAndNoVoiceSend)
{
    accounts.add("an", "pw");
    serveChats();
    keychain.holdWrites = true;
    auto run = start();
    drive(run->state->session().boot());
    const qint64 took = drive(run->state->session().signIn("an", "pw"));
    ASSERT_TRUE(run->state->user());
    EXPECT_LT(took, 1000);
    ASSERT_TRUE(spinUntil([&] { return run->state->chatsState().chats().size() == 2; }, 1000));

    // A voice message from the person chat's composer, which keeps and retries its sends, reaches
    // the stand-in through the queue and the retry store over the device items.
    const QString path = clips.filePath(QStringLiteral("clip.m4a"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4000, 'a'));
    file.close();
    VoiceState &voice = run->state->voice();
    std::shared_ptr<const OutboxEntry> sent;
    const qint64 sendTook = drive(
        [](VoiceState &v, QString clip, std::shared_ptr<const OutboxEntry> &out) -> QCoro::Task<> {
            auto send = v.sendVoiceClip(kPerson, RecordedClip{clip, 2000, {3, 9, 27}, "audio/mp4", "m4a"}, std::nullopt,
                                        true);
            out = co_await send;
        }(voice, path, sent));
    ASSERT_TRUE(sent);
    EXPECT_LT(sendTook, 1000);
    ASSERT_TRUE(spinUntil([&] { return voice.voiceQueue().entries().isEmpty(); }, 2000)) << "the send waited";
    const QList<RecordedRequest> uploads = server.requests("POST",
                                                           QStringLiteral("/api/v1/people/%1/voice").arg(kPerson));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.front().part("client_id")->data, sent->clientId.toUtf8());
    EXPECT_EQ(uploads.front().part("file")->filename, "voice.m4a");
    EXPECT_EQ(messages.voices(), 1);
    // Nothing but the token's save is waiting on the keychain.
    EXPECT_EQ(keychain.held.size(), 1u) << keychain.writeLog.join(", ").toStdString();

    // The voice retry store's markers go to the device file: a put does not wait on the keychain.
    MemoryOutbox outbox;
    VoiceRetryStore retries(&outbox, &run->items);
    OutboxEntry entry;
    entry.account = run->state->user()->id;
    entry.chat = 7;
    entry.person = true;
    entry.clientId = QStringLiteral("00112233445566778899aabbccddeeff");
    retries.enable(entry);
    const int asked = keychain.accesses();
    const qint64 putTook = drive(retries.put(entry));
    EXPECT_LT(putTook, 1000);
    drive(retries.hold(entry));
    EXPECT_EQ(keychain.accesses(), asked);
    EXPECT_EQ(await(run->files.cache().read(VoiceRetryStore::heldKey(entry))), "1");
    EXPECT_EQ(outbox.entries.size(), 1);
    drive(retries.remove(entry));
}

TEST_F(KeyringPromptTest, ItemsOlderVersionsKeptInTheKeychainMoveToTheDeviceFileOnce)
{
    const qint64 id = accounts.add("an", "pw");
    const QString token = accounts.issueToken(id);
    const QString signedIn = QStringLiteral("zazazid.signed_in.") + server.origin();
    const QString language = QStringLiteral("zazazid.language.%1").arg(id);
    keychain.items.insert(key(), token);
    keychain.items.insert(signedIn, QStringLiteral(R"({"id":%1,"username":"an","name":"An"})").arg(id));
    keychain.items.insert(language, QStringLiteral("vi"));
    keychain.items.insert(QStringLiteral("zazazid.quick.k1"), QStringLiteral("quick secret"));

    auto run = start();
    drive(run->state->session().boot());
    ASSERT_TRUE(run->state->user());
    spinUntil([&] { return !keychain.items.contains(language); }, 1000);
    // The secrets stay; everything else is in the shared file and gone from the keychain.
    EXPECT_EQ(QSet<QString>(keychain.items.keyBegin(), keychain.items.keyEnd()),
              (QSet<QString>{key(), QStringLiteral("zazazid.quick.k1")}));
    EXPECT_EQ(await(run->files.cache().read(language)), "vi");
    EXPECT_EQ(await(run->files.cache().read(QString::fromLatin1(DeviceItemStore::kMovedKey))), "1");
    const QJsonObject record =
        QJsonDocument::fromJson(await(run->files.cache().read(signedIn)).value_or(QString()).toUtf8()).object();
    EXPECT_EQ(record.value("id").toInteger(), id);

    // Done once: the next start asks the keychain for the token only.
    quit(run);
    keychain.reads = keychain.lists = 0;
    auto next = start();
    drive(next->state->session().boot());
    EXPECT_EQ(keychain.lists, 0);
    EXPECT_EQ(keychain.reads, 1);
}

} // namespace
} // namespace doz::test
