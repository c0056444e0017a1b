#pragma once

// What a signed-in user sees. From 900 px of width: the folder rail, the current section in a
// 360 px column, a 1 px line and the pane with the selected chat (or the empty pane). Below it:
// the section over the bottom tab bar, and chats open as pushed routes. The shell serves the
// state's open and settings requests, Ctrl+1..3 for the sections, and the prompts shown once it
// is on screen.
//
//   auto *home = new HomeScreen(state, parts); // the parts the app root gathered, kept alive by it

#include "home/home_tabs.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_tab_face.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QStackedWidget;

namespace doz {

class SearchFocusLink;

class AppState;
class BackHistoryScope;
class ChatScreen;
struct ConversationParts;
class FolderRail;
class MenuGuard;
class Route;
class RouteNavigator;
class SectionPage;
struct BotInfo;

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 900;
    static constexpr int kColumnWidth = 360;

    // parts: what the features add to the home and its conversations (kept alive by the caller).
    explicit HomeScreen(AppState &state, const HomeParts &parts = HomeParts::none(), QWidget *parent = nullptr);
    ~HomeScreen() override;

    // Opens a chat somebody asked for (the open-request stream, a pending request at start-up).
    void _openRequested(qint64 chatId, std::optional<HomeTab> tab = std::nullopt);
    // Pushes the chat as a narrow route (also a narrow conversation's way to stack another).
    void _openNarrowChat(qint64 chatId);
    // A chat chosen in a section.
    void _open(const BotInfo &chat, bool wide);
    // A section face pressed in the bar or the rail.
    void _selectTab(HomeTab tab);
    // Ctrl+1..3; answers whether the event was used.
    bool _tabKey(QKeyEvent *event);
    // The empty pane's "Tìm bot".
    void _findBot();

    bool wide() const { return _lastWide; }
    HomeTab currentTab() const { return _current; }
    std::optional<qint64> selectedChat() const { return _selected; }
    RouteNavigator *navigator() const { return _routes; }
    // The chats pushed as narrow routes, oldest first.
    QList<qint64> narrowChats() const;
    ChatScreen *narrowScreen(qint64 chatId) const;
    ChatScreen *paneChat() const;
    SectionPage *page(HomeTab tab) const { return _pages[size_t(tab)]; }
    FolderRail *rail() const { return _rail; }
    HomeTabBar *tabBar() const { return _tabBar; }
    MenuGuard *guard() const { return _guard; }
    QWidget *sectionColumn() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab and Shift+Tab in the wide home go in reading order: the rail top to bottom, then the
    // section's column, then the pane.
    bool focusNextPrevChild(bool next) override;

private:
    struct NarrowRoute {
        qint64 chatId;
        QPointer<ChatScreen> screen;
        QPointer<Route> route;
    };

    void layoutBody();
    void changed();
    void tabFollows();
    void showSection();
    void ensurePage(HomeTab tab);
    void refreshPane();
    void setSelected(std::optional<qint64> chatId);
    HomeTabBadges badges() const;
    void popToHome();
    bool homeRouteCurrent() const;
    void widen(QPointer<Route> route);
    void startupPrompts();
    // Tells of a sign-in the keychain refused to keep, once it really refused.
    void maybeTellKeychain();
    void maybeAskPush();
    void maybeOfferQuick();
    QCoro::Task<> askPushFlow(bool desktop);
    QCoro::Task<> offerQuickFlow();
    QCoro::Task<> settingsFlow();
    void openSettings();

    AppState &_state;
    const HomeParts &_parts;
    HomeFeatures &_questions;
    MenuGuard *_guard;
    RouteNavigator *_routes;
    Route *_homeRoute;
    QWidget *_body;
    FolderRail *_rail;
    QStackedWidget *_stack;
    std::array<QWidget *, 3> _containers{};
    std::array<SectionPage *, 3> _pages{};
    std::array<std::shared_ptr<SearchFocusLink>, 3> _searchLinks; // one per section
    QWidget *_line;
    QWidget *_pane;
    QWidget *_emptyPane;
    QPointer<ChatScreen> _paneChat;
    QPointer<QWidget> _peerCard;
    BackHistoryScope *_paneBack;
    HomeTabBar *_tabBar;

    HomeTab _current = HomeTab::bot;
    QSet<HomeTab> _visited;
    std::optional<qint64> _selected;
    std::optional<qint64> _callPeer;
    std::optional<qint64> _carriedId;
    QList<NarrowRoute> _narrow;
    bool _lastWide = false;
    bool _laidOut = false;
    bool _settingsShowing = false;
    bool _quickShowing = false;
    bool _pushShowing = false;
    bool _promptsStarted = false; // the first frame is painted: prompts may show
};

} // namespace doz
