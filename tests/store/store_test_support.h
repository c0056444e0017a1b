#pragma once

#include "store/device_store_worker.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace doz::store::test {

inline const QString kOrigin = QStringLiteral("https://doz.example");
inline constexpr qint64 kUser = 7;

// A message in the stored JSON form.
QJsonObject msg(qint64 id, const QString &text = {}, const QJsonObject &extra = {});

// Everything a store holds, as text (meta "created" left out), for before/after comparisons.
QString dumpStore(Db &db);
// The segments of (chat, home) as "[lo,hi] [lo,OPEN]".
QString segs(Db &db, qint64 chat, qint64 home = 0);
// Stored message ids of a chat, ascending, as "1 2 3".
QString ids(Db &db, qint64 chat);
qint64 scalar(Db &db, const std::string &sql, qint64 arg);
qint64 scalar(Db &db, const std::string &sql);
// Empty when n/bytes match the rows, segments keep their invariants and every message has its
// full-text row; otherwise what is wrong.
QString invariantProblems(Db &db);

// A message the server holds: its chat and id, and the change number that told of it (0 for
// history older than any stored mark).
struct ServerMessage {
    qint64 chat = 0;
    qint64 id = 0;
    qint64 pts = 0;
};
// The server's messages that a stored segment of the home claims while the store lacks them, as
// "chat:id": every one inside a closed segment, and inside the segment open to the chat's head
// every one the home's stored mark has seen (later ones come with the catch-up). Empty when the
// store holds everything it claims.
QStringList claimedButMissing(Db &db, const QList<ServerMessage> &server, const QString &home = {});

// Lines that went to the debug print while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
};

// A fresh store file in a temporary folder with a worker on it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void reopen();
    void apply(std::vector<StoreOp> ops, std::optional<qint64> lowWater = std::nullopt,
               std::map<QString, StoreMark> marks = {});
    // A chat row under a home ("" = own origin).
    void chat(qint64 chat, const QString &home = {}, qint64 sortDate = 0);

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<Db> db;
    std::unique_ptr<DeviceStoreWorker> worker;
    qint64 seq = 100;
};

} // namespace doz::store::test
