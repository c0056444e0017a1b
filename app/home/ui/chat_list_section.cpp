/*
 * Builds the page of one home tab: an app bar, a search field, a folder strip and a main area that
 * shows search results, a note, swipeable folder pages or a single folder's list. State signals
 * reach changed(), which either calls rebuild() or marks a hidden tab stale; rebuild() then reads
 * the state afresh and picks what the main area shows. Rows reach the state and the section
 * through one shared tile context. Swipes pass from eventFilter() to dragStart(), dragMove() and
 * letGo(), which selects a folder in the state, and followSelection() brings the pages to whatever
 * folder the state has selected.
 */
#include "home/ui/chat_list_section.h"
#include "storage/ui/storage_settings.h"

#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "groups/ui/group_preview.h"
#include "home/ui/chat_picker.h"
#include "home/ui/clear_on_back.h"
#include "home/ui/folder_edit_screen.h"
#include "home/ui/folder_pages.h"
#include "home/ui/folder_tabs.h"
#include "home/ui/folders_screen.h"
#include "home/ui/home_search.h"
#include "home/ui/section_app_bar.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "screens/new_message/new_message_screen.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"
#include "widgets/palette_follower.h"
#include "widgets/once_per_frame.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QTabletEvent>
#include <QToolButton>
#include <QTouchEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <typeinfo>
#include <utility>

namespace doz {

QString ChatListFeatures::folderIcon(const ChatFolder &folder)
{
    return folder.emoji.isEmpty() ? QStringLiteral("📁") : folder.emoji;
}

void ChatListFeatures::openFolderEditor(QWidget *context, AppState &state, std::optional<ChatFolder> folder,
                                        QList<qint64> chats)
{
    // The doz:: prefix is needed: inside this method the bare name finds the method itself, not
    // the free function. The task is detached, so the caller does not wait for the editor to
    // close.
    detach(doz::openFolderEditor(context, state, std::move(folder), std::move(chats)), "folder editor");
}

QCoro::Task<std::optional<QList<qint64>>> ChatListFeatures::pickChats(QWidget *context, AppState &state,
                                                                      QList<qint64> chosen)
{
    return doz::pickChats(context, state, std::move(chosen));
}

QCoro::Task<std::optional<BotInfo>> ChatListFeatures::previewGroup(QWidget *context, AppState &state,
                                                                   GroupPreview group, QString invite)
{
    return doz::previewGroup(context, state, std::move(group), std::move(invite));
}

ChatListFeatures &ChatListFeatures::plain()
{
    // Built on the first call and alive until the program ends, so a section may hold on to the
    // reference.
    static ChatListFeatures flows;
    return flows;
}

// The tiles' way back into the section and its state. Answers are read when asked for, so a tile
// sees the present state without being told of changes. It holds references to both, so it must
// not outlive the section that owns it.
class ChatListSection::Tiles final : public TileSource {
public:
    explicit Tiles(ChatListSection &section) : _section(section), _state(section._state) {}

