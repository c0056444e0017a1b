/*
 * Stores, reads, measures and deletes voice clip files, and clears out leftovers. Whole-file reads
 * and writes and the folder listing run as pool jobs, while deletion works through a replaceable
 * remover with timed retries. A clip that resists deletion gets an empty marker file beside it.
 * The sweep lists the folder once, retries the marked clips first and then removes unmarked ones
 * that are too old, using the same delete routine for both.
 */
#include "voice/clip_files.h"

#include "base/app_paths.h"
#include "base/debug_log.h"
#include "base/pool_job.h"
#include "engine/clock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace doz {

namespace {

// 24 × 60 × 60 × 1000 milliseconds, one day, in the same unit as the listing's modification times.
constexpr qint64 kClipMaxAgeMs = 86'400'000;
// Deletion appends this suffix and the sweep chops it off again, so both must use the same text;
// markers left under another suffix would be listed as clips.
const QLatin1String kMarkerSuffix(".delete");

int removeFile(const QString &path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0 ? 0 : errno;
}

VoiceClipRemover &clipRemover()
{
    static VoiceClipRemover remover;
    return remover;
}

QString errorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// An empty file, flushed to disk; 0 or the error number.
int writeEmptyFlushed(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // The error number is taken before close, which may overwrite errno.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

// The folder's plain files (no folders, no links) with their modification times; none when the
// folder cannot be read.
struct ClipListing {
    bool ok = false;
    QStringList markers;
    QList<std::pair<QString, qint64>> files; // path, modified (ms since the epoch; -1 unreadable)
};

ClipListing listClipFolder(const QString &dir)
{
    ClipListing listing;
    QDir folder(dir);
    if (!folder.exists())
        return listing;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        // Markers are kept apart from clips, so the age rule does not apply to them; a marker
        // counts even when its clip is already gone.
        if (path.endsWith(kMarkerSuffix)) {
            listing.markers << path;
            continue;
        }
        struct stat st {};
        // Seconds and nanoseconds join into milliseconds: 5 s and 250,000,000 ns give 5250. The -1
        // for a failed lstat makes the sweep skip the file.
        const qint64 modified = ::lstat(QFile::encodeName(path).constData(), &st) == 0
                                    ? qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000
                                    : -1;
        listing.files.append({path, modified});
    }
    listing.ok = true;
    return listing;
}

} // namespace

void setVoiceClipRemover(VoiceClipRemover remover)
{
    clipRemover() = std::move(remover);
}

QString newVoiceClipId()
{
    // Four 32-bit words are 16 bytes, which toHex turns into 32 characters.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char *>(words), sizeof(words));
    return QString::fromLatin1(bytes.toHex());
}

QString voiceClipDir()
{
    return appCacheDir() + QStringLiteral("/voice");
}

QStringList legacyVoiceClipDirs()
{
    return {privateTempPath() + QStringLiteral("/voice"), appSupportPath() + QStringLiteral("/tmp/voice")};
}

QCoro::Task<QString> voiceClipPath(QString id, QString ext)
{
    const QString dir = voiceClipDir();
    if (!QFileInfo(dir).isDir())
        ensurePrivateDir(dir);
    co_return dir + QLatin1Char('/') + id + QLatin1Char('.') + ext;
}

QCoro::Task<qint64> voiceClipSize(QString path)
{
    struct stat st {};
    // A folder or other non-regular file also answers -1, while an empty clip answers 0, so
    // callers can tell the two apart.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        co_return -1;
    co_return qint64(st.st_size);
}

QCoro::Task<QByteArray> readVoiceClip(QString path)
{
    auto job = poolJob<QByteArray>([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("voice clip not readable: " + file.errorString().toStdString());
        QByteArray bytes = file.readAll();
        // readAll returns whatever it got and reports trouble only through error(); without this
        // check a partly read clip would pass as whole.
        if (file.error() != QFileDevice::NoError)
            throw std::runtime_error("voice clip not readable: " + file.errorString().toStdString());
        return bytes;
    });
    co_return co_await job;
}

