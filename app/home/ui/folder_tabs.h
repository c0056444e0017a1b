#pragma once

// The narrow home's strip of folder tabs above a section's folder pages: "Tất cả" and one tab per
// shown folder with its unread pill, a thumb that slides with the pages while the active text
// colour cross-fades with it, and a menu per tab (read, add chats, edit, mute, delete; for all
// chats: read, manage). The thumb and the colours follow the pages by repainting alone.
//
// Keys: "folder-strip", "folder-tab-<id|all>", "folder-anchor-<id|all>", "folder-unread-<id|all>",
// "folder-menu-read", "folder-menu-manage", "folder-menu-add", "folder-menu-edit",
// "folder-menu-mute", "folder-menu-arrange", "folder-menu-delete".

#include "api/api_endpoints.h"
#include "home/home_tabs.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QScrollArea;

namespace doz {

class AppState;
class FolderPages;
class MenuController;
class MenuGuard;

class FolderTabs : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const ChatFolder &)> onEdit;
        std::function<void(const ChatFolder &)> onDelete;
        std::function<void(const ChatFolder &)> onAddChats;
        std::function<void()> onManage;
    };

    FolderTabs(AppState &state, HomeTab tab, MenuGuard *guard, std::function<FolderPages *()> pages,
               Callbacks callbacks, QWidget *parent = nullptr);
    ~FolderTabs() override;

    // max(44, s × 1.25 + 25) with s = 14.5 px at the text scale in force.
    static double stripHeight();

    void rebuild();
    // Position 0 is all chats, then the shown folders.
    QList<std::optional<qint64>> ids() const { return _ids; }
    // The pages' fractional page, else the selected position.
    double position() const;
    // A tab's box within the painted row; none without one.
    std::optional<QRectF> rectOf(int position) const;
    // The thumb's box within the painted row; none while nothing is laid out.
    std::optional<QRectF> thumbRect() const;
    QWidget *row() const { return _row; }
    const ChatFolder *folderAt(int position) const;
    // Opens the menu of a tab (at a point of the tab, else below it); nothing while a menu is open.
    void openMenu(int position, std::optional<QPoint> at = std::nullopt);
    // A tap on a tab selects its folder, unless a menu is open.
    void tap(int position);

private:
    void followPages();
    void fillMenu(MenuController *menu, std::optional<qint64> folderId);

    AppState &_state;
    HomeTab _tab;
    QPointer<MenuGuard> _guard;
    std::function<FolderPages *()> _pages;
    QPointer<FolderPages> _followed;
    Callbacks _callbacks;
    QList<std::optional<qint64>> _ids;
    QList<ChatFolder> _folders;
    QWidget *_strip;
    QScrollArea *_scroll;
    QWidget *_row;
    QHBoxLayout *_rowLayout;
    QList<QPointer<QWidget>> _tabs;          // by position
    QHash<QString, MenuController *> _menus; // by folder key
};

} // namespace doz
