/*
 * Generates chat messages and writes them into an open store with plain SQL, so that reads can be
 * timed against known content. fillReadStore drives it: for each chat it adds a chat row and one
 * open segment, then takes messages from message(), whose text vietnamese() pads to size.
 * Everything goes in as one transaction, and the write-ahead log is emptied after the commit.
 * Readers can pick chats from 1 to kReadChats and ids from 1 to kPerChat.
 */
#pragma once

// The store-core benchmark's read data: 200,000 messages over 2,000 chats, each chat's history
// complete and live, with Vietnamese texts of about 200 bytes.

#include "store/store_segments.h"
#include "store/store_sql.h"
#include "store/store_text.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace doz::store::bench {

inline constexpr int kReadChats = 2000;
inline constexpr int kPerChat = 100;

inline QString vietnamese(qint64 n, int bytes)
{
    const QString part = QStringLiteral(
        "Chào anh, em gửi lại bản kế hoạch tuần này: thứ hai họp nhóm, thứ ba đi gặp đối tác ở Đà Nẵng, "
        "thứ tư hoàn thiện báo cáo. ");
    QString t = QStringLiteral("#%1 ").arg(n);
    while (t.toUtf8().size() < bytes)
        t += part;
    return t;
}

inline QJsonObject message(qint64 chat, qint64 id, int textBytes)
{
    // The null members stay in the stored JSON as explicit nulls.
    return QJsonObject{{"id", id},
                       {"chat_id", chat},
                       {"date", 1'700'000'000 + id},
                       {"text", vietnamese(id, textBytes)},
                       {"from", QJsonObject{{"id", 42}, {"name", "Nguyễn Văn An"}}},
                       {"edit_date", QJsonValue()},
                       {"reaction", QJsonValue()},
                       {"reply_to", QJsonValue()},
                       {"file", QJsonValue()}};
}

// Fills an opened, empty store with the read data.
inline void fillReadStore(Db &db)
{
    transaction(db, [&] {
        for (int c = 1; c <= kReadChats; ++c) {
            Query(db, "INSERT INTO chats (chat, home, sort_date, used_at, head_live) VALUES (?, 0, ?, ?, 1)", c, c, c)
                .run();
            Query(db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, 0, 0, ?)", c, kOpen).run();
            for (int i = 1; i <= kPerChat; ++i) {
                const QJsonObject m = message(c, i, 200);
                const QByteArray body = QJsonDocument(m).toJson(QJsonDocument::Compact);
                // The body is bound twice, once to be measured in bytes and once to be stored.
                Query(db,
                      "INSERT INTO msg (chat, home, id, bytes, body) VALUES (?, 0, ?, length(CAST(? AS BLOB)) + 48, ?)",
                      c, i, body, body)
                    .run();
                // Must directly follow the message insert, whose row id it reuses to link the text
                // to the message.
                Query(db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", db.lastInsertRowid(), ftsTextOf(m)).run();
            }
        }
    });
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace doz::store::bench
