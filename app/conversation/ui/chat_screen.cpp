/*
 * Runs one conversation: a widget tree is built once, and later passes only choose which of its
 * pages and bars are visible. General state notifications go through a full rebuild, while a
 * message or read mark of this chat touches just the divider, the unread pill and the read marking
 * as long as the list is up. Selection, find and editing are modes laid over the same tree;
 * Escape, the mouse's back button, a refused route pop and a swipe lead out of them. Rows, list
 * and route call back through small adapter classes that refer to the screen, and longer work runs
 * as detached coroutines.
 */
#include "conversation/ui/chat_screen.h"

#include "conversation/ui/composer_glass_transition.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "appearance/doz_palette.h"
#include "appearance/wallpapers.h"
#include "base/detach.h"
#include "conversation/ui/chat_header.h"
#include "conversation/ui/chat_screen_seams.h"
#include "widgets/chat_side_panel.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/row_mentions.h"
#include "messages/ui/row_speak_hover.h"
#include "messages/ui/row_reply_hover.h"
#include "conversation/ui/stranger_bar.h"
#include "conversation/ui/unread_jump_pill.h"
#include "groups/ui/group_preview.h"
#include "l10n/l10n.h"
#include "people/ui/safety.h"
#include "state/chat_find.h"
#include "state/message_selection.h"
#include "selection/ui/drag_select.h"
#include "selection/ui/selection_bar.h"
#include "selection/ui/selection_header.h"
#include "conversation/ui/composer.h"
#include "conversation/ui/composer_dock.h"
#include "voice/ui/mic_fault_card.h"
#include "widgets/controls/text_fields.h"
#include "plans/ui/job_detail.h"
#include "state/calls_state.h"
#include "state/blocks_state.h"
#include "state/bots_state.h"
#include "state/chat_gone.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/groups_state.h"
#include "state/sends_state.h"
#include "state/home_state.h"
#include "state/plans_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/palette_follower.h"
#include "widgets/controls/motion.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/attachments.h"
#include "widgets/file_panels.h"
#include "widgets/controls/drop_area.h"
#include "widgets/controls/swipe_route.h"
#include "messages/ui/unread_divider.h"
#include "pins/ui/pin_bar.h"
#include "saved/ui/saved.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar_viewer.h"
#include "bots/fill_command.h"
#include "bots/ui/bot_intro.h"

#include <QApplication>
#include <QMetaMethod>
#include <QEventPoint>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointingDevice>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTextCursor>
#include <QStackedWidget>
#include <QTabletEvent>
#include <QTouchEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace doz {

namespace {

// The dropped files as outgoing files, staged when the composer is still there.
QCoro::Task<> stageDropped(QPointer<Composer> flow, QList<DroppedFile> dropped)
{
    // Both parameters are taken by value, so they live in the coroutine's frame across the awaits,
    // and the QPointer turns null if the composer is destroyed while a file is being made.
    QList<IncomingFileRef> files;
    for (const DroppedFile &item : dropped) {
        // The try sits inside the loop, so one failure costs one file: of three drops whose second
        // throws, the first and the third are still staged.
        try {
            auto make = IncomingFile::fromXFile(xFileOf(item));
            IncomingFileRef file = co_await make;
            if (file)
                files.append(file);
        } catch (...) {
            // A file that went away meanwhile is skipped.
        }
    }
    // Tested after the last await, because the composer can go during any of them. The files made
    // so far then have no taker and are disposed here.
    if (!flow) {
        for (const IncomingFileRef &file : files)
            file->dispose();
        co_return;
    }
    if (!files.isEmpty())
        flow->_addFiles(files);
}

} // namespace

