// The outbox against a keychain that never answers: texts leave at once, what must survive a stop
// is in the account's private file, a stop mid-send is confirmed by catching up rather than sent
// again, a long outage fails texts visibly at the time limit without letting a later one overtake,
// and texts typed while the server was down all arrive once, in order, after a restart, also when
// the file lost its last byte; a disk that refuses the file is tried again and the user told once.

#include "send/send_fixture.h"

#include "base/debug_log.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"
#include "sending/pending_texts.h"
#include "support/fake_keychain.h"
#include "support/stand_in_history.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace doz::test {
namespace outbox {

const QString kNotSent = QStringLiteral("Chưa gửi được");

QStringList &printed()
{
    static QStringList lines;
    return lines;
}

class OutboxTest : public SendTest {
protected:
    OutboxTest() { start(); }
    ~OutboxTest() override
    {
        server.release();
        for (auto &old : oldApis)
            spinUntil([&] { return old->inFlightCount() == 0; });
        // The program goes before its keychain store: calls still waiting on the store end as
        // closed, with nothing left to carry on.
        state.reset();
        // A write of the outbox still on its way lands in its device files after the program
        // went, as in the app, where the files live as long as the process: so they do here.
        static std::vector<std::unique_ptr<FolderDeviceFiles>> outliving;
        for (auto &kept : files)
            outliving.push_back(std::move(kept));
    }

    // A new program over the same device folder: a fresh keychain store (whose keyring answers
    // only when told), fresh device files and a fresh client.
    void start()
    {
        keychain = new FakeKeychain;
        keychains.push_back(std::make_unique<KeychainStore>(std::unique_ptr<KeychainBackend>(keychain)));
        files.push_back(std::make_unique<FolderDeviceFiles>(dir.path()));
        if (state) {
            state.reset();
            oldApis.push_back(std::move(api));
            api = std::make_unique<Api>(QUrl(server.origin()));
        }
        state = std::make_unique<AppState>(api.get(), keychains.back().get(), nullptr);
        state->storeBinding()._chatCache = cache;
        state->_deviceFiles = files.back().get();
    }
    // Signs in; a keyring that does not answer costs the sign-in its bound on the keychain once.
    void signInMoving()
    {
        serveOrigins(server, {});
        if (!accounts.idOf("an"))
            accounts.add("an", "pw");
        bool done = false;
        auto run = [](AppState &s, bool &finished) -> QCoro::Task<> {
            try {
                auto signIn = s.session().signIn(QStringLiteral("an"), QStringLiteral("pw"));
                co_await signIn;
            } catch (...) {
            }
            finished = true;
        };
        auto running = run(*state, done);
        for (int i = 0; i < 200 && !done; ++i) {
            clock.advance(100);
            spinUntil([&] { return done; }, 20);
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(state->user());
        ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == 3; }));
        settle();
    }
    QString outboxPath() const { return files.back()->accountPath(textOrigin(api->origin), accounts.idOf("an")); }
    QString textsKey() const
    {
        return QStringLiteral("zazazid.pending_texts.v1.")
               + QString::fromLatin1(QUrl::toPercentEncoding(textOrigin(api->origin))) + "."
               + QString::number(accounts.idOf("an"));
    }
    // The texts stored in the account's file.
    QJsonArray storedTexts() const
    {
        QFile file(outboxPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject all = QJsonDocument::fromJson(file.readAll()).object();
        return QJsonDocument::fromJson(all.value(textsKey()).toString().toUtf8()).array();
    }
    QStringList postedTexts(qint64 chat) const
    {
        QStringList out;
        for (const RecordedRequest &r : server.requests("POST", textPath(chat)))
            out << r.json()["text"].toString();
        return out;
    }
    bool keychainSawTexts() const
    {
        for (const QString &w : keychain->writeLog)
            if (w.contains("pending_texts") || w.contains("text_dedupe"))
                return true;
        return false;
    }

    QTemporaryDir dir;
    FakeKeychain *keychain = nullptr;
    std::vector<std::unique_ptr<KeychainStore>> keychains;
    std::vector<std::unique_ptr<FolderDeviceFiles>> files;
    std::vector<std::unique_ptr<Api>> oldApis;
};

