/*
 * Builds one bot's card and turns mouse and keyboard input on it into calls on the screen. The
 * card is thrown away and made again by _build whenever the bot or the fit changes, while the row
 * itself keeps the menu controllers, the copied mark and the press state across rebuilds. Taps,
 * keys and the long press go through the screen's _unlessMenu, and menu entries call the screen or
 * the row directly. Callbacks capture copies of the bot and guarded pointers, as the row or the
 * screen may be gone when they run.
 */
#include "bots/ui/bot_row.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/editable_avatar.h"
#include "base/detach.h"
#include "bots/ui/bot_look.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/copy_chip.h"
#include "widgets/focus_keeper.h"

#include <QAbstractButton>
#include <QAction>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

namespace doz {

namespace {

// The id does double duty: it picks the call made when the action is chosen, and with "-" and the
// username it forms the object name, such as "rename-" followed by the username.
struct RowAction {
    QString id;
    QString label;
    QString icon;
    bool danger;
};

// Both the inline buttons and the actions menu are made from this list, so their order and labels
// agree. The handlers test for "rename" and "rotate" and send any other id to the delete call, so
// a new action needs its own branch in both handlers before it is listed here.
QList<RowAction> rowActions()
{
    return {{QStringLiteral("rename"), doz::tr("Đổi tên"), QStringLiteral("edit"), false},
            {QStringLiteral("rotate"), doz::tr("Đổi token"), QStringLiteral("key"), false},
            {QStringLiteral("delete"), doz::tr("Xoá bot"), QStringLiteral("delete"), true}};
}

QIcon rowIcon(const QString &name, const QColor &colour)
{
    QPixmap picture(40, 40);
    // A new pixmap holds undefined pixels, so it is cleared before the icon is painted on it.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    paintBotIcon(p, name, QRectF(0, 0, 40, 40), colour);
    return QIcon(picture);
}

// A 48 px round icon button in one colour.
class RowIconButton : public QAbstractButton {
public:
    RowIconButton(const QString &key, const QString &icon, const QString &tip, const QColor &colour, QWidget *parent)
        : QAbstractButton(parent), _icon(icon), _colour(colour)
    {
        setObjectName(key);
        setToolTip(tip);
        setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(48, 48);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover disc is the button's own colour at a tenth of its strength, inset 4 px on each
        // side, which makes it 40 px wide in the 48 px button. It is painted first so that the
        // icon lies on top.
        if (underMouse()) {
            QColor ink = _colour;
            ink.setAlphaF(0.10);
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(QRectF(rect()).adjusted(4, 4, -4, -4));
        }
        // Centred by hand: 14 + 20 + 14 fills the fixed 48 px, so a new button size needs new
        // offsets here.
        paintBotIcon(p, _icon, QRectF(14, 14, 20, 20), _colour);
    }

private:
    QString _icon;
    QColor _colour;
};

} // namespace

// The screen must not be null here, since its guard is read at once; later uses test the guarded
// pointer instead. The outer layout has to exist before _build runs, because _build puts the card
// into it.
BotRow::BotRow(MyBotsScreen *screen, BotInfo bot, BotFit fit, QWidget *parent)
    : QWidget(parent), _screen(screen), _guard(screen->guard()), _bot(std::move(bot)), _fit(fit)
{
    setObjectName(QStringLiteral("bot-row-") + _bot.username);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setContextMenuPolicy(Qt::PreventContextMenu); // the press handlers open the menu
    setAccessibleName(_bot.name());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _build();
}

BotRow::~BotRow()
{
    // The screen's guard may go first when the whole screen goes.
    if (_guard) {
        if (_menu)
            _guard->forget(_menu);
        if (_actionsMenu)
            _guard->forget(_actionsMenu);
    }
}

// An unchanged bot and fit return early, so a list refresh that brings nothing new costs no
// rebuild and leaves the controls alone. The object name carries the username and is therefore set
// again. This overload hides QWidget::update, which is why repaints in this class name the base
// class.
void BotRow::update(const BotInfo &bot, BotFit fit)
{
    if (bot == _bot && fit == _fit)
        return;
    _bot = bot;
    _fit = fit;
    setObjectName(QStringLiteral("bot-row-") + _bot.username);
    _build();
}

// Makes the whole card from _bot and _fit. It runs from the constructor and again on each real
// change, so what must outlast a rebuild lives in the row's fields, and the controls are connected
// afresh each time.
void BotRow::_build()
{
    if (_content) {
        // A rebuilt card (a rename) keeps the focus that one of its old controls held.
        if (holdsFocus(_content))
            setFocus(Qt::OtherFocusReason);
        // The old card leaves the layout and the widget tree at once, so lookups by object name
        // find the new controls alone. Its deletion waits for the event loop, because the rebuild
        // may have been started from a signal of a control inside it.
        layout()->removeWidget(_content);
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    const DozPalette &palette = DozPalette::of(this);
    const QString u = _bot.username;
    _content = new QWidget(this);
    auto *row = new QHBoxLayout(_content);
    row->setContentsMargins(10, 8, 10, 10);
    row->setSpacing(12);
    if (_fit.avatarShown) {
        auto *avatar = new EditableAvatar(_bot.id, _bot.name(), _bot.avatar, 40, false, _content);
        avatar->setObjectName(QStringLiteral("avatar-") + u);
        // The handler keeps the bot as it was when this card was built; a changed bot brings a new
        // card with new handlers.
        const BotInfo bot = _bot;
        connect(avatar, &QAbstractButton::clicked, this, [this, bot] {
            if (_screen)
                _screen->_unlessMenu([screen = _screen, bot] { screen->_avatar(bot); });
        });
        row->addWidget(avatar, 0, Qt::AlignTop);
    }
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *first = new QHBoxLayout;
    first->setSpacing(0);
    auto *name = new QLabel(_bot.name(), _content);
    name->setObjectName(QStringLiteral("bot-name-") + u);
    name->setTextFormat(Qt::PlainText);
    name->setFont(botFont(name->font(), 16, QFont::DemiBold));
    name->setMinimumWidth(10);
    // The ignored width hint lets a long name give way instead of widening the row. With its
    // stretch of 1 the label takes what the action buttons leave over.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette nameInk = name->palette();
    nameInk.setColor(QPalette::WindowText, QColor::fromRgba(palette.text));
    name->setPalette(nameInk);
    first->addWidget(name, 1);
    const QList<RowAction> actions = rowActions();
    if (_fit.actionsInMenu) {
        auto *more = new RowIconButton(QStringLiteral("actions-") + u, QStringLiteral("more"), doz::tr("Tuỳ chọn"),
                                       QColor::fromRgba(palette.muted), _content);
        // The controller is made on the first build that needs it and then reused. A rebuild
        // replaces just the button, so the menu is anchored to the new one and filled again for
        // the current bot.
        if (!_actionsMenu && _screen) {
            _actionsMenu = _screen->guard()->watch(new MenuController(this));
        }
        if (_actionsMenu && _screen) {
            _screen->guard()->anchor(_actionsMenu, more);
            _fillActions();
            connect(more, &QAbstractButton::clicked, this, [this] {
                if (_screen && _actionsMenu)
                    _screen->guard()->toggle(_actionsMenu);
            });
        }
        first->addWidget(more);
    } else {
        for (const RowAction &action : actions) {
            const QColor colour = QColor::fromRgba(action.danger ? palette.rose : palette.text);
            auto *button = new RowIconButton(action.id + QStringLiteral("-") + u, action.icon, action.label, colour,
                                             _content);
            const QString id = action.id;
            const BotInfo bot = _bot;
            connect(button, &QAbstractButton::clicked, this, [this, id, bot] {
                if (!_screen)
                    return;
                // The inner function holds no pointer to the row, just the screen, the id and the
                // bot, so the action can go ahead even if the row is removed in the meantime.
                QPointer<MyBotsScreen> screen = _screen;
                _screen->_unlessMenu([screen, id, bot] {
                    if (!screen)
                        return;
                    if (id == QLatin1String("rename"))
                        detach(screen->_rename(bot), "rename bot");
                    else if (id == QLatin1String("rotate"))
                        detach(screen->_rotate(bot), "rotate token");
                    else
                        detach(screen->_delete(bot), "delete bot");
                });
            });
            first->addWidget(button);
        }
    }
    column->addLayout(first);

    // On a rebuild both chip fields still point into the old card until these assignments, so
    // nothing earlier in the method may use them. The chips start with an empty look, and
    // _applyChips, which needs both to exist, gives them their text and any copied mark still
    // running.
    _usernameChip = new CopyChipView({}, _content);
    _usernameChip->setObjectName(QStringLiteral("copy-username-") + u);
    _idChip = new CopyChipView({}, _content);
    _idChip->setObjectName(QStringLiteral("copy-id-") + u);
    _applyChips();
    connect(_usernameChip, &CopyChipView::tapped, this, [this] {
        if (_screen)
            _screen->_unlessMenu([self = QPointer<BotRow>(this)] {
                if (self)
                    self->_copyUsername();
            });
    });
    connect(_idChip, &CopyChipView::tapped, this, [this] {
        if (_screen)
            _screen->_unlessMenu([self = QPointer<BotRow>(this)] {
                if (self)
                    self->_copyId();
            });
    });
    if (_fit.chipsStacked) {
        auto *chips = new QVBoxLayout;
        chips->setSpacing(2);
        chips->addWidget(_usernameChip, 0, Qt::AlignLeft);
        chips->addWidget(_idChip, 0, Qt::AlignLeft);
        column->addLayout(chips);
    } else {
        auto *chips = new QHBoxLayout;
        chips->setSpacing(6);
        _usernameChip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); // may shrink
        chips->addWidget(_usernameChip, 0);
        chips->addWidget(_idChip, 0);
        // The stretch takes the spare width, which keeps the two chips together at the left.
        chips->addStretch(1);
        column->addLayout(chips);
    }
    row->addLayout(column, 1);
    layout()->addWidget(_content);
    _content->show();

    // The context menu, made once and filled for the bot shown.
    if (!_menu && _screen)
        _menu = _screen->guard()->watch(new MenuController(this));
    if (_menu && _screen) {
        _screen->guard()->anchor(_menu, this);
        QMenu *menu = _menu->menu();
        // Clearing drops the entries of the previous build along with their connections; without
        // it each rename would add another four entries, the old ones still bound to the old bot.
        menu->clear();
        const QColor ink = QColor::fromRgba(palette.text);
        const BotInfo bot = _bot;
        QPointer<MyBotsScreen> screen = _screen;
        QPointer<BotRow> self(this);
        // Capturing by reference is fine because the helper is used within this block alone. The
        // function it is given outlives the block, so the entries below capture their values by
        // copy.
        const auto add = [&](const QString &key, const QString &icon, const QString &label, std::function<void()> run) {
            QAction *action = menu->addAction(rowIcon(icon, ink), label);
            action->setObjectName(key);
            connect(action, &QAction::triggered, this, std::move(run));
        };
        add(QStringLiteral("bot-menu-open"), QStringLiteral("chat"), doz::tr("Mở trò chuyện"), [screen, bot] {
            if (screen)
                screen->_openChat(bot);
        });
        add(QStringLiteral("bot-menu-avatar"), QStringLiteral("camera"), doz::tr("Đổi ảnh đại diện"), [screen, bot] {
            if (screen)
                screen->_avatar(bot);
        });
        add(QStringLiteral("bot-menu-copy-username"), QStringLiteral("at"), doz::tr("Sao chép @username"), [self] {
            if (self)
                self->_copyUsername();
        });
        add(QStringLiteral("bot-menu-copy-id"), QStringLiteral("tag"), doz::tr("Sao chép ID"), [self] {
            if (self)
                self->_copyId();
        });
    }
}

// Refills the actions menu for the current bot. The caller must have made _actionsMenu already.
// The entries get the same object names as the inline buttons, and a card has one form or the
// other depending on the fit.
void BotRow::_fillActions()
{
    QMenu *menu = _actionsMenu->menu();
    menu->clear();
    const DozPalette &palette = DozPalette::of(this);
    const BotInfo bot = _bot;
    QPointer<MyBotsScreen> screen = _screen;
    for (const RowAction &action : rowActions()) {
        const QColor colour = QColor::fromRgba(action.danger ? palette.rose : palette.text);
        QAction *item = menu->addAction(rowIcon(action.icon, colour), action.label);
        item->setObjectName(action.id + QStringLiteral("-") + _bot.username);
        const QString id = action.id;
        connect(item, &QAction::triggered, this, [screen, id, bot] {
            if (!screen)
                return;
            if (id == QLatin1String("rename"))
                detach(screen->_rename(bot), "rename bot");
            else if (id == QLatin1String("rotate"))
                detach(screen->_rotate(bot), "rotate token");
            else
                detach(screen->_delete(bot), "delete bot");
        });
    }
}

// Writes both chips from _bot and _copied in one go. As _copied holds a single value, at most one
// chip is marked, and marking one clears the other.
void BotRow::_applyChips()
{
    const DozPalette &palette = DozPalette::of(this);
    const QString at = QStringLiteral("@") + _bot.username;
    const QString id = QString::number(_bot.id);
    CopyChipView::Look username;
    username.label = at;
    username.textColor = QColor::fromRgba(palette.tealText);
    username.tooltip = doz::trf("Sao chép @{u}", {{"u", _bot.username}});
    username.copiedLabel = doz::trf("Đã sao chép @{u}", {{"u", _bot.username}});
    username.copied = _copied == Copied::username;
    _usernameChip->setLook(username);
    CopyChipView::Look ident;
    ident.label = QStringLiteral("ID ") + id;
    ident.textColor = QColor::fromRgba(palette.muted);
    ident.tooltip = doz::trf("Sao chép ID {id}", {{"id", id}});
    ident.copiedLabel = doz::trf("Đã sao chép ID {id}", {{"id", id}});
    ident.copied = _copied == Copied::id;
    _idChip->setLook(ident);
}

// The given point counts from the row's top left, and taking off the height measures it from the
// bottom edge instead: a click at (50, 20) in a 90 px high row becomes (50, -70). Without a point
// the offset is zero.
void BotRow::_openMenu(std::optional<QPoint> at)
{
    if (!_menu || !_screen)
        return;
    _screen->guard()->anchor(_menu, this, at ? QPoint(at->x(), at->y() - height()) : QPoint());
    _screen->guard()->toggle(_menu);
    // After the next frame, the open menu's first item takes the focus.
    QPointer<BotRow> self(this);
    // The toggle may also have closed the menu, and the menu or row may change before the timer
    // fires, so everything is tested again before an entry is made active.
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->_menu || !self->_menu->isOpen())
            return;
        QMenu *menu = self->_menu->menu();
        if (!menu->actions().isEmpty())
            menu->setActiveAction(menu->actions().first());
    });
}

