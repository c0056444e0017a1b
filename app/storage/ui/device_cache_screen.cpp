/*
 * Shows how much space stored messages take on this device, in total and per chat, and lets the
 * user change the limit, clear one chat or everything, or recreate a store that cannot be opened.
 * The page is a picture of the member state: code changes the members and calls _rebuild(), which
 * throws the old widgets away and builds new ones. load() fills the figures asynchronously, and
 * only the newest load may write them. deleteStored() and rebuild() hold the busy flags while they
 * run, which disables the controls and keeps a second operation from starting. The chat list view
 * alone is carried over from one page to the next.
 */
#include "storage/ui/device_cache_screen.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/device_cache.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_confirm.h"
#include "store/device_store.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"
#include "storage/ui/storage_text.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace doz {

namespace {

// The role under which ChatsModel gives a row's key, built from the chat id and so independent of
// the row's position.
constexpr int kKeyRole = Qt::UserRole + 1;

// Wrapped, unlike the shared label.
class Card : public QWidget {
public:
    explicit Card(QWidget *parent = nullptr) : QWidget(parent)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(16, 14, 16, 14);
        column->setSpacing(8);
    }
    // The cast holds because the constructor installs a QVBoxLayout; giving a card another kind of
    // layout would break it.
    QVBoxLayout *column() const { return static_cast<QVBoxLayout *>(layout()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1));
        p.setBrush(QColor::fromRgba(palette.panel));
        // A 1 px pen is centred on the outline, so the rectangle is moved in by half a pixel to
        // keep the whole stroke inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

// A thin bar; its fill (0…1) and colour are kept as properties for tests.
class Bar : public QWidget {
public:
    Bar(const QString &key, std::optional<double> fill, QColor colour, int height, QWidget *parent)
        : QWidget(parent), _fill(fill), _colour(colour)
    {
        setObjectName(key);
        setFixedHeight(height);
        // -1 marks a bar without a known fill, which the property can then tell apart from a fill
        // of 0.
        setProperty("fill", fill ? *fill : -1.0);
        setProperty("colour", colour);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double r = height() / 2.0;
        p.setBrush(QColor::fromRgba(DozPalette::of(this).line));
        p.drawRoundedRect(rect(), r, r);
        // An absent fill and a fill of 0 both leave just the background track; the filled part is
        // a share of the current width, so it follows a resize.
        if (_fill && *_fill > 0) {
            p.setBrush(_colour);
            p.drawRoundedRect(QRectF(0, 0, width() * *_fill, height()), r, r);
        }
    }

private:
    std::optional<double> _fill;
    QColor _colour;
};

// A choice in the limit row. Whether it is selected is fixed at construction: a click does not
// change the chip itself, and the new state appears when _rebuild() makes new chips.
class Chip : public QAbstractButton {
public:
    Chip(const QString &text, bool selected, QWidget *parent) : QAbstractButton(parent), _selected(selected)
    {
        setText(text);
        setFont(pixelFont(font(), 13, selected));
        setCursor(Qt::PointingHandCursor);
        setProperty("selected", selected);
    }
    // The text is drawn centred, so the extra 28 px become 14 px of padding on either side. The
    // width is measured with the font set in the constructor, which is bolder or not depending on
    // the selection.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 28, 32}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(isEnabled() ? 1.0 : 0.45);
        if (_selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(palette.isLight() ? withAlpha(palette.teal, 0.10) : QColor::fromRgba(palette.panelHigh));
        } else {
            p.setPen(QPen(QColor::fromRgba(palette.line), 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(QColor::fromRgba(_selected ? palette.tealText : palette.text));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool _selected;
};

void paintBookmark(QPainter &p, const QRectF &circle, const DozPalette &palette)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(palette.teal));
    p.drawEllipse(circle);
    const double s = circle.width() * 0.55;
    const QRectF box(circle.center().x() - s / 2, circle.center().y() - s / 2, s, s);
    p.setPen(QPen(QColor::fromRgba(palette.onTeal), std::max(1.5, s / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const double w = box.width();
    // The fourth point lies at three quarters of the height, which cuts the notch into the lower
    // edge of the ribbon.
    p.drawPolygon(QPolygonF{box.topLeft() + QPointF(w * 0.2, 0), box.topLeft() + QPointF(w * 0.8, 0),
                            box.topLeft() + QPointF(w * 0.8, w), box.topLeft() + QPointF(w * 0.5, w * 0.75),
                            box.topLeft() + QPointF(w * 0.2, w)});
    p.restore();
}

// The coordinates below are on a 24 by 24 grid that the painter scales to the box. The pen scales
// with it: in a 22 px box its 1.8 units come out as 1.65 px.
void paintDelete(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(4, 7), QPointF(20, 7));
    p.drawLine(QPointF(9, 7), QPointF(10, 4));
    p.drawLine(QPointF(10, 4), QPointF(14, 4));
    p.drawLine(QPointF(14, 4), QPointF(15, 7));
    p.drawPolyline(QPolygonF{{6, 7}, {7, 20}, {17, 20}, {18, 7}});
    p.restore();
}

// Closes whatever holds the screen. An enclosing dialog is tried before a route, and with neither
// around the widget, or a route without a navigator, nothing happens.
void popAround(const QWidget *widget)
{
    if (DialogRoute *dialog = DialogRoute::of(widget)) {
        dialog->maybePop();
    } else if (Route *route = Route::of(widget)) {
        if (route->navigator())
            route->navigator()->maybePop();
    }
}

} // namespace

// Groups the digits in threes, working on the absolute value so that the sign never counts as a
// digit.
QString deviceCacheCount(qint64 count)
{
    const QString digits = QString::number(std::abs(count));
    const QChar separator = appLanguage() == QLatin1String("vi") ? QLatin1Char('.') : QLatin1Char(',');
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A separator goes in where the digits still to come are a multiple of three: 1234567 gets
        // one at i = 1 (six left) and at i = 4 (three left), giving 1,234,567, or 1.234.567 in
        // Vietnamese. The test for i > 0 keeps 123 from starting with a separator.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return count < 0 ? QLatin1Char('-') + out : out;
}

// ---- The painted chat list ----

class DeviceCacheScreen::ChatsModel : public QAbstractListModel {
public:
    // The screen is both the parent, which deletes the model, and the source of names and size
    // texts, so the model never outlives what it asks.
    explicit ChatsModel(DeviceCacheScreen *screen) : QAbstractListModel(screen), _screen(screen) {}
    void setChats(QList<store::StoreChatSize> chats)
    {
        // The whole list is replaced, so the view is told to drop its indexes and read the rows
        // again. This also repaints the rows when only the busy state has changed.
        beginResetModel();
        _chats = std::move(chats);
        endResetModel();
    }
    // Does not check the row: callers pass rows taken from this model's own valid indexes.
    const store::StoreChatSize &chat(int row) const { return _chats[row]; }
    // A valid parent means a question about a row's children, and a flat list has none.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_chats.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= _chats.size())
            return {};
        const store::StoreChatSize &c = _chats[index.row()];
        if (role == kKeyRole)
            return QStringLiteral("device-cache-chat-") + QString::number(c.chat);
        // Screen readers get the same name and size that the delegate paints, since the rows hold
        // no widgets that could supply text.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return _screen->chatName(c.chat) + QStringLiteral(" · ") + _screen->sizeText(c);
        return {};
    }

private:
    DeviceCacheScreen *_screen;
    QList<store::StoreChatSize> _chats;
};

namespace {

// Paints the rows of the chat list directly, so a long list needs no widget per chat. It reads
// names, sizes and the busy state from the screen at paint time and keeps no copy of them.
class ChatsDelegate : public QStyledItemDelegate {
public:
    ChatsDelegate(DeviceCacheScreen *screen, QObject *parent) : QStyledItemDelegate(parent), _screen(screen) {}
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The height must stay the constant that _chatColumn() multiplies by the number of rows; a
        // different value would cut rows off or leave a gap in the one column layout.
        return {option.rect.width(), DeviceCacheScreen::kRowHeight};
    }
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The cast needs ChatsModel to be the view's direct model; a proxy model put in between
        // would make it invalid.
        const auto *model = static_cast<const DeviceCacheScreen::ChatsModel *>(index.model());
        const store::StoreChatSize &chat = model->chat(index.row());
        const DozPalette &palette = DozPalette::of(option.widget);
        const QRect r = option.rect;
        p->save();
        // Rows fade while an operation runs, matching the click handler, which ignores clicks
        // during that time.
        p->setOpacity(_screen->busy() ? 0.5 : 1.0);
        // The line belongs to the top of a row and is skipped for the first, so it appears between
        // rows only.
        if (index.row() > 0)
            p->fillRect(QRect(r.left() + 16, r.top(), r.width() - 32, 1), QColor::fromRgba(palette.line));
        // QRect::center() rounds down for an even height, hence the + 1: in a 64 px row starting
        // at 0 the centre is 31, the avatar runs from 12 to 52, and 12 px remain above and below.
        const QRectF avatar(r.left() + 16, r.center().y() - 20 + 1, 40, 40);
        const bool saved = _screen->args().ownId && *_screen->args().ownId == chat.chat;
        if (saved) {
            paintBookmark(*p, avatar, palette);
        } else {
            // Without chat information the avatar key is empty and the sign of the id decides: a
            // negative id is drawn as a group.
            const std::optional<BotInfo> info = _screen->args().chats ? _screen->args().chats->chatInfo(chat.chat)
                                                                      : std::nullopt;
            AvatarSpec spec{.id = chat.chat,
                            .name = _screen->chatName(chat.chat),
                            .key = info ? info->avatar : QString(),
                            .group = info ? info->isGroup : chat.chat < 0,
                            .follow = true};
            paintAvatar(*p, avatar, spec);
        }
        // 68 is the 16 px margin, the 40 px avatar and a 12 px gap. On the right, 52 leaves the
        // same gap before the delete sign, which starts 40 px from the edge.
        const int textLeft = r.left() + 68;
        const int textWidth = r.right() - 52 - textLeft;
        QFont nameFont = pixelFont(option.font, 14);
        p->setFont(nameFont);
        p->setPen(QColor::fromRgba(palette.text));
        const QString name = QFontMetrics(nameFont).elidedText(_screen->chatName(chat.chat), Qt::ElideRight, textWidth);
        p->drawText(QRect(textLeft, r.top() + 12, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter, name);
        QFont sizeFont = pixelFont(option.font, 12);
        p->setFont(sizeFont);
        p->setPen(QColor::fromRgba(palette.muted));
        p->drawText(QRect(textLeft, r.top() + 34, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                    _screen->sizeText(chat));
        // The sign is only paint. The view reports a click for the whole row, so pressing the name
        // starts the same delete as pressing the sign.
        paintDelete(*p, QRectF(r.right() - 40, r.center().y() - 11, 22, 22), QColor::fromRgba(palette.muted));
        p->restore();
    }

private:
    DeviceCacheScreen *_screen;
};

} // namespace

// ---- The screen ----

DeviceCacheScreen::DeviceCacheScreen(DeviceCacheScreenArgs args, QWidget *parent)
    : QWidget(parent), _args(std::move(args))
{
    setObjectName(QStringLiteral("device-cache-screen"));
    setFocusPolicy(Qt::StrongFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The bar.
    auto *bar = new QWidget(this);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto *backButton = new DozButton(DozButton::Kind::icon, QString(), bar);
    backButton->setObjectName(QStringLiteral("device-cache-back"));
    backButton->setToolTip(doz::tr("Quay lại"));
    backButton->setIconMaker([](const QColor &ink) {
        QPixmap pixmap(48, 48);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{{29, 12}, {17, 24}, {29, 36}});
        return QIcon(pixmap);
    });
    connect(backButton, &QAbstractButton::clicked, this, [this] { back(); });
    row->addWidget(backButton);
    row->addWidget(pageLabel(doz::tr("Bộ nhớ trên máy này"), {.type = {18, QFont::DemiBold}, .wrap = true}, bar), 1);
    // In a panel there are two ways out: the back button goes through back(), which may just
    // signal the panel, while this button closes the enclosing dialog or route directly.
    if (_args.inPanel) {
        auto *close = new DozButton(DozButton::Kind::icon, QString(), bar);
        close->setObjectName(QStringLiteral("device-cache-close"));
        close->setToolTip(doz::tr("Đóng"));
        close->setIconMaker([](const QColor &ink) {
            QPixmap pixmap(48, 48);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(15, 15), QPointF(33, 33));
            p.drawLine(QPointF(33, 15), QPointF(15, 33));
            return QIcon(pixmap);
        });
        connect(close, &QAbstractButton::clicked, this, [this] { popAround(this); });
        row->addWidget(close);
    }
    outer->addWidget(bar);

