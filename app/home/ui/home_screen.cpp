/*
 * Lays out the home by the width of its body: a wide one shows the rail, a section and a chat pane
 * side by side, a narrow one a section over a tab bar, with chats pushed as routes above it. The
 * tab belongs to HomeState; taps change it there, and changed() brings the widgets into line. In
 * the wide layout _selected names the pane's chat, and refreshPane creates or removes widgets to
 * match. layoutBody must have set _lastWide before these can choose rightly. When a narrow chat
 * grows wide, widen moves its live screen into the pane.
 */
#include "home/ui/home_screen.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "parts/ui/conversation_parts.h"
#include "home/ui/clear_on_back.h"
#include "home/ui/folder_edit_screen.h"
#include "home/ui/folder_rail.h"
#include "home/ui/folders_screen.h"
#include "home/ui/home_search.h"
#include "home/ui/home_seams.h"
#include "home/ui/section_page.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "home/ui/calls_section.h"
#include "state/calls_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "voice/ui/audio_device_notices.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "home/ui/chat_banner.h"
#include "widgets/palette_follower.h"
#include "widgets/panel.h"
#include "widgets/once_per_frame.h"
#include "voice_chat/ui/voice_chat_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// The chat's record as the state holds it: its summary in the list, else the bot directory.
std::optional<BotInfo> chatRecord(const AppState &state, qint64 chatId)
{
    // The list is searched first, so its summary wins when a chat is in both places. A chat found
    // in neither gives an empty result, which callers have to handle.
    for (const ChatSummary &summary : state.chatsState().chats()) {
        if (summary.chat.id == chatId)
            return summary.chat;
    }
    const auto bot = state.chatsState().bots().constFind(chatId);
    if (bot != state.chatsState().bots().cend())
        return *bot;
    return std::nullopt;
}

// The circle around the brand mark: surface colour, border and, in the light theme, a soft shadow.
class MarkCircle : public QWidget {
public:
    explicit MarkCircle(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(152 + 40, 152 + 40);
        auto *mark = new BrandMark(86, this);
        mark->setAccessibleHidden(true);
        mark->resize(mark->sizeHint());
        // The circle is not in the middle of the 192 px box: it starts at (20, 15), so its centre
        // is (96, 91). The 5 px taken off here put the mark on that centre.
        mark->move((width() - mark->width()) / 2, (height() - mark->height()) / 2 - 5);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const QRectF circle(20, 15, 152, 152);
        if (palette.isLight()) {
            // Offset 10, blur 30: a few widening rings of the shadow colour.
            QColor shade = rgba(palette.shadow);
            // Each ring gets a sixth of the shadow's strength. All six overlap near the circle and
            // add up there, while the outermost edge has a single layer, which gives the soft
            // fall-off.
            shade.setAlphaF(shade.alphaF() / 6);
            painter.setPen(Qt::NoPen);
            painter.setBrush(shade);
            // The largest ring just fits the box: for i = 6 it grows by 15 px, so its bottom is
            // 167 + 10 + 15 = 192, the widget's height. A larger offset or blur needs a larger
            // box.
            for (int i = 1; i <= 6; ++i)
                painter.drawEllipse(circle.translated(0, 10).adjusted(-i * 2.5, -i * 2.5, i * 2.5, i * 2.5));
        }
        // Painted after the rings, so the filled circle covers their middle.
        painter.setPen(QPen(rgba(palette.line), 1));
        painter.setBrush(rgba(palette.panel));
        painter.drawEllipse(circle);
    }
};

// The stadium-shaped "Tìm bot" button with its search icon.
class FindBotButton : public QAbstractButton {
public:
    explicit FindBotButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("find-bot"));
        setCursor(Qt::PointingHandCursor);
        QFont font = this->font();
        font.setPixelSize(15);
        font.setWeight(QFont::DemiBold);
        setFont(font);
    }
    // The 40 px are 20 px of padding at each side; with the 16 px icon and the 8 px gap, a text 50
    // px wide gives 114. paintEvent starts the icon at 20 and the text at 44, so these numbers
    // have to change together.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 16 + 8 + 40, 40}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const QRectF shape = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.setPen(QPen(rgba(palette.line), 1));
        painter.setBrush(underMouse() ? rgba(palette.panelHigh) : Qt::transparent);
        painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        const QColor ink = rgba(palette.tealText);
        const QRectF icon(20, height() / 2.0 - 8, 16, 16);
        painter.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(icon.left() + 1, icon.top() + 1, 10, 10));
        painter.drawLine(QPointF(icon.left() + 9.5, icon.top() + 9.5), QPointF(icon.right() - 1, icon.bottom() - 1));
        painter.setPen(ink);
        painter.drawText(QRectF(icon.right() + 8, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus())
            paintFocusRing(painter, shape, shape.height() / 2, palette);
    }
    // The fill depends on underMouse(), so entering and leaving must ask for a repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
};

