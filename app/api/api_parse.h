#pragma once

// Small readers shared by the endpoint sources: required reply keys fail with TypeError.

#include "models/json_read.h"
#include "api/api_path.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace doz::endpoint {

// The value of key, which must be an object.
QJsonObject requiredObject(const QJsonObject &reply, const char *key);
// The value of key, which must be a list.
QJsonArray requiredList(const QJsonObject &reply, const char *key);
// The elements of a list, each of which must be an object.
QList<QJsonObject> objectsOf(const QJsonArray &list, const char *key);
// Every object of a value; anything but a list gives none, other elements are skipped.
QList<QJsonObject> lenientObjects(const QJsonValue &value);
// The list at key, absent counting as empty; each element must be an object.
QList<QJsonObject> optionalObjects(const QJsonObject &reply, const char *key);
// A number read as a count: absent gives 0, a fraction is truncated, anything else fails.
qint64 truncatedCount(const QJsonObject &reply, const char *key);

QJsonArray idArray(const QList<qint64> &ids);
// "." and "..": even percent-encoded, the URL layer reads them as steps up the path.
bool isDotSegment(const QString &text);
// The text as one path segment; throws std::invalid_argument for a dot segment.
QString pathText(const QString &text);
// The path with each segment appended after a "/", encoded on its own (pathText).
ApiPath withSegments(ApiPath base, const QStringList &segments);

} // namespace doz::endpoint
