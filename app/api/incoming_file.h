#pragma once

// A file on its way out: picked in the open panel, dropped on the conversation, pasted, or a
// recorded clip. Every send path reads it in ranges; the send paths key their maps by the object's
// identity, so it is always held as std::shared_ptr<IncomingFile> and never copied.

#include "base/pending.h"
#include "api/file_ranges_io.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

template<typename T>
class SharedOutcome;

// Any failed or short read of an outgoing file.
class IncomingFileReadException : public std::exception {
public:
    const char *what() const noexcept override;
};

class IncomingFile {
public:
    using RangeReader = doz::RangeReader;
    // Runs once when the file is released (a pasted file removes its temporary copy).
    using DisposeHook = std::function<QCoro::Task<>()>;
    static constexpr qint64 kPreviewMaxBytes = 8'388'608; // 8 MiB

    // A file held in memory (a pasted picture, a recorded clip).
    IncomingFile(QString name, QByteArray bytes, QString mime);
    IncomingFile(const IncomingFile &) = delete;
    IncomingFile &operator=(const IncomingFile &) = delete;
    ~IncomingFile();

    // A file read through reader. Throws std::invalid_argument naming "size" when size is negative.
    static std::shared_ptr<IncomingFile> fromSource(QString name, std::optional<QDateTime> lastModified, QString mime,
                                                    DisposeHook onDispose, RangeReader reader, qint64 size);

    // What the caller already knows of a platform file; the rest is asked of the handle.
    struct XFileOptions {
        std::optional<QString> name;
        std::optional<qint64> size;
        std::optional<QString> mime;
        std::optional<QDateTime> lastModified;
        bool readLastModified = true;
        DisposeHook onDispose;
    };
    // A file read from a platform handle. A failure to read the length propagates; a failure to
    // read the time leaves it absent, and so does a time at the epoch.
    static QCoro::Task<std::shared_ptr<IncomingFile>> fromXFile(XFile file, XFileOptions options);
    static QCoro::Task<std::shared_ptr<IncomingFile>> fromXFile(XFile file);

    const QString &name() const { return _name; }
    qint64 size() const { return _size; }
    const QString &mime() const { return _mimeType; }
    const std::optional<QDateTime> &lastModified() const { return _lastModified; }

    // A picture by its type ("image/...", as given) or by the ending of its name.
    bool isImage() const;

    // Exactly end - start bytes of [start, end). Bounds outside 0 <= start <= end <= size throw
    // std::out_of_range; a failed or short read throws IncomingFileReadException.
    QCoro::Task<QByteArray> readRange(qint64 start, qint64 end) const;
    QCoro::Task<QByteArray> readAsBytes() const;
    // The bytes of a file held in memory; a file read from a source throws std::logic_error.
    const QByteArray &bytes() const;

    // The whole file for the composer's tile: pictures of at most 8 MiB only, else none. Read once.
    QCoro::Task<std::optional<QByteArray>> previewBytes();

    // Runs the release hook once; every call returns the same pending run. The hook's failures are
    // swallowed: releasing never fails.
    Pending dispose();

    // The type rule: a given type with a "/" that is not application/octet-stream stays as given;
    // otherwise the type is guessed from the name's ending.
    static QString _mime(const QString &name, const QString &given);
    static QString _guess(const QString &name);

private:
    struct Source {
        qint64 size = 0;
        std::optional<QByteArray> bytes;
        RangeReader reader;
    };
    static QCoro::Task<QByteArray> readFrom(Source source, qint64 start, qint64 end);
    static QCoro::Task<> fillPreview(Source source, std::shared_ptr<SharedOutcome<std::optional<QByteArray>>> out);

    struct FromSource {};
    IncomingFile(FromSource, QString name, qint64 size, QString mime, std::optional<QDateTime> lastModified,
                 RangeReader reader, DisposeHook onDispose);
    Source source() const { return Source{_size, _bytes, _reader}; }

    QString _name;
    qint64 _size = 0;
    QString _mimeType;
    std::optional<QDateTime> _lastModified;
    std::optional<QByteArray> _bytes;
    RangeReader _reader;
    DisposeHook _onDispose;
    Pending _disposed;
    std::shared_ptr<SharedOutcome<std::optional<QByteArray>>> _preview;
};

using IncomingFileRef = std::shared_ptr<IncomingFile>;

} // namespace doz