// What the wide pane shows while no chat is selected.
class EmptyPane : public QWidget {
public:
    EmptyPane(std::function<void()> findBot, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("empty-pane"));
        auto *column = new QVBoxLayout(this);
        column->addStretch(1);
        column->addWidget(new MarkCircle(this), 0, Qt::AlignHCenter);
        column->addSpacing(26 - 25); // the circle's box keeps 25 px of shadow room below it

        auto *title = new QLabel(this);
        _title = title;
        title->setObjectName(QStringLiteral("empty-pane-title"));
        QFont font = title->font();
        font.setPixelSize(25);
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
        title->setFont(font);
        title->setAlignment(Qt::AlignCenter);
        followPaletteRole(title, &DozPalette::text);
        column->addWidget(title, 0, Qt::AlignHCenter);
        column->addSpacing(8);

        auto *hint = new QLabel(this);
        _hint = hint;
        QFont hintFont = hint->font();
        hintFont.setPixelSize(16); // 16.5 in the design; pixel sizes are whole here
        hint->setFont(hintFont);
        hint->setAlignment(Qt::AlignCenter);
        hint->setWordWrap(true);
        hint->setFixedWidth(360);
        followPaletteRole(hint, &DozPalette::muted);
        column->addWidget(hint, 0, Qt::AlignHCenter);
        column->addSpacing(24);

        auto *find = new FindBotButton(this);
        _find = find;
        // An empty callback is allowed; the button then does nothing.
        connect(find, &QAbstractButton::clicked, this, [findBot = std::move(findBot)] {
            if (findBot)
                findBot();
        });
        column->addWidget(find, 0, Qt::AlignHCenter);
        column->addStretch(1);
        retranslate();
    }

    // The texts again in the language in force (the pane follows every change of the state).
    void retranslate()
    {
        _title->setText(doz::tr("Chọn một cuộc trò chuyện"));
        _hint->setText(doz::tr("hoặc gõ tên bot vào ô tìm kiếm để bắt đầu"));
        _find->setText(doz::tr("Tìm bot"));
        _find->updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), rgba(DozPalette::of(this).ink));
    }

private:
    QLabel *_title = nullptr;
    QLabel *_hint = nullptr;
    QAbstractButton *_find = nullptr;
};

// A narrow chat route's page: the conversation screen, and a note to the shell whenever it is
// laid out at the wide width (the shell then moves the newest narrow chat into the pane).
class NarrowChatPage : public QWidget {
public:
    NarrowChatPage(ChatScreen *screen, std::function<void()> laidOutWide) : _laidOutWide(std::move(laidOutWide))
    {
        setObjectName(QStringLiteral("narrow-chat"));
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
    }
    bool lastWide() const { return _lastWide; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Reports each resize at the wide width, so several reports can come from one drag of the
        // window's edge. The receiver has to cope with repeats, as widen does by testing the route
        // again.
        QWidget::resizeEvent(event);
        _lastWide = width() >= HomeScreen::kWideFrom;
        if (_lastWide && _laidOutWide)
            _laidOutWide();
    }

private:
    std::function<void()> _laidOutWide;
    bool _lastWide = false;
};

} // namespace

