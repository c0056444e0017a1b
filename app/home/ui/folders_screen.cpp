/*
 * Shows the chat folders as cards built from a snapshot of the folder state, sends deletions and
 * new orders to that state, and passes creating and editing to the folder editor. Rows and handles
 * know a folder id and call the screen with it; the screen finds the widget through _shown and
 * _rows, which hold the same folders at the same indexes. A change in the state rebuilds the
 * cards, but during a drag the rebuild waits for dragEnd, so the dragged row stays in place. Menus
 * outlive the rows and are anchored to the new ones.
 */
#include "home/ui/folders_screen.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "home/ui/folder_edit_screen.h"
#include "widgets/page_kit.h"
#include "home/ui/folder_strip_style.h"
#include "l10n/l10n.h"
#include "state/folder_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/panel.h"

#include <QAction>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace doz {

namespace {

constexpr qint64 kRowLongPressMs = 500;
constexpr int kRowHeight = 60;

// The drag handle at a row's end: three short bars; a press starts the row's drag.
class FolderHandle : public QWidget {
public:
    FolderHandle(FoldersScreen *screen, qint64 folderId, QWidget *parent)
        : QWidget(parent), _screen(screen), _folderId(folderId)
    {
        setObjectName(QStringLiteral("folder-handle-%1").arg(folderId));
        setCursor(Qt::OpenHandCursor);
        setFixedSize(40, 40);
        setAccessibleName(doz::tr("Sắp xếp"));
    }

protected:
    // The bars are placed from the centre: in the 40 px box that is (20, 20), so they run from x
    // 12 to 28 at y 15, 20 and 25.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(DozPalette::of(this).muted), 2, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = QRectF(rect()).center();
        for (int i = -1; i <= 1; ++i)
            painter.drawLine(c + QPointF(-8, 5 * i), c + QPointF(8, 5 * i));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // An open menu blocks the drag, because its folder's row would otherwise be moved under
        // it.
        if (event->button() != Qt::LeftButton || (_screen->guard() && _screen->guard()->menuOpen()))
            return;
        _screen->dragStart(_folderId, event->globalPosition().toPoint());
        // Accepting keeps the press from the row underneath, whose own handler would start the
        // long-press timer and later count the release as a tap.
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (_screen->dragging())
            _screen->dragMove(event->globalPosition().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && _screen->dragging()) {
            // One last move puts the lifted picture at the release point, since dragEnd works out
            // the target from the picture's position and not from the pointer. dragEnd then
            // rebuilds the cards, which schedules this handle for deletion, so nothing of the
            // handle may be used after it.
            _screen->dragMove(event->globalPosition().toPoint());
            _screen->dragEnd(true);
        }
    }

private:
    FoldersScreen *_screen;
    qint64 _folderId;
};

