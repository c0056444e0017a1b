// Requests that the home screen serves: opening a chat and the settings panel.

#include "state/home_state.h"

#include "state/session_data.h"
#include "state/state.h"

#include <QMetaMethod>

namespace doz {

HomeFields &HomeState::_s()
{
    return _app._session().home;
}

const HomeFields &HomeState::_s() const
{
    return _app.sessionData().home;
}

HomeTab HomeState::tab() const
{
    return _s().tab;
}

void HomeState::setTab(HomeTab tab)
{
    _s().tab = tab;
}

std::optional<qint64> HomeState::pendingJump() const
{
    return _s()._pendingJump;
}

std::optional<HomeTab> HomeState::pendingTab() const
{
    return _s()._pendingTab;
}

void HomeState::requestOpen(qint64 chatId, std::optional<qint64> at, std::optional<HomeTab> section)
{
    _s()._pendingJump = at;
    _s()._pendingTab = section;
    if (isSignalConnected(QMetaMethod::fromSignal(&HomeState::openRequests))) {
        _s()._pendingOpen.reset();
        emit openRequests(chatId);
        return;
    }
    _s()._pendingOpen = chatId;
}

std::optional<qint64> HomeState::takePendingOpen()
{
    return std::exchange(_s()._pendingOpen, std::nullopt);
}

void HomeState::requestSettings()
{
    if (_app.user())
        emit settingsRequests();
}

} // namespace doz