HomeScreen::HomeScreen(AppState &state, const HomeParts &parts, QWidget *parent)
    : QWidget(parent), _state(state), _parts(parts),
      _questions(parts.questions ? *parts.questions : HomeFeatures::plain())
{
    setObjectName(QStringLiteral("home-screen"));
    _guard = new MenuGuard(this);
    new AudioDeviceToasts(state, this);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _routes = new RouteNavigator(this);
    _routes->setObjectName(QStringLiteral("home-navigator"));
    outer->addWidget(_routes);
    // The voice chat and the call hosts follow the top page of this stack.
    voiceChatRoutes().setNavigator(_routes);

    _body = new QWidget;
    _body->setObjectName(QStringLiteral("home-body"));
    _body->setAutoFillBackground(true);
    // The body's own resize drives the layout, since the body sits inside a route and the home's
    // size may change before the body's does.
    _body->installEventFilter(this);

    // The rail, stack, line, pane and tab bar are children of the body without a layout;
    // layoutBody gives them their places.
    _rail = new FolderRail(_state, _guard, _parts, _body);
    connect(_rail, &FolderRail::tabTapped, this, [this](HomeTab tab) { _selectTab(tab); });
    connect(_rail, &FolderRail::settingsRequested, this, [this] { _state.home().requestSettings(); });
    connect(_rail, &FolderRail::editRequested, this, [this](const ChatFolder &folder) {
        detach(openFolderEditor(this, _state, folder, {}), "rail folder edit");
    });
    connect(_rail, &FolderRail::deleteRequested, this, [this](const ChatFolder &folder) {
        detach(confirmDeleteFolder(this, _state, folder), "rail folder delete");
    });
    connect(_rail, &FolderRail::manageRequested, this,
            [this] { detach(openFoldersPage(this, _state), "rail folders"); });

    _stack = new QStackedWidget(_body);
    _stack->setObjectName(QStringLiteral("home-tabs"));
    // The containers start empty and ensurePage fills them on the first visit. showSection uses
    // the tab's number as the stack's index, so kHomeTabs has to keep the order of the enum's
    // values.
    for (HomeTab tab : kHomeTabs) {
        auto *container = new QWidget;
        container->setObjectName(QStringLiteral("home-section-") + homeTabKey(tab));
        auto *box = new QVBoxLayout(container);
        box->setContentsMargins(0, 0, 0, 0);
        _containers[size_t(tab)] = container;
        _stack->addWidget(container);
    }

    _line = new QWidget(_body);
    _line->setObjectName(QStringLiteral("home-divider"));
    _line->setAutoFillBackground(true);
    followPalette(_line, [line = _line] {
        QPalette linePalette = line->palette();
        linePalette.setColor(QPalette::Window, rgba(DozPalette::of(line).line));
        line->setPalette(linePalette);
    });

    _pane = new QWidget(_body);
    _pane->setObjectName(QStringLiteral("home-pane"));
    auto *paneBox = new QVBoxLayout(_pane);
    paneBox->setContentsMargins(0, 0, 0, 0);
    _emptyPane = new EmptyPane([this] { _findBot(); }, _pane);
    paneBox->addWidget(_emptyPane);
    // Back clears the selection while a chat is selected, instead of leaving the home.
    _paneBack = new BackHistoryScope(_pane, false);
    connect(_paneBack, &BackHistoryScope::backTaken, this, [this] { setSelected(std::nullopt); });

    _tabBar = new HomeTabBar(_state.home().tab(), badges(), _body);
    connect(_tabBar, &HomeTabBar::tabTapped, this, [this](HomeTab tab) { _selectTab(tab); });

    _homeRoute = new Route(_body);
    _routes->push(_homeRoute);

    // Ask for the account's storage summary; its answer reaches the state's listeners.
    detach(_state.session().loadStorage(), "home storage");

    connect(&_state, &AppState::notices, this, [this](const QString &text) { toast(this, text, ToastKind::notice); });
    connect(&_state, &AppState::warnings, this, [this](const QString &text) { toast(this, text, ToastKind::refusal); });
    connect(&_state.home(), &HomeState::openRequests, this, [this](qint64 chatId) { _openRequested(chatId); });
    connect(&_state.home(), &HomeState::settingsRequests, this, &HomeScreen::openSettings);
    // No banner may come back from show, so the connection is made just when there is one.
    connect(&_state.home(), &HomeState::inAppNotes, this, [this](const InAppNote &note) {
        if (ChatBannerView *made = ChatBanner::show(this, note))
            connect(made, &ChatBannerView::openRequested, this, [this](qint64 chatId) { _openRequested(chatId); });
    });

    // The starting tab has to be marked as visited before showSection, because ensurePage builds
    // no page for an unvisited tab.
    _current = _state.home().tab();
    _visited.insert(_current);
    connect(&_state, &AppState::changed, this, &HomeScreen::changed);
    // The section badges count unread messages: once a frame.
    auto *badges = new OncePerFrame(this);
    connect(badges, &OncePerFrame::due, this, &HomeScreen::changed);
    connect(&_state.chatsState(), &ChatsState::readsChanged, badges, &OncePerFrame::ask);
    connect(&_state.chatsState(), &ChatsState::summaryChanged, badges, &OncePerFrame::ask);
    // The calls section's badge counts missed calls.
    connect(&_state.calls(), &CallsState::callsChanged, badges, &OncePerFrame::ask);
    // Listening on the whole application lets the tab shortcuts work wherever the focus is. The
    // body's resize then reaches eventFilter twice, once from each filter; the second pass sets
    // the same geometry and stops at the switch test.
    qApp->installEventFilter(this);
    // Waits for a frame, so a pending chat is opened and questions are asked over a home that has
    // been laid out.
    FrameClock::instance().afterFrame(this, [this] { startupPrompts(); });

    // The first page is made before the first layout, which counts as a switch and so tells the
    // page whether it is wide.
    showSection();
    layoutBody();
}

HomeScreen::~HomeScreen()
{
    ChatBanner::clear();
    // Removed before the members are destroyed, so that no later event of the application runs
    // eventFilter on a home that is half gone.
    qApp->removeEventFilter(this);
}

QWidget *HomeScreen::sectionColumn() const
{
    return _stack;
}

// The oldest route comes first, as records are appended when a chat is opened.
QList<qint64> HomeScreen::narrowChats() const
{
    QList<qint64> ids;
    for (const NarrowRoute &record : _narrow)
        ids.append(record.chatId);
    return ids;
}

ChatScreen *HomeScreen::paneChat() const
{
    return _paneChat;
}