    bool isTyping(qint64 chatId) const override { return _state.typing().isTyping(chatId); }
    QString typingKind(qint64 chatId) const override { return _state.typing().typingKind(chatId); }
    // A bot is at work while its work has a start time or live jobs.
    bool working(qint64 chatId) const override
    {
        return _state.typing().workingSince(chatId).has_value() || !_state.typing().workJobs(chatId).isEmpty();
    }
    // Answered from the section's kept map, not from the room calls themselves. Chats that are not
    // groups have no entry there and so count as not live.
    bool liveCall(qint64 chatId) const override { return _section._roomLive.value(chatId, false); }
    QList<TileFolder> folders(qint64 chatId) const override
    {
        QList<TileFolder> out;
        // Folders without this chat are listed too, with false as the last field.
        for (const ChatFolder &folder : _state.chatFolders().folders())
            out.append({folder.id, folder.title, folder.emoji, int(folder.size()), folder.contains(chatId)});
        return out;
    }
    void setFolderMember(qint64 folderId, qint64 chatId, bool member) override
    {
        detach(_state.chatFolders().setFolderMember(folderId, chatId, member), "tile folder member");
    }
    void openFolderEditor(qint64 chatId) override
    {
        // With no folder given and this chat as the chosen one, the editor starts on a new folder
        // that already holds the chat.
        _section._flows.openFolderEditor(&_section, _state, std::nullopt, {chatId});
    }
    void open(const BotInfo &chat) override { emit _section.openChat(chat); }
    void openFound(const BotInfo &chat) override { _section._homeSearch->_openFound(chat); }

private:
    ChatListSection &_section;
    AppState &_state;
};

namespace {

// The step of the scroll to the top, about 60 steps a second.
constexpr qint64 kFrameMs = 16;

// A round action of the app bar with one line icon.
DozButton *actionButton(Icon icon, const QString &key)
{
    auto *button = new DozButton(DozButton::Kind::icon, QString());
    button->setObjectName(key);
    button->setIconMaker([icon](const QColor &colour) {
        // 48 pixels at a ratio of 2 make a picture of 24 by 24 units, which is why the icon is
        // painted into a 24 by 24 rectangle. The fill is needed because a new pixmap starts with
        // undefined contents.
        QPixmap picture(48, 48);
        picture.setDevicePixelRatio(2);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        paintIcon(painter, icon, QRectF(0, 0, 24, 24), colour);
        return QIcon(picture);
    });
    return button;
}
constexpr qint64 kVelocityWindowMs = 150; // the speed of a let-go is that of its last moves

// Names a folder in object names, list keys and the page map: folder 7 gives "7" and no folder
// gives "all", which no number can collide with.
QString folderKey(std::optional<qint64> folderId)
{
    return folderId ? QString::number(*folderId) : QStringLiteral("all");
}

QString css(QRgb colour)
{
    return QColor(colour).name(QColor::HexArgb);
}

// The keyboard on a chat list is on one of its chats: Tab into the list rings its first chat, and
// Up or Down on a list that took the focus some other way starts there too, so that the arrows
// step through rows instead of scrolling a list with no visible focus.
class RowFocusOnEntry : public QObject {
public:
    // The filter is a child of the list it watches, so it goes away with the list and nobody has
    // to keep a pointer to it.
    explicit RowFocusOnEntry(VisibleListView *list) : QObject(list), _list(list) { list->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Once a row has the focus the filter stays out of the way, and the arrows reach the list
        // as usual.
        if (watched != _list || _list->focusedIndex() >= 0)
            return false;
        if (event->type() == QEvent::FocusIn) {
            // Focus that comes from a click or from code puts no ring on a row; the first Up or
            // Down does that instead.
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
                _list->focusFirst();
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            // The key is swallowed when a row took the focus, or the list would also act on it. If
            // focusFirst() reports that it found no row, the key goes on to the list.
            if ((key == Qt::Key_Down || key == Qt::Key_Up) && _list->focusFirst())
                return true;
        }
        return false;
    }

private:
    VisibleListView *_list;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// FolderPage

namespace {

// The tiles of a folder page, read from the state's kept rows: a tile copies its own summary,
// the list copies none.
class FolderTiles final : public ChatTileSource {
public:
    // Takes a function instead of the rows, so that count() and indexOf() look at the rows of that
    // moment. After the rows change, the list has to be told through rowsChanged(), as
    // FolderPage::refresh() does.
    explicit FolderTiles(std::function<ChatRows()> rows) : _rows(std::move(rows)) {}
    int count() const override { return int(_rows().size()); }
    const ChatSummary &at(int index) const override { return _rows().at(index); }
    std::optional<int> indexOf(qint64 chatId) const override
    {
        const qsizetype at = _rows().indexOfChat(chatId);
        return at >= 0 ? std::optional<int>(int(at)) : std::nullopt;
    }

private:
    std::function<ChatRows()> _rows;
};

} // namespace

FolderPage::FolderPage(std::optional<qint64> folderId, const QString &listKey, ScrollOffsets *offsets,
                       const ChatTileContext *context, std::function<ChatRows()> rows, QWidget *parent)
    : QWidget(parent), _folderId(folderId), _rows(std::move(rows))
{
    setObjectName(QStringLiteral("folder-page-") + folderKey(folderId));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    // Copies the member _rows, since the parameter was moved into it above. The list key and the
    // offsets come from the section, so a page built again for the same folder gets the same pair.
    _list = new VisibleListView(chatTileRows(context, std::make_unique<FolderTiles>(_rows), folderKey(folderId)),
                                listKey, offsets, safeAreaBottom() + 24, this);
    _list->setObjectName(listKey);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setFocusPolicy(Qt::StrongFocus);
    new RowFocusOnEntry(_list);
    _column->addWidget(_list);
}

// Brings the page in line with its rows: the list when there are some, otherwise a widget freshly
// made by makeEmpty, which is not called for a folder with chats. The new widget arrives without a
// parent and gets one from the column.
void FolderPage::refresh(std::function<QWidget *()> makeEmpty)
{
    if (_empty) {
        // made again, as the folder's title may have changed; later, as its button may be what
        // led here
        _empty->hide();
        // Losing its parent takes the old widget out of the column at once, so it takes no space
        // beside the new one while it waits to be deleted.
        _empty->setParent(nullptr);
        _empty->deleteLater();
    }
    if (_rows().isEmpty()) {
        _list->hide();
        _empty = makeEmpty();
        _column->addWidget(_empty);
        _empty->show();
    } else {
        _list->show();
    }
    _list->rowsChanged();
}

// ---------------------------------------------------------------------------------------------
// ChatListSection

void ChatListSection::openChatOf(qint64 chatId)
{
    // Looks the chat up by its id, and an id that is not in the list does nothing. The return
    // right after the signal keeps the loop from going on over a list that a receiver may have
    // changed.
    for (const ChatSummary &summary : _state.chatList().orderedChats())
        if (summary.chat.id == chatId) {
            emit openChat(summary.chat);
            return;
        }
}

// _flows is chosen by reading _parts, so _parts has to be declared before it in the class, as
// members are initialised in that order. The body builds the widgets from top to bottom, then
// connects the state, and ends with a first rebuild() that fills in texts, visibility and the main
// area.
ChatListSection::ChatListSection(const SectionPageArgs &args, QWidget *parent)
    : SectionPage(parent), _state(args.state), _parts(args.parts ? *args.parts : HomeParts::none()),
      _flows(_parts.chatList ? *_parts.chatList : ChatListFeatures::plain()), _tab(args.tab), _guard(args.guard),
      _wide(args.wide), _seenTab(args.state.home().tab())
{
    setObjectName(QStringLiteral("section-") + homeTabKey(_tab));
    _menus = new TileMenus(_guard, this, this);

    _context.state = &_state;
    _context.guard = _guard;
    _context.menus = _menus;
    // A chat is marked in the lists in the wide layout alone; setSelectedChat() keeps to the same
    // rule later.
    _context.wideChat = args.wide ? args.selected : std::nullopt;
    // The context has to be complete before the search and the pages are made, as both get its
    // address and not a copy.
    _tiles = std::make_unique<Tiles>(*this);
    _context.source = _tiles.get();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(8);

    // the app bar: the account button, the title with the reconnecting pill, the section's action
    _accountMenu = new MenuController(this);
    // Undone by forget() in the destructor, so the guard does not keep a menu that is gone.
    if (_guard)
        _guard->watch(_accountMenu);
    auto *account = new AccountMenu(_state, _accountMenu, _guard, _parts);
    connect(account, &AccountMenu::openChat, this, &SectionPage::openChat);
    QList<QWidget *> actions;
    // Depending on the tab, either _newMessage or _findBot is made. rebuild() tests both pointers
    // before it uses them.
    if (_tab == HomeTab::people) {
        _newMessage = actionButton(Icon::chatBubble, QStringLiteral("new-message"));
        connect(_newMessage, &QAbstractButton::clicked, this, [this] {
            const auto run = [this] { detach(openNewMessage(this, _state, _parts.groupCreate), "new message"); };
            if (_guard)
                _guard->unlessOpen(run)();
            else
                run();
        });
        actions.append(_newMessage);
    } else {
        auto *find = actionButton(Icon::robot, QStringLiteral("new-bot-chat"));
        connect(find, &QAbstractButton::clicked, this, [this] { focusSearch(); });
        _findBot = find;
        actions.append(find);
    }
    _appBar = sectionAppBar(account, actions, _state, homeTabName(_tab));
    _appBar->setParent(this);
    column->addWidget(_appBar);

    // The features' bars (what plays now, …), then the storage nudge.
    for (const ListBar *part : _parts.listBars) {
        // A feature may return null when it has no bar to show here. The bars are kept because
        // setSelectedChat() hides them while a chat is open beside the list.
        if (QWidget *bar = part->bar(_state, *this)) {
            _bars.append(bar);
            column->addWidget(bar);
        }
    }
    column->addWidget(new StorageNudge(_state));

    auto *field = new QWidget(this);
    field->setObjectName(QStringLiteral("search-field"));
    auto *fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(12, 0, 12, 0);
    _search = new QLineEdit(field);
    _search->setObjectName(QStringLiteral("search"));
    _search->setMinimumHeight(44);
    addSearchIcon(*_search);
    // The style is put together again from the palette when that changes. The radius of 22 is half
    // the minimum height of 44, which makes the ends of the field half circles.
    followPalette(_search, [search = _search] {
        const DozPalette &palette = DozPalette::of(search);
        search->setStyleSheet(QStringLiteral("QLineEdit#search { border: none; border-radius: 22px; padding: 0 14px;"
                                             " background: %1; color: %2; }")
                                  .arg(css(palette.panelHigh), css(palette.text)));
    });
    fieldRow->addWidget(_search, 1);
    _clear = new QToolButton(field);
    _clear->setObjectName(QStringLiteral("search-clear"));
    _clear->setAutoRaise(true);
    _clear->setText(QStringLiteral("✕"));
    _clear->hide();
    fieldRow->addWidget(_clear);
    column->addWidget(field);
    if (_guard)
        _guard->covers(field); // a click on the field while a menu is open only closes the menu
    connect(_clear, &QToolButton::clicked, this, [this] {
        if (!menuOpen())
            clearSearch();
    });
    // The link lets code outside the section reach the field's focus. The section attaches its own
    // object, so the destructor has to detach it again before that object is destroyed.
    _searchFocus = std::make_unique<SearchFocus>(_search, _guard);
    if (args.searchLink) {
        _searchLink = args.searchLink;
        args.searchLink->attach(_searchFocus.get());
    }
    // Lets eventFilter() see the Down key that leads from the field into the results.
    _search->installEventFilter(this);

    // the folder tab strip takes this place
    _stripSlot = new QWidget(this);
    _stripSlot->setObjectName(QStringLiteral("folder-strip-slot"));
    new QVBoxLayout(_stripSlot);
    _stripSlot->layout()->setContentsMargins(0, 0, 0, 0);
    _stripSlot->hide();
    column->addWidget(_stripSlot);

    _main = new QWidget(this);
    _main->setObjectName(QStringLiteral("section-main"));
    _mainColumn = new QVBoxLayout(_main);
    _mainColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_main, 1);

