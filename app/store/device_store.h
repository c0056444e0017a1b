#pragma once

// The device store as the app state sees it: one account's recent chats and messages in an SQLite
// file that a long-lived worker thread ("zazazid-store") owns. The UI thread never touches the
// file; it posts batches without waiting and awaits the answers of reads and the other calls.
//
// Use from the UI thread only:
//   auto boot = co_await store.open(QStringLiteral("<user id>.json"), origin, userId);
//   store.send(recorder.take(generation).value());      // about once a second; never waits
//   auto window = co_await store.openNewest(chat, home); // none unless the store is open
//
// The four observable values (state, evictedChats, cleaning, diskFull) notify through their
// *Changed signals only when the value changes (every evictedChats report counts as a change).

#include "store/store_host.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QThread;

namespace doz::store {

enum class StoreState { off, opening, open, unavailable };

// Windowed read sizes.
inline constexpr int kReadNewest = 60;
inline constexpr int kReadBefore = 50;
inline constexpr int kReadAfter = 100;
inline constexpr int kReadAround = 25;
// The size limit a store starts with (200 MiB).
inline constexpr qint64 kDefaultStoreLimit = 209715200;

class DeviceStore : public QObject {
    Q_OBJECT
public:
    ~DeviceStore() override;

    // off → opening (open/reopen) → open, or unavailable when the open failed or the worker died;
    // back to off when the worker is closed, or when it stopped writing for good.
    StoreState state() const { return _state; }
    // The chats the last eviction step emptied completely; each report replaces the list.
    const QList<qint64> &evictedChats() const { return _evictedChats; }
    // (deleted so far, estimated total) of a running size eviction; none when none runs.
    std::optional<StoreCleaning> cleaning() const { return _cleaning; }
    // True once the worker stopped writing because the disk is full or failing (SQLite FULL or
    // IOERR). The app shows "Máy gần hết chỗ trống, tin mới tạm không được lưu." for it. Other
    // causes also stop writing (state off) but leave this false. Reset by the next open.
    bool diskFull() const { return _diskFull; }
    // The one-line reason of the last failed open; cleared by a successful open.
    virtual std::optional<QString> reason() const { return std::nullopt; }

    // Opens the account's store (closing any running worker first, files kept). A relative
    // legacyJsonPath is taken inside the account's origin folder; that snapshot is imported once.
    // Gives the boot read, or none when the open failed (never throws) or a later open replaced it.
    virtual QCoro::Task<std::optional<StoreBoot>> open(std::optional<QString> legacyJsonPath, QString origin,
                                                       qint64 userId) = 0;
    // Deletes the account's store files and opens a new empty store, without an import. None when
    // no account was opened before.
    virtual QCoro::Task<std::optional<StoreBoot>> reopen() = 0;
    // Posts a batch when the store is open; drops it otherwise. Never waits.
    virtual void send(StoreBatch batch) = 0;
    // Windowed reads (60 newest, 50 before, 100 after, 25 around the anchor). None unless open or
    // when the worker cannot read; StoreClosed when the worker went away meanwhile.
    virtual QCoro::Task<std::optional<StoreWindow>> openNewest(qint64 chat, QString home) = 0;
    virtual QCoro::Task<std::optional<StoreWindow>> readBefore(qint64 chat, QString home, qint64 id) = 0;
    virtual QCoro::Task<std::optional<StoreWindow>> readAfter(qint64 chat, QString home, qint64 id) = 0;
    virtual QCoro::Task<std::optional<StoreWindow>> readAround(qint64 chat, QString home, qint64 id) = 0;
    // Bytes in use and per-chat sizes; zeros when no worker runs. Works also after a stop.
    virtual QCoro::Task<StoreStats> stats() = 0;
    // The size limit in bytes, none for no limit; kept for later opens.
    virtual QCoro::Task<> setLimit(std::optional<qint64> bytes) = 0;
    // Checkpoints the write-ahead log when it has grown over its bound.
    virtual QCoro::Task<> checkpoint() = 0;
    // Empties the store (chat rows, homes and marks stay).
    virtual QCoro::Task<> clearAll() = 0;
    // Closes the worker and deletes the whole cache folder (every origin and account, snapshots
    // too), then creates it again empty. Folder errors reach the caller.
    virtual QCoro::Task<> wipe() = 0;
    // Closes the worker and deletes the account's store files.
    virtual QCoro::Task<> drop() = 0;

signals:
    void stateChanged();
    void evictedChatsChanged();
    void cleaningChanged();
    void diskFullChanged();
    // Emitted on the UI thread when the application quits or the store is destroyed, just before
    // the worker is closed, while send() still works: flush the recorder here so the last changes
    // land. The worker applies everything posted before it closes.
    void closing();

protected:
    explicit DeviceStore(QObject *parent = nullptr);
    void setState(StoreState state);
    void setEvictedChats(QList<qint64> chats);
    void setCleaning(std::optional<StoreCleaning> cleaning);
    void setDiskFull(bool full);

private:
    StoreState _state = StoreState::off;
    QList<qint64> _evictedChats;
    std::optional<StoreCleaning> _cleaning;
    bool _diskFull = false;
};

// Stores nothing; its values never change.
class NoDeviceStore final : public DeviceStore {
    Q_OBJECT
public:
    explicit NoDeviceStore(QObject *parent = nullptr) : DeviceStore(parent) {}
    QCoro::Task<std::optional<StoreBoot>> open(std::optional<QString>, QString, qint64) override;
    QCoro::Task<std::optional<StoreBoot>> reopen() override;
    void send(StoreBatch) override {}
    QCoro::Task<std::optional<StoreWindow>> openNewest(qint64, QString) override;
    QCoro::Task<std::optional<StoreWindow>> readBefore(qint64, QString, qint64) override;
    QCoro::Task<std::optional<StoreWindow>> readAfter(qint64, QString, qint64) override;
    QCoro::Task<std::optional<StoreWindow>> readAround(qint64, QString, qint64) override;
    QCoro::Task<StoreStats> stats() override;
    QCoro::Task<> setLimit(std::optional<qint64>) override;
    QCoro::Task<> checkpoint() override;
    QCoro::Task<> clearAll() override;
    QCoro::Task<> wipe() override;
    QCoro::Task<> drop() override;
};

// The store on its worker thread. Each open starts a new worker (a session); the calls are
// numbered and answered through queued messages that carry copies; nothing is shared.
class IsolateDeviceStore final : public DeviceStore {
    Q_OBJECT
public:
    // root: the cache folder whose origin folders hold "<user id>.db" (the chat snapshots' root).
    // faults: test seam handed to every worker.
    explicit IsolateDeviceStore(QString root, std::shared_ptr<StoreFaults> faults = {}, QObject *parent = nullptr);
    // Closes cleanly: emits closing(), lets the worker apply what was posted, closes the file and
    // joins the thread.
    ~IsolateDeviceStore() override;

