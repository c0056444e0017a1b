#pragma once

#include "models/json_read.h"
#include "support/print_qstring.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace doz::test {

// A JSON object written as text in a test, read as the app reads what it receives.
inline QJsonObject obj(const char *text)
{
    const std::optional<QJsonValue> value = json::parse(QByteArray(text));
    EXPECT_TRUE(value && value->isObject()) << text;
    return value ? value->toObject() : QJsonObject();
}

inline QJsonValue val(const char *text)
{
    const QJsonObject wrapper = obj((QByteArray("{\"v\":") + text + "}").constData());
    return wrapper.value(QLatin1StringView("v"));
}

inline QSet<QString> keysOf(const QJsonObject &o)
{
    const QStringList keys = o.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

inline QSet<QString> keySet(std::initializer_list<const char *> keys)
{
    QSet<QString> out;
    for (const char *k : keys)
        out.insert(QString::fromLatin1(k));
    return out;
}

} // namespace doz::test
