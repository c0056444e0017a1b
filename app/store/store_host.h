#pragma once

// The message loop of the device store's worker thread: it owns the account's database for as long
// as the worker lives, answers the UI thread's numbered requests, applies posted batches with
// retries and a stop rule, repairs a damaged file by recreating it, and keeps the file under its
// size limit by evicting in small steps that interleave with other requests.
//
// The host itself knows nothing of threads: it takes one message at a time through handle() and
// gives its replies, events and self-posted eviction steps to an Outbox. device_store.cpp runs it
// on the worker thread; tests drive it directly.

#include "store/store_batch.h"
#include "store/store_stats.h"
#include "store/store_window.h"

#include <QList>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace doz::store {

class Db;
class DeviceStoreWorker;
class StoreEvictor;

enum class ReadKind { newest, before, around, after };

// One windowed read.
struct StoreRead {
    ReadKind kind = ReadKind::newest;
    qint64 chat = 0;
    // 0 for a newest read.
    qint64 anchor = 0;
    int limit = 0;
    // The server origin that owns the chat; "" for the account's own origin.
    QString home;
};

// The size limit in bytes; none means no limit.
struct StoreLimit {
    std::optional<qint64> bytes;
};

// Progress of a running size eviction.
struct StoreCleaning {
    qint64 deleted = 0;
    qint64 estimate = 0;
    bool operator==(const StoreCleaning &) const = default;
};

// Why the worker stopped writing: the SQLite primary result code of the last failure (0 when it was
// not an SQLite error) and its one-line reason.
struct StoreStopped {
    int code = 0;
    QString cause;
};

// What travels between the threads; every message is a copy. std::monostate is "none".
using StorePayload = std::variant<std::monostate, StoreBatch, StoreRead, StoreLimit, qint64, StoreBoot, QString,
                                  StoreWindow, StoreStats, StoreCleaning, QList<qint64>, StoreStopped>;

// Requests: (operation, call id, payload); a post has call id 0 and gets no reply.
// Replies: ("reply", call id, result). Events: (name, 0, payload).
struct StoreMessage {
    QString name;
    qint64 id = 0;
    StorePayload payload;
};

// Test seam: lets a test make the worker's SQL work fail as a broken connection would, and watch
// the evictions it starts. Every method runs on the worker thread.
class StoreFaults {
public:
    virtual ~StoreFaults();
    // Before a request is handled. What it throws is not caught: the worker dies of it.
    virtual void request(const QString &op);
    // Before each try to apply (a part of) a batch, and before each read.
    virtual void apply(const StoreBatch &batch);
    virtual void read(const StoreRead &read);
    // The limit of each eviction the host starts; forSpace for the one a full disk forces.
    virtual void evicting(qint64 limit, bool forSpace);
};

// The start record of a worker.
struct StoreInit {
    QString path;
    qint64 userId = 0;
    QString origin;
    std::optional<qint64> limit;
    // Absolute path of a chat snapshot to import once, or none.
    std::optional<QString> legacyJsonPath;
    std::shared_ptr<StoreFaults> faults;
};

// The SQLite primary result codes the host tells apart.
inline constexpr int kSqliteIoErr = 10;
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteFull = 13;
inline constexpr int kSqliteNotADb = 26;

// A batch that failed both tries is held; this many in a row, or a held batch estimated over
// kStopBytes, stop writing for good.
inline constexpr int kStopFailures = 3;
inline constexpr qint64 kStopBytes = 5242880;

class StoreHost {
public:
    class Outbox {
    public:
        virtual ~Outbox();
        virtual void toUi(StoreMessage message) = 0;
        // Queued behind whatever already waits for the host.
        virtual void toSelf(StoreMessage message) = 0;
        // The worker ends after the message being handled; nothing after it is handled.
        virtual void end() = 0;
    };

    StoreHost(StoreInit init, Outbox &out);
    ~StoreHost();
    StoreHost(const StoreHost &) = delete;
    StoreHost &operator=(const StoreHost &) = delete;

    void handle(const StoreMessage &request);

    bool ended() const { return _ended; }
    bool stopped() const { return _stopped; }
    int failures() const { return _failures; }
    qint64 epoch() const { return _epoch; }
    qint64 generation() const { return _generation; }
    const std::optional<StoreBatch> &held() const { return _held; }

    // The estimated size of a batch: JSON characters of its messages, 16 for any other operation.
    static qint64 estimate(const StoreBatch &batch);

private:
    struct Isolation;

    StorePayload _open();
    void _openDb();
    void _use(std::shared_ptr<Db> db);
    StoreBoot _bootOrRecreate();
    void _recreate();
    void _rebuild();
    void _closeDb();
    void _end();
    template<typename Fn>
    void _guard(Fn &&work);

    void _batch(StoreBatch batch);
    void _apply(const StoreBatch &batch);
    void _isolate(StoreBatch batch);
    bool _applyPart(const StoreBatch &batch, size_t lo, size_t hi, Isolation &iso);
    void _clampAfterDrop(const StoreBatch &batch, const StoreOp &dropped);
    void _hold(StoreBatch batch, int code, const QString &cause);
    void _stop(int code, const QString &cause);
    void _afterCommit(const StoreBatch &batch);
    void _evictForSpace();
    void _startEvict();
    void _evictStep();
    void _cancelEvict();
    void _clear();
    StorePayload _stats();
    StorePayload _read(const StoreRead &read);

    StoreInit _init;
    Outbox &_out;
    std::optional<qint64> _limit;
    std::shared_ptr<Db> _db;
    std::unique_ptr<DeviceStoreWorker> _worker;
    std::unique_ptr<StoreEvictor> _evictor;
    qint64 _epoch = 0;
    struct Run;
    std::unique_ptr<Run> _run;
    std::optional<EvictStep> _lastStep;
    qint64 _generation = 0;
    std::optional<StoreBatch> _held;
    int _failures = 0;
    bool _stopped = false;
    bool _ended = false;
};

// The one-line reason text of an error: its kind, its code where it has one and its message,
// cut to the first line and to 160 characters.
QString storeProblemText(const std::exception &error);
QString storeProblemText(std::exception_ptr error);

// Failures of a file or folder of the store, with the operating system's error where known.
class StoreFileError : public std::runtime_error {
public:
    StoreFileError(const QString &message, int osCode = 0, const QString &osMessage = {});
    int osCode() const { return _osCode; }
    const QString &osMessage() const { return _osMessage; }

private:
    int _osCode;
    QString _osMessage;
};

// Every store call fails with this once the store's worker is gone or its session was closed.
class StoreClosed : public std::runtime_error {
public:
    StoreClosed() : std::runtime_error("store isolate exited") {}
};

} // namespace doz::store