    // The model has to exist before the first _rebuild(), and it lives as long as the screen
    // because the list view does not own it.
    _model = new ChatsModel(this);
    _body = new QWidget(this);
    // The layout installs itself on _body. It stays for the screen's lifetime, and _rebuild() only
    // exchanges the page inside it.
    new QVBoxLayout(_body);
    _body->layout()->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_body, 1);
    // A mouse press goes to the child under the pointer, not to the screen, so the filter is set
    // on the application to see it first.
    qApp->installEventFilter(this);
    _listen();
    // The first page is built with no figures yet and so shows the calculating text and the
    // skeleton rows until load() has its answer.
    _rebuild();
    detach(load(), "device cache load");
}

DeviceCacheScreen::~DeviceCacheScreen()
{
    // From here on _rebuild() returns at once and the changed handler starts no load, so nothing
    // builds widgets during teardown.
    _disposed = true;
    _unlisten();
    // A list without a parent is outside Qt's ownership tree and would leak. This happens when the
    // last page had no rows to show, for instance after setCache() had reset the figures.
    if (_list && !_list->parent())
        delete _list; // set aside by the last rebuild
}

const DeviceCacheScreenArgs &DeviceCacheScreen::args() const
{
    return _args;
}

// Connects the current cache and its store, and keeps the connections so that _unlisten() can cut
// exactly these when another cache is set.
void DeviceCacheScreen::_listen()
{
    if (!_args.cache)
        return;
    if (_args.cache->observable())
        _listeners << connect(_args.cache, &DeviceCache::changed, this, [this] {
            if (!_disposed)
                detach(load(), "device cache load");
        });
    if (store::DeviceStore *device = _args.cache->store()) {
        // Each progress step redraws the card, but the figures are read again only when cleaning()
        // has become empty. The store is the sender, so the captured pointer is valid while the
        // handler runs.
        _listeners << connect(device, &store::DeviceStore::cleaningChanged, this, [this, device] {
            _rebuild();
            if (!device->cleaning())
                detach(load(), "device cache load"); // the eviction ended
        });
    }
}

