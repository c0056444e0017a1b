/*
 * Serves files from memory and makes the test data for them: PNGs built by hand and byte sequences
 * computed from a seed. Setup calls only fill tables keyed by file id; the route handlers call
 * answer(), which looks the id up in those tables on each request, so a change shows from the next
 * answer on. The tables are independent, and the order in which answer() checks them decides which
 * one wins when an id is in several. The handlers capture this, so the object must outlive its
 * routes.
 */
#include "support/stand_in_files.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <memory>

namespace doz::test {

namespace {

// The CRC-32 that PNG chunks carry, computed a byte at a time with a table that is built once, on
// the first call.
quint32 crc32(const QByteArray &data)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xffffffffu;
    for (char byte : data)
        c = table[(c ^ quint8(byte)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

QByteArray bigEndian(quint32 value)
{
    QByteArray out(4, '\0');
    qToBigEndian(value, out.data());
    return out;
}

// One PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC covers
// type and data, hence the joined copy.
QByteArray chunk(const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type) + data;
    return bigEndian(quint32(data.size())) + typed + bigEndian(crc32(typed));
}

} // namespace

// Every row is the same, so one is built and repeated. A row takes 1 + 3 * width bytes: 2 pixels
// make 7.
QByteArray pngBytes(int width, int height, quint32 rgb)
{
    QByteArray header = bigEndian(quint32(width)) + bigEndian(quint32(height));
    header += QByteArray("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    QByteArray row(1 + 3 * width, '\0');             // filter byte 0, then the pixels
    for (int x = 0; x < width; ++x) {
        row[1 + 3 * x] = char((rgb >> 16) & 0xff);
        row[2 + 3 * x] = char((rgb >> 8) & 0xff);
        row[3 + 3 * x] = char(rgb & 0xff);
    }
    QByteArray pixels;
    pixels.reserve(row.size() * height);
    for (int y = 0; y < height; ++y)
        pixels += row;
    // qCompress gives a zlib stream after a four-byte length of its own.
    const QByteArray zlib = qCompress(pixels).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", {});
}

// Each palette index must fit in bitDepth bits, so the palette may hold at most 2^bitDepth
// colours; a larger index would spill into neighbouring pixels.
QByteArray palettePngBytes(int width, int height, int bitDepth, const QList<quint32> &palette)
{
    QByteArray header = bigEndian(quint32(width)) + bigEndian(quint32(height));
    header += char(bitDepth);
    header += QByteArray("\x03\x00\x00\x00", 4); // palette colour, no interlace
    QByteArray colours;
    for (const quint32 rgb : palette) {
        colours += char((rgb >> 16) & 0xff);
        colours += char((rgb >> 8) & 0xff);
        colours += char(rgb & 0xff);
    }
    // Pixels packed from the high bit down, each row starting on a byte.
    QByteArray row(1 + (width * bitDepth + 7) / 8, '\0');
    for (int x = 0; x < width; ++x) {
        // Scales x to a band: with width 8 and 4 colours, x = 3 gives 3 * 4 / 8 = 1. The 64-bit
        // product avoids overflow.
        const int index = int(qint64(x) * palette.size() / width);
        const int bit = x * bitDepth;
        // The shift puts the first pixel in the high bits: at 2 bits a pixel, x = 0 shifts by 6
        // and x = 3 by 0. The leading 1 skips the filter byte.
        row[1 + bit / 8] = char(row[1 + bit / 8] | (index << (8 - bitDepth - bit % 8)));
    }
    QByteArray pixels;
    for (int y = 0; y < height; ++y)
        pixels += row;
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("PLTE", colours)
           + chunk("IDAT", qCompress(pixels).mid(4)) + chunk("IEND", {});
}

QByteArray seededBytes(quint64 seed, qint64 offset, qint64 size)
{
    // Each 8-byte word is a mix of the seed and its index, so any range can be made on its own.
    QByteArray out(size, Qt::Uninitialized);
    char *to = out.data();
    qint64 at = offset;
    const qint64 end = offset + size;
    while (at < end) {
        quint64 z = seed * 0x9e3779b97f4a7c15ull + quint64(at / 8) + 1;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // Only the first word can start part-way and only the last can end early: offset 5, size
        // 10 takes 3 bytes of word 0, then 7 of word 1. Bytes leave each word lowest first,
        // whatever the machine's byte order.
        const int from = int(at % 8);
        const int take = int(std::min<qint64>(8 - from, end - at));
        for (int k = 0; k < take; ++k)
            *to++ = char((z >> (8 * (from + k))) & 0xff);
        at += take;
    }
    return out;
}

QJsonObject filesGoneFrame(const QStringList &ids)
{
    return {{"type", "files_gone"}, {"file_ids", QJsonArray::fromStringList(ids)}};
}

StandInFiles::StandInFiles(StandIn &server) : _server(server)
{
    server.on("GET", QStringLiteral("/api/v1/files/*")).handle([this](const RecordedRequest &r) { return answer(r); });
    server.on("GET", QStringLiteral("/api/v1/linkimage")).handle([this](const RecordedRequest &r) {
        const auto picture = _linkImages.constFind(r.queryItem(QStringLiteral("u")));
        if (picture == _linkImages.cend())
            return Reply::json(404, QJsonObject{{"error", "Không tải được ảnh."}});
        return Reply::raw(200, picture->bytes, picture->type);
    });
}

// The thumbnail stays empty because the link route sends only bytes and type.
void StandInFiles::addLinkImage(const QString &link, const QByteArray &bytes, const QByteArray &type)
{
    _linkImages.insert(link, File{bytes, type, {}});
}

// Swaps the handler of the files route only; the content still comes from answer(), and link
// pictures are unaffected.
void StandInFiles::dropMidBody(int bytesBeforeDrop)
{
    _server.replace("GET", QStringLiteral("/api/v1/files/*"))
        .handle([this](const RecordedRequest &r) { return answer(r); }, Fault::DropMidBody, bytesBeforeDrop);
}

// Adding an id again replaces its file and undoes gone(). A failure, redirect or throttled entry
// for the id stays and still wins in answer(), as does a stream.
void StandInFiles::add(const QString &id, const QByteArray &bytes, const QByteArray &type, const QByteArray &thumb)
{
    _files.insert(id, File{bytes, type, thumb.isEmpty() ? pngBytes(32, 24, 0x808080) : thumb});
    _gone.remove(id);
}

void StandInFiles::addStream(const QString &id, qint64 size, StreamShape shape, quint64 seed)
{
    _streams.insert(id, Stream{size, seed, shape});
    _gone.remove(id);
}

// Meant for an id already given to addStream(): operator[] creates an empty stream for one that
// isn't there.
void StandInFiles::setShape(const QString &id, StreamShape shape)
{
    _streams[id].shape = shape;
}

// Prefers a stream over a file of the same id, as answer() does. The shape plays no part, so a
// stream cut short still hashes at its full size. An unknown id gives the hash of no bytes.
QByteArray StandInFiles::sha256(const QString &id) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (const auto stream = _streams.constFind(id); stream != _streams.cend()) {
        // Pieces of 64 KiB keep memory flat for large streams; the last is shortened to what
        // remains, so 100,000 bytes hash as 65,536 and 34,464.
        for (qint64 at = 0; at < stream->size; at += 65'536)
            hash.addData(seededBytes(stream->seed, at, std::min<qint64>(65'536, stream->size - at)));
    } else {
        hash.addData(_files.value(id).bytes);
    }
    return hash.result();
}

void StandInFiles::redirect(const QString &id, const QString &location)
{
    _redirects.insert(id, location);
}

void StandInFiles::addThrottled(const QString &id, const QByteArray &bytes, qint64 bytesPerSecond,
                                const QByteArray &type)
{
    _throttled.insert(id, Throttled{bytes, type, bytesPerSecond});
}

// Only marks the ids: the contents stay in their tables, so has() and sha256() still see them, and
// add() or addStream() lifts the mark.
void StandInFiles::gone(const QStringList &ids)
{
    for (const QString &id : ids)
        _gone.insert(id);
}

void StandInFiles::fail(const QString &id, int status, const QJsonObject &body)
{
    if (status == 0)
        _failures.remove(id);
    else
        _failures.insert(id, {status, body});
}

// The first match wins: scripted failure, redirect, throttled body, gone, stream, plain file. So a
// failure hides everything else, and gone() doesn't affect a throttled id. Ranges and thumbnails
// apply to plain files only.
Reply StandInFiles::answer(const RecordedRequest &request) const
{
    const QString id = request.path.mid(QStringLiteral("/api/v1/files/").size());
    if (const auto failure = _failures.constFind(id); failure != _failures.cend())
        return Reply::json(failure->first, failure->second);
    if (const auto to = _redirects.constFind(id); to != _redirects.cend())
        return Reply::raw(302, {}, "text/plain", {{"Location", to->toUtf8()}});
    if (const auto paced = _throttled.constFind(id); paced != _throttled.cend()) {
        Reply reply{200, {{"Content-Type", paced->type}}, {}};
        auto body = std::make_shared<BodyStream>();
        body->size = paced->bytes.size();
        // The reader owns its own handle to the bytes, so it stays valid if the table changes
        // while the body is still being sent.
        body->read = [bytes = paced->bytes](qint64 offset, qint64 length) { return bytes.mid(offset, length); };
        body->chunked = true;
        body->bytesPerSecond = paced->bytesPerSecond;
        reply.stream = body;
        return reply;
    }
    if (_gone.contains(id))
        return Reply::json(410, QJsonObject{{"gone", true}, {"error", "File đã bị xoá."}});
    if (const auto stream = _streams.constFind(id); stream != _streams.cend()) {
        Reply reply{200, {{"Content-Type", "application/octet-stream"}}, {}};
        auto body = std::make_shared<BodyStream>();
        body->size = stream->size;
        // Needs only the seed, as any range can be computed on demand. The shape is copied below,
        // so setShape() affects later answers, not this one.
        body->read = [seed = stream->seed](qint64 offset, qint64 length) { return seededBytes(seed, offset, length); };
        body->contentLength = stream->shape.contentLength;
        body->cutAfter = stream->shape.cutAfter;
        body->dropAfter = stream->shape.dropAfter;
        body->stallAfter = stream->shape.stallAfter;
        reply.stream = body;
        return reply;
    }
    const auto file = _files.constFind(id);
    if (file == _files.cend())
        return Reply::json(404, QJsonObject{{"error", "Không tìm thấy tệp."}});
    if (request.queryItem(QStringLiteral("thumb")) == QLatin1String("1"))
        return Reply::raw(200, file->thumb, "image/png");
    const qint64 total = file->bytes.size();
    // One range "bytes=first-[last]", as players and presence checks ask; anything else gets the whole file.
    static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto range = rangePattern.match(QString::fromLatin1(request.header("range")));
    if (range.hasMatch()) {
        const qint64 first = range.captured(1).toLongLong();
        qint64 last = range.captured(2).isEmpty() ? total - 1 : range.captured(2).toLongLong();
        if (first >= total || last < first)
            return Reply::raw(416, {}, "text/plain", {{"Content-Range", "bytes */" + QByteArray::number(total)}});
        // An end past the file is shortened, not refused: "bytes=990-2000" of 1,000 bytes sends 10
        // bytes as "bytes 990-999/1000".
        last = std::min(last, total - 1);
        return Reply::raw(206, file->bytes.mid(first, last - first + 1), file->type,
                          {{"Content-Range", "bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) + "/"
                                                 + QByteArray::number(total)},
                           {"Accept-Ranges", "bytes"}});
    }
    return Reply::raw(200, file->bytes, file->type, {{"Accept-Ranges", "bytes"}});
}

} // namespace doz::test
