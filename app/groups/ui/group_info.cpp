/*
 * Shows one group's page, with its picture, members, sharing settings and the way out, and carries
 * out the changes made there. _rebuild copies the group from the state into _snapshot and builds
 * the page from that copy; it runs on the state's signals and before and after each request.
 * Changes to the group pass through _do, which uses _busy to let one run at a time and tells
 * refusals as a toast. Questions and dialogs are counted in _openDialogs, and some are also listed
 * in _dialogs, so that _closeSelf can take them down when the chat is gone. Coroutines hold the
 * page through a QPointer and test it after each wait.
 */
#include "groups/ui/group_info.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_editor.h"
#include "avatars/ui/avatar_paint.h"
#include "avatars/ui/avatar_viewer.h"
#include "avatars/ui/editable_avatar.h"
#include "base/detach.h"
#include "groups/ui/member_picker.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "people/chat_bots.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/groups_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/text_fields.h"
#include "widgets/icons.h"
#include "widgets/visible_list.h"
#include "widgets/controls/rebuilt_column.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <utility>
#include <QScopeGuard>

namespace doz {

namespace {

// Fixed for every row: layoutFor, extent and the position of the dots use this one value, so they
// have to agree.
constexpr int kMemberRowHeight = 56;
// Shared by the painted dots, the hit test in release and the menu's anchor; with 4 px of margin
// it takes 52 px off the right of a row.
constexpr int kMenuHitWidth = 48;
constexpr int kAddDialogWidth = 420;
// The page's titles and headings are set a step lighter than the other pages' bold.
constexpr TypeStyle kTitle{18, QFont::DemiBold};
constexpr TypeStyle kHeading{14, QFont::DemiBold};

// A new pixmap is drawn for the ink it is given, so a change of palette needs a new icon and not a
// recoloured one.
QIcon infoCloseGlyph(const QColor &ink)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 15), QPointF(33, 33));
    p.drawLine(QPointF(33, 15), QPointF(15, 33));
    return QIcon(pixmap);
}

// A tappable line of the sharing section: a title, an optional subtitle and buttons on the right.
class InfoRow : public QWidget {
public:
    InfoRow(const QString &key, const QString &title, const QString &subtitle, QWidget *parent) : QWidget(parent)
    {
        setObjectName(key);
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(4, 6, 4, 6);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        QLabel *head = pageLabel(title, {.type = TypeScale::rowTitle}, this);
        // Mouse events pass through the label to the row, so a tap on the text counts as a tap on
        // the line.
        head->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(head);
        if (!subtitle.isEmpty()) {
            QLabel *sub = pageLabel(subtitle, {.type = TypeScale::detail, .role = &DozPalette::muted}, this);
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Without a small explicit minimum, an unwrapped label demands the width of its full
            // text, and a long link would push the buttons out and widen the page.
            sub->setMinimumWidth(1);
            texts->addWidget(sub);
        }
        row->addLayout(texts, 1);
        // Kept so that addButton can append behind the texts, whose stretch of 1 pushes the
        // buttons to the right edge.
        _buttons = row;
    }
    void addButton(QWidget *button) { _buttons->addWidget(button); }
    std::function<void()> tapped;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release and only inside the row, so a press can be called off by moving away.
        // tapped may be empty; the row then does nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && tapped)
            tapped();
    }

private:
    QHBoxLayout *_buttons;
};

// One member: the picture, the name, "@user · role" and, but on the user's own row, the menu's dots.
class MemberRow : public VisibleRow {
public:
    MemberRow(GroupInfoScreen *screen, Member member, QString subtitle, bool own)
        : _screen(screen), _member(std::move(member)), _subtitle(std::move(subtitle)), _own(own)
    {
    }
    // MemberRows::lookup compares against the same "member-" plus username form. Change both
    // together, or rows will not be found again.
    QString key() const override { return QStringLiteral("member-") + _member.username; }
    const Member &member() const { return _member; }
    bool hasMenu() const { return !_own; }
    // Puts other data into an existing row. The cached layout is dropped before the repaint, since
    // name, subtitle and the presence of the dots may all differ.
    void rebind(Member member, QString subtitle, bool own)
    {
        _member = std::move(member);
        _subtitle = std::move(subtitle);
        _own = own;
        invalidate();
        update();
    }
    void paint(QPainter &p, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        p.setRenderHint(QPainter::Antialiasing);
        paintAvatar(p, QRectF(16, 8, 40, 40), {.id = _member.id, .name = _member.name, .key = _member.avatar});
        const double left = 68;
        // The texts end before the dots if there are any. In a row 400 px wide that is at 400 - 52
        // = 348, or at 384 on the user's own row.
        const double right = width - (_own ? 16 : kMenuHitWidth + 4);
        QFont nameFont = p.font();
        nameFont.setPixelSize(15);
        p.setFont(nameFont);
        p.setPen(rgba(palette.text));
        const QFontMetricsF nameMetrics(nameFont);
        p.drawText(QRectF(left, 9, right - left, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(_member.name, Qt::ElideRight, right - left));
        QFont subFont = nameFont;
        subFont.setPixelSize(13);
        p.setFont(subFont);
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, 29, right - left, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(subFont).elidedText(_subtitle, Qt::ElideRight, right - left));
        if (!_own) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.muted));
            // The middle of the hit area: at a width of 400 it is 372, with dots at 366, 372 and
            // 378 and at half the row's height.
            const double cx = width - kMenuHitWidth / 2.0 - 4;
            for (int i = -1; i <= 1; ++i)
                p.drawEllipse(QPointF(cx + i * 6, kMemberRowHeight / 2.0), 2, 2);
        }
    }
    void release(QMouseEvent *event) override
    {
        // The own row has no menu, and a row without a list has no place to anchor one.
        if (_own || event->button() != Qt::LeftButton || !list())
            return;
        const int width = list()->viewport()->width();
        // Only the strip with the dots opens the menu; a release on the picture or the texts does
        // nothing.
        if (event->position().x() < width - kMenuHitWidth - 4)
            return;
        const QRect rect = list()->rowRect(this);
        // The anchor is the strip at the row's right end, at full row height, so the menu opens
        // beside the dots wherever in the strip the click fell.
        _screen->toggleMemberMenu(_member,
                                  QRect(rect.right() - kMenuHitWidth, rect.top(), kMenuHitWidth, rect.height()));
    }

