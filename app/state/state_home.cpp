// Requests that the home screen serves: opening a chat and the settings panel.

#include "state/state.h"

#include <QMetaMethod>

namespace doz {

void AppState::requestOpen(qint64 chatId, std::optional<qint64> at, std::optional<HomeTab> section)
{
    _pendingJump = at;
    _pendingTab = section;
    if (isSignalConnected(QMetaMethod::fromSignal(&AppState::_openRequests))) {
        _pendingOpen.reset();
        emit _openRequests(chatId);
        return;
    }
    _pendingOpen = chatId;
}

std::optional<qint64> AppState::takePendingOpen()
{
    return std::exchange(_pendingOpen, std::nullopt);
}

void AppState::requestSettings()
{
    if (_user)
        emit _settingsRequests();
}

} // namespace doz