TEST_F(OutboxTest, WithAKeychainThatNeverAnswersFiveTextsAtOnceAllLeaveAtOnceEachOnce)
{
    signInMoving();
    keychain->hang = true; // locked from here on; its prompt is never answered
    const int asked = keychain->accesses();
    std::vector<std::shared_ptr<SendOutcome>> sent;
    for (int i = 0; i < 5; ++i)
        sent.push_back(started(sends().send(kBot, QStringLiteral("tin %1").arg(i), {.retryTemporary = true})));
    // The clock does not move: nothing waits for the keychain's bound.
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 5 && !pendingIn(kBot); }));
    for (const auto &s : sent) {
        EXPECT_TRUE(s->done);
        EXPECT_FALSE(s->error);
    }
    EXPECT_EQ(postedTexts(kBot), QStringList({"tin 0", "tin 1", "tin 2", "tin 3", "tin 4"}));
    EXPECT_FALSE(keychainSawTexts()) << "no send writes to the keychain";
    EXPECT_LE(keychain->accesses(), asked + 1) << "one unlock prompt at most, and none for a send";
    // The outbox is the account's private file, emptied once every text was confirmed.
    ASSERT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));
    EXPECT_EQ(QFile(outboxPath()).permissions()
                  & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFileDevice::Permissions());
}

TEST_F(OutboxTest, StoppedAfterTheRequestsLeftTheTextsAreConfirmedByCatchUpNotSentAgain)
{
    signInMoving();
    ASSERT_TRUE(server.ws().waitForConnections(1));
    keychain->hang = true;
    const qint64 savedPts = sync.pts();
    // Each text is made by the server, but neither its answer nor its echo reaches the program.
    for (const qint64 chat : {kBot, kPerson})
        server.on("POST", textPath(chat))
            .handle(
                [this](const RecordedRequest &r) {
                    Reply reply = messages.text(r);
                    sync.push("message", QJsonObject{{"message", messages.made().last()}}, StandInSync::withhold);
                    return reply;
                },
                Fault::StallBeforeHeaders);
    started(sends().send(kBot, "đi rồi", {.retryTemporary = true}));
    started(sends().send(kPerson, "cũng đi rồi", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 2; }));
    settle();
    ASSERT_EQ(storedTexts().size(), 2);
    ASSERT_GT(sync.pts(), savedPts);

    start(); // killed: a new program, the keyring still silent
    keychain->hang = true;
    for (const qint64 chat : {kBot, kPerson})
        server.replace("POST", textPath(chat)).handle(messages.handler());
    signInMoving();
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot) && !pendingIn(kPerson); }));
    settle();
    EXPECT_EQ(requests("POST", textPath(kBot)), 1);
    EXPECT_EQ(requests("POST", textPath(kPerson)), 1);
    EXPECT_EQ(messages.madeIn(kBot), 1);
    EXPECT_EQ(messages.madeIn(kPerson), 1);
    EXPECT_EQ(window(kBot).last().text, "đi rồi");
    EXPECT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));
    EXPECT_FALSE(keychainSawTexts());
}

TEST_F(OutboxTest, TwoHundredTextsTypedWhileTheServerIsDownAllArriveOnceInOrderAfterARestart)
{
    signInMoving();
    server.on("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Máy chủ không chạy."}});
    QStringList typed;
    std::shared_ptr<SendOutcome> firstOut;
    for (int i = 0; i < 200; ++i) {
        typed << QStringLiteral("tin %1").arg(i, 3, 10, QLatin1Char('0'));
        auto o = started(sends().send(kBot, typed.last(), {.retryTemporary = true}));
        if (i == 0)
            firstOut = o;
    }
    // The server is down: the first text's request is refused before anything is written.
    ASSERT_TRUE(spinUntil([&] { return requests("POST", textPath(kBot)) == 1; }));
    EXPECT_FALSE(firstOut->done);
    // Stored, the first one back to "never left" after the server refused it before any write.
    ASSERT_TRUE(spinUntil([&] {
        const QJsonArray stored = storedTexts();
        return stored.size() == 200 && stored.first()["may_have_arrived"] == false;
    }));
    settle();
    ASSERT_EQ(messages.madeIn(kBot), 0);

    start(); // quit, and start again with the server up
    server.replace("POST", textPath(kBot)).handle(messages.handler());
    const int before = requests("POST", textPath(kBot));
    signInMoving();
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 200 && !pendingIn(kBot); }, 30000));
    settle();
    EXPECT_EQ(postedTexts(kBot).mid(before), typed);
    QSet<QString> ids;
    for (const QJsonObject &m : messages.made())
        ids.insert(m["client_id"].toString());
    EXPECT_EQ(ids.size(), 200) << "each text once, with its own client id";
    EXPECT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));
}

