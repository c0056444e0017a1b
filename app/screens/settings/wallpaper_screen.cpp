/*
 * Builds the page for choosing the chat background: a large preview with sample messages beside or
 * above a three-column grid of wallpaper tiles. The preferences in the app state hold the choice.
 * A click on a tile passes its id to the preferences, and the highlight moves when the state's
 * changed signal runs rebuild(), which hands the active wallpaper to both preview and grid. Sizes
 * are computed by hand: an event filter on the body runs relayout() at each of its resizes, and
 * the grid and tiles then place their own parts from the geometry they get.
 */
#include "screens/settings/wallpaper_screen.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_painter.h"
#include "models/chat_message.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QAccessible>
#include <QDate>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScrollArea>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace doz {

namespace {

constexpr double kWallPreviewRadius = 16;
constexpr double kWallCardRadius = 12;
constexpr int kWallPad = 16;
constexpr int kWallBubbleRoom = 12; // between the preview's edges and its bubbles
constexpr int kWallNameLine = 26;   // the tile's name under its card
constexpr int kWallBarHeight = 15;
// Space above and below a bar, so one bar takes 15 + 2 × 3 = 21 pixels of the tile's height.
constexpr int kWallBarRoom = 3;
// The grid's width in its side column.
constexpr int kGridColumnInner = WallpaperScreen::kGridColumn - 2 * kWallPad;

QPainterPath wallRounded(const QRectF &rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Cuts the widget and its children to a rounded shape. The mask is made from the current rect and
// does not follow later size changes, so callers apply it again on every resize. A mask has no
// soft edge; the borders are drawn separately with antialiasing.
void clipWallRounded(QWidget *widget, double radius)
{
    widget->setMask(QRegion(wallRounded(QRectF(widget->rect()), radius).toFillPolygon().toPolygon()));
}

// A message bar of a tile: rounded top corners (8) and bottom corners of 2 on its own side, 8 on the other.
QPainterPath wallBarPath(const QRectF &r, bool mine)
{
    const double big = 8;
    const double small = 2;
    const double bl = mine ? big : small;
    const double br = mine ? small : big;
    QPainterPath path;
    path.moveTo(r.left() + big, r.top());
    path.lineTo(r.right() - big, r.top());
    path.quadTo(r.right(), r.top(), r.right(), r.top() + big);
    path.lineTo(r.right(), r.bottom() - br);
    path.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
    path.lineTo(r.left() + bl, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
    path.lineTo(r.left(), r.top() + big);
    path.quadTo(r.left(), r.top(), r.left() + big, r.top());
    path.closeSubpath();
    return path;
}

// Uses a fixed day and hour, so the sample times look the same whenever the page opens. The minute
// goes straight into QTime and must stay within 0 to 59.
ChatMessage previewMessage(qint64 id, bool fromOther, const QString &text, int minute)
{
    ChatMessage m;
    m.id = id;
    m.botId = 0;
    m.fromBot = fromOther;
    m.text = text;
    m.date = QDateTime(QDate(2026, 9, 25), QTime(9, minute), Qt::LocalTime);
    return m;
}

} // namespace

// The default wallpaper has an empty id; this gives it a readable ending in object names, as in
// "wallpaper-option-default".
QString wallpaperKey(const QString &id)
{
    return id.isEmpty() ? QStringLiteral("default") : id;
}

// ------------------------------------------------------------------------------------ preview

// The sample messages, painted at the bottom of the preview as the conversation paints its rows.
class WallpaperPreview::Bubbles final : public QWidget {
public:
    explicit Bubbles(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    // The name appears in the first message alone, so comparing that text is enough to tell
    // whether the elements are still right. On a change the three elements are built anew and a
    // repaint is requested.
    void setName(const QString &name)
    {
        const QString greeting = doz::trf("Xin chào! Đây là nền “{name}”.", {{QStringLiteral("name"), name}});
        if (!_elements.empty() && greeting == _elements.front()->text())
            return;
        _elements.clear();
        const QList<ChatMessage> messages{
            previewMessage(1, true, greeting, 42),
            previewMessage(2, false, doz::tr("Đẹp quá, dùng nền này nhé"), 43),
            previewMessage(3, true, doz::tr("Mọi cuộc trò chuyện sẽ dùng nền này, trên mọi thiết bị."), 44),
        };
        for (const ChatMessage &m : messages) {
            MessageRow row;
            row.messages = {m};
            _elements.push_back(std::make_unique<MessageElement>(row, ElementFacts{}));
        }
        update();
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &element : _elements)
            out.append(element->text());
        return out;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The width stays at least 1 even when the preview is narrower than its two margins. The
        // first loop lays out every element at this width and sums the heights, which must be
        // known before the first row can be placed.
        const int width = std::max(1, this->width() - 2 * kWallBubbleRoom);
        int total = 0;
        for (const auto &element : _elements)
            total += element->layout(width);
        // Stacks the rows so that the last one ends 12 pixels above the bottom edge. With a height
        // of 300 and rows of 200 in total, the first starts at 300 - 12 - 200 = 88. If the rows
        // are taller than the preview, y is negative and the oldest are cut off at the top.
        int y = height() - kWallBubbleRoom - total;
        const RowPaint paint{&DozPalette::of(this), 0};
        for (const auto &element : _elements) {
            const int h = element->height();
            element->paint(p, QRect(kWallBubbleRoom, y, width, h), paint);
            y += h;
        }
    }

private:
    std::vector<std::unique_ptr<MessageElement>> _elements;
};

// The thin border in the line colour, over everything the preview shows.
class WallpaperPreview::Border final : public QWidget {
public:
    explicit Border(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::of(this).line), 1));
        p.setBrush(Qt::NoBrush);
        // Moving the rect in by half the pen's width keeps the one-pixel line inside the widget
        // instead of half outside it.
        p.drawPath(wallRounded(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kWallPreviewRadius));
    }
};

