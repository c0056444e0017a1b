#include "state/downloads.h"

#include "api/api_exception.h"
#include "base/app_paths.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "files/save_file.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace doz {

namespace {

QSet<QString> &reservedPaths()
{
    static QSet<QString> paths;
    return paths;
}

void reserve(const QString &key)
{
    reservedPaths().insert(key);
}

void release(const QString &key)
{
    reservedPaths().remove(key);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

DownloadFailed fsError(const QString &what, int error = errno)
{
    return DownloadFailed(what + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(error))
                          + QStringLiteral(")"));
}

// Something is at the path, the path itself and not what a link there points to (a dangling link
// counts). A path that cannot be looked at counts as taken too.
bool entryExists(const QString &path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 || errno != ENOENT;
}

bool isInside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/')) && QDir::cleanPath(path) == path;
}

// Makes each missing folder from base down to folder (mode 0700); each must then be a real folder
// of ours, not a link or someone else's.
void makeOwnFolders(const QString &base, const QString &folder)
{
    if (!ensurePrivateDir(base))
        throw DownloadFailed(QStringLiteral("The cache folder is not ours"));
    QString at = base;
    for (const QString &segment : folder.mid(base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + segment;
        const QByteArray path = native(at);
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            throw fsError(QStringLiteral("Cannot make the download folder"));
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0)
            throw fsError(QStringLiteral("Cannot make the download folder"));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            throw DownloadFailed(QStringLiteral("The download folder is not a folder of ours"));
    }
}

void writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw fsError(QStringLiteral("Cannot write the file"));
        }
        data += n;
        size -= n;
    }
}

qint64 modifiedMs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

QList<QByteArray> entriesOf(int dirFd)
{
    QList<QByteArray> names;
    const int fd = ::dup(dirFd);
    if (fd < 0)
        return names;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

// A folder opened without following a link at its place; -1 when it is none.
int openFolderAt(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class FdGuard {
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;

private:
    int _fd;
};

// Calls visit(name, its own status, its path) for each entry of the folder that can be looked at;
// links are looked at, never followed.
template<typename Visit>
void forEachEntry(int dirFd, const QString &path, Visit visit)
{
    for (const QByteArray &name : entriesOf(dirFd)) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        visit(name, st, path + QLatin1Char('/') + QFile::decodeName(name));
    }
}

// Runs into(sub folder descriptor) on the named sub folder when it opens.
template<typename Into>
void intoFolder(int dirFd, const QByteArray &name, Into into)
{
    const int sub = openFolderAt(dirFd, name.constData());
    if (sub < 0)
        return;
    FdGuard guard(sub);
    into(sub);
}

// Deletes the part files older than cutoffMs that nobody holds, without entering linked folders.
int sweepFolder(int dirFd, const QString &path, qint64 cutoffMs)
{
    int count = 0;
    forEachEntry(dirFd, path, [&](const QByteArray &name, const struct stat &st, const QString &child) {
        if (S_ISDIR(st.st_mode)) {
            intoFolder(dirFd, name, [&](int sub) { count += sweepFolder(sub, child, cutoffMs); });
            return;
        }
        if (!S_ISREG(st.st_mode) || !name.endsWith(".part") || reservedPaths().contains(child))
            return;
        if (modifiedMs(st) >= cutoffMs)
            return;
        reserve(child);
        const int rc = ::unlinkat(dirFd, name.constData(), 0);
        const int error = errno;
        release(child);
        if (rc != 0 && error != ENOENT)
            throw fsError(QStringLiteral("Cannot delete a stale part file"), error);
        if (rc == 0)
            ++count;
    });
    return count;
}

// A finished file of the cache, with when it was last written or reused.
struct CachedFile {
    QString path;
    qint64 bytes = 0;
    qint64 usedMs = 0;
};

// The finished files below the folder (part files are not), without entering linked folders.
void collectCached(int dirFd, const QString &path, QList<CachedFile> &out)
{
    forEachEntry(dirFd, path, [&](const QByteArray &name, const struct stat &st, const QString &child) {
        if (S_ISDIR(st.st_mode)) {
            intoFolder(dirFd, name, [&](int sub) { collectCached(sub, child, out); });
            return;
        }
        if (S_ISREG(st.st_mode) && !name.endsWith(".part"))
            out.append({child, qint64(st.st_size), modifiedMs(st)});
    });
}

// Removes everything in the folder that no running job holds; links are removed, never followed.
void emptyFolder(int dirFd, const QString &path)
{
    forEachEntry(dirFd, path, [&](const QByteArray &name, const struct stat &st, const QString &child) {
        if (S_ISDIR(st.st_mode)) {
            intoFolder(dirFd, name, [&](int sub) { emptyFolder(sub, child); });
            ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR); // stays when a held file is left in it
        } else if (!Downloads::_takenByDownload(child)) {
            ::unlinkat(dirFd, name.constData(), 0);
        }
    });
}