TEST_F(OutboxTest, FiveHundredTextsLeftByAKilledProgramLeaveBeforeFiftyTypedAfterTheStartEachOnceInOrder)
{
    signInMoving();
    // The server keeps client ids (its answer says so): a text that may have arrived goes again.
    started(sends().send(kBot, "chào", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 1 && !pendingIn(kBot); }));
    server.replace("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Máy chủ không chạy."}});
    QStringList typed;
    for (int i = 0; i < 500; ++i) {
        typed << QStringLiteral("cũ %1").arg(i, 3, 10, QLatin1Char('0'));
        started(sends().send(kBot, typed.last(), {.retryTemporary = true}));
    }
    ASSERT_TRUE(spinUntil([&] { return storedTexts().size() == 500; }));
    settle();
    ASSERT_EQ(messages.madeIn(kBot), 1);

    start(); // killed: what the device file holds is all that is left of the sends
    server.replace("POST", textPath(kBot)).handle(messages.handler());
    sync.holdDifferencePage(1); // the catch-up that confirms the restored texts is slow to answer
    serveOrigins(server, {});
    auto signedIn = std::make_shared<SendOutcome>();
    detach(keepOutcome(state->session().signIn(QStringLiteral("an"), QStringLiteral("pw")), signedIn), "sign in");
    ASSERT_TRUE(spinUntil([&] { return state->user() && state->chatsState().chats().size() == 3; }));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    for (int i = 0; i < 50; ++i) {
        typed << QStringLiteral("mới %1").arg(i, 2, 10, QLatin1Char('0'));
        started(sends().send(kBot, typed.last(), {.retryTemporary = true}));
    }
    ASSERT_TRUE(spinUntil([&] { return storedTexts().size() == 550; }));
    settle();
    for (const QJsonObject &m : messages.made())
        EXPECT_FALSE(m["text"].toString().startsWith("mới")) << "nothing typed since the start goes first";

    server.release();
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 551 && !pendingIn(kBot); }, 60000));
    settle();
    QStringList made;
    QSet<QString> ids;
    for (const QJsonObject &m : messages.made()) {
        made << m["text"].toString();
        ids.insert(m["client_id"].toString());
    }
    EXPECT_EQ(made.mid(1), typed);
    EXPECT_EQ(ids.size(), 551);
    EXPECT_TRUE(spinUntil([&] { return signedIn->done; }));
    EXPECT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));
}

TEST_F(OutboxTest, TextsAnOlderVersionKeptInTheKeychainAreTakenOverOnceAndSent)
{
    accounts.add("an", "pw");
    PendingText old;
    old.chat = kBot;
    old.clientId = QStringLiteral("00112233445566aa:4503599627370777");
    old.text = QStringLiteral("từ bản cũ");
    old.date = clock.now();
    old.mayHaveArrived = false;
    // What the older version left in the keychain; this version starts over it.
    keychain->items.insert(textsKey(), PendingTexts::_encode({old}));
    signInMoving();
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 1 && !pendingIn(kBot); }));
    const auto posts = server.requests("POST", textPath(kBot));
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].json()["client_id"], "00112233445566aa_4503599627370777");
    // Removed from the keychain once it was safe in the account's file; the file is empty again.
    EXPECT_TRUE(spinUntil([&] { return !keychain->items.contains(textsKey()); }));
    EXPECT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));

    // Once: the next start finds nothing more to take over and sends nothing again.
    start();
    signInMoving();
    settle();
    EXPECT_EQ(messages.madeIn(kBot), 1);
}

