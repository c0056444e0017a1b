/*
 * Builds a home section's top bar, the account button with its menu, and the bar that starts an
 * application update. The top bar follows the reconnecting signal with a pill that shrinks to a
 * dot where its words do not fit. A click that is about to open the account menu first refills it
 * from the state; its entries start detached coroutines, so code after a wait must not count on
 * the button still existing. The update bar derives its label, colours and progress from one
 * update value, plus a flag of its own that lasts from the tap to the end of the coroutine.
 */
#include "home/ui/section_app_bar.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "bots/ui/my_bots_screen.h"
#include "home/ui/folders_screen.h"
#include "home/ui/home_seams.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "parts/ui/panel_parts.h"
#include "screens/settings/settings_controls.h"
#include "state/chat_list_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"
#include "widgets/icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/panel.h"
#include "widgets/page_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <cmath>
#include <exception>
#include <memory>

namespace doz {

namespace {

// Replaces the colour's alpha, from 0 to 255, and leaves its red, green and blue as they are.
QColor withAlpha(QRgb value, int alpha)
{
    QColor colour = rgba(value);
    colour.setAlpha(alpha);
    return colour;
}

// The "reconnecting" pill: the warning tint, a border of the warning colour, a dot and the text.
class Pill : public QWidget {
public:
    explicit Pill(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("connecting"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(8, 3, 9, 3);
        row->setSpacing(6);
        // This child only holds the dot's place in the layout; paintEvent draws the circle at its
        // geometry, finding it by object name.
        auto *dot = new QWidget(this);
        dot->setObjectName(QStringLiteral("connecting-dot"));
        dot->setFixedSize(6, 6);
        dot->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(dot, 0, Qt::AlignVCenter);
    }

    // The width that shows the whole text: margins, dot, gap and text.
    int wholeWidth() const { return text ? text->sizeHint().width() + 8 + 6 + 6 + 9 + 2 : 8 + 6 + 9; }
    // Caps the pill at its whole width and shows the words only where all of it is there. With
    // words 100 px wide the whole is 131: at 131 they show, at 130 only the dot is left. The
    // measure uses the label's size hint and not its current width, so hidden words can come back
    // when the pill grows.
    void fit()
    {
        setMaximumWidth(wholeWidth());
        if (text)
            text->setVisible(width() >= wholeWidth());
    }

    // Null until the bar has made the label; until then the pill measures as margins and dot
    // alone, 23 px.
    QLabel *text = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The layout may give the pill less than its whole width at any resize, so the words are
        // judged again each time.
        QWidget::resizeEvent(event);
        fit();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        // Moved in by half a pixel so that the 1 px border falls on whole pixels.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(withAlpha(palette.amber, 77), 1));
        p.setBrush(rgba(palette.amberFill));
        p.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        if (const QWidget *dot = findChild<QWidget *>(QStringLiteral("connecting-dot"))) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.amber));
            p.drawEllipse(QRectF(dot->geometry()));
        }
    }
};

enum class MenuIcon { bookmark, groupAdd, folders, robot, settings, signOut, block, link, shield, qrCode };