    _note = new QLabel(_main);
    _note->setObjectName(QStringLiteral("section-note"));
    _note->setAlignment(Qt::AlignCenter);
    _note->setWordWrap(true);
    _note->setContentsMargins(28, 28, 28, 28);
    followPaletteRole(_note, &DozPalette::muted);
    _note->hide();
    _mainColumn->addWidget(_note);

    _results = new VisibleListView(std::vector<std::unique_ptr<VisibleRow>>(), safeAreaBottom() + 24, _main);
    _results->setFrameShape(QFrame::NoFrame);
    // Tab passes this list by; from the keyboard it is entered with Down in the search field, see
    // _downToResults().
    _results->setFocusPolicy(Qt::ClickFocus);
    _results->hide();
    _mainColumn->addWidget(_results);

    // The host carries plain pointers to members of this section, so the results list and the
    // context must exist before the search is made, and the search must be deleted before they go.
    HomeSearch::Host host;
    host.state = &_state;
    host.tab = _tab;
    host.guard = _guard;
    host.tiles = &_context;
    host.context = this;
    host.results = _results;
    host.flows = &_flows;
    _homeSearch = new HomeSearch(std::move(host), this);
    connect(_homeSearch, &HomeSearch::openChat, this, &SectionPage::openChat);
    connect(_homeSearch, &HomeSearch::clearFieldRequested, _search, &QLineEdit::clear);
    connect(_homeSearch, &HomeSearch::unfocusRequested, this, [this] { _searchFocus->unfocus(); });
    // Typing goes to the search first, and its changed signal brings it back here, where rebuild()
    // decides between the results and the folders.
    connect(_homeSearch, &HomeSearch::changed, this, [this] { rebuild(); });
    connect(_search, &QLineEdit::textChanged, _homeSearch, &HomeSearch::_onQuery);
    connect(_results, &VisibleListView::scrolled, _homeSearch, &HomeSearch::_maybeMore);

    // the update bar below the main area, while a newer release is known
    _updateBar = new UpdateBar(_guard, &_state);
    _updateBar->setParent(this);
    _updateBar->hide();
    column->addWidget(_updateBar);

