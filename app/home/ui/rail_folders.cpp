#include "home/ui/rail_folders.h"

#include "base/detach.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/state.h"

namespace doz {

namespace {

RailFolders stateFolders(AppState &state)
{
    RailFolders folders;
    folders.shownIn = [&state](HomeTab tab) { return state.chatFolders().foldersShownIn(tab); };
    folders.unreadIn = [&state](HomeTab tab, qint64 folderId) {
        return state.chatFolders().folderUnreadIn(tab, folderId);
    };
    folders.selected = [&state] { return state.home().selectedFolder(); };
    folders.select = [&state](std::optional<qint64> folderId) { state.chatFolders().selectFolder(folderId); };
    // A refused order comes back by itself and its warning shows as a toast.
    folders.orderShown = [&state](QList<qint64> folderIds) {
        detach(state.chatFolders().orderShownFolders(std::move(folderIds)), "folder order");
    };
    return folders;
}

} // namespace

std::function<RailFolders(AppState &state)> RailFolders::maker = stateFolders;

RailFolders RailFolders::of(AppState &state)
{
    return maker(state);
}

} // namespace doz
