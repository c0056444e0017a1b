/*
 * Serves a form body as a sequential device that reads its files only as the consumer drains it.
 * start() turns the added parts into segments, either bytes in hand or a file, and _fill() moves
 * them in order into the _ready queue until the read-ahead limit is reached. File chunks come
 * through _read(), which hands its result to _arrived() over the event loop; that queues the
 * chunk, asks for the next and signals readyRead. readData() empties the queue and calls _fill()
 * again, so consumption drives the reading.
 */
#include "api/multipart_stream.h"

#include "api/multipart_body.h"
#include "base/detach.h"

#include <QMetaObject>

#include <cstring>
#include <utility>

namespace doz {

std::shared_ptr<MultipartStream> MultipartStream::create()
{
    return std::shared_ptr<MultipartStream>(new MultipartStream,
                                            [](MultipartStream *stream) { stream->deleteLater(); });
}

void MultipartStream::addText(const char *name, const QString &value)
{
    _parts.append({multipart::textHead(name), value.toUtf8(), nullptr});
}

void MultipartStream::addFile(const char *name, IncomingFileRef file)
{
    // Braced initialisers run left to right, so the name and type are read before the file is
    // moved away.
    _parts.append({multipart::fileHead(name, file->name(), file->mime()), QByteArray(), std::move(file)});
}

void MultipartStream::start()
{
    // Random and never looked for in the files: they are not in memory to be searched.
    _boundary = multipart::randomBoundary();
    // Gathers everything between two files, so text, file, text gives three segments: bytes up to
    // the end of the file's head, the file, then the remaining bytes with the closing line.
    QByteArray inHand;
    for (const Part &part : std::as_const(_parts)) {
        inHand += "--" + _boundary + "\r\n" + part.head + "\r\n";
        if (part.file) {
            _segments.append({std::exchange(inHand, QByteArray()), nullptr});
            _segments.append({QByteArray(), part.file});
        } else {
            inHand += part.value;
        }
        inHand += "\r\n";
    }
    inHand += "--" + _boundary + "--\r\n";
    _segments.append({inHand, nullptr});
    _parts.clear();

    _size = 0;
    for (const Segment &segment : std::as_const(_segments))
        _size += segment.file ? segment.file->size() : segment.bytes.size();
    // Opened before the first _fill(), which does nothing on a closed device. Unbuffered keeps
    // QIODevice from holding a second copy beside _ready.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    _fill();
}

QByteArray MultipartStream::contentType() const
{
    return "multipart/form-data; boundary=" + _boundary;
}

// A read still in flight ends in _arrived(), which finds the device closed and returns before it
// touches the emptied _segments.
void MultipartStream::close()
{
    _parts.clear();
    _segments.clear();
    _segment = 0;
    _ready.clear();
    _readyOffset = 0;
    _readyBytes = 0;
    onFailure = nullptr;
    QIODevice::close();
}

qint64 MultipartStream::readData(char *data, qint64 maxSize)
{
    if (_failed)
        return -1;
    _fill();
    qint64 copied = 0;
    while (copied < maxSize && !_ready.isEmpty()) {
        const QByteArray &front = _ready.first();
        const qint64 n = qMin<qint64>(maxSize - copied, front.size() - _readyOffset);
        std::memcpy(data + copied, front.constData() + _readyOffset, size_t(n));
        copied += n;
        _readyOffset += n;
        _readyBytes -= n;
        if (_readyOffset == front.size()) {
            _ready.removeFirst();
            _readyOffset = 0;
        }
    }
    // The bytes just taken may have made room for another chunk. A result of 0 below means that
    // one is still being read and readyRead will follow.
    _fill();
    if (copied == 0 && !_reading && _segment >= _segments.size())
        return -1; // the end
    return copied;
}

void MultipartStream::_push(QByteArray bytes)
{
    if (bytes.isEmpty())
        return;
    _readyBytes += bytes.size();
    _ready.append(std::move(bytes));
}

void MultipartStream::_fill()
{
    // One read at a time keeps the chunks in order and _segment on the file being read. The limit
    // is tested before adding, so with 2,097,151 bytes waiting a further full chunk is still
    // fetched.
    while (isOpen() && !_failed && !_reading && _readyBytes < kReadAhead && _segment < _segments.size()) {
        const Segment &segment = _segments.at(_segment);
        if (!segment.file) {
            _push(segment.bytes);
            ++_segment;
            continue;
        }
        const qint64 start = _segmentOffset;
        // A file of 2,500,000 bytes is read up to 1,048,576, then 2,097,152, then 2,500,000. An
        // empty file gives start == end at once and is passed over.
        const qint64 end = qMin(start + kChunk, segment.file->size());
        if (start >= end) {
            ++_segment;
            _segmentOffset = 0;
            continue;
        }
        _reading = true;
        detach(_read(QPointer<MultipartStream>(this), segment.file, start, end), "multipart read");
    }
}

// Static, with a guarded pointer and its own reference to the file, because the stream may be gone
// by the time the read finishes.
QCoro::Task<> MultipartStream::_read(QPointer<MultipartStream> self, IncomingFileRef file, qint64 start, qint64 end)
{
    std::optional<QByteArray> chunk;
    try {
        auto reading = file->readRange(start, end);
        QByteArray bytes = co_await std::move(reading);
        // The declared length counts on the full range, so a short read is treated as a failure.
        if (bytes.size() == end - start)
            chunk = std::move(bytes);
    } catch (...) {
        // Any failure to read fails the body below.
    }
    // Always later on the event loop, so that a read that finished at once never lands inside the
    // reader's call that started it.
    if (self) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, chunk = std::move(chunk)]() mutable {
                if (self)
                    self->_arrived(std::move(chunk));
            },
            Qt::QueuedConnection);
    }
}

void MultipartStream::_arrived(std::optional<QByteArray> chunk)
{
    _reading = false;
    if (!isOpen() || _failed)
        return;
    if (!chunk) {
        _failed = true;
        _ready.clear();
        _readyOffset = 0;
        _readyBytes = 0;
        setErrorString(QStringLiteral("a file of the body could not be read"));
        QPointer<MultipartStream> self(this);
        // Moved out before the call, so it cannot run twice and a handler that calls close() does
        // not destroy the function it is running in.
        if (auto notify = std::exchange(onFailure, nullptr))
            notify();
        if (self)
            emit readyRead(); // a reader without onFailure learns it from its next read
        return;
    }
    // _segment still names the file this chunk came from. The position must advance before
    // _fill(), or the same range would be read again.
    const qint64 fileSize = _segments.at(_segment).file->size();
    _segmentOffset += chunk->size();
    if (_segmentOffset >= fileSize) {
        ++_segment;
        _segmentOffset = 0;
    }
    _push(std::move(*chunk));
    _fill();
    emit readyRead();
}

} // namespace doz