QCoro::Task<> writeVoiceClip(QString path, QByteArray bytes)
{
    auto job = poolJob<bool>([path, bytes] {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("voice clip not writable: " + std::string(std::strerror(errno)));
        qsizetype written = 0;
        // One write may take fewer bytes than offered: if 4096 of 10000 go out, the next round
        // offers the remaining 5904 from offset 4096. Empty input skips the loop and leaves an
        // empty file.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
            // A signal interrupted the call before anything was written, so the same range is
            // offered again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A return of 0 sets no errno, so EIO stands in for it and the loop cannot spin
                // without progress.
                const int code = n < 0 ? errno : EIO;
                ::close(fd);
                throw std::runtime_error("voice clip not written: " + std::string(std::strerror(code)));
            }
            written += n;
        }
        const int synced = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        if (synced)
            throw std::runtime_error("voice clip not flushed: " + std::string(std::strerror(synced)));
        return true;
    });
    co_await job;
}

void _clearDeleteMarker(const QString &path)
{
    const QString marker = path + kMarkerSuffix;
    const int code = removeFile(marker);
    if (code != 0 && code != ENOENT)
        debugPrint(QStringLiteral("voice clips: deletion marker cleanup failed (%1): %2").arg(path, errorText(code)));
}

// Three attempts at most: try, wait 50 ms, try, wait 100 ms, try, then leave a marker. Failures
// are only logged, so a caller cannot learn from the result whether the clip is gone.
QCoro::Task<> deleteVoiceClip(QString path)
{
    const qint64 waits[] = {50, 100};
    for (int attempt = 0;; ++attempt) {
        const VoiceClipRemover &remover = clipRemover();
        const int code = remover ? remover(path) : removeFile(path);
        // A file that is already missing counts as deleted, so deleting the same clip twice is
        // harmless. The marker goes only after the clip; if the program stops between the two, the
        // next sweep finds no clip and clears the marker then.
        if (code == 0 || code == ENOENT) {
            _clearDeleteMarker(path);
            co_return;
        }
        if (attempt < 2) {
            co_await sleepFor(waits[attempt]);
            continue;
        }
        debugPrint(QStringLiteral("voice clips: delete failed (%1): %2").arg(path, errorText(code)));
        // If the marker cannot be written either, the clip is left to the sweep's age rule.
        if (const int marked = writeEmptyFlushed(path + kMarkerSuffix))
            debugPrint(QStringLiteral("voice clips: deletion marker failed (%1): %2").arg(path, errorText(marked)));
        co_return;
    }
}

QCoro::Task<> sweepVoiceClips()
{
    try {
        const QString dir = voiceClipDir();
        auto job = poolJob<ClipListing>([dir] { return listClipFolder(dir); });
        const ClipListing listing = co_await job;
        if (!listing.ok)
            co_return;
        // With a clock of 100,000,000 the cut-off is 13,600,000: a clip modified at exactly that
        // moment stays, one a millisecond older goes.
        const qint64 cutOff = Clock::current().nowMs() - kClipMaxAgeMs;
        QStringList marked;
        // "a.m4a.delete" yields "a.m4a", the clip the marker stands for.
        for (const QString &marker : listing.markers)
            marked << marker.chopped(kMarkerSuffix.size());
        // Marked clips go whatever their age, since their deletion was already asked for.
        for (const QString &clip : marked)
            co_await deleteVoiceClip(clip);
        for (const auto &[path, modified] : listing.files) {
            // A marked clip has just had its attempts, so it is not put through the retries again.
            // The negative test must stay: -1 lies below the cut-off and would otherwise look like
            // a very old clip.
            if (marked.contains(path) || modified < 0 || modified >= cutOff)
                continue;
            co_await deleteVoiceClip(path);
        }
    } catch (...) {
        // The sweep is a courtesy of the start: whatever went wrong, the next start tries again.
    }
}

} // namespace doz