namespace {

// A text drawn straight on the wallpaper takes the muted ink that stands out on it.
void inkOnWall(QLabel *label, const QString &wallpaperId)
{
    const QColor colour = QColor::fromRgba(wallInk(wallpaperId).muted);
    // _followWallpaper calls this for its labels on each general state notification, so an
    // unchanged colour returns before a palette is copied and set.
    if (label->palette().color(QPalette::WindowText) == colour)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Over a wallpaper (wall) the text follows the wallpaper's ink, else the palette's muted colour.
QLabel *centredText(const QString &key, QWidget *parent, WallpaperLayer *wall = nullptr)
{
    auto *label = new QLabel(parent);
    label->setObjectName(key);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setContentsMargins(32, 0, 32, 0);
    // The wallpaper layer is held through a QPointer, because the label's palette callback can run
    // when the layer is already gone.
    if (wall)
        followPalette(
            label, [label, wall = QPointer<WallpaperLayer>(wall)] { inkOnWall(label, wall ? wall->id() : QString()); });
    else
        followPaletteRole(label, &DozPalette::muted);
    return label;
}

// Equal stretches above and below hold the child in the middle. The layout also makes the returned
// box the child's parent, which _rebuild relies on when it shows the retry page through
// _retry->parentWidget().
QWidget *centred(QWidget *child, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->addStretch(1);
    layout->addWidget(child, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return box;
}

// A tapped @name: the bot or person of that name, which the book learns; else the public group of
// that name, shown in its preview before it is joined. Failures reach the rows' look-up as the
// server's ApiException.
QCoro::Task<qint64> mentionedBot(AppState *state, QString username)
{
    auto request = state->botsState().findBot(std::move(username));
    const BotInfo bot = co_await std::move(request);
    co_return bot.id; // co_return-ok: a const value copies
}

// Looks the group up, then waits for its preview to end. The result is the chat's id, or nothing
// when the preview yields no chat or the screen went away during the look-up, since the preview
// needs a living parent. The state is a plain pointer and has to outlive both awaits.
QCoro::Task<std::optional<qint64>> mentionedGroup(AppState *state, QPointer<QWidget> screen, QString username)
{
    auto finding = state->groups().findGroup({}, std::move(username));
    GroupPreview preview = co_await std::move(finding);
    if (!screen)
        co_return std::nullopt;
    auto showing = previewGroup(screen, *state, std::move(preview));
    const std::optional<BotInfo> chat = co_await std::move(showing);
    co_return chat ? std::optional<qint64>(chat->id) : std::nullopt;
}

// Hands the look-ups of RowMentions to the two coroutines above. The screen is held weakly because
// a look-up may still be running when it closes; the state is held by plain reference and must
// outlive this object.
class ChatScreenMentionSeams : public RowMentions::Seams {
public:
    ChatScreenMentionSeams(AppState &state, QWidget *screen) : _state(state), _screen(screen) {}
    QCoro::Task<qint64> findBot(QString username) override { return mentionedBot(&_state, std::move(username)); }
    QCoro::Task<std::optional<qint64>> findGroup(QString username) override
    {
        return mentionedGroup(&_state, _screen, std::move(username));
    }

private:
    AppState &_state;
    QPointer<QWidget> _screen;
};

} // namespace

// Back may pop the route only while nothing is being edited or selected; a refused pop ends the
// selection or the edit instead.
class ChatScreen::ScreenPopGuard : public PopGuard {
public:
    explicit ScreenPopGuard(ChatScreen *screen) : _screen(screen) {}
    // An open find bar is not counted here, so a screen with find open but nothing edited or
    // selected lets its route pop.
    bool canPop() const override { return !_screen->editing() && !_screen->_selectionMode; }
    // didPop is false when the pop was refused, which is the case where the screen uses the back
    // press to end a mode of its own.
    void popInvoked(bool didPop) override
    {
        if (!didPop)
            _screen->_popRefused();
    }

private:
    // A plain pointer is enough because the screen owns this guard and takes it off the route in
    // its destructor.
    ChatScreen *_screen;
};

ChatScreen::ChatScreen(AppState &state, qint64 chatId, bool embedded, const ConversationParts &parts, QWidget *parent)
    : QWidget(parent), _state(state), _parts(parts), _chatId(chatId), _embedded(embedded),
      _popGuard(std::make_unique<ScreenPopGuard>(this))
{
    setObjectName(QStringLiteral("chat-screen-%1").arg(chatId));
    setAttribute(Qt::WA_AcceptTouchEvents);
    // The selection objects come before _buildLayout, because the drag selection made there keeps
    // a pointer to the ids inside _selection. For the same reason _selection must not be replaced
    // while the screen lives.
    _selection = std::make_unique<MessageSelection>();
    _selectionBusy = std::make_unique<ValueNotifier<bool>>(false);
    _buildLayout();
    connect(&_selection->mode, &ValueSignal::changed, this, &ChatScreen::_selectionModeChanged);
    // The painted rows show the selection: its marks repaint with every change.
    _selectionSlide = new Motion(kSelectionSlideMs, this);
    _selectionSlide->setValue(1);
    connect(_selectionSlide, &Motion::changed, this, [this] { _list->view()->viewport()->update(); });
    connect(&_selection->ids, &ValueSignal::changed, this, [this] { _list->view()->viewport()->update(); });
    // The bar follows the ids once per frame: a range or Ctrl+A changes them in one step anyway.
    connect(&_selection->ids, &ValueSignal::changed, this, [this] {
        // Several changes in one frame share a single refresh. The flag is cleared before the
        // refresh runs, so a change made during it can queue the next one.
        if (_barQueued)
            return;
        _barQueued = true;
        FrameClock::instance().afterFrame(this, [this] {
            _barQueued = false;
            _refreshSelectionBar();
        });
    });
    connect(_selectionBusy.get(), &ValueSignal::changed, this, &ChatScreen::_refreshSelectionBar);

    // Registration: the state asks the screen whether it is seen (read marks, notifications).
    QPointer<ChatScreen> self(this);
    // The returned function undoes the registration and is kept for the destructor. The callback
    // goes through a QPointer, so a question asked after the screen has gone is answered with
    // false.
    _offScreen = _state.chatsState().chatOnScreen(_chatId, [self] { return self && self->isCurrentRoute(); });
    connect(&_state, &AppState::changed, this, &ChatScreen::_changed);
    // A live message or read mark of this chat reaches the rows and bars that show it, never the
    // whole screen; other chats' changes reach nothing here.
    connect(&_state.chatsState(), &ChatsState::messagesChanged, this, &ChatScreen::_chatChanged);
    connect(&_state.chatsState(), &ChatsState::readsChanged, this, &ChatScreen::_chatChanged);
    // The room watch follows the state's room controller once group rooms exist.
    connect(&_state.chatsState().goneChats, &ValueSignal::changed, this, &ChatScreen::_chatGone);
    connect(&_state.chatsState().deletedMessages, &ValueSignal::changed, this, &ChatScreen::_messagesDeleted);
    // The mouse's back button reaches the screen through the application's filter: presses on any
    // child count, and the claim makes sure one press acts once.
    qApp->installEventFilter(this);

    // Draft: the composer starts with the chat's draft, caret at its end.
    _draftShown = chat_seams::draftFor(_state, _chatId);
    // _draftShown and the composer's text start out equal. _changed later compares the two to tell
    // whether the user has typed since the last draft was shown.
    _composer->setText(_draftShown);

    // The read position is taken before the history opens and marks can move it, so the place
    // where the unread messages began stays known. With nothing unread it stays empty, and the
    // unread pill does not show.
    if (_state.chatsState().unread(_chatId) > 0)
        _unreadFrom = _state.chatsState().readId(_chatId);
    _prepareOpeningOrigin();

    _rebuild();
    detach(_openHistory(), "open history");
    // A window that was already loaded before this screen opened counts as settled at once,
    // without waiting for another notification.
    _checkSettled();
}

// A message of this chat is jumped to in the list. For another chat the owner is asked to open
// that chat, and the signal carries the chat id alone.
void ChatScreen::showMessage(qint64 chatId, qint64 messageId)
{
    if (chatId == _chatId)
        detach(_list->_jumpTo(messageId, true), "bar jump");
    else
        emit openChatRequested(chatId);
}

ChatScreen::~ChatScreen()
{
    // Every listener goes before anything is released, so no notification reaches a half-gone
    // screen; the change handler also stops at the flag.
    _disposed = true;
    // Empty when the screen was never shown, since showEvent is where the Escape handler is
    // registered.
    if (_escapeRemover)
        _escapeRemover();
    // A draft still waiting for its delayed save is written now. For a chat that has gone,
    // _chatGone has already cancelled that save.
    if (_composerDock)
        _composerDock->saveQueuedDraft();
    if (_attachments)
        _attachments->stop();
    // The filter sits on the application and sees the events of all its objects, so it must come
    // off before the members it reads are released.
    qApp->removeEventFilter(this);
    disconnect(&_state, nullptr, this, nullptr);
    disconnect(&_state.chatsState(), nullptr, this, nullptr);
    disconnect(&_state.chatsState().goneChats, nullptr, this, nullptr);
    disconnect(&_state.chatsState().deletedMessages, nullptr, this, nullptr);
    disconnect(&_selection->mode, nullptr, this, nullptr);
    disconnect(&_selection->ids, nullptr, this, nullptr);
    disconnect(_selectionBusy.get(), nullptr, this, nullptr);
    _selectionKeys.reset();
    _voiceAway();
    // The screen stops listening before dispose, so whatever the controller signals while closing
    // does not come back into this destructor.
    if (ChatFindController *find = _findController.data()) {
        disconnect(find, nullptr, this, nullptr);
        find->dispose();
    }
    // The route holds only a plain pointer to the guard, and _popGuard is freed right after this
    // body, so the route has to let go of it first.
    if (_guardedRoute)
        _guardedRoute->removePopGuard(_popGuard.get());
    // The registration ends before hasOpenChat is asked below, so the answer is about other
    // screens of the chat rather than this one.
    if (_offScreen)
        _offScreen();
    // Another screen of the same chat keeps the whole window; the last one trims it.
    if (!_state.chatsState().hasOpenChat(_chatId))
        _state.chatsState().trimHistory(_chatId, kSavedTrimKeep);
    _state.voice().closeVoiceEditing(_chatId);
}

// Creates the widgets and their connections once; which of them show is left to _rebuild. Widgets
// made here without a parent get one when a layout or stack takes them. The order of creation
// matters in places, because later pieces take pointers to earlier ones.
void ChatScreen::_buildLayout()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _page = new QStackedWidget(this);
    outer->addWidget(_page);

    // The gone notice: a plain bar and the centred text, nothing else.
    _gonePage = new QWidget;
    _gonePage->setObjectName(QStringLiteral("chat-gone-page"));
    auto *goneColumn = new QVBoxLayout(_gonePage);
    goneColumn->setContentsMargins(0, 0, 0, 0);
    auto *goneBar = new QWidget;
    goneBar->setFixedHeight(kTopBarHeight);
    auto *goneBarRow = new QHBoxLayout(goneBar);
    _goneBack = new QPushButton(QStringLiteral("‹"), goneBar);
    _goneBack->setObjectName(QStringLiteral("chat-gone-back"));
    _goneBack->setFlat(true);
    connect(_goneBack, &QPushButton::clicked, this, [this] {
        // With no route or navigator around the screen the press does nothing; _rebuild hides this
        // button while the screen is embedded.
        if (Route *route = Route::of(this); route && route->navigator())
            route->navigator()->maybePop();
    });
    goneBarRow->addWidget(_goneBack);
    goneBarRow->addStretch(1);
    goneColumn->addWidget(goneBar);
    _goneText = centredText(QStringLiteral("chat-gone"), _gonePage);
    goneColumn->addWidget(_goneText, 1);

    auto *screenPage = new QWidget;
    screenPage->setObjectName(QStringLiteral("chat-frame"));
    auto *pageColumn = new QVBoxLayout(screenPage);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    pageColumn->setSpacing(0);
    auto *scaffold = new QWidget;
    auto *scaffoldColumn = new QVBoxLayout(scaffold);
    scaffoldColumn->setContentsMargins(0, 0, 0, 0);
    scaffoldColumn->setSpacing(0);
    auto *column = new QWidget;
    auto *frame = new QVBoxLayout(column);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    // The top bar spans the window; the side panel sits beside the column under it.
    scaffoldColumn->addWidget(_buildTopBar());
    _side = new ChatSideController(this);
    _sideHost = new ChatSideHost(_side, column);
    scaffoldColumn->addWidget(_sideHost, 1);
    // Files dropped anywhere on the conversation go to the composer's staging.
    auto *drops = new DropArea(scaffold);
    // _composerFlow is created further down. The lambda reads the member when files are dropped,
    // not when the connection is made.
    connect(drops, &DropArea::filesDropped, this, [this](const QList<DroppedFile> &dropped) {
        detach(stageDropped(_composerFlow, dropped), "dropped files");
    });
    pageColumn->addWidget(drops, 1);

    // Bars column: the bars the features add (a room to join, what plays now), then the pin bar.
    for (const ConversationBar *part : _parts.bars)
        if (QWidget *bar = part->bar(_state, _chatId, *this))
            frame->addWidget(bar);
    _pinBar = new PinBar(_state, _chatId, _parts.pinPlans, _parts.pinLabels);
    connect(_pinBar, &PinBar::jumpRequested, this, [this](qint64 id) { detach(_list->_jumpTo(id, true), "pin jump"); });
    connect(_pinBar, &PinBar::allPinsRequested, this, &ChatScreen::_openPins);
    if (!_isSaved() && !isGroupChat(_chatId)) {
        // Person chats have no plan either; the partner may be known only later.
        connect(_pinBar, &PinBar::planRequested, this, [this] {
            if (!_person())
                _openPlan();
        });
    }
    frame->addWidget(_pinBar);
    _strangerHost = new QWidget;
    _strangerHost->setObjectName(QStringLiteral("stranger-bar-host"));
    auto *strangerBox = new QVBoxLayout(_strangerHost);
    strangerBox->setContentsMargins(0, 0, 0, 0);
    // Starts with an empty person; _rebuild sets the real one before it makes the bar's host
    // visible.
    _strangerBar = new StrangerBar(PersonInfo{}, _strangerHost);
    connect(_strangerBar, &StrangerBar::addRequested, this, [this] {
        // The partner is looked up at the press, not when the bar is built, so the name is the
        // current one. An unknown partner gives an empty name.
        const auto partner = _partner();
        detach(addContactFlow(this, _state, _chatId, partner ? partner->name() : QString()), "add contact");
    });
    connect(_strangerBar, &StrangerBar::blockRequested, this, [this] {
        const auto partner = _partner();
        detach(toggleBlock(this, _state, _chatId, false, partner ? partner->name() : QString(), true), "block");
    });
    connect(_strangerBar, &StrangerBar::reportRequested, this, [this] {
        const auto partner = _partner();
        const QString name = partner ? partner->name() : QString();
        // In a chat with a person the chat id serves as the id of the reported account.
        ReportIds ids;
        ids.accountId = _chatId;
        detach(reportFlow(this, _state, _chatId, name, doz::trf("Báo cáo {name}", {{"name", name}}), ids), "report");
    });
    strangerBox->addWidget(_strangerBar);
    frame->addWidget(_strangerHost);

    // Message area, one page per state of the chat.
    _area = new QStackedWidget;
    _area->setObjectName(QStringLiteral("chat-message-area"));
    // The wallpaper under every page of the area; the pages and the list paint no back of their own.
    _wallpaper = new WallpaperLayer(_state.preferences().activeWallpaper(), _area);
    _wallpaper->setObjectName(QStringLiteral("chat-wallpaper"));
    // The layer is a plain child of the stack and not one of its pages. Lowering it keeps it
    // beneath them, and since no layout sizes it, eventFilter gives it the area's rectangle when
    // the area resizes.
    _wallpaper->lower();
    _area->installEventFilter(this);
    _retry = new QPushButton;
    _retry->setObjectName(QStringLiteral("retry-history"));
    _retry->setFlat(true);
    connect(_retry, &QPushButton::clicked, this, &ChatScreen::_retryHistory);
    _area->addWidget(centred(_retry, nullptr));
    _clearing = centredText(QStringLiteral("clear-pending"), nullptr, _wallpaper);
    _area->addWidget(_clearing);
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("chat-progress"));
    // Minimum and maximum both 0 turn a QProgressBar into a busy indicator, which suits a load
    // whose length is unknown.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 6);
    _progress = centred(spinner, nullptr);
    _area->addWidget(_progress);
    _listPage = new QWidget;
    auto *listColumn = new QVBoxLayout(_listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    // This strip serves a failed load while older rows are still there to read; _retry fills the
    // whole area when there is no window at all. Both lead to _retryHistory.
    _retryOver = new QPushButton(doz::tr("Không tải được tin nhắn · Thử lại"));
    _retryOver->setObjectName(QStringLiteral("retry-history-over"));
    _retryOver->setFlat(true);
    connect(_retryOver, &QPushButton::clicked, this, &ChatScreen::_retryHistory);
    listColumn->addWidget(_retryOver);
    // A class of this function: it reaches the screen's own members as the function does.
    class ScreenListHost : public ChatMessageList::Host {
    public:
        explicit ScreenListHost(ChatScreen &screen) : _screen(screen) {}
        // Open requests wait until the opening has taken its own pending jump.
        bool historySettled() const override { return _screen._historySettled && _screen._historyOpened; }
        std::optional<qint64> unreadFrom() const override { return _screen._unreadFrom; }
        // Evaluated at each question, so a call to setEmbedded takes effect without making the
        // list or its host again.
        bool followsOpenRequests() const override { return _screen._embedded && !_screen._disposed; }
        bool routeCurrent() const override { return _screen.isCurrentRoute(); }

    private:
        ChatScreen &_screen;
    };
    _list = new ChatMessageList(_state, _chatId, std::make_unique<ScreenListHost>(*this));
    _divider = new UnreadDividerController(this);
    _list->setDivider(_divider);
    connect(_list, &ChatMessageList::scrollHandled, this, [this] {
        _queueUnreadPill();
        _maybeMarkRead();
    });
    connect(_list, &ChatMessageList::anchorKept, this, &ChatScreen::_maybeMarkRead);
    _unreadPill = new UnreadJumpPill(0);
    connect(_unreadPill, &QAbstractButton::clicked, this, [this] { detach(_toUnread(), "to unread"); });
    _unreadPillMotion = new Motion(kUnreadPillMs, this);
    _unreadPillGlass = new ComposerGlassTransition(_unreadPillMotion, {}, _unreadPill);
    _unreadPillGlass->setObjectName(QStringLiteral("unread-pill-transition"));
    // _placeUnreadPill reads the glass's hidden state as meaning that no pill is up, so the pill
    // and its glass are hidden and shown together.
    _unreadPill->hide();
    _unreadPillGlass->hide();
    // The pill leaves the list once its exit has run.
    connect(_unreadPillMotion, &Motion::statusChanged, this, [this](Motion::Status status) {
        if (status == Motion::Status::dismissed) {
            _unreadPill->hide();
            _unreadPillGlass->hide();
        }
    });
    _list->setTopOverlay(_unreadPillGlass);
    listColumn->addWidget(_list, 1);
    _area->addWidget(_listPage);
    _greeting = centredText(QString(), nullptr, _wallpaper);
    _area->addWidget(_greeting);
    _savedEmpty = new SavedEmptyCard;
    _area->addWidget(_savedEmpty);
    _botIntro = new QWidget; // holds the bot intro card, made for the bot shown
    _botIntro->setObjectName(QStringLiteral("bot-intro-page"));
    auto *introColumn = new QVBoxLayout(_botIntro);
    introColumn->setContentsMargins(0, 0, 0, 0);
    _area->addWidget(_botIntro);
    _startPage = new QWidget;
    auto *startColumn = new QVBoxLayout(_startPage);
    startColumn->addStretch(1);
    _startDescription = centredText(QStringLiteral("start-description"), _startPage, _wallpaper);
    startColumn->addWidget(_startDescription);
    _startButton = new QPushButton(QStringLiteral("▶ ") + doz::tr("Bắt đầu"), _startPage);
    _startButton->setObjectName(QStringLiteral("start-chat"));
    _startButton->setFixedWidth(200);
    connect(_startButton, &QPushButton::clicked, this,
            [this] { detach(_composerFlow->_send(QStringLiteral("/start")), "start chat"); });
    startColumn->addWidget(_startButton, 0, Qt::AlignHCenter);
    startColumn->addStretch(1);
    _area->addWidget(_startPage);
    frame->addWidget(_area, 1);
    _onWall = {_clearing, _greeting, _startDescription};
    // Comes after _wallpaper, _list and _onWall are set, because the method uses all three.
    _followWallpaper();

    // Dock: blocked bar, deleted bar, or the composer (the find bar while find is open).
    _dock = new QWidget;
    _dock->setObjectName(QStringLiteral("chat-dock"));
    auto *dockColumn = new QVBoxLayout(_dock);
    dockColumn->setContentsMargins(12, 6, 12, 10);
    _blockedBar = new QWidget;
    _blockedBar->setObjectName(QStringLiteral("blocked-bar"));
    auto *blockedRow = new QHBoxLayout(_blockedBar);
    _blockedText = new QLabel(_blockedBar);
    _blockedText->setObjectName(QStringLiteral("blocked-bar-text"));
    followPaletteRole(_blockedText, &DozPalette::text);
    blockedRow->addWidget(new QLabel(QStringLiteral("⊘"), _blockedBar));
    blockedRow->addWidget(_blockedText, 1);
    auto *unblock = new QPushButton(doz::tr("Bỏ chặn"), _blockedBar);
    unblock->setObjectName(QStringLiteral("blocked-bar-unblock"));
    unblock->setFlat(true);
    connect(unblock, &QPushButton::clicked, this, [this] {
        const auto partner = _partner();
        if (!partner)
            return;
        const bool bot = !partner->isPerson;
        detach(toggleBlock(this, _state, _chatId, bot, partner->name(), !bot), "unblock");
    });
    blockedRow->addWidget(unblock);
    dockColumn->addWidget(_blockedBar);
    _deletedBar = new QWidget;
    _deletedBar->setObjectName(QStringLiteral("deleted-bar"));
    auto *deletedRow = new QHBoxLayout(_deletedBar);
    deletedRow->addStretch(1);
    auto *deletedText = new QLabel(doz::tr("Tài khoản đã xoá"), _deletedBar);
    followPaletteRole(deletedText, &DozPalette::muted);
    deletedRow->addWidget(deletedText);
    deletedRow->addStretch(1);
    dockColumn->addWidget(_deletedBar);
    // Why the microphone gave nothing, while the recording session holds a fault for this chat.
    dockColumn->addWidget(new MicFaultSlot(_chatId, _parts.voice, _dock));
    _composerDock = new ComposerDock(_state, _chatId, _parts.voice);
    _composerDock->setHost(this);
    _composer = _composerDock->input();
    dockColumn->addWidget(_composerDock);
    // The dock is made first because the composer works on the dock's field; the finished composer
    // is then handed back to the dock through setFlow.
    _composerFlow = new Composer(_state, _chatId, this, _composerDock->field());
    // Without _unreadFrom the condition in _placeUnreadPill fails, so the pill leaves the next
    // time it is placed.
    connect(_composerFlow, &Composer::unreadCleared, this, [this] { _unreadFrom.reset(); });
    connect(_composerFlow, &Composer::scrollToNewestRequested, this,
            [this](int ms) { detach(_list->_scrollToNewest(ms), "scroll to newest"); });
    // Keeps the screen's own save from looking like a draft changed elsewhere. When the user types
    // abc and it is saved, _draftShown becomes abc too, and the next _changed finds nothing new to
    // take.
    connect(_composerFlow, &Composer::draftSaved, this, [this](const QString &draft) { _draftShown = draft; });
    _composerDock->setFlow(_composerFlow);
    // A paste anywhere in the window stages copied files or a copied picture.
    _attachments = new AttachmentListener(this);
    connect(_attachments, &AttachmentListener::filesPasted, this,
            [flow = QPointer<Composer>(_composerFlow)](QList<IncomingFileRef> files) {
                // The composer takes the files over when they are staged. If it is gone they are
                // disposed here, the same rule as for dropped files.
                if (flow) {
                    flow->_addFiles(std::move(files));
                    return;
                }
                for (const IncomingFileRef &file : files)
                    file->dispose();
            });
    _attachments->start();
    // The dock follows the composer's own changes; of the rest, only the pages shown instead of the
    // rows show them (their start buttons wait while a send runs).
    connect(_composerFlow, &Composer::stateChanged, this, [this] {
        if (_area->currentWidget() != _listPage)
            _rebuild();
    });
    // The rows are painted, with the actions this screen offers.
    _mentions = std::make_unique<RowMentions>(
        _state, _chatId, this, [this](qint64 id) { _openChat(id); },
        std::make_shared<ChatScreenMentionSeams>(_state, this));
    // A class of this function: it reaches the screen's own members as the function does.
    class ScreenRowActions : public RowActions {
    public:
        explicit ScreenRowActions(ChatScreen &screen) : _screen(screen) {}
        // A call line calls back in person chats while the header offers the call.
        bool offers(Action action) const override
        {
            return action != Action::callBack
                   || (_screen._state.calls().callController() && _screen._personCallApplies(_screen._partner()));
        }
        void callBack(const ChatMessage &) override
        {
            const std::optional<BotInfo> partner = _screen._partner();
            if (partner && _screen._parts.calls)
                _screen._parts.calls->placeCall(&_screen, _screen._state, *partner, partner->person);
        }
        void openJob(const WorkJob &job, std::optional<QPoint> anchor) override
        {
            // The job shown earlier is closed before the next one opens. _closeJob is not cleared
            // when the card closes in another way, so the function it holds has to bear a late
            // call.
            if (_closeJob)
                _closeJob();
            // The plan button only where the chat's plan has an item this job works on.
            std::function<void()> openPlan;
            const std::shared_ptr<const ChatPlan> plan = _screen._state.plans().plan(_screen._chatId);
            // A missing plan or a job without an id ends the test before either is dereferenced.
            // With plan items working on jobs 4 and 7, job 7 counts as planned and job 9 does not.
            const bool planned = plan && job.id
                                 && std::any_of(plan->items.begin(), plan->items.end(), [&](const PlanItem &item) {
                                        return item.job && item.job->id == *job.id;
                                    });
            // The card may ask for the plan after the screen has closed, hence the QPointer. An
            // openPlan left empty means there is no plan to offer.
            if (planned && _screen._botChat(_screen._partner()))
                openPlan = [screen = QPointer<ChatScreen>(&_screen)] {
                    if (screen)
                        screen->_openPlan();
                };
            _closeJob = showWorkJob(&_screen, _screen._state, _screen._chatId, job, std::move(openPlan), anchor);
        }
        void reply(const ChatMessage &message) override { _screen._composerFlow->_startReply(message); }
        void edit(const ChatMessage &message) override { _screen.startEdit(message); }
        void jumpTo(qint64 id) override { detach(_screen._list->_jumpTo(id, true), "jump"); }
        void select(const QList<qint64> &unit, qint64 id, int seg) override { _screen._enterSelection(unit, id, seg); }
        std::optional<SelectionLook> selectionLook(qint64 first, const QList<qint64> &unit) const override
        {
            return _screen._selectionLook(first, unit);
        }
        void remove(const QList<ChatMessage> &unit) override { detach(_screen._deleteFromMenu(unit), "delete"); }
        QCoro::Task<> save(QList<ChatMessage> unit) override { return _screen._saveToSaved(std::move(unit)); }
        // Tells only whether a selection is running. A change of the selected ids leaves the stamp
        // as it is and reaches the rows through a repaint, which asks selectionLook again.
        QString selectionStamp() const override
        {
            return _screen._selection->active() ? QStringLiteral("|selecting") : QString();
        }
        // True means the tap was used up by the selection; false, outside a selection, leaves the
        // tap to the row's usual handling.
        bool tapWhileSelecting(qint64 first, int seg, const QList<qint64> &unit, bool shift) override
        {
            if (!_screen._selection->active())
                return false;
            _screen._tapRow(first, seg, unit, shift);
            return true;
        }
        void mention(const QString &username) override { _screen._mentions->_openMention(username); }
        void openSource(const SavedFrom &from) override { detach(_screen._openSource(from), "open source"); }
        bool canPin() const override { return _screen._canPin(_screen._partner()); }
        std::optional<PinEntry> pinnedIn(const QList<ChatMessage> &messages) const override
        {
            const std::optional<qint64> id = _screen._pinnedIn(messages);
            const std::optional<PinSnapshot> snapshot = _screen._state.chatsState().pinSnapshot(_screen._chatId);
            return id && snapshot ? snapshot->entry(*id) : std::nullopt;
        }
        void pin(const ChatMessage &message) override { detach(_screen._pin(message), "pin"); }
        void unpin(qint64 id) override { detach(_screen._unpin(id), "unpin"); }
        // Works by exclusion: with groups, saved messages and persons ruled out, a bot chat
        // remains. While the partner is unknown the answer is no.
        bool rememberApplies() const override
        {
            const std::optional<BotInfo> partner = _screen._partner();
            return partner && !partner->isGroup && !_screen._isSaved() && !_screen._person()
                   && !isGroupChat(_screen._chatId);
        }
        void remember(const ChatMessage &message, bool on) override
        {
            detach(_screen._remember(message, on), "remember");
        }
        bool opensPlan() const override
        {
            const std::optional<BotInfo> partner = _screen._partner();
            return _screen._botChat(partner) && partner && !partner->isGroup && !_screen._isSaved()
                   && !_screen._person() && !isGroupChat(_screen._chatId);
        }
        void openPlan() override { _screen._openPlan(); }
        std::optional<FindHighlight> lightFor(const QList<ChatMessage> &messages) const override
        {
            return _screen._lightFor(messages);
        }
        std::optional<QString> commandFor(const ChatMessage &message, const QString &command,
                                          const std::optional<QString> &bot) override
        {
            return _screen._composerFlow->_commandFor(message, command, bot);
        }
        void send(const QString &text) override { detach(_screen._composerFlow->_send(text), "send command"); }
        // Searches the composer's choices for one made on this message and gives that button's
        // callback data, so the row can show what was picked; nothing when no choice belongs to
        // it.
        std::optional<QString> picked(qint64 id) const override
        {
            for (const ComposerPick &pick : _screen._composerFlow->_choices())
                if (pick.message.id == id)
                    return pick.button.callbackData;
            return std::nullopt;
        }
        void choose(const ChatMessage &message, const ChatButton &button) override
        {
            _screen._composerFlow->_chooseOption(message, button);
        }

    private:
        ChatScreen &_screen;
        std::function<void()> _closeJob;
    };
    auto rows = std::make_shared<ElementRowPainter>(_state, _chatId, _list->view()->viewport());
    rows->setActions(std::make_shared<ScreenRowActions>(*this));
    rows->setRowParts(_parts.rows);
    _replyHover = new RowReplyHover(*_list, *rows, this);
    connect(_replyHover, &RowReplyHover::replyAsked, this,
            [this](const ChatMessage &message) { _composerFlow->_startReply(message); });
    if (!_parts.rows.isEmpty()) {
        _speakHover = new RowSpeakHover(*_list, *rows, _state, this);
        // The reply hover leaves this width free beside itself on rows the speak hover can target,
        // and 0 elsewhere, so the two do not cover each other.
        _replyHover->setRoomBeside([speak = QPointer<RowSpeakHover>(_speakHover)](const MessageRow &row) {
            return speak && speak->targetOf(row) ? RowSpeakHover::kPlaceWidth : 0;
        });
    }
    // The shared pointer is given away last, because both hovers above are built with a reference
    // to the painter. Moving the pointer does not move the painter, so those references stay
    // valid.
    _list->setRowPainter(std::move(rows));
    DragSelect::Inputs drag;
    drag.rows = this;
    drag.list = _list->view();
    drag.selected = &_selection->ids;
    _dragSelect = new DragSelect(std::move(drag), _list->view()->viewport());
    connect(_dragSelect, &DragSelect::rangeChosen, this, [this](int p, int q) { _dragRange(p, q); });
    connect(_dragSelect, &DragSelect::olderEndReached, this,
            [this] { detach(_list->_maybeLoadOlder(), "load older"); });
    connect(_dragSelect, &DragSelect::started, this, [this] { _dragStart(); });
    _findBar = new QWidget; // the find bar's place
    _findBar->setObjectName(QStringLiteral("find-bar"));
    (new QVBoxLayout(_findBar))->setContentsMargins(0, 0, 0, 0);
    dockColumn->addWidget(_findBar);
    // The suggestions stand above the dock in the column, not inside it. Hiding the dock therefore
    // does not hide them, and _rebuild sets their visibility separately.
    frame->addWidget(_composerDock->suggestionList());
    frame->addWidget(_dock);
    _selectionBar = new SelectionBar;
    connect(_selectionBar, &SelectionBar::copyRequested, this, [this] { detach(_copySelection(), "copy selection"); });
    connect(_selectionBar, &SelectionBar::forwardRequested, this,
            [this] { detach(_forwardSelection(), "forward selection"); });
    connect(_selectionBar, &SelectionBar::deleteRequested, this,
            [this] { detach(_deleteSelection(), "delete selection"); });
    frame->addWidget(_selectionBar);

    // The conversation goes in before the gone notice: _rebuild returns to it by index 0, so this
    // order must stay.
    _page->addWidget(screenPage);
    _page->addWidget(_gonePage);

    // Ctrl+F (the same key as Cmd+F here) opens in-chat find.
    auto *find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    // Limits the key to when the focus is in this screen or one of its children, so another screen
    // in the same window does not answer it.
    find->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, &ChatScreen::openFind);
}