// One folder: icon, title, "{n} chat" and the handle. A tap edits it, a long press or a
// secondary click opens its menu.
class FolderRow : public CardPiece {
public:
    FolderRow(FoldersScreen *screen, const ChatFolder &folder, bool last, QWidget *parent)
        : CardPiece(false, last, parent), _screen(screen), _folderId(folder.id)
    {
        setObjectName(QStringLiteral("folder-row-%1").arg(folder.id));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kRowHeight);
        setAccessibleName(folder.title);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 0, 6, 0);
        row->setSpacing(12);
        auto *iconBox = new QWidget(this);
        iconBox->setFixedSize(30, 30);
        auto *iconLayout = new QHBoxLayout(iconBox);
        iconLayout->setContentsMargins(0, 0, 0, 0);
        iconLayout->addWidget(folderIcon(folder, std::nullopt, 22, iconBox), 0, Qt::AlignCenter);
        row->addWidget(iconBox);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _title = new QLabel(this);
        _title->setObjectName(QStringLiteral("folder-row-title"));
        _title->setTextFormat(Qt::PlainText); // the user's own words
        QFont titleFont = _title->font();
        titleFont.setPixelSize(16);
        titleFont.setWeight(QFont::DemiBold);
        _title->setFont(titleFont);
        _title->setMinimumWidth(20);
        // Ignored takes the title's length out of the layout's sums: a long title gets the width
        // that is left instead of pushing the handle out, and resizeEvent shortens the text to
        // fit.
        _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        followPaletteRole(_title, &DozPalette::text);
        _fullTitle = folder.title;
        auto *subtitle = new QLabel(doz::trf("{n} chat", {{QStringLiteral("n"), QString::number(folder.size())}}),
                                    this);
        subtitle->setObjectName(QStringLiteral("folder-row-subtitle"));
        QFont subFont = subtitle->font();
        subFont.setPixelSize(13);
        subtitle->setFont(subFont);
        followPaletteRole(subtitle, &DozPalette::muted);
        texts->addWidget(_title);
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);
        row->addWidget(new FolderHandle(screen, folder.id, this));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        CardPiece::resizeEvent(event);
        // The text is cut from _fullTitle and not from the label, which may already hold a
        // shortened text; a row that grows wider thus gets its words back.
        _title->setText(QFontMetrics(_title->font()).elidedText(_fullTitle, Qt::ElideRight, _title->width()));
    }
    // Decides between tap, long press and secondary click. _pressed means that a left press is
    // still open as a tap; it is cleared first, so a press that stops early here leaves nothing
    // for the release to act on.
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        _pressed = false;
        MenuGuard *guard = _screen->guard();
        if (guard && guard->menuOpen())
            return; // the menu's own handling closes it
        if (event->button() == Qt::RightButton) {
            _screen->openMenu(_folderId, event->position().toPoint());
            return;
        }
        if (event->button() != Qt::LeftButton)
            return;
        _pressed = true;
        _long.start(kRowLongPressMs, [this] {
            // The button is still down when the menu opens after 500 ms. Clearing the mark first
            // makes the release that follows end without also opening the editor.
            _pressed = false;
            _screen->openMenu(_folderId, std::nullopt);
        });
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A release before the 500 ms are over has to stop the timer, or the menu would open on
        // top of the editor.
        _long.cancel();
        if (!_pressed || event->button() != Qt::LeftButton)
            return;
        _pressed = false;
        // Letting go outside the row drops the tap, so a user can slide away to change their mind.
        if (rect().contains(event->position().toPoint()))
            _screen->edit(_folderId);
    }

private:
    FoldersScreen *_screen;
    qint64 _folderId;
    QLabel *_title;
    QString _fullTitle;
    Timer _long;
    bool _pressed = false;
};

// The fixed first card that stands for the whole list: it does nothing when tapped.
CardPiece *allCard(bool last, QWidget *parent)
{
    // rebuild passes last as true when there are no folders, since this card then has to close the
    // group by itself.
    auto *card = new CardPiece(true, last, parent);
    card->setObjectName(QStringLiteral("folders-all"));
    card->setFixedHeight(kRowHeight);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    auto *icon = new QLabel(QStringLiteral("💬"), card);
    icon->setFixedSize(30, 30);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(doz::tr("Tất cả chat"), card);
    QFont titleFont = title->font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    followPaletteRole(title, &DozPalette::text);
    auto *subtitle = new QLabel(doz::tr("Luôn đứng đầu"), card);
    QFont subFont = subtitle->font();
    subFont.setPixelSize(13);
    subtitle->setFont(subFont);
    followPaletteRole(subtitle, &DozPalette::muted);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    auto *lock = new QLabel(QStringLiteral("🔒"), card);
    lock->setObjectName(QStringLiteral("folders-all-lock"));
    row->addWidget(lock);
    return card;
}

// The dragged row's picture, following the pointer up and down.
class LiftedRow : public QWidget {
public:
    LiftedRow(const QPixmap &picture, QWidget *parent) : QWidget(parent), _picture(picture)
    {
        setObjectName(QStringLiteral("folder-row-lifted"));
        // The picture lies under the pointer for the whole drag, so it must let mouse events
        // through to what is below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The picture's size is in device pixels and is turned into logical ones first: at a scale
        // of 2, a row 120 pixels high gives 60, and the 8 px added for the shadow make 68.
        resize(picture.deviceIndependentSize().toSize() + QSize(0, 8));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 0x40));
        // The shadow is painted before the picture and covers y 6 to 68 of a 68 px widget, so the
        // 60 px picture hides all but its lowest 8 px.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 6, -2, 0), 14, 14);
        painter.drawPixmap(0, 0, _picture);
    }

private:
    QPixmap _picture;
};

} // namespace

QCoro::Task<> openFoldersPage(QWidget *context, AppState &state)
{
    AppState *s = &state;
    // The builder may run after this line, so it captures the pointer to the state and not the
    // coroutine's own variables. The state has to outlive the page.
    auto shown = showPanel(context, [s](bool) -> QWidget * { return new FoldersScreen(*s); });
    co_await shown;
}