// The menu's 20 px line icons, drawn in the given colour.
void paintMenuIcon(QPainter &p, MenuIcon icon, const QRectF &box, const QColor &ink)
{
    // These four come from the shared icon set; the others are drawn below by hand on a 24 by 24
    // grid.
    if (icon == MenuIcon::groupAdd || icon == MenuIcon::robot || icon == MenuIcon::block || icon == MenuIcon::link) {
        const Icon drawn = icon == MenuIcon::groupAdd ? Icon::personAdd
                           : icon == MenuIcon::robot  ? Icon::robot
                           : icon == MenuIcon::block  ? Icon::block
                                                      : Icon::link;
        paintIcon(p, drawn, box, ink);
        return;
    }
    p.save();
    p.translate(box.topLeft());
    // Maps the grid onto the box. In a 20 px box the scale is 20/24, so the pen of 1.8 comes out
    // 1.5 px wide.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case MenuIcon::bookmark:
        p.drawPolygon(QPolygonF({{6, 3}, {18, 3}, {18, 21}, {12, 16}, {6, 21}}));
        break;
    case MenuIcon::folders:
        p.drawPolygon(QPolygonF({{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}}));
        p.drawLine(QPointF(3, 11), QPointF(21, 11));
        break;
    case MenuIcon::settings:
        p.drawEllipse(QPointF(12, 12), 3, 3);
        // Eight teeth, 45 degrees apart, reach from radius 6 to 8.5; the ring of radius 6 drawn
        // after them joins their inner ends.
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(12, 12);
            p.rotate(i * 45);
            p.drawLine(QPointF(0, 6), QPointF(0, 8.5));
            p.restore();
        }
        p.drawEllipse(QPointF(12, 12), 6, 6);
        break;
    case MenuIcon::signOut:
        p.drawPolyline(QPolygonF({{13, 4}, {5, 4}, {5, 20}, {13, 20}}));
        p.drawLine(QPointF(10, 12), QPointF(21, 12));
        p.drawPolyline(QPolygonF({{17, 8}, {21, 12}, {17, 16}}));
        break;
    case MenuIcon::shield: {
        QPainterPath shield;
        shield.moveTo(12, 3);
        shield.lineTo(19.5, 6);
        shield.lineTo(19.5, 11.5);
        shield.cubicTo(19.5, 16, 16.4, 19.4, 12, 21);
        shield.cubicTo(7.6, 19.4, 4.5, 16, 4.5, 11.5);
        shield.lineTo(4.5, 6);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawPolyline(QPolygonF({{9, 12}, {11.2, 14.2}, {15.2, 10}}));
        break;
    }
    case MenuIcon::qrCode:
        // Three finder squares and a few modules, as a QR code reads at a glance.
        for (const QPointF corner : {QPointF(4, 4), QPointF(14, 4), QPointF(4, 14)}) {
            // Each corner square is 6 wide with a filled core of 2 in its middle: the one at (4,
            // 4) has its core at (6, 6).
            p.drawRoundedRect(QRectF(corner, QSizeF(6, 6)), 1, 1);
            p.fillRect(QRectF(corner + QPointF(2, 2), QSizeF(2, 2)), ink);
        }
        for (const QPointF module :
             {QPointF(14, 14), QPointF(18, 14), QPointF(16, 16), QPointF(14, 18), QPointF(18, 18)})
            p.fillRect(QRectF(module, QSizeF(2, 2)), ink);
        break;
    // The icons from the shared set have returned before the switch, so they do not get here.
    default:
        break;
    }
    p.restore();
}

QIcon menuIcon(MenuIcon icon, const QColor &ink)
{
    // 40 device pixels at a ratio of 2 make a 20 px icon that stays sharp on a double-density
    // screen. The painter works in the 20 px units, hence the box below. The fill is needed
    // because a new pixmap's content is undefined.
    QPixmap picture(40, 40);
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    paintMenuIcon(painter, icon, QRectF(0, 0, 20, 20), ink);
    return QIcon(picture);
}

// The sign-out row: icon and words in the danger colour.
class DangerRow : public QWidget {
public:
    // The row draws itself and runs onClick on a click; it triggers no menu action by itself, so
    // the callback has to do that.
    DangerRow(const QString &text, std::function<void()> onClick, QWidget *parent = nullptr)
        : QWidget(parent), _text(text), _onClick(std::move(onClick))
    {
        setFixedHeight(38);
        setMinimumWidth(200);
        setCursor(Qt::PointingHandCursor);
        setMouseTracking(true);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        if (underMouse())
            p.fillRect(rect(), rgba(palette.panelHigh));
        const QColor ink = rgba(palette.danger);
        paintMenuIcon(p, MenuIcon::signOut, QRectF(16, (height() - 20) / 2.0, 20, 20), ink);
        QFont font = this->font();
        font.setPixelSize(15);
        p.setFont(font);
        p.setPen(ink);
        // The words start at 48, after the 16 px margin, the icon of 20 and a gap of 12; the 60
        // taken off the width leaves 12 px free on the right.
        p.drawText(QRectF(16 + 20 + 12, 0, width() - 60, height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
    }
    // The hover background is read from underMouse() while painting, so entering and leaving only
    // need to ask for a repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A press dragged off the row and released outside does nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onClick)
            _onClick();
    }

private:
    QString _text;
    std::function<void()> _onClick;
};

// The error text of a failed update start.
QString updateErrorMessage(std::exception_ptr failure)
{
    // An exception_ptr can only be told apart by throwing it again. ApiException is caught first
    // so that its own message is used even if it is also a std::exception; whatever fits neither
    // falls through to the general text below.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &error) {
        return error.message;
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return doz::tr("Không mở được bộ cài");
}

} // namespace