QAbstractScrollArea *ChatScreen::scroller() const
{
    return _list->view();
}

void ChatScreen::setEmbedded(bool embedded)
{
    _embedded = embedded;
    // Moving between the pane and a route can change which route holds the screen, so the pop
    // guard has to move along.
    _followRoute();
    // A screen that became embedded follows the app's open requests from then on, starting with
    // the one that may already wait for its chat.
    _rebuild();
    if (embedded) {
        QPointer<ChatScreen> self(this);
        FrameClock::instance().afterFrame(this, [self] {
            if (self && !self->_disposed)
                self->_list->_openRequested(self->_chatId);
        });
    }
}

void ChatScreen::openOther(qint64 chatId)
{
    emit openChatRequested(chatId);
}

void ChatScreen::_voiceAway()
{
    if (_composerDock)
        _composerDock->_voiceAway();
}

// Gives the words to mark in a row that shows these messages. An open find supplies its own words,
// and the row holding the current hit is marked as current: with hit 12, a row made of messages 11
// and 12 gets it. Without a find, only the row holding the message the chat was opened on is
// marked. Empty find words mark nothing.
std::optional<FindHighlight> ChatScreen::_lightFor(const QList<ChatMessage> &messages) const
{
    const auto holds = [&messages](qint64 id) {
        return std::any_of(messages.cbegin(), messages.cend(), [id](const ChatMessage &m) { return m.id == id; });
    };
    const ChatFindController *find = _findController.data();
    if (!find) {
        // A search hit that opened the chat stays marked until the find opens.
        const auto &opened = _list->openHighlight();
        if (opened && holds(opened->first))
            return FindHighlight(opened->second, false);
        return std::nullopt;
    }
    if (find->words().isEmpty())
        return std::nullopt;
    const bool current = find->currentId() && holds(*find->currentId());
    return FindHighlight(find->words(), current);
}

