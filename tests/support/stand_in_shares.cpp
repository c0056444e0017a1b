/*
 * Plays the share link endpoints over the in-memory links list. The routes share one handler, so
 * answer() tells them apart by the rest of the path and the method, after a rate limit check that
 * comes before everything else. Ending a link only changes its status, which moves it from the
 * active tab to the ended one; the entry stays in the list. Requests push no live frame: a test
 * calls changedFrame() or alertFrame() for that. The handler captures this, so the object must
 * outlive its routes.
 */
#include "support/stand_in_shares.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <tuple>

namespace doz::test {

namespace {

// The one 404 for an id that is unknown or not a number and for a file without a link.
Reply noLink()
{
    return Reply::json(404, QJsonObject{{"error", "Không có liên kết."}, {"code", "no_link"}});
}

} // namespace

StandInShares::StandInShares(StandIn &server) : _server(server)
{
    const auto serve = [this](const RecordedRequest &request) { return answer(request); };
    // Kept so that holdList() can install the list route again with the same handler.
    _serve = serve;
    server.replace("GET", "/api/v1/share-links").handle(serve);
    server.replace("POST", "/api/v1/share-links").handle(serve);
    server.replace("GET", "/api/v1/share-links/files").handle(serve);
    server.replace("GET", "/api/v1/share-links/for").handle(serve);
    // The pattern takes any single segment as the id, so "abc" also reaches answer() and gets the
    // no_link reply there.
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/share-links/[^/]+/where$"))).handle(serve);
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/share-links/[^/]+/seen$"))).handle(serve);
    server.onMatch("PATCH", QRegularExpression(QStringLiteral("^/api/v1/share-links/[^/]+$"))).handle(serve);
    server.onMatch("DELETE", QRegularExpression(QStringLiteral("^/api/v1/share-links/[^/]+$"))).handle(serve);
}

QJsonObject StandInShares::linkJson(const Link &link)
{
    // Values that are not set go out as JSON null, and the password only as a yes or no. An
    // explicit off reason wins over the one implied by the "expired" status. Expiry counts from
    // creation, even when a later PATCH sets it: 7 days give created_at + 604800.
    return QJsonObject{
        {"id", link.id},
        {"url", QStringLiteral("https://doz.chat/s/%1").arg(link.id)},
        {"kind", link.album ? "album" : "file"},
        {"title", link.title.isEmpty() ? link.file : link.title},
        {"off_reason", !link.offReason.isEmpty()                 ? QJsonValue(link.offReason)
                       : link.status == QLatin1String("expired") ? QJsonValue("expired")
                                                                 : QJsonValue()},
        {"alert", link.alert.isEmpty() ? QJsonValue() : QJsonValue(link.alert)},
        {"bot_id", link.chat},
        {"views", link.views},
        {"downloads", link.downloads},
        {"file_id", link.file},
        {"thumb", false},
        {"protected", link.password.has_value()},
        {"status", link.status},
        {"expires_at", link.expiresDays ? QJsonValue(link.createdAt + *link.expiresDays * 86400LL) : QJsonValue()},
        {"created_at", link.createdAt}};
}

void StandInShares::changedFrame()
{
    _server.ws().broadcast(QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "share_links_changed"}}).toJson()));
}

void StandInShares::alertFrame(qint64 linkId, const QString &alert)
{
    // The alert is stored before the frame goes out, so a client that reloads on the frame finds
    // it in the list. The frame is sent even if no link has this id.
    for (Link &link : links) {
        if (link.id == linkId)
            link.alert = alert;
    }
    _server.ws().broadcast(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "share_alert"}, {"link_id", linkId}, {"alert", alert}}).toJson()));
}

// The pointer leads into links, so it must not be kept across an append, which may move the
// elements.
StandInShares::Link *StandInShares::find(qint64 id)
{
    for (Link &link : links) {
        if (link.id == id)
            return &link;
    }
    return nullptr;
}

