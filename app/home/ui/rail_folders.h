#pragma once

// The folder rail's one door to the chat folders: what it reads (the folders a section shows, their
// unread badges, the selected one) and what it writes (select one, save a new order). The rail
// never touches the folder state any other way, so binding it to the state happens here alone.

#include "api/api_endpoints.h"
#include "home/home_tabs.h"

#include <QList>

#include <functional>
#include <optional>

namespace doz {

class AppState;

struct RailFolders {
    // The folders shown in a section, in their order.
    std::function<QList<ChatFolder>(HomeTab tab)> shownIn;
    // A folder's unread badge in a section.
    std::function<TabUnread(HomeTab tab, qint64 folderId)> unreadIn;
    // The folder selected in the shown section; none for all chats.
    std::function<std::optional<qint64>()> selected;
    // Selects a folder of the shown section (none: all chats); an id of no folder is ignored.
    std::function<void(std::optional<qint64> folderId)> select;
    // Saves the order of the shown folders; shown at once, saved without being waited for.
    std::function<void(QList<qint64> folderIds)> orderShown;

    // The adapter over the state's folders.
    static RailFolders of(AppState &state);
    // What of() answers; tests put a stand-in folder set here.
    static std::function<RailFolders(AppState &state)> maker;
};

} // namespace doz