void ChatScreen::_openChat(qint64 chatId)
{
    // The selection refers to messages of this chat, so it ends before another chat is opened.
    setSelectionMode(false);
    if (_embedded) {
        _state.home().requestOpen(chatId);
        return;
    }
    // A narrow route stacks the other chat; pushing a route of its own waits for the routes.
    openOther(chatId);
}

bool ChatScreen::_isSaved() const
{
    return _state.chatList().isSaved(_chatId);
}

// Looks in the saved chat first, then among the known bots, then through the chat list, and the
// first match wins. Until one of them knows the chat the result is empty, so callers have to test
// it before use.
std::optional<BotInfo> ChatScreen::_partner() const
{
    if (_isSaved())
        return _state.chatList().savedChat();
    const auto &bots = _state.chatsState().bots();
    if (const auto found = bots.constFind(_chatId); found != bots.cend())
        return *found;
    for (const ChatSummary &summary : _state.chatsState().chats()) {
        if (summary.chat.id == _chatId)
            return summary.chat;
    }
    return std::nullopt;
}

// A screen with no route around it, as in a pane, counts as current. Once destruction has begun
// the answer is no, whatever the route says.
bool ChatScreen::isCurrentRoute() const
{
    if (_disposed)
        return false;
    const Route *route = Route::of(this);
    return !route || route->isCurrent();
}

