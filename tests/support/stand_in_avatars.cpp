#include "support/stand_in_avatars.h"

#include "avatars/avatar_catalog.h"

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
        const QByteArray type = name.endsWith(QLatin1String(".png")) ? "image/png" : "image/jpeg";
        return Reply::raw(200, *found, type);
    });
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
