#pragma once

// A signed-in state object against three stand-ins on the manual clock: the own origin and two
// node origins, each serving its chat list with its mark and its difference, with a device store
// that keeps the batches it is sent.

#include "session/session_fixture.h"

#include "live/live_fixture.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "store/store_batch.h"
#include "support/fake_device_store.h"
#include "support/stand_in_routes.h"
#include "support/stand_in_sync.h"
#include "state/sync_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <variant>

namespace doz::test {

inline QJsonObject messageJson(qint64 chat, qint64 id, bool fromBot = true)
{
    return QJsonObject{{"id", id},
                       {"bot_id", chat},
                       {"sender", fromBot ? "bot" : "user"},
                       {"text", QStringLiteral("m%1").arg(id)},
                       {"date", 1'700'000'000 + id}};
}

// A bot chat's row as a chat list sends it.
inline QJsonObject botRow(qint64 id, std::optional<qint64> last = std::nullopt, qint64 unread = 0)
{
    QJsonObject row{{"bot", QJsonObject{{"id", id}, {"username", QStringLiteral("bot%1").arg(id)}}},
                    {"unread", unread}};
    if (last)
        row.insert("last_message", messageJson(id, *last));
    return row;
}

inline QJsonObject personRow(qint64 id, std::optional<qint64> last = std::nullopt)
{
    QJsonObject row{{"person", QJsonObject{{"id", id}, {"username", QStringLiteral("p%1").arg(id)}}}};
    if (last)
        row.insert("last_message", messageJson(id, *last));
    return row;
}

class ListsTest : public SessionTest {
protected:
    ListsTest()
    {
        auto device = std::make_unique<FakeDeviceStore>();
        fake = device.get();
        state->storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
        own.serve();
        syncA.serve();
        syncB.serve();
    }

    ~ListsTest() override
    {
        server.release();
        nodeA.release();
        nodeB.release();
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }

    QString a() const { return nodeA.origin(); }
    QString b() const { return nodeB.origin(); }
    ChatsState &chats() { return state->chatsState(); }
    OriginsState &origins() { return state->origins(); }
    ServerSync &syncOf(const QString &origin) { return state->sync()._syncFor(origin); }

    // Signs in with the nodes the service lists, already known on the device, and waits for the
    // first chat lists.
    void signIn(const QStringList &nodes = {}, const QStringList &onDevice = {"same"})
    {
        serveOrigins(server, nodes);
        const QStringList kept = onDevice == QStringList{"same"} ? nodes : onDevice;
        store.put(QStringLiteral("zazazid.servers.") + origin(),
                  QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(kept)).toJson(QJsonDocument::Compact)));
        signInTestState(*state, accounts, "alice", "password-a");
        ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark() || syncOf(QString()).unsupported(); }));
        settle();
    }
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }
    QList<qint64> rowIds() const
    {
        QList<qint64> ids;
        for (const ChatSummary &row : state->chatsState().chats())
            ids << row.chat.id;
        return ids;
    }
    std::optional<ChatSummary> rowOf(qint64 chat) const
    {
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == chat)
                return row;
        return std::nullopt;
    }
    QList<qint64> windowIds(qint64 chat) const
    {
        QList<qint64> ids;
        for (const ChatMessage &m : state->chatsState().window(chat))
            ids << m.id;
        return ids;
    }
    // Store puts per message id of a chat, sent to the store or still queued.
    QMap<qint64, int> putsOf(qint64 chat)
    {
        if (auto batch = state->storeBinding().recorder().take(state->generation()))
            fake->batches.push_back(std::move(*batch));
        QMap<qint64, int> counts;
        for (const store::StoreBatch &batch : fake->batches) {
            for (const auto &op : batch.ops) {
                if (const auto *put = std::get_if<store::PutOp>(&op); put && put->chat == chat)
                    ++counts[put->message.value("id").toInteger()];
            }
        }
        return counts;
    }
    int asked(StandIn &where, const QString &path) { return int(where.requests("GET", path).size()); }

    StandIn nodeA;
    StandIn nodeB;
    StandInSync own{server, "e", 0};
    StandInSync syncA{nodeA, "a", 0};
    StandInSync syncB{nodeB, "b", 0};
    StandInTickets tickets{server, 400};
    FakeDeviceStore *fake = nullptr;
};

} // namespace doz::test