// Catches up with the state after a general notification, which does not tell what changed. The
// settled flag comes before the rebuild, and marking as read comes last, when the rebuild has
// already chosen the page that is on show.
void ChatScreen::_changed()
{
    if (_disposed)
        return;
    ++_changedRuns;
    const ChatsState &chats = _state.chatsState();
    _checkSettled();
    // A wallpaper choice has no signal of its own: it comes with the state's notification.
    _followWallpaper();

    // Draft: a draft changed elsewhere shows only while the user has not typed since the last one.
    const QString draft = chat_seams::draftFor(_state, _chatId);
    if (draft != _draftShown) {
        // While a message is being edited the composer holds that message's text. The draft is
        // then compared with the text set aside before the edit, or with nothing if none was kept.
        const auto &kept = _composerFlow->beforeEdit();
        const QString seen = editing() ? (kept ? kept->text : QString()) : _composer->text();
        // Say the draft shown was a and the state now has ab. A composer still reading a takes ab;
        // one reading ax is left alone, and _draftShown stays a. The new draft is recorded before
        // it is handed over, so a notification raised meanwhile finds the two equal.
        if (seen == _draftShown) {
            _draftShown = draft;
            _composerFlow->_takeDraft(draft);
        }
    }
    _composerFlow->_memberCommands();
    _divider->update(chats.unread(_chatId));

    // Once messages are there the stored error is out of date. Dropping it keeps an old failure
    // from showing again if the window is absent later.
    if (_historyError && chats.hasWindow(_chatId)) {
        _historyError.reset();
        _historyErrorText.reset();
    }
    _prepareOpeningOrigin();
    _rebuild();
    _queueUnreadPill();
    _maybeMarkRead();
}

