/*
 * Encodes form fields and files into one byte array held in memory. Each added part is kept as a
 * finished header block plus its raw bytes, and nothing is joined until finish() draws a boundary
 * and lays the parts out in the order they were added. The head and boundary helpers are shared
 * with MultipartStream, so a change in them alters both kinds of body.
 */
#include "api/multipart_body.h"

#include <QRandomGenerator>

namespace doz {

namespace {

QByteArray quotedName(const QString &name)
{
    QByteArray out = name.toUtf8();
    out.replace('\\', "\\\\").replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + out + '"';
}

} // namespace

QByteArray multipart::randomBoundary()
{
    // 24 bytes encode to 32 characters, so with the prefix a boundary is 36 long, within the 70
    // that multipart allows.
    QByteArray random(24, '\0');
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return "doz-" + random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray multipart::textHead(const char *name)
{
    return "Content-Disposition: form-data; name=" + quotedName(QString::fromLatin1(name)) + "\r\n";
}

QByteArray multipart::fileHead(const char *name, const QString &fileName, const QString &mediaType)
{
    // A line break let through here would start a header line of its own.
    const bool typed = mediaType.contains(QLatin1Char('/')) && !mediaType.contains(QLatin1Char('\r'))
                       && !mediaType.contains(QLatin1Char('\n'));
    QByteArray head = "Content-Disposition: form-data; name=" + quotedName(QString::fromLatin1(name))
                      + "; filename=" + quotedName(fileName) + "\r\n";
    head += "Content-Type: " + (typed ? mediaType.toUtf8() : QByteArray("application/octet-stream")) + "\r\n";
    return head;
}

void MultipartBody::addText(const char *name, const QString &value)
{
    _parts.append({multipart::textHead(name), value.toUtf8()});
}

void MultipartBody::addFile(const char *name, const QString &fileName, const QString &mediaType,
                            const QByteArray &bytes)
{
    _parts.append({multipart::fileHead(name, fileName, mediaType), bytes});
}

QByteArray MultipartBody::contentType() const
{
    return "multipart/form-data; boundary=" + _boundary;
}

QByteArray MultipartBody::finish()
{
    const auto enclosed = [this](const QByteArray &boundary) {
        for (const Part &part : std::as_const(_parts))
            if (part.bytes.contains(boundary))
                return true;
        return false;
    };
    do
        _boundary = multipart::randomBoundary();
    while (enclosed(_boundary));

    QByteArray body;
    qsizetype size = 0;
    // Ten and eight slightly exceed the 8 bytes of dashes and line breaks each part adds and the 6
    // of the closing line, so the appends below need no reallocation.
    for (const Part &part : std::as_const(_parts))
        size += _boundary.size() + part.head.size() + part.bytes.size() + 10;
    body.reserve(size + _boundary.size() + 8);
    for (const Part &part : std::as_const(_parts)) {
        body += "--" + _boundary + "\r\n";
        body += part.head;
        body += "\r\n";
        body += part.bytes;
        // This line break belongs to the delimiter that follows; a receiver does not count it in
        // the part's bytes.
        body += "\r\n";
    }
    body += "--" + _boundary + "--\r\n";
    return body;
}

} // namespace doz
