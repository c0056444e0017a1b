#pragma once

// Avatars on a StandIn: the preset catalogue at "/api/v1/avatars/presets" with an entity tag (a
// request whose "If-None-Match" is the current tag gets 304 without a body), pictures at
// "/avatars/<name>" (404 for names it does not hold), and the live "avatar" frame. Pictures change
// at "/api/v1/me/avatar" (the account set with setAccount) and "/api/v1/mybots/<id>/avatar": PUT
// {"avatar": "preset:<id>"} makes "p-<id>", a multipart POST of "photo" makes a new uploaded key
// whose pictures it then serves, DELETE makes none; each answers {"avatar": key} and pushes the
// "avatar" frame. StandInGroups answers the same for groups.
//
//   doz::test::StandInAvatars avatars(server);
//   avatars.addPicture("K-128.jpg", jpegBytes);
//   server.on("GET", "/avatars/slow-128.jpg").stall();   // an exact route scripts one name
//   avatars.pushAvatar(7, "K");                        // {"type": "avatar", "id": 7, "avatar": "K"}
//
// Made after StandInAccounts, it takes over that helper's empty catalogue answer.

#include "support/stand_in.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace doz::test {

class StandInAvatars {
public:
    // Serves the client's built-in catalogue with "christmas" in season, tagged "\"cat-1\"".
    explicit StandInAvatars(StandIn &server);

    void setCatalog(const QJsonObject &catalog, const QByteArray &etag);
    QJsonObject catalog() const { return _catalog; }
    QByteArray etag() const { return _etag; }

    void addPicture(const QString &name, const QByteArray &bytes);
    // Requests the pictures route answered (exact routes of single names not counted).
    int pictureRequests() const { return _pictureRequests; }

    // The live frame to every open live connection; without a key the "avatar" field is absent.
    void pushAvatar(qint64 id, const std::optional<QString> &key);

    // Whose picture "/api/v1/me/avatar" changes.
    void setAccount(qint64 id) { _account = id; }
    // The key each account's picture has now ("" for none or never changed here).
    QString avatarOf(qint64 id) const { return _keys.value(id); }
    // An uploaded picture kept under a new key, served at both sizes; answers the key.
    QString keepUpload(const QByteArray &picture);

private:
    StandIn &_server;
    QJsonObject _catalog;
    QByteArray _etag;
    QHash<QString, QByteArray> _pictures;
    int _pictureRequests = 0;
    qint64 _account = 0;
    QHash<qint64, QString> _keys;
    int _uploads = 0;
};

} // namespace doz::test
