#include "support/stand_in_shares.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace doz::test {

StandInShares::StandInShares(StandIn &server)
{
    const auto serve = [this](const RecordedRequest &request) { return answer(request); };
    server.replace("GET", "/api/v1/share-links/for").handle(serve);
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/share-links/[^/]+/where$"))).handle(serve);
}

Reply StandInShares::answer(const RecordedRequest &request) const
{
    if (limited)
        return Reply::json(429, QJsonObject{{"error", "Too many requests"}, {"code", "rate_limited"}});
    const auto linkJson = [](const Link &link) {
        return QJsonObject{{"id", link.id}, {"kind", link.album ? "album" : "file"}, {"status", link.status}};
    };
    if (request.path.endsWith(QLatin1String("/where"))) {
        const QString id = request.path.section(QLatin1Char('/'), -2, -2);
        for (const Link &link : links) {
            if (link.id == id)
                return Reply::json(200, QJsonObject{{"bot_id", link.chat}, {"message_id", link.message}});
        }
        return Reply::json(404, QJsonObject{{"error", "Không có liên kết."}, {"code", "no_link"}});
    }
    const qint64 chat = request.queryItem(QStringLiteral("bot_id")).toLongLong();
    const QString file = request.queryItem(QStringLiteral("file_id"));
    const bool album = request.queryItem(QStringLiteral("album")) == QLatin1String("1");
    for (const Link &link : links) {
        if (link.chat == chat && link.file == file && link.album == album)
            return Reply::json(200, QJsonObject{{"link", linkJson(link)}});
    }
    return Reply::json(404, QJsonObject{{"error", "Không có liên kết."}, {"code", "no_link"}});
}

} // namespace doz::test