void DeviceCacheScreen::_unlisten()
{
    for (const QMetaObject::Connection &listener : std::as_const(_listeners))
        disconnect(listener);
    _listeners.clear();
}

// Moves the screen to another cache, or to none. The old connections go first, so the old cache
// can no longer trigger a load, and the old figures are reset so they are not shown as the new
// cache's. The load() started at the end raises _loads, which makes the answer of an older load
// worthless.
void DeviceCacheScreen::setCache(DeviceCache *cache)
{
    _unlisten();
    _args.cache = cache;
    _listen();
    _total.reset();
    _chats.reset();
    _rebuild();
    detach(load(), "device cache load");
}

bool DeviceCacheScreen::cleaning() const
{
    const store::DeviceStore *device = _args.cache ? _args.cache->store() : nullptr;
    return device && device->cleaning().has_value();
}

// True while the confirm dialog is open, while a delete or recreate of this screen runs, or while
// the store is evicting messages. The controls use it both when they are built and when they are
// clicked.
bool DeviceCacheScreen::busy() const
{
    return _asking || _working || cleaning();
}

// A cache that is not observable is never reported as unavailable, whatever the state of its
// store; without a cache or a store the answer is also false.
bool DeviceCacheScreen::_unavailable() const
{
    const store::DeviceStore *device = _args.cache ? _args.cache->store() : nullptr;
    return _args.cache && _args.cache->observable() && device && device->state() == store::StoreState::unavailable;
}

