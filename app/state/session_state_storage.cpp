// The account's storage on the server as the session holds it: the client over the home origin,
// the last summary, its loads and the periodic refresh while the application is in front.

#include "state/session_state.h"

#include "state/downloads.h"
#include "models/chat_file.h"
#include "state/files.h"
#include "state/origins_state.h"
#include "state/chats_state.h"
#include "state/session_state_fields.h"
#include "state/state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "storage/storage_api.h"

#include <QPointer>

namespace doz {

namespace {

QString withoutTrailingSlash(QString origin)
{
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

} // namespace

StorageApi SessionState::storageApi()
{
    QPointer<AppState> app(&_app);
    return StorageApi(*_app.api, [app](const QString &home) -> Api & {
        if (!app)
            throw ApiException(404, doz::tr("Không kết nối được máy chủ."));
        if (home.isEmpty() || withoutTrailingSlash(home) == withoutTrailingSlash(app->api->origin.toString()))
            return *app->api;
        if (app->origins().knows(home))
            return app->origins()._node(home);
        throw ApiException(404, doz::tr("Không kết nối được máy chủ."));
    });
}

const std::optional<StorageSummary> &SessionState::storageSummary() const
{
    return _s().storageSummary;
}

void SessionState::setStorageSummary(std::optional<StorageSummary> summary)
{
    _s().storageSummary = std::move(summary);
    emit storageChanged();
}

bool SessionState::storageNudgeClaimed() const
{
    return _s().storageNudgeClaimed;
}

void SessionState::claimStorageNudge()
{
    _s().storageNudgeClaimed = true;
}

QCoro::Task<> SessionState::loadStorage()
{
    ++storageLoads;
    const SessionGuard check = _app.guard();
    _app.origins()._watchLifecycle();
    try {
        const StorageApi storage = storageApi();
        auto task = storage.summary();
        StorageSummary summary = co_await task;
        // A summary of an ended session, or of a state object that went away, is dropped.
        if (!check)
            co_return;
        setStorageSummary(std::move(summary));
    } catch (...) {
        // The last summary stays; nothing is shown for a failed refresh.
    }
}

void SessionState::startStoragePolling()
{
    _app.origins()._watchLifecycle();
    if (_s().storagePoll.isActive())
        return;
    _s().storagePoll.startRepeating(kStoragePollMs, [this] {
        if (_app.origins().inFront() && !_app.disposed())
            detach(loadStorage(), "storage load");
    });
}

QCoro::Task<QString> SessionState::fetchStorageFile(ChatFile file, QString home)
{
    QPointer<AppState> app(&_app);
    Api &client = storageApi().apiForHome(home);
    const QString id = file.id;
    _app.files().fileApis().insert(id, QPointer<Api>(&client));
    std::shared_ptr<DownloadJob> job = _app.downloads().start(std::move(file));
    try {
        QString path = co_await job->done();
        if (app)
            app->files().fileApis().remove(id);
        co_return path;
    } catch (...) {
        if (app)
            app->files().fileApis().remove(id);
        throw;
    }
}

} // namespace doz
