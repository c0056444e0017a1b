/*
 * Shows a column with a settings button, the section tabs, a scrolled list of the current
 * section's folders and an edit button. rebuild() brings the whole column up to date from the
 * shared folder state, and keeps the widgets of folders that stay so that focus and running events
 * survive. The folder items handle the mouse and keyboard themselves and call back into the rail
 * to select, to show a tip for a shortened name or to drag. During a drag the folder list is
 * frozen; the drop saves the new order and a last rebuild catches up. Tips and the lifted face
 * live in the window, not in the rail.
 */
#include "home/ui/folder_rail.h"

#include "appearance/doz_palette.h"
#include "widgets/unread_badge.h"
#include "engine/clock.h"
#include "home/ui/home_seams.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/menu_guard.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace doz {

namespace {

constexpr int kFaceWidth = 68;
constexpr double kRadius = 12.0;

// The folder names' type: 11 px, weight 600, line height 1.2.
QFont nameFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

int nameLineHeight()
{
    // 11 * 1.2 is 13.2, rounded up to 14 so that the line is never shorter than the type asks for.
    return int(std::ceil(11 * 1.2));
}

// The folder's icon: its emoji when it has one, else a folder outline.
void paintFolderIcon(QPainter &painter, const ChatFolder &folder, const QRectF &box, const QColor &colour)
{
    if (!folder.emoji.isEmpty()) {
        QFont font = painter.font();
        font.setPixelSize(20);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(box, Qt::AlignCenter, folder.emoji);
        return;
    }
    const QRectF r(box.center().x() - 11, box.center().y() - 9, 22, 18);
    QPainterPath path;
    // The tab runs 8 px along the top, then slopes down 3 px to the body's upper edge. The drawn
    // shape therefore starts 3 px below the top of the 18 px box.
    path.moveTo(r.left(), r.top() + 3);
    path.lineTo(r.left() + 8, r.top() + 3);
    path.lineTo(r.left() + 10, r.top() + 6);
    path.lineTo(r.right(), r.top() + 6);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

// Three bars of the settings button, or the sliders of the edit button.
void paintBars(QPainter &painter, const QRectF &box, const QColor &colour, bool sliders)
{
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) {
        // The bars lie at a quarter, half and three quarters of the box: 6, 12 and 18 px down in a
        // box of 24 px.
        const double y = box.top() + box.height() * (0.25 + 0.25 * i);
        painter.drawLine(QPointF(box.left() + 3, y), QPointF(box.right() - 3, y));
        if (sliders) {
            const double x = box.left() + box.width() * (i == 1 ? 0.65 : 0.35);
            // The knob is filled with the rail's colour so that the bar does not show through it.
            // In a 24 px box the middle knob stands at x 15.6 and the outer two at 8.4.
            painter.setBrush(rgba(DozPalette::current().rail));
            painter.drawEllipse(QPointF(x, y), 2.5, 2.5);
        }
    }
}

// The face of a folder: icon, badge room and name, in the given look.
void paintFace(QPainter &painter, const QRectF &rect, const ChatFolder &folder, bool selected, bool lifted,
               const QFont &baseFont, const DozPalette &palette)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // Lifted wins over selected here and for the outline below, so a dragged face looks the same
    // whether or not its folder is the selected one.
    const QColor colour = lifted ? rgba(palette.text) : selected ? rgba(palette.tealText) : rgba(palette.muted);
    if (selected || lifted) {
        const QColor back = palette.isLight() ? rgba(palette.panel) : rgba(palette.panelHigh);
        painter.setPen(lifted ? QPen(rgba(palette.teal), 1.5) : Qt::NoPen);
        painter.setBrush(back);
        // The inset of 0.75 is half of the 1.5 px outline, which keeps the whole stroke inside
        // rect.
        painter.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), kRadius, kRadius);
    }
    const QRectF icon(rect.center().x() - 18, rect.top() + 8, 36, 30);
    paintFolderIcon(painter, folder, icon, colour);
    const QFont font = nameFont(baseFont);
    painter.setFont(font);
    painter.setPen(colour);
    // A margin of 2 px on each side leaves 64 px of a 68 px face for the name; longer names end in
    // an ellipsis.
    const QRectF line(rect.left() + 2, icon.bottom() + 4, rect.width() - 4, nameLineHeight());
    painter.drawText(line, Qt::AlignHCenter | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(folder.title, Qt::ElideRight, line.width()));
}

