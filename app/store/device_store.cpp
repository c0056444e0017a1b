/*
 * Keeps a database on a worker thread and lets the UI thread reach it through queued messages.
 * Each open spawns a session: a StoreThread that runs a StoreHost, and a StorePort on that thread
 * that hands over messages in posting order. _call numbers a request and parks its waiter in
 * pending; the answer returns through _receive, which also passes the worker's events to _onEvent.
 * _current is the session in use, while _sessions also holds replaced ones until their threads
 * have ended. Code that resumes after an await checks self and _disposed before it touches
 * members.
 */
#include "store/device_store.h"

#include "base/app_paths.h"

#include "base/await_gate.h"
#include "cache/chat_cache_io.h"
#include "base/debug_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>

namespace doz::store {

// ---- observable values ----

DeviceStore::DeviceStore(QObject *parent) : QObject(parent) {}
DeviceStore::~DeviceStore() = default;

void DeviceStore::setState(StoreState state)
{
    if (_state == state)
        return;
    _state = state;
    emit stateChanged();
}

void DeviceStore::setEvictedChats(QList<qint64> chats)
{
    // There is no comparison here, unlike in the other setters: the same chats evicted twice are
    // two reports, and both must be heard.
    _evictedChats = std::move(chats);
    emit evictedChatsChanged();
}

void DeviceStore::setCleaning(std::optional<StoreCleaning> cleaning)
{
    if (_cleaning == cleaning)
        return;
    _cleaning = cleaning;
    emit cleaningChanged();
}

void DeviceStore::setDiskFull(bool full)
{
    if (_diskFull == full)
        return;
    _diskFull = full;
    emit diskFullChanged();
}

// ---- the store that keeps nothing ----

QCoro::Task<std::optional<StoreBoot>> NoDeviceStore::open(std::optional<QString>, QString, qint64)
{
    co_return std::nullopt;
}
QCoro::Task<std::optional<StoreBoot>> NoDeviceStore::reopen()
{
    co_return std::nullopt;
}
QCoro::Task<std::optional<StoreWindow>> NoDeviceStore::openNewest(qint64, QString)
{
    co_return std::nullopt;
}
QCoro::Task<std::optional<StoreWindow>> NoDeviceStore::readBefore(qint64, QString, qint64)
{
    co_return std::nullopt;
}
QCoro::Task<std::optional<StoreWindow>> NoDeviceStore::readAfter(qint64, QString, qint64)
{
    co_return std::nullopt;
}
QCoro::Task<std::optional<StoreWindow>> NoDeviceStore::readAround(qint64, QString, qint64)
{
    co_return std::nullopt;
}
QCoro::Task<StoreStats> NoDeviceStore::stats()
{
    co_return StoreStats{};
}
QCoro::Task<> NoDeviceStore::setLimit(std::optional<qint64>)
{
    co_return;
}
QCoro::Task<> NoDeviceStore::checkpoint()
{
    co_return;
}
QCoro::Task<> NoDeviceStore::clearAll()
{
    co_return;
}
QCoro::Task<> NoDeviceStore::wipe()
{
    co_return;
}
QCoro::Task<> NoDeviceStore::drop()
{
    co_return;
}

// ---- the worker thread ----

namespace {

// The worker's request port: lives on the worker thread and hands each message to the host.
class StorePort : public QObject {
public:
    StoreHost *host = nullptr;
    // Set when the host failed with an error nobody caught.
    std::function<void()> died;

