#pragma once

// A share link: a public download address for one file, or an album of files, of a bot chat. The
// server keeps the links, counts their views and downloads, and can pause, lock or end them.

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

namespace doz {

enum class ShareStatus { active, expired, off };

// "active" and "expired" by name; a missing status and any other text ("paused" …) are off.
ShareStatus shareStatusFrom(const QString &text);

// An instant of a link, to the microsecond, in UTC.
using ShareInstant = std::chrono::sys_time<std::chrono::microseconds>;
// The instant as a date-time in UTC (to the millisecond); screens convert it to local time.
QDateTime shareDateTime(ShareInstant instant);

// A link as the server gave it; made by fromJson.
struct ShareLink {
    // Reads one link object of the server. Throws TypeError when a key has the wrong type or a
    // number does not fit (an id of 1e19, an instant of 1e300).
    static ShareLink fromJson(const QJsonObject &map);

    qint64 id = 0;
    QString url;
    QString kind;      // "album" for an album link; anything else is one file
    QString title;     // the file's name, or the album's title
    QString offReason; // why it stopped: "admin", "banned", "gone", "account_locked", "expired" …
    QString alert;     // empty, "daily_cap", or another text: the password lock (see lockedUntil)
    qint64 botId = 0;  // the bot chat that holds the file
    qint64 views = 0;
    qint64 downloads = 0;
    QString fileId;
    bool thumb = false;
    bool isProtected = false; // a visitor must give a password
    ShareStatus status = ShareStatus::off;
    std::optional<ShareInstant> expiresAt;
    std::optional<ShareInstant> pausedUntil;
    std::optional<ShareInstant> lockedUntil;
    ShareInstant createdAt{};    // the epoch when the server gave none
    std::optional<qint64> count; // an album's files
    std::optional<qint64> bytes; // an album's total size

    bool isAlbum() const { return kind == QLatin1String("album"); }
    bool active() const { return status == ShareStatus::active; }
    bool operator==(const ShareLink &) const = default;
};

} // namespace doz
