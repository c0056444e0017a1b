#pragma once

#include <QDir>
#include <QStandardPaths>
#include <QString>

namespace doz {

// Where the application-support folder is, without making it. Inline: the program's launcher reads
// a file there before the App is loaded.
inline QString appSupportPath()
{
    // Only an absolute data home counts; a relative one would move with the working folder.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(base).absoluteFilePath(QStringLiteral("doz-chat"));
}

// The application-support folder (XDG data home), made on first use with mode 0700.
QString appSupportDir();

// A private temporary folder of this user (mode 0700, owned by us), used where files would
// otherwise sit in the shared temporary folder. It is in the runtime folder when there is one,
// which is RAM-backed and emptied at logout: nothing that must outlive the login goes there.
QString privateTempDir();
// Its usual path, without making it.
QString privateTempPath();

// The user's cache folder of the app (XDG cache home, mode 0700): files that can be fetched
// again, such as opened downloads and avatars. It is disk-backed, unlike the runtime folder.
QString appCacheDir();

// Makes dir (and parents) and sets it to 0700; false when it exists but is not ours.
bool ensurePrivateDir(const QString &dir);

} // namespace doz
