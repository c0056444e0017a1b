/*
 * Downloads an installer into a private folder, checks its SHA-256 and tidies up after earlier
 * updates. downloadInstaller() reuses a file whose digest already matches, otherwise it tries the
 * addresses in turn, with a new UpdateFetch for each. The fetch reads the network on the UI thread
 * and hands chunks to an UpdateSink, whose worker thread writes and hashes them; results come back
 * as queued signals that resume the coroutine. The remaining functions work on what is left on
 * disk: old folders, installers of the running release and the marker of a pending update.
 */
#include "update/installer_download.h"

#include "api/api.h"
#include "base/app_paths.h"
#include "engine/clock.h"
#include "models/self_update.h"
#include "update/stream_sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <qcoro/qcorosignal.h>

namespace doz {

QString serviceDownloadHost()
{
    return Api::defaultOrigin().host();
}

// Accepts plain https addresses on the host itself or a subdomain. port() is -1 only when the
// address names no port, so even a written-out 443 is refused.
bool isDozDownload(const QUrl &address, const QString &host)
{
    if (!address.isValid() || host.isEmpty())
        return false;
    if (address.scheme() != QLatin1String("https") || address.port() != -1 || !address.userInfo().isEmpty())
        return false;
    const QString asked = address.host().toLower();
    const QString own = host.toLower();
    // The leading dot keeps look-alike names out: for own "b.c", "x.b.c" passes and "xb.c" does
    // not.
    return asked == own || asked.endsWith(QLatin1Char('.') + own);
}

// Under the private cache folder: an installer of some hundred MiB must not sit in the RAM-backed
// runtime folder.
QString updateFolder()
{
    return appCacheDir() + QStringLiteral("/zazazid-update");
}

// Beside the update folder, not inside it, because downloadInstaller() deletes the other files
// there. The name does not fit staleFolderPattern() either.
QString updatePendingMarker()
{
    return appCacheDir() + QStringLiteral("/zazazid-update-pending.txt");
}

// Replaces one UTF-16 unit at a time, so the length stays the same: "a/b c.exe" becomes
// "a_b_c.exe". With slashes gone the name cannot reach into another folder level.
QString safeInstallerName(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.'
                          || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return safe;
}

// cleanupInstalledUpdates() recognises this form by its own pattern; the two have to change
// together. Version 1.4.2 gives "zazazid_1.4.2_amd64.deb".
QString linuxInstallerName(const QString &version)
{
    return QStringLiteral("zazazid_%1_amd64.deb").arg(version);
}

namespace {

// Hashes a file on a worker thread and tells the UI thread.
class UpdateHashJob : public QObject {
    Q_OBJECT
public:
    void run(const QString &path)
    {
        // Guards against the job being deleted while the worker still reads: the worker only
        // carries the pointer, and it is tested on the UI thread, where the job lives.
        QPointer<UpdateHashJob> self(this);
        QThreadPool::globalInstance()->start([self, path] {
            QString digest;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                StreamSha256 hash;
                QByteArray buffer(1 << 20, Qt::Uninitialized);
                qint64 got = 0;
                while ((got = file.read(buffer.data(), buffer.size())) > 0)
                    hash.add(buffer.constData(), got);
                // read() gives 0 at the end of the file and -1 on an error. A file that cannot be
                // opened or read through therefore yields an empty digest, while an empty file
                // yields the digest of no bytes.
                if (got == 0)
                    digest = hash.hex();
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, digest] {
                    if (self)
                        emit self->done(digest);
                },
                Qt::QueuedConnection);
        });
    }

signals:
    void done(const QString &digest);
};

constexpr qint64 kReadBuffer = 512 * 1024;

// Writes an installer's bytes to its file and hashes them on a worker thread, in the order they
// came, so the UI thread only moves bytes off the socket and the digest is ready with the last
// byte. The digest is of exactly the bytes the file took.
class UpdateSink : public QObject {
    Q_OBJECT
public:
    // Bytes waiting for the worker before the reader holds back; memory stays flat.
    static constexpr qint64 kMaxQueued = 4 * 1024 * 1024;