int faceHeight()
{
    // These are the steps paintFace takes from top to bottom: 8 above the icon, 30 for the icon, 4
    // between, 14 for the name, 8 below, 64 px in all. Changing an offset there means changing it
    // here too.
    return 8 + 30 + 4 + nameLineHeight() + 8;
}

// The settings and edit buttons: painted, pressed with the mouse or the keyboard.
class RailButton : public QAbstractButton {
public:
    RailButton(bool sliders, QWidget *parent) : QAbstractButton(parent), _sliders(sliders)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override
    {
        // The edit button is 10 + 24 + 4 + 14 + 10 = 62 px high. paintEvent draws its bars at 10
        // and its label at 38, the sum of the first three, so the numbers must change together.
        return _sliders ? QSize(FolderRail::kWidth, 10 + 24 + 4 + nameLineHeight() + 10) : QSize(44, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const QColor colour = rgba(palette.muted);
        if (!_sliders) {
            paintBars(painter, QRectF(width() / 2.0 - 12, height() / 2.0 - 12, 24, 24), colour, false);
        } else {
            paintBars(painter, QRectF(width() / 2.0 - 12, 10, 24, 24), colour, true);
            painter.setFont(nameFont(font()));
            painter.setPen(colour);
            painter.drawText(QRectF(0, 38, width(), nameLineHeight()), Qt::AlignCenter, doz::tr("Sửa"));
        }
        if (hasFocus())
            paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 10, palette);
    }

private:
    bool _sliders;
};

// The insert mark shown above the folder a drag would land before.
class DropLine : public QWidget {
public:
    explicit DropLine(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("folder-rail-drop-line"));
        // The line lies over the folder items, so mouse events have to pass through it to them.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(56, 3);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(DozPalette::of(this).teal));
        painter.drawRoundedRect(rect(), 2, 2);
    }
};