// Waits for a shared outcome (the initial sweep, a sweep in flight).
template<typename T>
QCoro::Task<T> outcomeOf(std::shared_ptr<SharedOutcome<T>> outcome)
{
    T value = co_await SharedOutcome<T>::wait(std::move(outcome));
    co_return value;
}

QCoro::Task<bool> readyBool(bool value)
{
    co_return value;
}

// One wait raced against the job's cancel signal: a cancel ends the wait at once with
// DownloadCancelled, and the operation is left to finish or fail on its own.
template<typename T>
struct Race {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    Gate *gate = nullptr;
};

template<typename T>
QCoro::Task<> runRace(QCoro::Task<T> task, std::shared_ptr<Race<T>> race)
{
    try {
        T value = co_await std::move(task);
        race->value.emplace(std::move(value));
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done = true;
    if (Gate *gate = std::exchange(race->gate, nullptr))
        gate->open();
}

template<typename T>
QCoro::Task<T> untilCancelled(QCoro::Task<T> task, AbortSignal cancel)
{
    auto race = std::make_shared<Race<T>>();
    detach(runRace(std::move(task), race), "download wait");
    if (!race->done && !cancel.fired()) {
        Gate gate;
        race->gate = &gate;
        auto stop = cancel.subscribe([&gate] { gate.open(); });
        auto waiter = gate.wait();
        co_await waiter;
        race->gate = nullptr;
    }
    if (cancel.fired())
        throw DownloadCancelled();
    if (race->error)
        std::rethrow_exception(race->error);
    co_return std::move(*race->value);
}

// The next piece of the body, none at its end. A connection that ends before the announced
// length is a body cut short: the HTTP client reports an orderly close and a reset alike, so both
// read as incomplete; a body that stopped coming keeps its own text.
QCoro::Task<std::optional<QByteArray>> nextChunk(ApiReply reply, std::optional<qint64> length, qint64 received,
                                                 AbortSignal cancel)
{
    try {
        auto reading = reply.readChunk();
        std::optional<QByteArray> chunk = co_await std::move(reading);
        co_return chunk;
    } catch (const TransportError &e) {
        if (length && received < *length && e.error == QNetworkReply::RemoteHostClosedError && !cancel.fired())
            throw DownloadFailed(QStringLiteral("Incomplete download"));
        throw;
    }
}

void throwIfCancelled(const AbortSignal &cancel)
{
    if (cancel.fired())
        throw DownloadCancelled();
}

} // namespace

// --- The job --------------------------------------------------------------------------------------

DownloadJob::DownloadJob(Downloads *owner, ChatFile file, QString origin, std::optional<QString> target,
                         int firstDuplicate)
    : file(std::move(file)), origin(std::move(origin)), requestedTarget(std::move(target)),
      firstDuplicate(firstDuplicate), _owner(owner)
{
}

QString DownloadJob::target() const
{
    if (!_resolved.isEmpty())
        return _resolved;
    return requestedTarget.value_or(QString());
}

QCoro::Task<QString> DownloadJob::done() const
{
    return outcomeOf(_result);
}

void DownloadJob::cancel()
{
    if (_owner) {
        _owner->_cancel(shared_from_this());
        return;
    }
    _cancel.fire();
}