// A chat can be open in more than one route, since a narrow chat may open another on top of itself
// without a check for repeats; the oldest record answers then.
ChatScreen *HomeScreen::narrowScreen(qint64 chatId) const
{
    for (const NarrowRoute &record : _narrow) {
        if (record.chatId == chatId)
            return record.screen;
    }
    return nullptr;
}

HomeTabBadges HomeScreen::badges() const
{
    HomeTabBadges out;
    for (HomeTab tab : kHomeTabs)
        out[tab] = _state.chatList().tabBadge(tab);
    return out;
}

bool HomeScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _body && event->type() == QEvent::Resize)
        layoutBody();
    // The type is tested before the cast, which is valid for key events alone. Returning true uses
    // up the key, so the focused widget does not type or act on it.
    if (event->type() == QEvent::KeyPress && _tabKey(static_cast<QKeyEvent *>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

// Places the parts on every resize, but changes visibility and the pages' mode just when the width
// crosses kWideFrom, or on the first call.
void HomeScreen::layoutBody()
{
    const int w = _body->width();
    const int h = _body->height();
    const bool wide = w >= kWideFrom;
    const bool switched = !_laidOut || wide != _lastWide;
    _lastWide = wide;
    _laidOut = true;
    if (wide) {
        _rail->setGeometry(0, 0, FolderRail::kWidth, h);
        _stack->setGeometry(FolderRail::kWidth, 0, kColumnWidth, h);
        _line->setGeometry(FolderRail::kWidth + kColumnWidth, 0, 1, h);
        const int paneX = FolderRail::kWidth + kColumnWidth + 1;
        // The pane takes what is left after the rail, the column and the 1 px line.
        _pane->setGeometry(paneX, 0, w - paneX, h);
    } else {
        const int bar = _tabBar->sizeHint().height();
        _stack->setGeometry(0, 0, w, h - bar);
        _tabBar->setGeometry(0, h - bar, w, bar);
    }
    if (!switched)
        return;
    _rail->setVisible(wide);
    _line->setVisible(wide);
    _pane->setVisible(wide);
    _tabBar->setVisible(!wide);
    for (SectionPage *page : _pages) {
        if (page) {
            page->setWide(wide);
            // A narrow list marks no chat, but _selected itself is kept. Widening the window again
            // therefore brings the same chat back into the pane.
            page->setSelectedChat(wide ? _selected : std::nullopt);
        }
    }
    refreshPane();
}

// Follows any change of the state and is called often, so each step has to be cheap or end early
// when nothing is new. tabFollows comes first, because the rail is given _current.
void HomeScreen::changed()
{
    tabFollows();
    const HomeTabBadges now = badges();
    _rail->setTab(_current, now);
    _tabBar->setTab(_state.home().tab());
    _tabBar->setBadges(now);
    static_cast<EmptyPane *>(_emptyPane)->retranslate();
    maybeTellKeychain();
    maybeAskPush();
    maybeOfferQuick();
}

// Compares the state's tab with the one on show, so a change that did not touch the tab stops
// here.
void HomeScreen::tabFollows()
{
    const HomeTab tab = _state.home().tab();
    if (tab == _current)
        return;
    _current = tab;
    _visited.insert(tab);
    showSection();
}

// Builds a section's page once, on the first visit, and keeps it; sections that were not opened
// cost nothing.
void HomeScreen::ensurePage(HomeTab tab)
{
    if (_pages[size_t(tab)] || !_visited.contains(tab))
        return;
    SectionPageArgs args{_state, tab};
    args.parts = &_parts;
    args.guard = _guard;
    args.wide = _lastWide;
    args.selected = _lastWide ? _selected : std::nullopt;
    // The link is shared between the page's search field and _findBot, which can focus the field
    // without knowing the page's insides.
    if (!_searchLinks[size_t(tab)])
        _searchLinks[size_t(tab)] = std::make_shared<SearchFocusLink>();
    args.searchLink = _searchLinks[size_t(tab)];
    SectionPage *page = makeSectionPage(args);
    // _lastWide is read when the chat is tapped and not when the page is built, so a page made in
    // a narrow window opens chats in the pane once the window is wide.
    connect(page, &SectionPage::openChat, this, [this](const BotInfo &chat) { _open(chat, _lastWide); });
    connect(page, &SectionPage::peerChosen, this, [this, page](const BotInfo &person) {
        _callPeer = person.id;
        // The calls section marks the person the pane shows.
        if (auto *calls = qobject_cast<CallsSection *>(page))
            calls->setSelectedPeer(person.id);
        // The person's card appears just while no chat is selected, so the selection has to go.
        setSelected(std::nullopt);
        // setSelected returns early when nothing was selected, and the card would then not appear.
        // After a real change this second pass finds the card in place.
        refreshPane();
    });
    _pages[size_t(tab)] = page;
    _containers[size_t(tab)]->layout()->addWidget(page);
}

// The page is built before its container is shown, so the section does not appear empty first.
void HomeScreen::showSection()
{
    ensurePage(_current);
    for (HomeTab tab : kHomeTabs)
        TabVisible::set(_containers[size_t(tab)], tab == _current);
    _stack->setCurrentIndex(int(_current));
    refreshPane(); // the calls section's person card follows the section
}

void HomeScreen::setSelected(std::optional<qint64> chatId)
{
    if (_selected == chatId)
        return;
    _selected = chatId;
    for (SectionPage *page : _pages) {
        if (page)
            page->setSelectedChat(_lastWide ? _selected : std::nullopt);
    }
    refreshPane();
}

// Brings the pane into line with _lastWide, _selected and _callPeer, and may be called at any
// time: what already matches is left alone. First it removes what no longer fits, then it makes
// what is missing. A chat and a person's card cannot both be wanted, since one needs a selection
// and the other needs none; the empty pane fills in when neither exists.
void HomeScreen::refreshPane()
{
    _paneBack->setEnabled(_lastWide && _selected.has_value());
    const bool showChat = _lastWide && _selected;
    if (_paneChat && (!showChat || _paneChat->chatId() != *_selected)) {
        // Narrowing or another selection: the pane's conversation goes away.
        delete _paneChat;
        _carriedId.reset();
    }
    if (showChat && !_paneChat) {
        const qint64 chatId = *_selected;
        QPointer<HomeScreen> self(this);
        _paneChat = new ChatScreen(_state, chatId, true, _parts.conversation);
        // The signal may concern a chat that has been replaced by now, so the selection is cleared
        // just if it is still this one.
        connect(_paneChat, &ChatScreen::chatGone, this, [self, chatId] {
            if (self && self->_selected == chatId)
                self->setSelected(std::nullopt);
        });
        // Another chat asked for from the pane (the now-playing title, a link) takes the pane. Queued:
        // the screen that asks is replaced by it.
        connect(
            _paneChat, &ChatScreen::openChatRequested, this,
            [self](qint64 other) {
                if (self)
                    self->_openRequested(other);
            },
            Qt::QueuedConnection);
        _pane->layout()->addWidget(_paneChat);
    }
    const bool showPeer = _lastWide && !_selected && _callPeer && _state.home().tab() == HomeTab::calls;
    // _callPeer is read here when showPeer holds, which already requires it to be set; the order
    // of the tests keeps an empty value from being read.
    if (_peerCard && (!showPeer || _peerCard->property("peer").toLongLong() != *_callPeer))
        delete _peerCard;
    if (showPeer && !_peerCard) {
        const qint64 peer = *_callPeer;
        if (_parts.calls) {
            _peerCard = _parts.calls->peerCard(_state, peer, [this, peer] {
                // Forgetting the person first means that closing the chat later leads to the empty
                // pane and not back to the card.
                _callPeer.reset();
                setSelected(peer);
            });
        }
        if (_peerCard) {
            _peerCard->setObjectName(QStringLiteral("call-peer-%1").arg(peer));
            // The card is a plain widget to this code, so its person is stored as a property for
            // the comparison above.
            _peerCard->setProperty("peer", peer);
            _pane->layout()->addWidget(_peerCard);
        }
    }
    // A screen carried over from a narrow route was given a new parent, which hides a widget in
    // Qt, so it has to be shown explicitly.
    if (_paneChat)
        _paneChat->show();
    if (_peerCard)
        _peerCard->setVisible(!_paneChat);
    _emptyPane->setVisible(!_paneChat && !_peerCard);
}

void HomeScreen::_open(const BotInfo &chat, bool wide)
{
    if (wide)
        setSelected(chat.id);
    else
        _openNarrowChat(chat.id);
}

// Finds the section in three steps: the one given, the one HomeState holds for this chat, then the
// one its record belongs to. A chat that none of them knows still opens, and the tab stays as it
// is.
void HomeScreen::_openRequested(qint64 chatId, std::optional<HomeTab> tab)
{
    const std::optional<BotInfo> record = chatRecord(_state, chatId);
    std::optional<HomeTab> section = tab;
    if (!section)
        section = _state.home().takePendingTab(chatId);
    if (!section && record)
        section = chatTab(*record);
    // The calls section opens no chat: the routes above the home are closed and the section is
    // shown.
    if (section == HomeTab::calls) {
        popToHome();
        _state.home().selectTab(HomeTab::calls);
        return;
    }
    if (section)
        _state.home().selectTab(*section);
    // The window's width decides, not the shell's: a request may come while the layout lags.
    const QWidget *frame = window();
    if (frame && frame->width() >= kWideFrom) {
        // If the layout still lags in the narrow form, this just stores the selection, and
        // layoutBody makes the chat when it switches to wide.
        setSelected(chatId); // the chat already shown: nothing changes here
        return;
    }
    // The old chats are closed first, so going back from the requested one leads to the home and
    // not to an unrelated chat.
    popToHome();
    _openNarrowChat(chatId);
}

void HomeScreen::_openNarrowChat(qint64 chatId)
{
    QPointer<HomeScreen> self(this);
    auto *screen = new ChatScreen(_state, chatId, false, _parts.conversation);
    connect(screen, &ChatScreen::openChatRequested, this, [self](qint64 other) {
        // A chat asked for from inside another is stacked on top of it, unlike in _openRequested,
        // so going back returns to the chat it came from.
        if (self)
            self->_openNarrowChat(other);
    });
    // The page's callback needs the route, but the route is made from the page. The shared box
    // solves this: the callback captures it empty and it is filled after the route exists. It
    // holds a QPointer, so a deleted route reads as null.
    auto routeBox = std::make_shared<QPointer<Route>>();
    auto *page = new NarrowChatPage(screen, [self, routeBox] {
        QPointer<Route> route = *routeBox;
        // The report comes from inside a resize event, while widen takes the page apart, so the
        // work is put off until after the frame.
        FrameClock::instance().afterFrame(self, [self, route] {
            if (self)
                self->widen(route);
        });
    });
    auto *route = new SwipeBackRoute(page);
    *routeBox = route;
    // A chat gone while its route is open takes the route away.
    connect(screen, &ChatScreen::leaveRequested, this, [self, routeBox] {
        QPointer<Route> route = *routeBox;
        if (!self || !route)
            return;
        // The route may be covered by another chat opened from it. Popping would then close the
        // wrong one, so it is removed from where it stands.
        if (self->_routes->top() == route)
            self->_routes->pop();
        else
            self->_routes->remove(route);
        self->_narrow.removeIf([&route](const NarrowRoute &record) { return record.route == route; });
    });
    _narrow.append({chatId, screen, route});
    connect(route, &Route::finished, this, [this, route] {
        // Removes this route's record and any other left without a route. Finding nothing is fine,
        // as the record may already have been removed when the chat left.
        _narrow.removeIf([route](const NarrowRoute &record) { return record.route == route || !record.route; });
    });
    _routes->push(route);
}

// Moves the newest narrow chat into the pane and closes the narrow routes. With A, B and C
// stacked, C goes on living in the pane with its state, while A and B are closed.
void HomeScreen::widen(QPointer<Route> route)
{
    // Several reports can be waiting for one widening; those whose route has been closed since
    // then end here.
    if (!route || !route->isActive())
        return;
    // The cast is valid because the routes given to this method come from _openNarrowChat, which
    // puts a NarrowChatPage into each.
    const auto *page = static_cast<const NarrowChatPage *>(route->page());
    // The window may have become narrow again during the frame that was waited for.
    if (!page->lastWide())
        return;
    // Collected into a list of its own, because removing a route changes _narrow while the loop
    // below still runs.
    QList<NarrowRoute> active;
    for (const NarrowRoute &record : std::as_const(_narrow)) {
        if (record.route && record.route->isActive())
            active.append(record);
    }
    if (active.isEmpty())
        return;
    const NarrowRoute carried = active.last();
    // The carried screen leaves its route before the route goes, so it lives on in the pane.
    ChatScreen *screen = carried.screen;
    if (screen) {
        screen->setParent(nullptr);
        const qint64 chatId = carried.chatId;
        QPointer<HomeScreen> self(this);
        // The screen was created for a route; from now on it has to behave like one that
        // refreshPane makes for the pane, including the handler for a chat that goes away.
        screen->setEmbedded(true);
        connect(screen, &ChatScreen::chatGone, this, [self, chatId] {
            if (self && self->_selected == chatId)
                self->setSelected(std::nullopt);
        });
    }
    for (auto it = active.crbegin(); it != active.crend(); ++it) {
        if (it->route)
            _routes->remove(it->route);
    }
    if (screen) {
        // A chat kept from an earlier wide layout gives way to the carried one.
        if (_paneChat && _paneChat != screen)
            delete _paneChat;
        _paneChat = screen;
        _pane->layout()->addWidget(screen);
    }
    _carriedId = carried.chatId;
    _selected.reset(); // set anew below, so the lists follow
    // Without the reset above, setSelected would return early when this chat had been selected
    // before the window was narrowed. refreshPane finds a screen with the right chat in _paneChat
    // and keeps it; if the screen was gone, it makes a new one.
    setSelected(carried.chatId);
}

void HomeScreen::popToHome()
{
    // The last route is the home's own and has to stay.
    while (_routes->depth() > 1)
        _routes->pop();
}

void HomeScreen::_selectTab(HomeTab tab)
{
    // A tap on the tab already shown is passed to its page instead. For another tab just the state
    // is changed, and the widgets follow through changed().
    if (tab == _state.home().tab()) {
        if (SectionPage *page = _pages[size_t(tab)])
            page->toTopOrNext();
        return;
    }
    _state.home().selectTab(tab);
}

// Tells whether the user is looking at the home itself, with no chat, popup or page over it.
bool HomeScreen::homeRouteCurrent() const
{
    if (!isVisible() || _routes->top() != _homeRoute)
        return false;
    if (popupOnTop() || Navigator::popupRoute())
        return false;
    // Under the window's page stack the gate holding the home must be on top.
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        // The nearest navigator above decides: its top page has to be the home or contain it. A
        // home without such a navigator counts as current.
        if (auto *navigator = qobject_cast<Navigator *>(w))
            return navigator->top() && (navigator->top() == this || navigator->top()->isAncestorOf(this));
    }
    return true;
}

bool HomeScreen::_tabKey(QKeyEvent *event)
{
    if (event->type() != QEvent::KeyPress || event->isAutoRepeat())
        return false;
    // Control alone (the keypad flag aside) stands for the command key here.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier)
        return false;
    std::optional<HomeTab> tab;
    switch (event->key()) {
    case Qt::Key_1:
        tab = HomeTab::bot;
        break;
    case Qt::Key_2:
        tab = HomeTab::people;
        break;
    case Qt::Key_3:
        tab = HomeTab::calls;
        break;
    default:
        return false;
    }
    // Tested after the key, since this method sees the key presses of the whole application and
    // the walk over the parents is the costlier part.
    if (!homeRouteCurrent())
        return false;
    // Goes straight to the state, so repeating the shortcut for the tab on show does not scroll
    // its page as a tap would.
    _state.home().selectTab(*tab);
    return true;
}

void HomeScreen::_findBot()
{
    // From the calls section the search means the bot section. Its page, and with it the link, may
    // not exist until the tab has changed, so the focus waits for a frame and the link is tested
    // again then.
    if (_current == HomeTab::calls) {
        _state.home().selectTab(HomeTab::bot);
        QPointer<HomeScreen> self(this);
        FrameClock::instance().afterFrame(this, [self] {
            if (self && self->_searchLinks[size_t(HomeTab::bot)])
                self->_searchLinks[size_t(HomeTab::bot)]->focus();
        });
        return;
    }
    if (const std::shared_ptr<SearchFocusLink> &link = _searchLinks[size_t(_current)])
        link->focus();
}

void HomeScreen::startupPrompts()
{
    // A chat asked for before the home was there is opened first, so the questions appear above
    // it.
    if (const std::optional<qint64> pending = _state.home().takePendingOpen())
        _openRequested(*pending);
    // Set before the call below, which does nothing without it.
    _promptsStarted = true;
    maybeTellKeychain();
    maybeAskPush();
    maybeOfferQuick();
}

void HomeScreen::maybeTellKeychain()
{
    // Asked on every change too: a refusal may come long after the sign-in (a prompt the user
    // answers late). A prompt that only waits says nothing here.
    if (!_promptsStarted || !_state.session().takeKeychainWriteProblem())
        return;
    // The toast's button captures the state and not the home, so pressing it does not depend on
    // this widget.
    AppState *state = &_state;
    toast(this,
          doz::tr("Không lưu được phiên đăng nhập vào kho bí mật của hệ thống (Secret Service): lần mở sau "
                  "sẽ phải đăng nhập lại. Mở ứng dụng quản lý mật khẩu và khoá của máy (như Mật khẩu và "
                  "Khoá, hoặc KWallet) và mở khoá chuỗi khoá “Login”."),
          ToastKind::refusal, ToastAction{doz::tr("Lưu đăng nhập"), [state] { state->session().saveSignInAgain(); }});
}

void HomeScreen::maybeAskPush()
{
    // The desktop question is asked just when the push question is not wanted, so at most one of
    // the two is shown.
    const bool ask = _questions.askPush(_state);
    const bool desktop = !ask && _questions.askNotifications(_state);
    if ((!ask && !desktop) || _pushShowing)
        return;
    // Set before the dialog starts: this method runs on every change, and the next one would
    // otherwise open a second dialog.
    _pushShowing = true;
    detach(askPushFlow(desktop), "home push question");
}

QCoro::Task<> HomeScreen::askPushFlow(bool desktop)
{
    // The home can be destroyed while the dialog is open. What is needed after the wait is
    // therefore copied into locals now, and self tells whether the members may still be used.
    QPointer<HomeScreen> self(this);
    AppState *state = &_state;
    HomeFeatures &questions = _questions; // outlives the home
    const QString message =
        desktop ? doz::tr("DOZ Chat sẽ báo cho anh/chị khi bot trả lời hoặc có tin mới trong nhóm, kể cả khi cửa sổ đã "
                          "đóng. Có thể tắt bất cứ lúc nào trong Cài đặt hệ thống.")
                : doz::tr("DOZ Chat sẽ báo cho anh/chị khi bot trả lời hoặc có tin mới trong nhóm, kể cả lúc không mở "
                          "ứng dụng. Có thể tắt bất cứ lúc nào trong Cài đặt.");
    // Every argument a named local: GCC destroys temporaries of a co_await's call twice.
    const QString title = doz::tr("Bật thông báo?");
    const QString confirm = doz::tr("Cho phép thông báo");
    ConfirmOptions options;
    options.cancel = doz::tr("Để sau");
    const bool allow = co_await confirmInApp(this, title, message, confirm, options);
    if (desktop)
        co_await questions.allowNotify(*state, allow);
    else
        co_await questions.allowPush(*state, allow);
    // Tested after the answer has been passed on, so the user's choice counts even if the home
    // closed meanwhile.
    if (!self)
        co_return;
    // Cleared before the quick offer is tried, which holds back while this mark is set.
    _pushShowing = false;
    maybeOfferQuick();
}

// Waits for the push question, so two questions do not lie on top of each other; askPushFlow calls
// it again when it is done.
void HomeScreen::maybeOfferQuick()
{
    if (_quickShowing || _pushShowing || !_questions.offerQuick(_state))
        return;
    _quickShowing = true;
    detach(offerQuickFlow(), "home quick offer");
}

QCoro::Task<> HomeScreen::offerQuickFlow()
{
    QPointer<HomeScreen> self(this);
    try {
        co_await _questions.offerQuickSheet(this, _state);
    } catch (...) {
        // A failing sheet still clears its mark below; detach logs nothing for it.
    }
    if (self)
        _quickShowing = false;
}

// Replaces Qt's order of focus in the wide layout with a reading order: rail, column, pane. It
// collects the reachable widgets, sorts them and moves one step from the focused one. Wherever it
// cannot decide, Qt's own order applies.
bool HomeScreen::focusNextPrevChild(bool next)
{
    QWidget *now = QApplication::focusWidget();
    // The part of the wide home a widget is in: the rail, the section column, the pane.
    const auto part = [this](const QWidget *widget) {
        if (_rail->isAncestorOf(widget))
            return 0;
        if (_stack->isAncestorOf(widget))
            return 1;
        if (_pane->isAncestorOf(widget))
            return 2;
        return 3;
    };
    if (!_lastWide || !now || part(now) == 3)
        return QWidget::focusNextPrevChild(next); // a sheet or page over the home keeps its own order

    // Every stop the keyboard can reach: shown, enabled, taking Tab.
    QList<QWidget *> stops;
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        // A widget with a focus proxy is left out, because giving it the focus would land on
        // another widget.
        if (part(w) == 3 || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
            continue;
        stops.append(w);
    }
    // The rail and the column read line by line, top to bottom, and each line left to right (a
    // line: the stops whose heights overlap the first one's); the pane keeps the order its screen
    // gave its controls.
    const auto box = [this](const QWidget *w) { return QRect(w->mapTo(this, QPoint()), w->size()); };
    // Two stops in the pane compare as equal, and a stable sort leaves equal ones in the order of
    // the focus chain.
    std::stable_sort(stops.begin(), stops.end(), [&](const QWidget *a, const QWidget *b) {
        const int pa = part(a);
        const int pb = part(b);
        if (pa != pb)
            return pa < pb;
        return pa != 2 && box(a).top() < box(b).top();
    });
    // Sorts each line by its left edges. A first stop from y 10 to 49 takes in one that starts at
    // 20, but one at 60 begins the next line. In the pane each stop is a line by itself, so
    // nothing moves there.
    for (qsizetype first = 0; first < stops.size();) {
        const int line = part(stops.at(first));
        const QRect head = box(stops.at(first));
        qsizetype end = first + 1;
        while (line != 2 && end < stops.size() && part(stops.at(end)) == line
               && box(stops.at(end)).top() < head.bottom())
            ++end;
        std::stable_sort(stops.begin() + first, stops.begin() + end,
                         [&](const QWidget *a, const QWidget *b) { return box(a).left() < box(b).left(); });
        first = end;
    }
    const qsizetype index = stops.indexOf(now);
    if (index < 0 || stops.size() < 2)
        return QWidget::focusNextPrevChild(next);
    const qsizetype count = stops.size();
    // Adding count - 1 steps back without a negative number: with 5 stops, going back from 0 gives
    // 4 and going on from 4 gives 0.
    QWidget *target = stops.at((index + (next ? 1 : count - 1)) % count);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void HomeScreen::openSettings()
{
    // Requests that come while the settings are open are dropped, so a second panel does not open
    // over the first.
    if (_settingsShowing)
        return;
    _settingsShowing = true;
    detach(settingsFlow(), "home settings");
}

QCoro::Task<> HomeScreen::settingsFlow()
{
    QPointer<HomeScreen> self(this);
    AppState *state = &_state;
    // Copied into the coroutine, so the list does not depend on the home while the panel is open.
    const QList<const SettingsSection *> sections = _parts.settings;
    co_await showPanel(_body, settingsBuilder(*state, sections));
    if (self)
        _settingsShowing = false;
}

} // namespace doz
