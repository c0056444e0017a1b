// A big chat file through the download manager (the frame's request, the part file, the move into
// place) against a raw QTcpSocket GET of the same bytes from the same doz-stand-in process, written
// to a file in the same 64 KiB writes. Runs alternate; the medians are compared. While the manager
// downloads, a 10 ms probe timer measures how late the event loop answers, the resident memory is
// sampled, and the progress values published are counted.
//
// 256 MiB by default; DOZ_BENCH_BIG=1 moves 1 GiB.

#include "api/abort_signal.h"
#include "api/api.h"
#include "base/large_buffers.h"
#include "api/api_reply.h"
#include "base/detach.h"
#include "state/downloads.h"
#include "models/chat_file.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace doz;

constexpr int kRuns = 3;
constexpr qint64 kWrite = 65'536;

// With kRuns = 3 the sorted index is 3 / 2 = 1, the middle run, so one slow outlier does not move
// the result. The vector is taken by value because sorting reorders it. Empty input gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Linux only: picks the VmRSS line out of /proc. "VmRSS:   51200 kB" loses its six-character
// label, is trimmed and split at the space, and gives 51200. Returns 0 if the file cannot be
// opened or has no such line.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The same GET on a bare socket, on the same event loop; the body goes to the file in 64 KiB
// writes. Milliseconds, or -1.
double rawGet(quint16 port, const QString &path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The clock starts once the target file is open, so connecting, sending the request, receiving
    // and writing are all timed, but creating the file is not.
    QElapsedTimer timer;
    timer.start();
    QTcpSocket socket;
    QByteArray head;
    QByteArray pending;
    qint64 written = 0;
    bool inBody = false;
    bool failed = false;
    // Writes whole 64 KiB blocks and keeps the rest for the next read. With 150,000 bytes pending
    // and all false, two blocks (131,072 bytes) go out and 18,928 stay. With all true the short
    // tail goes out too. A short write counts as a failure.
    auto flush = [&](bool all) {
        qsizetype at = 0;
        while (pending.size() - at >= kWrite || (all && at < pending.size())) {
            const qint64 n = std::min<qint64>(kWrite, pending.size() - at);
            if (::write(fd, pending.constData() + at, size_t(n)) != n) {
                failed = true;
                return;
            }
            written += n;
            at += n;
        }
        // The consumed bytes are removed once after the loop, not per block, so the remainder is
        // shifted down a single time.
        pending.remove(0, at);
    };
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        // The identity encoding asks for the body uncompressed, since progress is judged by
        // comparing the bytes written with the plain file size.
        socket.write("GET /api/v1/files/bench?download=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Accept-Encoding: identity\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        const QByteArray data = socket.readAll();
        // The response head may arrive over several reads, so it is collected until the blank line
        // shows up. What follows those four bytes in the same read is already body and must not be
        // dropped.
        if (!inBody) {
            head += data;
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            inBody = true;
            pending += head.mid(end + 4);
        } else {
            pending += data;
        }
        // Once the written and pending bytes together reach the size, nothing more will come, so
        // the tail is flushed even below 64 KiB. Without this, a size that is not a multiple of 64
        // KiB would never be reached and the wait would run to its timeout.
        flush(written + pending.size() >= size);
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] { failed = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    test::spinUntil([&] { return failed || written >= size; }, 120'000);
    ::close(fd);
    // Success rests on the byte count alone: an error signalled after the last byte was written
    // does not spoil the run, while a timeout or a surplus byte gives -1. The file is already
    // closed here, so closing it is part of the time.
    return written == size ? double(timer.nsecsElapsed()) / 1e6 : -1;
}

// Turns the outcome of a download into two flags that the event loop can poll. Every exception is
// caught and printed, leaving ok as it was; done is set on both paths, because the caller's wait
// ends on it.
QCoro::Task<> finish(QCoro::Task<QString> task, bool *done, bool *ok)
{
    try {
        co_await std::move(task);
        *ok = true;
    } catch (...) {
        std::fprintf(stderr, "download_bench: %s\n", qPrintable(downloadErrorText(std::current_exception())));
    }
    *done = true;
}

// Measurements of one managed download. The negative ms stands until the download has succeeded,
// and main reads it as failure.
struct Watch {
    double ms = -1;
    double stallMs = 0;
    qint64 rssGrowthKiB = 0;
    double progressPerSecond = 0;
};

// Runs one download to its end while the probe timer samples the process. The baseline memory is
// read before anything starts, so the growth covers what the download itself allocates.
Watch managed(Downloads &downloads, const ChatFile &file)
{
    Watch watch;
    const qint64 baseline = residentKiB();
    qint64 peak = baseline;
    QElapsedTimer timer;
    timer.start();
    qint64 lastTick = 0;
    double worst = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = timer.nsecsElapsed();
        // Lateness is the gap between two ticks less the 10 ms interval: ticks at 10 ms and 47 ms
        // are 37 ms apart, so 27 ms late. The first gap counts from the timer's start, so time
        // spent inside downloads.start() shows up as well.
        worst = std::max(worst, double(now - lastTick) / 1e6 - 10.0);
        lastTick = now;
        peak = std::max(peak, residentKiB());
    });
    probe.start(10);
    auto job = downloads.start(file);
    int published = 0;
    // Connected after start() has returned, so only changes published from then on are counted.
    QObject::connect(&job->progress, &ValueSignal::changed, [&] { ++published; });
    bool done = false;
    bool ok = false;
    detach(finish(job->done(), &done, &ok), "bench download");
    test::spinUntil([&] { return done; }, 600'000);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    probe.stop();
    // One more sample after the end catches growth since the last probe tick.
    peak = std::max(peak, residentKiB());
    if (!ok)
        return watch;
    watch.ms = ms;
    watch.stallMs = std::max(0.0, worst);
    watch.rssGrowthKiB = peak - baseline;
    watch.progressPerSecond = ms > 0 ? published / (ms / 1000.0) : 0;
    return watch;
}

} // namespace