    explicit UpdateSink(const QString &path) : _file(path) {}
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the program, so the worker is joined here at the latest.
    ~UpdateSink() override { abandon(); }

    bool isOpen() const { return _worker.joinable(); }
    // Returns "" on success, else the reason. The worker starts only once the file is open, which
    // is why isOpen() can go by the thread.
    QString open()
    {
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return _file.errorString().isEmpty() ? QStringLiteral("Lỗi ghi tệp") : _file.errorString();
        _worker = std::thread([this] { work(); });
        return QString();
    }
    // Asked before a push, not enforced by it, so the queue can pass the limit by the chunk being
    // added.
    bool full() const
    {
        std::lock_guard lock(_mutex);
        return _queued >= kMaxQueued;
    }
    void push(QByteArray chunk)
    {
        std::lock_guard lock(_mutex);
        _queued += chunk.size();
        _queue.push_back(std::move(chunk));
        _wake.notify_one();
    }
    // After the last chunk: done() follows once everything is written, flushed and hashed.
    void finish()
    {
        std::lock_guard lock(_mutex);
        _closing = true;
        _wake.notify_one();
    }
    // Stops at once, closes the file and waits for the worker; no done() follows.
    void abandon()
    {
        {
            std::lock_guard lock(_mutex);
            _abandoned = true;
            _queue.clear();
            _wake.notify_one();
        }
        // Joined after the lock is released: the worker needs the mutex to wake and see
        // _abandoned, so joining under the lock would deadlock. Only after the join may this
        // thread touch the file.
        if (_worker.joinable())
            _worker.join();
        if (_file.isOpen())
            _file.close();
    }

signals:
    void drained();
    // failure is "" when the file holds every byte; digest is then their SHA-256.
    void done(const QString &failure, const QString &digest);

private:
    // Runs on the worker thread. It leaves the loop when the queue is used up after finish(), or
    // on a write error, and then reports done(); after abandon() it returns silently.
    void work()
    {
        StreamSha256 hash;
        bool broken = false;
        QString failure;
        for (;;) {
            QByteArray chunk;
            bool wake = false;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return _abandoned || _closing || !_queue.empty(); });
                if (_abandoned)
                    return;
                // The wait ended with nothing queued, so _closing is set. Chunks pushed before
                // finish() are still written, because the queue is tested and not the flag.
                if (_queue.empty())
                    break;
                chunk = std::move(_queue.front());
                _queue.pop_front();
                // True only for the chunk that takes the queue below the limit. With 4,300,000
                // bytes queued and a chunk of 200,000 the rest is 4,100,000, under 4,194,304, so
                // the reader is woken; the next chunk starts below the limit and wakes nobody.
                wake = _queued >= kMaxQueued && _queued - chunk.size() < kMaxQueued;
                _queued -= chunk.size();
            }
            if (wake)
                QMetaObject::invokeMethod(
                    this, [this] { emit drained(); }, Qt::QueuedConnection);
            // Written outside the lock, so push() on the UI thread does not wait for the disk.
            if (_file.write(chunk) != chunk.size()) {
                broken = true;
                failure = _file.errorString();
                break;
            }
            hash.add(chunk);
        }
        // QFile buffers writes, so an error such as a full disk may show only here. Without this
        // check a short file could be reported as complete.
        if (!broken && !_file.flush()) {
            broken = true;
            failure = _file.errorString();
        }
        _file.close();
        if (broken && failure.isEmpty())
            failure = QStringLiteral("Lỗi ghi tệp");
        const QString digest = broken ? QString() : hash.hex();
        QMetaObject::invokeMethod(
            this, [this, failure, digest] { emit done(failure, digest); }, Qt::QueuedConnection);
    }

    QFile _file;
    std::thread _worker;
    // Guards _queue, _queued, _closing and _abandoned, which both threads use. _file needs no
    // lock: it belongs to the worker from open() until the worker is joined.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<QByteArray> _queue;
    qint64 _queued = 0;
    bool _closing = false;
    bool _abandoned = false;
};