// The lighter path for one chat's change: the list updates itself, and only the divider, the pill
// and the read marks are handled here. It falls back to _changed when another page may be needed.
// For example, when the last message is deleted the window is empty, and the list has to give way
// to a greeting or an intro.
void ChatScreen::_chatChanged(qint64 chatId)
{
    if (_disposed || chatId != _chatId)
        return;
    const ChatsState &chats = _state.chatsState();
    // Only a shown list takes the change in place; the first message of an empty chat, say,
    // changes what the message area shows.
    if (_area->currentWidget() != _listPage || !chats.hasWindow(_chatId) || chats.window(_chatId).isEmpty()
        || chats.historyFailed(_chatId)) {
        _changed();
        return;
    }
    _checkSettled();
    _divider->update(chats.unread(_chatId)); // the list follows the change on its own
    _placeUnreadPill();
    _queueUnreadPill();
    _maybeMarkRead();
}

// Sets the flag once a loaded window exists without a failure and does not clear it here. The
// list's host combines it with _historyOpened before it lets open requests through.
void ChatScreen::_checkSettled()
{
    if (_historySettled || !_state.chatsState().hasWindow(_chatId) || !_state.chatsState().windowLoaded(_chatId)
        || _state.chatsState().historyFailed(_chatId))
        return;
    _historySettled = true;
}

// goneChats holds a single notice that may concern another chat, so the id is compared before the
// draft is dropped or a message shown. Either way the screen rebuilds, unless it has asked to
// leave.
void ChatScreen::_chatGone()
{
    if (_disposed)
        return;
    const std::optional<ChatGone> notice = _state.chatsState().goneChats.value();
    if (notice && notice->id == _chatId) {
        // The draft of a gone chat is not saved.
        if (_composerDock)
            _composerDock->cancelDraftSave();
        if (const std::optional<QString> text = notice->notice())
            toast(this, *text, ToastKind::refusal);
        // The pane's screen tells its owner once the notice has shown; a route leaves.
        if (!_embedded && isSignalConnected(QMetaMethod::fromSignal(&ChatScreen::leaveRequested))) {
            // With a listener connected the owner takes the screen away, so the gone page is not
            // prepared. Without one the rebuild below shows the notice in place.
            emit leaveRequested();
            return;
        }
    }
    _rebuild();
}

// The stored error is dropped before the rebuild, so its text is not left on the page while the
// new attempt runs.
void ChatScreen::_retryHistory()
{
    _historyError.reset();
    _historyErrorText.reset();
    _rebuild();
    detach(_openHistory(true), "open history");
}

// Works out from the state which page, bars and dock piece to show. It decides everything again on
// each run and keeps little between runs, so callers may repeat it after any change instead of
// tracking what changed. A gone chat ends it early, before the header, the message area and the
// dock are looked at.
void ChatScreen::_rebuild()
{
    if (_disposed)
        return;
    ++_rebuildRuns;
    const bool saved = _isSaved();
    const std::optional<BotInfo> partner = _partner();

    // The gone notice replaces everything once the chat is gone with a record of why.
    const std::optional<ChatGone> gone = _state.chatsState().goneRecord(_chatId);
    // All three are needed: a chat without a record of why it went keeps its normal page, and the
    // saved chat does not show this notice.
    if (!saved && _state.files().isGone(_chatId) && gone) {
        _goneText->setText(gone->notice().value_or(QString()));
        _goneBack->setVisible(!_embedded);
        _page->setCurrentWidget(_gonePage);
        // The owner is told once, however often the rebuild runs; the flag is set before the wait,
        // so a second run in the same frame queues nothing. Waiting for the frame also keeps an
        // owner that deletes the screen from doing so in the middle of this method.
        if (_embedded && !_goneTold) {
            _goneTold = true;
            QPointer<ChatScreen> self(this);
            FrameClock::instance().afterFrame(this, [self] {
                if (self && !self->_disposed)
                    emit self->chatGone();
            });
        }
        return;
    }
    // Also brings the conversation back when a chat that was shown as gone no longer is.
    _page->setCurrentIndex(0);

    // Top bar.
    _rebuildHeader(saved, partner);

    // Bars: the stranger bar for a person not in the contacts, while find is closed and unblocked.
    const bool blocked = _state.blocks().isBlocked(_chatId);
    const bool strangerShown = partner && partner->isPerson && partner->person && StrangerBar::wanted(*partner->person)
                               && !findOpen() && !blocked;
    if (strangerShown)
        _strangerBar->setPerson(*partner->person);
    _strangerHost->setVisible(strangerShown);

    // Message area, in its order of precedence.
    const ChatsState &chats = _state.chatsState();
    const bool hasWindow = chats.hasWindow(_chatId);
    const QList<ChatMessage> window = hasWindow ? chats.window(_chatId) : QList<ChatMessage>{};
    const bool failed = _state.chatsState().historyFailed(_chatId);
    _retryOver->setVisible(hasWindow && failed);
    _placeUnreadPill();
    // The first matching branch wins: a failure without messages, then a running clear, then the
    // wait for a window. A window with messages shows the list. An empty one shows the saved card,
    // the greeting for a person or the intro for a bot, and the start page for a group or a
    // partner not known yet.
    if (!hasWindow && (_historyError || failed)) {
        _retry->setText(_historyErrorText ? *_historyErrorText + QStringLiteral(" · ") + doz::tr("Thử lại")
                                          : doz::tr("Không tải được tin nhắn · Thử lại"));
        _area->setCurrentWidget(_retry->parentWidget());
    } else if (chat_seams::clearRunning(_state, _chatId)) {
        _clearing->setText(doz::tr("Đang xoá lịch sử…"));
        _area->setCurrentWidget(_clearing);
    } else if (!hasWindow) {
        _area->setCurrentWidget(_progress);
    } else if (!window.isEmpty() || (partner && !partner->isGroup)) {
        if (!window.isEmpty() || (partner && partner->isGroup)) {
            // The rows are brought up to date before the page is switched, so the list does not
            // come up with old content.
            _list->refresh();
            _area->setCurrentWidget(_listPage);
        } else if (saved) {
            _area->setCurrentWidget(_savedEmpty);
        } else if (partner->isPerson) {
            _greeting->setObjectName(QStringLiteral("person-empty-%1").arg(partner->id));
            _greeting->setText(
                doz::trf("Chưa có tin nhắn nào với {name}. Gửi lời chào nhé!", {{"name", partner->name()}}));
            _area->setCurrentWidget(_greeting);
        } else {
            _showBotIntro(*partner);
            _area->setCurrentWidget(_botIntro);
        }
    } else {
        const QString description = partner ? partner->shownDescription() : QString();
        _startDescription->setText(description);
        _startDescription->setVisible(!description.isEmpty());
        // Off while a send runs, so a second press cannot send the start command twice. The
        // composer's stateChanged rebuilds this page when the send is over, which turns the button
        // on again.
        _startButton->setEnabled(!_composerFlow->sending());
        _area->setCurrentWidget(_startPage);
    }

    // Dock: blocked bar over deleted bar over the composer; hidden but kept while selecting.
    const bool blockedBar = !findOpen() && partner && !partner->isGroup && blocked;
    // The deleted bar yields to the blocked bar, and both yield to find. Of the blocked bar, the
    // deleted bar, the composer and the find bar exactly one is therefore made visible below.
    const bool deletedBar = !blockedBar && !findOpen() && partner && partner->isPerson && partner->person
                            && partner->person->deleted;
    if (blockedBar)
        _blockedText->setText(partner->isPerson ? doz::tr("Anh/chị đã chặn người này.")
                                                : doz::tr("Anh/chị đã chặn bot này."));
    _blockedBar->setVisible(blockedBar);
    _deletedBar->setVisible(deletedBar);
    _composerDock->setVisible(!blockedBar && !deletedBar && !findOpen());
    _composerDock->suggestionList()->setVisible(!findOpen() && !_selectionMode);
    _composerDock->refresh();
    _findBar->setVisible(!blockedBar && !deletedBar && findOpen());
    _dock->setVisible(!_selectionMode);
    _selectionBar->setVisible(_selectionMode);
    _refreshSelectionBar();
}

