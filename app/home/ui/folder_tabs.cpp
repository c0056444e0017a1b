#include "home/ui/folder_tabs.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "home/ui/folder_pages.h"
#include "home/ui/folder_strip_style.h"
#include "l10n/l10n.h"
#include "state/chat_list_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "ui/display_settings.h"
#include "widgets/controls/menu_guard.h"

#include <QAction>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kLabelPx = 14.5;

QString keyOf(std::optional<qint64> id)
{
    return id ? QString::number(*id) : QStringLiteral("all");
}

QFont labelFont()
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(kLabelPx * textScale()))));
    font.setWeight(QFont::DemiBold);
    return font;
}

// One tab: its label in the inactive colour with the active colour laid over it at the nearness
// of the page position, and its unread pill.
class FolderTab : public QWidget {
public:
    FolderTab(FolderTabs *strip, int position, QString name, TabUnread unread, std::optional<qint64> id,
              QWidget *parent)
        : QWidget(parent), _strip(strip), _position(position), _name(std::move(name))
    {
        setObjectName(QStringLiteral("folder-tab-") + keyOf(id));
        setCursor(Qt::PointingHandCursor);
        const int h = int(std::round(FolderTabs::stripHeight())) - 10;
        const double text = QFontMetricsF(labelFont()).horizontalAdvance(_name);
        double width = 12 + text + 12;
        if (unread.count > 0) {
            _pill = new FolderCount(unread.count, unread.muted, this);
            _pill->setObjectName(QStringLiteral("folder-unread-") + keyOf(id));
            width += 6 + _pill->width();
            _pill->move(int(std::lround(12 + text + 6)), (h - _pill->height()) / 2);
        }
        setFixedSize(int(std::ceil(width)), h);
        QStringList label{_name};
        label << doz::trf("thư mục {i} trên {n}", {{QStringLiteral("i"), QString::number(position + 1)},
                                                   {QStringLiteral("n"), QString::number(strip->ids().size())}});
        if (unread.count > 0)
            label << doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), QString::number(unread.count)}});
        setAccessibleName(label.join(QStringLiteral(", ")));
    }

    // 1 − |position − this tab's position|, within 0..1.
    double near() const { return std::clamp(1.0 - std::abs(_strip->position() - _position), 0.0, 1.0); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        painter.setFont(labelFont());
        const QRectF text(12, 0, QFontMetricsF(labelFont()).horizontalAdvance(_name) + 1, height());
        painter.setPen(QColor::fromRgba(colors.inactiveText));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, _name);
        painter.setOpacity(near());
        painter.setPen(QColor::fromRgba(colors.activeText));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, _name);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() == Qt::RightButton) {
            _strip->openMenu(_position, event->position().toPoint());
            return;
        }
        _pressed = event->button() == Qt::LeftButton;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!_pressed || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
            return;
        _pressed = false;
        emitTap();
    }

private:
    void emitTap();

    FolderTabs *_strip;
    int _position;
    QString _name;
    FolderCount *_pill = nullptr;
    bool _pressed = false;
};

// The row of tabs, with the thumb painted under them.
class TabRow : public QWidget {
public:
    explicit TabRow(FolderTabs *strip) : _strip(strip) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const std::optional<QRectF> thumb = _strip->thumbRect();
        if (!thumb)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        const double radius = thumb->height() / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colors.thumb));
        painter.drawRoundedRect(*thumb, radius, radius);
        painter.setPen(QPen(QColor::fromRgba(colors.thumbEdge), 1));
        painter.setBrush(Qt::NoBrush);
        const QRectF edge = thumb->adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(edge, edge.height() / 2, edge.height() / 2);
    }

private:
    FolderTabs *_strip;
};

// The pill-shaped strip box.
class StripBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double radius = height() / 2.0;
        painter.setPen(QPen(QColor::fromRgba(DozPalette::of(this).line), 1));
        painter.setBrush(QColor::fromRgba(FolderStripColors::of(this).background));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
};

} // namespace

