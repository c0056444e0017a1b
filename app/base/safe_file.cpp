/*
 * Replaces files by way of a flushed sibling and a rename, and offers a queue that does this away
 * from the UI thread. FileWriteChain owns one thread with a worker object; a write is posted to
 * that worker, and its result is posted back to the chain's thread, where the waiting coroutine
 * resumes. The order of writes comes from the worker's event queue alone, so direct calls to the
 * free functions are not ordered against it.
 */
#include "base/safe_file.h"

#include "base/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <coroutine>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace doz {

// Writing "a.json" goes through "a.json.tmp". Two overlapping writes with the same path and suffix
// would share that sibling, so callers have to keep them apart, as the chain does.
bool writeFileSafely(const QString &path, const QByteArray &bytes, const QString &suffix, QString *error)
{
    return writeFileThrough(path, path + suffix, bytes, error);
}

bool writeFileThrough(const QString &path, const QString &sibling, const QByteArray &bytes, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(path);
    if (!ensurePrivateDir(info.absolutePath()))
        return fail(QStringLiteral("cannot create folder"));

    const QByteArray native = QFile::encodeName(sibling);
    // O_TRUNC lets a sibling left by an interrupted run be reused, and O_CLOEXEC keeps the
    // descriptor out of programs the process starts.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    qsizetype done = 0;
    // A write may take only part of the bytes: if 4096 of 10000 go out, the next round starts at
    // offset 4096 and asks for 5904.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            ::unlink(native.constData());
            return fail(why);
        }
        done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(native.constData());
        return fail(why);
    }
    // The rename replaces the target in one step only within a single file system, which is why
    // the sibling sits in the target's folder. Making the new folder entry durable is left to
    // syncFolderOf.
    if (std::rename(native.constData(), QFile::encodeName(path).constData()) != 0) {
        // Taken before unlink, which may overwrite errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(native.constData());
        return fail(why);
    }
    return true;
}

bool syncFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

struct FileWriteChain::Impl {
    QThread thread;
    QObject *worker = nullptr;
};

FileWriteChain::FileWriteChain(QObject *parent) : QObject(parent), d(new Impl)
{
    d->thread.setObjectName(QStringLiteral("zazazid-files"));
    // Created without a parent, since Qt refuses to move an object that has one to another thread.
    d->worker = new QObject;
    d->worker->moveToThread(&d->thread);
    connect(&d->thread, &QThread::finished, d->worker, &QObject::deleteLater);
    d->thread.start();
}

FileWriteChain::~FileWriteChain()
{
    // quit does not promise to run writes that are still queued; waitForIdle beforehand does. The
    // wait is needed because a QThread must not be destroyed while it runs.
    d->thread.quit();
    d->thread.wait();
    delete d;
}

namespace {
// Runs one write on the worker and resumes the caller on the chain's own (UI) thread.
struct WriteAwaiter {
    QObject *worker;
    QObject *home;
    QString path;
    QByteArray bytes;
    QString suffix;
    bool ok = false;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        QPointer<QObject> back = home;
        QMetaObject::invokeMethod(
            worker,
            [this, h, back] {
                // The fields live in the frame of the suspended coroutine, so they stay valid here
                // until h.resume() lets it go on.
                const bool result = writeFileSafely(path, bytes, suffix);
                if (back)
                    QMetaObject::invokeMethod(
                        back,
                        [this, h, result]() mutable {
                            // Stored before the resume, because await_resume reads it inside that
                            // call.
                            ok = result;
                            h.resume();
                        },
                        Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
    bool await_resume() const noexcept { return ok; }
};
} // namespace

QCoro::Task<bool> FileWriteChain::write(QString path, QByteArray bytes, QString suffix)
{
    // One worker thread runs the writes in the order they were queued.
    WriteAwaiter awaiter{d->worker, this, path, bytes, suffix};
    const bool ok = co_await awaiter;
    co_return ok;
}

void FileWriteChain::waitForIdle()
{
    // The empty call queues behind the writes already posted and blocks until it has run; from the
    // worker's own thread it would deadlock. The coroutines behind those writes resume later, once
    // the caller's event loop turns.
    QMetaObject::invokeMethod(
        d->worker, [] {}, Qt::BlockingQueuedConnection);
}

} // namespace doz