// The dragged folder's image, lifted beside the rail.
class LiftedFace : public QWidget {
public:
    LiftedFace(const ChatFolder &folder, QWidget *parent) : QWidget(parent), _folder(folder)
    {
        setObjectName(QStringLiteral("folder-rail-lifted"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The extra 24 px make room for the shadow around the face, which paintEvent places at
        // (12, 8). The shadow reaches 6 px out and is moved 4 px down, so it needs 10 px below the
        // face and gets 16. dragMoved takes the same 12 and 8 off again when it places this
        // widget.
        resize(kFaceWidth + 24, faceHeight() + 24);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF face(12, 8, kFaceWidth, faceHeight());
        // A soft shadow of black at 0x66 below the face.
        for (int i = 6; i > 0; --i) {
            // Each of the six layers has an alpha of 102 / 8 = 12. They shrink towards the face
            // and add up, so the shadow is darkest next to it and fades outwards.
            QColor shade(0, 0, 0, 0x66 / 8);
            painter.setPen(Qt::NoPen);
            painter.setBrush(shade);
            painter.drawRoundedRect(face.translated(0, 4).adjusted(-i, -i, i, i), kRadius + i, kRadius + i);
        }
        paintFace(painter, face, _folder, false, true, font(), DozPalette::of(this));
    }

private:
    ChatFolder _folder;
};

// A folder's whole name beside the rail.
class RailTip : public QWidget {
public:
    RailTip(const QString &text, QWidget *parent) : QWidget(parent), _text(text)
    {
        setObjectName(QStringLiteral("folder-rail-tip"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont font = this->font();
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        setFont(font);
        const QFontMetrics metrics(font);
        // The text wraps at 260 px. The 20 and 12 px added to the size below are the paddings of
        // 10 and 6 px that paintEvent takes off on each side, so it wraps the same way there.
        const QRect bounds = metrics.boundingRect(QRect(0, 0, 280 - 20, 1000), Qt::TextWordWrap, _text);
        resize(bounds.width() + 20, bounds.height() + 12);
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        painter.setPen(QPen(rgba(palette.line), 1));
        painter.setBrush(rgba(palette.panelHigh));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.setPen(rgba(palette.text));
        painter.drawText(rect().adjusted(10, 6, -10, -6), Qt::TextWordWrap, _text);
    }

private:
    QString _text;
};

// One folder of the rail: press selects it, a right click opens its menu, a vertical drag past
// the system's drag distance moves it.
class RailItem : public QWidget {
public:
    RailItem(FolderRail *rail, const ChatFolder &folder, bool selected, bool cut, TabUnread unread,
             MenuController *menu, QWidget *parent)
        : QWidget(parent), _rail(rail), _folder(folder), _selected(selected), _cut(cut), _menu(menu)
    {
        setObjectName(QStringLiteral("folder-rail-%1").arg(folder.id));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(folder.title);
        setFixedSize(kFaceWidth, faceHeight());
        setUnread(unread);
    }

    // Brings the item up to date in place: only what changed is repainted, so a state change
    // never leaves the rail without its folders for a frame.
    void set(const ChatFolder &folder, bool selected, bool cut, TabUnread unread)
    {
        // Neither the unread count nor cut belongs here: the badge is a child widget that paints
        // itself, and cut only decides whether a tip is shown.
        const bool looks = folder.title != _folder.title || folder.emoji != _folder.emoji || selected != _selected;
        _folder = folder;
        _selected = selected;
        _cut = cut;
        setAccessibleName(folder.title);
        setUnread(unread);
        if (looks)
            update();
    }

    qint64 folderId() const { return _folder.id; }
    bool dragging() const { return _dragging; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The item keeps its place in the list, faded, while the LiftedFace follows the pointer.
        if (_dragging)
            painter.setOpacity(0.3);
        const DozPalette &palette = DozPalette::of(this);
        if (_selected && palette.isLight()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(rgba(palette.shadow));
            // Painted before the face and 1 px lower, so the face covers all but the lower edge of
            // this shadow.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 1.5, -0.5, 0.5), kRadius, kRadius);
        }
        paintFace(painter, QRectF(rect()), _folder, _selected, false, font(), palette);
        if (hasFocus())
            paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), kRadius, palette);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        MenuGuard *guard = _rail->guard();
        // Cleared before the early returns, so the release that follows a press which only closed
        // a menu selects nothing.
        _pressed = false;
        if (guard && guard->menuOpen()) {
            guard->closeAll(); // a press while a menu is open only closes it
            event->accept();
            return;
        }
        if (event->button() == Qt::RightButton) {
            // The click is mapped into the anchor around this item, and the anchor's height is
            // taken off, so y comes out negative: a point 10 px down an anchor of 68 px passes
            // -58.
            if (_menu) {
                // Opens at the click; the menu stays anchored to the item's box.
                _menu->attach(parentWidget(),
                              mapTo(parentWidget(), event->position().toPoint()) - QPoint(0, parentWidget()->height()));
                _menu->open();
            }
            event->accept();
            return;
        }
        if (event->button() == Qt::LeftButton) {
            _pressed = true;
            _pressAt = event->position().toPoint();
        }
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!_pressed)
            return;
        const QPoint at = event->position().toPoint();
        // Only the vertical distance starts a drag. Once started it lasts until the release, even
        // if the pointer comes back to where it was pressed.
        if (!_dragging && std::abs(at.y() - _pressAt.y()) > QApplication::startDragDistance()) {
            _dragging = true;
            _rail->hideTip();
            update();
        }
        if (_dragging)
            _rail->dragMoved(_folder.id, event->globalPosition().toPoint(), _pressAt);
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!_pressed || event->button() != Qt::LeftButton)
            return;
        _pressed = false;
        if (_dragging) {
            _dragging = false;
            update();
            // dragEnded rebuilds the rail, which may retire this very item. retire() deletes it
            // later, not under this handler, and _dragging is already false by then.
            _rail->dragEnded(_folder.id, true);
            return;
        }
        // A press that slid off the item without becoming a drag, for example sideways, selects
        // nothing.
        if (rect().contains(event->position().toPoint()))
            _rail->folders().select(_folder.id);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if (isActivationKey(event)) {
            _rail->folders().select(_folder.id);
            // Returns without the base handler, which would ignore the key and so pass it on to
            // the parent widget.
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void enterEvent(QEnterEvent *) override
    {
        // Only a shortened name gets a tip. The pointer has to rest for the delay first, whereas
        // keyboard focus shows the tip without it.
        if (_cut)
            _rail->showTip(_folder.id, this, false);
    }
    void leaveEvent(QEvent *) override
    {
        // A tip that keyboard focus brought up stays when the pointer leaves; focusOutEvent takes
        // it away.
        if (_cut && !hasFocus())
            _rail->hideTip();
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QWidget::focusInEvent(event);
        if (_cut) {
            QPointer<RailItem> self(this);
            // Waits until the focus change has been dealt with, then asks again, because focus may
            // have moved on in the meantime and the tip would belong to the wrong folder.
            QTimer::singleShot(0, this, [self] {
                if (self && self->hasFocus())
                    self->_rail->showTip(self->_folder.id, self, true);
            });
        }
        update();
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QWidget::focusOutEvent(event);
        if (_cut)
            _rail->hideTip();
        update();
    }

private:
    void setUnread(TabUnread unread)
    {
        // An equal count alone is not enough to stop here: a badge must exist exactly when the
        // count is above zero. For a new item with nothing unread both hold, and no badge is made.
        if (unread == _unread && (_badge != nullptr) == (unread.count > 0))
            return;
        _unread = unread;
        if (unread.count <= 0) {
            delete _badge;
            _badge = nullptr;
            return;
        }
        if (!_badge) {
            _badge = new UnreadBadge(unread.count, false, unread.muted, this);
            _badge->setObjectName(QStringLiteral("folder-rail-unread-%1").arg(_folder.id));
            _badge->setScale(HomeTabFace::kBadgeScale);
        } else {
            _badge->setBadge(unread.count, false, unread.muted);
        }
        _badge->adjustSize();
        // 6 px above and 10 px beyond the right edge of the 36 px icon box.
        const QRect icon(kFaceWidth / 2 - 18, 8, 36, 30);
        // QRect::right() is left + width - 1, here 51, so the middle of the badge lands near x 61.
        // Its vertical middle is near 8 - 6 + 4 = 6. Half the size is taken off, so the middle
        // stays put as the count grows wider.
        _badge->move(icon.right() + 10 - _badge->width() / 2, icon.top() - 6 - _badge->height() / 2 + 4);
        _badge->show();
    }

    FolderRail *_rail;
    ChatFolder _folder;
    bool _selected;
    bool _cut;
    // The rail owns the menu and deletes it when its folder is no longer shown. This pointer then
    // turns null, which the right click checks for.
    QPointer<MenuController> _menu;
    UnreadBadge *_badge = nullptr;
    TabUnread _unread;
    bool _pressed = false;
    bool _dragging = false;
    QPoint _pressAt;
};

// Drops every old child of a rebuilt part later (its event may still be running) and takes its
// key away at once, so that only the new children answer to it.
void retire(QWidget *widget)
{
    const auto children = widget->findChildren<QWidget *>();
    for (QWidget *child : children) {
        if (!child->isWindow()) // an anchored menu moves to the new anchor first
            child->setObjectName({});
    }
    widget->setObjectName({});
    // Hidden at once because the deletion waits for the event loop; a hidden widget takes no room
    // in the layout, so the gap closes now.
    widget->hide();
    widget->deleteLater();
}

} // namespace

// RailFolders handed in through parts are wrapped with a deleter that does nothing: the caller
// keeps ownership and must keep them alive as long as the rail. Without them the rail takes the
// ones RailFolders::of gives for this state.
FolderRail::FolderRail(AppState &state, MenuGuard *guard, const HomeParts &parts, QWidget *parent)
    : QWidget(parent), _state(state), _parts(parts), _guard(guard),
      _folders(parts.railFolders ? std::shared_ptr<RailFolders>(parts.railFolders, [](RailFolders *) {})
                                 : RailFolders::of(state)),
      _tipTimer(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("folder-rail"));
    setFixedWidth(kWidth);
    _column = new QVBoxLayout(this);
    // The 1 px on the right keeps the children off the border line that paintEvent draws there.
    _column->setContentsMargins(0, 8, 1, 0);
    _column->setSpacing(0);

