// The whole program recording live frames into its device store is killed at random moments, 50
// times, against the stand-in: whatever had not reached a batch is lost, as with a real kill. After
// every restart no message the server sent at or below the stored sync mark is missing from the
// store, and no closed stored range claims a message it lacks.

#include "store_test_support.h"

#include "api/api.h"
#include "cache/chat_cache_io.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_sync.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include <QDirIterator>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>

namespace doz::store::test {
namespace app_kill_test {

using doz::test::await;
using doz::test::spinOnce;
using doz::test::spinUntil;

constexpr qint64 kChats[] = {101, 102, 103};

QJsonObject chatListRow(qint64 id)
{
    return QJsonObject{{"bot", QJsonObject{{"id", id}, {"username", QStringLiteral("bot%1").arg(id)}}}, {"unread", 0}};
}

QString storeFile(const QString &root)
{
    QDirIterator it(root, {QStringLiteral("*.db")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// What the killed program left in its store file.
struct Stored {
    std::optional<qint64> mark;
    std::map<qint64, std::set<qint64>> ids;                 // chat -> stored message ids
    std::vector<std::tuple<qint64, qint64, qint64>> ranges; // chat, lo, hi
};

Stored readStore(const QString &path)
{
    Stored stored;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        sqlite3_close(db);
        return stored;
    }
    const auto each = [db](const char *sql, const std::function<void(sqlite3_stmt *)> &row) {
        sqlite3_stmt *q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &q, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(q) == SQLITE_ROW)
            row(q);
        sqlite3_finalize(q);
    };
    each("SELECT pts FROM marks WHERE home = 0", [&](sqlite3_stmt *q) { stored.mark = sqlite3_column_int64(q, 0); });
    each("SELECT chat, id FROM msg WHERE home = 0",
         [&](sqlite3_stmt *q) { stored.ids[sqlite3_column_int64(q, 0)].insert(sqlite3_column_int64(q, 1)); });
    each("SELECT chat, lo, hi FROM seg WHERE home = 0", [&](sqlite3_stmt *q) {
        stored.ranges.emplace_back(sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1), sqlite3_column_int64(q, 2));
    });
    sqlite3_close(db);
    return stored;
}

TEST(StoreAppKill, NoMessageAtOrBelowTheStoredMarkIsMissingAfterAKill)
{
    QTemporaryDir root;
    ManualClock clock;
    ScopedClock scoped{clock};
    doz::test::StandIn server;
    doz::test::StandInAccounts accounts(server);
    doz::test::StandInSync own(server, QStringLiteral("e"), 0);
    own.serve();
    for (const qint64 chat : kChats)
        own.putChat(chatListRow(chat));
    doz::test::TestKeyring local; // the device's secure store: the session survives the kills
    const quint32 seed = QRandomGenerator::system()->generate();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    QRandomGenerator random(seed);

    std::map<qint64, std::pair<qint64, qint64>> sent; // pts -> (chat, message id)
    std::map<qint64, qint64> lastId;
    int markChecks = 0;
    int rangeChecks = 0;
    int kills = 0;
    for (; kills < 50; ++kills) {
        SCOPED_TRACE(testing::Message() << "run " << kills + 1);
        auto api = std::make_unique<Api>(QUrl(server.origin()));
        auto state = std::make_unique<AppState>(api.get(), &local, nullptr);
        state->storeBinding()._useStores(std::make_unique<IsolateDeviceStore>(root.path()),
                                         std::make_unique<FileChatCache>(root.path()));
        if (kills == 0)
            doz::test::signInTestState(*state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        else
            await(state->session().boot(), 20000);
        ASSERT_TRUE(state->user());
        ASSERT_TRUE(spinUntil([&] { return state->storeBinding()._storeOn(); }));
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
        if (kills == 0) {
            // The first list's mark is kept before any frame: history before it is the server's.
            clock.advance(1'000);
            ASSERT_TRUE(spinUntil([&] {
                const QString file = storeFile(root.path());
                return !file.isEmpty() && readStore(file).mark;
            }));
        }
        own.hello(); // catches up from the mark the store kept

        // Frames arrive while the flush turns them into batches at random moments.
        const int frames = int(random.bounded(5, 40));
        for (int i = 0; i < frames; ++i) {
            const qint64 chat = kChats[random.bounded(3)];
            const qint64 id = ++lastId[chat];
            own.pushMessage(chat, id, QStringLiteral("tin %1").arg(id));
            sent[own.pts()] = {chat, id};
            if (random.bounded(3) == 0)
                clock.advance(random.bounded(1500));
            for (int turns = int(random.bounded(4)); turns > 0; --turns)
                spinOnce();
        }

        // The kill: what no batch took is lost, and nothing reaches the store on the way out
        // (batches already handed to the store's thread land or not, as they would).
        auto *device = dynamic_cast<IsolateDeviceStore *>(state->storeBinding()._store.get());
        ASSERT_TRUE(device);
        QObject::disconnect(device, &DeviceStore::closing, state.get(), nullptr);
        (void)state->storeBinding().recorder().take(state->generation());
        device->closeNow();
        state.reset();
        api.reset();

        const QString path = storeFile(root.path());
        ASSERT_FALSE(path.isEmpty());
        const Stored stored = readStore(path);
        const qint64 mark = stored.mark.value_or(0);
        for (const auto &[pts, message] : sent) {
            if (pts > mark)
                break;
            ++markChecks;
            const auto chat = stored.ids.find(message.first);
            ASSERT_TRUE(chat != stored.ids.end() && chat->second.contains(message.second))
                << "message " << message.second << " of chat " << message.first << " (pts " << pts
                << ") is missing below the stored mark " << mark;
        }
        for (const auto &[chat, lo, hi] : stored.ranges) {
            if (hi == kOpen)
                continue; // a range open to the head claims what the mark covers, checked above
            for (qint64 id = lo; id <= hi && id <= lastId[chat]; ++id) {
                ++rangeChecks;
                const auto held = stored.ids.find(chat);
                ASSERT_TRUE(held != stored.ids.end() && held->second.contains(id))
                    << "chat " << chat << " stores [" << lo << ", " << hi << "] without message " << id;
            }
        }
    }
    std::printf("kills %d, frames %zu, stored-mark checks %d, range checks %d\n", kills, sent.size(), markChecks,
                rangeChecks);
    EXPECT_EQ(kills, 50);
    EXPECT_GT(markChecks, 0);
}

} // namespace app_kill_test
} // namespace doz::store::test
