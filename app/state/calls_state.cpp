// The one-to-one calls and group call rooms made and stopped with the account's features. Only
// one making runs at a time; the sequence number keeps a making that a stop, a sign-out or another
// account overtook from attaching anything.

#include "state/calls_state.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "base/detach.h"
#include "call_rooms/device_key_store.h"
#include "call_rooms/room_native.h"
#include "calls/call_device_id.h"
#include "calls/call_devices.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "keyring/local_store.h"
#include "api/live_socket.h"
#include "state/blocks_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/voice_state.h"

#include <QPointer>

namespace doz {

namespace {

// The key in the device's local store under which this device's call id is kept between runs.
const QString kCallDeviceIdKey = QStringLiteral("call_device_id");

// Both idle and ended leave the line free; any other phase counts as busy.
bool callBusy(CallPhase phase)
{
    return phase != CallPhase::idle && phase != CallPhase::ended;
}

// The call controller's asks, answered from the session while it lasts.
class SessionCallHost final : public CallSessionHost {
public:
    // The weak pointer tells whether the reference may still be used; sendFrame, wakeSocket and
    // endVoiceChat test it first.
    explicit SessionCallHost(AppState &app) : _app(app), _alive(&app) {}

    void sendFrame(const QJsonObject &frame) override
    {
        // With no home socket the frame is dropped here; it is not queued for later.
        if (LiveSocket *socket = _alive ? _app.origins().homeSocket() : nullptr)
            socket->send(frame);
    }
    void wakeSocket() override
    {
        if (LiveSocket *socket = _alive ? _app.origins().homeSocket() : nullptr)
            socket->wake(2000);
    }
    // The assistant's voice chat gives way to a call.
    void endVoiceChat() override
    {
        if (_alive)
            emit _app.calls().callTookAudio();
    }
    bool roomCallBusy() const override { return _app.calls().roomCallBusy(); }
    QCoro::Task<> reportCall(QString callId, std::optional<int> rating, std::optional<QJsonObject> quality) override
    {
        const QPointer<Api> api(_app.api);
        if (!api)
            co_return;
        auto report = api->reportCall(callId, rating, quality);
        co_await report;
    }
    void showRoomScreen() override
    {
        if (RoomCalls *rooms = _app.calls().roomCalls())
            rooms->showScreen();
    }

private:
    AppState &_app;
    QPointer<AppState> _alive;
};

// The room calls' asks, answered from the session while it lasts.
class SessionRoomCallsHost final : public RoomCallsHost {
public:
    SessionRoomCallsHost(AppState &app, BlocksState &blocks, HomeState &home) : _app(app), _blocks(blocks), _home(home)
    {
    }

