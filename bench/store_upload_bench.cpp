// The cost of a resumable upload: a 256 MiB file through StoreUpload::send (8 MiB steps, byte
// reports and the watchdog on, the file read step by step from disk) against one raw
// Api::uploadBytes PUT of the same file (read whole first) to the same stand-in in the same run.
// The stand-in runs on a thread of its own and keeps only a running SHA-256 of what it stores.
// Also the growth of the process's peak resident memory while the upload runs.

#include "api/api.h"
#include "base/large_buffers.h"
#include "engine/clock.h"
#include "api/file_ranges_io.h"
#include "api/incoming_file.h"
#include "keyring/local_store.h"
#include "net/store_upload.h"
#include "support/stand_in.h"
#include "support/stand_in_uploads.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kMiB = 1'048'576;
constexpr qint64 kSize = 256 * kMiB;
constexpr qint64 kChat = 5;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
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

// Starts the peak resident size afresh from the current one.
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Runs fn on the object's thread and waits for it.
template<typename Fn>
void onThread(QObject *context, Fn fn)
{
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

QCoro::Task<> finish(QCoro::Task<QString> task, bool *done, QString *receipt)
{
    try {
        *receipt = co_await std::move(task);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "store upload failed: %s\n", e.what());
    }
    *done = true;
}

QCoro::Task<> finishRaw(QCoro::Task<RawResponse> task, bool *done, int *status)
{
    try {
        const RawResponse answer = co_await std::move(task);
        *status = answer.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "raw PUT failed: %s\n", e.what());
    }
    *done = true;
}

} // namespace

int main(int argc, char **argv)
{
    returnLargeBuffersToTheSystem(); // as the program does at start
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    {
        // A sparse file: its pages come from the page cache without touching the disk.
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || !out.resize(kSize)) {
            std::fprintf(stderr, "cannot make the test file\n");
            return 1;
        }
    }
    QCryptographicHash zeros(QCryptographicHash::Sha256);
    const QByteArray piece(8 * kMiB, '\0');
    for (qint64 done = 0; done < kSize; done += piece.size())
        zeros.addData(piece);
    const QByteArray expected = zeros.result();

    // The stand-in lives on its own thread, as a server would in its own process.
    QThread serverThread;
    serverThread.start();
    QObject anchor;
    anchor.moveToThread(&serverThread);
    std::unique_ptr<test::StandIn> server;
    std::unique_ptr<test::StandInUploads> uploads;
    QString origin;
    onThread(&anchor, [&] {
        server = std::make_unique<test::StandIn>();
        uploads = std::make_unique<test::StandInUploads>(*server);
        uploads->keepBytes = false;
        origin = server->origin();
    });

    Api api{QUrl(origin)};
    MemoryStore store;
    const XFile handle = XFile::fromPath(path);
    auto file = IncomingFile::fromSource(QStringLiteral("big.bin"), std::nullopt, QStringLiteral("application/zip"), {},
                                         fileRangeReader(handle), kSize);

    // The stored upload.
    StoreUpload uploader(&api, std::nullopt, &Clock::current(), &store);
    resetPeak();
    const qint64 baseKiB = statusKiB("VmRSS");
    bool done = false;
    QString receipt;
    double lastProgress = 0;
    const auto began = Steady::now();
    auto run = finish(uploader.send(
                          kChat, file, {}, false, {}, QStringLiteral("document"), [] {}, [] {},
                          {.progress = [&lastProgress](double f) { lastProgress = f; }}),
                      &done, &receipt);
    test::spinUntil([&] { return done; }, 600'000);
    const double storedSeconds = std::chrono::duration<double>(Steady::now() - began).count();
    const qint64 growthKiB = statusKiB("VmHWM") - baseKiB;
    QByteArray storedDigest;
    onThread(&anchor, [&] { storedDigest = uploads->sha256(uploads->ids().value(0)); });
    const bool storedOk = !receipt.isEmpty() && storedDigest == expected && lastProgress == 1.0;

    // One raw PUT of the same file.
    QJsonObject record;
    onThread(&anchor, [&] { record = uploads->reserve(kSize); });
    bool rawDone = false;
    int rawStatus = 0;
    const auto rawBegan = Steady::now();
    QFile whole(path);
    QByteArray bytes;
    if (whole.open(QIODevice::ReadOnly))
        bytes = whole.readAll();
    auto raw = finishRaw(api.uploadBytes("PUT", QUrl(record.value("url").toString()), record.value("ticket").toString(),
                                         {},
                                         {.bytes = bytes,
                                          .onBytesSent = [](qint64) {},
                                          .range = QStringLiteral("bytes 0-%1/%2").arg(kSize - 1).arg(kSize)}),
                         &rawDone, &rawStatus);
    test::spinUntil([&] { return rawDone; }, 600'000);
    const double rawSeconds = std::chrono::duration<double>(Steady::now() - rawBegan).count();
    bytes.clear();
    QByteArray rawDigest;
    onThread(&anchor, [&] { rawDigest = uploads->sha256(record.value("upload_id").toString()); });
    const bool rawOk = rawStatus == 200 && rawDigest == expected;

    onThread(&anchor, [&] {
        uploads.reset();
        server.reset();
    });
    serverThread.quit();
    serverThread.wait();

    std::printf("store upload %.3f s (%s), raw PUT %.3f s (%s), peak growth %lld KiB\n", storedSeconds,
                storedOk ? "stored whole" : "FAILED", rawSeconds, rawOk ? "stored whole" : "FAILED",
                static_cast<long long>(growthKiB));
    const double ratio = rawSeconds > 0 ? storedSeconds / rawSeconds : 0;
    const bool timePass = storedOk && rawOk && ratio <= 1.45;
    std::printf("goal: store_upload_vs_raw_put %.2f x limit 1.45 %s\n", ratio, timePass ? "pass" : "miss");
    const double growthMiB = double(growthKiB) / 1024.0;
    const bool memoryPass = storedOk && growthMiB <= 24;
    std::printf("goal: store_upload_rss_growth %.1f MiB limit 24 %s\n", growthMiB, memoryPass ? "pass" : "miss");
    return 0;
}
