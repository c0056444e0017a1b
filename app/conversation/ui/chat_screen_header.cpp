// The conversation's top bar and what its actions start: in-chat find, the pins and plan panels,
// the partner's info screen, the source of a message kept in Saved, calls and voice chats.

#include "conversation/ui/chat_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "conversation/ui/chat_header.h"
#include "widgets/chat_side_panel.h"
#include "conversation/ui/composer.h"
#include "messages/ui/message_list.h"
#include "l10n/l10n.h"
#include "state/message_selection.h"
#include "conversation/ui/clear_history.h"
#include "selection/ui/selection_header.h"
#include "state/chat_find.h"
#include "search/ui/chat_find_bar.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "parts/ui/room_calls_view.h"
#include "pins/ui/pins_panel.h"
#include "saved/ui/saved.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>

namespace doz {

namespace {

// Sizes both the slot in the top bar and the avatars placed in it, so the two must stay equal.
constexpr double kHeaderAvatar = 38;

// Runs an action when the watched widget is clicked with the left button.
class TapFilter : public QObject {
public:
    // The watched widget becomes the parent, so the filter is deleted with it and the caller need
    // not keep a pointer.
    TapFilter(QWidget *watched, std::function<void()> onTap) : QObject(watched), _onTap(std::move(onTap))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *release = static_cast<QMouseEvent *>(event);
            auto *widget = static_cast<QWidget *>(watched);
            // The position is relative to the widget, so it is compared with rect(). A press that
            // is dragged off and released outside is not a tap, and passes on like any other
            // event.
            if (release->button() == Qt::LeftButton && widget->rect().contains(release->position().toPoint())) {
                _onTap();
                return true;
            }
        }
        return false;
    }

private:
    std::function<void()> _onTap;
};

// The find controller's jump: the list shows the message while the screen lives.
QCoro::Task<bool> jumpFromFind(QPointer<ChatMessageList> list, qint64 messageId)
{
    // The task starts from a QPointer, so a list that is already gone yields false instead of
    // being called.
    if (!list)
        co_return false;
    co_return co_await list->_jumpTo(messageId);
}

// Completes when the info screen closes; nothing to wait for without one.
QCoro::Task<> infoShown(QCoro::Task<QVariant> shown)
{
    // The panel's result value is dropped; only the moment of closing matters to the caller.
    co_await shown;
}

// Gives _openInfo, which is a plain function, a finished task to return when there is nothing to
// show.
QCoro::Task<> noInfo()
{
    co_return;
}

} // namespace