bool DeviceCacheScreen::twoColumns() const
{
    return width() >= kTwoColumnsFrom;
}

// The user's own id comes first, so the saved messages get their fixed title even when the chat
// source knows that id. A chat unknown to the source is named by its number, so a row is never
// without a name.
QString DeviceCacheScreen::chatName(qint64 chatId) const
{
    if (_args.ownId && *_args.ownId == chatId)
        return doz::tr("Tin nhắn lưu trữ");
    if (const std::optional<BotInfo> info = _args.chats ? _args.chats->chatInfo(chatId) : std::nullopt)
        return info->name();
    return doz::trf("Cuộc trò chuyện {id}", {{"id", QString::number(chatId)}});
}

// A count of exactly 1 uses the text with the \"|one\" suffix, which lets a translation have its
// own singular. In Vietnamese 1536 bytes and 1200 messages fill in as 1,5 KB and 1.200.
QString DeviceCacheScreen::sizeText(const store::StoreChatSize &chat) const
{
    const TrValues values{{"bytes", gbText(chat.bytes)}, {"n", deviceCacheCount(chat.count)}};
    return chat.count == 1 ? doz::trf("{bytes} · {n} tin|one", values) : doz::trf("{bytes} · {n} tin", values);
}

// Reads the total and the sizes per chat and shows them together. It may be started again while an
// earlier run is still waiting; failures are kept in _failed and are not passed on to the caller.
QCoro::Task<> DeviceCacheScreen::load()
{
    // The number marks this run as the newest. If run 1 answers after run 2 has begun, its 1 no
    // longer equals _loads and the result is dropped.
    const int number = ++_loads;
    // An earlier error is taken off the page before the new attempt, so a retry does not go on
    // showing the old message.
    if (_failed) {
        _failed = false;
        _rebuild();
    }
    QPointer<DeviceCacheScreen> self(this);
    // The screen and the cache can each be destroyed while the coroutine waits, so both are
    // watched and checked after an await.
    QPointer<DeviceCache> cache(_args.cache);
    if (!cache)
        co_return;
    try {
        co_await cache->ready();
        if (!self || !cache)
            co_return;
        // Both reads are started before either is awaited, so the second does not have to wait for
        // the first to finish.
        auto bytes = cache->messagesBytes();
        auto sizes = cache->chatSizes();
        const qint64 total = co_await std::move(bytes);
        QList<store::StoreChatSize> chats = co_await std::move(sizes);
        // self is tested first, because the other two conditions read members of the screen.
        if (!self || _disposed || number != _loads)
            co_return;
        // Largest chats first; chats of equal size keep the order in which the cache gave them.
        std::stable_sort(chats.begin(), chats.end(), [](const store::StoreChatSize &a, const store::StoreChatSize &b) {
            return a.bytes > b.bytes;
        });
        _total = total;
        _chats = std::move(chats);
        _rebuild();
    } catch (...) {
        // Only the newest load may report an error. The last good figures are left in place, so
        // the chat list can stay visible below the message.
        if (self && !_disposed && number == _loads) {
            _failed = true;
            _rebuild();
        }
    }
}

// Sets both flags in one step and redraws once. A delete goes from asking to working to neither,
// and the redraw is what disables or enables the controls.
void DeviceCacheScreen::_setWorking(bool asking, bool working)
{
    _asking = asking;
    _working = working;
    _rebuild();
}

