#pragma once

// A multipart/form-data body that is never held whole: the boundaries and part headers are made up
// front, the files' bytes are read through IncomingFile::readRange a chunk at a time as the
// connection takes them, a couple of chunks ahead at most. The length is known before the first byte
// goes, so the request declares it.
//
//   auto body = MultipartStream::create();
//   body->addText("caption", caption);
//   body->addFile("file", file);
//   body->start(); // picks the boundary and opens the device
//   request.setRawHeader("Content-Type", body->contentType());
//   out.bodyDevice = body;
//
// A file that cannot be read, or reads short (it shrank or vanished since it was picked), fails the
// body: onFailure runs once, later, on the event loop, and reads give -1 from then on. A body that
// failed never ends as a shorter, well-formed one.

#include "api/incoming_file.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

class MultipartStream final : public QIODevice {
public:
    static constexpr qint64 kChunk = 1'048'576;     // one read of a file
    static constexpr qint64 kReadAhead = 2'097'152; // what may wait, read, for the connection

    // Deleted on the event loop, never in the middle of one of its own calls.
    static std::shared_ptr<MultipartStream> create();

    void addText(const char *name, const QString &value);
    // A file part with the file's name and media type; its bytes are read as they are sent.
    void addFile(const char *name, IncomingFileRef file);
    // After the parts: picks the boundary, lays the body out, opens the device and starts reading.
    void start();

    // The Content-Type header value with the boundary; after start().
    QByteArray contentType() const;
    // Whether a file failed to read.
    bool failed() const { return _failed; }
    // Runs once, on the event loop, when a file fails to read.
    std::function<void()> onFailure;

    bool isSequential() const override { return true; }
    qint64 size() const override { return _size; }
    qint64 bytesAvailable() const override { return _readyBytes + QIODevice::bytesAvailable(); }
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    MultipartStream() = default;

    // A stretch of the body: bytes in hand, or the whole of a file.
    struct Segment {
        QByteArray bytes;
        IncomingFileRef file;
    };
    struct Part {
        QByteArray head;
        QByteArray value;
        IncomingFileRef file;
    };

    void _fill();
    void _arrived(std::optional<QByteArray> chunk);
    void _push(QByteArray bytes);
    static QCoro::Task<> _read(QPointer<MultipartStream> self, IncomingFileRef file, qint64 start, qint64 end);

    QList<Part> _parts;
    QByteArray _boundary;
    QList<Segment> _segments;
    qsizetype _segment = 0;     // the next segment to read
    qint64 _segmentOffset = 0;  // the next offset in it, for a file
    QList<QByteArray> _ready;   // read and not yet taken, in order
    qsizetype _readyOffset = 0; // taken bytes of _ready's first
    qint64 _readyBytes = 0;
    qint64 _size = 0;
    bool _reading = false;
    bool _failed = false;
};

} // namespace doz
