#pragma once

// Avatar keys and their pictures. A key is "" for none, "p-" + a preset id for a preset, any other
// text for an uploaded picture; every server picture exists as a 128 and a 512 pixel square. The
// bytes of a picture come from the built-in asset of a preset, else the copy on disk, else one
// plain download from the service's web origin, and the latest loads stay in memory.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace doz {

// Keys come from the server and name files and addresses: only 1 to 128 of A-Z, a-z, 0-9, "_",
// "." and "-", without ".." and not starting with "."; any other key has no picture.
bool isAvatarKey(const QString &key);

bool isPresetAvatar(const QString &key);
// "assets/avatars/" + the preset id + ".png"; only meaningful for preset keys.
QString presetAsset(const QString &key);
// A preset of the built-in catalogue, whose picture ships with the client.
bool isBundledPreset(const QString &key);

// key + "-" + size + ".png" for presets, ".jpg" for other keys; "" for a refused key.
QString avatarFileName(const QString &key, int size);
// The service's web origin with "/avatars/" + the file name; empty for a refused key.
QUrl avatarUrl(const QString &key, int size);

// A download larger than this is given up.
inline constexpr qint64 kAvatarMaxBytes = 2'097'152;
// The memory cache keeps at most this many files and this many bytes, least recently used out first.
inline constexpr int kAvatarCacheEntries = 200;
inline constexpr qint64 kAvatarCacheBytes = 32 * 1024 * 1024;
// A download with no answer after the first limit, or unfinished after the second, yields nothing.
inline constexpr qint64 kAvatarAnswerMs = 20'000;
inline constexpr qint64 kAvatarDownloadMs = 30'000;

// The picture's bytes, or none. Never fails. Requests for one file share its load; a load that
// yields nothing is forgotten, so the next request tries again.
QCoro::Task<std::optional<QByteArray>> avatarBytes(QString key, int size);
// The path of the 128-pixel file on disk, written first when only memory or the server has it;
// none when there is no picture. Never fails.
QCoro::Task<std::optional<QString>> avatarPath(QString key);

// The client of the downloads, of its own: the pictures are public, so no session header or client
// mark goes with them. Its replies are its children while they run.
QNetworkAccessManager &avatarNetwork();

// Tests: forgets every load held in memory.
void _forgetAvatarLoads();

} // namespace doz
