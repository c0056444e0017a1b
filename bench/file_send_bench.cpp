// File sends through the state object against doz-stand-in in a process of its own, signed in as
// its demo account (which is offered stored uploads):
// - a 200 MiB sparse file through the stored-upload send (reservation, ranged PUT steps read from
//   disk, the receipt) against one raw PUT of the same bytes (read whole first) on one socket, and
//   the growth of the resident memory while the stored send runs;
// - two 50 MiB files in one multipart request, with the growth of the resident memory and the
//   longest lateness of a 10 ms probe timer while the files are read and sent.

#include "api/api.h"
#include "api/api_reply.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "api/file_ranges_io.h"
#include "api/incoming_file.h"
#include "keyring/local_store.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using namespace doz;

constexpr qint64 kMiB = 1'048'576;
constexpr qint64 kStoredSize = 200 * kMiB;
constexpr qint64 kPartSize = 50 * kMiB;
constexpr qint64 kChat = 200; // the demo's assistant bot

qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

bool sparseFile(const QString &path, qint64 size)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.resize(size);
}

IncomingFileRef fileAt(const QString &path, const QString &name, qint64 size)
{
    return IncomingFile::fromSource(name, std::nullopt, QStringLiteral("application/zip"), {},
                                    fileRangeReader(XFile::fromPath(path)), size);
}

template<typename T>
QCoro::Task<> keep(QCoro::Task<T> task, bool *done, bool *ok)
{
    try {
        co_await task;
        *ok = true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "file_send_bench: %s\n", e.what());
    }
    *done = true;
}

// Runs the task while a 10 ms probe timer measures how late the event loop answers. Milliseconds
// the run took (-1 on failure) and the worst lateness.
template<typename T>
std::pair<double, double> timed(QCoro::Task<T> task)
{
    QElapsedTimer timer;
    timer.start();
    qint64 lastTick = 0;
    double worst = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = timer.nsecsElapsed();
        worst = std::max(worst, double(now - lastTick) / 1e6 - 10.0);
        lastTick = now;
    });
    probe.start(10);
    bool done = false;
    bool ok = false;
    detach(keep(std::move(task), &done, &ok), "bench send");
    test::spinUntil([&] { return done; }, 600'000);
    probe.stop();
    return {ok ? double(timer.nsecsElapsed()) / 1e6 : -1, std::max(0.0, worst)};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    const QString partA = dir.filePath(QStringLiteral("a.bin"));
    const QString partB = dir.filePath(QStringLiteral("b.bin"));
    if (!sparseFile(big, kStoredSize) || !sparseFile(partA, kPartSize) || !sparseFile(partB, kPartSize)) {
        std::fprintf(stderr, "file_send_bench: cannot make the test files\n");
        return 1;
    }

    const QString portFile = dir.filePath(QStringLiteral("port"));
    QProcess standIn;
    standIn.start(QStringLiteral(DOZ_STAND_IN_PROGRAM), {QStringLiteral("--port-file"), portFile});
    QByteArray port;
    QString password;
    const bool started = standIn.waitForStarted(5000) && test::spinUntil([&] {
                             QFile f(portFile);
                             port = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                             const QString said = QString::fromUtf8(standIn.readAllStandardError());
                             const qsizetype at = said.indexOf(QLatin1String("password "));
                             if (at >= 0)
                                 password = said.mid(at + 9).section(QLatin1Char('\n'), 0, 0).trimmed();
                             return !port.isEmpty() && !password.isEmpty();
                         });
    const auto stop = [&standIn] {
        standIn.terminate();
        standIn.waitForFinished(5000);
    };
    if (!started) {
        std::fprintf(stderr, "file_send_bench: doz-stand-in did not start\n");
        stop();
        return 1;
    }

    Api api(QUrl(QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port)));
    MemoryStore store;
    AppState state(&api, &store, nullptr);
    bool signedIn = false;
    bool signedOk = false;
    detach(keep(state.session().signIn(QStringLiteral("demo"), password), &signedIn, &signedOk), "bench sign-in");
    test::spinUntil([&] { return signedIn; }, 30'000);
    if (!signedOk || !state.user() || !state.user()->limits.store) {
        std::fprintf(stderr, "file_send_bench: no signed-in account with stored uploads\n");
        stop();
        return 1;
    }

    // The stored-upload send of the big file.
    resetPeak();
    const qint64 baseKiB = statusKiB("VmRSS");
    const auto stored = timed(state.sends()._sendStoreFiles(
        api, kChat, {fileAt(big, QStringLiteral("big.bin"), kStoredSize)}, QString(), std::nullopt, nullptr, {}, {}));
    const double storedGrowthMiB = double(statusKiB("VmHWM") - baseKiB) / 1024.0;

    // One raw PUT of the same bytes to a reservation of the same store.
    double rawMs = -1;
    {
        bool done = false;
        bool ok = false;
        QJsonObject record;
        const auto reserve = [&]() -> QCoro::Task<> {
            auto task = api.reserveUpload(kChat, fileAt(big, QStringLiteral("raw.bin"), kStoredSize), {},
                                          QStringLiteral("document"));
            record = co_await task;
        };
        detach(keep(reserve(), &done, &ok), "bench reserve");
        test::spinUntil([&] { return done; }, 30'000);
        QFile whole(big);
        QByteArray bytes;
        if (ok && whole.open(QIODevice::ReadOnly))
            bytes = whole.readAll();
        if (bytes.size() == kStoredSize) {
            const auto raw = timed(
                api.uploadBytes("PUT", QUrl(record.value("url").toString()), record.value("ticket").toString(), {},
                                {.bytes = bytes,
                                 .onBytesSent = [](qint64) {},
                                 .range = QStringLiteral("bytes 0-%1/%2").arg(kStoredSize - 1).arg(kStoredSize)}));
            rawMs = raw.first;
        }
    }

    // Two files in one multipart request.
    resetPeak();
    const qint64 multipartBaseKiB = statusKiB("VmRSS");
    const auto multipart = timed(api.sendFiles(
        kChat, {fileAt(partA, QStringLiteral("a.bin"), kPartSize), fileAt(partB, QStringLiteral("b.bin"), kPartSize)},
        QString()));
    const double multipartGrowthMiB = double(statusKiB("VmHWM") - multipartBaseKiB) / 1024.0;
    stop();

    if (stored.first < 0 || rawMs < 0 || multipart.first < 0) {
        std::fprintf(stderr, "file_send_bench: a send failed (stored %.0f, raw %.0f, multipart %.0f)\n", stored.first,
                     rawMs, multipart.first);
        return 1;
    }
    const double ratio = stored.first / rawMs;
    std::printf("200 MiB: stored send %.0f ms, raw PUT %.0f ms; 2 x 50 MiB multipart %.0f ms\n", stored.first, rawMs,
                multipart.first);
    std::printf("goal: stored_send_vs_raw_time %.2f x limit 2.0 %s\n", ratio, ratio <= 2.0 ? "pass" : "miss");
    std::printf("goal: stored_send_rss_growth_mib %.1f MiB limit 32 %s\n", storedGrowthMiB,
                storedGrowthMiB <= 32 ? "pass" : "miss");
    std::printf("goal: multipart_rss_growth_mib %.1f MiB limit 120 %s\n", multipartGrowthMiB,
                multipartGrowthMiB <= 120 ? "pass" : "miss");
    std::printf("goal: send_ui_stall_max_ms %.1f ms limit 50 %s\n", multipart.second,
                multipart.second <= 50 ? "pass" : "miss");
    return 0;
}
