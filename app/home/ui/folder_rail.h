#pragma once

// The wide home's left column (76 px): the settings button, a face per home section, and the
// folders of the shown section with an edit button. A folder is dragged straight to its new
// place with the pointer (no arrange mode) and the order is saved on the drop.
//
//   auto *rail = new FolderRail(state, guard, parts, parent);
//   connect(rail, &FolderRail::tabTapped, ...);
//   rail->setTab(tab, badges);   // the shell, on every change of the state

#include "api/api_endpoints.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_tab_face.h"
#include "home/ui/rail_folders.h"
#include "widgets/controls/menu_guard.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class Timer;

class FolderRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 76;
    static constexpr int kLiftShift = 56; // the lifted image stands this far right of its place
    static constexpr int kTipDelayMs = 300;
    static constexpr int kTipGap = 12;    // between the item's right edge and its tooltip
    static constexpr int kTipMargin = 4;  // kept between the tooltip and the window's top and bottom
    static constexpr int kNameWidth = 64; // a folder name wider than this gets a tooltip

    // parts: the home's parts (its settings sections, the rail's folders); they outlive the rail.
    FolderRail(AppState &state, MenuGuard *guard, const HomeParts &parts = HomeParts::none(),
               QWidget *parent = nullptr);
    ~FolderRail() override;

    // The shown section and the sections' badges; rebuilds the rail.
    void setTab(HomeTab tab, const HomeTabBadges &badges);
    void rebuild();

    HomeTab tab() const { return _tab; }
    // Whether a folder's name does not fit in the item's 64 px.
    bool cut(const QString &name) const;
    // Where a tooltip of the given size goes beside an item (in the window's coordinates).
    static QPoint besideRail(const QRect &item, const QSize &tip, int overlayHeight);
    // Moves the dragged folder before another (none: to the end) and saves the order.
    void dropBefore(qint64 dragged, std::optional<qint64> before);

    QWidget *tip() const;

    // Parts of the folder items' drag, for the items.
    void dragMoved(qint64 folderId, QPoint globalPos, QPoint grab);
    void dragEnded(qint64 folderId, bool drop);
    void showTip(qint64 folderId, QWidget *item, bool now);
    void hideTip();
    MenuGuard *guard() const { return _guard; }
    RailFolders &folders() const { return *_folders; }

signals:
    // A section's face was tapped (not the shown one with a folder selected: that goes to all chats).
    void tabTapped(HomeTab tab);
    void settingsRequested();
    void editRequested(const ChatFolder &folder);
    void deleteRequested(const ChatFolder &folder);
    // The folders page was asked for (the edit button or a section's menu).
    void manageRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *tabItem(HomeTab tab);
    void tapTab(HomeTab tab);
    // The folder the pointer is over for a drop (none: the end target), or no target at all.
    std::optional<std::optional<qint64>> dropTarget(qint64 dragged, QPoint globalPos) const;
    void placeDropLine(std::optional<std::optional<qint64>> target);

    AppState &_state;
    const HomeParts &_parts;
    QPointer<MenuGuard> _guard; // may go first when both are children of one window
    std::shared_ptr<RailFolders> _folders;
    HomeTab _tab = HomeTab::bot;
    HomeTabBadges _badges;
    QList<ChatFolder> _shown;

    QVBoxLayout *_column;
    QWidget *_settings;
    QWidget *_tabs;
    QWidget *_divider;
    QScrollArea *_scroll;
    QWidget *_list;
    QWidget *_endTarget;
    QWidget *_edit;
    QWidget *_dropLine;
    QPointer<QWidget> _lifted;
    QPointer<QWidget> _tip;
    std::unique_ptr<Timer> _tipTimer;
    std::map<HomeTab, MenuController *> _tabMenus;
    QHash<qint64, MenuController *> _menus;
    QHash<qint64, QWidget *> _items;
    std::optional<qint64> _dragging;
    std::optional<std::optional<qint64>> _pendingDrop; // where the drag would land now
};

} // namespace doz