// Copies the text, then marks the chip for kCopiedMs. The texts are taken by value so that they
// live in the coroutine while it is suspended. If the copy fails, the marks stay as they were.
QCoro::Task<> BotRow::_copy(Copied kind, QString text, QString announcement)
{
    QPointer<BotRow> self(this);
    auto copying = copyAndAnnounce(this, text, announcement);
    const bool done = co_await std::move(copying);
    // The row may have been deleted during the wait, so no field is touched before this test.
    if (!done || !self)
        co_return;
    // The earlier countdown must not end the new mark. If the username is copied at 0 ms and the
    // id at 1000 ms, the old timer would clear the id's mark at 1600 ms; cancelled and started
    // anew, it runs until 2600 ms.
    _copiedTimer.cancel();
    _copied = kind;
    _applyChips();
    _copiedTimer.start(kCopiedMs, [self] {
        if (!self)
            return;
        self->_copied = Copied::none;
        self->_applyChips();
    });
}

void BotRow::_copyUsername()
{
    detach(_copy(Copied::username, QStringLiteral("@") + _bot.username,
                 doz::trf("Đã sao chép @{u}", {{"u", _bot.username}})),
           "copy bot username");
}

void BotRow::_copyId()
{
    const QString id = QString::number(_bot.id);
    detach(_copy(Copied::id, id, doz::trf("Đã sao chép ID {id}", {{"id", id}})), "copy bot id");
}

