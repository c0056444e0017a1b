/*
 * Keeps one ServerSync per origin for the current session and routes what a sync asks for to the
 * API, the chats concern and the store recorder. A sync made on first use gets an OriginOperations
 * object: its fetch runs the difference request under the watchdog, while its apply, refetch and
 * clamp steps do nothing once the session it was made in has ended. Running requests are listed in
 * a numbered table of cancel actions, which _syncRequest fills before its wait and empties after
 * it. Teardown cancels those requests first and then disposes the syncs.
 */
#include "state/sync_state.h"

#include "api/api.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace doz {

struct SyncState::Fields {
    std::map<QString, std::unique_ptr<ServerSync>> syncs; // "" is the account's own origin
    // The number is the handle for removal, since one std::function cannot be compared with
    // another.
    QHash<quint64, std::function<void()>> requestCancels; // of the sync requests in flight, by number
    quint64 requestSerial = 0;
    QHash<QString, qint64> differenceStarts; // origin -> chat change number at its last difference request
};

SyncState::Fields &SyncState::_s()
{
    return _app.current().part<Fields>();
}

const SyncState::Fields &SyncState::_s() const
{
    return _app.current().part<Fields>();
}

void SyncState::noteDifferenceStart(const QString &origin, qint64 change)
{
    // A later start for the same origin replaces the earlier one.
    _s().differenceStarts.insert(origin, change);
}

std::map<QString, std::optional<SyncMark>> SyncState::marks() const
{
    // An origin whose sync has no recorded mark still gets an entry, holding nullopt, so readers
    // test the value and not just the key.
    std::map<QString, std::optional<SyncMark>> marks;
    // What the device may keep: a mark never runs ahead of the changes recorded under it.
    for (const auto &[origin, sync] : _s().syncs)
        marks[origin] = sync->recordedMark();
    return marks;
}

void SyncState::putSync(const QString &origin, std::unique_ptr<ServerSync> sync)
{
    // Destroys a sync already held for this origin, and references _syncFor gave out to it end
    // there.
    _s().syncs[origin] = std::move(sync);
}

ServerSync &SyncState::_syncFor(const QString &origin)
{
    // A reference into the map, so filling the slot stores the sync. Adding other origins later
    // does not move it.
    std::unique_ptr<ServerSync> &slot = _s().syncs[origin];
    if (!slot)
        slot = std::make_unique<ServerSync>(
            std::make_unique<OriginOperations>(*this, _app.origins(), _app.chatsState(), origin));
    return *slot;
}

class SyncState::OriginOperations final : public SyncOperations {
public:
    // Every operation belongs to the session the sync was made in.
    OriginOperations(SyncState &syncs, OriginsState &origins, ChatsState &chats, QString origin)
        : _syncs(syncs), _origins(origins), _chats(chats), _check(syncs._app.guard()), _origin(std::move(origin))
    {
    }

    QCoro::Task<Difference> fetch(SyncMark mark) override
    {
        // Noted before the request starts, so chat changes made while it runs carry a later number
        // than the one stored.
        _syncs._s().differenceStarts.insert(_origin, _chats._chatChanges);
        QPointer<Api> api = _origin.isEmpty() ? _syncs._app.api : &_origins._node(_origin);
        return _syncs._syncRequest(_syncs._differenceRequest(api, mark));
    }
    QCoro::Task<> apply(Difference difference) override
    {
        // The sync still gets a task it can await, one that ends without touching the chats of a
        // later session.
        if (!_check)
            return []() -> QCoro::Task<> { co_return; }();
        return _syncs._applyDifference(_origin, std::move(difference));
    }
    QCoro::Task<> refetch() override
    {
        if (!_check)
            return []() -> QCoro::Task<> { co_return; }();
        return _syncs._fetchAgainOld(_origin);
    }
    void onUnsupported() override
    {
        if (_check)
            _syncs._clampUnsupported(_origin);
    }

private:
    SyncState &_syncs;
    OriginsState &_origins;
    ChatsState &_chats;
    const SessionGuard _check;
    const QString _origin;
};

QCoro::Task<Difference> SyncState::_differenceRequest(QPointer<Api> api, SyncMark mark)
{
    // The Api object can be gone by the time this runs; the sync then sees the same failure as for
    // a cancelled request.
    if (!api)
        throw SyncCancelled();
    auto request = api->difference(mark);
    Difference page = co_await request;
    co_return page;
}

QCoro::Task<> SyncState::_applyDifference(QString origin, Difference difference)
{
    auto apply = _app.chatsState()._applyDifference(std::move(origin), std::move(difference));
    co_await apply;
}

QCoro::Task<> SyncState::_fetchAgainOld(QString origin)
{
    auto refetch = _app.chatsState()._fetchAgainOld(std::move(origin));
    co_await refetch;
}

void SyncState::_clampUnsupported(const QString &origin)
{
    store::StoreRecorder &recorder = _app.storeBinding().recorder();
    QList<qint64> chats;
    for (const ChatSummary &row : _app.chatsState().chats()) {
        // A chat is picked by the home the store has it under, not by the origin of its row.
        if (recorder.storeHome(row.chat.id) == origin)
            chats.append(row.chat.id);
    }
    recorder.clampHome(origin, chats);
}

std::optional<qint64> SyncState::differenceStart(const QString &origin) const
{
    const auto found = _s().differenceStarts.constFind(origin);
    // Looks the entry up instead of using a default, so a stored 0 stays distinct from no request
    // yet.
    return found == _s().differenceStarts.cend() ? std::nullopt : std::optional<qint64>(*found);
}

quint64 SyncState::_watchRequest(std::function<void()> cancel)
{
    // The serial is not reset when the table is cleared, so a late _unwatchRequest cannot hit a
    // newer request.
    const quint64 id = ++_s().requestSerial;
    _s().requestCancels.insert(id, std::move(cancel));
    return id;
}

void SyncState::_unwatchRequest(quint64 id)
{
    // Does nothing for a number already gone, as happens when a cancelled request resumes and
    // unregisters itself.
    _s().requestCancels.remove(id);
}

int SyncState::syncRequestsInFlight() const
{
    return int(_s().requestCancels.size());
}

void SyncState::_cancelSyncRequests()
{
    // Each cancel resumes a waiting step, which may start another request: take the list first.
    const QList<std::function<void()>> cancels = _s().requestCancels.values();
    // Cleared before the calls, so a request started by a resumed step registers in the empty
    // table and outlives this pass.
    _s().requestCancels.clear();
    for (const auto &cancel : cancels)
        cancel();
}

void SyncState::_endSyncs()
{
    _cancelSyncRequests();
    for (auto &[origin, sync] : _s().syncs)
        sync->dispose();
}

} // namespace doz