QCoro::Task<bool> confirmDeleteFolder(QWidget *context, AppState &state, ChatFolder folder,
                                      std::function<void()> sending)
{
    // The folder is taken by value and the state is reached through a pointer, so after the
    // question is answered nothing here depends on the context widget, which may have closed
    // meanwhile.
    AppState *s = &state;
    auto asking = confirmInApp(context, doz::trf("Xoá thư mục “{name}”?", {{QStringLiteral("name"), folder.title}}),
                               doz::tr("Các chat trong thư mục vẫn còn nguyên trong Tất cả."), doz::tr("Xoá"),
                               {.cancel = doz::tr("Huỷ"), .danger = true});
    if (!co_await asking)
        co_return false;
    // Runs after the confirmation and before the request, which lets a caller show that work has
    // begun; a cancelled question has returned by then.
    if (sending)
        sending();
    auto deleting = s->chatFolders().deleteFolder(folder.id);
    co_return co_await deleting;
}

// ---------------------------------------------------------------------------------- screen

FoldersScreen::FoldersScreen(AppState &state, QWidget *parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("folders-screen"));
    _guard = new MenuGuard(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("folders-header"));
    header->setFixedHeight(56);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 0, 8, 0);
    auto *title = new QLabel(doz::tr("Thư mục chat"), header);
    title->setObjectName(QStringLiteral("folders-title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    followPaletteRole(title, &DozPalette::text);
    headerRow->addWidget(title, 1);
    auto *close = new HeaderButton(HeaderButton::Glyph::close, doz::tr("Đóng"), header);
    close->setObjectName(QStringLiteral("folders-close"));
    connect(close, &HeaderButton::clicked, this, _guard->unlessOpen([this] { closeOwnRoute(this); }));
    headerRow->addWidget(close);
    column->addWidget(header);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(16, 8, 16, 24);
    bodyColumn->setSpacing(0);

    auto *create = new DozButton(DozButton::Kind::filled, QStringLiteral("+  ") + doz::tr("Tạo thư mục"), body);
    create->setObjectName(QStringLiteral("folders-create"));
    connect(create, &QAbstractButton::clicked, this, [this] { this->create(); });
    create->setGraphicsEffect(new QGraphicsOpacityEffect(create));
    _create = create;
    bodyColumn->addWidget(create, 0, Qt::AlignLeft);
    bodyColumn->addWidget(new SectionTitle(doz::tr("Thư mục của tôi"), {}, body));

    _cards = new QWidget(body);
    _cards->setObjectName(QStringLiteral("folders-cards"));
    _cardColumn = new QVBoxLayout(_cards);
    _cardColumn->setContentsMargins(0, 0, 0, 0);
    _cardColumn->setSpacing(0);
    bodyColumn->addWidget(_cards);

    _note = new QLabel(body);
    _note->setObjectName(QStringLiteral("folders-note"));
    _note->setWordWrap(true);
    _note->setContentsMargins(16, 12, 16, 0);
    QFont noteFont = _note->font();
    noteFont.setPixelSize(13);
    _note->setFont(noteFont);
    followPaletteRole(_note, &DozPalette::muted);
    bodyColumn->addWidget(_note);
    bodyColumn->addStretch(1);
    _scroll->setWidget(body);
    column->addWidget(_scroll, 1);

    _guard->escapeCloses(this);
    _guard->keepsRoute(this);
    // While a drag runs, a rebuild would replace the dragged row and shift the indexes that
    // dropIndex counts with. dragEnd finishes with a rebuild of its own, so the change still
    // reaches the cards.
    connect(&_state.chatFolders(), &FolderState::foldersChanged, this, [this] {
        if (_dragged)
            _stale = true;
        else
            rebuild();
    });
    // Has to come after the widgets above are made, because it writes to the button, the note and
    // the card column.
    rebuild();
}

FoldersScreen::~FoldersScreen()
{
    if (_lifted)
        delete _lifted;
}

// Gives the order of _shown, so an index found in this list is also valid in _rows.
QList<qint64> FoldersScreen::rowIds() const
{
    QList<qint64> ids;
    for (const ChatFolder &folder : _shown)
        ids.append(folder.id);
    return ids;
}

// Draws everything again from a fresh snapshot: button, note, menus, cards. It can be called from
// inside a row's own mouse handler, through dragEnd, and is written so that the old widgets
// survive until that handler has returned.
void FoldersScreen::rebuild()
{
    _stale = false;
    _shown = _state.chatFolders().folderSnap().folders;
    const int count = int(_shown.size());

    const bool canCreate = count < FolderState::kMaxFolders;
    // The button is dimmed but stays enabled; create() does the refusing. With 20 folders it gets
    // an opacity of 0.45 and the plain arrow cursor.
    if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(_create->graphicsEffect()))
        effect->setOpacity(canCreate ? 1.0 : kDisabledOpacity);
    _create->setCursor(canCreate ? Qt::PointingHandCursor : Qt::ArrowCursor);

    // With 17 folders of 20 the note says that 3 more can be made; from 20 on the other text is
    // used, so the number shown is at least 1.
    const QString left = count >= FolderState::kMaxFolders
                             ? doz::tr("Đã đủ 20 thư mục")
                             : doz::trf("Còn tạo được {k} thư mục.",
                                        {{QStringLiteral("k"), QString::number(FolderState::kMaxFolders - count)}});
    _note->setText(left + QStringLiteral(" ")
                   + doz::tr("Một chat có thể ở nhiều thư mục; xoá thư mục không xoá chat."));

    // Menus of folders that went.
    QSet<qint64> ids;
    for (const ChatFolder &folder : std::as_const(_shown))
        ids.insert(folder.id);
    for (auto it = _menus.begin(); it != _menus.end();) {
        if (!ids.contains(it.key())) {
            // The guard lets go of the menu before it is deleted, so that it does not keep a
            // pointer to it.
            _guard->forget(it.value());
            it.value()->deleteLater();
            it = _menus.erase(it);
        } else {
            ++it;
        }
    }

    // takeAt hands over the layout item but not its widget, so the item is deleted by hand and the
    // widget separately.
    while (QLayoutItem *item = _cardColumn->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // deleteLater leaves the old widgets among the children for a while. Without their
            // names, a search by object name finds the new row and not the one on its way out.
            widget->setObjectName({});
            for (QWidget *child : widget->findChildren<QWidget *>())
                if (!child->isWindow())
                    child->setObjectName({});
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    _rows.clear();
    // The fixed card is not in _rows, so index 0 there is the first real folder.
    _cardColumn->addWidget(allCard(count == 0, _cards));
    for (int i = 0; i < count; ++i) {
        const ChatFolder &folder = _shown.at(i);
        auto *row = new FolderRow(this, folder, i == count - 1, _cards);
        _cardColumn->addWidget(row);
        _rows.append(row);
        // The lookup inserts a null pointer for a new id, and the reference lets the new menu be
        // stored in that place. For a known id the menu is kept, with its actions already
        // connected.
        MenuController *&menu = _menus[folder.id];
        if (!menu) {
            menu = _guard->watch(new MenuController(this));
            QAction *edit = menu->menu()->addAction(doz::tr("Sửa"));
            edit->setObjectName(QStringLiteral("folders-row-edit"));
            QAction *remove = menu->menu()->addAction(doz::tr("Xoá"));
            remove->setObjectName(QStringLiteral("folders-row-delete"));
            // The handlers capture the id alone, since folder refers to an entry of _shown that
            // the next rebuild replaces. The folder is looked up when the action is chosen, and
            // one that is gone by then is ignored.
            const qint64 id = folder.id;
            connect(edit, &QAction::triggered, this, [this, id] { this->edit(id); });
            connect(remove, &QAction::triggered, this, [this, id] {
                const std::optional<ChatFolder> f = _state.chatFolders().folderById(id);
                if (f)
                    detach(confirmDeleteFolder(this, _state, *f), "folders screen delete");
            });
        }
        // Needed for kept menus too: their former row was just scheduled for deletion.
        _guard->anchor(menu, row);
    }
}

void FoldersScreen::create()
{
    if (int(_shown.size()) >= FolderState::kMaxFolders || _guard->menuOpen())
        return;
    detach(openFolderEditor(this, _state, std::nullopt, {}), "folders screen create");
}

void FoldersScreen::edit(qint64 folderId)
{
    // Also refused during a drag.
    if (_guard->menuOpen() || _dragged)
        return;
    if (const std::optional<ChatFolder> folder = _state.chatFolders().folderById(folderId))
        detach(openFolderEditor(this, _state, *folder, {}), "folders screen edit");
}

void FoldersScreen::openMenu(qint64 folderId, std::optional<QPoint> at)
{
    MenuController *menu = _menus.value(folderId);
    const qsizetype index = rowIds().indexOf(folderId);
    QWidget *row = index >= 0 ? _rows.value(index).data() : nullptr;
    if (!menu || !row || _guard->menuOpen())
        return;
    // The point comes measured from the row's top; taking off the row's height measures it from
    // the bottom edge. A click at y 20 in a 60 px row becomes -40. Without a point the offset is
    // zero.
    _guard->anchor(menu, row, at ? *at - QPoint(0, row->height()) : QPoint());
    menu->open();
}

// Begins a drag unless one is running or the folder has no row.
void FoldersScreen::dragStart(qint64 folderId, QPoint globalPos)
{
    const qsizetype index = rowIds().indexOf(folderId);
    QWidget *row = index >= 0 ? _rows.value(index).data() : nullptr;
    if (!row || _dragged)
        return;
    _dragged = folderId;
    // Kept for the whole drag, so the picture hangs from the point where it was gripped: with a
    // press 25 px below the row's top, its top stays 25 px above the pointer.
    _grabDy = row->mapFromGlobal(globalPos).y();
    // The picture is taken before the row is faded, so it shows the row at full strength.
    _lifted = new LiftedRow(row->grab(), this);
    row->setGraphicsEffect(new QGraphicsOpacityEffect(row));
    static_cast<QGraphicsOpacityEffect *>(row->graphicsEffect())->setOpacity(0.3);
    dragMove(globalPos);
}

// Counts the other rows whose middle lies above the dragged one's, which gives the place in the
// list without the dragged row. With three 60 px rows at 100, 160 and 220, the first one dragged
// to 170 has its middle at 200; it has passed 190 but not 250, so the result is 1. It reads
// _dragged, which must be set.
int FoldersScreen::dropIndex(int pointerY) const
{
    // The dragged row's middle against the middles of the other rows.
    const qsizetype from = rowIds().indexOf(*_dragged);
    const QWidget *dragged = _rows.value(from);
    const int middle = pointerY - _grabDy + (dragged ? dragged->height() / 2 : 0);
    int index = 0;
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        const QWidget *row = _rows.at(i);
        if (i == from || !row)
            continue;
        const int rowMiddle = row->mapTo(this, QPoint(0, row->height() / 2)).y();
        if (middle > rowMiddle)
            ++index;
    }
    return index;
}

