// A 100 MB package over HTTPS on loopback through the updater's download (its own network manager,
// the file streamed to the private folder, the SHA-256 of the closed file on a worker) against a
// bare GET of the same bytes from the same server that throws them away. Runs alternate; the
// medians are compared, and the resident memory's growth during the updater's runs is sampled.

#include "support/stand_in_https.h"
#include "support/test_helpers.h"
#include "update/installer_download.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace doz;

// Odd on purpose of the median: with three runs it is the middle run itself, not a pick between
// two.
constexpr int kRuns = 3;
constexpr qint64 kBytes = 100LL * 1000 * 1000;

// Sorts its own copy and takes the element at half the size, so an empty list gives 0. Runs that
// failed are recorded as 0 and sort first: 0, 900, 950 gives 900, while two failures of three give
// 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Takes the number from the VmRSS line: "VmRSS:   51200 kB" loses its first six characters, is
// trimmed and split at the space, and yields 51200. An unreadable status file or an absent line
// yields 0.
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

double bareGet(QNetworkAccessManager &network, const QUrl &url, const QSslCertificate &authority)
{
    QNetworkRequest ask(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The test authority is added for this request alone, so the handshake is verified as usual
    // instead of having its errors ignored.
    tls.addCaCertificates({authority});
    ask.setSslConfiguration(tls);
    ask.setPeerVerifyName(QStringLiteral("localhost"));
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = network.get(ask);
    qint64 got = 0;
    // Draining on every readyRead keeps the body from piling up in the reply; only its length is
    // kept.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &got] { got += reply->readAll().size(); });
    doz::test::spinUntil([reply] { return reply->isFinished(); }, 120'000);
    // Picks up what arrived after the last readyRead was handled, before the count is judged.
    got += reply->readAll().size();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    reply->deleteLater();
    // A body that is cut short or timed out does not add up to kBytes and reports 0 instead of a
    // flattering time.
    return got == kBytes ? ms : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    doz::test::StandInHttps files;
    if (!files.ready()) {
        std::fprintf(stderr, "update_download_bench: no test certificates (openssl)\n");
        return 1;
    }
    QByteArray body(kBytes, '\0');
    // A repeatable pattern: byte 1 is 131 >> 7 = 1, byte 128 is 131, and the sequence repeats
    // every 32768 bytes. The 64-bit index matters, since the product passes 13 billion near the
    // end.
    for (qint64 i = 0; i < kBytes; ++i)
        body[i] = char((i * 131) >> 7);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    files.serve(QStringLiteral("/zazazid_0.0.87_amd64.deb"), {.body = body});
    QTemporaryDir temp;
    QNetworkAccessManager network;
    std::vector<double> ours;
    std::vector<double> bare;
    std::vector<double> hashes;
    qint64 peakGrowthKiB = 0;
    for (int run = 0; run < kRuns; ++run) {
        bare.push_back(bareGet(network,
                               QUrl(QStringLiteral("https://localhost:%1/zazazid_0.0.87_amd64.deb").arg(files.port())),
                               files.authority()));
        InstallerDownload request;
        // This address names no port; the port the server really listens on goes in through
        // connectPort below.
        request.addresses = {QStringLiteral("https://localhost/zazazid_0.0.87_amd64.deb")};
        request.sha256 = digest;
        request.file = QStringLiteral("zazazid_0.0.87_amd64.deb");
        request.folder = temp.path() + QStringLiteral("/zazazid-update-run%1").arg(run);
        request.host = QStringLiteral("localhost");
        request.trust = {files.authority()};
        request.connectPort = files.port();
        // Taken anew for each run, with the 100 MB body already in memory, so the body itself does
        // not count as growth.
        const qint64 before = residentKiB();
        QTimer sampler;
        // The timer fires only while this thread's event loop turns, that is, during the await
        // below.
        sampler.setInterval(20);
        // One peak is kept over all runs. It starts at 0, so a process that shrinks below its
        // baseline never makes it negative.
        QObject::connect(&sampler, &QTimer::timeout,
                         [&] { peakGrowthKiB = std::max(peakGrowthKiB, residentKiB() - before); });
        sampler.start();
        QElapsedTimer clock;
        clock.start();
        QString kept;
        try {
            kept = doz::test::await(downloadInstaller(request), 120'000);
        } catch (const UpdateFailure &failure) {
            std::fprintf(stderr, "update_download_bench: %s\n", qPrintable(failure.message));
        }
        // A caught failure leaves kept empty and the run is recorded as 0.
        ours.push_back(kept.isEmpty() ? 0 : double(clock.nsecsElapsed()) / 1e6);
        sampler.stop();
        // The digest of the closed file alone, for the breakdown.
        QElapsedTimer hashClock;
        hashClock.start();
        if (!kept.isEmpty())
            doz::test::await(fileSha256(kept), 120'000);
        hashes.push_back(double(hashClock.nsecsElapsed()) / 1e6);
        QFile::remove(kept);
    }
    const double a = median(ours);
    const double b = median(bare);
    // A bare median of 0 gives ratio 0, which the goal below counts as a miss, as it does an
    // updater median of 0.
    const double ratio = b > 0 ? a / b : 0;
    // KiB to decimal megabytes: the limit of 16 MB is reached at 15625 KiB.
    const double rssMb = double(peakGrowthKiB) * 1024 / 1e6;
    std::printf("updater %.0f ms (of which the digest of the closed file %.0f ms), bare GET %.0f ms (medians of %d)\n",
                a, median(hashes), b, kRuns);
    std::printf("goal: update_download_vs_bare %.2f x limit 1.5 %s\n", ratio,
                ratio > 0 && ratio <= 1.5 ? "pass" : "miss");
    std::printf("goal: update_download_rss_mb %.1f MB limit 16 %s\n", rssMb, rssMb <= 16 ? "pass" : "miss");
    // A missed goal shows only in the printed lines; the exit status stays 0.
    return 0;
}
