// The pins of each chat: the pin bar loaded from the chat's home, the "pins" pushes that replace
// it, and pinning, unpinning and paging through the pins. Each chat's pins are also kept in the
// device store, so that a start without the server shows them; a pin bar that failed to load loads
// again when its server is within reach.

#include "state/chats_state.h"

#include "state/session.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "state/origins_state.h"
#include "state/plans_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QList>

#include <optional>

namespace doz {

QCoro::Task<> ChatsState::loadPinBar(qint64 chatId)
{
    _seam(QStringLiteral("loadPinBar %1").arg(chatId));
    // Marks this load as the latest for the chat. If pinAsks has moved on by the time the answer
    // arrives, this load may no longer change the pins.
    const int asked = _ask(pinAsks, chatId);
    // Read without raising it, so a later comparison shows whether a plan was asked for while the
    // request ran.
    const int planAsked = planAsks.value(chatId);
    auto check = _app.guard();
    std::optional<PinBarData> bar;
    std::optional<int> failedStatus;
    try {
        auto request = _app.origins()._routed<QJsonObject>(chatId, [chatId](Api &api) { return api.pinBar(chatId); });
        const QJsonObject reply = co_await std::move(request);
        bar = PinBarData::fromJson(reply);
    } catch (const ApiException &e) {
        failedStatus = e.status;
    } catch (...) {
        // 0 stands for a failure without a server status, which keeps it apart from the 404 case
        // below.
        failedStatus = 0;
    }
    // The session may have ended during the wait, so nothing of its state is touched before this
    // check.
    if (!check)
        co_return;
    if (pinAsks.value(chatId) == asked) {
        if (bar) {
            // The bar is passed on without a move because the plan is read from it next.
            putPins(chatId, *bar);
            _planFromBar(chatId, *bar);
        } else if (failedStatus == 404) {
            // A 404 is taken as an answer: the chat has no pin bar to show, so it is hidden and
            // not put up for a retry.
            hidePins(chatId);
            _dropPlan(chatId);
        } else {
            // Other failures, such as a 500 or a lost connection, keep the pins shown so far and
            // mark the chat for _retryFailedPinBars.
            notePinBarFailed(chatId);
        }
    } else if (bar && !_hasPlan(chatId) && planAsks.value(chatId) == planAsked) {
        // A newer load or a push took over the pins; the plan still stands.
        _planFromBar(chatId, *bar);
    }
}

ChatsState::PinFields &ChatsState::_pins()
{
    // Looked up through the current session on each call, so a reference kept across a co_await
    // could belong to an earlier session.
    return _app.current().part<PinFields>();
}

const ChatsState::PinFields &ChatsState::_pins() const
{
    return _app.current().part<PinFields>();
}

// Replaces the chat's pins and clears its failed and hidden marks, so the three records do not
// contradict each other.
void ChatsState::putPins(qint64 chatId, PinSnapshot snapshot)
{
    PinFields &pins = _pins();
    // Has to come before the insert below, which moves the snapshot away.
    _app.storeBinding().recorder().keep(keptPinsKey(chatId), snapshot.toJson());
    pins.pinSnapshots.insert(chatId, std::move(snapshot));
    pins.pinBarFailed.remove(chatId);
    pins.pinsHiddenChats.remove(chatId);
    emit pinsChanged(chatId);
}

void ChatsState::hidePins(qint64 chatId)
{
    PinFields &pins = _pins();
    // Tested before the snapshot is removed below; with no snapshot in memory the recorder is not
    // called.
    if (pins.pinSnapshots.contains(chatId))
        _app.storeBinding().recorder().keep(keptPinsKey(chatId), std::nullopt);
    pins.pinsHiddenChats.insert(chatId);
    pins.pinBarFailed.remove(chatId);
    pins.pinSnapshots.remove(chatId);
    emit pinsChanged(chatId);
}

void ChatsState::notePinBarFailed(qint64 chatId)
{
    // The snapshot stays, so a chat can have both pins to show and a failed mark.
    _pins().pinBarFailed.insert(chatId);
    emit pinsChanged(chatId);
}

bool ChatsState::pinsHidden(qint64 chatId) const
{
    return _pins().pinsHiddenChats.contains(chatId);
}

std::optional<PinSnapshot> ChatsState::pinSnapshot(qint64 chatId) const
{
    const auto &snapshots = _pins().pinSnapshots;
    const auto found = snapshots.constFind(chatId);
    // An empty result means no pins were loaded or kept in memory, which differs from a snapshot
    // without pins.
    if (found == snapshots.cend())
        return std::nullopt;
    return *found;
}

bool ChatsState::pinBarFailed(qint64 chatId) const
{
    return _pins().pinBarFailed.contains(chatId);
}

bool ChatsState::_hasPinSnapshot(qint64 chatId) const
{
    return _pins().pinSnapshots.contains(chatId);
}

QCoro::Task<> ChatsState::pinMessage(qint64 chatId, qint64 messageId, std::optional<bool> remember)
{
    auto request = _app.origins()._routed<bool>(chatId, [chatId, messageId, remember](Api &api) -> QCoro::Task<bool> {
        // The routed call needs a result type, so the wrapper returns true once the pin went
        // through; the value carries nothing more.
        auto call = api.pin(chatId, messageId, remember);
        co_await std::move(call);
        co_return true;
    });
    // A failed pin throws out of here to the caller, before the reload, and leaves the pin bar as
    // it was.
    co_await std::move(request);
    // The bar is fetched anew instead of being patched here. loadPinBar catches a failed request
    // itself, so that does not make a successful pin look failed.
    auto reload = loadPinBar(chatId);
    co_await std::move(reload);
}

QCoro::Task<> ChatsState::unpinMessage(qint64 chatId, qint64 messageId)
{
    auto request = _app.origins()._routed<bool>(chatId, [chatId, messageId](Api &api) -> QCoro::Task<bool> {
        auto call = api.unpin(chatId, messageId);
        co_await std::move(call);
        co_return true;
    });
    // As with pinning, an error ends the call here and skips the reload.
    co_await std::move(request);
    auto reload = loadPinBar(chatId);
    co_await std::move(reload);
}

QCoro::Task<qint64> ChatsState::unpinAll(qint64 chatId)
{
    auto request = _app.origins()._routed<qint64>(chatId, [chatId](Api &api) { return api.unpinAll(chatId); });
    const qint64 removed = co_await std::move(request);
    auto reload = loadPinBar(chatId);
    co_await std::move(reload);
    // The number the server gave is held over the reload and returned even if the bar's request
    // failed.
    co_return removed;
}

// Hands one page straight to the caller: the stored snapshot, the marks and pinsChanged are left
// alone, and errors reach the caller.
QCoro::Task<PinPage> ChatsState::pinPage(qint64 chatId, qint64 offset, bool rememberOnly)
{
    auto request = _app.origins()._routed<PinPage>(
        chatId, [chatId, offset, rememberOnly](Api &api) { return api.pinList(chatId, offset, rememberOnly); });
    PinPage page = co_await std::move(request);
    co_return page;
}

void ChatsState::_followOriginsForPins()
{
    OriginsState &origins = _app.origins();
    // Each call of this method adds a further pair of connections, so calling it twice would start
    // every retry twice.
    connect(&origins, &OriginsState::socketCameUp, this,
            [this](const QString &origin) { _retryFailedPinBars(origin); });
    connect(&origins, &OriginsState::networkCameBack, this, [this] { _retryFailedPinBars(std::nullopt); });
}

void ChatsState::_retryFailedPinBars(const std::optional<QString> &origin)
{
    // A copy: each load changes the set when it ends.
    const QList<qint64> failed = _pins().pinBarFailed.values();
    // With an origin given, just the failed chats whose home it is load again; without one, all of
    // them do. The failed mark stays until putPins or hidePins clears it, so a retry that fails is
    // picked up by the next signal.
    for (const qint64 chat : failed)
        if (!origin || _app.origins()._homeOf(chat) == *origin)
            detach(loadPinBar(chat), "pin bar retry");
}

void ChatsState::_planFromBar(qint64 chatId, const PinBarData &bar)
{
    _app.plans()._planFromBar(chatId, bar);
}

void ChatsState::_dropPlan(qint64 chatId)
{
    _app.plans()._dropPlan(chatId);
}

bool ChatsState::_hasPlan(qint64 chatId) const
{
    return _app.plans().knowsPlan(chatId);
}

} // namespace doz