    auto *settings = new RailButton(false, this);
    settings->setObjectName(QStringLiteral("rail-menu"));
    settings->setToolTip(doz::tr("Cài đặt"));
    settings->setAccessibleName(doz::tr("Cài đặt"));
    connect(settings, &QAbstractButton::clicked, this, [this] {
        if (!_guard || !_guard->menuOpen())
            emit settingsRequested();
    });
    _column->addWidget(settings, 0, Qt::AlignHCenter);
    _settings = settings;
    _column->addSpacing(4);

    _tabs = new QWidget(this);
    auto *tabs = new QVBoxLayout(_tabs);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    // The tab faces are made once, here. rebuild() finds them again by object name, so those names
    // are part of how the rail works.
    for (HomeTab t : kHomeTabs)
        tabs->addWidget(tabItem(t));
    _column->addWidget(_tabs);

    _divider = new QWidget(this);
    _divider->setObjectName(QStringLiteral("folder-rail-divider"));
    // This widget only reserves the place; paintEvent fills its geometry with the line colour.
    _divider->setFixedHeight(1);
    auto *dividerBox = new QHBoxLayout;
    dividerBox->setContentsMargins(16, 6, 16, 6);
    dividerBox->addWidget(_divider);
    _column->addLayout(dividerBox);

    _scroll = new QScrollArea(this);
    _scroll->setFocusPolicy(Qt::NoFocus); // the folders take the keyboard, not their scroller
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(true);
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _list = new QWidget;
    auto *items = new QVBoxLayout(_list);
    items->setContentsMargins(4, 4, 4, 4);
    items->setSpacing(0);
    _endTarget = new QWidget(_list);
    _endTarget->setObjectName(QStringLiteral("folder-rail-end"));
    _endTarget->setFixedHeight(32);
    // rebuild() inserts the folders from index 0 up, which keeps this target behind the last
    // folder and the stretch behind both.
    items->addWidget(_endTarget);
    items->addStretch(1);
    _scroll->setWidget(_list);
    // The scroll area turns filling on for what it holds; the band stays see-through so the rail's
    // own colour, painted at paint time, shows in either palette.
    _list->setAutoFillBackground(false);
    _column->addWidget(_scroll, 1);
    // Made outside the layout, since placeDropLine moves it by hand over the items.
    _dropLine = new DropLine(_list);

