#pragma once

// One unit of device-store writing and the operations it carries. Plain values only, so a batch
// can be copied to the store's worker thread as it is.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace doz::store {

// A home's sync position as the store keeps it.
struct StoreMark {
    QString epoch;
    qint64 pts = 0;
    bool operator==(const StoreMark &) const = default;
};

// Which read produced a page of history.
enum class PageKind { newest, before, around, newer };

// What a change did to one message.
enum class TouchKind { row, blind, gone };

// Every operation carries `seq`, its sequence number: unique and increasing in recording order.
// A home is named by its URL text; "" is the account's own origin.

struct PutOp {
    qint64 seq = 0;
    qint64 chat = 0;
    QString home;
    QJsonObject message;
};

struct DeleteOp {
    qint64 seq = 0;
    qint64 chat = 0;
    qint64 id = 0;
    QString home;
};

struct ReactionOp {
    qint64 seq = 0;
    qint64 chat = 0;
    qint64 id = 0;
    QString home;
    std::optional<QString> reaction;
};

struct VoiceListenedOp {
    qint64 seq = 0;
    qint64 chat = 0;
    qint64 id = 0;
    QString home;
};

struct FilesGoneOp {
    qint64 seq = 0;
    QList<QString> files;
};

struct BlockOp {
    qint64 seq = 0;
    QList<qint64> people;
};

struct WipeChatOp {
    qint64 seq = 0;
    qint64 chat = 0;
    bool secure = false;
};

struct DropChatOp {
    qint64 seq = 0;
    qint64 chat = 0;
};

struct TooLongOp {
    qint64 seq = 0;
    qint64 chat = 0;
    QString home;
    QList<qint64> stale;
};

struct PageOp {
    qint64 seq = 0;
    qint64 chat = 0;
    // The recorder's sequence number when the page was asked; changes above it are newer.
    qint64 asked = 0;
    QString home;
    PageKind kind = PageKind::newest;
    // Oldest first; pending messages are never included.
    QList<QJsonObject> messages;
    std::optional<qint64> before;
    std::optional<qint64> after;
    bool hasOlder = false;
    bool hasNewer = false;
    bool live = false;
    bool usedNow = false;
    std::optional<QJsonObject> summary;
    qint64 sortDate = 0;
};

struct ClampHomeOp {
    qint64 seq = 0;
    QString home;
};

struct RehomeOp {
    qint64 seq = 0;
    qint64 chat = 0;
    QString home;
};

struct HomesOp {
    qint64 seq = 0;
    std::map<qint64, QString> homes;
};

struct UsedAtOp {
    qint64 seq = 0;
    qint64 chat = 0;
    qint64 at = 0;
};

struct ChatRowOp {
    qint64 seq = 0;
    qint64 chat = 0;
    std::optional<QString> home;
    std::optional<QJsonObject> summary;
    qint64 sortDate = 0;
};

struct DropHomeOp {
    qint64 seq = 0;
    QString home;
};

struct TouchOp {
    qint64 seq = 0;
    qint64 chat = 0;
    qint64 id = 0;
    QString home;
    TouchKind kind = TouchKind::row;
};

// A value the account keeps beside its chats so that a start without the server shows it (the
// folders, a chat's pins), under its own key; none removes it.
struct KeepOp {
    qint64 seq = 0;
    QString key;
    std::optional<QJsonObject> value;
};

using StoreOp =
    std::variant<PutOp, DeleteOp, ReactionOp, VoiceListenedOp, FilesGoneOp, BlockOp, WipeChatOp, DropChatOp, TooLongOp,
                 PageOp, ClampHomeOp, RehomeOp, HomesOp, UsedAtOp, ChatRowOp, DropHomeOp, TouchOp, KeepOp>;

// The record's name, for diagnostics ("PutOp").
const char *opName(const StoreOp &op);
qint64 opSeq(const StoreOp &op);

struct StoreBatch {
    qint64 epoch = 0;
    std::vector<StoreOp> ops;
    // Sync marks by home URL, stored after the operations.
    std::map<QString, StoreMark> marks;
    // The lowest sequence number an outstanding read still depends on; none when no read is out.
    std::optional<qint64> lowWater;
};

} // namespace doz::store