    void deliver(const StoreMessage &message)
    {
        // Messages can still be queued when the host has ended or failed; they are dropped here.
        if (!host || host->ended())
            return;
        try {
            host->handle(message);
        } catch (const std::exception &e) {
            zlog(QStringLiteral("store"), QStringLiteral("worker failed: ") + storeProblemText(e));
            // Cleared before died() so that messages already queued do not reach a host that
            // stopped halfway through one.
            host = nullptr;
            died();
        } catch (...) {
            zlog(QStringLiteral("store"), QStringLiteral("worker failed"));
            host = nullptr;
            died();
        }
    }
};

// Posts into the worker's own queue, behind what already waits there.
void postTo(StorePort *port, StoreMessage message)
{
    // Queued even when the worker posts to itself through toSelf: the host finishes its current
    // message first, and messages that the UI posted earlier go before the new one.
    QMetaObject::invokeMethod(
        port, [port, message = std::move(message)] { port->deliver(message); }, Qt::QueuedConnection);
}

// Runs one StoreHost for the life of the thread's event loop. Messages posted before the loop
// starts wait in the port's queue.
class StoreThread : public QThread {
public:
    StoreThread(StoreInit init, StorePort *port, std::function<void(StoreMessage)> toUi)
        : _init(std::move(init)), _port(port), _toUi(std::move(toUi))
    {
        setObjectName(QStringLiteral("zazazid-store"));
    }

protected:
    void run() override
    {
        // Declared outside the inner block so that it outlives the host, which holds on to it
        // until its own destruction.
        struct Out : StoreHost::Outbox {
            StoreThread *thread;
            void toUi(StoreMessage m) override { thread->_toUi(std::move(m)); }
            void toSelf(StoreMessage m) override { postTo(thread->_port, std::move(m)); }
            void end() override { thread->quit(); }
        } out;
        out.thread = this;
        {
            // Made here, not in the constructor, because the constructor runs on the UI thread and
            // the host belongs to this one.
            StoreHost host(_init, out);
            _port->host = &host;
            _port->died = [this] {
                // The error notice, then the end: the UI side counts the worker as gone.
                _toUi(StoreMessage{});
                quit();
            };
            exec();
            _port->host = nullptr;
        } // closes the file on this thread
    }

private:
    StoreInit _init;
    StorePort *_port;
    std::function<void(StoreMessage)> _toUi;
};

} // namespace

// The UI side of one worker.
struct IsolateDeviceStore::Session {
    // The key in _sessions. Queued messages carry it instead of a pointer, so one that arrives
    // after the session was erased simply finds nothing.
    quint64 serial = 0;
    StoreThread *thread = nullptr;
    StorePort *port = nullptr;
    // Calls still waiting, by id. An entry leaves when its reply arrives or when failAll ends the
    // wait.
    std::map<qint64, std::shared_ptr<SharedOutcome<StorePayload>>> pending;
    qint64 calls = 0;
    // Nothing more may be posted or called. It also tells _sessionGone that the end was expected
    // or has already been reported.
    bool closed = false;
    // The thread and port were freed, or handed to closeNow's freeWorker; _reap must not touch
    // them again.
    bool reaped = false;
    // Cleared when the UI side stopped waiting for a worker that did not end: its later messages
    // go nowhere.
    std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(true);