    auto *edit = new RailButton(true, this);
    edit->setObjectName(QStringLiteral("folder-rail-edit"));
    edit->setAccessibleName(doz::tr("Sửa"));
    connect(edit, &QAbstractButton::clicked, this, [this] {
        if (!_guard || !_guard->menuOpen())
            emit manageRequested();
    });
    _edit = edit;
    _column->addWidget(_edit, 0, Qt::AlignHCenter);
    // Comes last because rebuild() uses the tabs, list, divider, drop line and edit button made
    // above.
    rebuild();
}

FolderRail::~FolderRail()
{
    // The tip and the lifted face are children of the window, so they would outlive the rail if it
    // did not delete them itself.
    if (_tip)
        delete _tip;
    if (_lifted)
        delete _lifted;
    // The menu controllers are children of the rail and are destroyed after this body, so the
    // guard has to drop them first.
    if (_guard) {
        for (MenuController *menu : std::as_const(_menus))
            _guard->forget(menu);
        for (const auto &[tab, menu] : _tabMenus)
            _guard->forget(menu);
    }
}

QWidget *FolderRail::tip() const
{
    return _tip;
}

void FolderRail::setTab(HomeTab tab, const HomeTabBadges &badges)
{
    _tab = tab;
    // The map replaces the old one whole: a tab without an entry loses its badge in rebuild().
    _badges = badges;
    rebuild();
}

QWidget *FolderRail::tabItem(HomeTab t)
{
    auto *anchor = new QWidget;
    anchor->setObjectName(QStringLiteral("home-tab-anchor-") + homeTabKey(t));
    auto *box = new QVBoxLayout(anchor);
    box->setContentsMargins(4, 2, 4, 2);
    HomeTabFace::Options options;
    options.railStyle = true;
    auto *face = new HomeTabFace(t, std::move(options), anchor);
    connect(face, &HomeTabFace::tapped, this, [this, t] {
        if (_guard && _guard->menuOpen()) {
            _guard->closeAll(); // a press while a menu is open only closes it
            return;
        }
        tapTab(t);
    });
    connect(face, &HomeTabFace::secondaryTapped, this, [this, t, anchor] {
        // Looked up at the click and not captured, because rebuild() adds and removes a tab's menu
        // as its folders come and go.
        const auto menu = _tabMenus.find(t);
        if (menu == _tabMenus.end() || (_guard && _guard->menuOpen()))
            return;
        menu->second->attach(anchor, QPoint(anchor->width() / 2, -anchor->height() / 2)); // at the face
        menu->second->open();
    });
    box->addWidget(face, 0, Qt::AlignHCenter);
    return anchor;
}