// ------------------------------------------------------------------------------------- app bar

SectionAppBar::SectionAppBar(QWidget *leading, QList<QWidget *> actions, AppState &state, const QString &title,
                             QWidget *parent)
    : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("section-app-bar"));
    setFixedHeight(56);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    // Without a leading widget the title starts right at the bar's margin, with no gap before it.
    if (leading) {
        row->addWidget(leading);
        row->addSpacing(6);
    }
    _title = pageLabel(title, {.type = {20, QFont::ExtraBold}}, this);
    _title->setObjectName(QStringLiteral("section-title"));
    row->addWidget(_title);
    row->addSpacing(10);

    // The pill has to exist before its label, which takes it as parent; the label is then handed
    // back through the text field, and from there on fit() can measure and hide it.
    auto *pill = new Pill(this);
    _pill = pill;
    _pillText = pageLabel(doz::tr("Đang kết nối lại…"), {.type = {11, QFont::DemiBold}, .role = &DozPalette::amberText},
                          _pill);
    pill->text = _pillText;
    _pillText->setObjectName(QStringLiteral("connecting-text"));
    static_cast<QHBoxLayout *>(_pill->layout())->addWidget(_pillText, 1);
    _pill->setAccessibleName(doz::tr("Đang kết nối lại…"));
    // The pill takes the room beside the title up to its whole text; the text shows whole or,
    // where the bar is too narrow for it, not at all, leaving the dot.
    _pill->setMinimumWidth(8 + 6 + 9);
    _pill->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The stretch of 1 lets the pill grow into the free room, while the maximum set by fit() stops
    // it at its whole width.
    row->addWidget(_pill, 1, Qt::AlignVCenter);
    // The spacer takes what the capped pill leaves, and the whole room while the pill is hidden,
    // so the actions keep to the right edge.
    row->addStretch(0);
    for (QWidget *action : std::as_const(actions))
        row->addWidget(action);

    connect(&_state.origins().reconnecting, &ValueSignal::changed, this, &SectionAppBar::followReconnecting);
    // The signal only tells of later changes, so the present value is applied once by hand.
    followReconnecting();
}

// The pill's words are looked up again along with the title, so a call after a change of language
// renews both. Their width may differ then, hence the new fit.
void SectionAppBar::setTitle(const QString &title)
{
    _title->setText(title);
    _pillText->setText(doz::tr("Đang kết nối lại…"));
    fitPill();
}

void SectionAppBar::followReconnecting()
{
    _pill->setVisible(_state.origins().reconnecting.value());
    fitPill();
}

void SectionAppBar::fitPill()
{
    // The cast holds because the constructor puts nothing but a Pill into this member.
    static_cast<Pill *>(_pill)->fit();
}

SectionAppBar *sectionAppBar(QWidget *leading, QList<QWidget *> actions, AppState &state, const QString &title)
{
    // The bar has no parent yet: the caller must place it in a widget or delete it.
    return new SectionAppBar(leading, std::move(actions), state, title);
}

// -------------------------------------------------------------------------------- account menu

AccountMenu::AccountMenu(AppState &state, MenuController *controller, MenuGuard *guard, const HomeParts &parts,
                         QWidget *parent)
    : QAbstractButton(parent), _state(state), _parts(parts), _controller(controller), _guard(guard)
{
    setObjectName(QStringLiteral("account-menu"));
    setCursor(Qt::PointingHandCursor);
    // A virtual call in a constructor reaches this class's own sizeHint(), not one of a derived
    // class.
    setFixedSize(sizeHint());
    setToolTip(doz::tr("Tài khoản"));
    followAccount();
    // Without a controller the button still shows the account's picture, but a click does nothing.
    if (_controller) {
        if (_guard)
            _guard->anchor(_controller, this, QPoint(0, 4));
        else
            _controller->attach(this, QPoint(0, 4));
        // The tooltip is emptied while the menu is open, so that it cannot pop up over the menu,
        // and comes back when the menu closes.
        connect(_controller, &MenuController::opened, this, [this] { setToolTip({}); });
        connect(_controller, &MenuController::closed, this, [this] { setToolTip(doz::tr("Tài khoản")); });
    }
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_controller)
            return;
        // Filling clears the menu, so it must not happen while one is open: the click then leaves
        // the shown entries alone and goes on to the toggle or close below.
        if (!_controller->isOpen() && !(_guard && _guard->menuOpen()))
            fill();
        if (_guard)
            _guard->toggle(_controller);
        else if (_controller->isOpen())
            _controller->close();
        else
            _controller->open();
    });
    connect(&_state, &AppState::userChanged, this, &AccountMenu::followAccount);
}