    void failAll()
    {
        // The map is emptied before the first waiter fails, so code resumed by a failure cannot
        // change it under the loop.
        auto waiting = std::move(pending);
        pending.clear();
        for (auto &[id, outcome] : waiting)
            outcome->fail(std::make_exception_ptr(StoreClosed()));
    }
};

IsolateDeviceStore::IsolateDeviceStore(QString root, std::shared_ptr<StoreFaults> faults, QObject *parent)
    : DeviceStore(parent), _root(std::move(root)), _faults(std::move(faults))
{
    if (auto app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &IsolateDeviceStore::closeNow);
}

IsolateDeviceStore::~IsolateDeviceStore()
{
    _disposed = true; // suspended calls resumed from here stop at their next check
    closeNow();
}

void IsolateDeviceStore::closeNow()
{
    if (_current && !_current->closed)
        emit closing();
    // The first pass retires the current session; the later ones take the remaining sessions in
    // order of serial, oldest first. The wait applies to each, so with the default of 5000 ms two
    // stuck workers can hold the quit for about 10 s.
    while (_current || !_sessions.empty()) {
        if (auto s = std::exchange(_current, nullptr)) {
            setCleaning(std::nullopt);
            setState(StoreState::off);
            // Everything posted before is applied first; then the worker closes the file and ends.
            _post(s, StoreMessage{QStringLiteral("close"), 0, {}});
            s->closed = true;
            continue;
        }
        // A copy, not a reference: the entry is erased below while s is still in use.
        const SessionPtr s = _sessions.begin()->second;
        if (!s->thread->wait(QDeadlineTimer(_quitWaitMs))) {
            // A statement that does not end must not hang the quit: leave the worker to finish on
            // its own (the write-ahead log keeps the file whole) and keep nothing of it. Should the
            // process live on, the worker frees itself once it ends.
            zlog(QStringLiteral("store"), QStringLiteral("worker still busy at quit"));
            s->heard->store(false);
            s->reaped = true;
            StoreThread *thread = std::exchange(s->thread, nullptr);
            StorePort *port = std::exchange(s->port, nullptr);
            // Drops the link to _workerGone, since this store gives up the session here and may be
            // destroyed before the thread ends.
            QObject::disconnect(thread, nullptr, this, nullptr);
            // Can be called twice, by the finished signal and by the direct check below, so the
            // shared flag lets only the first call free anything. The thread object belongs to the
            // UI thread, so both calls run there and the flag needs no lock.
            auto freeWorker = [thread, port, freed = std::make_shared<bool>(false)] {
                if (std::exchange(*freed, true))
                    return;
                delete port; // its thread has ended: nothing runs on it any more
                thread->deleteLater();
            };
            connect(thread, &QThread::finished, thread, freeWorker);
            if (thread->isFinished()) // it ended between the wait and the connection
                freeWorker();
            _sessionGone(s);
            _sessions.erase(s->serial);
            continue;
        }
        // Replies still queued for the UI thread are not waited for: their callers get StoreClosed
        // here, and the late messages find no session.
        _sessionGone(s);
        _reap(s);
    }
}

std::optional<QString> IsolateDeviceStore::path() const
{
    if (!_userId || !_origin)
        return std::nullopt;
    return QDir(_originFolder()).filePath(QString::number(*_userId) + QStringLiteral(".db"));
}

QString IsolateDeviceStore::_originFolder() const
{
    return QDir(_root).filePath(originFolderName(_origin.value_or(QString())));
}

// Builds the port and thread on the UI thread, links them to this store by serial and starts the
// worker. The caller decides whether the session becomes _current.
IsolateDeviceStore::SessionPtr IsolateDeviceStore::_spawn(StoreInit init)
{
    auto s = std::make_shared<Session>();
    s->serial = ++_serials;
    s->port = new StorePort;
    const quint64 serial = s->serial;
    // The store outlives its workers (it joins them before it goes), so posting to it is safe.
    auto toUi = [this, serial, heard = s->heard](StoreMessage m) {
        if (!heard->load())
            return;
        QMetaObject::invokeMethod(
            this, [this, serial, m = std::move(m)]() mutable { _receive(serial, std::move(m)); }, Qt::QueuedConnection);
    };
    s->thread = new StoreThread(std::move(init), s->port, std::move(toUi));
    // Must happen before any message is posted, because a queued call runs on the thread its
    // receiver lives on. Only the thread that owns an object may move it away.
    s->port->moveToThread(s->thread);
    // The exit notice comes after every message the worker sent.
    connect(
        s->thread, &QThread::finished, this, [this, serial] { _workerGone(serial); }, Qt::QueuedConnection);
    _sessions[serial] = s;
    s->thread->start();
    return s;
}

void IsolateDeviceStore::_post(const SessionPtr &s, StoreMessage message)
{
    if (s->closed)
        return;
    postTo(s->port, std::move(message));
}

// Sends a numbered request and suspends until _receive finds the same id in a reply. It throws
// StoreClosed when the session is already closed or goes away during the wait. The session is
// taken by value so that the suspended call keeps it alive.
QCoro::Task<StorePayload> IsolateDeviceStore::_call(SessionPtr s, QString op, StorePayload payload)
{
    if (s->closed)
        throw StoreClosed();
    const qint64 id = ++s->calls;
    auto outcome = std::make_shared<SharedOutcome<StorePayload>>();
    // Entered before the post, so the reply always has an entry to find.
    s->pending[id] = outcome;
    _post(s, StoreMessage{op, id, std::move(payload)});
    auto waiter = SharedOutcome<StorePayload>::wait(outcome);
    StorePayload result = co_await waiter;
    co_return result;
}

// Sorts the worker's messages: "reply" answers a numbered call, any other name is an event, and a
// message without a name says that the worker failed.
void IsolateDeviceStore::_receive(quint64 serial, StoreMessage m)
{
    const auto it = _sessions.find(serial);
    if (it == _sessions.end())
        return;
    const SessionPtr s = it->second;
    if (m.name == QLatin1String("reply")) {
        const auto p = s->pending.find(m.id);
        if (p == s->pending.end())
            return;
        auto outcome = p->second;
        // Taken out before the waiter is resumed, since the resumed code may start new calls and
        // change the map.
        s->pending.erase(p);
        outcome->succeed(std::move(m.payload));
        return;
    }
    if (!m.name.isEmpty()) {
        _onEvent(s, m.name, m.payload);
        return;
    }
    _sessionGone(s); // the error notice
}

void IsolateDeviceStore::_workerGone(quint64 serial)
{
    const auto it = _sessions.find(serial);
    if (it == _sessions.end())
        return;
    const SessionPtr s = it->second;
    _sessionGone(s);
    _reap(s);
}

// Ends the waits of a session whose worker is gone, and reports "exited" at most once. After a
// failure the error notice comes first: closed goes from false to true and the state becomes
// unavailable. The thread's finished signal then calls this again, finds closed set and only the
// reaping is left.
void IsolateDeviceStore::_sessionGone(const SessionPtr &s)
{
    const bool wasClosed = s->closed;
    s->closed = true;
    s->failAll();
    if (!wasClosed && !_disposed)
        _onEvent(s, QStringLiteral("exited"), {});
}

// Asks the worker to end without blocking the UI thread. The finished signal later leads through
// _workerGone to _reap, and because closed is already set, no "exited" is reported for this wanted
// end.
void IsolateDeviceStore::_closeSession(const SessionPtr &s)
{
    s->closed = true;
    s->failAll();
    s->thread->quit();
}

// Callers pass their own copy of the pointer, because the erase at the end destroys the one in the
// map.
void IsolateDeviceStore::_reap(const SessionPtr &s)
{
    if (s->reaped)
        return;
    s->reaped = true;
    // The finished signal is emitted shortly before the thread has really ended, and a QThread
    // must not be deleted while it still runs.
    s->thread->wait();
    delete s->port; // its thread has ended: nothing runs on it any more
    delete s->thread;
    s->port = nullptr;
    s->thread = nullptr;
    _sessions.erase(s->serial);
}

void IsolateDeviceStore::_onEvent(const SessionPtr &s, const QString &name, const StorePayload &payload)
{
    if (s != _current)
        return; // late news of a replaced worker
    if (name == QLatin1String("cleaning")) {
        const auto *c = std::get_if<StoreCleaning>(&payload);
        // An event without a count means that the eviction is over, so the progress is cleared.
        setCleaning(c ? std::optional<StoreCleaning>(*c) : std::nullopt);
    } else if (name == QLatin1String("evicted")) {
        if (const auto *chats = std::get_if<QList<qint64>>(&payload))
            setEvictedChats(*chats);
    } else if (name == QLatin1String("stopped")) {
        // The session stays in _current: send() and the windowed reads are refused by the state,
        // while stats() still reaches the worker.
        const auto *why = std::get_if<StoreStopped>(&payload);
        const int code = why ? why->code : 0;
        zlog(QStringLiteral("store stopped"), why ? why->cause : QString());
        setCleaning(std::nullopt);
        setState(StoreState::off);
        // Only a full or failing disk is the user's to fix; other causes stop quietly.
        setDiskFull(code == kSqliteFull || code == kSqliteIoErr);
    } else if (name == QLatin1String("exited")) {
        _current.reset();
        setCleaning(std::nullopt);
        setState(StoreState::unavailable);
    }
}

// ---- opening and closing ----

namespace {
// Thrown inside an open to carry the worker's own reason text.
struct OpenFailed : std::runtime_error {
    explicit OpenFailed(const QString &text) : std::runtime_error(text.toStdString()), text(text) {}
    QString text;
};
} // namespace

// Starts a worker for the remembered account and awaits its boot read. Errors do not leave this
// method: they become _reason and the state unavailable, unless another open or close has taken
// over by then.
QCoro::Task<std::optional<StoreBoot>> IsolateDeviceStore::_start(std::optional<QString> legacyJsonPath)
{
    QPointer<IsolateDeviceStore> self(this);
    SessionPtr mine;
    setState(StoreState::opening);
    setDiskFull(false);
    std::exception_ptr failure;
    try {
        const QString folder = _originFolder();
        if (!ensurePrivateDir(folder))
            throw StoreFileError(QStringLiteral("cannot create the store folder"));
        std::optional<QString> legacy = legacyJsonPath;
        // A relative name such as "42.json" becomes a file in the origin folder; an absolute path
        // is used as it is.
        if (legacy && QDir::isRelativePath(*legacy))
            legacy = QDir(folder).filePath(*legacy);
        // The account is known here: open() stores it before the call, and reopen() returns early
        // when path() is empty. The limit goes along, so one set earlier holds from the start.
        StoreInit init{*path(), *_userId, *_origin, _limit, legacy, _faults};
        mine = _spawn(std::move(init));
        _current = mine;
        auto call = _call(mine, QStringLiteral("open"), {});
        StorePayload reply = co_await call;
        if (!self || _disposed || _current != mine)
            co_return std::nullopt;
        if (auto boot = std::get_if<StoreBoot>(&reply)) {
            _reason.reset();
            setState(StoreState::open);
            co_return std::move(*boot);
        }
        // A reply that is not a boot read means the open failed; a text in it is the worker's
        // reason.
        const auto *text = std::get_if<QString>(&reply);
        throw OpenFailed(text ? *text : QStringLiteral("store open"));
    } catch (...) {
        failure = std::current_exception();
    }
    // The handler above only stored the exception, because members may not be touched until this
    // check has passed.
    if (!self || _disposed)
        co_return std::nullopt;
    QString why;
    try {
        std::rethrow_exception(failure);
    } catch (const OpenFailed &e) {
        why = e.text;
        zlog(QStringLiteral("store open"), QStringLiteral("OpenFailed: ") + e.text);
    } catch (const std::exception &e) {
        why = storeProblemText(e);
        zlog(QStringLiteral("store open"), why);
    }
    // Without mine the failure came before a worker existed, for example when the folder could not
    // be made, and it is still reported. If _current is another session or none, a later call owns
    // the state and this failure stays silent.
    if (!mine || _current == mine) {
        if (mine) {
            _current.reset();
            _closeSession(mine);
        }
        _reason = why;
        setState(StoreState::unavailable);
    }
    co_return std::nullopt;
}

// Detaches the current worker, lets it finish what was posted, then ends it and deletes the files
// if asked. Without a worker the deletion still happens, provided an account is known.
QCoro::Task<> IsolateDeviceStore::_close(bool deleteFiles)
{
    QPointer<IsolateDeviceStore> self(this);
    // Detached before the first await, so send() and new reads find no worker while the old one is
    // closing.
    SessionPtr s = std::exchange(_current, nullptr);
    setCleaning(std::nullopt);
    setState(StoreState::off);
    if (s) {
        // Earlier waiters fail at once instead of waiting for the close. Batches already posted
        // are not affected: they are ahead of the close message in the queue.
        s->failAll();
        try {
            auto call = _call(s, QStringLiteral("close"), {});
            // A failure here means the worker has already gone, so closing goes on.
            co_await call;
        } catch (...) {
        }
        if (!self || _disposed)
            co_return;
        _closeSession(s);
    }
    const auto p = path();
    if (deleteFiles && p) {
        // SQLite can keep companion files beside the database, so 42.db goes together with
        // 42.db-wal, 42.db-shm and 42.db-journal. One that cannot be removed is logged and the
        // others are still tried.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            QFile file(*p + QLatin1String(suffix));
            if (file.exists() && !file.remove())
                zlog(QStringLiteral("store delete"), QStringLiteral("FileSystemException"));
        }
    }
}