FolderTabs::FolderTabs(AppState &state, HomeTab tab, MenuGuard *guard, std::function<FolderPages *()> pages,
                       Callbacks callbacks, QWidget *parent)
    : QWidget(parent), _state(state), _tab(tab), _guard(guard), _pages(std::move(pages)),
      _callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("folder-tabs"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 0, 12, 8);
    _strip = new StripBox(this);
    _strip->setObjectName(QStringLiteral("folder-strip"));
    outer->addWidget(_strip);
    auto *inner = new QHBoxLayout(_strip);
    inner->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(_strip);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    _row = new TabRow(this);
    _row->setObjectName(QStringLiteral("folder-strip-row"));
    _rowLayout = new QHBoxLayout(_row);
    _rowLayout->setContentsMargins(4, 5, 4, 5);
    _rowLayout->setSpacing(2);
    _scroll->setWidget(_row);
    inner->addWidget(_scroll);
    if (_guard)
        connect(_guard, &MenuGuard::changed, this, [this] { update(); });
    connect(&_state, &AppState::changed, this, &FolderTabs::rebuild);
    rebuild();
}

FolderTabs::~FolderTabs()
{
    if (_guard)
        for (MenuController *menu : std::as_const(_menus))
            _guard->forget(menu);
}

double FolderTabs::stripHeight()
{
    return std::max(44.0, kLabelPx * textScale() * 1.25 + 25);
}

const ChatFolder *FolderTabs::folderAt(int position) const
{
    return position >= 1 && position <= _folders.size() ? &_folders.at(position - 1) : nullptr;
}

double FolderTabs::position() const
{
    if (FolderPages *pages = _pages ? _pages() : nullptr; pages && pages->count() == _ids.size())
        return pages->page();
    return std::max<qsizetype>(0, _ids.indexOf(_state.home().selectedFolder()));
}

std::optional<QRectF> FolderTabs::rectOf(int position) const
{
    if (position < 0 || position >= _tabs.size())
        return std::nullopt;
    const QWidget *tab = _tabs.at(position);
    if (!tab || !tab->isVisibleTo(_row))
        return std::nullopt;
    return QRectF(tab->geometry());
}

std::optional<QRectF> FolderTabs::thumbRect() const
{
    const double p = std::clamp(position(), 0.0, double(std::max<qsizetype>(_ids.size() - 1, 0)));
    const std::optional<QRectF> a = rectOf(int(std::floor(p)));
    if (!a)
        return std::nullopt;
    const QRectF b = rectOf(int(std::ceil(p))).value_or(*a);
    const double t = p - std::floor(p);
    auto mix = [t](double x, double y) { return x + (y - x) * t; };
    return QRectF(QPointF(mix(a->left(), b.left()), mix(a->top(), b.top())),
                  QPointF(mix(a->right(), b.right()), mix(a->bottom(), b.bottom())));
}

void FolderTabs::followPages()
{
    FolderPages *pages = _pages ? _pages() : nullptr;
    if (pages == _followed)
        return;
    if (_followed)
        disconnect(_followed, nullptr, this, nullptr);
    _followed = pages;
    if (pages)
        connect(pages, &FolderPages::moved, this, [this] {
            // repaint only: the thumb and the labels' colours follow the page
            _row->update();
            for (QWidget *tab : std::as_const(_tabs))
                if (tab)
                    tab->update();
        });
}

void FolderTabs::rebuild()
{
    const int h = int(std::round(stripHeight()));
    _strip->setFixedHeight(h);
    setFixedHeight(h + 8);
    _folders = _state.chatFolders().foldersShownIn(_tab);
    _ids = {std::nullopt};
    for (const ChatFolder &folder : std::as_const(_folders))
        _ids.append(folder.id);
    followPages();

    // Menus of folders no longer shown.
    for (auto it = _menus.begin(); it != _menus.end();) {
        if (it.key() != QStringLiteral("all") && !_ids.contains(it.key().toLongLong())) {
            if (_guard)
                _guard->forget(it.value());
            it.value()->deleteLater();
            it = _menus.erase(it);
        } else {
            ++it;
        }
    }

    while (QLayoutItem *item = _rowLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setObjectName({});
            widget->setObjectName({});
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    _tabs.clear();
    for (int p = 0; p < _ids.size(); ++p) {
        const std::optional<qint64> id = _ids.at(p);
        const QString key = keyOf(id);
        auto *anchor = new QWidget(_row);
        anchor->setObjectName(QStringLiteral("folder-anchor-") + key);
        auto *box = new QHBoxLayout(anchor);
        box->setContentsMargins(0, 0, 0, 0);
        const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, id);
        auto *tab = new FolderTab(this, p, id ? folderAt(p)->title : doz::tr("Tất cả"), unread, id, anchor);
        box->addWidget(tab);
        _rowLayout->addWidget(anchor);
        _tabs.append(anchor);
        MenuController *&menu = _menus[key];
        if (!menu) {
            menu = new MenuController(this);
            if (_guard)
                _guard->watch(menu);
        }
        fillMenu(menu, id);
        if (_guard)
            _guard->anchor(menu, anchor);
        else
            menu->attach(anchor);
    }
    _row->adjustSize();
    _row->update();
}