void FolderRail::tapTab(HomeTab t)
{
    // Tapping the current tab while a folder is selected only clears that selection. Any other tap
    // is reported, including one on the current tab with no folder selected.
    if (t == _tab && _folders->selected()) {
        _folders->select(std::nullopt); // back to all chats
        return;
    }
    emit tabTapped(t);
}

bool FolderRail::cut(const QString &name) const
{
    QTextLayout layout(name, nameFont(font()));
    QTextOption option;
    // Breaking anywhere matters for a single long word: with word breaks alone it would overflow
    // the first line and leave nothing for a second.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(kNameWidth);
    // The name is cut exactly when text is left for a second line after the first has taken what
    // fits in kNameWidth.
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    return more;
}

// Item and result are in the overlay's coordinates. The tip stands right of the item and level
// with its middle: for an item 64 px high at y 100 and a tip 28 px high, y is 132 - 14 = 118, if
// the margins allow it.
QPoint FolderRail::besideRail(const QRect &item, const QSize &tip, int overlayHeight)
{
    const double centreX = item.left() + item.width() / 2.0;
    const double centreY = item.top() + item.height() / 2.0;
    const int x = int(std::lround(centreX + item.width() / 2.0 + kTipGap));
    const int y = int(std::lround(centreY - tip.height() / 2.0));
    const int top = kTipMargin;
    // In an overlay too low for the tip this would fall below top, and std::clamp requires its
    // lower bound not to exceed the upper one. The tip then stays at the top margin.
    const int bottom = std::max(kTipMargin, overlayHeight - tip.height() - kTipMargin);
    return {x, std::clamp(y, top, bottom)};
}

void FolderRail::rebuild()
{
    _shown = _folders->shownIn(_tab);

    // Section faces: selection, badge, and a menu only for sections that show folders.
    for (HomeTab t : kHomeTabs) {
        auto *face = _tabs->findChild<HomeTabFace *>(QStringLiteral("home-tab-") + homeTabKey(t));
        if (face) {
            face->setSelected(t == _tab);
            const auto badge = _badges.find(t);
            face->setBadge(badge == _badges.end() ? std::nullopt : std::optional<TabUnread>(badge->second));
        }
        const bool hasFolders = !_folders->shownIn(t).isEmpty();
        const auto menu = _tabMenus.find(t);
        if (!hasFolders && menu != _tabMenus.end()) {
            if (_guard)
                _guard->forget(menu->second);
            menu->second->deleteLater();
            _tabMenus.erase(menu);
        } else if (hasFolders && menu == _tabMenus.end()) {
            auto *controller = new MenuController(this);
            if (_guard)
                _guard->watch(controller);
            QAction *manage = controller->menu()->addAction(doz::tr("Sửa thư mục chat"));
            manage->setObjectName(QStringLiteral("folder-menu-manage"));
            connect(manage, &QAction::triggered, this, &FolderRail::manageRequested);
            if (_guard)
                _guard->anchor(controller,
                               _tabs->findChild<QWidget *>(QStringLiteral("home-tab-anchor-") + homeTabKey(t)));
            _tabMenus[t] = controller;
        }
    }

    // Tests whether a drag is running, not the folder's id. _shown and the tabs above are already
    // up to date; dragEnded clears the value and rebuilds, which brings the items in line.
    if (_dragging)
        return; // the folder items stay as they are until the drop

    // Prune the menus of folders no longer shown.
    QSet<qint64> shownIds;
    for (const ChatFolder &folder : _shown)
        shownIds.insert(folder.id);
    for (auto it = _menus.begin(); it != _menus.end();) {
        if (!shownIds.contains(it.key())) {
            if (_guard)
                _guard->forget(it.value());
            // Deleted later because a rebuild can be set off by one of this menu's own actions,
            // which is then still running.
            it.value()->deleteLater();
            it = _menus.erase(it);
        } else {
            ++it;
        }
    }
    if (_tip && !_tip->isVisible())
        hideTip();

    // Takes all anchors out of _items. The loop puts back those still shown, and what is found
    // only in old afterwards is retired.
    const QHash<qint64, QWidget *> old = std::exchange(_items, {});
    auto *items = static_cast<QVBoxLayout *>(_list->layout());
    const std::optional<qint64> selected = _folders->selected();
    int index = 0;
    for (const ChatFolder &folder : std::as_const(_shown)) {
        // The lookup adds a null entry for a new folder, and the reference lets the code below
        // fill it in place.
        MenuController *&menu = _menus[folder.id];
        if (!menu) {
            menu = new MenuController(this);
            if (_guard)
                _guard->watch(menu);
            QAction *edit = menu->menu()->addAction(doz::tr("Sửa thư mục"));
            edit->setObjectName(QStringLiteral("folder-menu-edit"));
            menu->menu()->addSeparator();
            QAction *remove = menu->menu()->addAction(doz::tr("Xoá thư mục"));
            remove->setObjectName(QStringLiteral("folder-menu-delete"));
            // Only the id is captured. The folder is looked up when the action runs, so the signal
            // carries its current title and emoji, and a folder gone by then sends nothing.
            const qint64 id = folder.id;
            // A copy goes out: a receiver may rebuild the rail and with it the shown list.
            connect(edit, &QAction::triggered, this, [this, id] {
                for (const ChatFolder &f : std::as_const(_shown))
                    if (f.id == id)
                        return emit editRequested(ChatFolder(f));
            });
            connect(remove, &QAction::triggered, this, [this, id] {
                for (const ChatFolder &f : std::as_const(_shown))
                    if (f.id == id)
                        return emit deleteRequested(ChatFolder(f));
            });
        }
        const TabUnread unread = _folders->unreadIn(_tab, folder.id);
        // A folder already on the rail keeps its item; only a new folder gets one.
        QWidget *anchor = old.value(folder.id);
        RailItem *kept = anchor ? anchor->findChild<RailItem *>() : nullptr;
        if (kept) {
            kept->set(folder, selected == folder.id, cut(folder.title), unread);
            // When A, B, C becomes C, A, B, only C is moved: put in at index 0 it pushes A to 1
            // and B to 2, where the next rounds find them in place.
            if (items->indexOf(anchor) != index) {
                items->removeWidget(anchor);
                items->insertWidget(index, anchor);
            }
        } else {
            anchor = new QWidget(_list);
            anchor->setObjectName(QStringLiteral("folder-rail-anchor-%1").arg(folder.id));
            auto *box = new QVBoxLayout(anchor);
            box->setContentsMargins(0, 2, 0, 2);
            box->addWidget(new RailItem(this, folder, selected == folder.id, cut(folder.title), unread, menu, anchor),
                           0, Qt::AlignHCenter);
            if (_guard)
                _guard->anchor(menu, anchor);
            items->insertWidget(index, anchor);
        }
        ++index;
        _items.insert(folder.id, anchor);
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
        if (!_items.contains(it.key()))
            retire(it.value());
    }

    const bool any = !_shown.isEmpty();
    _divider->setVisible(any);
    _edit->setVisible(any);
    _dropLine->hide();
    // Anchors made in this run are stacked above older children and would otherwise cover the
    // line.
    _dropLine->raise();
    update();
}

