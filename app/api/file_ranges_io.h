#pragma once

// Local files as the platform hands them over (picked in the open panel, dropped, pasted): a handle
// over a path with the name and media type the platform gives, and the ranged reader that outgoing
// files read through.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

// A handle to a local file. The name and media type are the platform's; an empty type is unknown.
struct XFile {
    QString path;
    QString name;
    QString mimeType;

    // The handle of a path: its last segment as the name, and the shared MIME database's type for
    // that name (by name only: the file's content decides nothing).
    static XFile fromPath(const QString &path);

    // The file's length in bytes; fails with IncomingFileReadException when it cannot be read.
    QCoro::Task<qint64> length() const;
    // The file's modification time; fails when the platform gives none.
    QCoro::Task<QDateTime> lastModified() const;
};

using RangeReader = std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)>;

// Reads the half-open range [start, end) of the handle's file: each read is one job of the thread
// pool with its own open file, so several reads of one file may run at once and none blocks the UI
// thread. A file that ends early gives fewer bytes; a file that cannot be opened fails.
RangeReader fileRangeReader(XFile file);

} // namespace doz
