// The session's start and end as far as the state object itself is concerned: the one boot run
// and the teardown that moves the generation.

#include "state.h"

namespace doz {

QCoro::Task<> AppState::boot()
{
    auto run = _bootRun.join([this] { return _boot(); });
    co_await run;
}

QCoro::Task<Done> AppState::_boot()
{
    // Nothing is stored to restore yet: the session starts signed out.
    booting = false;
    notifyListeners();
    co_return Done{};
}

QCoro::Task<> AppState::_forget()
{
    ++_generation; // before any wait: every step of the ended session fails its guard from here

    setUser(std::nullopt);
    restoredOffline = false;
    _offlineUserId.reset();
    _confirming = false;
    _meRefreshes = 0;

    _prefsLoaded = false;
    _languageCopy.reset();
    _prefs = Prefs{};
    _voiceLocal = {};

    _chats.clear();
    _windows.clear();
    _heldNewer.clear();
    _atStart.clear();
    _hasNewer.clear();
    _unread.clear();
    _readIds.clear();
    _peerReadIds.clear();
    _blocks.clear();

    _forgetStore();

    _homes.clear();
    _watched.clear();
    _ticketTimer.cancel();
    _socketStarted = false;
    _socketUp = false;
    _socketWasUp = false;
    _typingSweep.cancel();

    tab = HomeTab::bot;
    _pendingOpen.reset();
    _pendingJump.reset();
    _pendingTab.reset();

    missedCalls = 0;
    missedRooms = 0;
    _updateTimer.cancel();
    _storagePoll.cancel();

    notifyListeners();
    co_return;
}

QCoro::Task<> AppState::_leave(std::function<QCoro::Task<>()> action)
{
    auto run = action();
    co_await run;
}

} // namespace doz