    QCoro::Task<> hangupCall() override
    {
        const QPointer<CallController> controller(_app.calls().callController());
        if (!controller)
            co_return;
        auto hanging = controller->hangup();
        co_await hanging;
    }
    bool isBlocked(qint64 accountId) const override { return _blocks.isBlocked(accountId); }
    void checkForUpdate() override { detach(_home.checkForUpdate(), "update check"); }
    bool callBusy() const override
    {
        CallController *controller = _app.calls().callController();
        // The qualifier reaches the free function above; inside this class the plain name would
        // find the member, which takes no phase.
        return controller && doz::callBusy(controller->phase());
    }
    // A room takes the audio from the assistant's voice chat.
    void endBotVoiceForRoom() override { emit _app.calls().roomTookAudio(); }

private:
    AppState &_app;
    BlocksState &_blocks;
    HomeState &_home;
};

} // namespace

CallsState::CallsState(AppState &app) : StateConcern(app)
{
    OriginsState &origins = _app.origins();
    // The connections made here name _links as their context object, so Qt ends them when it is
    // destroyed. The controller, tickets and rooms come and go meanwhile, which is why the
    // handlers test for them first.
    QObject::connect(&origins, &OriginsState::ownSocketChanged, &_links, [this](bool up) {
        if (_callController)
            _callController->socketState(up);
    });
    QObject::connect(&origins, &OriginsState::networkCameBack, &_links, [this] {
        if (_callController)
            _callController->networkChanged();
    });
    // The tickets run while the app is in front. A change that comes before they exist is passed
    // over here, so _makeCalls asks for the present state itself.
    QObject::connect(&origins, &OriginsState::frontChanged, &_links, [this](bool inFront) {
        if (!_turnTickets)
            return;
        if (inFront)
            _turnTickets->start();
        else
            _turnTickets->stop();
    });
    // Calls missed while the own socket was down are loaded once it is back.
    QObject::connect(&origins, &OriginsState::socketCameUp, &_links, [this](const QString &origin) {
        // The own origin is reported as an empty text; other origins' sockets have no part in this
        // call log.
        if (origin.isEmpty())
            detach(_loadMissedCalls(), "missed calls");
    });
    QObject::connect(&_app.chatsState(), &ChatsState::ownChatsTaken, &_links,
                     [this](const QList<ChatSummary> &chats) { _ownChats(chats); });
    QObject::connect(&_app.blocks(), &BlocksState::blocksChanged, &_links, [this] {
        if (_roomCalls)
            _roomCalls->blocksChanged();
    });
    // The concern listens to its own signal, so code that changes a count need only emit
    // callsChanged for the chat list to follow.
    QObject::connect(this, &CallsState::callsChanged, &_links, [this] { _handCountsDown(); });
}

CallsState::~CallsState()
{
    // The origins outlive this concern: their question must not reach it afterwards.
    _app.origins().roomsWantList = nullptr;
}

// These values belong to the session, while the controller, the rooms and the sequence number
// belong to the concern and outlast a change of session. _stopCalls therefore has to clear both
// sides.
struct CallsState::Fields {
    qint64 missedCalls = 0;
    qint64 missedRooms = 0;
    qint64 callLogVersion = 0;
    bool seenPosting = false; // a report that the missed calls were seen is owed or under way
    QList<CallLogEntry> history;
};

CallsState::Fields &CallsState::_s()
{
    return _app.current().part<Fields>();
}

const CallsState::Fields &CallsState::_s() const
{
    return _app.current().part<Fields>();
}

bool CallsState::roomCallBusy() const
{
    return _roomCalls && _roomCalls->busy();
}

qint64 CallsState::missedCalls() const
{
    return _s().missedCalls;
}

qint64 CallsState::missedRooms() const
{
    return _s().missedRooms;
}

qint64 CallsState::callLogVersion() const
{
    return _s().callLogVersion;
}

const QList<CallLogEntry> &CallsState::callHistory() const
{
    return _s().history;
}

void CallsState::setCallHistory(QList<CallLogEntry> calls)
{
    _s().history = std::move(calls);
    emit historyChanged();
}

// Without a controller both counts are handed over as none, and without rooms the room count is
// none. That keeps a feature that is not running distinct from one with zero missed.
void CallsState::_handCountsDown()
{
    std::optional<qint64> calls;
    std::optional<qint64> rooms;
    if (_callController) {
        calls = _s().missedCalls;
        if (_roomCalls)
            rooms = _s().missedRooms;
    }
    _app.chatList().setMissedCounts(calls, rooms);
}

// None leaves a count as it is, and one signal covers however many values changed. With 2 missed
// calls stored, a report of 2 calls and no new entry returns false and tells nobody; the same
// report with a new entry raises the log version and signals.
bool CallsState::noteMissed(std::optional<qint64> calls, std::optional<qint64> rooms, bool newEntry)
{
    Fields &s = _s();
    bool changed = false;
    if (calls && *calls != s.missedCalls) {
        s.missedCalls = *calls;
        changed = true;
    }
    if (rooms && *rooms != s.missedRooms) {
        s.missedRooms = *rooms;
        changed = true;
    }
    if (newEntry) {
        ++s.callLogVersion;
        changed = true;
    }
    if (changed)
        emit callsChanged();
    return changed;
}

// Brings the calls in line with the signed-in account. It may be called repeatedly: a controller
// that already runs gets only its rooms checked, and a making under way is left to finish.
void CallsState::_syncCalls()
{
    const std::optional<Account> &account = _app.user();
    // Calls made for another account count as wrong too. If account 7 gives way to account 9, the
    // calls of 7 are stopped and the code goes on to make those of 9; with no account or no calls
    // feature it ends after the stop.
    const bool wrong = !account || !account->features.calls || (_callsAccount && *_callsAccount != account->id);
    if (wrong) {
        if (_callController || _callsStarting || _roomCalls)
            _stopCalls();
        if (!account || !account->features.calls)
            return;
    }
    if (_callController) {
        if (_syncRooms())
            emit callsChanged();
        return;
    }
    if (_callsStarting)
        return;
    // Set before the making starts, because without a local store the making can run to its end
    // inside this call, and it clears the flag itself.
    _callsStarting = true;
    _callsAccount = account->id;
    detach(_makeCalls(++_callsSeq, account->id), "calls");
}

// Waits for the device id, checks that it is still wanted, then builds the parts in the order they
// need one another: tickets, devices, engine, controller and last the rooms. After the one wait it
// runs straight through, so a stop cannot come between the check and the building except from code
// called here.
QCoro::Task<> CallsState::_makeCalls(int seq, qint64 accountId)
{
    const QPointer<AppState> self(&_app);
    auto read = _callDeviceId();
    const QString deviceId = co_await read;
    if (!self || self->disposed() || _callsSeq != seq)
        co_return; // a stop or another making took over
    // Cleared only past the sequence check: an overtaken making must not clear a flag that may now
    // belong to its successor.
    _callsStarting = false;
    // Looked up again, as the account or its features may have changed during the read even though
    // the number is still the same.
    const std::optional<Account> &account = _app.user();
    if (!account || account->id != accountId || !account->features.calls)
        co_return;

    _deviceId = deviceId;
    _turnTickets = factories.turnTickets(*_app.api);
    _callDevices = factories.callDevices(&_app.voice().audioDevices());
    _callEngine = factories.callEngine(*_callDevices);
    // The controller owns its host but gets plain pointers to the devices, the engine and the
    // tickets, which stay owned by this concern.
    CallControllerArgs args;
    args.host = std::make_unique<SessionCallHost>(_app);
    args.deviceId = deviceId;
    args.deviceLabel = QString::fromLatin1(kCallDeviceLabel);
    args.devices = _callDevices.get();
    args.engine = _callEngine.get();
    args.turnTickets = _turnTickets.get();
    args.accountId = accountId;
    args.native = NativeCalls::platform();
    _callController = factories.callController(std::move(args));
    // A call that took the line clears a room that was lost.
    QObject::connect(_callController.get(), &CallController::changed, &_links, [this] {
        if (_callController && callBusy(_callController->phase()) && _roomCalls
            && _roomCalls->phase() == RoomPhase::lost)
            _roomCalls->dismiss();
    });
    // Needs the controller, the devices and the tickets in place. Its result can be ignored, since
    // callsChanged is emitted below in any case.
    _syncRooms();
    if (_app.origins().inFront())
        _turnTickets->start();
    // The controller did not hear earlier socket signals, so it is told the present state before
    // it restores what is pending.
    _callController->socketState(_app.origins().socketUp());
    _callController->restorePending();
    detach(_loadMissedCalls(), "missed calls");
    emit callsChanged();
}

// Makes or disposes of the room calls as the account's feature and the controller demand. It
// returns true when that changed something and leaves the signal to the caller.
bool CallsState::_syncRooms()
{
    const std::optional<Account> &account = _app.user();
    if (account && account->features.groupCalls && _callController) {
        // Rooms share the devices and the tickets of the one-to-one calls, so they are not made
        // without them; rooms that already run are kept.
        if (_roomCalls || !_callDevices || !_turnTickets)
            return false;
        RoomCallsArgs args;
        args.api = _app.api;
        args.deviceId = _deviceId;
        args.devices = _callDevices.get();
        args.host = std::make_unique<SessionRoomCallsHost>(_app, _app.blocks(), _app.home());
        args.turnTickets = _turnTickets.get();
        if (_app._localStore)
            args.keys = createDeviceKeyStore(*_app._localStore);
        args.native = RoomNative::of(_callController->native());
        _roomCalls = factories.roomCalls(std::move(args));
        // The rooms get the current chats at once, because the signal that brings the list may
        // have passed before they existed.
        _roomCalls->onChats(_app.chatsState().chats());
        _roomCalls->restorePending();
        // Room states missed while the socket was down come with the list: wanted while a room
        // runs somewhere or a group is on screen.
        _app.origins().roomsWantList = [this] {
            if (!_roomCalls)
                return false;
            if (_roomCalls->hasLiveRooms())
                return true;
            ChatsState &chats = _app.chatsState();
            for (const ChatSummary &row : chats.chats())
                if (row.chat.isGroup && chats.hasOpenChat(row.chat.id))
                    return true;
            return false;
        };
        return true;
    }
    // Reached when the feature is off or the controller is missing, whether or not rooms ever ran.
    // The question goes first, so the origins no longer ask on behalf of rooms that are being
    // taken down.
    _app.origins().roomsWantList = nullptr;
    // Moved out before dispose, so code that dispose sets off already finds no rooms here.
    std::unique_ptr<RoomCalls> old = std::move(_roomCalls);
    _s().missedRooms = 0;
    if (old)
        old->dispose();
    // The pointer is still held after dispose, so this says whether there were rooms to take down.
    return bool(old);
}

// Takes the parts out of the members first, clears the session's counts and history, and only then
// disposes of the controller. Listeners called on the way find no controller and no rooms. It also
// serves when only a making is under way and there is nothing to dispose of.
void CallsState::_stopCalls()
{
    // Makes a device id read or a call log load that is still waiting find a different number and
    // drop its result.
    ++_callsSeq;
    _callsStarting = false;
    _callsAccount.reset();
    std::unique_ptr<CallController> controller = std::move(_callController);
    _app.origins().roomsWantList = nullptr;
    if (std::unique_ptr<RoomCalls> rooms = std::move(_roomCalls))
        rooms->dispose();
    // The controller's last call may still hold peers of the engine: both go after it.
    std::unique_ptr<CallEngine> engine = std::move(_callEngine);
    std::unique_ptr<CallDevices> devices = std::move(_callDevices);
    if (std::unique_ptr<TurnTickets> tickets = std::move(_turnTickets))
        tickets->stop();
    Fields &calls = _s();
    calls.missedCalls = 0;
    calls.missedRooms = 0;
    calls.seenPosting = false;
    calls.callLogVersion = 0;
    // Noted before the history is cleared, so historyChanged is sent only when there were entries
    // to lose.
    const bool hadHistory = !calls.history.isEmpty();
    calls.history.clear();
    _app.chatList().setMissedCounts(std::nullopt, std::nullopt);
    if (hadHistory)
        emit historyChanged();
    // Last: a running call ends once nothing reaches it any more.
    if (controller)
        controller->dispose();
    // Spelled out because locals are destroyed in reverse order of declaration, which would take
    // the devices and the engine before the controller.
    controller.reset();
    engine.reset();
    devices.reset();
    emit callsChanged(); // the controller is gone
}

QCoro::Task<> CallsState::_loadMissedCalls()
{
    if (!_callController)
        co_return;
    const QPointer<AppState> self(&_app);
    // The number is remembered, not raised: a load overtakes nothing, but a stop during the wait
    // makes the two differ and the answer is discarded.
    const int seq = _callsSeq;
    std::optional<CallHistory> history;
    try {
        auto load = _app.api->callHistory(1);
        history = co_await load;
    } catch (...) {
    }
    // A failed request leaves the history unset and ends here too, with the counts as they were.
    if (!self || self->disposed() || !history || _callsSeq != seq || !_callController)
        co_return;
    _s().missedCalls = history->missed;
    // The room count is taken only when the server sent one and rooms are running; otherwise the
    // stored value stays.
    if (history->roomMissed && _roomCalls)
        _s().missedRooms = *history->roomMissed;
    emit callsChanged();
}

// The counts go to zero on the device before the server is told, so the badge does not wait for
// the network.
QCoro::Task<> CallsState::markCallsSeen()
{
    if (!_callController)
        co_return;
    Fields &calls = _s();
    // The flag lets an owed report through although nothing is left to count: after a failed post
    // both counts are 0 and seenPosting is still true, so the next call goes on and posts again.
    if (calls.missedCalls <= 0 && calls.missedRooms <= 0 && !calls.seenPosting)
        co_return;
    if (calls.missedCalls != 0 || calls.missedRooms != 0) {
        calls.missedCalls = 0;
        calls.missedRooms = 0;
        emit callsChanged();
    }
    calls.seenPosting = true;
    auto check = _app.guard();
    try {
        auto post = _app.api->callsSeen();
        co_await post;
    } catch (...) {
        co_return; // still owed: the next call reports again
    }
    // The part is fetched anew and only under the guard, since the reference taken before the wait
    // may belong to a session that has ended.
    if (check)
        _s().seenPosting = false;
}

void CallsState::setMissedCalls(qint64 count)
{
    if (count == _s().missedCalls)
        return;
    _s().missedCalls = count;
    emit callsChanged();
}

// Store failures are swallowed, so the caller gets an id in any case. If the write fails, the new
// id is still used, but a later making may not find it and will then create another.
QCoro::Task<QString> CallsState::_callDeviceId()
{
    LocalStore *store = _app._localStore;
    std::optional<QString> stored;
    if (store) {
        try {
            auto read = store->read(kCallDeviceIdKey);
            stored = co_await read;
        } catch (...) {
        }
    }
    // A stored text that does not pass as a call device id is treated like a missing one and is
    // overwritten below.
    if (stored && isCallDeviceId(*stored))
        co_return std::move(*stored);
    const QString made = newCallDeviceId();
    if (store) {
        try {
            auto write = store->write(kCallDeviceIdKey, made);
            co_await write;
        } catch (...) {
        }
    }
    co_return made;
}

void CallsState::_ownChats(const QList<ChatSummary> &chats)
{
    if (_roomCalls)
        _roomCalls->onChats(chats);
}

} // namespace doz