void FolderTabs::fillMenu(MenuController *controller, std::optional<qint64> folderId)
{
    QMenu *menu = controller->menu();
    menu->clear();
    const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, folderId);
    auto entry = [menu](const QString &key, const QString &text, std::function<void()> run,
                        const QString &trailing = {}) {
        // the trailing text stands in the shortcut column
        QAction *action = menu->addAction(trailing.isEmpty() ? text : text + QStringLiteral("\t") + trailing);
        action->setObjectName(key);
        action->setProperty("trailing", trailing);
        action->setEnabled(bool(run));
        if (run)
            QObject::connect(action, &QAction::triggered, menu, run);
        return action;
    };
    AppState *state = &_state;
    const HomeTab tab = _tab;
    std::function<void()> read;
    if (unread.count >= 1)
        read = [state, folderId, tab] { detach(state->chatFolders().readFolder(folderId, tab), "folder tab read"); };
    entry(QStringLiteral("folder-menu-read"), doz::tr("Đánh dấu đã đọc"), read,
          unread.count >= 1 ? (unread.count >= 100 ? QStringLiteral("99+") : QString::number(unread.count))
                            : QString());
    if (!folderId) {
        entry(QStringLiteral("folder-menu-manage"), doz::tr("Sửa thư mục chat"), [this] {
            if (_callbacks.onManage)
                _callbacks.onManage();
        });
        entry(QStringLiteral("folder-menu-arrange"), doz::tr("Sắp xếp"), {});
        return;
    }
    const qint64 id = *folderId;
    auto withFolder = [this, id](std::function<void(const ChatFolder &)> FolderTabs::Callbacks::*which) {
        return [this, id, which] {
            const std::optional<ChatFolder> folder = _state.chatFolders().folderById(id);
            if (folder && _callbacks.*which)
                (_callbacks.*which)(*folder);
        };
    };
    entry(QStringLiteral("folder-menu-add"), doz::tr("Thêm chat"), withFolder(&Callbacks::onAddChats));
    entry(QStringLiteral("folder-menu-edit"), doz::tr("Sửa thư mục"), withFolder(&Callbacks::onEdit));
    if (_state.chatFolders().folderAllMuted(id)) {
        entry(QStringLiteral("folder-menu-mute"), doz::tr("Bật thông báo cả thư mục"),
              [state, id] { detach(state->chatFolders().muteFolder(id, false), "folder tab unmute"); });
    } else {
        std::function<void()> mute;
        if (!_state.chatList().chatsIn(id).isEmpty())
            mute = [state, id] { detach(state->chatFolders().muteFolder(id, true), "folder tab mute"); };
        entry(QStringLiteral("folder-menu-mute"), doz::tr("Tắt thông báo cả thư mục"), mute);
    }
    entry(QStringLiteral("folder-menu-arrange"), doz::tr("Sắp xếp"), {});
    menu->addSeparator()->setObjectName(QStringLiteral("folder-menu-divider"));
    entry(QStringLiteral("folder-menu-delete"), doz::tr("Xoá thư mục"), withFolder(&Callbacks::onDelete));
}

void FolderTabs::openMenu(int position, std::optional<QPoint> at)
{
    if (position < 0 || position >= _ids.size() || (_guard && _guard->menuOpen()))
        return;
    MenuController *menu = _menus.value(keyOf(_ids.at(position)));
    QWidget *anchor = _tabs.value(position);
    if (!menu || !anchor)
        return;
    if (_guard)
        _guard->anchor(menu, anchor, at ? *at - QPoint(0, anchor->height()) : QPoint());
    menu->open();
}

void FolderTab::emitTap()
{
    _strip->tap(_position);
}

void FolderTabs::tap(int position)
{
    if (position < 0 || position >= _ids.size() || (_guard && _guard->menuOpen()))
        return;
    _state.chatFolders().selectFolder(_ids.at(position));
}

} // namespace doz
