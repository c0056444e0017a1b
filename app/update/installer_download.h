#pragma once

// The data side of the client's self-update: which addresses an installer may come from, where it
// is kept, how it is fetched and checked, and which old installers and markers are cleared away.
//
//   const QString file = co_await downloadInstaller({url, fallback}, sha256, "zazazid_0.0.87_amd64.deb",
//                                                   [](double done) { ... });
//
// An installer is fetched only over HTTPS from the service's own host or a subdomain of it (no port,
// no user information), streamed to a private folder, and kept only when the SHA-256 of the closed
// file matches the release record's; failures are thrown as UpdateFailure with the text the
// updater reports.

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class UpdateFailure : public std::runtime_error {
public:
    explicit UpdateFailure(const QString &text) : std::runtime_error(text.toStdString()), message(text) {}
    QString message;
};

// The host of the service's web origin that installers may come from.
QString serviceDownloadHost();
// HTTPS, no port written, the host or a subdomain of it, no user information.
bool isDozDownload(const QUrl &address, const QString &host = serviceDownloadHost());

// The private folder that holds the one installer being or already downloaded, and the marker of
// an update that did not finish, beside it.
QString updateFolder();
QString updatePendingMarker();

// Every character outside A–Z, a–z, 0–9, ".", "_" and "-" replaced by "_".
QString safeInstallerName(const QString &name);
// The package this platform installs for a release ("zazazid_0.0.87_amd64.deb").
QString linuxInstallerName(const QString &version);

// What downloadInstaller needs besides the record; tests give their own folder, host, trust and port.
struct InstallerDownload {
    QStringList addresses;
    QString sha256;
    QString file;
    std::function<void(double)> progress;
    QString folder;               // "" for updateFolder()
    QString host;                 // "" for serviceDownloadHost()
    QList<QSslCertificate> trust; // added to the system's authorities (a test's own)
    int connectPort = 0;          // a test's loopback server; the address itself carries no port
    static constexpr qint64 kHeadersMs = 20'000;
    static constexpr qint64 kSilenceMs = 60'000;
    static constexpr int kMaxRedirects = 5;
};

// The verified installer's path, or UpdateFailure("Không tải được bản mới: " + the last failure).
QCoro::Task<QString> downloadInstaller(InstallerDownload request);

// The hexadecimal SHA-256 of a file, computed on a worker thread; empty when it cannot be read.
QCoro::Task<QString> fileSha256(QString path);

// Deletes the installers in the folder that are not newer than the running release.
void cleanupInstalledUpdates(const QString &runningRelease, const QString &folder = updateFolder());

// Reads and removes the marker; the release it names when that is newer than the running one.
std::optional<QString> takeFailedUpdate(const QString &runningRelease, const QString &marker = updatePendingMarker());

} // namespace doz