void BotRow::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(palette.line), 1));
    p.setBrush(QColor::fromRgba(_hovered ? palette.panelHigh : palette.panel));
    // The half pixel inset puts the 1 px outline on whole pixels and keeps it inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// Presses on the name or on empty parts of the card arrive here too, since plain child widgets
// pass them up to the row. A right click while a menu is open closes it and opens none. A left
// press starts the long press timer and leaves the choice between chat and menu to the timer and
// the release.
void BotRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        if (_screen && _screen->guard()->menuOpen()) {
            _screen->guard()->closeAll();
            return;
        }
        _openMenu(event->position().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    _pressed = true;
    _longPressed = false;
    _pressAt = event->position().toPoint();
    QPointer<BotRow> self(this);
    _longPress.start(kLongPressMs, [self] {
        // The release clears _pressed, so a timer that fires after it does nothing.
        if (!self || !self->_pressed)
            return;
        // Set before the menu is asked for, so that the release ending this press does not open
        // the chat as well.
        self->_longPressed = true;
        tapFeedback();
        if (self->_screen)
            self->_screen->_unlessMenu([self] {
                if (self)
                    self->_openMenu();
            });
    });
}

void BotRow::mouseMoveEvent(QMouseEvent *event)
{
    // The distance is the sum of both axes: 6 px across and 6 px down still count as a hold, 8 and
    // 5 do not. Moving away cancels just the long press; a release inside the row still opens the
    // chat.
    if (_pressed && (event->position().toPoint() - _pressAt).manhattanLength() > 12)
        _longPress.cancel();
    QWidget::mouseMoveEvent(event);
}

void BotRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    _pressed = false;
    _longPress.cancel();
    // A release outside the row gives the tap up, as does one that ends a long press.
    if (_longPressed || !rect().contains(event->position().toPoint()))
        return;
    if (_screen) {
        QPointer<MyBotsScreen> screen = _screen;
        const BotInfo bot = _bot;
        _screen->_unlessMenu([screen, bot] {
            if (screen)
                screen->_openChat(bot);
        });
    }
}

void BotRow::keyPressEvent(QKeyEvent *event)
{
    // F10 needs Shift and no other modifier.
    const bool menuKey = event->key() == Qt::Key_Menu
                         || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey) {
        event->accept();
        if (_screen)
            _screen->_unlessMenu([self = QPointer<BotRow>(this)] {
                if (self)
                    self->_openMenu();
            });
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        if (_screen)
            _screen->_unlessMenu([screen = _screen, bot = _bot] {
                if (screen)
                    screen->_openChat(bot);
            });
        return;
    }
    // Other keys go to the base class, so that they can travel on to the parent.
    QWidget::keyPressEvent(event);
}

void BotRow::enterEvent(QEnterEvent *)
{
    _hovered = true;
    // The base class is named because the row's own update(bot, fit) hides it. This call just asks
    // for a repaint with the other background.
    QWidget::update();
}

void BotRow::leaveEvent(QEvent *)
{
    _hovered = false;
    QWidget::update();
}

} // namespace doz