    _clearOnBack = new ClearOnBack(this, false);
    connect(_clearOnBack, &ClearOnBack::clearRequested, this, [this] {
        if (!menuOpen())
            clearSearch();
    });
    if (_guard) {
        _guard->escapeCloses(this);
        connect(_guard, &MenuGuard::clearTextRequested, this, [this] {
            if (!_search->text().isEmpty())
                clearSearch();
        });
        _guard->keepsRoute(this);
        connect(_guard, &MenuGuard::changed, this, &ChatListSection::menusChanged);
    }
    connect(&_state, &AppState::changed, this, &ChatListSection::changed);
    // A chat's row moves, shows its last message and counts its unread ones: once a frame.
    auto *rows = new OncePerFrame(this);
    connect(rows, &OncePerFrame::due, this, &ChatListSection::changed);
    connect(&_state.chatsState(), &ChatsState::summaryChanged, rows, &OncePerFrame::ask);
    connect(&_state.chatsState(), &ChatsState::readsChanged, rows, &OncePerFrame::ask);
    // Before the first rebuild(), so that the map of live rooms is filled when the first tiles ask
    // for it.
    watchRooms();
    rebuild();
}

// Child widgets are deleted by the base class after this section's own members are gone, so
// whatever uses those members has to be taken down or stopped here by hand.
ChatListSection::~ChatListSection()
{
    // The link is held weakly: it may have gone before the section, and then there is nothing to
    // detach from.
    if (const std::shared_ptr<SearchFocusLink> link = _searchLink.lock())
        link->detach(_searchFocus.get());
    // the search's rows go before the tiles' context
    delete _homeSearch;
    _homeSearch = nullptr;
    if (_guard)
        _guard->forget(_accountMenu);
    if (_pagesView)
        _pagesView->stop();
    // The steps of the scroll to the top use this section, so none may run after it.
    Clock::current().cancel(_scrollTimer);
}

FolderPages *ChatListSection::pages() const
{
    return _pagesView;
}

bool ChatListSection::shown() const
{
    return _state.home().tab() == _tab;
}

bool ChatListSection::menuOpen() const
{
    // Without a guard no menu counts as open.
    return _guard && _guard->menuOpen();
}

QList<std::optional<qint64>> ChatListSection::folderIds() const
{
    // The first entry stands for all chats, so page 0 is there even without folders, and the
    // folders follow in their order. Folders 7 and 9 give {none, 7, 9}, with folder 9 on page 2.
    // Page numbers elsewhere are positions in this list.
    QList<std::optional<qint64>> ids{std::nullopt};
    for (const ChatFolder &folder : _state.chatFolders().foldersShownIn(_tab))
        ids.append(folder.id);
    return ids;
}

int ChatListSection::indexIn(const QList<std::optional<qint64>> &ids, std::optional<qint64> folderId) const
{
    // Gives -1 for a folder that does not show in this tab. Callers that need a page turn this
    // into 0, all chats, with std::max.
    return int(ids.indexOf(folderId));
}

VisibleListView *ChatListSection::listOf(std::optional<qint64> folderId) const
{
    // While paging, the list is that of the folder's own page, or null when that page has not been
    // made. Otherwise there is one page, and it counts only if it shows the folder asked for.
    if (_paging) {
        const FolderPage *page = _pageOf.value(folderKey(folderId));
        return page ? page->list() : nullptr;
    }
    return _single && _single->folderId() == folderId ? _single->list() : nullptr;
}

// Runs a step after the frame. The label is kept as a bare pointer until then, so it has to be a
// string literal or live as long as one. The step should check anew whatever it relies on, as the
// state may have moved on meanwhile.
void ChatListSection::later(const char *label, std::function<void()> step)
{
    // nobody awaits these steps: a failure ends here, in the log
    FrameClock::instance().afterFrame(this, [label, step = std::move(step)] {
        try {
            step();
        } catch (const std::exception &error) {
            // The log gets the label and the type of the exception, not its message.
            zlog(QStringLiteral("section list"),
                 QString::fromLatin1(label) + QStringLiteral(": ") + QString::fromLatin1(typeid(error).name()));
        } catch (...) {
            zlog(QStringLiteral("section list"), QString::fromLatin1(label) + QStringLiteral(": unknown failure"));
        }
    });
}

// Decides whether a state change is worth a rebuild. A shown tab rebuilds, unless the change is
// the switch to it and nothing happened while it was hidden. A hidden tab does no work and notes
// that it is stale.
void ChatListSection::changed()
{
    watchRooms();
    const HomeTab now = _state.home().tab();
    // Compared with the tab seen at the last call or rebuild. Going from another tab to this one
    // makes it true once; the next change on the same tab finds it false and rebuilds.
    const bool switched = _seenTab != now;
    _seenTab = now;
    if (shown()) {
        // just switched to with nothing changed while hidden: what shows is still right
        if (!(switched && !_stale)) {
            _stale = false;
            rebuild();
        }
    } else if (!switched) {
        // The switch away from this tab does not count as a change, or coming back would cost a
        // rebuild after every visit elsewhere.
        _stale = true;
    }
}

void ChatListSection::menusChanged()
{
    if (shown())
        rebuild();
    else
        _stale = true;
}

void ChatListSection::watchRooms()
{
    // Runs on every state change, as the rooms object can appear, go away or be replaced. When it
    // is still the same one, nothing is done and the connection stays single.
    const RoomPart *roomPart = _parts.conversation.rooms;
    RoomCallsView *rooms = roomPart ? roomPart->rooms(_state) : nullptr;
    if (rooms == _watchedRooms)
        return;
    // Without this, signals of the former object would still reach roomsChanged().
    if (_watchedRooms)
        disconnect(_watchedRooms, nullptr, this, nullptr);
    _watchedRooms = rooms;
    // Must come after the line above, because liveRooms() asks _watchedRooms.
    _roomLive = liveRooms();
    if (rooms)
        connect(rooms, &RoomCallsView::changed, this, &ChatListSection::roomsChanged);
}

QHash<qint64, bool> ChatListSection::liveRooms() const
{
    // Groups get an entry even when they are not live, and with no rooms object the entries are
    // false. The rows of all chats are used, not those of this tab.
    QHash<qint64, bool> live;
    for (const ChatSummary &summary : _state.chatList().rowsIn(std::nullopt)) {
        if (summary.chat.isGroup)
            live.insert(summary.chat.id, _watchedRooms && _watchedRooms->live(summary.chat.id));
    }
    return live;
}

void ChatListSection::roomsChanged()
{
    QHash<qint64, bool> now = liveRooms();
    // A signal that changes no flag of a listed group ends here. If {5: false} becomes {5: true},
    // the maps differ and the tiles are built again.
    if (now == _roomLive)
        return;
    _roomLive = std::move(now);
    if (shown())
        rebuild();
    else
        _stale = true;
}

// The wide layout has no folder pages, so a change of layout needs a full rebuild. The marked chat
// is not touched here: setSelectedChat() works it out from _wide, so call that after this.
void ChatListSection::setWide(bool wide)
{
    if (_wide == wide)
        return;
    _wide = wide;
    rebuild();
}

void ChatListSection::setSelectedChat(std::optional<qint64> chatId)
{
    // In the narrow layout no chat is marked, whatever is passed in.
    const std::optional<qint64> wideChat = _wide ? chatId : std::nullopt;
    if (_context.wideChat == wideChat)
        return;
    _context.wideChat = wideChat;
    for (const QPointer<QWidget> &bar : std::as_const(_bars))
        if (bar)
            bar->setVisible(!wideChat);
    // The context already holds the new value, so the lists are repainted instead of rebuilt. The
    // viewport is what has to be updated, as a scroll area draws its contents there.
    for (VisibleListView *list : findChildren<VisibleListView *>())
        list->viewport()->update();
}

void ChatListSection::focusSearch()
{
    _searchFocus->requestFocus();
}

void ChatListSection::clearSearch()
{
    _homeSearch->_clear();
}

// True means the key was used up, which is the case when a result took the focus. On an empty
// query, hidden results or a key held down, the field gets the key itself.
bool ChatListSection::_downToResults(QKeyEvent *event)
{
    if (event->type() != QEvent::KeyPress || event->key() != Qt::Key_Down || event->isAutoRepeat()
        || _homeSearch->query().isEmpty() || !_results->isVisible())
        return false;
    return _results->focusFirst();
}

// Forgets the drag, the animation target and the pages together, since they refer to the same set
// of folders. With _pageIds empty, the next followSelection() sees a new set and jumps to the
// folder instead of sliding there.
void ChatListSection::resetPageTracking()
{
    _pageIds.clear();
    _dragDx.reset();
    _dragging = false;
    _animTarget.reset();
    _pageDrag = false;
    if (_pagesView) {
        // the next paged build starts afresh on the selected folder
        _pagesView->stop();
        _pagesView->hide();
        _pagesView->setParent(nullptr);
        _pagesView->deleteLater();
        // The view lives on until the event loop deletes it, so the pointer is cleared now, and
        // the strip and the page map let go of it below. Otherwise the next rebuild() would take
        // the old pages for current ones.
        _pagesView = nullptr;
        if (_strip)
            _strip->setPages(nullptr);
        _pageOf.clear();
    }
}

// Keeps one widget visible in the main area. The others are hidden first, so that two of them do
// not share the column's height even for a moment. The widget must not be null, while the
// candidates in the loop may be.
void ChatListSection::showMain(QWidget *widget)
{
    for (QWidget *child : {static_cast<QWidget *>(_note), static_cast<QWidget *>(_results),
                           static_cast<QWidget *>(_pagesView.data()), static_cast<QWidget *>(_single.data())}) {
        if (child && child != widget)
            child->hide();
    }
    // The pages and the single folder are made with _main as their parent but are not in its
    // column until they are first shown.
    if (widget->parentWidget() != _main || _mainColumn->indexOf(widget) < 0)
        _mainColumn->addWidget(widget);
    widget->show();
}

// Brings all parts of the page in line with the state and may be called at any time. For the main
// area a query comes first, then the note for a tab without chats, then the folder pages, and last
// the single folder. Parts that are still right are kept, so the scroll position and a running
// drag survive an ordinary change.
void ChatListSection::rebuild()
{
    ++_builds;
    _seenTab = _state.home().tab();
    _appBar->setTitle(homeTabName(_tab)); // the language may have changed
    // False as well while no user is known, which hides the new message button and leaves people
    // out of the placeholder.
    const bool people = _state.user() && _state.user()->features.peopleChat;
    if (_newMessage) {
        _newMessage->setVisible(people);
        _newMessage->setToolTip(doz::tr("Tin nhắn mới"));
    }
    if (_findBot)
        _findBot->setToolTip(doz::tr("Tìm bot"));
    _updateBar->setVisible(_state.home().updateAvailable());
    _updateBar->setUpdate(_state.home().selfUpdate());
    if (_tab == HomeTab::people)
        _search->setPlaceholderText(people ? doz::tr("Tìm người, nhóm, tin nhắn") : doz::tr("Tìm nhóm, tin nhắn"));
    else
        _search->setPlaceholderText(people ? doz::tr("Tìm bot, người, tin nhắn") : doz::tr("Tìm bot, tin nhắn"));
    _clear->setToolTip(doz::tr("Xoá tìm kiếm"));

    const QList<std::optional<qint64>> ids = folderIds();
    const bool noChats = _state.chatList().rowsInTab(_tab).isEmpty();
    const QString query = _search->text().trimmed();
    // The list of ids includes the entry for all chats, so two entries mean at least one real
    // folder. A single entry needs no pages, and a query takes their place.
    _paging = !_wide && ids.size() >= 2 && query.isEmpty();
    const std::optional<qint64> selected = _state.home().selectedFolder();

    if (shown() && selected && indexIn(ids, selected) < 0) {
        // the selected folder was deleted or no longer shows here: all chats instead
        const qint64 gone = *selected;
        // Selecting a folder changes the state, so it waits until this rebuild is over.
        later("folder gone", [self = QPointer<ChatListSection>(this), gone] {
            if (!self || !self->shown())
                return;
            // Looked at again after the frame: if another folder was selected meanwhile, or the
            // missing one is back, the selection is left alone.
            const std::optional<qint64> now = self->_state.home().selectedFolder();
            if (now != gone || self->indexIn(self->folderIds(), now) >= 0)
                return;
            self->_state.chatFolders().selectFolder(std::nullopt);
        });
    }
    if (!_paging || noChats)
        resetPageTracking();

    _clear->setVisible(!query.isEmpty());
    _clearOnBack->setActive(!query.isEmpty());
    _stripSlot->setVisible(_paging && !noChats);
    // Made once and kept after that; when there is nothing to page through, its holder is hidden
    // instead.
    if (_paging && !noChats && !_strip) {
        _strip = new FolderTabs(_state, _tab, _guard, _stripSlot);
        _strip->setPages(_pagesView);
        connect(_strip, &FolderTabs::editRequested, this,
                [this](const ChatFolder &folder) { _flows.openFolderEditor(this, _state, folder, {}); });
        connect(_strip, &FolderTabs::deleteRequested, this, [this](const ChatFolder &folder) {
            detach(confirmDeleteFolder(this, _state, folder), "strip folder delete");
        });
        connect(_strip, &FolderTabs::addChatsRequested, this, [this](const ChatFolder &folder) { runAdd(folder.id); });
        connect(_strip, &FolderTabs::manageRequested, this,
                [this] { detach(openFoldersPage(this, _state), "strip folders"); });
        _stripSlot->layout()->addWidget(_strip);
    }

    if (!query.isEmpty()) {
        refreshResults();
        showMain(_results);
    } else if (noChats) {
        _note->setText(_tab == HomeTab::bot ? doz::tr("Chưa có cuộc trò chuyện nào.\nGõ tên hoặc username của bot "
                                                      "vào ô tìm kiếm ở trên để bắt đầu.")
                                            : doz::tr("Chưa có cuộc trò chuyện nào.\nTin nhắn với mọi người và nhóm "
                                                      "chỉ có người sẽ ở đây."));
        showMain(_note);
    } else if (_paging) {
        // Pages are tied to folders by position, so another set or order needs new pages. When
        // {none, 7, 9} becomes {none, 9}, page 1 would still show folder 7.
        if (_pagesView && _pageIds != ids)
            resetPageTracking();
        if (!_pagesView) {
            const int start = std::max(0, indexIn(ids, selected));
            // The lambda keeps its own copy of the ids, so a page made later gets the folder that
            // stood at its position when the view was built.
            _pagesView = new FolderPages(int(ids.size()), start, [this, ids](int index) -> QWidget * {
                FolderPage *page = makePage(ids.value(index));
                _pageOf.insert(folderKey(ids.value(index)), page);
                return page;
            });
            _pagesView->setParent(_main);
            // Clears the target on arrival, so that a later move to the same page is not taken for
            // one still under way.
            connect(_pagesView, &FolderPages::arrived, this, [this](int page) {
                if (_animTarget == page)
                    _animTarget.reset();
            });
            watchInput(_pagesView);
        }
        followSelection(ids);
        // Covers the pages made so far; the others are filled by makePage() when their turn comes.
        for (FolderPage *page : std::as_const(_pageOf)) {
            if (page)
                page->refresh([this, id = page->folderId()] { return emptyFolder(id); });
        }
        // The single page is dropped when the pages take over, just as resetPageTracking() drops
        // the pages when paging ends. It is deleted later, since a click inside it may have led
        // here.
        if (_single) {
            _single->hide();
            _single->setParent(nullptr);
            _single->deleteLater();
            _single = nullptr;
        }
        showMain(_pagesView);
        if (_strip) {
            _strip->setPages(_pagesView); // the pages may be new: the strip follows them
            _strip->rebuild();
        }
    } else {
        // A page belongs to one folder for life, so another selection needs another page.
        if (_single && _single->folderId() != selected) {
            _single->hide();
            _single->setParent(nullptr);
            _single->deleteLater();
            _single = nullptr;
        }
        if (!_single)
            _single = makePage(selected);
        else
            _single->refresh([this, selected] { return emptyFolder(selected); });
        showMain(_single);
    }
}

FolderPage *ChatListSection::makePage(std::optional<qint64> folderId)
{
    const QString listKey = QStringLiteral("folder-list-") + homeTabKey(_tab) + QStringLiteral("-")
                            + folderKey(folderId);
    const ChatListState &list = _state.chatList();
    auto *page = new FolderPage(
        folderId, listKey, &_offsets, &_context,
        [&list, tab = _tab, folderId] { return list.rowsInTab(tab, folderId); }, _main);
    // Filled before watchInput(), which reaches the children that exist at that moment. A swipe
    // can then start on the empty folder's text too.
    page->refresh([this, folderId] { return emptyFolder(folderId); });
    watchInput(page);
    return page;
}

void ChatListSection::watchInput(QWidget *widget)
{
    // Filters see the events of their own object alone, so the children need one as well: a press
    // lands on the innermost widget. A widget reached twice, by makePage() and again through the
    // pages' view, still has the filter once, because Qt moves a repeated filter instead of adding
    // it.
    widget->installEventFilter(this);
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->installEventFilter(this);
}

// Returns a widget without a parent; FolderPage::refresh() puts it into its column, which takes it
// over. For all chats, or a folder that no longer exists, the text is general and there are no
// buttons.
QWidget *ChatListSection::emptyFolder(std::optional<qint64> folderId)
{
    const std::optional<ChatFolder> folder = folderId ? _state.chatFolders().folderById(*folderId)
                                                      : std::optional<ChatFolder>();
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("folder-empty"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);
    // Together with the stretch at the end this centres the contents vertically; in a low window
    // the scroll area takes over.
    column->addStretch(1);

    auto *box = new QLabel(body);
    box->setObjectName(QStringLiteral("folder-empty-icon"));
    box->setFixedSize(84, 84);
    box->setAlignment(Qt::AlignCenter);
    box->setText(folder ? _flows.folderIcon(*folder) : QStringLiteral("💬"));
    QFont iconFont = box->font();
    iconFont.setPixelSize(38);
    box->setFont(iconFont);
    followPalette(box, [box] {
        const DozPalette &palette = DozPalette::of(box);
        box->setStyleSheet(
            QStringLiteral("QLabel { border: 1px solid %1; border-radius: 26px; background: %2; color: %3; }")
                .arg(css(palette.line), css(palette.panel), css(palette.muted)));
    });
    column->addWidget(box, 0, Qt::AlignHCenter);

    auto *title = new QLabel(body);
    title->setObjectName(QStringLiteral("folder-empty-title"));
    title->setTextFormat(Qt::PlainText); // a folder's title is the user's own words
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setText(folder ? doz::trf("Thư mục “{name}” chưa có chat", {{QStringLiteral("name"), folder->title}})
                          : doz::tr("Chưa có chat nào"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(19);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    followPaletteRole(title, &DozPalette::text);
    column->addWidget(title);

    auto *line = new QLabel(body);
    line->setObjectName(QStringLiteral("folder-empty-line"));
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    line->setText(doz::tr("Thêm chat vào đây để xem riêng. Vuốt ngang để về thư mục khác."));
    QFont lineFont = line->font();
    lineFont.setPixelSize(15);
    line->setFont(lineFont);
    followPaletteRole(line, &DozPalette::muted);
    column->addWidget(line);

    if (folder) {
        auto *add = new DozButton(DozButton::Kind::filled, QStringLiteral("+  ") + doz::tr("Thêm chat"), body);
        add->setObjectName(QStringLiteral("folder-empty-add"));
        auto *edit = new DozButton(DozButton::Kind::text, doz::tr("Sửa thư mục"), body);
        edit->setObjectName(QStringLiteral("folder-empty-edit"));
        // The buttons keep the id and not the folder, so a click works on the folder as it is
        // then, with a changed title or emoji.
        const qint64 id = folder->id;
        std::function<void()> addChats = [this, id] { runAdd(id); };
        std::function<void()> editFolder = [this, id] {
            _flows.openFolderEditor(this, _state, _state.chatFolders().folderById(id), {});
        };
        if (_guard) {
            addChats = _guard->unlessOpen(addChats);
            editFolder = _guard->unlessOpen(editFolder);
        }
        connect(add, &QAbstractButton::clicked, this, addChats);
        connect(edit, &QAbstractButton::clicked, this, editFolder);
        column->addWidget(add, 0, Qt::AlignHCenter);
        column->addWidget(edit, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    scroll->setWidget(body);
    return scroll;
}

void ChatListSection::runAdd(qint64 folderId)
{
    detach(addToFolder(folderId), "section list add to folder");
}

// Lets the user pick the chats of a folder and saves the choice. Both a cancelled picker and an
// unchanged choice end without saving.
QCoro::Task<> ChatListSection::addToFolder(qint64 folderId)
{
    // The section may be destroyed while the picker is open, so after the wait it is checked
    // through self, and the state is reached through its own pointer instead of a member.
    QPointer<ChatListSection> self(this);
    AppState *state = &_state;
    const std::optional<ChatFolder> before = state->chatFolders().folderById(folderId);
    if (!before)
        co_return;
    const QList<qint64> held = before->chats();
    const std::optional<QList<qint64>> picked = co_await _flows.pickChats(this, *state, held);
    if (!picked || !self)
        co_return;
    // Compared as sets, so order does not matter: {1, 2} held and {2, 1} picked is no change.
    const QSet<qint64> heldSet(held.begin(), held.end());
    if (QSet<qint64>(picked->begin(), picked->end()) == heldSet)
        co_return;
    // the folder as it is now; the one read before the picker opened when it went meanwhile
    const std::optional<ChatFolder> now = state->chatFolders().folderById(folderId);
    // Both candidates are locals of the coroutine, which live until it ends, so the reference
    // holds during the save. The title and emoji come from it, so a rename made while the picker
    // was open is not undone.
    const ChatFolder &folder = now ? *now : *before;
    co_await state->chatFolders().saveFolder(folderId, *picked, folder.emoji, heldSet, folder.title);
}

void ChatListSection::refreshResults()
{
    // Set before the rows are made, as they share this context.
    _context.queryEmpty = _homeSearch->query().isEmpty();
    _results->setRows(_homeSearch->_results());
}

// ---------------------------------------------------------------------------------------------
// Pages

void ChatListSection::followSelection(const QList<std::optional<qint64>> &ids)
{
    // True for a first build, for pages made anew and for another set of folders. The step below
    // then jumps, because sliding makes sense only between pages that were there before.
    const bool changed = _pageIds.isEmpty() || _pageIds != ids;
    // The drag began on a page whose position may have changed, so it is given up.
    if (changed && _dragging) {
        _pageDrag = false;
        _dragDx.reset();
        _dragging = false;
    }
    _pageIds = ids;
    later("follow selection", [self = QPointer<ChatListSection>(this), changed] {
        if (!self || self->_dragging || !self->_pagesView)
            return;
        // Worked out after the frame from the state of that moment, so several changes in one
        // frame end at the same, latest folder. A finger that went down meanwhile has priority, as
        // the check above shows.
        const int target = std::max(0, self->indexIn(self->folderIds(), self->_state.home().selectedFolder()));
        const double p = self->_pagesView->page();
        // The page is a fraction while moving, so it is compared with a small tolerance.
        if (std::abs(p - target) < 0.001)
            return;
        // Already on its way there; starting again at each state change would keep the animation
        // from finishing.
        if (self->_animTarget == target)
            return;
        self->goTo(target, !changed);
    });
}

void ChatListSection::goTo(int index, bool animate)
{
    if (!_pagesView)
        return;
    if (animate && !reducedMotion()) {
        const double current = _pagesView->page();
        // the move always covers a single page
        if (current < index - 1)
            _pagesView->jumpTo(index - 1);
        else if (current > index + 1)
            _pagesView->jumpTo(index + 1);
        // Noted before the move begins, since arrived clears it.
        _animTarget = index;
        _pagesView->animateTo(index);
    } else {
        _animTarget.reset();
        _pagesView->jumpTo(index);
    }
}

// Begins a drag at a position given in window coordinates and tells whether it did. Presses near
// the left or right edge of the window are refused, as are presses while a menu is open.
bool ChatListSection::dragStart(double windowX)
{
    const double w = window()->width();
    if (windowX < kEdge || windowX > w - kEdge || menuOpen() || !_pagesView) {
        // An empty _dragDx means no drag: the moves and the release that follow are then ignored.
        _dragDx.reset();
        return false;
    }
    _dragDx = 0.0;
    _dragging = true;
    _animTarget.reset();
    // Catches pages that are still sliding, so they stay under the finger where they are.
    _pagesView->stop();
    const QList<std::optional<qint64>> ids = folderIds();
    // The nearest page counts as the start: caught at 1.4 it is page 1. The folder is noted with
    // it, because positions can shift during the drag and letGo() looks the folder up again.
    _startPage = int(std::lround(_pagesView->page()));
    _startFolder = ids.value(std::clamp(_startPage, 0, int(ids.size()) - 1));
    // Lets letGo() notice that something else selected a folder during the drag.
    _startSelected = _state.home().selectedFolder();
    _pageDrag = true;
    return true;
}

void ChatListSection::dragMove(double dx)
{
    // The width is checked because it is divided by below, and it is zero before the first layout.
    if (!_dragDx || !_pageDrag || !_pagesView || _pagesView->width() <= 0)
        return;
    *_dragDx += dx;
    // Moving right lowers the offset and so goes back. With a width of 400 on page 1, a move of
    // 100 to the right gives 300, which is page 0.75. The clamp stops the pages at the first and
    // the last one.
    const double next = std::clamp(_pagesView->offsetPx() - dx, 0.0, _pagesView->maxOffsetPx());
    _pagesView->jumpTo(next / _pagesView->width());
}

void ChatListSection::letGo(double velocity)
{
    // The drag is closed before the checks, so a cancel without a drag also leaves everything
    // reset.
    const std::optional<double> dragged = _dragDx;
    _dragDx.reset();
    _dragging = false;
    _pageDrag = false;
    if (!dragged || !_pagesView)
        return;
    const QList<std::optional<qint64>> ids = folderIds();
    const std::optional<qint64> selected = _state.home().selectedFolder();
    // Another folder was selected during the drag, and that choice wins over the swipe.
    if (selected != _startSelected) {
        goTo(std::max(0, indexIn(ids, selected)), true);
        return;
    }
    // The fallback is the page the drag began on, which is also where it returns when a menu has
    // opened meanwhile.
    int b = std::max(0, indexIn(ids, _startFolder));
    if (!menuOpen()) {
        double p = _pagesView->page();
        // A fling adds half a page in its direction before rounding. Let go at 1.3, the pages
        // settle on 1; with a fast move to the left 1.3 becomes 1.8 and they settle on 2.
        if (std::abs(velocity) >= kFlingSpeed)
            p += velocity >= 0 ? -0.5 : 0.5; // a fling to the right goes back a page
        // One swipe moves by at most one page from its start, however far the finger went. The
        // result can be one outside the list, which the next clamp corrects.
        b = std::clamp(int(std::lround(p)), b - 1, b + 1);
    }
    b = std::clamp(b, 0, int(ids.size()) - 1);
    // Before the selection: the target is noted by then, so the rebuild that follows the selection
    // finds the move under way and does not start another.
    goTo(b, true);
    if (ids.at(b) != selected)
        _state.chatFolders().selectFolder(ids.at(b));
}

void ChatListSection::sample(qint64 ms, double x)
{
    _samples.emplace_back(ms, x);
    // Drops samples older than the window but keeps two, the least a speed can be worked out from.
    // With times 0, 100 and 200 the first goes, as 200 is more than 150.
    while (_samples.size() > 2 && _samples.back().first - _samples.front().first > kVelocityWindowMs)
        _samples.pop_front();
}

// Gives pixels per second, positive to the right. From x 300 at 100 ms to 360 at 200 ms it is 60 *
// 1000 / 100 = 600.
double ChatListSection::velocity() const
{
    if (_samples.size() < 2)
        return 0.0;
    // the newest samples within the window
    auto first = _samples.begin();
    // The two kept samples can still be far apart. With times 0 and 400 this steps on to the last
    // one, the time between becomes 0 and so does the speed: a finger that rested before it was
    // lifted does not fling.
    while (first + 1 != _samples.end() && _samples.back().first - first->first > kVelocityWindowMs)
        ++first;
    const qint64 dt = _samples.back().first - first->first;
    if (dt <= 0)
        return 0.0;
    return (_samples.back().second - first->second) * 1000.0 / double(dt);
}

// Turns input on the pages into drags. It sees events before the widgets do and lets them through,
// except for the release that ends a real drag and the Down key that moved into the results.
bool ChatListSection::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _search && event->type() == QEvent::KeyPress)
        return _downToResults(static_cast<QKeyEvent *>(event));
    if (!_pagesView || !_paging)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // The single page was given the same filter, so events from outside the pages' view are sorted
    // out here.
    if (!widget || (widget != _pagesView && !_pagesView->isAncestorOf(widget)))
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TabletPress: {
        auto *point = static_cast<QSinglePointEvent *>(event);
        // A press that a child does not accept goes on to its parent, which is watched too. The
        // running drag keeps it from starting a second time.
        if (point->button() != Qt::LeftButton || _dragDx)
            break;
        _samples.clear();
        _swallowRelease = false;
        // Global, because the widgets move along with the pages, so a position inside them would
        // shift during the drag.
        const double x = point->globalPosition().x();
        if (dragStart(window()->mapFromGlobal(point->globalPosition()).x())) {
            _lastX = x;
            sample(qint64(point->timestamp()), x);
        }
        break;
    }
    case QEvent::MouseMove:
    case QEvent::TabletMove: {
        auto *point = static_cast<QSinglePointEvent *>(event);
        if (!_dragDx || !(point->buttons() & Qt::LeftButton))
            break;
        const double x = point->globalPosition().x();
        // If the same move comes by again at a parent, x equals _lastX and the pages do not move
        // twice.
        dragMove(x - _lastX);
        _lastX = x;
        sample(qint64(point->timestamp()), x);
        // Stays set once the distance was reached, even if the pointer comes back to where it
        // began.
        if (_dragDx && std::abs(*_dragDx) >= QApplication::startDragDistance())
            _swallowRelease = true; // a drag is no tap on the row under it
        break;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::TabletRelease: {
        auto *point = static_cast<QSinglePointEvent *>(event);
        if (!_dragDx || point->button() != Qt::LeftButton)
            break;
        const double x = point->globalPosition().x();
        dragMove(x - _lastX);
        sample(qint64(point->timestamp()), x);
        const bool swallow = _swallowRelease;
        _swallowRelease = false;
        letGo(velocity());
        // Swallowed after a drag; after a mere press the release goes on to the row, which can
        // then take it as a click.
        return swallow;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto *touch = static_cast<QTouchEvent *>(event);
        if (touch->points().isEmpty())
            break;
        // The first finger drives the pages; others are ignored.
        const QEventPoint &point = touch->points().first();
        const double x = point.globalPosition().x();
        if (event->type() == QEvent::TouchBegin) {
            _samples.clear();
            if (dragStart(window()->mapFromGlobal(point.globalPosition()).x())) {
                _lastX = x;
                sample(qint64(touch->timestamp()), x);
            }
        } else if (_dragDx) {
            dragMove(x - _lastX);
            _lastX = x;
            sample(qint64(touch->timestamp()), x);
            if (event->type() == QEvent::TouchEnd)
                letGo(velocity());
        }
        break;
    }
    case QEvent::TouchCancel:
        // A cancelled touch has no speed, so the pages settle on the nearest one. Without a
        // running drag this does nothing.
        letGo(0.0);
        break;
    default:
        break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// To the top or the next folder

void ChatListSection::toTopOrNext()
{
    ++_toTopRuns;
    // While searching, this acts on the results; otherwise on the selected folder's list. A list
    // that is scrolled down goes to its top, and one already at the top hands over to the next
    // folder with unread chats.
    const bool searching = !_search->text().trimmed().isEmpty();
    const std::optional<qint64> selected = _state.home().selectedFolder();
    VisibleListView *list = searching ? _results : listOf(selected);
    if (list && list->isVisibleTo(this) && list->scrollOffset() > 0) {
        // A second call during the scroll starts afresh from the present offset, so two timers do
        // not pull at one list.
        Clock::current().cancel(std::exchange(_scrollTimer, 0));
        if (reducedMotion()) {
            list->setScrollOffset(0);
            return;
        }
        const int from = list->scrollOffset();
        const qint64 start = Clock::current().nowMs();
        _scrollTimer = Clock::current().repeating(kFrameMs, list, [this, list, from, start] {
            // Goes by the time passed and not by the number of steps, so late frames make the
            // scroll coarser but not longer. The clamp makes the last step end at exactly 1.
            const double t = std::clamp(double(Clock::current().nowMs() - start) / double(kToTopMs), 0.0, 1.0);
            list->setScrollOffset(int(std::lround(from * (1.0 - easeOutCubic(t)))));
            if (t >= 1.0)
                Clock::current().cancel(std::exchange(_scrollTimer, 0));
        });
        return;
    }
    // Results at their top have no next folder to go to.
    if (searching)
        return;
    const QList<std::optional<qint64>> ids = folderIds();
    const int i = indexIn(ids, selected);
    const int n = int(ids.size());
    for (int j = 1; j < n; ++j) {
        // Goes round the folders once, starting after the selected one: with four entries and
        // position 2 it tries 3, 0 and 1. From all chats, or a folder not in the list, it tries 1,
        // 2 and 3. The selection stays when none of them has unread chats.
        const std::optional<qint64> candidate = ids.at(i > 0 ? (i + j) % n : j % n);
        if (_state.chatFolders().folderUnreadIn(_tab, candidate).count >= 1) {
            _state.chatFolders().selectFolder(candidate);
            return;
        }
    }
}

} // namespace doz