void ChatScreen::_placeUnreadPill()
{
    const qint64 unread = _state.chatsState().unread(_chatId);
    // The pill needs all three: the screen wants it, the start of the unread part is still known,
    // and something is unread.
    const bool pill = _unreadPillShown && _unreadFrom && unread > 0;
    // The count is left alone when the pill is on its way out, so it does not drop to 0 while
    // still fading.
    if (pill)
        _unreadPill->setCount(unread);
    // The pill fades in from just above its place and leaves the same way; while it leaves it takes
    // no presses.
    _unreadPill->setAttribute(Qt::WA_TransparentForMouseEvents, !pill);
    // Entering also covers a pill that is just leaving, which turns around from where it is. A
    // pill already up or on its way in matches neither branch, so repeated calls do not restart
    // the motion.
    if (pill && (_unreadPillGlass->isHidden() || _unreadPillMotion->status() == Motion::Status::reverse)) {
        _unreadPill->show();
        _unreadPillGlass->show();
        _list->setTopOverlay(_unreadPillGlass);
        if (reducedMotion())
            _unreadPillMotion->setValue(1);
        else
            _unreadPillMotion->forward();
    } else if (!pill && !_unreadPillGlass->isHidden() && _unreadPillMotion->status() != Motion::Status::reverse) {
        // With reduced motion no exit runs, so the widgets are hidden directly instead of waiting
        // for the motion to report that it was dismissed.
        if (reducedMotion()) {
            _unreadPillMotion->setValue(0);
            _unreadPill->hide();
            _unreadPillGlass->hide();
        } else {
            _unreadPillMotion->reverse();
        }
    }
}

// Only changes the selection object; the screen follows through _selectionModeChanged, which is
// connected to the mode's signal.
void ChatScreen::setSelectionMode(bool on)
{
    if (on)
        _selection->mode.setValue(true);
    else
        _selection->exit();
}

const std::optional<ChatMessage> &ChatScreen::editing() const
{
    return _composerFlow->editing();
}

// The composer's own stateChanged does not rebuild while the list page is up, so the rebuild here
// is what brings the edit to the rest of the screen.
void ChatScreen::startEdit(const ChatMessage &message)
{
    _composerFlow->_startEdit(message);
    _rebuild();
}

// Does nothing when no message is being edited, so the swipe's end can call it without asking
// first.
void ChatScreen::cancelEdit()
{
    if (!editing())
        return;
    _composerFlow->_restoreCompose();
    _rebuild();
}

// Each press undoes one layer, the first that applies: selection, find, edit, command suggestions,
// a recording in this chat, then an open voice chat. With a selection over an edit, the first
// press ends the selection and the second the edit. False leaves the key to others, which is also
// the answer while another route covers this one.
bool ChatScreen::escapeKey(const QKeyEvent &event)
{
    if (event.type() != QEvent::KeyPress || event.key() != Qt::Key_Escape || !isCurrentRoute())
        return false;
    if (_selectionMode) {
        _exitSelection();
        return true;
    }
    if (findOpen()) {
        closeFind();
        return true;
    }
    if (editing()) {
        cancelEdit();
        return true;
    }
    // The suggestions come from the typed text, so clearing the text is what closes them.
    if (!_composerFlow->_suggestionsFor(_composer->text()).isEmpty()) {
        _composer->clear();
        return true;
    }
    if (_composerDock->_voiceHere()) {
        detach(_composerDock->_voiceCancel(), "voice cancel");
        return true;
    }
    // A voice chat that has finished or is already minimized is passed over, so it does not
    // swallow the key.
    if (VoiceChatDriver *chat = _state.voiceChats().voiceChat(); chat && !chat->finished() && !chat->view().minimized) {
        chat->minimize();
        return true;
    }
    return false;
}

// Once showEvent has registered the Escape handler, this method no longer asks escapeKey.
// Otherwise one press could be offered twice and close two layers.
void ChatScreen::keyPressEvent(QKeyEvent *event)
{
    // A key host above asks the screen itself, before the focus sees the key.
    if (!_escapeRemover && escapeKey(*event)) {
        event->accept();
        return;
    }
    event->ignore(); // passes on to the page under the screen
}

void ChatScreen::_popRefused()
{
    if (findOpen() || !isCurrentRoute())
        return;
    // Selection goes before the edit, the same order as in escapeKey, and one refused pop ends
    // only one of them.
    if (_selectionMode)
        _exitSelection();
    else if (editing())
        cancelEdit();
}

// Keeps the guard on the route that holds the screen now. It leaves the old route before joining
// the new one, so it is on one route at most, and calling this again without a move changes
// nothing.
void ChatScreen::_followRoute()
{
    Route *route = Route::of(this);
    if (route == _guardedRoute)
        return;
    if (_guardedRoute)
        _guardedRoute->removePopGuard(_popGuard.get());
    _guardedRoute = route;
    if (route)
        route->addPopGuard(_popGuard.get());
}

void ChatScreen::_routeStateChanged()
{
    _followRoute();
    const bool current = isCurrentRoute();
    // Showing, hiding and reparenting all lead here, often without a real change. Acting only when
    // the answer flips keeps such repeats from ending a selection or a recording.
    if (current == _wasCurrent)
        return;
    _wasCurrent = current;
    // Another route over the screen ends the selection; a dialog, menu or sheet over it does not.
    if (!current && !Navigator::popupRoute()) {
        _exitSelection();
        _voiceAway();
    }
}

void ChatScreen::paintEvent(QPaintEvent *)
{
    // The page's ink; the message area shows its wallpaper.
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(DozPalette::of(this).ink));
}

