/*
 * Turns one JSON link object of the server into a ShareLink. The readers differ in strictness:
 * shareInteger, shareText and shareInstant accept a missing or null key but throw TypeError on a
 * wrong type, while shareCount answers none for whatever it cannot use. So a malformed id, url or
 * time loses the whole link, and a malformed count or size only that field.
 */
#include "share/share_models.h"

#include "models/json_read.h"

#include <QJsonValue>

#include <cmath>

namespace doz {

namespace {

// 2^63, exact as a double; the largest qint64 is not and would round up to this value. Range
// checks therefore use >= at the top and < at the bottom, where -2^63 itself still fits. Casting a
// double outside that range is undefined.
constexpr double kShareTwo63 = 9223372036854775808.0;

[[noreturn]] void shareWrongType(const char *key, const char *expected)
{
    throw TypeError(QStringLiteral("\"%1\" is not %2").arg(QLatin1StringView(key), QLatin1StringView(expected)));
}

// A number truncated toward zero, or null as 0; a number outside 64 bits fails rather than wraps.
qint64 shareInteger(const QJsonObject &map, const char *key)
{
    const QJsonValue v = json::at(map, key);
    if (v.isUndefined() || v.isNull())
        return 0;
    if (!v.isDouble())
        shareWrongType(key, "a number");
    // Integers are read directly, because a double holds whole numbers exactly only up to 2^53.
    // Past here 3.9 gives 3 and -3.9 gives -3.
    if (json::isInt(v))
        return v.toInteger();
    const double d = std::trunc(json::number(v));
    if (!std::isfinite(d) || d >= kShareTwo63 || d < -kShareTwo63)
        shareWrongType(key, "a number in range");
    return static_cast<qint64>(d);
}

QString shareText(const QJsonObject &map, const char *key)
{
    const QJsonValue v = json::at(map, key);
    if (v.isUndefined() || v.isNull())
        return {};
    if (!v.isString())
        shareWrongType(key, "a text");
    return v.toString();
}

// Seconds since the epoch, possibly fractional, rounded to the nearest microsecond. The range is
// that of the records' timestamps, so the product cannot overflow.
std::optional<ShareInstant> shareInstant(const QJsonObject &map, const char *key)
{
    const QJsonValue v = json::at(map, key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        shareWrongType(key, "a number");
    const double seconds = json::number(v);
    if (!std::isfinite(seconds) || std::fabs(seconds) > double(json::kMaxSeconds))
        shareWrongType(key, "a time in range");
    if (json::isInt(v))
        return ShareInstant(std::chrono::microseconds(v.toInteger() * 1'000'000));
    // 1.5 s becomes 1500000 µs. A plain cast would lose a microsecond whenever the product lands
    // just below a whole number.
    return ShareInstant(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

// A count of at least 0, truncated; anything else (negative, too large, text, null) is none.
std::optional<qint64> shareCount(const QJsonObject &map, const char *key)
{
    const QJsonValue v = json::at(map, key);
    if (!v.isDouble())
        return std::nullopt;
    if (json::isInt(v))
        return v.toInteger() >= 0 ? std::optional(v.toInteger()) : std::nullopt;
    const double d = std::trunc(json::number(v));
    // The untruncated number is tested too: -0.5 truncates to -0.0, which is not below 0 and would
    // pass as a count of 0.
    if (!std::isfinite(d) || d < 0 || d >= kShareTwo63 || json::number(v) < 0)
        return std::nullopt;
    return static_cast<qint64>(d);
}

} // namespace

ShareStatus shareStatusFrom(const QString &shareText)
{
    if (shareText == QLatin1String("active"))
        return ShareStatus::active;
    if (shareText == QLatin1String("expired"))
        return ShareStatus::expired;
    return ShareStatus::off;
}

QDateTime shareDateTime(ShareInstant at)
{
    // Floor keeps instants before the epoch in order: -1 µs becomes -1 ms, where truncation would
    // give 0.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

ShareLink ShareLink::fromJson(const QJsonObject &map)
{
    ShareLink link;
    link.id = shareInteger(map, "id");
    link.url = shareText(map, "url");
    link.kind = shareText(map, "kind");
    link.title = shareText(map, "title");
    link.offReason = shareText(map, "off_reason");
    link.alert = shareText(map, "alert");
    link.botId = shareInteger(map, "bot_id");
    link.views = shareInteger(map, "views");
    link.downloads = shareInteger(map, "downloads");
    link.fileId = shareText(map, "file_id");
    link.thumb = json::_bool(json::at(map, "thumb"));
    link.isProtected = json::_bool(json::at(map, "protected"));
    link.status = shareStatusFrom(shareText(map, "status"));
    link.expiresAt = shareInstant(map, "expires_at");
    link.pausedUntil = shareInstant(map, "paused_until");
    link.lockedUntil = shareInstant(map, "locked_until");
    link.createdAt = shareInstant(map, "created_at").value_or(ShareInstant{});
    link.count = shareCount(map, "count");
    link.bytes = shareCount(map, "bytes");
    return link;
}

} // namespace doz
