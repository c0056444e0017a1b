#pragma once

// The client's own updates while it runs: every check reads the service's release record for this
// platform, names the newest release, and fetches its package in the background (only over HTTPS
// from the service's host, kept only when its SHA-256 matches); the user's click on the update bar
// then opens the package in the system's installer and ends the client, or opens the release page
// when no package is ready. The home state shows what it finds (HomeState::selfUpdate).
//
//   app.updates().start();                        // once: the failed-update marker, old packages
//   co_await app.updates().checkForUpdate();      // at entry and every 300 s

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include "state/home_state.h"
#include "update/installer_download.h"

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class UpdateState : public Updater {
    Q_OBJECT
public:
    static constexpr qint64 kLeaveRoomMs = 1'000;

    explicit UpdateState(AppState &app);
    ~UpdateState() override;

    QString runningVersion;  // "0.0.86+37"
    QString latestVersion;   // the newest release the service named
    QString releaseUrl;      // the record's "url": the release page when no package is ready
    QString fetchingVersion; // being or already downloaded; "" again after a failed download
    QString updateFile;      // the verified package
    QString updateSha256;    // its digest, checked again before it is opened
    std::optional<double> progress;
    bool installing = false;
    QString failedUpdate;
    int downloadsStarted = 0;

    // Where packages go and come from (tests give their own folder, host, trust and port).
    InstallerDownload downloads;
    QString marker;
    // The desktop's step that opens the package and ends the process; onStarted once it opened.
    std::function<QCoro::Task<>(QString package, QString sha256, std::function<void()> onStarted)> installAndQuit;
    // Opens an address in the browser.
    std::function<bool(const QUrl &)> openUrl;

    // The running release number, without the build number.
    QString releaseName() const;
    // The failed-update marker, then the sweep of packages that are not newer; binds the home's hooks.
    void start();
    // One check; whether the release record was read. Never fails.
    QCoro::Task<bool> checkForUpdate();
    // The package of a record this platform installs: "zazazid_<version>_amd64.deb".
    static bool packageFits(const QJsonObject &record);
    void _sawVersion(const QString &version);
    QCoro::Task<> _fetchUpdate(QJsonObject record);
    void _progress(double fraction);
    // Opens the ready package (after hanging up a call and leaving a room), or the release page.
    QCoro::Task<> applyUpdate();
    // The home's way to the two above.
    QCoro::Task<> check() override;
    QCoro::Task<> apply() override;
    // Opens the address in the browser when the download rule allows it.
    void reloadToLatest(const QString &address);

private:
    void _publish();

    AppState &_app;
    bool _started = false;
};

} // namespace doz
