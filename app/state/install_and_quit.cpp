/*
 * Finishes a self-update by handing the package to the desktop and ending the process.
 * installSelfUpdate places installAndQuit and a browser opener in the updater before starting it,
 * and the updater later calls them. installAndQuit works on a copy in the download folder. Any
 * failure up to the opener's exit removes that copy and reaches the caller as an exception, while
 * success never returns under the default steps.
 */
#include "state/install_and_quit.h"

#include "base/detach.h"
#include "engine/clock.h"
#include "state/self_update_state.h"
#include "state/state.h"
#include "update/installer_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <memory>
#include <utility>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <unistd.h>

namespace doz {

QString downloadsFolder()
{
    const QString xdg = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!xdg.isEmpty())
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    return (home.isEmpty() ? QStringLiteral(".") : home) + QStringLiteral("/Downloads");
}

QString keepInDownloads(const QString &package, const QString &folder)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        throw UpdateFailure(QStringLiteral("Không tạo được thư mục ") + folder);
    const QString name = package.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    QString candidate = folder + QLatin1Char('/') + name;
    // Counts up to the first free name: "a_1.2.deb" splits at its last dot, so the second copy is
    // "a_1.2 (2).deb". exists() follows links and is false for a dangling one, hence the separate
    // isSymLink test.
    for (int k = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++k)
        candidate = folder + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(k) + extension;
    if (!QFile::copy(package, candidate))
        throw UpdateFailure(QStringLiteral("Không chép được ") + package);
    return candidate;
}

namespace {

class InstallPause : public QObject {
    Q_OBJECT
public:
    void start(qint64 ms)
    {
        _timer.start(ms, [this] { emit done(); });
    }

signals:
    void done();

private:
    Timer _timer;
};

} // namespace

QCoro::Task<> installAndQuit(QString package, QString sha256, std::function<void()> onStarted, InstallSteps steps)
{
    const QString copy = keepInDownloads(package, steps.downloads.isEmpty() ? downloadsFolder() : steps.downloads);
    // An empty hash is refused like a wrong one.
    try {
        // The copy is what the installer reads: it must still be the file that was checked.
        if (sha256.isEmpty() || (co_await fileSha256(copy)) != sha256.toLower())
            throw UpdateFailure(QStringLiteral("Không mở được ") + copy);
        QProcess opener;
        opener.setProgram(steps.opener);
        opener.setArguments({QUrl::fromLocalFile(copy).toString()});
        opener.setProcessChannelMode(QProcess::ForwardedChannels);
        const bool started = co_await qCoro(opener).start();
        // An opener still running after 30 s counts as failed.
        const bool finished = started && co_await qCoro(opener).waitForFinished(30'000);
        if (!finished || opener.exitStatus() != QProcess::NormalExit || opener.exitCode() != 0)
            throw UpdateFailure(QStringLiteral("Không mở được ") + copy);
    } catch (...) {
        QFile::remove(copy);
        throw;
    }
    // Deleted only after the opener exited with 0, so a failed attempt keeps the package.
    QFile::remove(package);
    if (onStarted)
        onStarted();
    auto pause = std::make_unique<InstallPause>();
    pause->start(InstallSteps::kHandOverMs);
    co_await qCoro(pause.get(), &InstallPause::done);
    // This code may still be running inside the object's own done() signal, so deletion waits for
    // the event loop.
    pause.release()->deleteLater();
    // At once: no quit handshake, no tray quit sequence.
    if (steps.exitWith)
        steps.exitWith(0);
    else
        ::_exit(0);
}

void installSelfUpdate(AppState &state)
{
    UpdateState &updates = state.updates();
    updates.installAndQuit = [](QString package, QString sha256, std::function<void()> onStarted) {
        return installAndQuit(std::move(package), std::move(sha256), std::move(onStarted));
    };
    updates.openUrl = [](const QUrl &url) {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString()});
    };
    updates.start();
}

} // namespace doz

#include "install_and_quit.moc"