// Sibling widgets stack in the order they are created, so the members' declaration order must keep
// the wallpaper lowest, the bubbles above it and the border on top.
WallpaperPreview::WallpaperPreview(QWidget *parent)
    : QWidget(parent), _layer(new WallpaperLayer({}, this)), _bubbles(new Bubbles(this)), _border(new Border(this))
{
    setObjectName(QStringLiteral("wallpaper-preview"));
    setAccessibleName(doz::tr("Xem trước"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Gives the bubbles the default wallpaper's name, so there are messages to paint before the
    // first setWallpaper().
    _bubbles->setName(wallpaperName(wallpaperFor({})));
}

WallpaperPreview::~WallpaperPreview() = default;

// Asks the layer to repaint even when the id is the same as before, because rebuild() also comes
// here after a palette change, when the same id may need other colours.
void WallpaperPreview::setWallpaper(const Wallpaper &wallpaper)
{
    _layer->setId(wallpaper.id);
    _bubbles->setName(wallpaperName(wallpaper));
    _layer->update();
}

QString WallpaperPreview::wallpaperId() const
{
    return _layer->id();
}

QStringList WallpaperPreview::texts() const
{
    return _bubbles->texts();
}

void WallpaperPreview::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The three parts lie over each other at full size, and no layout manages them, so they are
    // resized here together with the mask.
    for (QWidget *part :
         {static_cast<QWidget *>(_layer), static_cast<QWidget *>(_bubbles), static_cast<QWidget *>(_border)})
        part->setGeometry(rect());
    clipWallRounded(this, kWallPreviewRadius);
}

// -------------------------------------------------------------------------------------- tiles

// The tile's bars over its wallpaper, and its border.
class WallpaperOption::Card final : public QWidget {
public:
    // The card lies over the button's picture area, so it lets mouse events through for the button
    // to get the click.
    Card(WallpaperOption *option) : QWidget(option), _option(option) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const double w = width();
        const double side = 8;
        struct Bar {
            double share;
            bool mine;
        };
        const Bar bars[] = {{0.55, false}, {0.45, true}, {0.38, false}};
        // Starts high enough for three bars to end above an 8-pixel margin. In a card 130 high, y
        // is 130 - 8 - 3 × 21 = 59, and the bars cover 62 to 77, 83 to 98 and 104 to 119. The 3
        // must match the number of entries in bars.
        double y = height() - side - 3 * (kWallBarHeight + 2 * kWallBarRoom);
        p.setPen(Qt::NoPen);
        for (const Bar &bar : bars) {
            y += kWallBarRoom;
            const double length = bar.share * w;
            // The user's own bar is aligned to the right, the others to the left. In a card 100
            // wide, the bar with share 0.45 is 45 long and runs from 47 to 92, leaving 8 at its
            // right.
            const QRectF box(bar.mine ? w - side - length : side, y, length, kWallBarHeight);
            p.setBrush(rgba(bar.mine ? palette.mineBubble : palette.panelHigh));
            p.drawPath(wallBarPath(box, bar.mine));
            y += kWallBarHeight + kWallBarRoom;
        }
        const bool on = _option->highlighted();
        const double pen = on ? 2 : 1;
        p.setPen(QPen(rgba(on ? palette.teal : palette.line), pen));
        p.setBrush(Qt::NoBrush);
        // The inset is half the pen, 1 pixel when highlighted and 0.5 otherwise, so the full
        // stroke stays inside the card at both widths.
        p.drawPath(wallRounded(QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), kWallCardRadius));
    }