QCoro::Task<std::optional<StoreBoot>> IsolateDeviceStore::open(std::optional<QString> legacyJsonPath, QString origin,
                                                               qint64 userId)
{
    QPointer<IsolateDeviceStore> self(this);
    auto closing = _close(false);
    co_await closing;
    if (!self || _disposed)
        co_return std::nullopt;
    // Remembered even when the start fails, so reopen() can try the same account again.
    _origin = origin;
    _userId = userId;
    auto start = _start(std::move(legacyJsonPath));
    std::optional<StoreBoot> boot = co_await start;
    co_return boot;
}

QCoro::Task<std::optional<StoreBoot>> IsolateDeviceStore::reopen()
{
    QPointer<IsolateDeviceStore> self(this);
    if (!path())
        co_return std::nullopt;
    auto closing = _close(true);
    co_await closing;
    if (!self || _disposed)
        co_return std::nullopt;
    auto start = _start(std::nullopt);
    std::optional<StoreBoot> boot = co_await start;
    co_return boot;
}

QCoro::Task<> IsolateDeviceStore::drop()
{
    // The account stays remembered, so reopen() works after a drop.
    auto closing = _close(true);
    co_await closing;
}

QCoro::Task<> IsolateDeviceStore::wipe()
{
    QPointer<IsolateDeviceStore> self(this);
    // The worker must have let go of its file before the folder that holds it is removed.
    auto closing = _close(false);
    co_await closing;
    if (!self || _disposed)
        co_return;
    QDir root(_root);
    // A missing folder is no error; it is created below.
    if (root.exists() && !root.removeRecursively())
        throw StoreFileError(QStringLiteral("cannot remove the cache folder"));
    if (!ensurePrivateDir(_root))
        throw StoreFileError(QStringLiteral("cannot create the cache folder"));
}