// Creates the widgets once and connects them; which of them are visible is decided later in
// _rebuildHeader. _goneBack and _selection must exist before this runs, because both are used
// here.
QWidget *ChatScreen::_buildTopBar()
{
    // Top bar: selection header, find field or the chat's own bar.
    _topBar = new QWidget;
    _topBar->setObjectName(QStringLiteral("chat-top-bar"));
    _topBar->setFixedHeight(kTopBarHeight);
    auto *barRow = new QHBoxLayout(_topBar);
    barRow->setContentsMargins(8, 0, 8, 0);
    barRow->setSpacing(0);
    _back = new QPushButton(QStringLiteral("‹"), _topBar);
    _back->setObjectName(QStringLiteral("chat-back"));
    _back->setFlat(true);
    _back->setFixedSize(40, 40);
    QFont backFont = _back->font();
    backFont.setPixelSize(26);
    _back->setFont(backFont);
    _goneBack->setFixedSize(40, 40);
    _goneBack->setFont(backFont);
    // The route is looked up at each click. A screen that sits in no route, or in one without a
    // navigator, ignores the button.
    connect(_back, &QPushButton::clicked, this, [this] {
        if (Route *route = Route::of(this); route && route->navigator())
            route->navigator()->maybePop();
    });
    barRow->addWidget(_back);

    // The title row: avatar, name and the line under it; a tap opens the partner's info.
    _header = new QWidget(_topBar);
    _header->setObjectName(QStringLiteral("chat-header"));
    auto *headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    _avatarSlot = new QWidget(_header);
    _avatarSlot->setObjectName(QStringLiteral("chat-header-avatar"));
    _avatarSlot->setFixedSize(int(kHeaderAvatar), int(kHeaderAvatar));
    // Clicks on the avatar must fall through to _header, where the tap filter listens; otherwise
    // the avatar would take them.
    _avatarSlot->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *avatarBox = new QVBoxLayout(_avatarSlot);
    avatarBox->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(_avatarSlot);
    auto *titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    _title = new QLabel(_header);
    _title->setObjectName(QStringLiteral("chat-title"));
    // Ignored keeps a long name from widening the bar: the label takes the width the layout has
    // left, whatever its text asks for.
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont titleFont = _title->font();
    titleFont.setPixelSize(17);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    followPaletteRole(_title, &DozPalette::text);
    _subtitle = new HeaderSubtitle(_state, _chatId, _parts, _header);
    titles->addStretch(1);
    titles->addWidget(_title);
    titles->addWidget(_subtitle);
    titles->addStretch(1);
    headerRow->addLayout(titles, 1);
    barRow->addWidget(_header, 1);
    QPointer<ChatScreen> self(this);
    // The filter is owned by _header, so the pointer is not stored. The partner is read at the
    // tap, and before one is known, or in Saved, the tap does nothing.
    new TapFilter(_header, [self] {
        if (!self || self->_isSaved())
            return;
        if (const auto partner = self->_partner())
            detach(self->_openInfo(*partner), "chat info");
    });

    // Shares the row with _header at the same stretch. _rebuildHeader never shows both, so
    // whichever is visible gets the free width.
    _selectionHeader = new SelectionHeader(*_selection, _topBar);
    connect(_selectionHeader, &SelectionHeader::closeRequested, this, &ChatScreen::_exitSelection);
    barRow->addWidget(_selectionHeader, 1);

    // The actions, in their order.
    _findButton = headerIconButton(QStringLiteral("search"), &DozPalette::text, doz::tr("Tìm trong chat"),
                                   QStringLiteral("chat-find-open"), _topBar);
    connect(_findButton, &QPushButton::clicked, this, &ChatScreen::_openFind);
    barRow->addWidget(_findButton);

    _savedMenu = headerIconButton(QStringLiteral("more"), &DozPalette::text, doz::tr("Tuỳ chọn"),
                                  QStringLiteral("saved-menu"), _topBar);
    auto *savedPopup = new QMenu(_savedMenu);
    savedPopup->setObjectName(QStringLiteral("saved-menu-popup"));
    addHeaderMenuRow(savedPopup, QStringLiteral("saved-menu-find"), QStringLiteral("search"), doz::tr("Tìm trong chat"),
                     QStringLiteral("find"));
    addHeaderMenuRow(savedPopup, QStringLiteral("saved-menu-pins"), QStringLiteral("pin"), doz::tr("Tin ghim"),
                     QStringLiteral("pins"));
    clearHistoryItem(savedPopup, QStringLiteral("saved-clear"), false);
    // The row's data string picks the action. Anything other than "find" and "clear" opens the
    // pins, so a row added to this menu needs a branch of its own.
    connect(savedPopup, &QMenu::triggered, this, [this, savedPopup](QAction *action) {
        savedPopup->close();
        const QString value = action->data().toString();
        if (value == QLatin1String("find"))
            _openFind();
        else if (value == QLatin1String("clear")) {
            detach(confirmAndClear(this, _state, _chatId), "clear history");
        } else
            _openPins();
    });
    connect(_savedMenu, &QPushButton::clicked, this, [this, savedPopup] {
        // The popup hangs below the button with the right edges aligned: for a bottom right corner
        // at (900, 50) and a menu 200 wide, its top left goes to (700, 50).
        const QPoint corner = _savedMenu->mapToGlobal(QPoint(_savedMenu->width(), _savedMenu->height()));
        savedPopup->popup(corner - QPoint(savedPopup->sizeHint().width(), 0));
    });
    barRow->addWidget(_savedMenu);

    _voiceChatButton = new VoiceChatOpenButton(_state, _chatId, _parts.voiceChat, _topBar);
    barRow->addWidget(_voiceChatButton);

    _personCallButton = headerIconButton(QStringLiteral("call"), &DozPalette::tealText, doz::tr("Gọi thoại"),
                                         QStringLiteral("person-call"), _topBar);
    // The partner is asked for at the click instead of being captured, since it may be unknown or
    // different when the bar is built.
    connect(_personCallButton, &QPushButton::clicked, this, [this] {
        const auto partner = _partner();
        if (partner && _parts.calls)
            _parts.calls->placeCall(this, _state, *partner, partner->person);
    });
    barRow->addWidget(_personCallButton);

    _groupCallButton = headerIconButton(QStringLiteral("call"), &DozPalette::tealText, doz::tr("Gọi nhóm"),
                                        QStringLiteral("group-call"), _topBar);
    connect(_groupCallButton, &QPushButton::clicked, this, [this] {
        if (_parts.rooms)
            _parts.rooms->startOrJoin(_state, _chatId);
    });
    barRow->addWidget(_groupCallButton);
    // The group call button follows the rooms as they come and go.
    if (RoomCallsView *rooms = _parts.rooms ? _parts.rooms->rooms(_state) : nullptr)
        connect(rooms, &RoomCallsView::changed, this, &ChatScreen::_rebuild);

    // The features' own actions, in the order they were added.
    for (const HeaderAction *action : _parts.headerActions) {
        if (QWidget *button = action->button(_state, _chatId, _topBar)) {
            // An action may return null to add nothing to this chat. The buttons that are made are
            // remembered so that _rebuildHeader can hide them during selection and find.
            barRow->addWidget(button);
            _actionButtons.append(button);
        }
    }

    _chatMenu = new ChatMenuButton(_state, _chatId, _parts, std::nullopt, false, _topBar);
    barRow->addWidget(_chatMenu);
    // A widget rather than layout spacing, so that the gap can be hidden together with the menu.
    _chatMenuGap = new QWidget(_topBar);
    _chatMenuGap->setFixedWidth(8);
    barRow->addWidget(_chatMenuGap);
    return _topBar;
}

