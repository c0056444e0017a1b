/*
 * Sends the share-link requests as coroutines, turns the replies into typed values, and tells the
 * program about them through one ShareStreams object per Api. Creating and updating go through
 * shareWrite(), which announces the request while it runs; after a successful create, update or
 * turn-off, changed is emitted. Announcements reach only a ShareStreams that already exists, so a
 * listener has to get it from shareStreams() beforehand. The Api is held by reference and must
 * live until the coroutines end.
 */
#include "share/share_client.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaMethod>

#include <cmath>

#include <memory>

namespace doz {

// The Api is the parent, so the streams die with it and existingShareStreams() can find them among
// its children.
ShareStreams::ShareStreams(Api *api) : QObject(api)
{
    setObjectName(QStringLiteral("share-streams"));
}

bool ShareStreams::writesListened() const
{
    // isSignalConnected() is protected in QObject, hence this wrapper for callers outside the
    // class.
    return isSignalConnected(QMetaMethod::fromSignal(&ShareStreams::writeRequested));
}

// Null until shareStreams() has been called for this Api; the requests here use it so that they do
// not create streams no one listens to.
ShareStreams *existingShareStreams(Api &api)
{
    return api.findChild<ShareStreams *>(QString(), Qt::FindDirectChildrenOnly);
}

ShareStreams *shareStreams(Api &api)
{
    if (ShareStreams *streams = existingShareStreams(api))
        return streams;
    // A child must be created on its parent's thread, so the first call belongs on the Api's
    // thread.
    return new ShareStreams(&api);
}

namespace {

QString shareDecimal(qint64 id)
{
    return QString::number(id);
}

// A request already on its way, as a completion many may wait for, and its reply once it ends.
struct StartedShareRequest {
    Pending completion;
    // Shared with the coroutine that fills it; an empty object until the completion ends
    // successfully.
    std::shared_ptr<QJsonObject> reply;
};

StartedShareRequest startShareRequest(Api &api, QByteArray method, QStringList subPath, std::optional<QJsonObject> body)
{
    auto reply = std::make_shared<QJsonObject>();
    auto request = api.shareSend(std::move(method), std::move(subPath), std::move(body));
    // The lambda captures nothing: captures would die with the temporary lambda while the
    // coroutine is still suspended, whereas parameters are kept in its frame. The shared pointer
    // lets it store the reply even when the starter is gone.
    auto keep = [](QCoro::Task<QJsonObject> task, std::shared_ptr<QJsonObject> into) -> QCoro::Task<> {
        *into = co_await std::move(task);
    }(std::move(request), reply);
    return {Pending::of(std::move(keep)), reply};
}

// Create and update: the request is told to whoever listens for writes as it starts.
QCoro::Task<QJsonObject> shareWrite(Api &api, QByteArray method, QStringList subPath, QJsonObject body)
{
    StartedShareRequest request = startShareRequest(api, std::move(method), std::move(subPath), std::move(body));
    // Sent before the wait, so a listener can wait for a write that is still under way.
    if (ShareStreams *streams = existingShareStreams(api); streams && streams->writesListened())
        emit streams->writeRequested(request.completion);
    auto waiting = request.completion.wait();
    co_await std::move(waiting);
    // Moving the reply out is fine because listeners were given only the completion, not the
    // reply.
    co_return std::move(*request.reply);
}

ShareLink shareLinkOf(const QJsonObject &reply)
{
    const QJsonValue link = reply.value(QLatin1String("link"));
    if (!link.isObject())
        throw TypeError(QStringLiteral("\"link\" is not an object"));
    return ShareLink::fromJson(link.toObject());
}

// Called only after the request has succeeded, so a failed one announces nothing.
void announceShareChange(Api &api)
{
    if (ShareStreams *streams = existingShareStreams(api))
        emit streams->changed();
}

// Reads a number that may have been written with a fraction: 12.7 gives 12 and -3.9 gives -3.
// Anything but a number, a missing key included, throws TypeError.
qint64 shareWholeNumber(const QJsonObject &map, const char *key)
{
    const QJsonValue v = json::at(map, key);
    if (!v.isDouble())
        throw TypeError(QStringLiteral("\"%1\" is not a number").arg(QLatin1StringView(key)));
    if (json::isInt(v))
        return v.toInteger();
    // A fraction is truncated; one outside 64 bits is refused rather than wrapped.
    const double d = std::trunc(json::number(v));
    // The bounds differ because 2^63 is one more than the largest qint64, while -2^63 still fits.
    // The test must come before the cast, which is undefined for a value out of range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        throw TypeError(QStringLiteral("\"%1\" is out of range").arg(QLatin1StringView(key)));
    return static_cast<qint64>(d);
}

} // namespace

QCoro::Task<ShareLinksPage> shareLinks(Api &api, ShareTab tab, std::optional<qint64> before)
{
    Query query{{QStringLiteral("tab"), tab == ShareTab::active ? QStringLiteral("active") : QStringLiteral("ended")}};
    if (before)
        query.append({QStringLiteral("before"), shareDecimal(*before)});
    auto asking = api.shareGet({}, query);
    const QJsonObject reply = co_await std::move(asking);
    const QJsonValue links = reply.value(QLatin1String("links"));
    // A reply without the list fails as a whole, while an unreadable row inside the list is
    // skipped.
    if (!links.isArray())
        throw TypeError(QStringLiteral("\"links\" is not a list"));
    ShareLinksPage page;
    for (const QJsonValue &item : links.toArray()) {
        if (!item.isObject())
            continue;
        try {
            page.links.append(ShareLink::fromJson(item.toObject()));
        } catch (const TypeError &) {
            // One bad row does not hide the others.
        }
    }
    // Taken from the reply and not from the number of links kept, so a page whose rows were all
    // skipped can be empty and still have more after it.
    page.more = json::_bool(reply.value(QLatin1String("more")));
    co_return page;
}

// Stricter than shareLinks(): one malformed entry fails the whole call, since a dropped entry
// would make a shared file look unshared. Entries with the same bot and file fall together in the
// set.
QCoro::Task<QSet<SharedFile>> sharedFiles(Api &api)
{
    auto asking = api.shareGet({QStringLiteral("files")});
    const QJsonObject reply = co_await std::move(asking);
    const QJsonValue files = reply.value(QLatin1String("files"));
    if (!files.isArray())
        throw TypeError(QStringLiteral("\"files\" is not a list"));
    QSet<SharedFile> out;
    for (const QJsonValue &item : files.toArray()) {
        if (!item.isObject())
            throw TypeError(QStringLiteral("a shared file is not an object"));
        const QJsonObject file = item.toObject();
        const QJsonValue fileId = file.value(QLatin1String("file_id"));
        if (!fileId.isString())
            throw TypeError(QStringLiteral("\"file_id\" is not a text"));
        out.insert({shareWholeNumber(file, "bot_id"), fileId.toString()});
    }
    co_return out;
}

QCoro::Task<std::optional<ShareLink>> shareLinkFor(Api &api, qint64 botId, QString fileId, bool album)
{
    const Query query{{QStringLiteral("bot_id"), shareDecimal(botId)},
                      {QStringLiteral("file_id"), fileId},
                      {QStringLiteral("album"), album ? QStringLiteral("1") : QStringLiteral("0")}};
    QJsonObject reply;
    try {
        auto asking = api.shareGet({QStringLiteral("for")}, query);
        reply = co_await std::move(asking);
    } catch (const ApiException &e) {
        // Only this pair of status and code means that the file has no link. Another 404 is an
        // error like the rest and goes on to the caller.
        if (e.status == 404 && e.code == QLatin1String("no_link"))
            co_return std::nullopt;
        throw;
    }
    co_return shareLinkOf(reply);
}

QCoro::Task<std::pair<qint64, qint64>> shareLinkWhere(Api &api, qint64 linkId)
{
    auto asking = api.shareGet({shareDecimal(linkId), QStringLiteral("where")});
    const QJsonObject reply = co_await std::move(asking);
    // The bot comes first, then the message; both are plain integers, so the compiler would not
    // notice a swap.
    co_return std::pair{shareWholeNumber(reply, "bot_id"), shareWholeNumber(reply, "message_id")};
}

QCoro::Task<CreatedShareLink> createShareLink(Api &api, qint64 botId, QString fileId, bool album,
                                              std::optional<QString> password, std::optional<int> expiresDays)
{
    // All five keys are sent each time; a missing password or expiry goes out as JSON null, which
    // is what a default QJsonValue holds.
    const QJsonObject body{{QStringLiteral("bot_id"), botId},
                           {QStringLiteral("file_id"), fileId},
                           {QStringLiteral("album"), album},
                           {QStringLiteral("password"), password ? QJsonValue(*password) : QJsonValue()},
                           {QStringLiteral("expires_days"), expiresDays ? QJsonValue(*expiresDays) : QJsonValue()}};
    auto writing = shareWrite(api, "POST", {}, body);
    const QJsonObject reply = co_await std::move(writing);
    // The link is read before the announcement, so a reply without a readable link throws first. A
    // link that existed already is announced like a new one.
    CreatedShareLink made{shareLinkOf(reply), json::_bool(reply.value(QLatin1String("existing")))};
    announceShareChange(api);
    co_return made;
}

QCoro::Task<ShareLink> updateShareLink(Api &api, qint64 linkId, ShareLinkUpdate update)
{
    // Each field is an optional inside an optional. With the outer one empty the key is left out;
    // with only the inner one empty it is sent as null. So an expiresDays holding nullopt gives
    // "expires_days": null, one holding 7 gives 7, and an update with neither field set still
    // sends an empty object.
    QJsonObject body;
    if (update.password)
        body.insert(QStringLiteral("password"), *update.password ? QJsonValue(**update.password) : QJsonValue());
    if (update.expiresDays)
        body.insert(QStringLiteral("expires_days"),
                    *update.expiresDays ? QJsonValue(**update.expiresDays) : QJsonValue());
    auto writing = shareWrite(api, "PATCH", {shareDecimal(linkId)}, body);
    const QJsonObject reply = co_await std::move(writing);
    ShareLink link = shareLinkOf(reply);
    announceShareChange(api);
    co_return link;
}

QCoro::Task<> turnOffShareLink(Api &api, qint64 linkId)
{
    // Goes to the Api directly and not through shareWrite(), so writeRequested is not emitted for
    // it. The reply is not read.
    auto asking = api.shareSend("DELETE", {shareDecimal(linkId)});
    co_await std::move(asking);
    announceShareChange(api);
}

QCoro::Task<> shareLinkSeen(Api &api, qint64 linkId)
{
    StartedShareRequest request = startShareRequest(api, "POST", {shareDecimal(linkId), QStringLiteral("seen")},
                                                    std::nullopt);
    // The listener gets the link's id and the running request, before its outcome is known. Unlike
    // the writes above, this request does not emit changed when it ends.
    if (ShareStreams *streams = existingShareStreams(api))
        emit streams->seenRequested(linkId, request.completion);
    auto waiting = request.completion.wait();
    co_await std::move(waiting);
}

} // namespace doz