QSize AccountMenu::sizeHint() const
{
    // The picture of 34 with 4 px around it for the hover disc; followAccount() places the picture
    // at (4, 4) to match.
    return {34 + 8, 34 + 8};
}

void AccountMenu::followAccount()
{
    const std::optional<Account> &user = _state.user();
    const qint64 id = user ? user->id : 0;
    const QString avatar = user ? user->avatar : QString();
    // A change of the account that touches neither id nor picture keeps the present avatar. The
    // first call builds one even when nobody is signed in, as there is no avatar yet.
    if (_avatar && id == _shownId && avatar == _shownAvatar)
        return;
    _shownId = id;
    _shownAvatar = avatar;
    delete _avatar;
    _avatar = new AccountAvatar(user, 34, this);
    // Lets the mouse through to the button, which would otherwise miss clicks on its own picture.
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    _avatar->move(4, 4);
    // A child made after its parent is on screen stays hidden until it is shown.
    _avatar->show();
}

void AccountMenu::paintEvent(QPaintEvent *)
{
    // Only the disc behind the picture is painted here, under the mouse or with keyboard focus;
    // the picture is a child widget and paints itself on top.
    if (!underMouse() && !hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(DozPalette::of(this).panelHigh));
    p.drawEllipse(QRectF(rect()));
}

