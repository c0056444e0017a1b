#pragma once

// The one registry of chat-file downloads of the state object. A file is fetched from the server
// that holds it and written either to a cache place of our own (to open it or hand it on) or to a
// target the user chose. At most two run at a time, first come first served; one job per file; the
// body streams to disk through a ".part" file that is moved into place only when it is whole; an
// existing file at a chosen target is never overwritten; every step can be cancelled.
//
// The cache lives in the app's cache folder (on disk, not in the small RAM-backed runtime folder):
//   <cache>/downloads/<safe id>/<safe name>                 files of the account's own origin
//   <cache>/downloads/.<origin hash>/<safe id>/<safe name>  files of another origin
// Every folder there must be a real folder of ours; nothing in it is opened through a link. The
// cache is bounded: after each file lands there, the least recently used files go first until the
// rest fit the limit. The sign-out empties it.

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>
#include <QString>

#include "api/abort_signal.h"
#include "api/api_reply.h"
#include "engine/clock.h"
#include "base/await_gate.h"
#include "files/download_progress.h"
#include "models/chat_file.h"
#include "state/state.h"

#include <QList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Downloads;

// Where the files come from.
class DownloadSource {
public:
    virtual ~DownloadSource();
    // Opens a chat file on its server; the answer comes with its headers in. The abort is the job's
    // cancel signal, so a cancel aborts the request in flight.
    virtual QCoro::Task<ApiReply> open(ChatFile file, AbortSignal cancel) = 0;
    // The server of a file, as part of its job's key ("" for the account's own origin).
    virtual QString originOf(const ChatFile &file) const;
};

class DownloadJob : public std::enable_shared_from_this<DownloadJob> {
public:
    const ChatFile file;
    const QString origin; // the server that holds the file; "" for the account's own
    const std::optional<QString> requestedTarget;
    const int firstDuplicate;
    // Starts waiting with nothing received; signals only on a changed value.
    ValueNotifier<DownloadProgress> progress;

    // The path the job writes, once it runs; else the requested target; else "".
    QString target() const;
    bool finished() const { return _finished; }
    // The finished file's path, or the job's error (DownloadCancelled, DownloadFailed, ApiException).
    QCoro::Task<QString> done() const;
    void cancel();

    DownloadJob(Downloads *owner, ChatFile file, QString origin, std::optional<QString> target, int firstDuplicate);

private:
    friend class Downloads;
    QPointer<Downloads> _owner;
    std::shared_ptr<SharedOutcome<QString>> _result = std::make_shared<SharedOutcome<QString>>();
    AbortSignal _cancel = AbortSignal::create();
    std::optional<ApiReply> _reply; // while the body streams
    QString _resolved;
    bool _finished = false;
    qint64 _received = 0;
    qint64 _total = 0;
    qint64 _publishedMs = 0; // when the running progress was last told
    TimerId _trailing = 0;   // tells bytes that came within a step at its end

    // Tells the bytes so far as running.
    void _publish();
};

class Downloads : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRunning = 2;
    static constexpr qint64 kBufferBytes = 65'536;
    static constexpr qint64 kProgressEveryMs = 250;
    static constexpr qint64 kStaleMs = 24LL * 3600 * 1000;
    static constexpr qint64 kCacheLimitBytes = 2LL * 1024 * 1024 * 1024;

    // Sweeps stale part files at once. cacheDir gives the folder the cache lives in (appCacheDir
    // unless a test gives another); it is asked once.
    explicit Downloads(std::unique_ptr<DownloadSource> source, std::function<QString()> cacheDir = {},
                       QObject *parent = nullptr);
    ~Downloads() override;

    // The file's job when it has one (whatever target this call asks for), else a new one queued.
    std::shared_ptr<DownloadJob> start(ChatFile file, std::optional<QString> target = {}, int firstDuplicate = 2);
    // The progress of the file's job, or null when it has none.
    ValueNotifier<DownloadProgress> *watch(const QString &fileId, const QString &origin = {}) const;
    void cancel(const QString &fileId, const QString &origin = {});

    // Deletes the part files under the cache folder older than a day that no job holds; the count.
    QCoro::Task<int> sweepStale();
    // The path itself when taken says it is free, else the first free "stem (n).ext" from
    // firstDuplicate on (a name beginning with a dot has no extension).
    static QCoro::Task<QString> uniqueTarget(QString path, std::function<QCoro::Task<bool>(QString)> taken,
                                             int firstDuplicate = 2);

    // The teardown of a session: queued jobs are cancelled first (none may start with the next
    // account's token), then the running ones; then the cache is emptied.
    void endSession();

    QString cacheFolder() const;
    // The most the finished files of the cache may take together; a single larger file stays
    // alone until the next one lands.
    qint64 cacheLimit() const { return _cacheLimit; }
    void setCacheLimit(qint64 bytes) { _cacheLimit = bytes; }
    // Drops the least recently used finished files (never one a job holds, nor keep) until the
    // cache fits its limit; the bytes it holds afterwards.
    qint64 trimCache(const QString &keep = {});
    QString cachePlace(const ChatFile &file, const QString &origin) const;
    int runningCount() const { return _running; }
    int queuedCount() const { return int(_queue.size()); }

    // Paths that a running job writes or a sweep deletes, shared by the whole process; keys are
    // cleaned absolute paths. A path counts as taken when it or its ".part" is held.
    static QString _reservationKey(const QString &path);
    static bool _takenByDownload(const QString &path);

private:
    friend class DownloadJob;
    struct RunFiles;
    using Key = std::pair<QString, QString>; // origin, file id

    void _pump();
    QCoro::Task<> _run(std::shared_ptr<DownloadJob> job);
    QCoro::Task<QString> _steps(std::shared_ptr<DownloadJob> job, std::shared_ptr<RunFiles> files);
    void _finish(const std::shared_ptr<DownloadJob> &job, std::exception_ptr error, const QString &path);
    void _cancel(const std::shared_ptr<DownloadJob> &job);
    void _cancelAll();
    int _sweep(qint64 nowMs);
    QString _baseDir() const;

    std::unique_ptr<DownloadSource> _source;
    mutable std::function<QString()> _baseDirLookup;
    mutable std::optional<QString> _baseDirFound;
    qint64 _cacheLimit = kCacheLimitBytes;
    std::shared_ptr<SharedOutcome<int>> _initialSweep;
    std::map<Key, std::shared_ptr<DownloadJob>> _jobs;
    QList<std::shared_ptr<DownloadJob>> _queue;
    int _running = 0;
    bool _pumping = false;
};

} // namespace doz
