#pragma once

// The chat files of a stand-in: "/api/v1/files/<id>" answers a range ("Range: bytes=0-0" for a
// presence check, "bytes=1000-" from a player) with 206 and those bytes, "thumb=1" with the file's
// thumbnail, anything else with the whole file; a file removed by the server answers 410 {"gone": true}; a file can be
// scripted to answer another status and body instead (410 {}, 503 ...); an unknown id gets 404. The request's
// authorization is not checked: tests read it from the recorded requests.
//
//   doz::test::StandInFiles files(server);
//   files.add("f1", doz::test::pngBytes(640, 480, 0x3366cc));
//   files.gone({"f1"});                                   // 410 {"gone": true} from now on
//   server.ws().broadcastJson(doz::test::filesGoneFrame({"f1"}));
//
// Link pictures: "/api/v1/linkimage?u=<link>" answers the picture added for the link, 404 otherwise:
//
//   files.addLinkImage("https://example.com/a.png", doz::test::pngBytes(300, 200, 0x44aa66));
//
// A streamed file is made of seeded bytes piece by piece as the connection takes them, never held
// whole, with or without a Content-Length and with a fault after byte k:
//
//   files.addStream("big", 4000, {.cutAfter = 1000});      // 1,000 bytes, then an orderly close
//   files.sha256("big");                                    // of all 4,000 bytes

#include "support/stand_in.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace doz::test {

// An uncompressed-colour PNG of one colour (0xRRGGBB), made without an image library.
QByteArray pngBytes(int width, int height, quint32 rgb);

// A palette PNG of 1, 2, 4 or 8 bits a pixel, as image tools write a flat picture: vertical bands
// of the palette's colours (0xRRGGBB), left to right, one band each.
QByteArray palettePngBytes(int width, int height, int bitDepth, const QList<quint32> &palette);

// size bytes of the seeded sequence from offset on (the same bytes for the same seed and offset).
QByteArray seededBytes(quint64 seed, qint64 offset, qint64 size);

// How a streamed file answers (see BodyStream).
struct StreamShape {
    bool contentLength = true;
    qint64 cutAfter = -1;
    qint64 dropAfter = -1;
    qint64 stallAfter = -1;
};

// The live frame of files the server deleted.
QJsonObject filesGoneFrame(const QStringList &ids);

class StandInFiles {
public:
    explicit StandInFiles(StandIn &server);

    // A file with its bytes; its thumbnail is a small PNG unless given.
    void add(const QString &id, const QByteArray &bytes, const QByteArray &type = "image/png",
             const QByteArray &thumb = {});
    // A file of seeded bytes streamed in pieces; the shape applies to every answer until replaced.
    void addStream(const QString &id, qint64 size, StreamShape shape = {}, quint64 seed = 1);
    void setShape(const QString &id, StreamShape shape);
    // The SHA-256 of a streamed file's whole bytes (made piece by piece) or of a file's bytes.
    QByteArray sha256(const QString &id) const;
    // Whether a file (or a streamed one) of that id is held.
    bool has(const QString &id) const { return _files.contains(id) || _streams.contains(id); }
    // The file's address answers 302 to another address (another stand-in's, say) from now on.
    void redirect(const QString &id, const QString &location);
    // The bytes are sent chunked and paced at bytesPerSecond, as a server that makes them while they
    // are read.
    void addThrottled(const QString &id, const QByteArray &bytes, qint64 bytesPerSecond,
                      const QByteArray &type = "application/octet-stream");
    // The files go: 410 {"gone": true} from now on.
    void gone(const QStringList &ids);
    // Every request for the file answers this instead; status 0 ends it.
    void fail(const QString &id, int status, const QJsonObject &body = {});
    // The picture the link-picture proxy answers for a link.
    void addLinkImage(const QString &link, const QByteArray &bytes, const QByteArray &type = "image/png");
    // From now on every answer breaks off: the headers and this many bytes of the body, then the
    // connection is reset.
    void dropMidBody(int bytesBeforeDrop);

private:
    Reply answer(const RecordedRequest &request) const;

    StandIn &_server;
    struct File {
        QByteArray bytes;
        QByteArray type;
        QByteArray thumb;
    };
    struct Stream {
        qint64 size = 0;
        quint64 seed = 1;
        StreamShape shape;
    };
    QHash<QString, File> _files;
    QHash<QString, Stream> _streams;
    QSet<QString> _gone;
    QHash<QString, std::pair<int, QJsonObject>> _failures;
    QHash<QString, File> _linkImages;
    QHash<QString, QString> _redirects;
    struct Throttled {
        QByteArray bytes;
        QByteArray type;
        qint64 bytesPerSecond = 0;
    };
    QHash<QString, Throttled> _throttled;
};

} // namespace doz::test