// Rebuilds the whole menu from the present state. Clearing deletes the actions the menu owns, and
// their connections with them, so no pointer to an entry may be kept from one filling to the next.
// The colours are written into the style sheet as text, so a change of theme reaches the menu at
// the next filling.
void AccountMenu::fill()
{
    if (!_controller)
        return;
    QMenu *menu = _controller->menu();
    menu->clear();
    const DozPalette &palette = DozPalette::of(this);
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 16px;"
                                       " padding: 8px 0; color: %3; }"
                                       // Icon and words stand where the header's avatar and the
                                       // sign-out row put theirs: 16 px in, the words 12 px after.
                                       " QMenu::item { padding: 8px 16px 8px 28px; }"
                                       " QMenu::icon { left: 16px; }"
                                       " QMenu::item:selected { background: %4; }"
                                       " QMenu::separator { height: 1px; background: %2; margin: 4px 0; }")
                            .arg(rgba(palette.panel).name(QColor::HexArgb), rgba(palette.line).name(QColor::HexArgb),
                                 rgba(palette.text).name(QColor::HexArgb),
                                 rgba(palette.panelHigh).name(QColor::HexArgb)));

    // The header: avatar, name, "@" + username and the copyable id.
    const std::optional<Account> &user = _state.user();
    // Made without a parent: the card goes into the hit region below, and the header action takes
    // ownership of that region.
    auto *card = new QWidget;
    card->setFixedWidth(248);
    auto *cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(16, 8, 16, 12);
    cardRow->setSpacing(12);
    // The picture is edited in the settings.
    cardRow->addWidget(new AccountAvatar(user, 44, card), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel *name = pageLabel(user ? user->name : QString(), {.type = {15, QFont::Bold}}, card);
    name->setObjectName(QStringLiteral("account-menu-name"));
    texts->addWidget(name);
    QLabel *username = pageLabel(QStringLiteral("@") + (user ? user->username : QString()),
                                 {.type = TypeScale::detail, .role = &DozPalette::muted}, card);
    username->setObjectName(QStringLiteral("account-menu-username"));
    texts->addWidget(username);
    texts->addWidget(new CopyableId(user ? user->id : 0, card), 0, Qt::AlignLeft);
    cardRow->addLayout(texts, 1);
    auto *header = new QWidgetAction(menu);
    header->setObjectName(QStringLiteral("account-menu-header"));
    header->setDefaultWidget(new CopyableIdHitRegion(card));
    menu->addAction(header);
    menu->addSeparator();

    // The entries capture this plain pointer, so work that outlasts the button does not have to
    // read the button's member. The state itself must outlive that work.
    AppState *state = &_state;
    const QColor ink = rgba(palette.text);
    // The key becomes the action's object name; the loop at the end of this method picks the
    // entries by its "menu-" prefix.
    const auto item = [menu, ink](const QString &key, MenuIcon icon, const QString &text) {
        QAction *action = menu->addAction(menuIcon(icon, ink), text);
        action->setObjectName(key);
        return action;
    };
    // The entry appears only if there is a saved chat. The chat is copied, so a click opens the
    // one known when the menu was filled.
    if (const std::optional<BotInfo> saved = _state.chatList().savedChat()) {
        const BotInfo chat = *saved;
        connect(item(QStringLiteral("menu-saved"), MenuIcon::bookmark, doz::tr("Tin nhắn lưu trữ")),
                &QAction::triggered, this, [this, chat] { emit openChat(chat); });
    }
    // Entries whose screens are not in the application are left out.
    if (const GroupCreatePart *groupCreate = _parts.groupCreate) {
        connect(item(QStringLiteral("menu-new-group"), MenuIcon::groupAdd, doz::tr("Tạo nhóm")), &QAction::triggered,
                this, [this, state, groupCreate] {
                    // The coroutine lambda captures nothing and takes all it needs as parameters.
                    // Captures would live in the lambda object, which is gone at the end of this
                    // statement, while parameters are copied into the coroutine's frame and last
                    // through the wait.
                    detach(
                        [](QPointer<AccountMenu> self, AppState *s, const GroupCreatePart *form) -> QCoro::Task<> {
                            // Shared between the form's callback, which stores the new group, and
                            // the coroutine, which reads it after the panel has closed.
                            auto made = std::make_shared<std::optional<BotInfo>>();
                            auto shown = showPanel(self, [s, made, form](bool inPanel) {
                                return form->groupCreateScreen(*s, inPanel,
                                                               [made](const BotInfo &group) { *made = group; });
                            });
                            co_await shown;
                            // Nothing is opened when the panel was closed without making a group,
                            // or when the button was deleted during the wait.
                            if (*made && self)
                                emit self->openChat(**made);
                        }(this, state, groupCreate),
                        "account menu new group");
                });
    }
    connect(item(QStringLiteral("menu-folders"), MenuIcon::folders, doz::tr("Thư mục chat")), &QAction::triggered, this,
            [this, state] { detach(openFoldersPage(this, *state), "account menu folders"); });
    connect(item(QStringLiteral("menu-mybots"), MenuIcon::robot, doz::tr("Bot của tôi")), &QAction::triggered, this,
            [this, state] {
                detach(
                    [](QWidget *context, AppState *s) -> QCoro::Task<> {
                        // The context is used only before the wait, so a plain pointer is enough
                        // here.
                        auto shown = showPanel(context, [s](bool inPanel) { return new MyBotsScreen(*s, inPanel); });
                        co_await shown;
                    }(this, state),
                    "account menu my bots");
            });
    connect(item(QStringLiteral("menu-settings"), MenuIcon::settings, doz::tr("Cài đặt")), &QAction::triggered, this,
            [state] { state->home().requestSettings(); });
    // The entries from other parts land after the settings and before the line above the sign-out.
    for (const AccountMenuEntry *entry : _parts.accountMenu)
        entry->addTo(*menu, _state, this);
    menu->addSeparator();
    auto *out = new QWidgetAction(menu);
    out->setObjectName(QStringLiteral("menu-signout"));
    out->setText(doz::tr("Đăng xuất"));
    QPointer<MenuController> controller = _controller;
    // The row handles its own clicks, so it has to close the menu and trigger the action itself.
    // The menu is told to close before the question about signing out is asked.
    out->setDefaultWidget(new DangerRow(doz::tr("Đăng xuất"), [out, controller] {
        if (controller)
            controller->close();
        out->trigger();
    }));
    menu->addAction(out);
    connect(out, &QAction::triggered, this, [this] { detach(signOut(), "account menu sign out"); });
    // Sets 15 px on the entries named with the prefix. The header's name starts with
    // "account-menu" and separators have no name, so both are skipped; an entry added by another
    // part gets the size only if its name fits.
    for (QAction *action : menu->actions()) {
        if (!action->objectName().startsWith(QStringLiteral("menu-")))
            continue;
        QFont font = action->font();
        font.setPixelSize(15);
        action->setFont(font);
    }
}

