#pragma once

// The folder rail's one door to the chat folders: what it reads (the folders a section shows, their
// unread badges, the selected one) and what it writes (select one, save a new order). The rail
// never touches the folder state any other way, so binding it to the state happens here alone.

#include "api/api_endpoints.h"
#include "home/home_tabs.h"

#include <QList>

#include <memory>
#include <optional>

namespace doz {

class AppState;

class RailFolders {
public:
    virtual ~RailFolders() = default;

    // The folders shown in a section, in their order.
    virtual QList<ChatFolder> shownIn(HomeTab tab) const = 0;
    // A folder's unread badge in a section.
    virtual TabUnread unreadIn(HomeTab tab, qint64 folderId) const = 0;
    // The folder selected in the shown section; none for all chats.
    virtual std::optional<qint64> selected() const = 0;
    // Selects a folder of the shown section (none: all chats); an id of no folder is ignored.
    virtual void select(std::optional<qint64> folderId) = 0;
    // Saves the order of the shown folders; shown at once, saved without being waited for.
    virtual void orderShown(QList<qint64> folderIds) = 0;

    // The adapter over the state's folders.
    static std::shared_ptr<RailFolders> of(AppState &state);
};

} // namespace doz
