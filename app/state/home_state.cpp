// Requests that the home screen serves: opening a chat and the settings panel.

#include "state/home_state.h"

#include "base/app_version.h"

#include "api/api.h"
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

void HomeState::selectTab(HomeTab tab)
{
    if (tab == _s().tab)
        return;
    _s().tab = tab;
    const auto folder = _s().tabFolders.find(tab);
    _s().selectedFolder = folder == _s().tabFolders.end() ? std::nullopt : std::optional<qint64>(folder->second);
    _app.notifyListeners();
}

std::optional<qint64> HomeState::selectedFolder() const
{
    return _s().selectedFolder;
}

std::optional<qint64> HomeState::tabFolder(HomeTab tab) const
{
    const auto folder = _s().tabFolders.find(tab);
    return folder == _s().tabFolders.end() ? std::nullopt : std::optional<qint64>(folder->second);
}

std::optional<std::pair<qint64, qint64>> HomeState::pendingJump() const
{
    return _s()._pendingJump;
}

std::optional<HomeTab> HomeState::takePendingTab(qint64 chatId)
{
    const auto found = _s().pendingTabs.constFind(chatId);
    if (found == _s().pendingTabs.cend())
        return std::nullopt;
    const HomeTab tab = *found;
    _s().pendingTabs.erase(found);
    return tab;
}

void HomeState::requestOpen(qint64 chatId, std::optional<qint64> at, std::optional<HomeTab> section)
{
    _s()._pendingJump = at ? std::optional(std::pair(chatId, *at)) : std::nullopt;
    const bool ownChat = _app.user() && _app.user()->id == chatId;
    if (section == HomeTab::people && chatId > 0 && !ownChat)
        _app.api->people->insert(chatId);
    if (section)
        _s().pendingTabs.insert(chatId, *section);
    else
        _s().pendingTabs.remove(chatId);
    if (isSignalConnected(QMetaMethod::fromSignal(&HomeState::openRequests))) {
        _s()._pendingOpen.reset();
        emit openRequests(chatId);
        if (bringToFront)
            bringToFront();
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

void HomeState::_sawUpdate(SelfUpdate update)
{
    if (update == _selfUpdate)
        return;
    _selfUpdate = std::move(update);
    _app.notifyListeners();
}

bool HomeState::updateAvailable() const
{
    return releaseDiffers(_selfUpdate.latestVersion, QString::fromLatin1(appVersion()));
}

} // namespace doz