TEST_F(OutboxTest, AFileCutByOneByteIsSetAsideAndTheTextsThatParseAreSent)
{
    accounts.add("an", "pw");
    const QStringList typed{"một", "hai", "ba"};
    QList<PendingText> texts;
    for (const QString &text : typed) {
        PendingText pending;
        pending.chat = kBot;
        pending.clientId =
            QStringLiteral("00112233445566a%1:%2").arg(texts.size()).arg(4503599627370700 + texts.size());
        pending.text = text;
        pending.date = clock.now().addMSecs(texts.size());
        pending.mayHaveArrived = false; // typed while the server was down
        texts.append(pending);
    }
    // What the last run left, but for the last byte the disk lost.
    const QByteArray whole =
        QJsonDocument(QJsonObject{{textsKey(), PendingTexts::_encode(texts)}}).toJson(QJsonDocument::Compact);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(outboxPath()).path()));
    {
        QFile file(outboxPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(whole.chopped(1));
    }

    printed().clear();
    setDebugPrintSink([](const QString &line) { printed() << line; });
    signInMoving();
    const bool sent = spinUntil([&] { return messages.madeIn(kBot) == 3 && !pendingIn(kBot); });
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    ASSERT_TRUE(sent);
    EXPECT_EQ(postedTexts(kBot), typed);
    const QStringList aside =
        QDir(QFileInfo(outboxPath()).path()).entryList({QStringLiteral("device.json.bad-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile bad(QFileInfo(outboxPath()).dir().filePath(aside.first()));
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), whole.chopped(1)) << "set aside as it was";
    EXPECT_EQ(printed().filter(QStringLiteral("zazazid: device file: device.json did not parse")).size(), 1)
        << printed().join('\n').toStdString();
    EXPECT_EQ(printed().filter(QStringLiteral("set aside as ") + aside.first()).size(), 1);
    EXPECT_TRUE(spinUntil([&] { return storedTexts().isEmpty(); }));
}

TEST_F(OutboxTest, AnOutboxTheDiskRefusesIsTriedAgainAndTheUserIsToldOnce)
{
    signInMoving();
    server.on("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Máy chủ không chạy."}});
    QSignalSpy warned(state.get(), &AppState::warnings);
    // The disk refuses the file (once the last write of the sign-in is in place).
    ASSERT_TRUE(spinUntil([&] { return QDir().mkpath(outboxPath() + QStringLiteral(".new")); }));
    auto first = started(sends().send(kBot, "một", {.retryTemporary = true}));
    ASSERT_TRUE(spinUntil([&] { return warned.count() == 1; }));
    started(sends().send(kBot, "hai", {.retryTemporary = true}));
    advance(10'000, 500); // refused again and again
    EXPECT_TRUE(spinUntil([&] { return requests("POST", textPath(kBot)) >= 1; }))
        << "a refused outbox holds no send back";
    EXPECT_FALSE(first->done);
    EXPECT_EQ(warned.count(), 1);
    EXPECT_EQ(warned.value(0).value(0).toString(), QStringLiteral("Không lưu được tin chưa gửi trên máy."));
    EXPECT_TRUE(storedTexts().isEmpty());

    ASSERT_TRUE(QDir().rmdir(outboxPath() + QStringLiteral(".new"))); // room again
    advance(60'000, 1'000);
    ASSERT_TRUE(spinUntil([&] { return storedTexts().size() == 2; }));
    EXPECT_EQ(warned.count(), 1);
    settle(); // the write that landed hands back to its callers before the program goes
}

TEST_F(SendTest, AnOutageOfSevenMinutesFailsTextsAtTheLimitWithoutOvertakingAndARetrySendsEachOnceInOrder)
{
    signIn();
    server.on("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Máy chủ không chạy."}});
    auto first = started(sends().send(kBot, "một", {.retryTemporary = true}));
    settle();
    const ChatMessage one = *pendingIn(kBot);
    advance(10'000, 1'000);
    auto second = started(sends().send(kBot, "hai", {.retryTemporary = true}));
    settle();
    ChatMessage two;
    for (const ChatMessage &m : window(kBot))
        if (m.pending && m.text == "hai")
            two = m;
    QStringList order;
    QObject::connect(&server, &StandIn::requestReceived, [&](int i) {
        if (server.requests()[i].method == "POST")
            order << server.requests()[i].json()["text"].toString();
    });

    advance(289'000, 1'000); // 299 s
    EXPECT_FALSE(sends().sendProblem(one));
    advance(1'500);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(apiFailure(*first)->message, kNotSent);
    EXPECT_EQ(sends().sendProblem(one), kNotSent);
    // The later text waited behind it all along: it fails with it instead of going first.
    ASSERT_TRUE(spinUntil([&] { return second->done; }));
    EXPECT_EQ(sends().sendProblem(two), kNotSent);
    EXPECT_FALSE(order.contains("hai"));

    advance(120'000, 5'000); // the outage ends at 7 minutes
    server.replace("POST", textPath(kBot)).handle(messages.handler());
    advance(60'000, 5'000);
    EXPECT_EQ(messages.madeIn(kBot), 0) << "failed texts wait for the user";
    EXPECT_EQ(sends().failedSends(kBot).size(), 2);

    // "Gửi lại" on the newest sends the older failed text first; each goes once.
    order.clear();
    sends().retrySend(two);
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    settle();
    EXPECT_EQ(order, QStringList({"một", "hai"}));
    EXPECT_EQ(messages.madeIn(kBot), 2);
    QStringList shown;
    for (const ChatMessage &m : window(kBot))
        shown << m.text;
    EXPECT_EQ(shown.mid(shown.size() - 2), QStringList({"một", "hai"}));
}