// The outer optional says whether there is a target at all. The inner one holds the folder to land
// before, or nothing for the end of the list. The dragged folder's own place is no target, so
// dropping it there changes nothing.
std::optional<std::optional<qint64>> FolderRail::dropTarget(qint64 dragged, QPoint globalPos) const
{
    const QPoint at = _list->mapFromGlobal(globalPos);
    for (auto it = _items.cbegin(); it != _items.cend(); ++it) {
        // Tests at the middle of the list whatever the pointer's x, so a drag that strays sideways
        // still finds its target.
        if (it.value()->geometry().contains(QPoint(_list->width() / 2, at.y())))
            return it.key() == dragged ? std::nullopt : std::optional<std::optional<qint64>>(it.key());
    }
    if (_endTarget->geometry().contains(QPoint(_list->width() / 2, at.y())))
        return std::optional<std::optional<qint64>>(std::optional<qint64>());
    return std::nullopt;
}

void FolderRail::placeDropLine(std::optional<std::optional<qint64>> target)
{
    if (!target) {
        _dropLine->hide();
        return;
    }
    const QWidget *below = *target ? _items.value(**target) : _endTarget;
    if (!below) {
        _dropLine->hide();
        return;
    }
    // Above the item, with 2 px of room below the line; at the top of the end target.
    const int y = *target ? std::max(0, below->y() - 1) : below->y();
    _dropLine->move(_list->width() / 2 - _dropLine->width() / 2, y);
    _dropLine->raise();
    _dropLine->show();
}

