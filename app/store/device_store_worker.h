#pragma once

// The SQL side of the device store: applies batches of operations (one transaction each) and
// answers the boot read and the windowed reads. It lives on the store's thread and takes and
// gives plain values only.

#include "store/store_batch.h"
#include "store/store_segments.h"
#include "store/store_sql.h"
#include "store/store_window.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace doz::store {

class DeviceStoreWorker {
public:
    // (chat, home id, message id)
    using TouchKey = std::tuple<qint64, qint64, qint64>;
    struct Touch {
        qint64 seq = 0;
        TouchKind kind = TouchKind::row;
        bool operator==(const Touch &) const = default;
    };

    explicit DeviceStoreWorker(std::shared_ptr<Db> db);

    // Only batches of this epoch are applied.
    qint64 epoch() const { return _epoch; }
    void setEpoch(qint64 epoch) { _epoch = epoch; }

    // Applies the whole batch in one transaction, or nothing: on an error the tables and the touch
    // and gone-file records are as before, and the error propagates.
    void apply(const StoreBatch &batch);

    StoreBoot boot();
    std::optional<StoreWindow> readNewest(qint64 chat, const QString &home, int limit);
    std::optional<StoreWindow> readBefore(qint64 chat, const QString &home, qint64 anchor, int limit);
    std::optional<StoreWindow> readAfter(qint64 chat, const QString &home, qint64 anchor, int limit);
    std::optional<StoreWindow> readAround(qint64 chat, const QString &home, qint64 anchor, int limit);

    // Changes a page of history asked earlier must not undo, kept until the batches' low-water
    // mark passes them.
    const std::map<TouchKey, Touch> &touches() const { return _touches; }
    const std::map<QString, qint64> &goneFiles() const { return _goneFiles; }

    Db &db() { return *_db; }

private:
    void applyOp(const PutOp &op);
    void applyOp(const DeleteOp &op);
    void applyOp(const ReactionOp &op);
    void applyOp(const VoiceListenedOp &op);
    void applyOp(const FilesGoneOp &op);
    void applyOp(const BlockOp &op);
    void applyOp(const WipeChatOp &op);
    void applyOp(const DropChatOp &op);
    void applyOp(const TooLongOp &op);
    void applyOp(const PageOp &op);
    void applyOp(const ClampHomeOp &op);
    void applyOp(const RehomeOp &op);
    void applyOp(const HomesOp &op);
    void applyOp(const UsedAtOp &op);
    void applyOp(const ChatRowOp &op);
    void applyOp(const DropHomeOp &op);
    void applyOp(const TouchOp &op);
    void applyOp(const KeepOp &op);

    std::optional<qint64> _home(qint64 chat, const QString &url, const char *opName);
    std::optional<qint64> _homeOf(const QString &url);
    std::vector<qint64> _chatsOf(qint64 home);
    void _touch(qint64 chat, qint64 home, qint64 id, qint64 seq, TouchKind kind);
    void _setGoneFile(const QString &file, qint64 seq);
    void _wipeChat(qint64 chat, bool secure = false);
    // Writes a message row unless a newer or equal copy is stored; gives the message's id.
    qint64 _write(qint64 chat, qint64 home, const QJsonObject &message, bool quotes);
    void _setBody(const std::string &expression, const std::vector<SqlArg> &expressionArgs,
                  const std::string &condition, const std::vector<SqlArg> &conditionArgs);
    void _patch(qint64 seq, const char *opName, qint64 chat, const QString &home, qint64 id,
                const std::string &expression, const std::vector<SqlArg> &expressionArgs,
                const std::string &extra = {});

    // History pages.
    void _page(const PageOp &op);
    static bool _reachesHead(const PageOp &op);
    void _cover(const PageOp &op, qint64 home);
    void _headCover(const PageOp &op, qint64 home, qint64 lo, qint64 hi);

    // Reads.
    std::optional<qint64> _readHome(qint64 chat, const QString &url);
    QList<QJsonObject> _rows(qint64 chat, qint64 home, qint64 lo, qint64 hi, int limit, bool newest);
    StoreWindow _window(qint64 chat, qint64 home, qint64 lo, qint64 hi, qint64 boundLo, qint64 boundHi,
                        QList<QJsonObject> rows);
    bool _anyStored(qint64 chat, qint64 home, qint64 lo, qint64 hi);

    std::shared_ptr<Db> _db;
    qint64 _epoch = 0;
    std::map<TouchKey, Touch> _touches;
    std::map<QString, qint64> _goneFiles;
    std::vector<std::function<void()>> _undo;
    // Chat homes resolved during the running batch; dropped by every op that can change them.
    std::map<std::pair<qint64, QString>, qint64> _homes;
    // The segment the last put of each chat and home found, while only puts run.
    std::map<std::pair<qint64, qint64>, Segment> _putSegments;
};

// The integer value of a JSON value, or none for anything else (a fraction, a text, null).
std::optional<qint64> jsonInteger(const QJsonValue &v);
// A stored JSON text decoded as an object; StoreDataError when it is not one.
QJsonObject decodeObject(const QByteArray &json);

} // namespace doz::store