TEST_F(SendTest, AThousandTextsLeavingForMinutesWithSomeBriefRefusalsAllArriveOnceInOrderAndNoneFails)
{
    messages.echoes = &sync; // the bot's side echoes every message it makes
    StandInHistory history(server);
    history.seed(kBot, 1, 20);
    signIn();
    ASSERT_TRUE(server.ws().waitForConnections(1));
    await(state->chatsState().openChat(kBot, true));
    // Now and then the server is busy for a moment: a 503 once, taken again after its pause.
    int posts = 0;
    server.replace("POST", textPath(kBot)).handle([&](const RecordedRequest &r) {
        if (++posts % 97 == 0)
            return Reply::json(503, QJsonObject{{"error", "Bận."}});
        return messages.text(r);
    });
    // Every message made takes 400 ms of the clock: the thousand take minutes to leave.
    QDateTime lastMade;
    messages.onMade = [&](const QJsonObject &) {
        lastMade = clock.now();
        QMetaObject::invokeMethod(
            &server, [this] { clock.advance(400); }, Qt::QueuedConnection);
    };
    const QDateTime typedAt = clock.now();
    QStringList typed;
    for (int i = 0; i < 1000; ++i) {
        typed << QStringLiteral("tin %1").arg(i, 4, 10, QLatin1Char('0'));
        started(sends().send(kBot, typed.last(), {.retryTemporary = true}));
    }
    bool failed = false;
    for (int step = 0; step < 20'000 && (messages.madeIn(kBot) < 1000 || pendingIn(kBot)); ++step) {
        advance(250, 250);
        failed = failed || !sends().failedSends(kBot).isEmpty();
    }
    ASSERT_EQ(messages.madeIn(kBot), 1000);
    EXPECT_FALSE(failed) << "a queue that delivers keeps every text behind it alive";
    EXPECT_GT(typedAt.msecsTo(lastMade), 300'000) << "the last text waited longer than the time limit";
    QStringList made;
    QSet<QString> ids;
    for (const QJsonObject &m : messages.made()) {
        made << m["text"].toString();
        ids.insert(m["client_id"].toString());
    }
    EXPECT_EQ(made, typed);
    EXPECT_EQ(ids.size(), 1000);
    EXPECT_GE(posts, 1010) << "the brief refusals were met";
}

TEST_F(SendTest, TextsWaitingInALongQueueFailOnlyOnceTheOutageHasLastedTheLimit)
{
    signIn();
    // Each answer is held for 20 s: ten texts take 200 s to leave.
    server.replace("POST", textPath(kBot)).handle(messages.handler(), Fault::StallBeforeHeaders);
    QStringList typed;
    QList<std::shared_ptr<SendOutcome>> outs;
    for (int i = 0; i < 30; ++i) {
        typed << QStringLiteral("tin %1").arg(i);
        outs << started(sends().send(kBot, typed.last(), {.retryTemporary = true}));
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
        advance(20'000, 1'000);
        if (i == 9)
            server.replace("POST", textPath(kBot)).json(521, QJsonObject{{"error", "Máy chủ không chạy."}});
        server.release();
    }
    // The server is down from here; the first text of the outage is refused again and again.
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 10 && requests("POST", textPath(kBot)) == 11; }));
    advance(299'000, 1'000);
    EXPECT_TRUE(sends().failedSends(kBot).isEmpty()) << "the 200 s spent waiting behind delivered texts do not count";
    advance(1'500, 500);
    ASSERT_TRUE(spinUntil([&] { return sends().failedSends(kBot).size() == 20; }));
    for (int i = 10; i < 30; ++i) {
        ASSERT_TRUE(spinUntil([&] { return outs[i]->done; })) << i;
        EXPECT_EQ(apiFailure(*outs[i])->message, kNotSent) << i;
    }
    EXPECT_EQ(messages.madeIn(kBot), 10);
}

} // namespace outbox
} // namespace doz::test
