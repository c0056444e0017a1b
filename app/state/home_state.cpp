// Requests that the home screen serves: opening a chat and the settings panel.

#include "state/home_state.h"

#include "base/app_version.h"

#include "api/api.h"
#include "state/session.h"
#include "state/state.h"

#include <QHash>
#include <QMetaMethod>

#include <map>
#include <optional>
#include <utility>

namespace doz {

// Navigation state that belongs to one session. There is a single pending open and a single
// pending jump, so a later request replaces an earlier one, while the requested sections are kept
// per chat.
struct HomeState::Fields {
    HomeTab tab = HomeTab::bot;
    std::optional<qint64> pendingOpen;
    std::optional<std::pair<qint64, qint64>> pendingJump; // (chat, message) to jump to when that chat opens
    QHash<qint64, HomeTab> pendingTabs;                   // the section asked for with a chat's open request
    std::optional<qint64> selectedFolder;                 // the folder selected in the shown section
    std::map<HomeTab, qint64> tabFolders;                 // the folder last selected in each section
};

QCoro::Task<> HomeState::checkForUpdate()
{
    // Counted even when no updater is bound, so the number tells how often a check was asked for,
    // not how often one ran.
    ++updateChecks;
    if (_updater) {
        auto check = _updater->check();
        co_await std::move(check);
    }
}

QCoro::Task<> HomeState::applyUpdate()
{
    if (_updater) {
        auto apply = _updater->apply();
        co_await std::move(apply);
    }
}

HomeState::Fields &HomeState::_s()
{
    // Looked up in the current session on each call, so a reference from here should not be kept
    // across an await or a change of session.
    return _app.current().part<Fields>();
}

const HomeState::Fields &HomeState::_s() const
{
    return _app.current().part<Fields>();
}

HomeTab HomeState::tab() const
{
    return _s().tab;
}

void HomeState::setTab(HomeTab tab)
{
    // Sets the section alone: the selected folder stays as it is and nobody is told, unlike
    // selectTab.
    _s().tab = tab;
}

void HomeState::selectTab(HomeTab tab)
{
    if (tab == _s().tab)
        return;
    _s().tab = tab;
    const auto folder = _s().tabFolders.find(tab);
    // If folder 4 was last selected in the section, it is selected again; a section without an
    // entry shows all chats. Both fields are set before the signal, so listeners see a matching
    // pair.
    _s().selectedFolder = folder == _s().tabFolders.end() ? std::nullopt : std::optional<qint64>(folder->second);
    emit selectionChanged();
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
    return _s().pendingJump;
}

void HomeState::setPendingJump(std::optional<std::pair<qint64, qint64>> jump)
{
    _s().pendingJump = jump;
}

std::optional<qint64> HomeState::takePendingJump(qint64 chatId)
{
    std::optional<std::pair<qint64, qint64>> &pending = _s().pendingJump;
    if (!pending || pending->first != chatId)
        return std::nullopt;
    // Empties the pending jump while handing out its message, so a jump happens once. With (8,
    // 120) pending, chat 8 gets 120 and a second call gets nothing.
    return std::exchange(pending, std::nullopt)->second;
}

void HomeState::setSelectedFolder(std::optional<qint64> folderId)
{
    Fields &s = _s();
    s.selectedFolder = folderId;
    // No folder is stored as a missing entry, which is how selectTab and tabFolder read "all
    // chats".
    if (folderId)
        s.tabFolders[s.tab] = *folderId;
    else
        s.tabFolders.erase(s.tab);
    emit selectionChanged();
}

void HomeState::dropGoneFolders(const QSet<qint64> &held)
{
    Fields &s = _s();
    if (s.selectedFolder && !held.contains(*s.selectedFolder))
        s.selectedFolder.reset();
    // Sections that are not shown are cleared too, or selectTab would later bring back a folder
    // that is gone. Erasing returns the next entry, so the iterator moves on only in the other
    // branch.
    for (auto it = s.tabFolders.begin(); it != s.tabFolders.end();) {
        if (held.contains(it->second))
            ++it;
        else
            it = s.tabFolders.erase(it);
    }
}

std::optional<HomeTab> HomeState::takePendingTab(qint64 chatId)
{
    const auto found = _s().pendingTabs.constFind(chatId);
    if (found == _s().pendingTabs.cend())
        return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    const HomeTab tab = *found;
    _s().pendingTabs.erase(found);
    return tab;
}

void HomeState::requestOpen(qint64 chatId, std::optional<qint64> at, std::optional<HomeTab> section)
{
    // A request without a message also clears an older jump, even one meant for another chat.
    _s().pendingJump = at ? std::optional(std::pair(chatId, *at)) : std::nullopt;
    const bool ownChat = _app.user() && _app.user()->id == chatId;
    // Groups have negative ids and so stay out of the person chats, as does the account's own
    // chat.
    if (section == HomeTab::people && chatId > 0 && !ownChat)
        _app.api->people->insert(chatId);
    if (section)
        _s().pendingTabs.insert(chatId, *section);
    else
        _s().pendingTabs.remove(chatId);
    // The jump and the section are stored before this point, because a directly connected listener
    // runs inside the emit and may take them there. Without a listener the chat waits in
    // pendingOpen.
    if (isSignalConnected(QMetaMethod::fromSignal(&HomeState::openRequests))) {
        _s().pendingOpen.reset();
        emit openRequests(chatId);
        emit frontAsked();
        return;
    }
    _s().pendingOpen = chatId;
}

std::optional<qint64> HomeState::takePendingOpen()
{
    return std::exchange(_s().pendingOpen, std::nullopt);
}

std::optional<qint64> HomeState::pendingOpen() const
{
    return _s().pendingOpen;
}

void HomeState::requestSettings()
{
    if (_app.user())
        emit settingsRequests();
}

void HomeState::_sawUpdate(SelfUpdate update)
{
    // News equal to what is stored stops here, so repeated reports from the updater do not notify
    // the listeners again.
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