protected:
    int layoutFor(int) override { return kMemberRowHeight; }

private:
    GroupInfoScreen *_screen;
    Member _member;
    QString _subtitle;
    bool _own;
};

// The member menu's own marks, on the 24-unit grid of the other line icons.
enum class MemberMark { leader, admin, member, remove, unlock };

// Each case only builds a path; the common stroke at the end draws it unfilled in the given ink,
// so the marks share one line width.
QIcon memberMark(MemberMark mark, const QColor &ink)
{
    return drawnIcon([mark, ink](QPainter &p, const QRectF &) {
        QPainterPath path;
        switch (mark) {
        case MemberMark::leader: // a star
            for (int i = 0; i < 10; ++i) {
                // Ten points 36 degrees apart, with radius 9 for the tips and 4.2 for the notches.
                // The first angle is -90 degrees, which puts a tip at the top: (12, 12.6 - 9) =
                // (12, 3.6).
                const double r = i % 2 ? 4.2 : 9.0;
                const double a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
                const QPointF at(12 + r * std::cos(a), 12.6 + r * std::sin(a));
                i ? path.lineTo(at) : path.moveTo(at);
            }
            path.closeSubpath();
            break;
        case MemberMark::admin: // a shield with a tick
            path.moveTo(12, 3);
            path.lineTo(19.5, 6);
            path.cubicTo(19.5, 13, 16.5, 18.5, 12, 21);
            path.cubicTo(7.5, 18.5, 4.5, 13, 4.5, 6);
            path.closeSubpath();
            path.moveTo(8.8, 12);
            path.lineTo(11.2, 14.4);
            path.lineTo(15.4, 9.8);
            break;
        case MemberMark::member:
        case MemberMark::remove: // a person, with a minus sign to take out
            // The person stands 3 units further left for removal, with its head at x 9 instead of
            // 12, which leaves room for the minus sign from 16 to 22.
            path.addEllipse(QPointF(mark == MemberMark::member ? 12 : 9, 8), 3.6, 3.6);
            if (mark == MemberMark::member) {
                path.moveTo(5.5, 20);
                path.cubicTo(5.5, 15.5, 8.5, 13.8, 12, 13.8);
                path.cubicTo(15.5, 13.8, 18.5, 15.5, 18.5, 20);
            } else {
                path.moveTo(2.5, 20);
                path.cubicTo(2.5, 15.5, 5.5, 13.8, 9, 13.8);
                path.cubicTo(12.5, 13.8, 15.5, 15.5, 15.5, 20);
                path.moveTo(16, 10);
                path.lineTo(22, 10);
            }
            break;
        case MemberMark::unlock: // an open padlock
            path.addRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
            path.moveTo(8.5, 11);
            path.lineTo(8.5, 7.5);
            // The shackle ends at y 7, 4 units above the body's top edge at 11, so the lock reads
            // as open.
            path.cubicTo(8.5, 3, 15.5, 3, 15.5, 7);
            path.moveTo(12, 15);
            path.lineTo(12, 17);
            break;
        }
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    });
}

} // namespace

// The members as last shown, found again by username.
class GroupInfoScreen::MemberRows final : public VisibleRowSource {
public:
    explicit MemberRows(GroupInfoScreen *screen) : _screen(screen) {}
    // Zero without a group. build and rebind read _snapshot directly, so they need an index below
    // this count, and rowsChanged has to follow each new snapshot; _rebuild sees to that.
    int count() const override { return _screen->_snapshot ? int(_screen->_snapshot->members.size()) : 0; }
    std::unique_ptr<VisibleRow> build(int index) override
    {
        const Member &m = _screen->_snapshot->members.at(index);
        return std::make_unique<MemberRow>(_screen, m, _screen->memberSubtitle(m), _own(m));
    }
    void rebind(VisibleRow &row, int index) override
    {
        const Member &m = _screen->_snapshot->members.at(index);
        static_cast<MemberRow &>(row).rebind(m, _screen->memberSubtitle(m), _own(m));
    }
    std::optional<int> lookup(const QString &key) const override
    {
        if (!_screen->_snapshot)
            return std::nullopt;
        const QList<Member> &members = _screen->_snapshot->members;
        // A linear search by username. A member who has left gives nullopt.
        for (qsizetype i = 0; i < members.size(); ++i)
            if (QStringLiteral("member-") + members.at(i).username == key)
                return int(i);
        return std::nullopt;
    }
    // The height is known without building the row.
    std::optional<int> extent(int, int) const override { return kMemberRowHeight; }

private:
    // Compares account ids. With no user signed in, no row counts as the own one.
    bool _own(const Member &m) const { return _screen->_state.user() && _screen->_state.user()->id == m.id; }
    GroupInfoScreen *_screen;
};