// One GET of an installer into the target, with the two deadlines on the engine clock.
class UpdateFetch : public QObject {
    Q_OBJECT
public:
    UpdateFetch(const InstallerDownload &request, const QString &target) : _request(request), _sink(target)
    {
        // Reading stops while the sink is full, and the reply need not signal readyRead again for
        // bytes it already holds, so the drained signal restarts it.
        connect(&_sink, &UpdateSink::drained, this, [this] { body(); });
        connect(&_sink, &UpdateSink::done, this, [this](const QString &failure, const QString &digest) {
            // A done() already queued when fail() ran can still arrive; finished() must not be
            // emitted twice.
            if (_over)
                return;
            if (!failure.isEmpty())
                return fail(failure);
            _digest = digest;
            _over = true;
            emit finished(QString());
        });
    }

    void start(const QUrl &address)
    {
        // Redirects are followed by hand in headers(), where each new address is checked before it
        // is asked.
        _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        _network.setCookieJar(nullptr);
        get(address);
    }

signals:
    void finished(const QString &failure); // "" on success: the file is written and closed

public:
    // The SHA-256 of exactly the bytes written to the file, taken as they were written.
    QString digest() const { return _digest; }

private:
    void get(const QUrl &address)
    {
        QUrl wire = address;
        // Only the connection goes to this port; the address that was checked has none.
        if (_request.connectPort > 0)
            wire.setPort(_request.connectPort);
        QNetworkRequest ask(wire);
        ask.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        ask.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        ask.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        if (!_request.trust.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(_request.trust);
            ask.setSslConfiguration(tls);
        }
        // The loopback server of a test stands for the service's host.
        if (_request.connectPort > 0)
            ask.setPeerVerifyName(address.host());
        _reply = _network.get(ask);
        // Bytes wait in the socket, not in the reply: memory stays flat for any size.
        _reply->setReadBufferSize(kReadBuffer);
        _deadline.start(InstallerDownload::kHeadersMs, [this] { fail(QStringLiteral("Hết thời gian chờ máy chủ")); });
        connect(_reply, &QNetworkReply::metaDataChanged, this, [this] { headers(); });
        connect(_reply, &QNetworkReply::readyRead, this, [this] { body(); });
        connect(_reply, &QNetworkReply::finished, this, [this] { ended(); });
    }

    // Runs from metaDataChanged and again at the start of body() and ended(), so the status is
    // judged before any byte is used. It acts once per final reply: redirects leave _gotHeaders
    // false for the next hop. It may fail or replace the reply, so callers test _reply again
    // afterwards.
    void headers()
    {
        if (_gotHeaders || !_reply)
            return;
        const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) {
            const QUrl next = _reply->url().resolved(_reply->header(QNetworkRequest::LocationHeader).toUrl());
            QUrl shown = next;
            // A relative redirect inherits the connection port, which isDozDownload() would
            // refuse. With connectPort 8443 the port is taken off for the check and get() puts it
            // back.
            if (_request.connectPort > 0 && next.port() == _request.connectPort)
                shown.setPort(-1);
            // Each hop must pass the same rule as the first address.
            if (++_redirects > InstallerDownload::kMaxRedirects || !isDozDownload(shown, host()))
                return fail(QStringLiteral("Không tải từ ") + shown.toString());
            drop();
            return get(shown);
        }
        _gotHeaders = true;
        if (status != 200)
            return fail(QStringLiteral("HTTP %1").arg(status));
        // A missing length reads as 0, and body() then reports no progress.
        _length = _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        // Opened only after a 200, so the body of a redirect or an error page never reaches the
        // file.
        if (const QString failure = _sink.open(); !failure.isEmpty())
            return fail(failure);
        armSilence();
    }

    // The last call takes what is left even while the worker is behind: the reply holds little.
    void body(bool last = false)
    {
        if (!_reply)
            return;
        headers();
        // While the sink is full the bytes stay in the reply; once its read buffer is full too,
        // the socket is left unread and the server has to slow down.
        if (!_reply || !_sink.isOpen() || (!last && _sink.full()))
            return;
        QByteArray chunk = _reply->readAll();
        if (chunk.isEmpty())
            return;
        _received += chunk.size();
        _sink.push(std::move(chunk));
        armSilence();
        if (_length > 0 && _request.progress)
            _request.progress(double(_received) / double(_length));
    }

    void ended()
    {
        if (!_reply)
            return;
        headers();
        if (!_reply)
            return;
        body(true);
        if (!_reply)
            return;
        if (_reply->error() != QNetworkReply::NoError)
            return fail(_reply->errorString());
        // The silence deadline watches the network only; writing out the queued chunks may take
        // longer.
        _deadline.cancel();
        drop();
        // finished() follows the sink's done(), once the file is flushed and closed.
        _sink.finish();
    }

    void armSilence()
    {
        _deadline.start(InstallerDownload::kSilenceMs, [this] { fail(QStringLiteral("Máy chủ ngừng gửi dữ liệu")); });
    }

    // Ends the fetch from any stage. The reply is dropped and the file closed before finished()
    // goes out, because downloadInstaller() removes the target as soon as it resumes.
    void fail(const QString &failure)
    {
        _deadline.cancel();
        drop();
        _sink.abandon();
        if (std::exchange(_over, true))
            return;
        emit finished(failure.isEmpty() ? QStringLiteral("Lỗi tải") : failure);
    }

    void drop()
    {
        if (!_reply)
            return;
        // Cleared and disconnected before abort(), which emits finished() at once and would
        // otherwise lead back into ended().
        QNetworkReply *reply = std::exchange(_reply, nullptr);
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }

    QString host() const { return _request.host.isEmpty() ? serviceDownloadHost() : _request.host; }

    InstallerDownload _request;
    QNetworkAccessManager _network; // its own: no session, no cookies, no credentials
    QNetworkReply *_reply = nullptr;
    UpdateSink _sink;
    QString _digest;
    bool _over = false; // finished() was emitted
    Timer _deadline;
    bool _gotHeaders = false;
    qint64 _length = 0;
    qint64 _received = 0;
    int _redirects = 0;
};

