#pragma once

// The narrow home's strip of folder tabs above a section's folder pages: "Tất cả" and one tab per
// shown folder with its unread pill, a thumb that slides with the pages while the active text
// colour cross-fades with it, and a menu per tab (read, add chats, edit, mute, arrange, delete;
// for all chats: read, manage, arrange). The held tab lifts through a dimmed surround; in arrange
// mode the folders wobble and are dragged to new places, and a shield over the rest of the window
// ends the mode. The selected tab is kept centred, a vertical wheel scrolls the strip sideways and
// the more button opens a sheet of all folders, with a dot while an unread folder is out of sight.
// The thumb and the colours follow the pages by repainting alone.
//
// Keys: "folder-strip", "folder-tab-<id|all>", "folder-anchor-<id|all>", "folder-unread-<id|all>",
// "folder-lifted", "folder-menu-read", "folder-menu-manage", "folder-menu-add", "folder-menu-edit",
// "folder-menu-mute", "folder-menu-arrange", "folder-menu-delete", "folder-menu-scrim",
// "folder-arrange-shield", "folder-arrange-done", "folder-arrange-end", "folder-more",
// "folder-more-dot", "folder-sheet", "folder-sheet-edit", "folder-sheet-<id|all>",
// "folder-sheet-check".

#include "api/api_endpoints.h"
#include "home/home_tabs.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QScrollArea;

namespace doz {

class AppState;
class FolderPages;
class MenuController;
class MenuGuard;
class Motion;
class Timer;

class FolderTabs : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kLiftMs = 120;
    static constexpr double kLiftScale = 1.06;
    static constexpr qint64 kArrangePressMs = 200;
    static constexpr qint64 kWobbleMs = 240;
    static constexpr double kWobbleTurns = 0.004;
    static constexpr qint64 kEdgeTickMs = 16;
    static constexpr double kEdgeStep = 8;
    static constexpr double kEdgeZone = 40;
    static constexpr qint64 kCentreMs = 220;

    FolderTabs(AppState &state, HomeTab tab, MenuGuard *guard, QWidget *parent = nullptr);
    ~FolderTabs() override;

    // max(44, s × 1.25 + 25) with s = 14.5 px at the text scale in force.
    static double stripHeight();

    void rebuild();
    // The pages the strip follows (none while the section shows no pages).
    void setPages(FolderPages *pages) { _pages = pages; }
    // Position 0 is all chats, then the shown folders (in the working order while arranging).
    QList<std::optional<qint64>> ids() const { return _ids; }
    // The pages' fractional page, else the selected position.
    double position() const;
    // A tab's box within the painted row; none without one.
    std::optional<QRectF> rectOf(int position) const;
    // The thumb's box within the painted row; none while nothing is laid out or while arranging.
    std::optional<QRectF> thumbRect() const;
    // How much of the active colour a tab's label carries over the inactive one (0 … 1).
    std::optional<double> activeShare(int position) const;
    QWidget *row() const { return _row; }
    QScrollArea *scrollArea() const { return _scroll; }
    const ChatFolder *folderAt(int position) const;
    // Opens the menu of a tab (at a point of the tab, else below it); nothing while a menu is open.
    void openMenu(int position, std::optional<QPoint> at = std::nullopt);
    // A tap on a tab selects its folder, unless a menu is open.
    void tap(int position);

    // The first position whose menu is open.
    std::optional<int> heldIndex() const;
    // How far a tab is lifted (1.0 at rest, up to kLiftScale while its menu is open).
    double liftOf(int position) const;
    // The dimmed surround of a held tab, a layer over the window; null before any menu opened.
    QWidget *scrim() const { return _scrim; }
    // The hole the scrim leaves for the held tab, in the scrim's coordinates.
    std::optional<QRectF> holeRect() const;

    // Arrange mode: the menu's "Sắp xếp" enters it; "Xong", a press outside the strip or the
    // shield's accessibility action leave it and save a changed order.
    bool arranging() const { return _arranging; }
    void arrange();
    void done();
    QWidget *shield() const { return _shield; }
    double wobble() const;
    // Moves the dragged folder before another (none: to the end) in the working order.
    void dropBefore(qint64 dragged, std::optional<qint64> before);
    // The edge auto-scroll of a drag at a global pointer position, and its end.
    void edgeScroll(QPointF globalPos);
    void stopEdge();
    bool edgeScrolling() const;

    // The strip's scroll offset and its largest value.
    double offset() const;
    double maxOffset() const;
    // A folder with unread messages and not muted lies outside the visible part of the strip.
    bool unreadHidden() const { return _unreadHidden; }
    void updateHidden();
    // The running centring of the selected tab.
    bool centering() const;

    // The sheet of all folders (null when none is open).
    void openSheet();
    QWidget *sheet() const { return _sheet; }

    // For the strip's own parts.
    AppState &state() const { return _state; }
    HomeTab tab() const { return _tab; }
    MenuGuard *guard() const { return _guard; }
    void pointerDown();
    void dragScroll(double dx);
    void dragStarted(qint64 folderId, QPoint globalPos, QPoint grab);
    void dragMoved(QPoint globalPos);
    void dragEnded(bool drop);
    std::optional<qint64> dragging() const { return _dragging; }
    // Where a drag at the global position would land: a folder to stand before, or the end.
    std::optional<std::optional<qint64>> dropTargetAt(QPoint globalPos) const;
    std::optional<std::optional<qint64>> hoveredTarget() const { return _hovered; }
    int heightPx() const;

signals:
    // A folder tab's menu asked to edit or delete the folder, or to add chats to it.
    void editRequested(const ChatFolder &folder);
    void deleteRequested(const ChatFolder &folder);
    void addChatsRequested(const ChatFolder &folder);
    // The folders page was asked for (the all-chats menu or the sheet).
    void manageRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    struct Parts;
    void followPages();
    void fillMenu(MenuController *menu, std::optional<qint64> folderId);
    void menusChanged();
    void syncLift();
    void bringIntoView();
    void centreStep(double t);
    void checkHidden();
    void placeOverlays();
    void syncShieldMask();
    bool wheel(QEvent *event);
    QList<ChatFolder> shownFolders() const;

    AppState &_state;
    HomeTab _tab;
    QPointer<MenuGuard> _guard;
    QPointer<FolderPages> _pages;
    QPointer<FolderPages> _followed;
    QList<std::optional<qint64>> _ids;
    QList<ChatFolder> _folders; // the folders shown, in the order of the tabs
    QWidget *_strip;
    QScrollArea *_scroll;
    QWidget *_row;
    QHBoxLayout *_rowLayout;
    QWidget *_endTarget;
    QWidget *_divider;
    QWidget *_more;
    QWidget *_moreDot;
    QWidget *_done;
    QHash<QString, std::shared_ptr<Parts>> _parts; // by folder key ("all" for all chats)
    QList<std::shared_ptr<Parts>> _shown;          // by position

    bool _arranging = false;
    QList<qint64> _order;
    std::optional<qint64> _dragging;
    std::optional<std::optional<qint64>> _hovered;
    QPointer<QWidget> _dragImage;
    QPoint _dragGrab;
    Motion *_wobble;
    std::unique_ptr<Timer> _edgeTimer;
    double _edgeStep = 0;

    bool _centredKnown = false; // the selection was brought into view once
    std::optional<qint64> _centred;
    double _centreFrom = 0;
    double _centreTo = 0;
    Motion *_centering;

    bool _unreadHidden = false;
    QPointer<QWidget> _scrim;
    QPointer<QWidget> _shield;
    QPointer<QWidget> _sheet;
    bool _scrimHidePending = false;
};

} // namespace doz
