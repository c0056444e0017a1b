#include "support/stand_in_routes.h"

namespace doz::test {

void addRoutes(StandIn &server, const QList<RouteSpec> &routes)
{
    for (const RouteSpec &route : routes)
        server.on(route.method, route.path).json(route.status, route.body, route.headers);
}

QString queryText(const RecordedRequest &request)
{
    QStringList items;
    for (const auto &[key, value] : request.query)
        items.append(key + QLatin1Char('=') + value);
    return items.join(QLatin1Char('&'));
}

} // namespace doz::test
