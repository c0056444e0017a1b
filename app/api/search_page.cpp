/*
 * Turns the JSON of a search answer into typed hits. The page parser passes each entry of
 * "results" to the hit parser, so a TypeError from one hit abandons the whole page. The server is
 * not read from the JSON but stamped on each hit from the argument.
 */
#include "api/search_page.h"

#include "api/api_parse.h"

#include <QJsonArray>

namespace doz {

using namespace endpoint;

SearchHit SearchHit::fromJson(const QJsonObject &map, const QString &server)
{
    SearchHit hit;
    hit.message = ChatMessage::fromJson(requiredObject(map, "message"));
    const QJsonObject match = requiredObject(map, "match");
    hit.chat = json::strictInt(map, "chat");
    hit.kind = json::strictText(map, "kind");
    hit.server = server;
    hit.field = json::strictText(match, "field");
    hit.snippet = json::strictText(match, "snippet");
    // Without a sender in the message the field stays unset; an empty name falls back to the
    // username.
    if (hit.message.from) {
        const MessageSender &from = *hit.message.from;
        hit.sender = !from.name.isEmpty() ? from.name : from.username;
    }
    // [[0, 4], [10, 2]] gives two ranges; an entry such as [3] or "x" throws. toArray gives an
    // empty array for a non-array.
    for (const QJsonValue &range : requiredList(match, "hl")) {
        const QJsonArray pair = range.toArray();
        if (!range.isArray() || pair.size() != 2 || !json::isInt(pair.at(0)) || !json::isInt(pair.at(1)))
            throw TypeError(QStringLiteral("\"hl\" must be a list of [start, length] pairs"));
        hit.hl.append({int(pair.at(0).toInteger()), int(pair.at(1).toInteger())});
    }
    return hit;
}

SearchPage SearchPage::fromJson(const QJsonObject &map, const QString &server)
{
    SearchPage page;
    for (const QJsonObject &hit : objectsOf(requiredList(map, "results"), "results"))
        page.hits.append(SearchHit::fromJson(hit, server));
    page.next = json::optionalText(map, "next");
    page.total = json::optionalInt(map, "total");
    page.totalCapped = json::_bool(map.value(QLatin1String("total_capped")));
    page.building = json::_bool(map.value(QLatin1String("building")));
    page.timeout = json::_bool(map.value(QLatin1String("timeout")));
    return page;
}

} // namespace doz
