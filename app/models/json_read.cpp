#include "models/json_read.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace doz {

TypeError::TypeError(QString reason) : m_reason(std::move(reason)), m_utf8(m_reason.toUtf8()) {}

namespace json {

namespace {
[[noreturn]] void fail(const char *key, const char *expected)
{
    throw TypeError(QStringLiteral("\"%1\" is not %2").arg(QLatin1StringView(key), QLatin1StringView(expected)));
}
} // namespace

bool isInt(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    // Whole values that fit are held as 64-bit integers by Qt, so this test is the same as
    // asking for the stored kind, without making a variant.
    const double d = v.toDouble();
    return d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

qint64 _int(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    if (isInt(v))
        return v.toInteger();
    const double d = v.toDouble();
    // Outside this range the cast would be undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return 0;
    return static_cast<qint64>(std::trunc(d));
}

qint64 strictInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

qint64 defaultedInt(const QJsonObject &o, const char *key, qint64 fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

std::optional<qint64> optionalInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

QString strictText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

QString defaultedText(const QJsonObject &o, const char *key, const QString &fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

std::optional<QString> optionalText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

bool defaultedBool(const QJsonObject &o, const char *key, bool fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isBool())
        fail(key, "a boolean");
    return v.toBool();
}

QString tolerantText(const QJsonValue &v, const QString &fallback)
{
    return v.isString() ? v.toString() : fallback;
}

std::optional<QString> textOrNone(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> intOrNone(const QJsonValue &v)
{
    if (!isInt(v))
        return std::nullopt;
    return v.toInteger();
}

Timestamp timeFromMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

std::optional<Timestamp> timeFromSeconds(qint64 seconds)
{
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return std::nullopt;
    return timeFromMs(seconds * 1000);
}

std::optional<qint64> msFromSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    const double ms = std::round(seconds * 1000.0);
    if (ms > double(kMaxMillis) || ms < -double(kMaxMillis))
        return std::nullopt;
    return static_cast<qint64>(ms);
}

std::optional<Timestamp> timeFromNumber(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    if (isInt(v))
        return timeFromSeconds(v.toInteger());
    const auto ms = msFromSeconds(v.toDouble());
    if (!ms)
        return std::nullopt;
    return timeFromMs(*ms);
}

qint64 wholeSeconds(const Timestamp &t)
{
    return t.toMSecsSinceEpoch() / 1000;
}

std::optional<QJsonValue> parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::IllegalUTF8String)
        doc = QJsonDocument::fromJson(QString::fromUtf8(bytes).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (doc.isObject())
        return QJsonValue(doc.object());
    if (doc.isArray())
        return QJsonValue(doc.array());
    return std::nullopt;
}

qsizetype codePoints(const QString &s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

QString leftCodePoints(const QString &s, qsizetype n)
{
    qsizetype i = 0;
    for (qsizetype taken = 0; i < s.size() && taken < n; ++taken) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
    }
    return s.left(i);
}

} // namespace json
} // namespace doz
