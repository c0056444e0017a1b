#pragma once

// Avatar pictures kept as files, so that views read them from disk instead of fetching them again
// and views that need a path have one. The folder is "avatars" in the user's private temporary
// folder (0700); entries are 0600. Nothing removes entries: the temporary folder's cleaning does.

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The cache folder: appCacheDir() + "/avatars".
QString avatarCacheDir();

// Names come from the server (an avatar key and a size): a name that is empty, begins with a dot,
// or holds a slash, a backslash or NUL is refused, so nothing is ever written or read outside the
// folder and no entry is taken for a part file.
bool isAvatarFileName(const QString &name);

// Writes the entry through a hidden part file ".<name>.<microseconds>.part", flushed and then
// renamed over the entry, so a reader never sees half a picture. Completes when the write is over,
// whether or not it succeeded; a refused name writes nothing.
QCoro::Task<> writeAvatarFile(QString name, QByteArray bytes);
// The entry's bytes, or none when there is none (or it cannot be read, or the name is refused).
QCoro::Task<std::optional<QByteArray>> readAvatarFile(QString name);
// The entry's path (the folder, "/" and the name), or none when there is no entry.
QCoro::Task<std::optional<QString>> avatarFilePath(QString name);

} // namespace doz