Reply StandInShares::answer(const RecordedRequest &request)
{
    if (limited)
        return Reply::json(429, QJsonObject{{"error", "Too many requests"}, {"code", "rate_limited"}});
    const QString base = QStringLiteral("/api/v1/share-links");
    // What follows the base decides the route: "/api/v1/share-links" leaves nothing,
    // "/api/v1/share-links/1003/where" leaves "1003" and "where".
    const QStringList rest = request.path.mid(base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (rest.isEmpty())
        return request.method == "POST" ? create(request) : list(request);
    // The words "files" and "for" are tested before the id is parsed, since they stand in the same
    // place as an id.
    if (rest == QStringList{QStringLiteral("files")})
        return files();
    if (rest.size() == 2 && rest[1] == QLatin1String("where")) {
        for (const Link &link : std::as_const(links)) {
            if (QString::number(link.id) == rest[0])
                return Reply::json(200, QJsonObject{{"bot_id", link.chat}, {"message_id", link.message}});
        }
        return noLink();
    }
    if (rest == QStringList{QStringLiteral("for")}) {
        const qint64 chat = request.queryItem(QStringLiteral("bot_id")).toLongLong();
        const QString file = request.queryItem(QStringLiteral("file_id"));
        const bool album = request.queryItem(QStringLiteral("album")) == QLatin1String("1");
        // The running link of the file, else its newest ended one.
        const Link *found = nullptr;
        for (const Link &link : std::as_const(links)) {
            if (link.chat != chat || link.file != file || link.album != album)
                continue;
            const bool running = link.status == QLatin1String("active");
            // With 4 ended, 5 active and 8 ended, 4 is taken first, 5 replaces it because it is
            // running, and 8 is passed over although its id is higher. Between two links in the
            // same state the higher id wins.
            if (!found || (running && found->status != QLatin1String("active"))
                || (running == (found->status == QLatin1String("active")) && link.id > found->id))
                found = &link;
        }
        return found ? Reply::json(200, QJsonObject{{"link", linkJson(*found)}}) : noLink();
    }
    bool number = false;
    const qint64 id = rest[0].toLongLong(&number);
    // change() relies on this check: it looks the link up again and dereferences the result
    // without a test.
    if (!number || !find(id))
        return noLink();
    return change(id, request);
}

// Swaps the GET route of the list alone; creating links and the routes below it go on answering
// while the list stalls.
void StandInShares::holdList(bool hold)
{
    if (hold)
        _server.replace("GET", "/api/v1/share-links").handle(_serve, Fault::StallBeforeHeaders);
    else
        _server.replace("GET", "/api/v1/share-links").handle(_serve);
}

// Appends 57 links with ids 1001 to 1057. Everything is derived from the index, so two runs with
// the same clock value give the same list.
void StandInShares::seedDemo(qint64 chat, qint64 nowSeconds)
{
    static const char *const kNames[] = {"bao-cao-quy.pdf", "anh-hop-nhom.jpg", "clip-demo.mp4", "ke-hoach.docx",
                                         "so-do.png",       "ghi-am.m4a",       "bang-gia.xlsx", "man-hinh.webp",
                                         "huong-dan.mov",   "ghi-chu.txt"};
    qint64 id = 1000;
    for (int i = 0; i < 57; ++i) {
        const bool ended = i % 5 == 2 || i == 56; // 12 of the 57
        Link link;
        link.id = ++id;
        link.chat = chat;
        link.file = QStringLiteral("demo-share-%1").arg(i);
        link.album = i % 11 == 4;
        // Albums claim 3 to 6 files. Other names get the index before the extension to keep them
        // apart: index 11 becomes "anh-hop-nhom-11.jpg".
        link.title = link.album
                         ? QStringLiteral("Album · %1 tệp").arg(3 + i % 4)
                         : QString::fromLatin1(kNames[i % 10]).replace(QLatin1Char('.'), QStringLiteral("-%1.").arg(i));
        // Links are nine hours apart, the newest made nine hours before nowSeconds, so a higher id
        // is also a later link.
        link.createdAt = nowSeconds - qint64(57 - i) * 9 * 3600;
        link.views = (i * 7) % 40;
        link.downloads = (i * 3) % 12;
        if (i % 3 == 0)
            link.password = QStringLiteral("demo");
        if (i % 4 != 1)
            link.expiresDays = 1 + i % 30;
        link.status = QStringLiteral("active");
        if (ended) {
            static const char *const kEnds[] = {"", "banned", "gone", "expired", "account_locked", "admin"};
            // The ended indexes 2, 7, … 52 and 56 walk through the six entries twice, giving two
            // "expired" links and ten "off" ones. The empty entry stands for a link that is off
            // without a reason, which linkJson() reports as null.
            const QString why = QString::fromLatin1(kEnds[(i / 5) % 6]);
            link.status = why == QLatin1String("expired") ? QStringLiteral("expired") : QStringLiteral("off");
            link.offReason = why;
        }
        // Indexes 54 and 50 are both active links, so these alerts appear in the active tab.
        if (i == 54)
            link.alert = QStringLiteral("daily_cap");
        if (i == 50)
            link.alert = QStringLiteral("password_lock");
        links.append(link);
    }
}

Reply StandInShares::list(const RecordedRequest &request) const
{
    if (listStatus != 0)
        return Reply::json(listStatus, QJsonObject{{"error", listCode}, {"code", listCode}});
    const bool active = request.queryItem(QStringLiteral("tab")) != QLatin1String("ended");
    // Presence is checked apart from the value: a missing "before" parses as 0, and taken as a
    // bound it would shut out all the positive ids.
    const bool paged = request.hasQuery(QStringLiteral("before"));
    const qint64 before = request.queryItem(QStringLiteral("before")).toLongLong();
    QList<const Link *> rows;
    QSet<qint64> seen;
    for (const Link &link : links) {
        // The bound is exclusive, so a client passes the last id it got. An id that occurs twice
        // is listed once, by its first entry.
        if ((link.status == QLatin1String("active")) != active || (paged && link.id >= before)
            || seen.contains(link.id))
            continue;
        seen.insert(link.id);
        rows.append(&link);
    }
    std::sort(rows.begin(), rows.end(), [](const Link *a, const Link *b) { return a->id > b->id; });
    QJsonArray out;
    for (qsizetype i = 0; i < rows.size() && i < pageSize; ++i)
        out.append(linkJson(*rows[i]));
    // "more" looks at the rows left after the bound. With 45 active links and a pageSize of 20 the
    // pages hold 20, 20 and 5, and only the last says false.
    return Reply::json(200, QJsonObject{{"links", out}, {"more", rows.size() > pageSize}});
}

Reply StandInShares::files() const
{
    QJsonArray out;
    // Keyed by chat and file without the album flag, so a file shared both alone and as an album
    // is named once.
    QSet<QPair<qint64, QString>> seen;
    for (const Link &link : links) {
        if (link.status != QLatin1String("active") || seen.contains({link.chat, link.file}))
            continue;
        seen.insert({link.chat, link.file});
        out.append(QJsonObject{{"bot_id", link.chat}, {"file_id", link.file}});
    }
    return Reply::json(200, QJsonObject{{"files", out}});
}

Reply StandInShares::create(const RecordedRequest &request)
{
    // The ban comes before the search for a running link, so a banned caller is not handed an
    // existing one either.
    if (banned)
        return Reply::json(403, QJsonObject{{"error", "banned"}, {"code", "share_banned"}});
    const QJsonObject body = request.json().toObject();
    const qint64 chat = body.value("bot_id").toInteger();
    const QString file = body.value("file_id").toString();
    const bool album = body.value("album").toBool();
    // A running link for the same chat, file and album flag is returned as it is; the password and
    // expiry in the request are then ignored.
    for (const Link &link : std::as_const(links)) {
        if (link.chat == chat && link.file == file && link.album == album && link.status == QLatin1String("active"))
            return Reply::json(200, QJsonObject{{"link", linkJson(link)}, {"existing", true}});
    }
    Link made;
    // Takes the highest id rather than the last entry's, so the new id stays unique whatever order
    // the links are in.
    for (const Link &link : std::as_const(links))
        made.id = std::max(made.id, link.id);
    made.id += 1;
    made.chat = chat;
    made.file = file;
    made.album = album;
    // Both callbacks are optional; without them the title, message and creation time keep the
    // defaults of Link.
    if (fileOf)
        std::tie(made.title, made.message) = fileOf(chat, file);
    if (nowSeconds)
        made.createdAt = nowSeconds();
    // Only a JSON string sets a password and only a number an expiry; null or a missing key leaves
    // the link without one.
    if (body.value("password").isString())
        made.password = body.value("password").toString();
    if (body.value("expires_days").isDouble())
        made.expiresDays = body.value("expires_days").toInt();
    links.append(made);
    return Reply::json(200, QJsonObject{{"link", linkJson(made)}, {"existing", false}});
}

// Expects an id that answer() has found. POST can only mean "seen" here, as a POST on the bare
// path went to create(). Marking seen and switching off come before the ban check, so a banned
// caller can still do both and is refused only the edit.
Reply StandInShares::change(qint64 id, const RecordedRequest &request)
{
    if (request.method == "POST") { // seen
        for (Link &link : links) {
            if (link.id == id)
                link.alert.clear();
        }
        return Reply::json(200, QJsonObject{});
    }
    if (request.method == "DELETE") {
        for (Link &link : links) {
            if (link.id == id)
                link.status = QStringLiteral("off");
        }
        return Reply::json(200, QJsonObject{});
    }
    if (banned)
        return Reply::json(403, QJsonObject{{"error", "banned"}, {"code", "share_banned"}});
    const QJsonObject body = request.json().toObject();
    for (Link &link : links) {
        if (link.id != id)
            continue;
        // An absent key keeps the old value, a string replaces it, and null or another type clears
        // it: {"password": null} opens the link and leaves its expiry alone. The expiry below
        // follows the same pattern with numbers.
        if (body.contains("password"))
            link.password = body.value("password").isString() ? std::optional(body.value("password").toString())
                                                              : std::nullopt;
        if (body.contains("expires_days"))
            link.expiresDays = body.value("expires_days").isDouble() ? std::optional(body.value("expires_days").toInt())
                                                                     : std::nullopt;
    }
    return Reply::json(200, QJsonObject{{"link", linkJson(*find(id))}});
}

} // namespace doz::test