void FolderRail::dragMoved(qint64 folderId, QPoint globalPos, QPoint grab)
{
    _dragging = folderId;
    QWidget *item = _items.value(folderId);
    QWidget *overlay = window();
    if (!item || !overlay)
        return;
    // Made on the first move of a drag and reused for the rest. Its parent is the window, so it
    // can stand beyond the rail's edge.
    if (!_lifted) {
        for (const ChatFolder &folder : std::as_const(_shown)) {
            if (folder.id == folderId) {
                _lifted = new LiftedFace(folder, overlay);
                break;
            }
        }
    }
    if (_lifted) {
        // It stands 56 px right of the item's place and follows the pointer up and down only.
        const QPoint itemTopLeft = item->mapTo(overlay, QPoint(0, 0));
        // grab is the point of the press within the item, so the pointer keeps its hold on the
        // face: pressed 20 px down and now at 300, the face starts at 280 and the widget, with its
        // 8 px margin, at 272.
        const int y = overlay->mapFromGlobal(globalPos).y() - grab.y();
        _lifted->move(itemTopLeft.x() + (item->width() - kFaceWidth) / 2 + kLiftShift - 12, y - 8);
        _lifted->raise();
        _lifted->show();
    }
    const auto target = dropTarget(folderId, globalPos);
    placeDropLine(target);
    // Kept for dragEnded, which is not given a pointer position.
    _pendingDrop = target;
}

void FolderRail::dragEnded(qint64 folderId, bool drop)
{
    // Copied out because the state is cleared before the drop is saved. _dragging in particular
    // must be empty before rebuild(), which would otherwise leave the items as they are.
    const auto target = _pendingDrop;
    _pendingDrop.reset();
    _dragging.reset();
    if (_lifted)
        delete _lifted;
    _dropLine->hide();
    if (drop && target)
        dropBefore(folderId, *target);
    rebuild();
}

void FolderRail::dropBefore(qint64 dragged, std::optional<qint64> before)
{
    QList<qint64> ids;
    for (const ChatFolder &folder : std::as_const(_shown))
        ids.append(folder.id);
    const QList<qint64> was = ids;
    // Taken out before the index is looked up, so the index fits the shortened list. With 1, 2, 3
    // and folder 1 dropped before 3, the list is 2, 3, the index is 1 and the result 2, 1, 3.
    ids.removeAll(dragged);
    const qsizetype at = before ? ids.indexOf(*before) : -1;
    // Reached for a drop at the end, and also when the folder to land before is no longer shown.
    if (at < 0)
        ids.append(dragged);
    else
        ids.insert(at, dragged);
    if (ids == was)
        return; // an unchanged order saves nothing
    _folders->orderShown(ids);
}

void FolderRail::showTip(qint64 folderId, QWidget *item, bool now)
{
    QString name;
    for (const ChatFolder &folder : std::as_const(_shown))
        if (folder.id == folderId)
            name = folder.title;
    // The item may be retired before the delay is over; the pointer is then null and no tip
    // appears. The name is copied for the same reason and stays as it was when the tip was asked
    // for.
    QPointer<QWidget> target(item);
    auto show = [this, target, name] {
        QWidget *overlay = window();
        if (!target || !overlay || _dragging)
            return;
        // Removes an earlier tip first, so the rail has one at a time.
        hideTip();
        _tip = new RailTip(name, overlay);
        const QRect itemRect(target->mapTo(overlay, QPoint(0, 0)), target->size());
        _tip->move(besideRail(itemRect, _tip->size(), overlay->height()));
        _tip->raise();
        _tip->show();
    };
    if (now) {
        // Drops a tip still waiting from the pointer, which would otherwise replace this one
        // later.
        _tipTimer->cancel();
        show();
    } else {
        _tipTimer->start(kTipDelayMs, show);
    }
}

void FolderRail::hideTip()
{
    // Also stops a tip that has not appeared yet, so leaving an item before the delay is over
    // shows none.
    _tipTimer->cancel();
    if (_tip) {
        _tip->hide();
        _tip->deleteLater();
        _tip = nullptr;
    }
}

void FolderRail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    painter.fillRect(rect(), rgba(palette.rail));
    painter.fillRect(QRect(width() - 1, 0, 1, height()), rgba(palette.line));
    // The divider is a direct child of the rail, so its geometry is already in the coordinates
    // painted here.
    painter.fillRect(_divider->geometry(), rgba(palette.line));
}

} // namespace doz