// Matches the folder name plus a hyphen and a suffix of six capitals, one to eight hex digits or a
// UUID. "zazazid-update-1a2b3c4d" fits; the current "zazazid-update" has no suffix and stays.
const QRegularExpression &staleFolderPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^zazazid-update-(?:[A-Z]{6}|[A-Fa-f0-9]{1,8}|[A-Fa-f0-9]{8}(?:-[A-Fa-f0-9]{4}){3}-[A-Fa-f0-9]{12})$"));
    return pattern;
}

void sweepStaleFolders(const QString &parent)
{
    const QFileInfoList entries = QDir(parent).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                                                             | QDir::System);
    for (const QFileInfo &entry : entries) {
        // A link is skipped, so nothing outside the parent is deleted through it.
        if (entry.isSymLink() || !staleFolderPattern().match(entry.fileName()).hasMatch())
            continue;
        QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

} // namespace

// The digest is empty when the file cannot be read. The job posts its result to the event loop, so
// the signal cannot fire before the await below is listening.
QCoro::Task<QString> fileSha256(QString path)
{
    auto job = std::make_unique<UpdateHashJob>();
    job->run(path);
    QString digest = co_await qCoro(job.get(), &UpdateHashJob::done);
    job.release()->deleteLater(); // it may still be inside the signal that resumed us
    co_return digest;
}