void FoldersScreen::dragMove(QPoint globalPos)
{
    if (!_dragged || !_lifted)
        return;
    const qsizetype from = rowIds().indexOf(*_dragged);
    const QWidget *row = _rows.value(from);
    if (!row)
        return;
    const QPoint at = mapFromGlobal(globalPos);
    // The x is taken from the row in the list, so the picture moves up and down but not sideways.
    _lifted->move(row->mapTo(this, QPoint(0, 0)).x(), at.y() - _grabDy);
    _lifted->raise();
    // The picture is created hidden; dragStart's own call of this method makes it appear at once,
    // before the pointer has moved.
    _lifted->show();
}

void FoldersScreen::dragEnd(bool drop)
{
    if (!_dragged)
        return;
    const qint64 dragged = *_dragged;
    // The target has to be found before _dragged is reset, because dropIndex needs it. Adding
    // _grabDy to the picture's top gives back the pointer's y, which dropIndex expects.
    const int target = drop && _lifted ? dropIndex(_lifted->y() + _grabDy) : -1;
    // Reset before the new order is sent, so a foldersChanged that follows rebuilds the cards
    // instead of being put off.
    _dragged.reset();
    if (_lifted)
        delete _lifted;
    QList<qint64> ids = rowIds();
    const qsizetype from = ids.indexOf(dragged);
    // Both positions count without the dragged row, so equal ones mean it was dropped where it
    // came from, and no order is sent.
    if (drop && from >= 0 && target >= 0 && target != from) {
        ids.removeAt(from);
        // From A, B, C with A dropped at 1, removing A leaves B, C and inserting gives B, A, C. A
        // target equal to the shortened list's size appends.
        ids.insert(std::clamp<qsizetype>(target, 0, ids.size()), dragged);
        detach(_state.chatFolders().orderFolders(ids), "folders screen order");
    }
    // Runs for a cancelled or unchanged drag too, as it replaces the faded row and takes in any
    // change held back meanwhile.
    rebuild();
}

} // namespace doz