// Deletes one chat's stored messages, or all of them when chat is empty. The chat is taken by
// value, which matters: the first _setWorking() resets the model, and a reference to one of its
// rows would then be dangling.
QCoro::Task<> DeviceCacheScreen::deleteStored(std::optional<store::StoreChatSize> chat)
{
    // Without a total there is no size to name in the question, and the busy test keeps a second
    // click from opening a second dialog.
    if (!_total || busy())
        co_return;
    QPointer<DeviceCacheScreen> self(this);
    QPointer<DeviceCache> cache(_args.cache);
    _setWorking(true, false);
    const qint64 bytes = chat ? chat->bytes : *_total;
    StorageConfirmOptions options;
    options.irreversible = false;
    options.title = chat ? doz::tr("Xoá tin đã lưu của chat này trên máy này?")
                         : doz::tr("Xoá tất cả tin đã lưu trên máy này?");
    options.body = chat ? doz::tr("Tin vẫn còn trên máy chủ.")
                        : doz::tr("Tin vẫn còn trên máy chủ. Mở chat sẽ tải lại.");
    options.action = doz::trf("Xoá {bytes}", {{"bytes", gbText(bytes)}});
    QStringList chats;
    if (chat) {
        chats << chatName(chat->chat) + QStringLiteral(" · ") + sizeText(*chat);
        // The pixmap is sized in device pixels and painted in logical ones: at a ratio of 2 it
        // holds 44 by 44 pixels, and the drawing still uses a 22 px square.
        QPixmap face(QSize(22, 22) * devicePixelRatioF());
        face.setDevicePixelRatio(devicePixelRatioF());
        face.fill(Qt::transparent);
        QPainter p(&face);
        if (_args.ownId && *_args.ownId == chat->chat) {
            paintBookmark(p, QRectF(0, 0, 22, 22), DozPalette::of(this));
        } else {
            const std::optional<BotInfo> info = _args.chats ? _args.chats->chatInfo(chat->chat) : std::nullopt;
            paintAvatar(p, QRectF(0, 0, 22, 22),
                        AvatarSpec{.id = chat->chat,
                                   .name = chatName(chat->chat),
                                   .key = info ? info->avatar : QString(),
                                   .group = info ? info->isGroup : chat->chat < 0});
        }
        // Painting ends before the pixmap is handed on, so the copy is taken from a finished
        // image.
        p.end();
        options.chatAvatar = face;
    }
    try {
        const bool yes = co_await showStorageConfirm(this, bytes, chats, chat ? chat->count : 0, options);
        // setCache() may have run while the dialog was open. The comparison makes sure that what
        // is cleared is the cache the user was asked about, not its successor.
        if (yes && self && !_disposed && cache && cache == _args.cache) {
            _setWorking(false, true);
            if (chat)
                co_await cache->clearChat(chat->chat);
            else
                co_await cache->clear();
            // Still inside the working phase, so the controls normally stay disabled until the new
            // figures are in.
            if (self)
                co_await load();
        }
    } catch (...) {
        // Only the flag is set here; the _setWorking() below does the redraw that shows it.
        if (self && !_disposed)
            _failed = true;
    }
    // Reached after a refusal and after an error as well. Without it the screen would stay busy
    // and accept no further action.
    if (self && !_disposed)
        _setWorking(false, false);
}

// Has the cache recreate its store, then loads the figures again. It shares the busy flags with
// deleteStored(), so the two cannot overlap.
QCoro::Task<> DeviceCacheScreen::rebuild()
{
    if (busy())
        co_return;
    QPointer<DeviceCacheScreen> self(this);
    QPointer<DeviceCache> cache(_args.cache);
    // The message of an earlier attempt is cleared before the redraw, so it does not stand next to
    // the attempt now running.
    _rebuildFailed = false;
    _setWorking(false, true);
    try {
        if (cache)
            co_await cache->rebuild();
        // Success is judged by the state of the store afterwards: a call that returns without an
        // exception still counts as failed when the store remains unavailable.
        if (self && !_disposed)
            _rebuildFailed = cache && cache->observable() && cache->store()
                             && cache->store()->state() == store::StoreState::unavailable;
        if (self)
            co_await load();
    } catch (...) {
        if (self && !_disposed)
            _failed = true;
    }
    if (self && !_disposed)
        _setWorking(false, false);
}

// The single way back for the button, the Escape key and the mouse's back button. A panel that
// owns the screen gets a signal and decides for itself; otherwise the enclosing dialog or route is
// popped.
void DeviceCacheScreen::back()
{
    if (_args.ownedByPanel)
        emit backRequested();
    else
        popAround(this);
}

void DeviceCacheScreen::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepting the key keeps it from travelling on to the parent widgets, which could
        // otherwise act on the same Escape.
        event->accept();
        back();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Sees the events of the whole application, so it must let through whatever is not a back press on
// this screen or one of its children.
bool DeviceCacheScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && !_disposed) {
        auto *press = static_cast<QMouseEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        // The order matters: the cast gives null for objects that are not widgets, and the claim
        // is asked last, so a press outside this screen never claims the event.
        if ((press->button() & Qt::BackButton) && widget && (widget == this || isAncestorOf(widget))
            && claimOverlayMouseBack(*press)) {
            back();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DeviceCacheScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // keyPressEvent() needs the focus to receive Escape, so the screen takes it whenever it is
    // shown.
    setFocus(Qt::OtherFocusReason);
}

void DeviceCacheScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A rebuild is needed only when the width crosses the limit between the two layouts; other
    // size changes are left to the layouts. _shownTwo holds the form last built.
    if (twoColumns() != _shownTwo)
        _rebuild();
}

// ---- Building ----

