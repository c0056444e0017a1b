#pragma once

// What the store gives back: the boot read and the windowed reads.

#include "store/store_batch.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <map>
#include <optional>

namespace doz::store {

// Where the kept values (KeepOp) lie among the store's meta rows: this prefix, then their key.
inline const QString kKeptPrefix = QStringLiteral("kept:");

// One stored chat row.
struct StoreChat {
    qint64 chat = 0;
    QString home;
    std::optional<QJsonObject> summary;
    bool headLive = false;
};

// Everything the application needs to show the account's chats at once.
struct StoreBoot {
    // By sort date, newest first, then by chat id.
    QList<StoreChat> chats;
    std::map<qint64, QString> homes;
    std::map<QString, StoreMark> marks;
    // The newest stored messages (oldest first) of the first chats that have a newest window.
    std::map<qint64, QList<QJsonObject>> messages;
    std::map<qint64, bool> reachesStart;
    // The values kept beside the chats (KeepOp), by their keys.
    std::map<QString, QJsonObject> kept;
};

// A run of stored messages of one chat, in ascending id order.
struct StoreWindow {
    QList<QJsonObject> messages;
    // Nothing older than the first message exists.
    bool reachesStart = false;
    // The run ends at the chat's newest message.
    bool reachesHead = false;
};

} // namespace doz::store
