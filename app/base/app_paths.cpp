#include "base/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace doz {

bool ensurePrivateDir(const QString &dir)
{
    // The folders made on the way are ours too: each gets 0700, whatever the umask.
    QStringList made;
    for (QString at = QDir::cleanPath(QDir(dir).absolutePath()); !QFileInfo::exists(at);) {
        made.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    if (!QDir().mkpath(dir))
        return false;
    for (const QString &folder : std::as_const(made))
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    struct stat st {};
    const QByteArray native = QFile::encodeName(dir);
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString appSupportDir()
{
    const QString dir = appSupportPath();
    ensurePrivateDir(dir);
    return dir;
}

QString appCacheDir()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.cache");
    QString dir = QDir(base).absoluteFilePath(QStringLiteral("doz-chat"));
    if (!ensurePrivateDir(dir)) {
        // Someone else holds the usual name: fall back to a folder under our own data home.
        dir = QDir(appSupportDir()).absoluteFilePath(QStringLiteral("cache"));
        ensurePrivateDir(dir);
    }
    return dir;
}

QString privateTempPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).absoluteFilePath(QStringLiteral("doz-chat"));
    return QDir::temp().absoluteFilePath(QStringLiteral("doz-chat-%1").arg(::getuid()));
}

QString privateTempDir()
{
    QString dir = privateTempPath();
    if (!ensurePrivateDir(dir)) {
        // Someone else holds the usual name: fall back to a folder under our own data home.
        dir = QDir(appSupportDir()).absoluteFilePath(QStringLiteral("tmp"));
        ensurePrivateDir(dir);
    }
    return dir;
}

} // namespace doz