namespace {

// The small dialogs of the page: a card with a title, a body and the buttons; a button pops the
// dialog with its answer.
QWidget *infoDialogCard(const QString &title, int width, QWidget **bodyOut, QHBoxLayout **buttonsOut)
{
    // Returns the card and hands out two places to fill: a bare body, to which the caller adds its
    // own layout, and a button row whose leading stretch keeps the buttons on the right.
    auto *card = new DialogCard;
    card->setFixedWidth(width);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(pageLabel(title, {.type = kTitle}, card));
    auto *body = new QWidget(card);
    column->addWidget(body, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    column->addLayout(buttons);
    *bodyOut = body;
    *buttonsOut = buttons;
    return card;
}

// Places its dialog again whenever the card's content asks for another size: a dialog placed once
// from its first size squeezes what it shows later.
class FollowsContent : public QObject {
public:
    // The card is the parent, so the watcher goes with it; the route is held by a QPointer because
    // it may go first.
    FollowsContent(QWidget *card, DialogRoute *route) : QObject(card), _route(route) { card->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt posts LayoutRequest when something inside the card changes its wanted size; that is
        // the moment to place the dialog again.
        if (event->type() == QEvent::LayoutRequest && _route)
            _route->relayout();
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<DialogRoute> _route;
};

DialogRoute *openInfoDialog(QWidget *context, QWidget *card)
{
    auto *route = new DialogRoute(context, card, [card](const QSize &area) {
        // Leaves 16 px on each side in a narrow window: a card of 420 in an area 380 wide gets 380
        // - 32 = 348 and starts at x 16. The lower bound of 1 keeps the size positive in a tiny
        // window.
        const int w = std::max(1, std::min(card->width(), area.width() - 32));
        // Wrapped text makes the height depend on the width, so it is asked for at the width just
        // worked out and not at the card's preferred one.
        const int wanted = card->layout()->hasHeightForWidth() ? card->layout()->totalHeightForWidth(w)
                                                               : card->sizeHint().height();
        const int h = std::max(1, std::min(wanted, area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
    new FollowsContent(card, route);
    return route;
}

// Shows its content whole while the window has room for it and scrolls it once it has not: its
// wanted height is the content's own at the width it gets.
class FitScroll : public QScrollArea {
public:
    FitScroll(QWidget *content, QWidget *parent) : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(true);
        setWidget(content);
        viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        // The filter hears when the content wants another size. This starts a chain:
        // updateGeometry here, a LayoutRequest at the card, and then FollowsContent, which places
        // the dialog again.
        content->installEventFilter(this);
    }
    QSize sizeHint() const override
    {
        QWidget *content = widget();
        // Measures the content at the width this area has now, so the hint goes stale when the
        // width changes; resizeEvent tells the layout then.
        const int width = std::max(1, contentsRect().width());
        const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        return {content->sizeHint().width(), height};
    }
    // Any height will do: what does not fit scrolls.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
    // The wanted height depends on the width (chips and texts wrap).
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        // A change of height alone must not ask for a new layout: the new height is often the
        // answer to such a request, and asking again would go round in circles.
        if (event->size().width() != event->oldSize().width())
            updateGeometry();
    }
};

} // namespace

QString groupRoleLabel(const QString &role)
{
    if (role == QLatin1String("owner"))
        return doz::tr("Chủ nhóm");
    if (role == QLatin1String("admin"))
        return doz::tr("Quản trị viên");
    if (role == QLatin1String("leader"))
        return doz::tr("Trưởng nhóm");
    // An unknown or empty role is shown as a plain member too.
    return doz::tr("Thành viên");
}

// Builds the fixed frame of bar, top, list and bottom; _rebuild fills top and bottom later. The
// signals are connected before the first _rebuild.
GroupInfoScreen::GroupInfoScreen(AppState &state, qint64 chatId, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _guard(new MenuGuard(this))
{
    setObjectName(QStringLiteral("group-info"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    if (inPanel) {
        auto *close = new DozButton(DozButton::Kind::icon, QString(), bar);
        close->setObjectName(QStringLiteral("group-info-close"));
        close->setToolTip(doz::tr("Đóng"));
        close->setIconMaker(&infoCloseGlyph);
        connect(close, &QAbstractButton::clicked, this, _unlessMenu([this] { closeOwnRoute(this); }));
        barRow->addWidget(close);
    }
    barRow->addWidget(pageLabel(doz::tr("Thông tin nhóm"), {.type = kTitle}, bar), 1);
    column->addWidget(bar);

    _top = new QWidget(this);
    _topColumn = new QVBoxLayout(_top);
    _topColumn->setContentsMargins(16, 4, 16, 8);
    _topColumn->setSpacing(8);
    column->addWidget(_top);

    // The list owns its row source, and the source reads the members through the page, so there is
    // no second copy of them to keep in step.
    _members = new VisibleListView(std::make_unique<MemberRows>(this), QString(), nullptr, 0, this);
    _members->setObjectName(QStringLiteral("group-members"));
    _members->setFrameShape(QFrame::NoFrame);
    column->addWidget(_members, 1);

    _bottom = new QWidget(this);
    _bottomColumn = new QVBoxLayout(_bottom);
    _bottomColumn->setContentsMargins(16, 8, 16, 16);
    _bottomColumn->setSpacing(6);
    column->addWidget(_bottom);

    _guard->escapeCloses(this);
    _guard->keepsRoute(this);
    // The signal comes for other chats too; those are ignored.
    connect(&state.chatsState(), &ChatsState::partnerChanged, this, [this](qint64 chatId) {
        if (chatId == _chatId)
            _rebuild();
    });
    // Member subtitles show who is blocked, so a change in the blocks needs fresh rows.
    connect(&state.blocks(), &BlocksState::blocksChanged, this, [this] { _rebuild(); });
    // Another user changes which row is the own one and so has no menu.
    connect(&state, &AppState::userChanged, this, [this] { _rebuild(); });
    connect(&state.chatsState().goneChats, &ValueSignal::changed, this, [this] { _gone(); });
    _rebuild();
    // _rebuild has just filled _snapshot from what the state holds. Only a group unknown there is
    // fetched; a known one is shown as it is.
    if (!_snapshot)
        _loadGroup();
}

GroupInfoScreen::~GroupInfoScreen() = default;

// The state's present copy, where _snapshot is the copy of the last rebuild. Code that resumes
// after a wait and needs the newest values asks here, as _switchPublic does.
std::optional<BotInfo> GroupInfoScreen::group() const
{
    return _state.chatsState().bots().get(_chatId);
}

// False while no group is loaded. The "leader" role does not count: it gives no right to manage.
bool GroupInfoScreen::manages() const
{
    return _snapshot && (_snapshot->myRole == QLatin1String("owner") || _snapshot->myRole == QLatin1String("admin"));
}

// For a blocked administrator this gives "@user · Quản trị viên · Đã chặn".
QString GroupInfoScreen::memberSubtitle(const Member &member) const
{
    QString text = QStringLiteral("@") + member.username + QStringLiteral(" · ") + groupRoleLabel(member.role);
    if (_state.blocks().isBlocked(member.id))
        text += QStringLiteral(" · ") + doz::tr("Đã chặn");
    return text;
}

// Wraps a callback so that it is dropped while a member menu is open or the guard has not settled;
// the click that dismisses a menu then does not also press what lies under it. The test runs at
// the time of the click, not when the callback is wrapped.
std::function<void()> GroupInfoScreen::_unlessMenu(std::function<void()> callback)
{
    return [guard = QPointer<MenuGuard>(_guard), callback = std::move(callback)] {
        if (guard && !guard->menuOpen() && guard->settled())
            callback();
    };
}

// One controller for each account, made on first use and kept in _menus. Rows may be rebuilt
// without losing it, because it belongs to the page and not to the row.
MenuController *GroupInfoScreen::memberMenu(qint64 accountId)
{
    if (MenuController *known = _menus.value(accountId))
        return known;
    auto *menu = _guard->watch(new MenuController(this));
    _menus.insert(accountId, menu);
    return menu;
}

void GroupInfoScreen::toggleMemberMenu(const Member &member, QRect anchor)
{
    MenuController *menu = memberMenu(member.id);
    // The entries and the anchor are set just before opening, so they fit the member as it is now.
    // An open menu is left alone and only toggled shut. For a row whose bottom is at 200 in a
    // viewport 600 high, the vertical offset is about -400.
    if (!menu->isOpen()) {
        _fillMenu(menu, member);
        // The menu drops from the row's dots: the offset counts from the list's bottom left corner.
        _guard->anchor(menu, _members->viewport(),
                       QPoint(anchor.left(), anchor.bottom() - _members->viewport()->height()));
    }
    _guard->toggle(menu);
}

void GroupInfoScreen::_fillMenu(MenuController *controller, const Member &member)
{
    QMenu *menu = controller->menu();
    // Clearing also deletes the old actions, which belong to the menu, and their connections with
    // them.
    menu->clear();
    const DozPalette &palette = DozPalette::of(this);
    const QColor ink = rgba(palette.text);
    const QColor danger = rgba(palette.danger);
    const auto entry = [this, menu](const QIcon &icon, const QString &text, const QString &key,
                                    std::function<void()> run) {
        QAction *action = menu->addAction(icon, text);
        action->setObjectName(key);
        connect(action, &QAction::triggered, this, std::move(run));
        return action;
    };
    const QString u = member.username;
    const qint64 id = member.id;
    // Role changes and removal are for managers, and the owner can be neither changed nor removed.
    if (manages() && member.role != QLatin1String("owner")) {
        // Makes the handler for one target role. It takes copies of the id and the role, since the
        // member reference is not valid beyond this call.
        const auto role = [this, id](QString to) {
            return [this, id, to] {
                AppState *s = &_state;
                const qint64 chat = _chatId;
                detach(_do([s, chat, id, to]() { return s->groups().setRole(chat, id, to); }), "group role");
            };
        };
        // The role entries offer only what would change something. A bot that is a plain member
        // gets "make leader" and "remove"; a person who is an admin gets "make member" and
        // "remove". Bots are not offered admin, nor people leader.
        if (member.isBot && member.role != QLatin1String("leader"))
            entry(memberMark(MemberMark::leader, ink), doz::tr("Đặt làm trưởng nhóm"),
                  QStringLiteral("make-leader-") + u, role(QStringLiteral("leader")));
        if (!member.isBot && member.role != QLatin1String("admin"))
            entry(memberMark(MemberMark::admin, ink), doz::tr("Đặt làm quản trị viên"),
                  QStringLiteral("make-admin-") + u, role(QStringLiteral("admin")));
        if (member.role != QLatin1String("member"))
            entry(memberMark(MemberMark::member, ink), doz::tr("Đặt làm thành viên"),
                  QStringLiteral("make-member-") + u, role(QStringLiteral("member")));
        QAction *remove = entry(
            memberMark(MemberMark::remove, danger), doz::tr("Bỏ khỏi nhóm"), QStringLiteral("remove-") + u, [this, id] {
                AppState *s = &_state;
                const qint64 chat = _chatId;
                detach(_do([s, chat, id]() { return s->groups().removeMember(chat, id); }), "group remove member");
            });
        remove->setProperty("colour", danger); // the style draws its words in it
    }
    // Reporting and blocking need no rights in the group, so they stand outside the managers'
    // part. The member is captured by copy, as the list may change before the click.
    entry(iconOf(Icon::flag, ink), doz::tr("Báo cáo"), QStringLiteral("report-") + u, [this, member] {
        detach(reportFlow(this, _state, member.id, member.name,
                          doz::trf("Báo cáo @{u}", {{QStringLiteral("u"), member.username}}),
                          ReportIds{.accountId = member.id, .chatId = _chatId}),
               "group member report");
    });
    // Read when the menu is filled, which happens at each opening, so the words match the present
    // state.
    const bool blocked = _state.blocks().isBlocked(id);
    entry(blocked ? memberMark(MemberMark::unlock, ink) : iconOf(Icon::block, ink),
          blocked ? doz::tr("Bỏ chặn") : doz::tr("Chặn"), QStringLiteral("block-") + u, [this, member] {
              detach(toggleBlock(this, _state, member.id, member.isBot, member.name), "group member block");
          });
}

// Runs one change against the state: it marks the page busy, waits, tells a refusal, frees the
// page and, if asked to, closes it after a success. The action is taken by value, so it lives in
// this coroutine's frame; that keeps the captures of a coroutine lambda, like the one in _add,
// alive while it is awaited.
QCoro::Task<> GroupInfoScreen::_do(std::function<QCoro::Task<>()> action, bool closeAfter)
{
    QPointer<GroupInfoScreen> self(this);
    // A second action during a running one is dropped without a message; the buttons are disabled
    // as well, but a menu or dialog may still deliver one.
    if (_busy)
        co_return;
    _busy = true;
    // Draws the page again with its action buttons disabled.
    _rebuild();
    bool done = false;
    std::exception_ptr other;
    try {
        auto running = action();
        co_await std::move(running);
        done = true;
    } catch (const ApiException &error) {
        // A refusal ends here: done stays false, so the page does not close and can be used again.
        if (self)
            toast(self, error.message, ToastKind::refusal);
    } catch (...) {
        other = std::current_exception();
    }
    if (self) {
        self->_busy = false;
        // Shows what the state holds now, whether the action went through or not.
        self->_rebuild();
    }
    // Other failures pass on, once the page is usable again.
    if (other)
        std::rethrow_exception(other);
    if (!self)
        co_return;
    // Only a success closes the page; after a refusal it has to stay.
    if (done && closeAfter)
        closeOwnRoute(self);
}

// Waits for a dialog while counting it in _openDialogs, so that _closeSelf knows how many may be
// on screen. An exception turns into an invalid QVariant, which callers read as a cancel.
QCoro::Task<QVariant> GroupInfoScreen::_dialog(QCoro::Task<QVariant> shown)
{
    QPointer<GroupInfoScreen> self(this);
    ++_openDialogs;
    QVariant result;
    try {
        result = co_await std::move(shown);
    } catch (...) {
        result = {};
    }
    // The page may have been destroyed while the dialog was open; its counter is gone then, too.
    if (self)
        --self->_openDialogs;
    co_return result;
}

void GroupInfoScreen::_loadGroup()
{
    // The retry button can be pressed again before an answer came; one fetch is enough.
    if (_loading)
        return;
    detach(_fetch(this), "group info load");
}

QCoro::Task<> GroupInfoScreen::_fetch(QPointer<GroupInfoScreen> self)
{
    // Both fields are set before the rebuild, so the page shows the waiting text in place of an
    // earlier error.
    self->_loading = true;
    self->_loadError.reset();
    self->_rebuild();
    try {
        auto reading = self->_state.groups().refreshGroup(self->_chatId);
        co_await std::move(reading);
    } catch (const ApiException &error) {
        // Kept for _rebuild, which shows it next to a retry button as long as the state has no
        // such group.
        if (self)
            self->_loadError = error.message;
    }
    if (!self)
        co_return;
    self->_loading = false;
    // The answer is not used directly: the group is read from the state again, and if it is there
    // the full page appears.
    self->_rebuild();
}

void GroupInfoScreen::_gone()
{
    const std::optional<ChatGone> &gone = _state.chatsState().goneChats.value();
    // The value may concern another chat. A removal marked silent leaves the page open, and
    // _closing keeps a repeated signal from starting a second teardown.
    if (!gone || gone->id != _chatId || gone->silent || _closing)
        return;
    _closeSelf();
}

void GroupInfoScreen::_closeSelf()
{
    // Set first, since closing menus and dialogs can lead to more signals that reach _gone.
    _closing = true;
    _guard->closeAll();
    // The page's own dialogs go first, newest first, then the page.
    for (qsizetype i = _dialogs.size() - 1; i >= 0; --i) {
        if (QWidget *dialog = _dialogs.at(i)) {
            // A route is popped without a value, which the waiting coroutines treat as a cancel.
            // Other widgets are asked by name to dismiss themselves.
            if (auto *route = qobject_cast<DialogRoute *>(dialog))
                route->pop();
            else
                QMetaObject::invokeMethod(dialog, "dismiss");
        }
    }
    _dialogs.clear();
    // The confirmations it asks sit above as popups of their own.
    for (int open = _openDialogs; open > 0; --open) {
        // The loop counts down a copy, because the coroutines lower _openDialogs themselves as
        // their dialogs close. There may be fewer popups than the count says, hence the test for
        // null.
        if (QWidget *popup = topPopup())
            QMetaObject::invokeMethod(popup, "dismiss");
    }
    closeOwnRoute(this);
}

void GroupInfoScreen::_rebuild()
{
    // Taken first: the title, the rights, the sharing section and the member rows below are all
    // read from this copy.
    _snapshot = group();
    // The old widgets are retired before new ones are added, so the two sets do not stand in the
    // columns together.
    retireItems(_topColumn);
    retireItems(_bottomColumn);
    // Runs at both ways out, the early return without a group and the normal end, so neither can
    // leave the new widgets hidden.
    const auto showRows = qScopeGuard([this] {
        showItems(_topColumn);
        showItems(_bottomColumn);
    });
    if (!_snapshot) {
        _members->hide();
        if (_loading) {
            QLabel *wait = pageLabel(doz::tr("Đang tải…"), {.role = &DozPalette::muted, .align = Qt::AlignCenter},
                                     _top);
            wait->setObjectName(QStringLiteral("group-info-loading"));
            _topColumn->addWidget(wait);
        } else {
            // Also reached without an error, when nothing is loading and the state has no group;
            // the text is then "Không có".
            QLabel *error = pageLabel(_loadError.value_or(doz::tr("Không có")),
                                      {.role = &DozPalette::muted, .align = Qt::AlignCenter}, _top);
            error->setObjectName(QStringLiteral("group-info-error"));
            error->setWordWrap(true);
            _topColumn->addWidget(error);
            auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), _top);
            retry->setObjectName(QStringLiteral("group-info-retry"));
            connect(retry, &QAbstractButton::clicked, this, [this] { _loadGroup(); });
            _topColumn->addWidget(retry, 0, Qt::AlignCenter);
        }
        // Needed in this branch as well: the list has to learn that its count is now zero.
        _members->rowsChanged();
        return;
    }
    // Refers into _snapshot, which the next rebuild replaces. Callbacks connected below must
    // therefore copy what they need and not keep this reference.
    const BotInfo &g = *_snapshot;
    _members->show();

    auto *head = new QHBoxLayout;
    head->setSpacing(12);
    head->addWidget(_picture(g, _top));
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    QLabel *title = pageLabel(g.name(), {.type = kTitle}, _top);
    title->setObjectName(QStringLiteral("group-info-title"));
    names->addWidget(title);
    QLabel *count = pageLabel(doz::trf("{n} thành viên", {{QStringLiteral("n"), qint64(g.members.size())}}),
                              {.type = TypeScale::detail, .role = &DozPalette::muted}, _top);
    count->setObjectName(QStringLiteral("group-info-count"));
    names->addWidget(count);
    head->addLayout(names, 1);
    _topColumn->addLayout(head);

    auto *membersHead = new QHBoxLayout;
    membersHead->addWidget(
        pageLabel(doz::tr("Thành viên|tiêu đề"), {.type = kHeading, .role = &DozPalette::muted}, _top), 1);
    if (manages()) {
        auto *add = new DozButton(DozButton::Kind::text, doz::tr("Thêm"), _top);
        add->setObjectName(QStringLiteral("group-add-member"));
        // Disabled while a request runs; the rebuild at the end of _do enables it again.
        add->setEnabled(!_busy);
        connect(add, &QAbstractButton::clicked, this, _unlessMenu([this] { _add(); }));
        membersHead->addWidget(add);
    }
    _topColumn->addLayout(membersHead);
    if (g.members.isEmpty())
        _topColumn->addWidget(pageLabel(doz::tr("Chưa có thành viên"), {.role = &DozPalette::muted}, _top));

    _bottomColumn->addWidget(_sharing(g, _bottom));
    const bool owner = g.myRole == QLatin1String("owner");
    // The owner can delete the group, and everyone else can leave it. Both buttons lead to
    // _leaveOrDelete, which reads the role again at the click.
    auto *action = new DozButton(DozButton::Kind::text, owner ? doz::tr("Xoá nhóm") : doz::tr("Rời nhóm"), _bottom);
    action->setObjectName(owner ? QStringLiteral("group-delete") : QStringLiteral("group-leave"));
    action->setInk(&DozPalette::danger);
    action->setEnabled(!_busy);
    connect(action, &QAbstractButton::clicked, this, _unlessMenu([this] { _leaveOrDelete(); }));
    _bottomColumn->addWidget(action, 0, Qt::AlignLeft);
    // Comes last, once _snapshot and the frame around the list are in place; the list then reads
    // its count and rows again.
    _members->rowsChanged();
}

QWidget *GroupInfoScreen::_picture(const BotInfo &g, QWidget *parent)
{
    // Only the owner may change the picture. Others, admins included, get one that opens the
    // viewer.
    if (g.myRole == QLatin1String("owner")) {
        auto *edit = new EditableAvatar(_chatId, g.name(), g.avatar, 52, true, parent);
        edit->setObjectName(QStringLiteral("group-avatar-edit"));
        connect(edit, &QAbstractButton::clicked, this, _unlessMenu([this] {
                    if (!_snapshot)
                        return;
                    // The lambda captures nothing and gets the page and the group as parameters.
                    // Parameters are kept in the coroutine's frame, while captures would be lost
                    // with the temporary lambda at the first wait. The other detached lambdas here
                    // follow the same pattern.
                    detach(
                        [](QPointer<GroupInfoScreen> self, BotInfo g) -> QCoro::Task<> {
                            auto editing = openAvatarEditor(self, self->_state, self->_chatId, g.name(), g.username,
                                                            g.avatar, std::nullopt, self->_chatId);
                            co_await self->_dialog(std::move(editing));
                        }(this, *_snapshot),
                        "group avatar editor");
                }));
        return edit;
    }
    auto *avatar = new Avatar(_chatId, g.name(), g.avatar, 52, true, true, parent);
    avatar->setObjectName(QStringLiteral("group-avatar"));
    // The viewer key comes from the avatar book, with the group's own value handed in. With no
    // picture there is nothing to open, so neither cursor nor filter is set.
    const QString latest = AvatarBook::instance().of(_chatId, g.avatar);
    if (!latest.isEmpty()) {
        avatar->setCursor(Qt::PointingHandCursor);
        avatar->installEventFilter(this);
        // eventFilter reads the key from this property, so it needs no field on the page.
        avatar->setProperty("viewerKey", latest);
    }
    return avatar;
}

QWidget *GroupInfoScreen::_sharing(const BotInfo &g, QWidget *parent)
{
    auto *section = new QWidget(parent);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(pageLabel(doz::tr("Công khai và link"), {.type = kHeading, .role = &DozPalette::muted}, section));
    // Managers get the switch, the name and the invite link; others see the public link, if the
    // group has one.
    const bool manager = manages();
    if (manager) {
        auto *toggle = new TickBox(doz::tr("Nhóm công khai"), section);
        toggle->setObjectName(QStringLiteral("group-public"));
        toggle->setChecked(g.isPublic);
        toggle->setEnabled(!_busy);
        // The click has already flipped the box, so it is first set back to the known value and
        // moves once the group has really changed. This is why _unlessMenu is not used: the tick
        // has to be undone even if the click is then dropped.
        connect(toggle, &QAbstractButton::clicked, this, [this, toggle](bool on) {
            if (_snapshot)
                toggle->setChecked(_snapshot->isPublic); // the state's answer sets it
            if (_guard->menuOpen() || !_guard->settled())
                return;
            _switchPublic(on);
        });
        column->addWidget(toggle);
        column->addWidget(pageLabel(g.isPublic ? doz::tr("Ai cũng tìm thấy và tham gia được bằng tên nhóm.")
                                               : doz::tr("Chỉ người được mời hoặc có link mời mới vào được."),
                                    {.type = TypeScale::note, .role = &DozPalette::muted}, section));
        auto *nameRow = new InfoRow(QStringLiteral("group-name-row"),
                                    g.username.isEmpty() ? doz::tr("Chưa đặt tên nhóm công khai")
                                                         : QStringLiteral("@") + g.username,
                                    g.link, section);
        auto *change = new DozButton(DozButton::Kind::text, doz::tr("Đổi"), nameRow);
        change->setObjectName(QStringLiteral("group-name-change"));
        change->setEnabled(!_busy);
        connect(change, &QAbstractButton::clicked, this, _unlessMenu([this] { _editName(); }));
        nameRow->addButton(change);
        const QString link = g.link;
        // The link is copied into the callback. A group without one still shows the row, and a tap
        // on it does nothing.
        nameRow->tapped = _unlessMenu([this, link] {
            if (!link.isEmpty())
                _copy(link, doz::tr("Đã sao chép link nhóm"));
        });
        column->addWidget(nameRow);
    } else if (!g.link.isEmpty()) {
        auto *linkRow = new InfoRow(QStringLiteral("group-link-row"), g.link, doz::tr("Bấm để sao chép"), section);
        const QString link = g.link;
        linkRow->tapped = _unlessMenu([this, link] { _copy(link, doz::tr("Đã sao chép link nhóm")); });
        column->addWidget(linkRow);
    }
    // Besides the rights there must be an invite link; without one the row is left out, and the
    // rotate button with it.
    if (manager && !g.inviteLink.isEmpty()) {
        auto *invite = new InfoRow(QStringLiteral("group-invite-row"), doz::tr("Link mời"), g.inviteLink, section);
        auto *copy = new DozButton(DozButton::Kind::text, doz::tr("Sao chép"), invite);
        copy->setObjectName(QStringLiteral("group-invite-copy"));
        const QString link = g.inviteLink;
        connect(copy, &QAbstractButton::clicked, this,
                _unlessMenu([this, link] { _copy(link, doz::tr("Đã sao chép link mời")); }));
        invite->addButton(copy);
        auto *rotate = new DozButton(DozButton::Kind::text, doz::tr("Đổi link mời"), invite);
        rotate->setObjectName(QStringLiteral("group-invite-rotate"));
        rotate->setEnabled(!_busy);
        connect(rotate, &QAbstractButton::clicked, this, _unlessMenu([this] { _rotate(); }));
        invite->addButton(rotate);
        column->addWidget(invite);
    }
    // Shown to anyone with a role in the group, and for groups only.
    if (g.isGroup && !g.myRole.isEmpty()) {
        const QString id = QString::number(_chatId);
        auto *idRow = new InfoRow(QStringLiteral("group-id-row"), doz::tr("ID nhóm"), id, section);
        auto *copy = new DozButton(DozButton::Kind::text, doz::tr("Chép ID"), idRow);
        copy->setObjectName(QStringLiteral("group-id-copy"));
        // One callback for both the button and the row, so a click on either copies the same id.
        const auto copyId = _unlessMenu([this, id] { _copy(id, doz::tr("Đã sao chép ID nhóm")); });
        connect(copy, &QAbstractButton::clicked, this, copyId);
        idRow->addButton(copy);
        idRow->tapped = copyId;
        column->addWidget(idRow);
    }
    return section;
}

void GroupInfoScreen::_copy(const QString &text, const QString &notice)
{
    copyText(text);
    toast(this, notice, ToastKind::success);
}

void GroupInfoScreen::_switchPublic(bool on)
{
    if (_busy)
        return;
    detach(
        [](QPointer<GroupInfoScreen> self, bool on) -> QCoro::Task<> {
            // Only switching on needs a name; switching off goes straight to the request.
            if (on && self->_snapshot && self->_snapshot->username.isEmpty()) {
                // A public group is found by its name: it needs one first.
                co_await _nameDialog(self);
                // The name dialog has run its own _do, which is finished by now, so _busy is free
                // again for the request below.
                if (!self)
                    co_return;
                // Asks the state whether a name is there now. After a cancel or a refusal it is
                // still empty and the switch stops, with the box still showing the old value.
                const std::optional<BotInfo> now = self->group();
                if (!now || now->username.isEmpty())
                    co_return;
            }
            AppState *s = &self->_state;
            const qint64 chat = self->_chatId;
            co_await self->_do([s, chat, on]() { return s->groups().updateGroup(chat, on); });
        }(this, on),
        "group public switch");
}

void GroupInfoScreen::_editName()
{
    if (_busy)
        return;
    detach(_nameDialog(this), "group public name");
}

// Asks for the public name and saves it. It returns after the save, so that _switchPublic can wait
// for both.
QCoro::Task<> GroupInfoScreen::_nameDialog(QPointer<GroupInfoScreen> self)
{
    QWidget *body = nullptr;
    QHBoxLayout *buttons = nullptr;
    QWidget *card = infoDialogCard(doz::tr("Tên nhóm công khai"), 420, &body, &buttons);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *line = new QHBoxLayout;
    // Shows the fixed first part of the address, the server's host and "/g/", in front of the
    // field, so the user types only the rest.
    line->addWidget(pageLabel(Api::defaultOrigin().host() + QStringLiteral("/g/"),
                              {.type = TypeScale::rowTitle, .role = &DozPalette::muted}, body));
    auto *field = new AppTextField({.fieldKey = QStringLiteral("group-username"),
                                    .inputAction = InputAction::done,
                                    .autofocus = true,
                                    .initialText = self->_snapshot ? self->_snapshot->username : QString()},
                                   body);
    line->addWidget(field, 1);
    column->addLayout(line);
    QLabel *guide = pageLabel(doz::tr("5–32 ký tự: chữ thường, số, dấu gạch dưới"),
                              {.type = TypeScale::note, .role = &DozPalette::muted}, body);
    guide->setWordWrap(true);
    // Limits the wrapped hint to two lines: with a line spacing of 17 px that is 17 * 2 + 2 = 36
    // px.
    guide->setMaximumHeight(guide->fontMetrics().lineSpacing() * 2 + 2);
    column->addWidget(guide);
    auto *cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    cancel->setObjectName(QStringLiteral("group-username-cancel"));
    auto *save = new DozButton(DozButton::Kind::filled, doz::tr("Lưu"), card);
    save->setObjectName(QStringLiteral("group-username-save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    DialogRoute *route = openInfoDialog(self, card);
    // Listed so that _closeSelf can pop it if the group goes away while it is open.
    self->_dialogs.append(route);
    // The dialog gives the focus to its first control; the name is what the user came to type.
    QTimer::singleShot(0, field, [field] { field->editor()->setFocus(Qt::OtherFocusReason); });
    connect(cancel, &QAbstractButton::clicked, route, [route] { route->pop(); });
    // The route's result is the text itself; the cancel button pops without one. Enter in the
    // field answers just as the save button does.
    connect(save, &QAbstractButton::clicked, route, [route, field] { route->pop(field->text()); });
    connect(field, &AppTextField::submitted, route, [route](const QString &text) { route->pop(text); });
    const QVariant answer = co_await self->_dialog(route->result());
    // Only a missing answer stops here. An emptied field is still a valid QVariant and goes on as
    // an empty name.
    if (!self || !answer.isValid())
        co_return;
    AppState *s = &self->_state;
    const qint64 chat = self->_chatId;
    const QString name = answer.toString().trimmed();
    // The first argument is the public setting; nullopt there sends the name alone.
    co_await self->_do([s, chat, name]() { return s->groups().updateGroup(chat, std::nullopt, name); });
}

bool GroupInfoScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Matches the object name that _picture gives the view-only avatar; the owner's editable one
    // is connected directly.
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == QLatin1String("group-avatar")) {
        const QString key = watched->property("viewerKey").toString();
        if (!key.isEmpty() && _guard->settled() && !_guard->menuOpen() && _snapshot)
            detach(showAvatarViewer(this, key, _chatId, _snapshot->name()), "group avatar viewer");
        // The release is consumed even when no viewer opens, for example because a menu was just
        // dismissed.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void GroupInfoScreen::_add()
{
    if (_busy)
        return;
    // The picker writes through a bare pointer, while the button's callback and the coroutine
    // below hold the list by shared_ptr, so it is still there when the answer is read.
    auto picked = std::make_shared<QList<Member>>();
    // The ids already in the group are handed to the picker; the form for a new group passes an
    // empty set in that place.
    QSet<qint64> members;
    if (_snapshot)
        for (const Member &m : _snapshot->members)
            members.insert(m.id);
    QWidget *body = nullptr;
    QHBoxLayout *buttons = nullptr;
    QWidget *card = infoDialogCard(doz::tr("Thêm thành viên"), kAddDialogWidth, &body, &buttons);
    card->setObjectName(QStringLiteral("members-dialog"));
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    auto *cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    cancel->setObjectName(QStringLiteral("members-cancel"));
    auto *add = new DozButton(DozButton::Kind::filled, doz::tr("Thêm"), card);
    add->setObjectName(QStringLiteral("members-add"));
    add->setEnabled(false);
    auto *picker = new MemberPicker(_state, picked.get(), members);
    // The add button follows the list: disabled at first and again when the last pick is taken
    // back.
    connect(picker, &MemberPicker::pickedChanged, add, [picked, add] { add->setEnabled(!picked->isEmpty()); });
    // Chips and results can make the picker taller than the window; the scroll area lets the card
    // grow up to the window's limit and scrolls from there.
    column->addWidget(new FitScroll(picker, body));
    buttons->addWidget(cancel);
    buttons->addWidget(add);
    DialogRoute *route = openInfoDialog(this, card);
    _dialogs.append(route);
    connect(cancel, &QAbstractButton::clicked, route, [route] { route->pop(false); });
    connect(add, &QAbstractButton::clicked, route, [route] { route->pop(true); });
    detach(
        [](QPointer<GroupInfoScreen> self, DialogRoute *route, std::shared_ptr<QList<Member>> picked) -> QCoro::Task<> {
            const QVariant answer = co_await self->_dialog(route->result());
            // Cancel answers false, and a dialog closed in another way gives an invalid value that
            // also reads as false.
            if (!self || !answer.toBool() || picked->isEmpty())
                co_return;
            AppState *s = &self->_state;
            const qint64 chat = self->_chatId;
            // The ids are copied out, so the request no longer depends on the shared list.
            QList<qint64> ids;
            for (const Member &m : *picked)
                ids.append(m.id);
            co_await self->_do([s, chat, ids]() -> QCoro::Task<> {
                // One after the other; a refusal stops here and those before it stay added.
                for (qint64 id : ids) {
                    // Each addition waits for the one before. With three ids and a refusal of the
                    // second, the first stays, the third is not sent, and the exception reaches
                    // _do, which shows its message.
                    auto adding = s->groups().addMember(chat, id);
                    co_await std::move(adding);
                }
            });
        }(this, route, picked),
        "group add members");
}

void GroupInfoScreen::_rotate()
{
    if (_busy)
        return;
    detach(
        [](QPointer<GroupInfoScreen> self) -> QCoro::Task<> {
            // Counted by hand, since this question answers with a bool and _dialog takes tasks
            // that give a QVariant. Raise and lower the count in pairs, or _closeSelf will go
            // after popups that are not the page's.
            ++self->_openDialogs;
            auto asking = confirmInApp(
                self, doz::tr("Đổi link mời?"),
                doz::tr("Link cũ ngừng hoạt động ngay. Ai đang giữ link cũ sẽ không vào được nữa."),
                doz::tr("Đổi link"));
            const bool sure = co_await std::move(asking);
            if (!self)
                co_return;
            --self->_openDialogs;
            if (!sure)
                co_return;
            AppState *s = &self->_state;
            const qint64 chat = self->_chatId;
            // After a success the rebuild in _do shows the link the state then holds.
            co_await self->_do([s, chat]() { return s->groups().rotateInvite(chat); });
        }(this),
        "group invite rotate");
}

void GroupInfoScreen::_leaveOrDelete()
{
    if (_busy || !_snapshot)
        return;
    // Read once at the click and passed along, so the question shown and the request sent are
    // about the same act even if the role changes in between.
    const bool owner = _snapshot->myRole == QLatin1String("owner");
    detach(
        [](QPointer<GroupInfoScreen> self, bool owner) -> QCoro::Task<> {
            ++self->_openDialogs;
            auto asking = owner ? confirmInApp(self, doz::tr("Xoá nhóm này?"),
                                               doz::tr("Mọi tin trong nhóm sẽ mất với tất cả thành viên."),
                                               doz::tr("Xoá nhóm"), {.danger = true})
                                : confirmInApp(self, doz::tr("Rời nhóm này?"),
                                               doz::tr("Anh/chị sẽ không còn thấy tin của nhóm."), doz::tr("Rời nhóm"),
                                               {.danger = true});
            const bool sure = co_await std::move(asking);
            if (!self)
                co_return;
            // Lowered before the answer is looked at, so that a "no" balances the count as well.
            --self->_openDialogs;
            if (!sure)
                co_return;
            AppState *s = &self->_state;
            const qint64 chat = self->_chatId;
            // The true at the end asks _do to close the page after a success, as the group is then
            // no longer the user's. If the request is refused, the page stays.
            co_await self->_do(
                [s, chat, owner]() { return owner ? s->groups().deleteGroup(chat) : s->groups().leaveGroup(chat); },
                true);
        }(this, owner),
        "group leave or delete");
}

} // namespace doz