// Returns the path of an installer whose digest matches, or throws UpdateFailure with the last
// reason. With an empty sha256 nothing can match, so neither an existing file nor a fresh download
// is accepted.
QCoro::Task<QString> downloadInstaller(InstallerDownload request)
{
    const QString folder = request.folder.isEmpty() ? updateFolder() : request.folder;
    if (QFileInfo(folder).isSymLink())
        throw UpdateFailure(QStringLiteral("Update folder is a symbolic link"));
    if (!ensurePrivateDir(folder))
        throw UpdateFailure(QStringLiteral("Update folder is not ours"));
    sweepStaleFolders(QFileInfo(folder).absolutePath());
    const QString target = folder + QLatin1Char('/') + safeInstallerName(request.file);
    // Checked before the file is read or opened for writing, as both would follow the link to a
    // file elsewhere.
    if (QFileInfo(target).isSymLink())
        throw UpdateFailure(QStringLiteral("Update installer is a symbolic link"));
    const QString expected = request.sha256.toLower();
    bool good = false;
    if (QFileInfo(target).isFile() && !expected.isEmpty())
        good = (co_await fileSha256(target)) == expected;
    // Clears the folder of everything but a matching installer, so old versions and broken
    // downloads do not pile up. Links are removed themselves, not what they point to; subfolders
    // are left.
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.isSymLink() || entry.isFile()) {
            if (!(good && entry.absoluteFilePath() == QFileInfo(target).absoluteFilePath()))
                QFile::remove(entry.absoluteFilePath());
        }
    }
    if (good) {
        if (request.progress)
            request.progress(1.0);
        co_return target;
    }
    // Stays the reported reason when the list holds no address or only empty ones.
    QString last = QStringLiteral("không có địa chỉ");
    for (const QString &address : std::as_const(request.addresses)) {
        if (address.isEmpty())
            continue;
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid() || !isDozDownload(url, request.host.isEmpty() ? serviceDownloadHost() : request.host)) {
            last = QStringLiteral("Không tải từ ") + address;
            continue;
        }
        // One fetch serves one address: its flags, counters and sink are not reset for another
        // run.
        auto fetch = std::make_unique<UpdateFetch>(request, target);
        fetch->start(url);
        QString failed = co_await qCoro(fetch.get(), &UpdateFetch::finished);
        // Hashed while it was written: no second pass over the file after its last byte.
        const QString digest = failed.isEmpty() ? fetch->digest() : QString();
        fetch.release()->deleteLater(); // it may still be inside the signal that resumed us
        if (failed.isEmpty()) {
            // A complete download with another digest counts as a failure like any other: the file
            // is removed and the next address gets its turn.
            if (!expected.isEmpty() && digest == expected)
                co_return target;
            failed = QStringLiteral("SHA-256 khác: ") + digest;
        }
        last = failed;
        QFile::remove(target);
    }
    throw UpdateFailure(QStringLiteral("Không tải được bản mới: ") + last);
}

// Deletes installers of the release that is now running. With 1.4.2 running,
// "zazazid_1.4.2_amd64.deb" goes while the one for 1.5.0 stays for a later install. A running
// version not of the form 1.2.3 leaves the folder untouched.
void cleanupInstalledUpdates(const QString &runningRelease, const QString &folder)
{
    static const QRegularExpression release(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    if (!release.match(runningRelease).hasMatch() || !QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    // Each pattern must capture the version as its first group, which the loop below reads. All
    // are anchored at both ends, so a file with any other name is kept.
    static const QRegularExpression kinds[] = {
        QRegularExpression(QStringLiteral("^ZAZAzid-Setup-(\\d+\\.\\d+\\.\\d+)\\.exe$")),
        QRegularExpression(QStringLiteral("^ZAZAzid-(\\d+\\.\\d+\\.\\d+)(?:-chua-cong-chung)?\\.dmg$")),
        QRegularExpression(QStringLiteral("^zazazid_(\\d+\\.\\d+\\.\\d+)_amd64\\.deb$")),
    };
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.isSymLink() || !entry.isFile())
            continue;
        for (const QRegularExpression &kind : kinds) {
            const QRegularExpressionMatch match = kind.match(entry.fileName());
            if (!match.hasMatch())
                continue;
            if (!releaseDiffers(match.captured(1), runningRelease))
                QFile::remove(entry.absoluteFilePath());
            break;
        }
    }
}

std::optional<QString> takeFailedUpdate(const QString &runningRelease, const QString &marker)
{
    const QFileInfo info(marker);
    if (info.isSymLink() || !info.isFile())
        return std::nullopt;
    QFile file(marker);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // At most 256 bytes are read, ample for a version, however large the file is.
    const QString text = QString::fromUtf8(file.read(256)).trimmed();
    file.close();
    // Removed before the text is judged, so a failed update is reported once and an unreadable
    // note does not come back at every start.
    QFile::remove(marker);
    static const QRegularExpression release(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    if (release.match(text).hasMatch() && release.match(runningRelease).hasMatch()
        && releaseDiffers(text, runningRelease))
        return text;
    return std::nullopt;
}

} // namespace doz

#include "installer_download.moc"
