/*
 * Turns loosely typed JSON replies into checked values and builds request paths from text. The
 * strict readers throw a TypeError naming the key, through missing(), while lenientObjects() drops
 * what it cannot use, so the choice of reader decides whether a malformed reply fails the call.
 * The path helpers refuse dot segments before any text joins a path.
 */
#include "api/api_parse.h"

#include <stdexcept>

namespace doz::endpoint {

namespace {
TypeError missing(const char *key, const char *kind)
{
    return TypeError(QStringLiteral("\"%1\" must be %2").arg(QLatin1StringView(key), QLatin1StringView(kind)));
}
} // namespace

QJsonObject requiredObject(const QJsonObject &reply, const char *key)
{
    const QJsonValue value = json::at(reply, key);
    if (!value.isObject())
        throw missing(key, "an object");
    return value.toObject();
}

QJsonArray requiredList(const QJsonObject &reply, const char *key)
{
    const QJsonValue value = json::at(reply, key);
    if (!value.isArray())
        throw missing(key, "a list");
    return value.toArray();
}

QList<QJsonObject> objectsOf(const QJsonArray &list, const char *key)
{
    QList<QJsonObject> out;
    out.reserve(list.size());
    for (const QJsonValue &element : list) {
        // One element of another kind fails the whole list, so a caller never gets a shortened
        // result.
        if (!element.isObject())
            throw missing(key, "a list of objects");
        out.append(element.toObject());
    }
    return out;
}

QList<QJsonObject> lenientObjects(const QJsonValue &value)
{
    QList<QJsonObject> out;
    if (!value.isArray())
        return out;
    for (const QJsonValue &element : value.toArray()) {
        if (element.isObject())
            out.append(element.toObject());
    }
    return out;
}

QList<QJsonObject> optionalObjects(const QJsonObject &reply, const char *key)
{
    const QJsonValue value = json::at(reply, key);
    // Only absence is excused here: a value that is present must be a list, and objectsOf() then
    // checks its elements.
    if (value.isUndefined())
        return {};
    if (!value.isArray())
        throw missing(key, "a list");
    return objectsOf(value.toArray(), key);
}

qint64 truncatedCount(const QJsonObject &reply, const char *key)
{
    const QJsonValue value = json::at(reply, key);
    if (value.isUndefined())
        return 0;
    if (!value.isDouble())
        throw missing(key, "a number");
    return json::_int(value);
}

QJsonArray idArray(const QList<qint64> &ids)
{
    QJsonArray out;
    for (qint64 id : ids)
        out.append(id);
    return out;
}

bool isDotSegment(const QString &text)
{
    return text == QLatin1String(".") || text == QLatin1String("..");
}

QString pathText(const QString &text)
{
    if (isDotSegment(text))
        throw std::invalid_argument("a path segment may not be \".\" or \"..\"");
    return text;
}

ApiPath withSegments(ApiPath base, const QStringList &segments)
{
    // The literal "/" is added verbatim while the QString overload encodes, so "a/b" becomes
    // "/a%2Fb" and stays one segment. A dot segment throws midway, but base is a by-value copy and
    // the caller's path is untouched.
    for (const QString &segment : segments)
        base = base + "/" + pathText(segment);
    return base;
}

} // namespace doz::endpoint
