/*
 * Finds, downloads and opens new releases of the client. checkForUpdate() reads the release record
 * and starts _fetchUpdate() on its own, which leaves a ready package in updateFile; applyUpdate()
 * hangs up and leaves rooms before it hands that package to installAndQuit, or opens the release
 * page when there is none. Each change of a shown field is followed by _publish(), which hands the
 * home state a full copy. The object may die during a wait, so the coroutines test a QPointer to
 * it before they touch it again.
 */
#include "state/self_update_state.h"

#include "api/api.h"
#include "base/app_version.h"
#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "calls/call_controller.h"
#include "engine/clock.h"
#include "state/calls_state.h"
#include "state/home_state.h"
#include "models/self_update.h"
#include "state/state.h"

#include <QJsonValue>
#include <QPointer>

#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include <qcoro/qcorosignal.h>

namespace doz {

namespace {

// Tells once that a step ended or that its time ran out, whichever comes first.
class UpdateStepWait : public QObject {
    Q_OBJECT
public:
    // Called by the step's end and by the timer; the first call wins, so done() is emitted once.
    void finish()
    {
        if (_done)
            return;
        _done = true;
        _timer.cancel();
        emit done();
    }
    void limit(qint64 ms)
    {
        _timer.start(ms, [this] { finish(); });
    }
    bool finished() const { return _done; }

signals:
    void done();

private:
    Timer _timer;
    bool _done = false;
};

QCoro::Task<> runStep(QCoro::Task<> step, QPointer<UpdateStepWait> wait)
{
    try {
        co_await std::move(step);
    } catch (...) {
        // Leaving is best effort: the update goes on.
    }
    // The waiter is gone if the time ran out first; the step itself still runs to its end.
    if (wait)
        wait->finish();
}

// Waits for the step for at most ms; its failure is ignored.
QCoro::Task<> atMost(QCoro::Task<> step, qint64 ms)
{
    auto wait = std::make_unique<UpdateStepWait>();
    wait->limit(ms);
    detach(runStep(std::move(step), wait.get()), "update step");
    // A step that never had to wait has already emitted done() by now, and awaiting the signal
    // afterwards would hang.
    if (!wait->finished())
        co_await qCoro(wait.get(), &UpdateStepWait::done);
    // The wait can resume from inside this object's own signal, so its deletion is left to the
    // event loop.
    wait.release()->deleteLater();
}

} // namespace

UpdateState::UpdateState(AppState &app)
    : Updater(&app), runningVersion(QString::fromLatin1(appVersion())), marker(updatePendingMarker()), _app(app)
{
}

UpdateState::~UpdateState() = default;

QString UpdateState::releaseName() const
{
    // "0.0.86+37" gives "0.0.86"; a version without a plus comes back whole.
    return runningVersion.section(QLatin1Char('+'), 0, 0);
}

void UpdateState::start()
{
    if (_started)
        return;
    _started = true;
    if (const std::optional<QString> failed = takeFailedUpdate(releaseName(), marker)) {
        failedUpdate = *failed;
        _publish();
    }
    cleanupInstalledUpdates(releaseName(), downloads.folder.isEmpty() ? updateFolder() : downloads.folder);
    _app.home().bindUpdater(this);
}

QCoro::Task<> UpdateState::check()
{
    auto checked = checkForUpdate();
    co_await std::move(checked);
}

QCoro::Task<> UpdateState::apply()
{
    auto applied = applyUpdate();
    co_await std::move(applied);
}

bool UpdateState::packageFits(const QJsonObject &record)
{
    // The name has to match the one built from the record's own version, so a package for another
    // system is turned down, as is a record without a version.
    const QString version = record.value(QLatin1String("version")).toString();
    return !version.isEmpty() && record.value(QLatin1String("file")).toString() == linuxInstallerName(version);
}

QCoro::Task<bool> UpdateState::checkForUpdate()
{
    QPointer<UpdateState> self(this);
    try {
        cleanupInstalledUpdates(releaseName(), downloads.folder.isEmpty() ? updateFolder() : downloads.folder);
        QPointer<Api> api = _app.api;
        if (!api)
            co_return false;
        const QJsonObject record = co_await api->desktopLinuxBuild();
        if (!self)
            co_return false;
        // Missing and null are accepted and read as empty text below. Any other type rejects the
        // whole record before a field has changed.
        for (const char *key : {"url", "notes", "version"}) {
            const QJsonValue value = record.value(QLatin1String(key));
            if (!value.isUndefined() && !value.isNull() && !value.isString())
                co_return false;
        }
        releaseUrl = record.value(QLatin1String("url")).toString();
        _sawVersion(record.value(QLatin1String("version")).toString());
        // Another package than this platform's is never fetched: the release page is offered.
        if (releaseDiffers(latestVersion, runningVersion) && packageFits(record))
            detach(_fetchUpdate(record), "update download");
        co_return true;
    } catch (...) {
        co_return false; // silent: the next check comes in 300 s
    }
}

void UpdateState::_sawVersion(const QString &version)
{
    if (version.isEmpty() || version == latestVersion)
        return;
    latestVersion = version;
    _publish();
}

QCoro::Task<> UpdateState::_fetchUpdate(QJsonObject record)
{
    QPointer<UpdateState> self(this);
    const QString version = record.value(QLatin1String("version")).toString();
    // Skips a release already being fetched, and every download once a package is ready.
    if (version == fetchingVersion || !updateFile.isEmpty())
        co_return;
    fetchingVersion = version;
    progress = 0.0;
    ++downloadsStarted;
    _publish();
    InstallerDownload request = downloads;
    request.addresses = {record.value(QLatin1String("url")).toString(),
                         record.value(QLatin1String("fallback_url")).toString()};
    request.sha256 = record.value(QLatin1String("sha256")).toString();
    request.file = record.value(QLatin1String("file")).toString();
    request.progress = [self](double fraction) {
        if (self)
            self->_progress(fraction);
    };
    QString file;
    try {
        file = co_await downloadInstaller(request);
    } catch (...) {
        file.clear();
    }
    if (!self)
        co_return;
    if (file.isEmpty()) {
        fetchingVersion.clear(); // a later check tries again
    } else {
        updateFile = file;
        updateSha256 = request.sha256.toLower();
    }
    progress.reset();
    _publish();
}

void UpdateState::_progress(double fraction)
{
    const int percent = int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    // The full mark is not shown, since the download ends with _fetchUpdate() clearing the
    // progress.
    if (percent >= 100)
        return;
    // Publishes whole steps upwards: 0.374 shows 37 percent, and 0.379 after it changes nothing.
    // The stored value is rounded because 0.29 * 100 comes out just under 29 in a double, which
    // would publish the same step again.
    if (std::lround(progress.value_or(0) * 100) < percent) {
        progress = percent / 100.0;
        _publish();
    }
}

QCoro::Task<> UpdateState::applyUpdate()
{
    if (updateFile.isEmpty()) {
        reloadToLatest(releaseUrl);
        co_return;
    }
    QPointer<UpdateState> self(this);
    CallController *calls = _app.calls().callController();
    try {
        // Tasks start running when created, so the hangup and the leaving go side by side and are
        // awaited one after the other. Leaving is cut off after a second; the hangup has no limit
        // here.
        std::optional<QCoro::Task<>> hangup;
        if (calls)
            hangup.emplace(calls->hangupBeforeExit());
        std::optional<QCoro::Task<>> leave;
        RoomCalls *rooms = _app.calls().roomCalls();
        if (rooms && rooms->busy())
            leave.emplace(atMost(rooms->leave(), kLeaveRoomMs));
        if (hangup)
            co_await std::move(*hangup);
        if (leave)
            co_await std::move(*leave);
        if (!self)
            co_return;
        if (!installAndQuit)
            throw UpdateFailure(QStringLiteral("Không mở được bộ cài"));
        co_await installAndQuit(updateFile, updateSha256, [self] {
            if (!self)
                return;
            self->installing = true;
            self->_publish();
        });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self) {
            // Takes back the hangup's preparation for the exit, as the client keeps running. The
            // controller is asked for again because the old pointer may be stale after the waits.
            if (CallController *controller = _app.calls().callController())
                controller->cancelExit();
            installing = false;
            _publish();
        }
        std::rethrow_exception(failure);
    }
    if (!self)
        co_return;
    installing = false;
    _publish();
}

void UpdateState::reloadToLatest(const QString &address)
{
    if (address.isEmpty() || !openUrl)
        return;
    const QUrl url(address, QUrl::StrictMode);
    // The release page comes from the same record as the packages: the same rule applies.
    if (!isDozDownload(url, downloads.host.isEmpty() ? serviceDownloadHost() : downloads.host))
        return;
    openUrl(url);
}

// Sends the whole state each time rather than the change, so a caller only has to set its fields
// first.
void UpdateState::_publish()
{
    SelfUpdate shown;
    shown.latestVersion = latestVersion;
    shown.updateFile = updateFile;
    shown.progress = progress;
    shown.installing = installing;
    shown.failedUpdate = failedUpdate;
    _app.home()._sawUpdate(std::move(shown));
}

} // namespace doz

#include "self_update_state.moc"