void ChatScreen::_followWallpaper()
{
    const QString id = _state.preferences().activeWallpaper();
    // Compared before setId overwrites the old id. Both ids go through wallpaperFor, so two that
    // resolve to the same wallpaper cause no repaint.
    const bool changed = wallpaperFor(id).id != wallpaperFor(_wallpaper->id()).id;
    _wallpaper->setId(id);
    // The default wallpaper is the chat's plain back, which the list fills itself and may shift
    // when rows move; any other the list paints from the layer, where it stays put.
    _list->setWallpaper(wallpaperFor(id).id.isEmpty() ? nullptr : _wallpaper);
    if (changed)
        _list->view()->viewport()->update();
    for (QLabel *label : std::as_const(_onWall))
        inkOnWall(label, _wallpaper->id());
}

void ChatScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The width of the whole window decides, not that of this screen, which may be only a pane of
    // it. Outside a selection there may be no header to adjust.
    if (_selectionHeader && window())
        _selectionHeader->setWide(window()->width() >= kSelectionHintWidth);
}

void ChatScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Registered on the first show only and kept through later hides and shows; the destructor
    // removes it.
    if (!_escapeRemover)
        _escapeRemover = registerEscape(this, this, [this](QKeyEvent *key) { return escapeKey(*key); });
    _routeStateChanged();
}

void ChatScreen::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _routeStateChanged();
}

// Serves two watches: the message area's resize, which sizes the wallpaper, and the
// application-wide look-out for the mouse's back button. False lets the event go on to its
// receiver; true is returned only for a back press that ended a mode here.
bool ChatScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _area && event->type() == QEvent::Resize) {
        _wallpaper->setGeometry(_area->rect());
        return false;
    }
    if (event->type() != QEvent::MouseButtonPress || _disposed)
        return false;
    auto *press = static_cast<QMouseEvent *>(event);
    if (!(press->button() & Qt::BackButton))
        return false;
    // An application filter also sees events sent to objects that are not widgets, such as the
    // native window. Those are skipped, as are widgets outside this screen.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || (widget != this && !isAncestorOf(widget)))
        return false;
    // The press is claimed only after it is certain that this screen has something to close.
    // Claiming earlier would take it from another handler, such as one that pops the route.
    if (!isCurrentRoute() || !(_selectionMode || findOpen() || editing()))
        return false;
    if (!claimOverlayMouseBack(*press))
        return false;
    if (_selectionMode)
        _exitSelection();
    else if (!findOpen())
        cancelEdit();
    else
        closeFind();
    return true;
}

bool ChatScreen::event(QEvent *event)
{
    switch (event->type()) {
    // A new parent may put the screen under another route or into a pane, so the guard and the
    // current state are checked again.
    case QEvent::ParentChange:
        _routeStateChanged();
        break;
    case QEvent::PaletteChange:
        // The other palette has a wallpaper slot of its own.
        if (_wallpaper)
            _followWallpaper();
        break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        // Only touch and pen drags swipe; a mouse drag never reaches here as a touch.
        auto *touch = static_cast<QTouchEvent *>(event);
        if (touch->points().isEmpty())
            break;
        // Global coordinates keep the distance right even if the screen itself moves under the
        // finger. Only the first touch point counts.
        const double x = touch->points().first().globalPosition().x();
        const QEvent::Type type = event->type();
        const SwipeStep step = type == QEvent::TouchBegin    ? SwipeStep::Press
                               : type == QEvent::TouchEnd    ? SwipeStep::Release
                               : type == QEvent::TouchCancel ? SwipeStep::Cancel
                                                             : SwipeStep::Move;
        // A press that starts no swipe goes on to the base class, so touches keep their usual
        // handling while nothing is edited or selected.
        if (!_swipeStep(step, x, qint64(touch->timestamp())))
            return QWidget::event(event);
        event->accept();
        return true;
    }
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease: {
        auto *pen = static_cast<QTabletEvent *>(event);
        const SwipeStep step = event->type() == QEvent::TabletPress     ? SwipeStep::Press
                               : event->type() == QEvent::TabletRelease ? SwipeStep::Release
                                                                        : SwipeStep::Move;
        if (!_swipeStep(step, pen->globalPosition().x(), qint64(pen->timestamp())))
            return QWidget::event(event);
        event->accept();
        return true;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void ChatScreen::_swipeStart()
{
    _swiping = true;
    _swipeDx = 0;
    _swipeVelocity = 0;
}

// Adds the step to the total distance and takes the speed from this step alone, in pixels per
// second: 12 pixels in 8 ms give 12 * 1000 / 8 = 1500. Two events with the same timestamp keep the
// previous speed, which avoids a division by zero.
void ChatScreen::_swipeUpdate(double dx, qint64 timeMs)
{
    _swipeDx += dx;
    const qint64 elapsed = timeMs - _swipeLastMs;
    if (elapsed > 0)
        _swipeVelocity = dx * 1000.0 / double(elapsed);
    _swipeLastMs = timeMs;
}

void ChatScreen::_swipeEnd()
{
    _swiping = false;
    const QWidget *frame = window();
    const double width = frame ? frame->width() : this->width();
    // Either far enough or fast enough to the right. In a window 1000 wide, 600 pixels suffice at
    // any speed, 300 pixels need more than 1000 pixels per second, and a drag that ends left of
    // its start does nothing.
    if (_swipeDx > width / 2 || (_swipeDx > 0 && _swipeVelocity > width)) {
        if (_selectionMode)
            _exitSelection();
        else
            cancelEdit();
    }
}

// Feeds touch and pen events into one swipe. False comes back only for a press while nothing is
// edited or selected, and tells the caller to treat the event as usual. A press that is taken sets
// the position and time against which the first move is measured.
bool ChatScreen::_swipeStep(SwipeStep step, double x, qint64 timeMs)
{
    if (step == SwipeStep::Press) {
        if (!(editing() || _selectionMode))
            return false;
        _swipeStart();
        _swipeLastX = x;
        _swipeLastMs = timeMs;
        return true;
    }
    // With no swipe running, for instance after a cancel, the step is reported as taken but moves
    // nothing.
    if (!_swiping)
        return true;
    // Release and cancel carry a position too, so their last bit of travel is added before the
    // swipe is judged or dropped.
    _swipeUpdate(x - _swipeLastX, timeMs);
    _swipeLastX = x;
    if (step == SwipeStep::Release)
        _swipeEnd();
    else if (step == SwipeStep::Cancel)
        _swiping = false;
    return true;
}

void ChatScreen::_showBotIntro(const BotInfo &bot)
{
    // One card per bot: its expansion flags last while the same bot shows.
    if (!_introCard || _introCard->bot().id != bot.id) {
        // On the first call there is no card yet, and deleting a null pointer does nothing. For
        // another bot, deleting the old card also ends its connections, so the new ones below do
        // not double them.
        delete _introCard;
        _introCard = new BotIntroCard(bot, _botIntro);
        _botIntro->layout()->addWidget(_introCard);
        connect(_introCard, &BotIntroCard::startAsked, this,
                [this] { detach(_composerFlow->_send(QStringLiteral("/start")), "intro start"); });
        connect(_introCard, &BotIntroCard::commandPicked, this, [this](const QString &command) {
            // The command is worked into what is already typed, and the result brings its own
            // caret position. The caret is set after the text, because it refers to a place in the
            // new text.
            const FilledCommand filled = fillCommand(_composer->text(), command);
            _composer->setText(filled.text);
            if (QPlainTextEdit *edit = _composer->textEdit()) {
                QTextCursor cursor = edit->textCursor();
                cursor.setPosition(filled.caret);
                edit->setTextCursor(cursor);
            }
            _composer->editor()->setFocus();
        });
        connect(_introCard, &BotIntroCard::pictureTapped, this, [this] {
            // Reads the card at the tap and not a captured bot, because setBot may have updated
            // the card since the connection was made.
            if (!_introCard)
                return;
            const BotInfo &shown = _introCard->bot();
            detach(showAvatarViewer(this, AvatarBook::instance().of(shown.id, shown.avatar), shown.id, shown.name()),
                   "intro picture");
        });
    } else {
        _introCard->setBot(bot);
    }
    // Set on each call, for a new card as well as a kept one, so the card follows the composer as
    // a send begins and ends.
    _introCard->setBusy(_composerFlow->sending());
}

} // namespace doz
