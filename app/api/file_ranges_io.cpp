#include "api/file_ranges_io.h"

#include "base/pool_job.h"
#include "api/incoming_file.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

namespace doz {

XFile XFile::fromPath(const QString &path)
{
    const QFileInfo info(path);
    XFile file;
    file.path = path;
    file.name = info.fileName();
    file.mimeType = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
    return file;
}

QCoro::Task<qint64> XFile::length() const
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        throw IncomingFileReadException();
    co_return info.size();
}

QCoro::Task<QDateTime> XFile::lastModified() const
{
    const QFileInfo info(path);
    const QDateTime time = info.exists() ? info.lastModified() : QDateTime();
    if (!time.isValid())
        throw IncomingFileReadException();
    co_return time;
}

namespace {

QByteArray readRangeNow(const QString &path, qint64 start, qint64 end)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(start))
        throw IncomingFileReadException();
    // One buffer filled in place: the pieces the file gives are never copied on their own.
    QByteArray out(end - start, Qt::Uninitialized);
    qint64 done = 0;
    while (done < out.size()) {
        const qint64 n = file.read(out.data() + done, out.size() - done);
        if (n < 0)
            throw IncomingFileReadException();
        if (n == 0)
            break; // the file is shorter than it was: the caller sees the short read
        done += n;
    }
    out.truncate(done);
    return out;
}

} // namespace

RangeReader fileRangeReader(XFile file)
{
    return [path = file.path](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
        // The lambda may be gone once the read runs: the job keeps its own copies.
        const QString at = path;
        auto job = poolJob<QByteArray>([at, start, end] { return readRangeNow(at, start, end); });
        co_return co_await job;
    };
}

} // namespace doz