// --- The manager ----------------------------------------------------------------------------------

struct Downloads::RunFiles {
    QString target;
    QString part;
    QStringList reserved; // reservation keys this run holds
    int fd = -1;
    bool createdPart = false;   // the part file is ours and still there
    bool createdTarget = false; // the empty file at a chosen target is ours
    bool movedTarget = false;   // the part file became the target
};

DownloadSource::~DownloadSource() = default;

QString DownloadSource::originOf(const ChatFile &) const
{
    return QString();
}

Downloads::Downloads(std::unique_ptr<DownloadSource> source, std::function<QString()> cacheDir, QObject *parent)
    : QObject(parent), _source(std::move(source)), _baseDirLookup(std::move(cacheDir)),
      _initialSweep(std::make_shared<SharedOutcome<int>>())
{
    // A failed sweep counts nothing; no job starts its work before it ended.
    int swept = 0;
    try {
        swept = _sweep(Clock::current().nowMs());
    } catch (...) {
    }
    _initialSweep->succeed(swept);
}

Downloads::~Downloads()
{
    _cancelAll();
}

void Downloads::_cancelAll()
{
    // The queue first, so that a running job's end starts none of them.
    for (const auto &job : QList(_queue))
        _cancel(job);
    std::vector<std::shared_ptr<DownloadJob>> running;
    for (const auto &[key, job] : _jobs)
        running.push_back(job);
    for (const auto &job : running)
        _cancel(job);
}

QString Downloads::_baseDir() const
{
    if (!_baseDirFound)
        _baseDirFound = QDir::cleanPath(_baseDirLookup ? _baseDirLookup() : appCacheDir());
    return *_baseDirFound;
}

QString Downloads::cacheFolder() const
{
    return _baseDir() + QStringLiteral("/downloads");
}

QString Downloads::cachePlace(const ChatFile &file, const QString &origin) const
{
    QString folder = cacheFolder();
    if (!origin.isEmpty()) {
        // File ids are not known to be unique across servers. A name beginning with a dot is never
        // a safe file name, so it cannot meet a file id's folder.
        folder += QStringLiteral("/.")
                  + QString::fromLatin1(QCryptographicHash::hash(origin.toUtf8(), QCryptographicHash::Sha256).toHex())
                        .left(32);
    }
    return folder + QLatin1Char('/') + safeFileName(file.id) + QLatin1Char('/') + safeFileName(file.name);
}

QString Downloads::_reservationKey(const QString &path)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

bool Downloads::_takenByDownload(const QString &path)
{
    const QString key = _reservationKey(path);
    return reservedPaths().contains(key) || reservedPaths().contains(key + QStringLiteral(".part"));
}

std::shared_ptr<DownloadJob> Downloads::start(ChatFile file, std::optional<QString> target, int firstDuplicate)
{
    const QString origin = _source->originOf(file);
    const Key key{origin, file.id};
    if (const auto found = _jobs.find(key); found != _jobs.end())
        return found->second;
    auto job = std::make_shared<DownloadJob>(this, std::move(file), origin, std::move(target), firstDuplicate);
    _jobs.emplace(key, job);
    _queue.append(job);
    _pump();
    return job;
}

ValueNotifier<DownloadProgress> *Downloads::watch(const QString &fileId, const QString &origin) const
{
    const auto found = _jobs.find(Key{origin, fileId});
    return found == _jobs.end() ? nullptr : &found->second->progress;
}

void Downloads::cancel(const QString &fileId, const QString &origin)
{
    const auto found = _jobs.find(Key{origin, fileId});
    if (found != _jobs.end())
        _cancel(found->second);
}

void Downloads::_cancel(const std::shared_ptr<DownloadJob> &job)
{
    if (job->_finished || job->_cancel.fired())
        return;
    const std::shared_ptr<DownloadJob> keep = job;
    // Aborts the request in flight and ends each raced wait of the run.
    keep->_cancel.fire();
    if (keep->_reply)
        keep->_reply->cancel();
    if (_queue.removeOne(keep))
        _finish(keep, std::make_exception_ptr(DownloadCancelled()), QString());
}

