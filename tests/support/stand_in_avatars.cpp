/*
 * Answers the avatar routes of a test server from memory and announces picture changes on its live
 * connections. The handlers registered in the constructor capture this, so the object has to
 * outlive the requests the server takes. A change request settles whose picture it is, derives a
 * key, stores it and broadcasts it before the answer is returned. Uploads also land in the picture
 * table that the GET route reads, so a new key can be fetched at once.
 */
#include "support/stand_in_avatars.h"

#include "avatars/avatar_catalog.h"

#include <QRegularExpression>

namespace doz::test {

StandInAvatars::StandInAvatars(StandIn &server) : _server(server)
{
    QJsonObject catalog = AvatarCatalog::builtIn().toJson();
    catalog.remove(QStringLiteral("etag"));
    catalog.remove(QStringLiteral("fetched_at"));
    catalog.insert(QStringLiteral("season"), QStringLiteral("christmas"));
    catalog.insert(QStringLiteral("version"), QStringLiteral("1"));
    setCatalog(catalog, "\"cat-1\"");

    server.replace("GET", "/api/v1/avatars/presets").handle([this](const RecordedRequest &request) {
        // An empty tag turns the 304 path off; without this check an empty header value would
        // compare equal to it.
        if (!_etag.isEmpty() && request.header("if-none-match") == _etag)
            return Reply::raw(304, {}, {}, {{"ETag", _etag}});
        return Reply::json(200, _catalog, {{"ETag", _etag}});
    });
    server.on("GET", "/avatars/*").handle([this](const RecordedRequest &request) {
        ++_pictureRequests;
        const QString name = request.path.mid(QStringLiteral("/avatars/").size());
        const auto found = _pictures.constFind(name);
        if (found == _pictures.cend())
            return Reply::html404();
        // A name without the .png ending is sent as JPEG, whatever its bytes are.
        const QByteArray type = name.endsWith(QLatin1String(".png")) ? "image/png" : "image/jpeg";
        return Reply::raw(200, *found, type);
    });

    // The account's and its bots' pictures: the owner is the account, or the bot of the path.
    const auto owner = [this](const RecordedRequest &request) {
        // For "/api/v1/mybots/501/avatar" the rest after the prefix is "501/avatar", and its first
        // section gives 501.
        const QString bots = QStringLiteral("/api/v1/mybots/");
        return request.path.startsWith(bots)
                   ? request.path.mid(bots.size()).section(QLatin1Char('/'), 0, 0).toLongLong()
                   : _account;
    };
    // owner is captured by copy because the handlers run after the constructor has returned.
    const auto change = [this, owner](const RecordedRequest &request) {
        const qint64 id = owner(request);
        // DELETE takes neither branch, so the key stays empty. It still reaches pushAvatar as a
        // set optional, and the frame then carries an empty "avatar" field instead of leaving it
        // out.
        QString key;
        if (request.method == "PUT") {
            const QString asked = request.json().toObject().value(QStringLiteral("avatar")).toString();
            if (!asked.startsWith(QLatin1String("preset:")))
                return Reply::json(400, QJsonObject{{"error", "Ảnh mẫu không hợp lệ."}, {"code", "bad_avatar"}});
            // 7 is the length of "preset:", so "preset:cat" becomes "p-cat".
            key = QStringLiteral("p-") + asked.mid(7);
        } else if (request.method == "POST") {
            const MultipartPart *photo = request.part(QStringLiteral("photo"));
            if (!photo || photo->data.isEmpty())
                return Reply::json(400, QJsonObject{{"error", "Không đọc được ảnh."}, {"code", "bad_photo"}});
            key = keepUpload(photo->data);
        }
        _keys.insert(id, key);
        pushAvatar(id, key);
        return Reply::json(200, QJsonObject{{"avatar", key}});
    };
    const QRegularExpression bot(QStringLiteral("^/api/v1/mybots/\\d+/avatar$"));
    for (const char *method : {"PUT", "POST", "DELETE"}) {
        server.on(method, "/api/v1/me/avatar").handle(change);
        server.onMatch(method, bot).handle(change);
    }
}

QString StandInAvatars::keepUpload(const QByteArray &picture)
{
    // The counter goes up first, so the first upload is "up1", stored as "up1-128.jpg" and
    // "up1-512.jpg".
    const QString key = QStringLiteral("up%1").arg(++_uploads);
    // The service keeps both sizes; the stand-in serves the upload as it came for each.
    _pictures.insert(key + QStringLiteral("-128.jpg"), picture);
    _pictures.insert(key + QStringLiteral("-512.jpg"), picture);
    return key;
}

void StandInAvatars::setCatalog(const QJsonObject &catalog, const QByteArray &etag)
{
    _catalog = catalog;
    _etag = etag;
}

void StandInAvatars::addPicture(const QString &name, const QByteArray &bytes)
{
    _pictures.insert(name, bytes);
}

void StandInAvatars::pushAvatar(qint64 id, const std::optional<QString> &key)
{
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("avatar")}, {QStringLiteral("id"), id}};
    if (key)
        frame.insert(QStringLiteral("avatar"), *key);
    _server.ws().broadcastJson(frame);
}

} // namespace doz::test