// ---- the calls ----

void IsolateDeviceStore::send(StoreBatch batch)
{
    // Both checks matter: a worker also exists while it is opening and after it stopped writing,
    // and batches are dropped in both states.
    if (!_current || state() != StoreState::open)
        return;
    _post(_current, StoreMessage{QStringLiteral("batch"), 0, std::move(batch)});
}

QCoro::Task<std::optional<StoreWindow>> IsolateDeviceStore::_readWindow(StoreRead read)
{
    if (!_current || state() != StoreState::open)
        co_return std::nullopt;
    auto call = _call(_current, QStringLiteral("read"), std::move(read));
    StorePayload reply = co_await call;
    if (auto w = std::get_if<StoreWindow>(&reply))
        co_return std::move(*w);
    // A reply of another type means that the worker could not read.
    co_return std::nullopt;
}

QCoro::Task<std::optional<StoreWindow>> IsolateDeviceStore::openNewest(qint64 chat, QString home)
{
    // The four reads differ only in kind, anchor and size; the newest read has no anchor and
    // passes 0.
    return _readWindow(StoreRead{ReadKind::newest, chat, 0, kReadNewest, std::move(home)});
}

QCoro::Task<std::optional<StoreWindow>> IsolateDeviceStore::readBefore(qint64 chat, QString home, qint64 id)
{
    return _readWindow(StoreRead{ReadKind::before, chat, id, kReadBefore, std::move(home)});
}

