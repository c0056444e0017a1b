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

#include "support/stand_in.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace doz::test {

// An uncompressed-colour PNG of one colour (0xRRGGBB), made without an image library.
QByteArray pngBytes(int width, int height, quint32 rgb);

// The live frame of files the server deleted.
QJsonObject filesGoneFrame(const QStringList &ids);

class StandInFiles {
public:
    explicit StandInFiles(StandIn &server);

    // A file with its bytes; its thumbnail is a small PNG unless given.
    void add(const QString &id, const QByteArray &bytes, const QByteArray &type = "image/png",
             const QByteArray &thumb = {});
    // The files go: 410 {"gone": true} from now on.
    void gone(const QStringList &ids);
    // Every request for the file answers this instead; status 0 ends it.
    void fail(const QString &id, int status, const QJsonObject &body = {});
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
    QHash<QString, File> _files;
    QSet<QString> _gone;
    QHash<QString, std::pair<int, QJsonObject>> _failures;
};

} // namespace doz::test