void DeviceCacheScreen::_rebuild()
{
    if (_disposed)
        return;
    _shownTwo = twoColumns();
    QLayout *layout = _body->layout();
    // This has to happen before the loop: the list is a descendant of the old page and would be
    // deleted with it. Losing its parent also hides it, so _chatColumn() must show it again.
    if (_list)
        _list->setParent(nullptr); // kept: its scroll position survives the rebuild
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deletion waits for the event loop because a rebuild can be started by a click on a
            // widget of this very page, as the limit chips do; deleting it here would destroy the
            // button while its signal is still being delivered.
            w->deleteLater();
        }
        // takeAt() hands the item to the caller, and deleting the item leaves its widget alone.
        delete item;
    }
    auto *page = new QWidget(_body);
    layout->addWidget(page);
    const auto scrollOf = [page](QWidget *content, const QString &key) {
        auto *scroll = new QScrollArea(page);
        scroll->setObjectName(key);
        scroll->setFrameShape(QFrame::NoFrame);
        // The content takes the width of the viewport, so long texts wrap instead of running off
        // to the right, where the scroll bar is switched off.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        scroll->setWidget(content);
        return scroll;
    };
    // With two columns the left side scrolls on its own and the chat list on the right scrolls
    // itself. With one column everything shares a single scroll area, and the list is as tall as
    // its rows.
    if (_shownTwo) {
        auto *row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto *left = new QWidget;
        auto *column = new QVBoxLayout(left);
        column->setContentsMargins(16, 8, 16, 16);
        column->addWidget(_totalCard());
        column->addWidget(_limits());
        // The stretch takes up spare height, which pushes the button that clears everything to the
        // bottom of the column.
        column->addStretch(1);
        column->addWidget(_clearAll());
        auto *leftScroll = scrollOf(left, QStringLiteral("device-cache-left"));
        leftScroll->setFixedWidth(kLeftWidth);
        row->addWidget(leftScroll);
        auto *rule = new QWidget(page);
        rule->setFixedWidth(1);
        rule->setAutoFillBackground(true);
        QPalette pal = rule->palette();
        pal.setColor(QPalette::Window, QColor::fromRgba(DozPalette::of(this).line));
        rule->setPalette(pal);
        row->addWidget(rule);
        QWidget *chats = _chatColumn();
        chats->setObjectName(QStringLiteral("device-cache-chats"));
        row->addWidget(chats, 1);
    } else {
        auto *column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        auto *content = new QWidget;
        auto *inner = new QVBoxLayout(content);
        inner->setContentsMargins(16, 8, 16, 16);
        inner->addWidget(_totalCard());
        inner->addWidget(_limits());
        QWidget *chats = _chatColumn();
        chats->setObjectName(QStringLiteral("device-cache-chats"));
        inner->addWidget(chats);
        inner->addWidget(_clearAll());
        inner->addStretch(1);
        column->addWidget(scrollOf(content, QStringLiteral("device-cache-scroll")));
    }
}