    std::optional<QString> reason() const override { return _reason; }
    std::optional<qint64> limit() const { return _limit; }
    const QString &root() const { return _root; }
    // "<origin folder>/<user id>.db", none until an account was opened.
    std::optional<QString> path() const;

    QCoro::Task<std::optional<StoreBoot>> open(std::optional<QString> legacyJsonPath, QString origin,
                                               qint64 userId) override;
    QCoro::Task<std::optional<StoreBoot>> reopen() override;
    void send(StoreBatch batch) override;
    QCoro::Task<std::optional<StoreWindow>> openNewest(qint64 chat, QString home) override;
    QCoro::Task<std::optional<StoreWindow>> readBefore(qint64 chat, QString home, qint64 id) override;
    QCoro::Task<std::optional<StoreWindow>> readAfter(qint64 chat, QString home, qint64 id) override;
    QCoro::Task<std::optional<StoreWindow>> readAround(qint64 chat, QString home, qint64 id) override;
    QCoro::Task<StoreStats> stats() override;
    QCoro::Task<> setLimit(std::optional<qint64> bytes) override;
    QCoro::Task<> checkpoint() override;
    QCoro::Task<> clearAll() override;
    QCoro::Task<> wipe() override;
    QCoro::Task<> drop() override;

    // Flushes and closes at once, blocking until every worker has ended (application quit), at most
    // the quit wait per worker: one still busy after it is left to finish on its own. The store can
    // be opened again afterwards.
    void closeNow();
    // How long closeNow waits for each worker; 5 s unless a test shortens it.
    void setQuitWaitMs(int ms) { _quitWaitMs = ms; }

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    int _quitWaitMs = 5000;

    QCoro::Task<std::optional<StoreBoot>> _start(std::optional<QString> legacyJsonPath);
    QCoro::Task<> _close(bool deleteFiles);
    QCoro::Task<StorePayload> _call(SessionPtr session, QString op, StorePayload payload);
    QCoro::Task<std::optional<StoreWindow>> _readWindow(StoreRead read);
    SessionPtr _spawn(StoreInit init);
    void _post(const SessionPtr &session, StoreMessage message);
    void _receive(quint64 serial, StoreMessage message);
    void _workerGone(quint64 serial);
    void _sessionGone(const SessionPtr &session);
    void _closeSession(const SessionPtr &session);
    void _onEvent(const SessionPtr &session, const QString &name, const StorePayload &payload);
    void _reap(const SessionPtr &session);
    QString _originFolder() const;

    QString _root;
    std::shared_ptr<StoreFaults> _faults;
    SessionPtr _current;
    std::map<quint64, SessionPtr> _sessions;
    quint64 _serials = 0;
    std::optional<QString> _reason;
    std::optional<qint64> _userId;
    std::optional<QString> _origin;
    std::optional<qint64> _limit = kDefaultStoreLimit;
    bool _disposed = false;
};

// The store the app uses: the worker-thread store on the chat snapshots' cache folder. Under the
// test runner (underTestRunner(), net/chat_cache_io.h) the app state takes a NoDeviceStore and a
// NoStoreRecorder instead.
std::unique_ptr<DeviceStore> deviceStore();

} // namespace doz::store
