/*
 * Stores and finds avatar pictures as files in one cache folder. Each operation first checks the
 * name, since the path is made by plain joining, and a refused name ends the call before the disk
 * is touched. Reading and writing run as pool jobs, while the path lookup checks the disk directly
 * in the caller.
 */
#include "files/avatar_file_io.h"

#include "base/app_paths.h"
#include "base/pool_job.h"
#include "base/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

namespace doz {

QString avatarCacheDir()
{
    return appCacheDir() + QStringLiteral("/avatars");
}

bool isAvatarFileName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/'))
           && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

QCoro::Task<> writeAvatarFile(QString name, QByteArray bytes)
{
    if (!isAvatarFileName(name))
        co_return;
    const QString folder = avatarCacheDir();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const QString entry = folder + QLatin1Char('/') + name;
    // For "a.png" at microsecond 123 the part file is ".a.png.123.part". The leading dot makes
    // isAvatarFileName refuse it, so it can't be asked for as an entry.
    const QString part = folder + QStringLiteral("/.") + name + QLatin1Char('.') + QString::number(micros.count())
                         + QStringLiteral(".part");
    // The folder is made (again, when it was removed) by the write; a failure leaves the caller
    // with the bytes it fetched and at most a hidden part file.
    auto job = poolJob<bool>([entry, part, bytes] { return writeFileThrough(entry, part, bytes); });
    co_await job;
}

QCoro::Task<std::optional<QByteArray>> readAvatarFile(QString name)
{
    if (!isAvatarFileName(name))
        co_return std::nullopt;
    const QString entry = avatarCacheDir() + QLatin1Char('/') + name;
    auto job = poolJob<std::optional<QByteArray>>([entry]() -> std::optional<QByteArray> {
        QFile file(entry);
        // A folder of that name counts as no entry.
        if (!QFileInfo(entry).isFile() || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        // readAll gives no failure of its own, so the error state is checked to keep a partial
        // read from passing as a picture. An empty file still yields an empty array, not none.
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return bytes;
    });
    co_return co_await job;
}

QCoro::Task<std::optional<QString>> avatarFilePath(QString name)
{
    if (!isAvatarFileName(name))
        co_return std::nullopt;
    const QString entry = avatarCacheDir() + QLatin1Char('/') + name;
    if (!QFileInfo(entry).isFile())
        co_return std::nullopt;
    co_return entry;
}

} // namespace doz