private:
    WallpaperOption *_option;
};

namespace {

// The round check at the highlighted card's corner.
class WallCheckBadge final : public QWidget {
public:
    explicit WallCheckBadge(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(WallpaperOption::kBadge, WallpaperOption::kBadge);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.teal));
        p.drawEllipse(QRectF(rect()));
        paintIcon(p, Icon::check, QRectF(rect()).adjusted(4, 4, -4, -4), rgba(palette.onTeal));
    }
};

} // namespace

WallpaperOption::WallpaperOption(const Wallpaper &wallpaper, QWidget *parent)
    : QAbstractButton(parent), _id(wallpaper.id), _layer(new WallpaperLayer(wallpaper.id, this)), _card(new Card(this))
{
    setObjectName(QStringLiteral("wallpaper-option-") + wallpaperKey(_id));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setText(wallpaperName(wallpaper));
    setAccessibleName(text());
}

// Height of a tile for a given width: the card at 1.3 times the width, rounded up, plus the name
// line. A width of 101 gives 131.3, so 132 + 26 = 158. The ratio must stay the same as in
// cardRect(), which places the card and the name inside this height.
int WallpaperOption::heightFor(double width)
{
    return int(std::ceil(1.3 * width)) + kWallNameLine;
}

QRect WallpaperOption::cardRect() const
{
    return QRect(0, 0, width(), int(std::ceil(1.3 * width())));
}

// Shows whether this tile's wallpaper is the active one. The badge exists just while the tile is
// highlighted: it is created on the way in, and deleted and set to null on the way out, so a later
// highlight can make a new one.
void WallpaperOption::setHighlighted(bool highlighted)
{
    if (highlighted == _highlighted)
        return;
    _highlighted = highlighted;
    setChecked(highlighted);
    if (highlighted && !_badge) {
        _badge = new WallCheckBadge(this);
        _badge->setObjectName(QStringLiteral("wallpaper-picked-") + wallpaperKey(_id));
        _badge->show();
    } else if (!highlighted && _badge) {
        delete _badge;
        _badge = nullptr;
    }
    // The size has not changed, so Qt sends no resize event; this direct call places and raises a
    // badge made just now. The null event is why resizeEvent() checks its argument before passing
    // it to the base class.
    resizeEvent(nullptr);
    update();
    // The border is painted by the card, and the name's weight and colour by the tile, so both are
    // asked to repaint.
    _card->update();
}

void WallpaperOption::resizeEvent(QResizeEvent *event)
{
    if (event)
        QAbstractButton::resizeEvent(event);
    const QRect card = cardRect();
    _layer->setGeometry(card);
    // The layer gets its own mask because the tile itself must stay unclipped for the name below
    // the card.
    clipWallRounded(_layer, kWallCardRadius);
    _card->setGeometry(card);
    _card->raise();
    if (_badge) {
        // QRect's right() and bottom() are the last pixels inside, hence the + 1. In a card 100
        // wide, the badge's last column is 93, which leaves columns 94 to 99 as a 6-pixel margin.
        // It is raised after the card, so the border and bars do not cover it.
        _badge->move(card.right() - 6 - kBadge + 1, card.bottom() - 6 - kBadge + 1);
        _badge->raise();
    }
}

void WallpaperOption::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    // The default wallpaper's name and colours follow the palette and the language.
    if (event->type() == QEvent::PaletteChange)
        setText(wallpaperName(wallpaperFor(_id)));
}