// Builds the first card for one of four states, tested in this order: the store cannot be opened,
// the last load failed, no total yet, or a known total. The card has no parent at first and gets
// one when the caller puts it into a layout.
QWidget *DeviceCacheScreen::_totalCard()
{
    const DozPalette &palette = DozPalette::of(this);
    auto *card = new Card;
    if (_unavailable()) {
        card->setObjectName(QStringLiteral("device-cache-unavailable"));
        card->column()->addWidget(
            pageLabel(doz::tr("Không mở được kho tin trên máy này. App vẫn chạy bình thường nhưng không lưu tin."),
                      {.type = TypeScale::detail, .wrap = true}, card));
        auto *rebuildButton = new DozButton(DozButton::Kind::filled, doz::tr("Tạo lại kho"), card);
        rebuildButton->setObjectName(QStringLiteral("device-cache-rebuild"));
        rebuildButton->setEnabled(!busy());
        connect(rebuildButton, &QAbstractButton::clicked, this, [this] { detach(rebuild(), "device cache rebuild"); });
        card->column()->addWidget(rebuildButton, 0, Qt::AlignLeft);
        if (_rebuildFailed) {
            // _unavailable() is true only with a cache, so the cache pointer needs no test here.
            const std::optional<QString> reason = _args.cache->store() ? _args.cache->store()->reason() : std::nullopt;
            auto *line = pageLabel(reason ? doz::trf("Tạo lại vẫn không mở được kho: {reason}", {{"reason", *reason}})
                                          : doz::tr("Tạo lại vẫn không mở được kho."),
                                   {.type = TypeScale::note, .role = &DozPalette::rose, .wrap = true}, card);
            line->setObjectName(QStringLiteral("device-cache-rebuild-failed"));
            card->column()->addWidget(line);
        }
        return card;
    }
    card->setObjectName(QStringLiteral("device-cache-total"));
    card->column()->addWidget(pageLabel(doz::tr("Tin nhắn đã lưu"),
                                        {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, card));
    // An empty limit means there is none, and then neither the limit text nor a filled bar is
    // shown.
    const std::optional<qint64> limit = _args.cache ? _args.cache->limitBytes() : std::nullopt;
    if (_failed) {
        card->column()->addWidget(pageLabel(doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại."),
                                            {.type = TypeScale::detail, .role = &DozPalette::rose, .wrap = true},
                                            card));
        auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), card);
        retry->setObjectName(QStringLiteral("device-cache-retry"));
        retry->setEnabled(!busy());
        connect(retry, &QAbstractButton::clicked, this, [this] { detach(load(), "device cache load"); });
        card->column()->addWidget(retry, 0, Qt::AlignLeft);
    } else if (!_total) {
        card->column()->addWidget(pageLabel(doz::tr("Đang tính…"), {.role = &DozPalette::muted, .wrap = true}, card));
    } else {
        auto *line = new QLabel(card);
        line->setObjectName(QStringLiteral("device-cache-total-text"));
        line->setTextFormat(Qt::RichText);
        // {used} is filled with an empty text because the used size is already set in large type
        // in front. With a limit of 200 MB the small part reads \" / 200 MB\", and a translation
        // still controls how it is written.
        QString text = QStringLiteral("<span style=\"font-size:28px;font-weight:700\">%1</span>").arg(gbText(*_total));
        if (limit)
            text += QStringLiteral("<span style=\"font-size:14px;color:%1\">%2</span>")
                        .arg(QColor::fromRgba(palette.muted).name(),
                             doz::trf("{used} / {limit}", {{"used", QString()}, {"limit", gbText(*limit)}})
                                 .toHtmlEscaped());
        line->setText(text);
        followPaletteRole(line, &DozPalette::text);
        card->column()->addWidget(line);
    }
    // An unknown total shows an empty track, a known one with a limit shows a filled bar, and a
    // known one without a limit shows no bar, as there is nothing to measure against.
    if (!_total) {
        card->column()->addWidget(new Bar(QStringLiteral("device-cache-track"), std::nullopt, QColor(), 6, card));
    } else if (limit) {
        // The colour depends on the unclamped ratio and the width on the clamped one: 190 of 200
        // MB gives 0.95, an amber bar almost full, and 220 of 200 MB gives 1.1, an amber bar
        // filled just to its end.
        const double ratio = double(*_total) / double(*limit);
        card->column()->addWidget(new Bar(QStringLiteral("device-cache-bar"), std::clamp(ratio, 0.0, 1.0),
                                          QColor::fromRgba(ratio >= 0.9 ? palette.amber : palette.teal), 6, card));
    }
    card->column()->addWidget(pageLabel(doz::tr("Chỉ lưu trên máy này, không tính vào dung lượng tài khoản."),
                                        {.type = {11}, .role = &DozPalette::muted, .wrap = true}, card));
    if (cleaning()) {
        // cleaning() has just confirmed the cache, the store and a value, so all three can be used
        // without another test.
        const store::StoreCleaning progress = *_args.cache->store()->cleaning();
        card->column()->addWidget(
            pageLabel(doz::tr("Đang dọn…"), {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, card));
        // An estimate of 0 or less would make the division meaningless and shows an empty bar. 300
        // of an estimated 1200 fill a quarter, and deleting more than estimated stops at full.
        const double value = progress.estimate <= 0
                                 ? 0.0
                                 : std::clamp(double(progress.deleted) / double(progress.estimate), 0.0, 1.0);
        card->column()->addWidget(
            new Bar(QStringLiteral("device-cache-cleaning"), value, QColor::fromRgba(palette.teal), 3, card));
    }
    return card;
}

QWidget *DeviceCacheScreen::_limits()
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(pageLabel(
        doz::tr("Giới hạn").toUpper(),
        {.type = {12, QFont::DemiBold}, .role = &DozPalette::tealText, .wrap = true, .margins = {4, 12, 0, 6}}, box));
    auto *chips = new QWidget(box);
    auto *row = new QHBoxLayout(chips);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Paired by position with allowedLimits(), so the two must keep the same length and order; a
    // limit added there needs its text here.
    const char *texts[] = {"100 MB", "200 MB", "500 MB", "1 GB", "Không giới hạn|limit"};
    const QList<std::optional<qint64>> &values = DeviceCache::allowedLimits();
    // Without a cache the default limit is shown as the selected one.
    const std::optional<qint64> current = _args.cache ? _args.cache->limitBytes() : DeviceCache::kDefaultLimit;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const std::optional<qint64> value = values[i];
        // Two empty optionals compare equal, which is how the chip for no limit becomes selected.
        // In the object name below, that chip carries 0.
        auto *chip = new Chip(doz::tr(texts[i]), value == current, chips);
        chip->setObjectName(QStringLiteral("device-cache-limit-") + QString::number(value.value_or(0)));
        chip->setEnabled(!busy());
        connect(chip, &QAbstractButton::clicked, this, [this, value] {
            // The state is read again at the click, since the cache may have changed after the
            // chip was built. Choosing the limit already in force does nothing.
            if (!_args.cache || busy() || _args.cache->limitBytes() == value)
                return;
            _args.cache->setLimitBytes(value);
            _rebuild();
        });
        row->addWidget(chip);
    }
    row->addStretch(1);
    column->addWidget(chips);
    column->addWidget(
        pageLabel(doz::tr("Khi đầy, app xoá dần tin cũ của các chat lâu không mở. 60 tin mới nhất của 200 chat "
                          "gần đây luôn được giữ."),
                  {.type = {11}, .role = &DozPalette::muted, .wrap = true}, box));
    return box;
}

