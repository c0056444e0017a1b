#pragma once

// The screen of a chat section (bots or people): the search field, the section's chats and, in the
// narrow layout, one horizontal page per folder shown in the section that the user drags between.
// The page follows the selected folder; pressing the shown section again goes to the top of the
// list, then to the next folder with unread chats.
//
// Keys: "section-title", "search", "search-clear", "folder-pages", "folder-page-all" and
// "folder-page-" + a folder id, "folder-list-<section>-<id|all>" (the page's list),
// "folder-empty-title", "folder-empty-add", "folder-empty-edit", "section-note".

#include "api/api_endpoints.h"
#include "home/ui/chat_tile.h"
#include "parts/ui/home_parts.h"
#include "parts/ui/room_calls_view.h"
#include "home/ui/section_page.h"
#include "state/chat_list_state.h"
#include "widgets/visible_list.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace doz {

class ClearOnBack;
class FolderPages;
class FolderTabs;
class HomeSearch;
class SearchFocus;
class SearchFocusLink;
class MenuController;
class SectionAppBar;
class UpdateBar;

// The flows the section list opens: the folder editor, the chat picker and the group preview. The
// defaults are the real ones; tests hand their stand-ins in through the home's parts.
class ChatListFeatures {
public:
    virtual ~ChatListFeatures() = default;

    // A folder's icon as text (its emoji, else a folder sign).
    virtual QString folderIcon(const ChatFolder &folder);
    // Opens the folder editor: for a folder, or for a new one with the chats given.
    virtual void openFolderEditor(QWidget *context, AppState &state, std::optional<ChatFolder> folder,
                                  QList<qint64> chats);
    // Lets the user pick chats, the given ones chosen; none when the picker was dismissed.
    virtual QCoro::Task<std::optional<QList<qint64>>> pickChats(QWidget *context, AppState &state,
                                                                QList<qint64> chosen);
    // Shows a public group before joining it; the group's chat once joined, none when dismissed or
    // when joining failed.
    virtual QCoro::Task<std::optional<BotInfo>> previewGroup(QWidget *context, AppState &state, GroupPreview group,
                                                             QString invite);

    // The real flows.
    static ChatListFeatures &plain();
};

// One folder's page: its chats in a list, or the empty-folder note when it has none.
class FolderPage : public QWidget {
    Q_OBJECT
public:
    // rows: the folder's chats as the state keeps them, read in place whenever the list asks.
    FolderPage(std::optional<qint64> folderId, const QString &listKey, ScrollOffsets *offsets,
               const ChatTileContext *context, std::function<ChatRows()> rows, QWidget *parent = nullptr);

    std::optional<qint64> folderId() const { return _folderId; }
    // The chats changed: the list, or the empty page when there are none.
    void refresh(std::function<QWidget *()> makeEmpty);
    VisibleListView *list() const { return _list; }

private:
    std::optional<qint64> _folderId;
    std::function<ChatRows()> _rows;
    VisibleListView *_list = nullptr;
    QPointer<QWidget> _empty;
    QVBoxLayout *_column;
};

class ChatListSection : public SectionPage, private ListBarHost {
    Q_OBJECT
public:
    static constexpr int kEdge = 24;           // drags starting this near a window edge are not page drags
    static constexpr double kFlingSpeed = 400; // px/s: a faster let-go moves on to the next page
    static constexpr qint64 kToTopMs = 280;

    explicit ChatListSection(const SectionPageArgs &args, QWidget *parent = nullptr);
    ~ChatListSection() override;

    void toTopOrNext() override;
    void focusSearch() override;
    void setSelectedChat(std::optional<qint64> chatId) override;
    void setWide(bool wide) override;