void WallpaperOption::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const DozPalette &palette = DozPalette::of(this);
    QFont font = typeFont(this->font(), TypeScale::detail);
    font.setWeight(_highlighted ? QFont::DemiBold : QFont::Normal);
    p.setFont(font);
    p.setPen(rgba(_highlighted ? palette.text : palette.muted));
    // bottom() is still a row of the card, so the name starts one pixel below it. The text is
    // shortened with metrics of the same font it is drawn in, since the heavier highlighted weight
    // can need more room.
    const QRect name(0, cardRect().bottom() + 1, width(), kWallNameLine);
    p.drawText(name, Qt::AlignCenter, QFontMetrics(font).elidedText(text(), Qt::ElideRight, width()));
    if (hasFocus())
        paintFocusRing(p, QRectF(cardRect()), kWallCardRadius, palette);
}

// Makes one tile for each entry of wallpapers(), in that order, which is also the order of their
// places. Each click handler holds its own copy of the callback and of the id, so neither depends
// on the loop's variables.
WallpaperGrid::WallpaperGrid(std::function<void(const QString &)> pick, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("wallpaper-grid"));
    for (const Wallpaper &wallpaper : wallpapers()) {
        auto *option = new WallpaperOption(wallpaper, this);
        const QString id = wallpaper.id;
        connect(option, &QAbstractButton::clicked, this, [pick, id] { pick(id); });
        _options.append(option);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Goes through all tiles, so the earlier highlight is cleared in the same pass that sets the new
// one. An id that no tile has leaves none highlighted.
void WallpaperGrid::setHighlighted(const QString &id)
{
    for (WallpaperOption *option : std::as_const(_options))
        option->setHighlighted(option->wallpaperId() == id);
}

// A third of what is left after two gaps, as a fraction and at least 1, so a grid not yet given a
// size still yields a usable value.
double WallpaperGrid::tileWidth() const
{
    return std::max(1.0, (width() - 2.0 * kColumnGap) / 3.0);
}

// Returns null when no tile has the id.
WallpaperOption *WallpaperGrid::option(const QString &id) const
{
    for (WallpaperOption *option : _options)
        if (option->wallpaperId() == id)
            return option;
    return nullptr;
}

// Must use the same columns, gaps and tile height as resizeEvent(), or the last row is cut off or
// empty space follows it. The row count rounds up: 7 tiles give (7 + 2) / 3 = 3 rows with two
// gaps. With no tiles, the height is 0.
int WallpaperGrid::heightForWidth(int width) const
{
    const double tile = std::max(1.0, (width - 2.0 * kColumnGap) / 3.0);
    const int rows = int((_options.size() + 2) / 3);
    return rows * WallpaperOption::heightFor(tile) + std::max(0, rows - 1) * kRowGap;
}

QSize WallpaperGrid::sizeHint() const
{
    return {kGridColumnInner, heightForWidth(kGridColumnInner)};
}

void WallpaperGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const double tile = tileWidth();
    const int tileHeight = WallpaperOption::heightFor(tile);
    for (qsizetype i = 0; i < _options.size(); ++i) {
        const int column = int(i % 3);
        const int line = int(i / 3);
        // Both edges are rounded from the exact position, so rounding errors do not add up across
        // the row. If a tile were 100.5 wide with a step of 110.5, the columns would run from 0 to
        // 101, 111 to 211 and 221 to 322, with widths of 101, 100 and 101.
        const int x = int(std::lround(column * (tile + kColumnGap)));
        const int right = int(std::lround(column * (tile + kColumnGap) + tile));
        _options[i]->setGeometry(x, line * (tileHeight + kRowGap), right - x, tileHeight);
    }
}

// ------------------------------------------------------------------------------------- screen

