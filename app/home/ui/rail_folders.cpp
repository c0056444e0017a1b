#include "home/ui/rail_folders.h"

#include "state/home_state.h"
#include "state/state.h"

namespace doz {

namespace {

// Until the folder state is bound: no folder is shown, the selection is the home's, and nothing
// is written.
RailFolders stateFolders(AppState &state)
{
    RailFolders folders;
    folders.shownIn = [](HomeTab) { return QList<ChatFolder>{}; };
    folders.unreadIn = [](HomeTab, qint64) { return TabUnread{}; };
    folders.selected = [&state] { return state.home().selectedFolder(); };
    folders.select = [](std::optional<qint64>) {};
    folders.orderShown = [](QList<qint64>) {};
    return folders;
}

} // namespace

std::function<RailFolders(AppState &state)> RailFolders::maker = stateFolders;

RailFolders RailFolders::of(AppState &state)
{
    return maker(state);
}

} // namespace doz
