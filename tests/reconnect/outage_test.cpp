// After an offline start the session waits for the server; the first request that gets an answer
// again wakes what waits (the session check, the live socket, the confirmation of restored texts)
// at once, not at the next retry of its job. All on the manual clock, which never moves here.

#include "session/session_fixture.h"

#include "api/api.h"
#include "sending/pending_texts.h"
#include "state/origins_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "support/stand_in_sync.h"
#include "state/sync_state.h"

#include <QJsonObject>

namespace doz::test {
namespace outage_test {

class OutageTest : public SessionTest {
protected:
    int differencesFrom(qint64 pts) const
    {
        int count = 0;
        for (const RecordedRequest &r : server.requests("GET", "/api/v1/chats/difference"))
            count += r.queryItem("pts") == QString::number(pts) ? 1 : 0;
        return count;
    }
    // One plain request of the own client, answered as the server answers now.
    bool askVersion()
    {
        auto ask = [](Api *client) -> QCoro::Task<bool> {
            try {
                auto version = client->webVersion(AbortSignal());
                co_await version;
                co_return true;
            } catch (...) {
                co_return false;
            }
        };
        return await(ask(api.get()));
    }
};

TEST_F(OutageTest, TheFirstSuccessAfterAnOfflineStartWakesTheSessionAtOnce)
{
    const qint64 id = accounts.add("an", "pw", "An");
    store.put(sessionKey(), accounts.issueToken(id));
    store.put(signedInKey(), QStringLiteral("{\"id\":%1,\"username\":\"an\",\"name\":\"An\"}").arg(id));
    // A text of the last run that may have reached the server, kept with the mark it was sent at.
    PendingText text;
    text.chat = 5;
    text.clientId = QStringLiteral("0123456789abcdef:4503599627370497");
    text.text = QStringLiteral("tin nhắn chưa xác nhận");
    text.date = clock.now();
    text.epoch = QStringLiteral("e");
    text.pts = 3;
    await(state->sends()._pendingTexts().save(id, {text}));

    int wakes = 0;
    QObject::connect(&state->origins(), &OriginsState::outageEnded, [&wakes](const QString &) { ++wakes; });
    // The server cannot be reached: the start ends offline and the session check waits for its job.
    for (const QString path : {"/api/v1/me", "/api/v1/version", "/api/v1/chats"})
        server.replace("GET", path).reset();
    await(state->session().boot());
    ASSERT_TRUE(state->session().restoredOffline());
    ASSERT_TRUE(state->sync()._syncFor(QString()).owes(QStringLiteral("me")));
    EXPECT_FALSE(askVersion());
    const int checks = requests("GET", "/api/v1/me");
    EXPECT_EQ(wakes, 0);

    // The server is back; no timer runs from here on.
    const qint64 at = clock.nowMs();
    server.replace("GET", "/api/v1/me").json(200, QJsonObject{{"user", accounts.accountJson(id)}});
    server.replace("GET", "/api/v1/version").json(200, QJsonObject{{"version", "1"}});
    StandInSync sync(server, "e", 5);
    sync.serve();
    ASSERT_TRUE(askVersion());
    EXPECT_EQ(wakes, 1);

    ASSERT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/me") == checks + 1; })) << "the session check";
    ASSERT_TRUE(server.ws().waitForHandshakes(1)) << "the live socket";
    ASSERT_TRUE(spinUntil([&] { return differencesFrom(3) >= 1; })) << "the restored text's confirmation";
    EXPECT_TRUE(state->user());
    EXPECT_FALSE(state->session().restoredOffline());
    EXPECT_EQ(clock.nowMs(), at);

    // Later successes are no outage's end.
    ASSERT_TRUE(askVersion());
    EXPECT_EQ(wakes, 1);
}

} // namespace outage_test
} // namespace doz::test