WallpaperScreen::WallpaperScreen(AppState &state, QWidget *parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("wallpaper-screen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    auto *back = new HeaderButton(HeaderButton::Glyph::back, doz::tr("Quay lại"), bar);
    back->setObjectName(QStringLiteral("wallpaper-back"));
    connect(back, &HeaderButton::clicked, this, [this] { closeOwnRoute(this); });
    barRow->addWidget(back);
    barRow->addWidget(pageLabel(doz::tr("Nền trò chuyện"), {.type = TypeScale::pageTitle}, bar), 1);
    outer->addWidget(bar);

    _body = new QWidget(this);
    _body->setObjectName(QStringLiteral("wallpaper-body"));
    // The body has no layout of its own; its resize events, caught in eventFilter(), are what
    // start relayout().
    _body->installEventFilter(this);
    outer->addWidget(_body, 1);
    _scroll = new QScrollArea(_body);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _content = new QWidget;
    _content->setAutoFillBackground(false);
    _scroll->setWidget(_content);
    _preview = new WallpaperPreview(_body);
    // The callback leaves the highlight alone and just starts the change in the preferences, so
    // what is marked comes from the stored choice and not from the click.
    _grid = new WallpaperGrid(
        [this](const QString &id) { detach(_state.preferences().setWallpaper(id), "wallpaper choice"); }, _content);

    connect(&_state, &AppState::changed, this, &WallpaperScreen::rebuild);
    // Must come after the preview and the grid are made, because rebuild() uses both without
    // checking them.
    rebuild();
}

WallpaperScreen::~WallpaperScreen() = default;

Wallpaper WallpaperScreen::highlighted() const
{
    return wallpaperFor(_state.preferences().activeWallpaper());
}

// Brings the whole page in line with the preferences. It can run any number of times, as it sets
// states and adds nothing, and a tile whose highlight has not changed returns early.
void WallpaperScreen::rebuild()
{
    const Wallpaper shown = highlighted();
    _preview->setWallpaper(shown);
    _grid->setHighlighted(shown.id);
    // The back button shows where the page can go back.
    if (auto *back = findChild<QWidget *>(QStringLiteral("wallpaper-back"))) {
        // Without a route, or on the first one, there is nothing to go back to and the button is
        // hidden. The answer depends on where the page sits among its parents, so changeEvent()
        // also runs this after a parent change.
        const Route *route = Route::of(this);
        back->setVisible(route && !route->isFirst());
    }
}

void WallpaperScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The other palette has a slot of its own.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
        rebuild();
}

// Passes the event on in every case, so the body still handles its own resize.
bool WallpaperScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _body && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

// Chooses between two arrangements by the body's width. From kSideBySideFrom on, the preview
// belongs to the body and stays in place while the grid scrolls beside it; below that, it belongs
// to the scrolled content and moves with the grid.
void WallpaperScreen::relayout()
{
    const QSize area = _body->size();
    _sideBySide = area.width() >= kSideBySideFrom;
    const int inner = area.width() - 2 * kWallPad;
    if (_sideBySide) {
        if (_preview->parentWidget() != _body) {
            // setParent() hides a widget, so show() must follow it. The check on the parent keeps
            // this to real switches between the two arrangements, not each resize.
            _preview->setParent(_body);
            _preview->show();
        }
        const int gridLeft = area.width() - kGridColumn;
        // The preview reaches right up to the grid column, whose own padding makes the gap. If the
        // body were 1000 wide and the column 400, the preview would run from 16 to 600 and the
        // tiles would start at 616.
        _preview->setGeometry(kWallPad, kWallPad, std::max(1, gridLeft - kWallPad),
                              std::max(1, area.height() - 2 * kWallPad));
        _scroll->setGeometry(gridLeft, 0, kGridColumn, area.height());
        const int gridWidth = kGridColumnInner;
        const int gridHeight = _grid->heightForWidth(gridWidth);
        _grid->setGeometry(kWallPad, kWallPad, gridWidth, gridHeight);
        // The scroll area does not resize its widget by default, so the content gets its size
        // here; this is what sets how far the page can scroll.
        _content->resize(kGridColumn, gridHeight + 2 * kWallPad);
    } else {
        if (_preview->parentWidget() != _content) {
            _preview->setParent(_content);
            _preview->show();
        }
        // The preview takes 42 percent of the body's height, held between the two limits: a body
        // 1000 high gives 420 before the limits apply.
        const int previewHeight = std::clamp(int(std::lround(0.42 * area.height())), kPreviewMin, kPreviewMax);
        _scroll->setGeometry(QRect(QPoint(), area));
        // Room for the scroll bar when the column is taller than the body.
        int width = std::max(1, inner);
        // Captures width by reference, so the call after the width has been reduced gives the new,
        // smaller height.
        const auto columnHeight = [&] {
            return kWallPad + previewHeight + kGap + _grid->heightForWidth(width) + kWallPad;
        };
        // Narrower tiles are also lower, so the height is worked out again below for the final
        // size. The reduced width is kept even if the column would then fit, which avoids
        // switching back and forth between the two widths.
        if (columnHeight() > area.height())
            width = std::max(1, width - _scroll->verticalScrollBar()->sizeHint().width());
        _preview->setGeometry(kWallPad, kWallPad, width, previewHeight);
        _grid->setGeometry(kWallPad, kWallPad + previewHeight + kGap, width, _grid->heightForWidth(width));
        _content->resize(width + 2 * kWallPad, columnHeight());
    }
}

} // namespace doz