// Brings every part of the bar in line with the current mode. Selection wins over find, and find
// over the normal bar: with find open and a selection started, the field is hidden but the search
// itself is kept.
void ChatScreen::_rebuildHeader(bool saved, const std::optional<BotInfo> &partner)
{
    const bool finding = findOpen();
    const bool normal = !_selectionMode && !finding;
    _selectionHeader->setVisible(_selectionMode);
    if (_findField)
        _findField->setVisible(!_selectionMode && finding);
    _header->setVisible(normal);
    _back->setVisible(normal && !_embedded);
    // Selection mode uses the full width. An embedded chat has no back button, so its title starts
    // 20 in from the left; with the button the margin is 0, and the find field gets 4.
    _topBar->layout()->setContentsMargins(_selectionMode ? 0
                                          : finding      ? 4
                                          : _embedded    ? 20
                                                         : 0,
                                          0, _selectionMode ? 0 : 8, 0);
    _selectionHeader->setWide(window()->width() >= kSelectionHintWidth);
    // The hand appears only where the tap filter would open the info screen, so this condition has
    // to match the one there.
    _header->setCursor(partner && !saved ? Qt::PointingHandCursor : Qt::ArrowCursor);

    // The avatar is made again only when what it shows changed.
    const bool online = partner && partner->person && partner->person->status.online;
    // The key joins everything the avatar displays: id 7, name An, picture a.png, no group and
    // online give "7|An|a.png|0|1". Anything new that the avatar shows must be added here, or a
    // change to it will not redraw. Without a partner the key is empty, which clears an earlier
    // face.
    const QString avatarShown = saved      ? QStringLiteral("saved")
                                : !partner ? QString()
                                           : QStringLiteral("%1|%2|%3|%4|%5")
                                                 .arg(partner->id)
                                                 .arg(partner->name(), partner->avatar)
                                                 .arg(partner->isGroup)
                                                 .arg(online);
    if (avatarShown != _avatarShown) {
        _avatarShown = avatarShown;
        // Only direct child widgets are deleted, and their own children go with them. The slot's
        // layout is not a widget, so it stays for the next face.
        for (QWidget *old : _avatarSlot->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            delete old;
        QWidget *face = nullptr;
        if (saved)
            face = new SavedAvatar(kHeaderAvatar);
        else if (partner) {
            auto *avatar = new Avatar(partner->id, partner->name(), partner->avatar, kHeaderAvatar, partner->isGroup,
                                      true);
            face = new OnlineMark(avatar, kHeaderAvatar, online);
        }
        if (face)
            _avatarSlot->layout()->addWidget(face);
    }
    _avatarSlot->setVisible(saved || partner);

    // The ellipsis stands in for the name until the partner is known.
    _title->setText(saved ? doz::tr("Tin nhắn lưu trữ") : partner ? partner->name() : QStringLiteral("…"));
    HeaderSubtitle::Inputs line;
    line.embedded = _embedded;
    line.saved = saved;
    line.partner = partner;
    // Someone typing is looked up for groups and bots, and while the partner is still unknown, but
    // not for Saved or a chat with a person.
    line.typingRow = !saved && !(partner && partner->isPerson) && _state.typing().isTyping(_chatId);
    _subtitle->setInputs(std::move(line));

    const bool voiceChat = !saved && _parts.voiceChat && _parts.voiceChat->canVoiceChat(_state, _chatId);
    _findButton->setVisible(normal);
    _savedMenu->setVisible(normal && saved);
    _voiceChatButton->setVisible(normal && voiceChat);
    _voiceChatButton->update();
    _personCallButton->setVisible(normal && _personCallApplies(partner));
    _groupCallButton->setVisible(normal && _groupCallApplies(partner));
    // The buttons are held by QPointer, so one that has been deleted in the meantime is skipped.
    for (const QPointer<QWidget> &button : std::as_const(_actionButtons))
        if (button)
            button->setVisible(normal);
    _chatMenu->setVisible(normal && _botChat(partner));
    // Must follow the line above, whose result it reads. isVisibleTo ignores whether the bar
    // itself is on screen yet; isVisible would be false before the first show and would lose the
    // gap.
    _chatMenuGap->setVisible(normal && _chatMenu->isVisibleTo(_topBar));
}

bool ChatScreen::_person() const
{
    return _state.api->isPerson(_chatId);
}

bool ChatScreen::_botChat(const std::optional<BotInfo> &partner) const
{
    // Both the partner's flag and the chat id have to rule out a group. An unknown partner gives
    // false, so the menu stays hidden until it is loaded.
    return partner && !partner->isGroup && !_isSaved() && !isGroupChat(_chatId);
}

bool ChatScreen::_personCallApplies(const std::optional<BotInfo> &partner) const
{
    const auto &user = _state.user();
    // The account must have the calls feature and the calls part must be present. A deleted person
    // cannot be called; a partner without person details passes that last test.
    return partner && _person() && !_isSaved() && user && user->features.calls && _parts.calls
           && !(partner->person && partner->person->deleted);
}

bool ChatScreen::_groupCallApplies(const std::optional<BotInfo> &partner) const
{
    // Three cases: a live room can be joined from any group, a private group lets any member start
    // one, and a public group without a live room needs the role of owner, admin or leader.
    RoomCallsView *rooms = _parts.rooms ? _parts.rooms->rooms(_state) : nullptr;
    if (!rooms || !partner || !partner->isGroup)
        return false;
    // Without a live room, a public group's call is started only by those who run it.
    if (!rooms->live(_chatId) && partner->isPublic) {
        const QString &role = partner->myRole;
        return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("leader");
    }
    return true;
}

// ------------------------------------------------------------------------------------- find

bool ChatScreen::findOpen() const
{
    // The controller's presence is the only record of find being open; no separate flag has to be
    // kept in step.
    return !_findController.isNull();
}

ChatFindController *ChatScreen::findController() const
{
    return _findController.data();
}

std::optional<int> ChatScreen::rowAt(QPointF global) const
{
    return _list->_rowAt(global);
}

QCoro::Task<bool> ChatScreen::showFound(qint64 messageId)
{
    return jumpFromFind(QPointer<ChatMessageList>(_list), messageId);
}

void ChatScreen::_openFind()
{
    // Opening twice would add a second field and bar to the layouts, so a call while find is open
    // does nothing.
    if (_findController || _disposed)
        return;
    auto *find = new ChatFindController(_state, _chatId, this, this);
    connect(find, &ChatFindController::changed, this, &ChatScreen::_findChanged);
    connect(find, &ChatFindController::notice, this, [this](const QString &text) {
        if (!_disposed)
            toast(this, text, ToastKind::refusal);
    });
    // Set before _rebuild runs, because findOpen() reads it to decide between the title and the
    // field.
    _findController = find;
    _findSeen = {};
    // The field takes the title's place in the top bar, the bar the composer's under the list.
    _findField = new ChatFindField(find, 40, _topBar);
    connect(_findField, &ChatFindField::closeRequested, this, [this] { _closeFind(); });
    auto *barRow = static_cast<QHBoxLayout *>(_topBar->layout());
    // Placed right after the hidden title row with the same stretch, so the field fills the space
    // the title had.
    barRow->insertWidget(barRow->indexOf(_header) + 1, _findField, 1);
    _findBar->layout()->addWidget(new ChatFindBar(find, _findBar));
    _findBack = new ChatFindBack(this);
    connect(_findBack, &BackHistoryScope::backTaken, this, [this] { _closeFind(); });
    _rebuild();
    _findField->setFocus();
}

void ChatScreen::_findChanged()
{
    ChatFindController *find = _findController.data();
    if (!find || _disposed)
        return;
    // The controller can signal without changing what the list has to show, so the words and the
    // current hit are compared with the last pair. Words "an" and "ca" at message 12 give {"an
    // ca", 12}; the same pair again returns without a rebuild.
    const std::pair<QString, std::optional<qint64>> seen{find->words().join(QLatin1Char(' ')), find->currentId()};
    if (seen == _findSeen)
        return;
    _findSeen = seen;
    _rebuild();
}

void ChatScreen::_closeFind()
{
    ChatFindController *find = _findController.data();
    if (!find)
        return;
    // Cut first, so that nothing the controller emits while closing comes back into this screen.
    disconnect(find, nullptr, this, nullptr);
    // Read before the field is hidden, because hiding a widget takes the focus away from it.
    const bool hadFocus = _findField && _findField->isAncestorOf(QApplication::focusWidget());
    // From here findOpen() is false, so the rebuild below restores the title, and a second close
    // from Back or the button returns at once.
    _findController = nullptr;
    if (_findBack)
        _findBack->deleteLater(); // Back may be running its callback right now
    // Not deleted at once: the close may come from the field's own button.
    for (QWidget *view : _findBar->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        view->deleteLater();
    if (_findField) {
        _findField->hide();
        _findField->deleteLater();
        _findField = nullptr;
    }
    // A screen being disposed skips the rebuild, but the controller is still disposed of below.
    if (!_disposed)
        _rebuild();
    find->dispose();
    if (hadFocus)
        _composer->setFocus(); // the typing goes back where it was
}

// ----------------------------------------------------------------------------------- panels

void ChatScreen::_openPins()
{
    QPointer<ChatScreen> self(this);
    QPointer<ChatSideController> side(_side);
    AppState *state = &_state;
    const qint64 chatId = _chatId;
    const PinVoiceLabels *labels = _parts.pinLabels;
    // The builder captures guarded pointers and plain values instead of the screen, because the
    // panel it makes can outlive the screen. The labels pointer is not guarded, so the labels must
    // live as long as the panel.
    auto builder = [self, side, state, chatId, labels](PanelForm form) {
        auto *panel = new PinsPanel(*state, chatId, form, nullptr, labels);
        // The panel is the connection's context, so the link ends with it; the screen is checked
        // separately before the list jumps.
        QObject::connect(panel, &PinsPanel::goRequested, panel, [self](qint64 messageId) {
            if (self && !self->_disposed)
                detach(self->_list->_jumpTo(messageId), "jump to pin");
        });
        QObject::connect(panel, &PinsPanel::closeRequested, panel, [side] {
            if (side)
                side->close();
        });
        return panel;
    };
    detach(openChatPanel(this, _side, builder, QStringLiteral("pins")), "pins panel");
}

// The plan panel's way back to the conversation: a child of the panel once it is made, so it
// goes with it.
class ChatScreen::PlanLinks : public QObject, public PlanPanelHost {
public:
    // Made before its panel, since the panel needs a host when it is built. Until attach runs it
    // has no parent and nobody owns it, so each builder must call attach, also when it got no
    // panel.
    PlanLinks(QPointer<ChatScreen> screen, QPointer<ChatSideController> side, PanelForm form)
        : _screen(std::move(screen)), _side(std::move(side)), _form(form)
    {
    }
    void attach(QWidget *panel)
    {
        // With no panel to own it the object deletes itself, and the caller must not use it
        // afterwards.
        if (!panel) {
            delete this;
            return;
        }
        _panel = panel;
        setParent(panel);
    }
    void closePanel() override
    {
        // A side panel is closed through its controller, while the other forms are popped by their
        // own widget. A popped form that calls this before attach has no panel recorded yet, so
        // nothing happens.
        if (_form != PanelForm::side) {
            if (_panel)
                popChatPanel(_panel);
        } else if (_side) {
            _side->close();
        }
    }
    void askAbout(const QString &text) override
    {
        // The other forms are popped before the text is handed on, while a side panel stays open
        // next to the conversation.
        if (_form != PanelForm::side && _panel)
            popChatPanel(_panel);
        // Popping the panel and asking are independent: if the screen is gone or disposed, the
        // text is dropped.
        if (_screen && !_screen->_disposed)
            _screen->_composerFlow->_askAbout(text);
    }

private:
    QPointer<ChatScreen> _screen;
    QPointer<ChatSideController> _side;
    PanelForm _form;
    QPointer<QWidget> _panel;
};

void ChatScreen::_openPlan()
{
    QPointer<ChatScreen> self(this);
    QPointer<ChatSideController> side(_side);
    AppState *state = &_state;
    const qint64 chatId = _chatId;
    const ConversationParts *parts = &_parts;
    auto builder = [self, side, state, chatId, parts](PanelForm form) -> QWidget * {
        // The links go with the panel; they know it once it is made.
        auto *links = new PlanLinks(self, side, form);
        QWidget *panel = nullptr;
        // The first part that returns a panel wins, so the order of planPanels is their priority.
        // The plain panel is used when each of them returns null.
        for (const PlanPanelPart *part : parts->planPanels)
            if ((panel = part->planPanel(*state, chatId, form, *links)))
                break;
        if (!panel)
            panel = plainPlanPanel(*state, chatId, form, *links);
        // Ownership passes to the panel here; from now on the links are deleted together with it.
        links->attach(panel);
        return panel;
    };
    detach(openChatPanel(this, _side, builder, QStringLiteral("plan"), true), "plan panel");
}

QCoro::Task<> ChatScreen::_openInfo(BotInfo partner)
{
    // Not a coroutine: the screen is built before anything waits, and only the wait is returned.
    if (_isSaved())
        return noInfo();
    AppState *state = &_state;
    const qint64 chatId = _chatId;
    const ConversationParts *parts = &_parts;
    // Pages are tried in the order of infoPages and the first one returned is shown, with
    // ownInfoPage as the fallback. The partner is captured by value, so the page is built from the
    // same data even if the chat's entry changes.
    return infoShown(showPanel(this, [state, chatId, partner, parts](bool inPanel) -> QWidget * {
        for (const InfoPagePart *part : parts->infoPages)
            if (QWidget *page = part->infoPage(*state, chatId, partner, inPanel))
                return page;
        return ownInfoPage(*state, chatId, partner, inPanel);
    }));
}

QCoro::Task<> ChatScreen::_openSource(SavedFrom from)
{
    // Only a message kept in Saved has a source to go to, and one marked deleted is not requested
    // at all.
    if (!_state.user() || !_isSaved() || from.deleted)
        co_return;
    // Each request takes the next number. If a second source is tapped while the first is loading,
    // the first holds 1 and the counter says 2, so its result is dropped and only the newer one
    // opens.
    const int generation = ++_sourceGeneration;
    AppState *state = &_state;
    QPointer<ChatScreen> self(this);
    // The same account, this screen, and no newer request: only then does the result count.
    const SessionGuard account = state->guard(SessionGuard::account);
    const auto current = [self, account, generation] {
        return self && !self->_disposed && account && self->_sourceGeneration == generation;
    };
    // Has to come before openChat, so that the id is already listed among the people when the chat
    // is requested.
    if (from.kind == QLatin1String("person"))
        state->api->people->insert(from.chat);
    // The handlers only record a text and the toast comes later, so a single current() check
    // covers success and failure alike. An empty string means the chat was opened.
    QString failure;
    try {
        co_await state->chatsState().openChat(from.chat, true);
    } catch (const ApiException &error) {
        // The fallback for an empty server message is needed: an empty failure would be taken for
        // success below.
        failure = error.status == 404       ? doz::tr("Tin gốc không còn")
                  : error.message.isEmpty() ? doz::tr("Không tải được cuộc trò chuyện.")
                                            : error.message;
    } catch (const std::exception &) {
        failure = doz::tr("Không tải được cuộc trò chuyện.");
    }
    // Checked before self is used, because the screen may have been destroyed during the wait. A
    // stale request ends silently, without a toast.
    if (!current())
        co_return;
    if (!failure.isEmpty()) {
        toast(self, failure, ToastKind::refusal);
        co_return;
    }
    // The message id goes along with the chat, so the request names the original message and not
    // just its conversation.
    state->home().requestOpen(from.chat, from.mid);
}

} // namespace doz