// Builds the heading and the list of chats. An empty optional means the sizes have not arrived,
// while an empty list means that nothing is stored, and the two look different on the page.
QWidget *DeviceCacheScreen::_chatColumn()
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    // Margins are added only for two columns; in one column the surrounding page already has them.
    column->setContentsMargins(_shownTwo ? 16 : 0, _shownTwo ? 8 : 0, _shownTwo ? 16 : 0, 0);
    column->addWidget(pageLabel(
        doz::tr("Theo cuộc trò chuyện").toUpper(),
        {.type = {12, QFont::DemiBold}, .role = &DozPalette::tealText, .wrap = true, .margins = {4, 12, 0, 6}}, box));
    if (!_chats) {
        // After a failed first load just the heading remains, since placeholders would suggest
        // that figures are still coming; the error and the retry button are in the total card.
        if (!_failed) {
            auto *card = new Card(box);
            for (int i = 0; i < 3; ++i) {
                class Skeleton : public QWidget {
                public:
                    using QWidget::QWidget;

                protected:
                    void paintEvent(QPaintEvent *) override
                    {
                        const DozPalette &palette = DozPalette::of(this);
                        QPainter p(this);
                        p.setRenderHint(QPainter::Antialiasing);
                        p.setPen(Qt::NoPen);
                        p.setBrush(QColor::fromRgba(palette.line));
                        p.drawEllipse(QRectF(0, 8, 40, 40));
                        p.drawRoundedRect(QRectF(52, 14, 120, 12), 4, 4);
                        p.drawRoundedRect(QRectF(52, 32, 80, 10), 4, 4);
                    }
                };
                auto *skeleton = new Skeleton(card);
                skeleton->setObjectName(QStringLiteral("device-cache-skeleton-") + QString::number(i));
                skeleton->setFixedHeight(56);
                card->column()->addWidget(skeleton);
            }
            column->addWidget(card);
        }
        column->addStretch(1);
        return box;
    }
    if (_chats->isEmpty()) {
        column->addWidget(pageLabel(doz::tr("Chưa có tin nào được lưu trên máy này."),
                                    {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, box));
        column->addStretch(1);
        return box;
    }
    // Created at the first need and used again by later pages. The click connection is made here,
    // once, so that a click does not start several deletes after several rebuilds.
    if (!_list) {
        _list = new QListView;
        _list->setObjectName(QStringLiteral("device-cache-chat-list"));
        _list->setModel(_model);
        _list->setItemDelegate(new ChatsDelegate(this, _list));
        _list->setUniformItemSizes(true);
        _list->setFrameShape(QFrame::NoFrame);
        _list->setSelectionMode(QAbstractItemView::NoSelection);
        _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _list->setMouseTracking(true);
        // The list takes no focus, so the keyboard stays with the screen and its Escape handling.
        _list->setFocusPolicy(Qt::NoFocus);
        _list->viewport()->setAutoFillBackground(false);
        _list->setAutoFillBackground(false);
        _list->viewport()->setCursor(Qt::PointingHandCursor);
        connect(_list, &QListView::clicked, this, [this](const QModelIndex &index) {
            // Rows are painted and cannot be disabled like buttons, so the busy test is made at
            // the click.
            if (!busy() && index.isValid())
                detach(deleteStored(_model->chat(index.row())), "device cache delete");
        });
    }
    _model->setChats(*_chats);
    if (_shownTwo) {
        // The same list may come from the one column layout, where setFixedHeight() set both its
        // minimum and maximum; both are released here so that it can fill the column.
        _list->setMinimumHeight(0);
        _list->setMaximumHeight(QWIDGETSIZE_MAX);
        _list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        column->addWidget(_list, 1);
    } else {
        // Inside the page's scroll: as tall as its rows, painting only what is exposed.
        _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _list->setFixedHeight(int(_chats->size()) * kRowHeight);
        column->addWidget(_list);
    }
    // The list was hidden when _rebuild() took its parent away, and a layout does not show a
    // hidden widget by itself.
    _list->show();
    return box;
}

QWidget *DeviceCacheScreen::_clearAll()
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 12, 0, 0);
    auto *button = new DozButton(DozButton::Kind::text, doz::tr("Xoá tất cả tin đã lưu"), box);
    button->setObjectName(QStringLiteral("device-cache-clear-all"));
    // The button needs loaded sizes and at least one chat, so it stays off while the figures are
    // still unknown and when nothing is stored.
    const bool enabled = !busy() && _chats && !_chats->isEmpty();
    button->setEnabled(enabled);
    const DozPalette &palette = DozPalette::of(this);
    // The ink is given as a palette member, not a fixed colour: a warning tone that differs
    // between light and dark, or the line colour while the button is off.
    button->setInk(enabled ? (palette.isLight() ? &DozPalette::danger : &DozPalette::rose) : &DozPalette::line);
    connect(button, &QAbstractButton::clicked, this,
            [this] { detach(deleteStored(std::nullopt), "device cache delete"); });
    column->addWidget(button);
    column->addWidget(pageLabel(doz::tr("Tin vẫn còn trên máy chủ. Mở chat sẽ tải lại."),
                                {.type = {11}, .role = &DozPalette::muted, .wrap = true}, box));
    return box;
}

} // namespace doz
