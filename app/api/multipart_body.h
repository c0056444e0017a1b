#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace doz {

// The pieces every multipart/form-data body is made of.
namespace multipart {
// A fresh boundary of 192 random bits: no file's bytes contain it unless by a chance too small to count.
QByteArray randomBoundary();
// The part header lines (each ending in CRLF) of a text field and of a file; a media type that is not
// "a/b" on one line is sent as application/octet-stream.
QByteArray textHead(const char *name);
QByteArray fileHead(const char *name, const QString &fileName, const QString &mediaType);
} // namespace multipart

// A multipart/form-data body built in memory, so that it goes out as one plain request body through
// the client that never sends a request twice. Names and file names are quoted so that a line break
// or a quote in them cannot end a part header early.
class MultipartBody {
public:
    void addText(const char *name, const QString &value);
    // A file part; a media type that is not "a/b" on one line is sent as application/octet-stream.
    void addFile(const char *name, const QString &fileName, const QString &mediaType, const QByteArray &bytes);

    // The Content-Type header value, with the boundary that encloses no part's bytes.
    QByteArray contentType() const;
    // The whole body; picks the boundary, so call it before contentType().
    QByteArray finish();

private:
    struct Part {
        QByteArray head;
        QByteArray bytes;
    };
    QList<Part> _parts;
    QByteArray _boundary;
};

} // namespace doz
