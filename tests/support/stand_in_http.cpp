/*
 * Builds the answers that tests script and looks up values in the requests they get back. A Route
 * gathers steps, each a handler with a fault and a byte count, through chained calls that end in
 * add(); a fixed Reply is simply wrapped in a handler that returns it. For a request, next() picks
 * the step, whose handler makes the Reply and whose fault tells the connection how to deliver it,
 * so nothing here touches a socket.
 */
#include "support/stand_in_http.h"

#include "support/stand_in_wire.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace doz::test {

// ---- plain records ----

QByteArray Headers::value(const QByteArray &name) const
{
    for (const auto &h : items)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QList<QByteArray> Headers::values(const QByteArray &name) const
{
    QList<QByteArray> out;
    for (const auto &h : items)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            out.append(h.second);
    return out;
}

bool Headers::has(const QByteArray &name) const
{
    return std::any_of(items.begin(), items.end(),
                       [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

bool RecordedRequest::hasQuery(const QString &name) const
{
    return std::any_of(query.begin(), query.end(), [&](const auto &item) { return item.first == name; });
}

QString RecordedRequest::queryItem(const QString &name) const
{
    return firstItem(query, name);
}

QJsonValue RecordedRequest::json() const
{
    // Wrapping lets a bare scalar body parse too.
    QJsonParseError error{};
    // A body of 42 becomes [42] and yields 42. An empty body gives an empty array and "1,2" gives
    // two elements; the size test turns both into undefined.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

// The pointer leads into this request's own list, so it holds only while the request lives and its
// parts stay unchanged.
const MultipartPart *RecordedRequest::part(const QString &name) const
{
    for (const auto &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

Reply Reply::json(int status, const QJsonValue &value, const HeaderList &headers)
{
    Reply reply{status, {{"Content-Type", "application/json; charset=utf-8"}}, {}};
    if (value.isObject())
        reply.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        reply.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else {
        // QJsonDocument takes only an object or an array at the top, so a scalar is written inside
        // an array and the brackets are cut off: [true] becomes true.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        reply.body = wrapped.mid(1, wrapped.size() - 2);
    }
    reply.headers += headers;
    return reply;
}

Reply Reply::raw(int status, const QByteArray &body, const QByteArray &contentType, const HeaderList &headers)
{
    Reply reply{status, {}, body};
    if (!contentType.isEmpty())
        reply.headers.append({"Content-Type", contentType});
    reply.headers += headers;
    return reply;
}

Reply Reply::html404()
{
    return raw(404,
               "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
               "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n",
               "text/html; charset=utf-8");
}

Reply &Reply::header(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

// ---- routes ----

Route &Route::add(Step step)
{
    _steps.push_back(std::move(step));
    return *this;
}

// The script must hold at least one step. With three steps, successive calls use indexes 0, 1, 2,
// 2: the hit count keeps growing while min() holds the index at the last step. The reference
// points into _steps, so a later add() can invalidate it.
const Route::Step &Route::next()
{
    const size_t index = std::min<size_t>(size_t(_hits), _steps.size() - 1);
    ++_hits;
    return _steps[index];
}

Route &Route::json(int status, const QJsonValue &value, const HeaderList &headers)
{
    return reply(Reply::json(status, value, headers));
}

Route &Route::raw(int status, const QByteArray &body, const QByteArray &contentType, const HeaderList &headers)
{
    return reply(Reply::raw(status, body, contentType, headers));
}

// The handler keeps its own copy of the reply, but a stream in it stays shared, because copying a
// Reply copies only the pointer to it.
Route &Route::reply(const Reply &reply)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::None, 0});
}

Route &Route::handle(Handler handler)
{
    return add({std::move(handler), Fault::None, 0});
}

Route &Route::handle(Handler handler, Fault fault, int bytes)
{
    return add({std::move(handler), fault, bytes});
}

Route &Route::notJson(int status)
{
    return raw(status, "upstream said: <b>oops</b>", "text/plain; charset=utf-8");
}

Route &Route::html404()
{
    return reply(Reply::html404());
}

Route &Route::stall(const Reply &after)
{
    return add({[after](const RecordedRequest &) { return after; }, Fault::StallBeforeHeaders, 0});
}

Route &Route::stallMidBody(const Reply &reply, int bytesBeforeStall)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::StallMidBody, bytesBeforeStall});
}

Route &Route::dropMidBody(const Reply &reply, int bytesBeforeDrop)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::DropMidBody, bytesBeforeDrop});
}

Route &Route::reset()
{
    // The handler still runs for a reset, but respond() drops the connection before it looks at
    // this empty Reply.
    return add({[](const RecordedRequest &) { return Reply{}; }, Fault::Reset, 0});
}

} // namespace doz::test
