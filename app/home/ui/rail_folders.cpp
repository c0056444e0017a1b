/*
 * Connects the rail's folder interface to the application state. Reads are passed straight to the
 * folder and home state on each call and nothing is kept here, so an answer is as fresh as the
 * state. Writes go to the folder state, and a new order is sent off as a detached coroutine.
 */
#include "home/ui/rail_folders.h"

#include "base/detach.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/state.h"

namespace doz {

namespace {

class StateRailFolders final : public RailFolders {
public:
    explicit StateRailFolders(AppState &state) : _state(state) {}

    QList<ChatFolder> shownIn(HomeTab tab) const override { return _state.chatFolders().foldersShownIn(tab); }
    TabUnread unreadIn(HomeTab tab, qint64 folderId) const override
    {
        return _state.chatFolders().folderUnreadIn(tab, folderId);
    }
    std::optional<qint64> selected() const override { return _state.home().selectedFolder(); }
    void select(std::optional<qint64> folderId) override { _state.chatFolders().selectFolder(folderId); }
    // A refused order comes back by itself and its warning shows as a toast.
    void orderShown(QList<qint64> folderIds) override
    {
        detach(_state.chatFolders().orderShownFolders(std::move(folderIds)), "folder order");
    }

private:
    // Held by reference, so the state must outlive every adapter that of() hands out.
    AppState &_state;
};

} // namespace

std::shared_ptr<RailFolders> RailFolders::of(AppState &state)
{
    return std::make_shared<StateRailFolders>(state);
}

} // namespace doz