int main(int argc, char **argv)
{
    returnLargeBuffersToTheSystem(); // as the program does at start
    QCoreApplication app(argc, argv);
    const qint64 size = qEnvironmentVariable("DOZ_BENCH_BIG") == QLatin1String("1") ? (1LL << 30) : (256LL << 20);

    QTemporaryDir dir;
    const QString portFile = dir.filePath(QStringLiteral("port"));
    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QStringLiteral(DOZ_STAND_IN_PROGRAM),
                  {QStringLiteral("--port-file"), portFile, QStringLiteral("--stream-file"),
                   QStringLiteral("bench:%1").arg(size)});
    QByteArray port;
    const bool started = standIn.waitForStarted(5000) && test::spinUntil([&] {
                             QFile f(portFile);
                             port = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                             return !port.isEmpty();
                         });
    const auto stop = [&standIn] {
        standIn.terminate();
        standIn.waitForFinished(5000);
    };
    if (!started) {
        std::fprintf(stderr, "download_bench: doz-stand-in did not start\n");
        stop();
        return 1;
    }

    Api api(QUrl(QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port)));
    QTemporaryDir cache;
    // Adapter that lets Downloads fetch through Api. It holds a reference, so the Api must outlive
    // it; declaring api before downloads ensures that, as locals are destroyed in reverse order.
    struct FromApi final : DownloadSource {
        Api &api;
        explicit FromApi(Api &api) : api(api) {}
        QCoro::Task<ApiReply> open(ChatFile file, AbortSignal cancel) override
        {
            return api.openFile(file.id, std::move(cancel));
        }
    };
    Downloads downloads(std::make_unique<FromApi>(api), [&cache] { return cache.path(); });
    ChatFile file;
    file.id = QStringLiteral("bench");
    file.name = QStringLiteral("bench.bin");
    file.size = size;
    const QString place = downloads.cachePlace(file, {});
    const QString rawPath = cache.filePath(QStringLiteral("raw.bin"));

    std::vector<double> viaManager;
    std::vector<double> viaRaw;
    double stall = 0;
    qint64 growth = 0;
    double perSecond = 0;
    for (int i = 0; i < kRuns; ++i) {
        QFile::remove(place); // a whole copy there would be used without a request
        const Watch watch = managed(downloads, file);
        std::fprintf(stderr, "download_bench: run %d: download %.0f ms\n", i + 1, watch.ms);
        const double raw = rawGet(port.toUShort(), rawPath, size);
        std::fprintf(stderr, "download_bench: run %d: raw GET %.0f ms\n", i + 1, raw);
        QFile::remove(rawPath);
        if (watch.ms < 0 || raw < 0) {
            std::fprintf(stderr, "download_bench: a download failed (%s)\n", watch.ms < 0 ? "manager" : "raw");
            stop();
            return 1;
        }
        viaManager.push_back(watch.ms);
        viaRaw.push_back(raw);
        // Times are compared by median, but stall, memory growth and progress rate keep the worst
        // run, since their limits must hold in each run.
        stall = std::max(stall, watch.stallMs);
        growth = std::max(growth, watch.rssGrowthKiB);
        perSecond = std::max(perSecond, watch.progressPerSecond);
    }
    stop();

    const double m = median(viaManager);
    const double r = median(viaRaw);
    const double ratio = r > 0 ? m / r : 0;
    const double growthMiB = double(growth) / 1024.0;
    std::printf("%lld MiB: download median %.0f ms, raw GET median %.0f ms\n", size >> 20, m, r);
    // A ratio of 0 means there was no usable raw time and counts as a miss. For example, 620 ms
    // against 500 ms gives 1.24 and passes. Missed goals are only printed: the exit code stays 0,
    // and 1 is kept for runs that could not be measured.
    std::printf("goal: download_vs_raw_time %.2f x limit 1.4 %s\n", ratio, ratio > 0 && ratio <= 1.4 ? "pass" : "miss");
    std::printf("goal: download_rss_growth_mib %.1f MiB limit 32 %s\n", growthMiB, growthMiB <= 32 ? "pass" : "miss");
    std::printf("goal: download_ui_stall_max_ms %.1f ms limit 50 %s\n", stall, stall <= 50 ? "pass" : "miss");
    std::printf("goal: download_progress_per_s %.1f per_s limit 5 %s\n", perSecond, perSecond <= 5 ? "pass" : "miss");
    return 0;
}