// The state is taken into a local before the question is asked, because the button may be gone
// when the answer comes; nothing after the wait touches this object. The strings and options are
// locals of the coroutine, so they last as long as the question is open. Any answer but yes leaves
// the session as it is.
QCoro::Task<> AccountMenu::signOut()
{
    AppState *state = &_state;
    const QString title = doz::tr("Đăng xuất");
    const QString message = doz::tr("Anh/chị sẽ cần đăng nhập lại trên thiết bị này.");
    const QString confirm = doz::tr("Đăng xuất");
    ConfirmOptions options;
    options.danger = true;
    const bool sure = co_await confirmInApp(this, title, message, confirm, options);
    if (sure)
        co_await state->session().signOut();
}

// The base needs its controller at construction, so it is made in the base's argument list and,
// where there is a guard, passed through the guard's watch(). At that point this object is not yet
// a QObject that could be its parent, so it first belongs to the outer parent.
OwnAccountMenu::OwnAccountMenu(AppState &state, MenuGuard *guard, const HomeParts &parts, QWidget *parent)
    : AccountMenu(state, guard ? guard->watch(new MenuController(parent)) : new MenuController(parent), guard, parts,
                  parent),
      _ownGuard(guard), _own(controller())
{
    // From here on the controller is deleted together with this button.
    _own->setParent(this);
}

// The controller is a child and is deleted only after this body has run, so the guard is told to
// forget it while the pointer is still valid.
OwnAccountMenu::~OwnAccountMenu()
{
    if (_ownGuard)
        _ownGuard->forget(_own);
}

// ---------------------------------------------------------------------------------- update bar

UpdateBar::UpdateBar(MenuGuard *guard, AppState *state, QWidget *parent)
    : QAbstractButton(parent), _guard(guard), _state(state)
{
    setObjectName(QStringLiteral("update-app"));
    // The pill of 48 with 6 px above and 12 below it, 66 in all; refresh() and paintEvent() count
    // on the same numbers.
    setFixedHeight(48 + 6 + 12);
    _text = pageLabel({}, {.type = {15, QFont::Bold}, .role = &DozPalette::onTeal}, this);
    _text->setObjectName(QStringLiteral("update-app-label"));
    _text->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::clicked, this, [this] { _update(); });
    refresh();
}

QSize UpdateBar::sizeHint() const
{
    return {240, 48 + 6 + 12};
}

void UpdateBar::setUpdate(const SelfUpdate &update)
{
    // An equal value changes nothing on screen, so repeated reports cost no layout or repaint.
    if (update == _info)
        return;
    _info = update;
    refresh();
}

// The cases are tried in order: a running download first, then a busy start, then what a tap would
// do. The progress is read only in the first case, so downloading() must hold only when there is
// one.
QString UpdateBar::_label() const
{
    const QString version = _info.latestVersion;
    if (downloading()) {
        // A progress of 0.426 gives 42.6 and shows as 43%.
        const double percent = std::round(*_info.progress * 100); // halves away from zero
        return doz::trf("Đang tải bản {v}… {p}%",
                        {{QStringLiteral("v"), version}, {QStringLiteral("p"), QString::number(qint64(percent))}});
    }
    // Without a package file the tap leads to the download page, so the words speak of downloading
    // and not of an installer.
    const bool installer = !_info.updateFile.isEmpty();
    if (busy()) {
        if (!installer)
            return doz::tr("Đang mở trang tải…");
        // Here the downloaded package opens in the system's own installer, which finishes the job.
        if (_info.installing)
            return doz::tr("Đang mở gói vừa tải trong trình cài đặt của hệ thống…");
        return doz::tr("Đang mở bộ cài…");
    }
    if (!installer)
        return doz::tr("Tải bản DOZ Chat mới");
    // Offers a retry only when the failure belongs to the version now on offer; one of an older
    // version gets the usual words. The check for empty keeps two empty texts from counting as a
    // match.
    if (!_info.failedUpdate.isEmpty() && _info.failedUpdate == version)
        return doz::tr("Cập nhật chưa xong · Thử lại");
    return doz::trf("Mở bộ cài {v}", {{QStringLiteral("v"), version}});
}