QCoro::Task<std::optional<StoreWindow>> IsolateDeviceStore::readAfter(qint64 chat, QString home, qint64 id)
{
    return _readWindow(StoreRead{ReadKind::after, chat, id, kReadAfter, std::move(home)});
}

QCoro::Task<std::optional<StoreWindow>> IsolateDeviceStore::readAround(qint64 chat, QString home, qint64 id)
{
    return _readWindow(StoreRead{ReadKind::around, chat, id, kReadAround, std::move(home)});
}

QCoro::Task<StoreStats> IsolateDeviceStore::stats()
{
    // Asks only for a worker, not for the open state. During an opening the request waits in the
    // queue behind it.
    if (!_current)
        co_return StoreStats{};
    auto call = _call(_current, QStringLiteral("stats"), {});
    StorePayload reply = co_await call;
    if (auto s = std::get_if<StoreStats>(&reply))
        co_return std::move(*s);
    co_return StoreStats{};
}

QCoro::Task<> IsolateDeviceStore::setLimit(std::optional<qint64> bytes)
{
    // Stored before the check, so a limit set without a worker reaches the next one through
    // StoreInit.
    _limit = bytes;
    if (!_current)
        co_return;
    auto call = _call(_current, QStringLiteral("limit"), StoreLimit{bytes});
    co_await call;
}

QCoro::Task<> IsolateDeviceStore::checkpoint()
{
    if (!_current)
        co_return;
    auto call = _call(_current, QStringLiteral("checkpoint"), {});
    co_await call;
}

QCoro::Task<> IsolateDeviceStore::clearAll()
{
    if (!_current || !path())
        co_return;
    auto call = _call(_current, QStringLiteral("clear"), {});
    co_await call;
}

std::unique_ptr<DeviceStore> deviceStore()
{
    // No worker starts and no file is touched until open() is called.
    return std::make_unique<IsolateDeviceStore>(chatCacheDir());
}

} // namespace doz::store