    // The page list: none (all chats) first, then the folders the section shows.
    QList<std::optional<qint64>> folderIds() const;
    bool paging() const { return _paging; }
    FolderPages *pages() const;
    QLineEdit *search() const { return _search; }
    HomeSearch *homeSearch() const { return _homeSearch; }
    // The results list (shown while the query is not empty).
    VisibleListView *results() const { return _results; }
    SectionAppBar *appBar() const { return _appBar; }
    UpdateBar *updateBar() const { return _updateBar; }
    // The list of a folder page that was built (none otherwise).
    VisibleListView *listOf(std::optional<qint64> folderId) const;
    std::optional<int> animTarget() const { return _animTarget; }
    // Builds run so far (tests: a hidden section does not build).
    int builds() const { return _builds; }
    int toTopRuns() const { return _toTopRuns; }

    // Moves the pages to page i.
    void goTo(int index, bool animate);
    // The page of a folder without chats (none: all chats); the caller takes it.
    QWidget *emptyFolder(std::optional<qint64> folderId);
    // Lets the user pick the folder's chats and saves them.
    QCoro::Task<> addToFolder(qint64 folderId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool shown() const;
    void changed();
    void menusChanged();
    void watchRooms();
    QHash<qint64, bool> liveRooms() const;
    void roomsChanged();
    void rebuild();
    void showMain(QWidget *widget);
    void resetPageTracking();
    void followSelection(const QList<std::optional<qint64>> &ids);
    FolderPage *makePage(std::optional<qint64> folderId);
    void refreshResults();
    void clearSearch();
    // Down in the search field: the focus moves to the first result; false when not handled.
    bool _downToResults(QKeyEvent *event);
    void later(const char *label, std::function<void()> step);
    void runAdd(qint64 folderId);
    bool menuOpen() const;
    int indexIn(const QList<std::optional<qint64>> &ids, std::optional<qint64> folderId) const;
    void watchInput(QWidget *widget);

    // page drags
    bool dragStart(double windowX);
    void dragMove(double dx);
    void letGo(double velocity);
    void sample(qint64 ms, double x);
    double velocity() const;

    void openChatOf(qint64 chatId) override;

    AppState &_state;
    const HomeParts &_parts;
    ChatListFeatures &_flows;
    HomeTab _tab;
    QPointer<MenuGuard> _guard;
    bool _wide;
    class Tiles;
    std::unique_ptr<Tiles> _tiles; // what the tiles ask, answered from the state and the live rooms
    ChatTileContext _context;
    TileMenus *_menus;
    ScrollOffsets _offsets;

    MenuController *_accountMenu;
    SectionAppBar *_appBar;
    QPointer<QAbstractButton> _newMessage;
    QPointer<QAbstractButton> _findBot;
    UpdateBar *_updateBar;
    QLineEdit *_search;
    QToolButton *_clear;
    QWidget *_stripSlot;
    QPointer<FolderTabs> _strip; // made when the pages first show
    QWidget *_main;
    QVBoxLayout *_mainColumn;
    QLabel *_note;
    VisibleListView *_results;
    HomeSearch *_homeSearch;
    std::unique_ptr<SearchFocus> _searchFocus;
    std::weak_ptr<SearchFocusLink> _searchLink;
    ClearOnBack *_clearOnBack;
    QList<QPointer<QWidget>> _bars; // the features' bars over the list

    QPointer<FolderPages> _pagesView;
    QHash<QString, QPointer<FolderPage>> _pageOf; // by folder key, pages of _pagesView
    QPointer<FolderPage> _single;                 // the selected folder's page while paging is off
    QList<std::optional<qint64>> _pageIds;
    bool _paging = false;
    std::optional<double> _dragDx;
    bool _dragging = false;
    bool _pageDrag = false;
    bool _swallowRelease = false;
    std::optional<int> _animTarget;
    int _startPage = 0;
    std::optional<qint64> _startFolder;
    std::optional<qint64> _startSelected;
    double _lastX = 0;
    std::deque<std::pair<qint64, double>> _samples;

    bool _stale = false;
    HomeTab _seenTab;
    QPointer<RoomCallsView> _watchedRooms;
    QHash<qint64, bool> _roomLive;
    quint64 _scrollTimer = 0; // the running scroll to the top
    int _builds = 0;
    int _toTopRuns = 0;
};

} // namespace doz
