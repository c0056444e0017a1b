#pragma once

// The conversation screen of one chat, in the home's wide pane (embedded: no back button) or as a
// pushed route. It registers with the state while it lives, opens the chat's history, follows
// every change of the state once per notification, keeps the composer in step with the chat's
// draft, shows what the chat's state calls for (the gone notice, the retry line, the clearing
// notice, progress, the messages, the greeting or the start button) and the dock that fits
// (blocked bar, deleted bar or the composer), and handles Escape, Back, the mouse's back button
// and touch swipes.
//
// The home moves this very object between a narrow route and the pane, so it keeps its own state
// (scroll place, typed text) across the move; setEmbedded is the move.

#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/message_refs.h"
#include "pins/pins.h"
#include "state/message_selection.h"
#include "selection/ui/drag_select.h"
#include "state/chat_find.h"
#include "search/fold.h"
#include "parts/ui/conversation_parts.h"
#include "conversation/ui/composer_dock_host.h"
#include "messages/ui/message_row_actions.h"

#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QAbstractScrollArea;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QKeyEvent;

namespace doz {

class AppState;
class AttachmentListener;
class BotIntroCard;
class AppTextField;
class ChatFindBack;
class ChatFindController;
class ChatFindField;
class ChatMenuButton;
class ChatSideController;
class ChatSideHost;
class Composer;
class ComposerDock;
class DozButton;
class HeaderSubtitle;
class VoiceChatOpenButton;
class Route;
class ChatMessageList;
class DragSelect;
class MessageSelection;
class Motion;
class PinBar;
class PinRequest;
class StrangerBar;
class RowMentions;
class RowReplyHover;
class RowSpeakHover;
class SelectionBar;
class SelectionHeader;
template<typename T>
class ValueNotifier;
class UnreadDividerController;
class UnreadJumpPill;
class WallpaperLayer;

class ChatScreen : public QWidget,
                   private ComposerDockHost,
                   private FindTarget,
                   private RowLocator,
                   private ConversationBarHost {
    Q_OBJECT
public:
    static constexpr int kTopBarHeight = 56;
    static constexpr int kSavedTrimKeep = 120;
    // From this window width the selection header shows its key hint.
    static constexpr int kSelectionHintWidth = 900;
    static constexpr qint64 kSelectionSlideMs = 150;
    static constexpr qint64 kUnreadPillMs = 160;

    // embedded: shown in the wide pane; parts: what other features add to the conversation (kept
    // alive by whoever built the screen).
    ChatScreen(AppState &state, qint64 chatId, bool embedded,
               const ConversationParts &parts = ConversationParts::none(), QWidget *parent = nullptr);
    ~ChatScreen() override;

    qint64 chatId() const { return _chatId; }
    bool embedded() const { return _embedded; }
    // Moving between a route and the pane changes only this.
    void setEmbedded(bool embedded);
    // Asks for another chat on top (openChatRequested).
    void openOther(qint64 chatId);
    // Opens another chat from this screen: through the app in the pane, on top on a route.
    void _openChat(qint64 chatId);
    RowMentions &mentions() const { return *_mentions; }
    // The find marks of a row's messages: the open find's words, else a search hit's that opened
    // the chat.
    std::optional<FindHighlight> _lightFor(const QList<ChatMessage> &messages) const;

    // The scrolling message list and the text field of the dock.
    QAbstractScrollArea *scroller() const;
    ChatMessageList *messageList() const { return _list; }
    AppTextField *composer() const { return _composer; }
    ComposerDock *composerDock() const { return _composerDock; }
    PinBar *pinBar() const { return _pinBar; }
    // The reply button beside the hovered bubble.
    RowReplyHover *replyHover() const { return _replyHover; }
    // The read-aloud button beside a hovered bubble; none without the voice parts.
    RowSpeakHover *speakHover() const { return _speakHover; }

    // Escape, in order: selection, find, the edit, the suggestions, a recording of this chat, a
    // voice chat shown in full (minimised). False (not handled) when none applies or the screen is
    // not current.
    bool escapeKey(const QKeyEvent &event);
    // Whether the screen is shown on top: false once disposed, true when it has no route.
    bool isCurrentRoute() const;

    // Selection, in-chat find and editing as far as the screen decides on them; their own parts
    // (selection bar and header, find bar and field, the composer's edit) attach to these.
    bool selectionMode() const { return _selectionMode; }
    // Off ends the selection; on turns the mode on as the selection stands (the screen's tests of
    // its header, dock and back handling).
    void setSelectionMode(bool on);
    bool findOpen() const;
    void openFind() { _openFind(); }
    void closeFind() { _closeFind(); }
    const std::optional<ChatMessage> &editing() const;
    void startEdit(const ChatMessage &message);
    void cancelEdit();

    // The composer's send flow behind the dock.
    Composer &composerFlow() const { return *_composerFlow; }

    // Runs of the change handler and whole rebuilds of the screen, for tests and diagnostics.
    int changedRuns() const { return _changedRuns; }
    int rebuildRuns() const { return _rebuildRuns; }

    // ---- Selecting messages (chat_screen_selection.cpp) ----
    MessageSelection &selection() const { return *_selection; }
    DragSelect *dragSelect() const { return _dragSelect; }
    // How a row (every row but a start row) shows while selecting: its mark is checked while its
    // first message is selected, washed while any of its unit is; none out of the mode.
    std::optional<RowActions::SelectionLook> _selectionLook(qint64 id, const QList<qint64> &unit) const;
    // A click on a row in selection mode; Shift ranges from the anchor.
    void _tapRow(qint64 id, int seg, const QList<qint64> &unit, bool shift);
    // The units of a range: the base set first, then every non-start row from one index to the
    // other, both included, in walking order.
    SelectionRange _rangeUnits(const QSet<qint64> &base, int from, int to) const;
    void _capToast();
    // The bubble menu's "select": the unit's ids, the row's first message and segment.
    void _enterSelection(const QList<qint64> &ids, qint64 id, int seg);
    // The keys of selection mode; whether the key was handled.
    bool _selectionKey(const QKeyEvent &event);
    void _selectionModeChanged();
    // Ctrl+A: the newest units of the held window up to 100 ids, without the cap notice.
    void _selectAll();
    // Drag selection: the start copies the selection; each step ranges from the anchor row,
    // found again by its first message and segment.
    void _dragStart();
    void _dragRange(int p, int q);
    // ---- Actions on selected messages (chat_screen_actions.cpp) ----
    // True while a deletion started from the selection bar runs.
    ValueNotifier<bool> &selectionBusy() const { return *_selectionBusy; }
    SelectionBar *selectionBar() const { return _selectionBar; }
    SelectionHeader *selectionHeader() const { return _selectionHeader; }
    // The held messages whose ids are selected, in the window's order.
    QList<ChatMessage> _selectedMessages() const;
    QCoro::Task<> _copySelection();
    QString _nameOf(const ChatMessage &message) const;
    QCoro::Task<> _forwardSelection();
    QCoro::Task<> _deleteSelection();
    QCoro::Task<> _deleteFromMenu(QList<ChatMessage> messages);
    QCoro::Task<> _saveToSaved(QList<ChatMessage> messages);
    // The window's current copy of a message, or the message itself.
    ChatMessage _latest(const ChatMessage &message) const;
    void _refreshSelectionBar();

    // ---- Opening at the first unread message, the unread pill and read marks (chat_screen_unread.cpp) ----
    // Older pages one opening loads at most while it looks for the read mark: a chat that was
    // never read may hold a long history, and the window must stay bounded.
    static constexpr int kOpeningOlderPages = 20;
    static constexpr qint64 kReadEveryMs = 600;
    static constexpr int kUnreadAbove = 8;
    static constexpr int kUnreadAnchorMax = 120;
    static constexpr int kToUnreadMs = 300;
    // Opens the chat's history, then places the list: a pending jump, else the first unread
    // message; then a search jump that waits for this chat.
    QCoro::Task<> _openHistory(bool reload = false);
    QCoro::Task<> _openUnread();
    // Puts the divider's top 8 px plus up to 120 px of the last read row below the list's top, in
    // at most four moves; whether it got there.
    QCoro::Task<bool> _placeAtUnread(bool animate);
    void _prepareOpeningOrigin();
    std::optional<double> _unreadAnchorHeight() const;
    // The unread pill's action: back to the first unread message.
    QCoro::Task<> _toUnread();
    void _queueUnreadPill();
    // Asks for one read check after the next frame.
    void _maybeMarkRead();
    const std::optional<qint64> &unreadFrom() const { return _unreadFrom; }
    const std::optional<qint64> &unreadPillTarget() const { return _unreadPillTarget; }
    bool unreadPillShown() const { return _unreadPillShown; }
    UnreadJumpPill *unreadPill() const { return _unreadPill; }
    UnreadDividerController &divider() const { return *_divider; }

    // ---- Header actions and panels (chat_screen_header.cpp) ----
    // In-chat find: opens once (a second call does nothing), follows the controller, closes and
    // disposes it.
    void _openFind();
    // The message list's row under a point, for a drag selection.
    std::optional<int> rowAt(QPointF global) const override;
    // Shows a message the find jumped to.
    QCoro::Task<bool> showFound(qint64 messageId) override;
    void _closeFind();
    void _findChanged();
    ChatFindController *findController() const;
    // The pins and the plan beside the messages when there is room, else as a dialog, page or sheet.
    void _openPins();
    void _openPlan();
    ChatSideController &side() const { return *_side; }
    ChatSideHost *sideHost() const { return _sideHost; }
    // The partner's info screen: the group's, the person's profile or the bot's.
    QCoro::Task<> _openInfo(BotInfo partner);
    // Opens the chat of a message kept in Saved at that message; a later call supersedes this one.
    QCoro::Task<> _openSource(SavedFrom from);
    // A person chat by the home client's knowledge.
    bool _person() const;
    // The partner is known, not a group, and this is neither Saved nor a group id: the chat menu shows.
    bool _botChat(const std::optional<BotInfo> &partner) const;

    // ---- Deleted messages and pins (chat_screen_pins.cpp) ----
    // The message is known deleted (the send paths ask it of the message replied to).
    bool _gone(const std::optional<ChatMessage> &message) const;
    // The chat is gone (not the Saved chat): the gone notice shows.
    bool _isGone() const;
    // Pinning is offered: the pins are loaded and, in a group, the account manages it.
    bool _canPin(const std::optional<BotInfo> &info) const;
    // The pinned message of a row's messages, if any.
    std::optional<qint64> _pinnedIn(const QList<ChatMessage> &messages) const;
    // Runs the pin dialog for the message and toasts the result.
    QCoro::Task<> _pin(ChatMessage message);
    QCoro::Task<> _unpin(qint64 messageId);
    // The bot's remembering of a pinned message: on asks through the pin dialog in its editing
    // form, off pins again without it; each toasts its failure.
    QCoro::Task<> _remember(ChatMessage message, bool on);
    // What the pin dialog is given.
    struct PinDialogArgs {
        QString chatName;
        bool group = false;
        ChatMessage message;
        std::shared_ptr<PinRequest> request;
        bool canRemember = false; // bots can remember the message
        QString senderName;
        std::optional<PinSnapshot> snapshot;
        std::optional<QString> visibilityText;
        bool editing = false; // the message is pinned already: the dialog changes its remember option
    };
    // The pin dialog: answers whether the message was pinned, raises a failed request. Tests put
    // stand-ins in.
    std::function<QCoro::Task<bool>(PinDialogArgs args)> showPinDialog = [this](PinDialogArgs args) {
        return _showPinDialog(std::move(args));
    };
    QCoro::Task<bool> _showPinDialog(PinDialogArgs args);
    // How one run of the pin dialog ended.
    enum class PinAsk { pinned, notPinned, failed };
    QCoro::Task<PinAsk> _askPin(PinDialogArgs args);
    // Who is named above the pin dialog's quote: the sender, a bot's name outside groups, or the
    // account's own name.
    QString _pinSender(const ChatMessage &message, const std::optional<BotInfo> &info) const;
    // Bumped when a clearing empties the chat: the intro shows again.
    int clearedGeneration() const { return _clearedGeneration; }

signals:
    // Once, after the frame in which the gone notice first shows while embedded.
    void chatGone();
    // Another chat to open on top (narrow routes).
    void openChatRequested(qint64 chatId);
    // On a route: the chat is gone and the route should go. Without a listener the screen shows
    // the gone notice in place.
    void leaveRequested();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool dockInFront() const override { return isCurrentRoute(); }
    // A bar over the conversation shows a message: here by a jump, else in its own chat.
    void showMessage(qint64 chatId, qint64 messageId) override;

    class PlanLinks;
    class ScreenPopGuard;
    class SelectionKeys;
    struct Partner;

    void _changed();
    // The message area's wallpaper follows the one in use for the palette in force, and the texts on
    // it take the ink that stands out on it.
    void _followWallpaper();
    // The chat's messages or read marks changed: what shows them follows, the rest stays.
    void _chatChanged(qint64 chatId);
    void _checkSettled();
    void _rebuild();
    // The unread pill over the rows, as the last placement asked.
    void _placeUnreadPill();
    void _openHistoryFailed(const QString &text, bool refused);
    // The steps of the opening between its start and its end (the end always runs).
    QCoro::Task<> _openUnreadSteps(int generation);
    void _readCheck();
    void _routeStateChanged();
    void _followRoute();
    void _chatGone();
    void _messagesDeleted();
    void _retryHistory();
    void _exitSelection();
    void _voiceAway();
    std::optional<BotInfo> _partner() const;
    bool _isSaved() const;
    void _swipeStart();
    void _swipeUpdate(double dx, qint64 timeMs);
    void _swipeEnd();
    // One step of a touch or pen drag at global x; false when a press starts no swipe.
    enum class SwipeStep { Press, Move, Release, Cancel };
    bool _swipeStep(SwipeStep step, double x, qint64 timeMs);
    void _popRefused();
    void _buildLayout();
    QWidget *_buildTopBar();
    void _rebuildHeader(bool saved, const std::optional<BotInfo> &partner);
    bool _personCallApplies(const std::optional<BotInfo> &partner) const;
    bool _groupCallApplies(const std::optional<BotInfo> &partner) const;

    AppState &_state;
    const ConversationParts &_parts;
    const qint64 _chatId;
    bool _embedded;

    // Lifecycle.
    bool _disposed = false;
    std::function<void()> _offScreen;
    QPointer<Route> _guardedRoute;
    std::unique_ptr<ScreenPopGuard> _popGuard;
    // Takes this screen's Escape out of the key host above it; empty while none took it.
    std::function<void()> _escapeRemover;
    bool _wasCurrent = true;
    int _changedRuns = 0;
    int _rebuildRuns = 0;

    // View state of the screen.
    bool _historySettled = false;
    std::optional<QString> _historyError;
    std::optional<QString> _historyErrorText;
    std::optional<qint64> _unreadFrom;
    std::optional<qint64> _unreadPillTarget;
    bool _unreadPillShown = false;
    bool _unreadPillQueued = false;
    bool _historyOpened = false; // the opening took its pending jump (open requests wait for it)
    bool _readQueued = false;
    Timer _readTimer;
    std::optional<qint64> _lastRead; // engine-clock ms of the last read mark sent from here
    UnreadDividerController *_divider = nullptr;
    UnreadJumpPill *_unreadPill = nullptr;
    // The pill comes and goes through the glass card's transition over the list.
    class ComposerGlassTransition *_unreadPillGlass = nullptr;
    Motion *_unreadPillMotion = nullptr;
    QString _draftShown;
    bool _selectionMode = false;
    std::unique_ptr<MessageSelection> _selection;
    std::unique_ptr<ValueNotifier<bool>> _selectionBusy;
    std::unique_ptr<QObject> _selectionKeys; // the keys' filter while the mode is on
    Motion *_selectionSlide = nullptr;       // the check column's slide-in as the mode turns on
    bool _barQueued = false;
    DragSelect *_dragSelect = nullptr;
    QSet<qint64> _dragStartSet;
    std::optional<std::pair<qint64, int>> _dragAnchor;
    bool _dragCapTold = false;
    // In-chat find: the controller while open, and the (words, current hit) of the last rebuild.
    QPointer<ChatFindController> _findController;
    std::pair<QString, std::optional<qint64>> _findSeen;
    int _sourceGeneration = 0;
    ChatSideController *_side = nullptr;
    bool _goneTold = false;
    int _clearedGeneration = 0;
    QSet<qint64> _unpinning; // messages whose unpin runs: a second one is ignored
    double _swipeDx = 0;
    double _swipeVelocity = 0;
    double _swipeLastX = 0;
    qint64 _swipeLastMs = 0;
    bool _swiping = false;

    // Widgets.
    QStackedWidget *_page = nullptr; // the screen, or the gone notice alone
    QWidget *_gonePage = nullptr;
    QLabel *_goneText = nullptr;
    QPushButton *_goneBack = nullptr;
    QWidget *_topBar = nullptr;
    QPushButton *_back = nullptr;
    QWidget *_header = nullptr;
    QWidget *_avatarSlot = nullptr;
    QString _avatarShown;
    QLabel *_title = nullptr;
    HeaderSubtitle *_subtitle = nullptr;
    DozButton *_findButton = nullptr;
    DozButton *_savedMenu = nullptr;
    VoiceChatOpenButton *_voiceChatButton = nullptr;
    DozButton *_personCallButton = nullptr;
    DozButton *_groupCallButton = nullptr;
    ChatMenuButton *_chatMenu = nullptr;
    QWidget *_chatMenuGap = nullptr;
    QList<QPointer<QWidget>> _actionButtons; // the features' header actions
    ChatSideHost *_sideHost = nullptr;
    QPointer<ChatFindField> _findField; // while find is open
    SelectionHeader *_selectionHeader = nullptr;
    PinBar *_pinBar = nullptr;
    QWidget *_strangerHost = nullptr;
    StrangerBar *_strangerBar = nullptr;
    QStackedWidget *_area = nullptr;
    WallpaperLayer *_wallpaper = nullptr;
    QList<QLabel *> _onWall;
    QPushButton *_retry = nullptr;
    QPushButton *_retryOver = nullptr;
    QLabel *_clearing = nullptr;
    QWidget *_progress = nullptr;
    QWidget *_listPage = nullptr;
    ChatMessageList *_list = nullptr;
    QLabel *_greeting = nullptr;
    QWidget *_savedEmpty = nullptr;
    QWidget *_botIntro = nullptr;
    QPointer<BotIntroCard> _introCard;
    void _showBotIntro(const BotInfo &bot);
    QWidget *_startPage = nullptr;
    QLabel *_startDescription = nullptr;
    QPushButton *_startButton = nullptr;
    QWidget *_dock = nullptr;
    QWidget *_blockedBar = nullptr;
    QLabel *_blockedText = nullptr;
    QWidget *_deletedBar = nullptr;
    AppTextField *_composer = nullptr;
    ComposerDock *_composerDock = nullptr;
    Composer *_composerFlow = nullptr;
    AttachmentListener *_attachments = nullptr;
    std::unique_ptr<RowMentions> _mentions;
    RowReplyHover *_replyHover = nullptr;
    RowSpeakHover *_speakHover = nullptr;
    QWidget *_findBar = nullptr; // holds the find bar while find is open
    QPointer<ChatFindBack> _findBack;
    SelectionBar *_selectionBar = nullptr;
};

} // namespace doz