void Downloads::endSession()
{
    _cancelAll();
    const int root = ::open(native(cacheFolder()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        FdGuard guard(root);
        emptyFolder(root, cacheFolder());
    }
}

qint64 Downloads::trimCache(const QString &keep)
{
    const QString root = cacheFolder();
    const int fd = ::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FdGuard guard(fd);
    QList<CachedFile> files;
    collectCached(fd, root, files);
    qint64 total = 0;
    for (const CachedFile &file : std::as_const(files))
        total += file.bytes;
    std::sort(files.begin(), files.end(), [](const CachedFile &a, const CachedFile &b) {
        return a.usedMs != b.usedMs ? a.usedMs < b.usedMs : a.path < b.path;
    });
    for (const CachedFile &file : std::as_const(files)) {
        if (total <= _cacheLimit)
            break;
        if (file.path == keep || _takenByDownload(file.path))
            continue;
        if (::unlink(native(file.path).constData()) != 0 && errno != ENOENT)
            continue;
        total -= file.bytes;
        // The file's own folder goes with its last file.
        ::rmdir(native(QFileInfo(file.path).path()).constData());
    }
    return total;
}

void Downloads::_pump()
{
    // A job may end before its run returns (a cached file): the outer pump takes the queue on.
    if (_pumping)
        return;
    _pumping = true;
    while (_running < kMaxRunning && !_queue.isEmpty()) {
        const std::shared_ptr<DownloadJob> job = _queue.takeFirst();
        ++_running;
        job->progress.setValue({DownloadPhase::running, 0, 0, {}});
        detach(_run(job), "download");
    }
    _pumping = false;
}

QCoro::Task<> Downloads::_run(std::shared_ptr<DownloadJob> job)
{
    QPointer<Downloads> self(this);
    auto files = std::make_shared<RunFiles>();
    std::exception_ptr error;
    QString path;
    try {
        auto steps = _steps(job, files);
        path = co_await std::move(steps);
    } catch (...) {
        error = std::current_exception();
    }

    if (error) {
        if (job->_cancel.fired()) {
            error = std::make_exception_ptr(DownloadCancelled());
        } else {
            try {
                std::rethrow_exception(error);
            } catch (const DownloadCancelled &) {
            } catch (const DownloadFailed &) {
            } catch (const ApiException &) {
            } catch (...) {
                error = std::make_exception_ptr(DownloadFailed(downloadErrorText(error), error));
            }
        }
    }
    if (job->_reply) {
        job->_reply->cancel();
        job->_reply.reset();
    }
    if (files->fd >= 0) {
        if (::close(files->fd) != 0 && !error)
            error = std::make_exception_ptr(fsError(QStringLiteral("Cannot write the file")));
        files->fd = -1;
    }
    if (files->createdPart && ::unlink(native(files->part).constData()) != 0 && errno != ENOENT && !error)
        error = std::make_exception_ptr(fsError(QStringLiteral("Cannot delete the part file")));
    if (error && (files->createdTarget || files->movedTarget) && ::unlink(native(files->target).constData()) != 0
        && errno != ENOENT)
        error = std::make_exception_ptr(fsError(QStringLiteral("Cannot delete the unfinished file")));
    for (const QString &key : std::as_const(files->reserved))
        release(key);

    if (!self) {
        job->_finished = true;
        if (error)
            job->_result->fail(error);
        else
            job->_result->succeed(path);
        co_return;
    }
    --_running;
    _finish(job, error, path);
    _pump();
}

QCoro::Task<QString> Downloads::_steps(std::shared_ptr<DownloadJob> job, std::shared_ptr<RunFiles> files)
{
    const AbortSignal cancel = job->_cancel;
    const qint64 started = Clock::current().nowMs();
    auto sweep = untilCancelled(outcomeOf(_initialSweep), cancel);
    co_await std::move(sweep);

    QString target;
    if (!job->requestedTarget) {
        target = cachePlace(job->file, job->origin);
        if (!isInside(target, cacheFolder()))
            throw DownloadFailed(QStringLiteral("Download target is outside its folder"));
    } else {
        const QString asked = _reservationKey(*job->requestedTarget);
        const QString folder = QFileInfo(asked).path();
        // A candidate is held for this job while it is tested; a taken one is let go again.
        auto taken = [files](QString candidate) {
            const QString key = _reservationKey(candidate);
            const QString part = key + QStringLiteral(".part");
            if (reservedPaths().contains(key) || reservedPaths().contains(part))
                return readyBool(true);
            reserve(key);
            reserve(part);
            if (entryExists(key) || entryExists(part)) {
                release(key);
                release(part);
                return readyBool(true);
            }
            files->reserved << key << part;
            return readyBool(false);
        };
        auto choosing = uniqueTarget(asked, taken, job->firstDuplicate);
        target = co_await std::move(choosing);
        if (QFileInfo(target).path() != folder || QDir::cleanPath(target) != target)
            throw DownloadFailed(QStringLiteral("Download target is outside its folder"));
    }
    const QString part = target + QStringLiteral(".part");
    files->target = target;
    job->_resolved = target;

    if (!job->requestedTarget && _takenByDownload(target))
        throw DownloadFailed(QStringLiteral("Download target is busy"));
    throwIfCancelled(cancel);
    if (!files->reserved.contains(target)) {
        reserve(target);
        reserve(part);
        files->reserved << target << part;
    }

    if (!job->requestedTarget) {
        makeOwnFolders(_baseDir(), QFileInfo(target).path());
        // A whole copy from before is used as it is; a link there is never taken for one.
        struct stat st {};
        if (job->file.size > 0 && ::lstat(native(target).constData(), &st) == 0 && S_ISREG(st.st_mode)
            && st.st_size == job->file.size) {
            // Reused counts as used: the cache drops the least recently used files first.
            ::utimensat(AT_FDCWD, native(target).constData(), nullptr, AT_SYMLINK_NOFOLLOW);
            job->_received = job->file.size;
            job->_total = job->file.size;
            co_return target;
        }
        if (::unlink(native(part).constData()) != 0 && errno != ENOENT)
            throw fsError(QStringLiteral("Cannot delete the old part file"));
    } else if (!QDir().mkpath(QFileInfo(target).path())) {
        throw DownloadFailed(QStringLiteral("Cannot make the folder of the target"));
    }

    auto opening = untilCancelled(_source->open(job->file, cancel), cancel);
    ApiReply reply = co_await std::move(opening);
    job->_reply = reply;
    if (cancel.fired()) {
        reply.cancel();
        throw DownloadCancelled();
    }
    const std::optional<qint64> length = reply.contentLength();
    job->_total = length.value_or(job->file.size);

    // The cache is ours alone; a saved file gets the usual mode.
    const mode_t mode = job->requestedTarget ? 0666 : 0600;
    files->fd = ::open(native(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (files->fd < 0)
        throw fsError(QStringLiteral("Cannot create the part file"));
    files->part = part;
    files->createdPart = true;
    throwIfCancelled(cancel);

    QByteArray buffer(kBufferBytes, Qt::Uninitialized);
    job->_publishedMs = started;
    for (;;) {
        auto reading = nextChunk(reply, length, job->_received, cancel);
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk)
            break;
        const qint64 size = chunk->size();
        if (size <= kBufferBytes) {
            writeAll(files->fd, chunk->constData(), size);
        } else {
            for (qint64 at = 0; at < size; at += kBufferBytes) {
                throwIfCancelled(cancel);
                const qint64 slice = std::min(kBufferBytes, size - at);
                std::memcpy(buffer.data(), chunk->constData() + at, size_t(slice));
                writeAll(files->fd, buffer.constData(), slice);
            }
        }
        job->_received += size;
        Clock &clock = Clock::current();
        const qint64 now = clock.nowMs();
        if (now - job->_publishedMs >= kProgressEveryMs) {
            clock.cancel(std::exchange(job->_trailing, 0));
            job->_publish();
        } else if (!clock.isActive(job->_trailing)) {
            // Bytes that came within a step are told at its end, also when no more follow them
            // (a body that stalls after a burst).
            const std::weak_ptr<DownloadJob> weak = job;
            job->_trailing = clock.singleShot(job->_publishedMs + kProgressEveryMs - now, &job->progress, [weak] {
                if (const auto held = weak.lock(); held && !held->_finished)
                    held->_publish();
            });
        }
    }
    job->_reply.reset();

    throwIfCancelled(cancel);
    // Without a length the file's own size tells a body cut short (0: nothing to compare with).
    if (length ? job->_received != *length : job->_received < job->file.size)
        throw DownloadFailed(QStringLiteral("Incomplete download"));
    const int fd = std::exchange(files->fd, -1);
    if (::close(fd) != 0)
        throw fsError(QStringLiteral("Cannot write the file"));
    throwIfCancelled(cancel);

    if (job->requestedTarget) {
        // Something that appeared at the target meanwhile is never replaced.
        const int placeholder = ::open(native(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       0600);
        if (placeholder < 0)
            throw fsError(QStringLiteral("Cannot create the target"));
        ::close(placeholder);
        files->createdTarget = true;
        throwIfCancelled(cancel);
    }
    std::error_code moved;
    std::filesystem::rename(std::filesystem::path(native(part).toStdString()),
                            std::filesystem::path(native(target).toStdString()), moved);
    if (moved)
        throw DownloadFailed(QStringLiteral("Cannot move the file into place (")
                             + QString::fromStdString(moved.message()) + QStringLiteral(")"));
    files->createdPart = false;
    files->movedTarget = true;
    throwIfCancelled(cancel);
    if (!job->requestedTarget)
        trimCache(target);
    co_return target;
}

void DownloadJob::_publish()
{
    _publishedMs = Clock::current().nowMs();
    progress.setValue({DownloadPhase::running, _received, _total, {}});
}

void Downloads::_finish(const std::shared_ptr<DownloadJob> &job, std::exception_ptr error, const QString &path)
{
    job->_finished = true;
    Clock::current().cancel(std::exchange(job->_trailing, 0));
    const auto found = _jobs.find(Key{job->origin, job->file.id});
    if (found != _jobs.end() && found->second == job)
        _jobs.erase(found);
    DownloadPhase phase = DownloadPhase::done;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const DownloadCancelled &) {
            phase = DownloadPhase::cancelled;
        } catch (...) {
            phase = DownloadPhase::failed;
        }
    }
    const QString text = phase == DownloadPhase::failed ? downloadErrorText(error) : QString();
    job->progress.setValue({phase, job->_received, job->_total, text});
    if (error)
        job->_result->fail(error);
    else
        job->_result->succeed(path);
}

QCoro::Task<int> Downloads::sweepStale()
{
    // The sweep runs at once and to its end, so no second one can overlap it.
    auto outcome = std::make_shared<SharedOutcome<int>>();
    try {
        outcome->succeed(_sweep(Clock::current().nowMs()));
    } catch (...) {
        outcome->fail(std::current_exception());
    }
    return outcomeOf(outcome);
}

int Downloads::_sweep(qint64 nowMs)
{
    const QString root = cacheFolder();
    const int fd = ::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FdGuard guard(fd);
    return sweepFolder(fd, root, nowMs - kStaleMs);
}

QCoro::Task<QString> Downloads::uniqueTarget(QString path, std::function<QCoro::Task<bool>(QString)> taken,
                                             int firstDuplicate)
{
    auto first = taken(path);
    if (!co_await std::move(first))
        co_return path;
    const QString extension = _fileExtension(path);
    const QString stem = path.left(path.size() - extension.size());
    for (qint64 n = firstDuplicate;; ++n) {
        const QString candidate = stem + QStringLiteral(" (") + QString::number(n) + QStringLiteral(")") + extension;
        auto test = taken(candidate);
        if (!co_await std::move(test))
            co_return candidate;
    }
}

} // namespace doz