void UpdateBar::refresh()
{
    _text->setText(_label());
    // The natural width is needed below, so the label is sized to its new words before it is
    // placed.
    _text->adjustSize();
    setCursor(inactive() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    followPaletteRole(_text, downloading() ? &DozPalette::text : &DozPalette::onTeal);
    const QRect pillRect(12, 6, width() - 24, 48);
    const int markRoom = 20 + 10;
    const int textWidth = std::min(_text->width(), pillRect.width() - markRoom - 24);
    // Centres mark and words as one group. In a bar 240 wide the pill has 216: with words of 100
    // the group of 130 leaves 43 on each side, so the words start at 12 + 43 + 30 = 85. Words
    // wider than 162 are held to that width, and in a very narrow bar the width stops at 0.
    const int left = pillRect.left() + (pillRect.width() - markRoom - textWidth) / 2 + markRoom;
    _text->setGeometry(left, pillRect.top() + (48 - _text->height()) / 2, std::max(0, textWidth), _text->height());
    update();
}

void UpdateBar::_update()
{
    // One start at a time: further taps are dropped until run() clears the flag, and also while a
    // download or an installation is going on.
    if (_starting || _info.installing || downloading())
        return;
    if (_guard && _guard->menuOpen()) {
        _guard->closeAll(); // a tap that only closes a menu does nothing else
        return;
    }
    // Set before anything is scheduled, so a second tap in the meantime finds it.
    _starting = true;
    refresh();
    // The busy label first reaches the screen: the end of this frame, then one more turn.
    QPointer<UpdateBar> self(this);
    // Starting at once could hold up the thread before the new label is painted. The guarded
    // pointer covers both delays, as the bar may be deleted in either.
    FrameClock::instance().afterFrame(this, [self] {
        QTimer::singleShot(0, self, [self] {
            if (self)
                detach(self->run(), "update bar");
        });
    });
}

QCoro::Task<> UpdateBar::run()
{
    QPointer<UpdateBar> self(this);
    std::exception_ptr failure;
    try {
        // Where no update can be applied the coroutine goes straight to the end, which frees the
        // bar for another tap.
        if (_state && _state->home().canApplyUpdate())
            co_await _state->home().applyUpdate();
    } catch (...) {
        // Kept for later, because the toast needs the bar and the bar has to be checked first.
        failure = std::current_exception();
    }
    // The bar may have been deleted during the wait; from here on its members are used again.
    if (!self)
        co_return;
    if (failure) {
        toast(this, doz::trf("Không cập nhật được: {error}", {{QStringLiteral("error"), updateErrorMessage(failure)}}),
              ToastKind::refusal);
    }
    // Reached after success and failure alike, otherwise one failed start would leave the bar
    // refusing taps.
    _starting = false;
    refresh();
}

void UpdateBar::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    // The place of the words depends on the bar's width, so it is worked out again at each resize.
    refresh();
}

void UpdateBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF pill(12, 6, width() - 24, 48);
    if (downloading()) {
        p.setPen(QPen(rgba(palette.line), 1));
        p.setBrush(rgba(palette.panel));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.teal));
    }
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), 24, 24);
    if (downloading()) {
        // The progress line along the bottom edge, inside the rounded shape.
        p.save();
        QPainterPath clip;
        clip.addRoundedRect(pill, 24, 24);
        // Without the clip the square ends of the progress line would stick out of the pill's
        // round corners.
        p.setClipPath(clip);
        // The line is 3 px high and grows from the left: half done on a pill of 216 fills 108.
        // Clamping keeps a value outside 0 to 1 within the pill.
        p.fillRect(QRectF(pill.left(), pill.bottom() - 3, pill.width() * std::clamp(*_info.progress, 0.0, 1.0), 3),
                   rgba(palette.teal));
        p.restore();
    }
    const QColor ink = rgba(downloading() ? palette.text : palette.onTeal);
    // The mark follows the label's place as refresh() left it and ends 11 px before the words.
    const QRectF mark(_text->x() - 10 - 19, pill.center().y() - 9.5, 18, 18);
    if (inactive()) {
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Three quarters of a ring, from twelve o'clock clockwise to nine.
        p.drawArc(mark.adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
    } else {
        // The system-update mark: a tray with an arrow down into it.
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        const QPointF c = mark.center();
        p.drawLine(c + QPointF(0, -7), c + QPointF(0, 3));
        p.drawPolyline(QPolygonF({c + QPointF(-4, -1), c + QPointF(0, 3), c + QPointF(4, -1)}));
        p.drawPolyline(QPolygonF({c + QPointF(-8, 2), c + QPointF(-8, 7), c + QPointF(8, 7), c + QPointF(8, 2)}));
    }
}

} // namespace doz
