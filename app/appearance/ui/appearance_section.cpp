/*
 * Builds the theme picker: a row of three tiles, each with a miniature chat and a label, above an
 * explanatory note. Clicking an unselected tile only emits chosen; the selection itself moves when
 * setCurrent is called, which passes it on to each tile. A tile is a button that paints nothing
 * itself: a child box draws frame, thumbnail and label, and a badge inside that box marks the
 * selection. Height, painted label and badge position are worked out separately from the same
 * constants and the same wrapped lines, so they have to change together.
 */
#include "appearance/ui/appearance_section.h"

#include "l10n/l10n.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

namespace doz {

namespace {

// Painting, heightForWidth, labelArea and placeBadge all build on these sizes. A tile whose label
// is no taller than the badge comes to 8 + 70 + 8 + 18 + 10 = 114 px.
constexpr int kPadLeft = 6, kPadTop = 8, kPadRight = 6, kPadBottom = 10;
constexpr int kThumbHeight = 70;
constexpr int kGap = 8;
constexpr int kBadge = 18;
constexpr int kBadgeGap = 5;
constexpr int kRadius = 14;

// Goes through fromRgba because QColor's QRgb constructor ignores alpha, and the thumbnail's
// outline is translucent.
QColor c(QRgb rgba)
{
    return QColor::fromRgba(rgba);
}

QFont labelFont(const QWidget *w)
{
    QFont f = w->font();
    f.setPixelSize(14);
    f.setWeight(QFont::Medium);
    return f;
}

// A miniature chat: header strip, then bubbles of the other side and of the user.
void paintHalf(QPainter &p, const QRectF &r, const DozPalette &pal, bool third)
{
    p.fillRect(r, c(pal.chatBack));
    p.fillRect(QRectF(r.left(), r.top(), r.width(), 12), c(pal.panel));
    const QRectF inner = QRectF(r.left(), r.top() + 12, r.width(), r.height() - 12).adjusted(6, 6, -6, -6);
    qreal y = inner.top();
    // Each call moves y down by 13, so bars stack in call order. In a 70 px thumbnail the inner
    // area is 46 high, and three bars need 9 * 3 + 4 * 2 = 35.
    auto bar = [&](QRgb colour, qreal share, bool right) {
        const qreal w = inner.width() * share;
        const QRectF b(right ? inner.right() - w : inner.left(), y, w, 9);
        p.setPen(Qt::NoPen);
        p.setBrush(c(colour));
        p.drawRoundedRect(b, 5, 5);
        y += 9 + 4;
    };
    bar(pal.theirBubble, 0.62, false);
    bar(pal.mineBubble, 0.55, true);
    if (third)
        bar(pal.theirBubble, 0.40, false);
}

class TileBox : public QWidget {
public:
    // Reads the tile's theme straight away, so the tile must have set its theme before it creates
    // the box.
    TileBox(AppearanceTile *tile) : QWidget(tile), _tile(tile)
    {
        setObjectName(QStringLiteral("appearance-tile-") + storedWord(tile->theme()));
        // The box covers the whole button, so presses have to pass through it to reach the tile.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &pal = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1); // 2 px border centred on the edge
        QColor fill = c(pal.panel);
        if (_tile->selected()) {
            fill = c(pal.teal);
            fill.setAlphaF(pal.isLight() ? 0.10 : 0.14);
        }
        p.setPen(QPen(c(_tile->selected() ? pal.teal : pal.line), 2));
        p.setBrush(fill);
        p.drawRoundedRect(frame, kRadius, kRadius);
        if (_tile->isDown()) {
            // The press reaction, clipped to the tile's corners.
            QColor ink = c(pal.text);
            ink.setAlphaF(0.08);
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
        }

        const QRectF thumb(kPadLeft, kPadTop, width() - kPadLeft - kPadRight, kThumbHeight);
        paintAppearanceThumbnail(p, thumb, _tile->theme());

        // The label row, centred, with the badge (a child widget) before it when selected.
        const int textWidth = width() - kPadLeft - kPadRight - (_tile->selected() ? kBadge + kBadgeGap : 0);
        // The wrap width matches the one in placeBadge, so text and badge agree on the line
        // breaks. In a 120 px tile it is 108, or 108 - 18 - 5 = 85 when selected.
        const QStringList lines = _tile->labelLines(std::max(1, textWidth));
        const QFont font = labelFont(this);
        const QFontMetricsF fm(font);
        qreal widest = 0;
        for (const auto &l : lines)
            widest = std::max(widest, fm.horizontalAdvance(l));
        // Badge, gap and widest line are centred as one group; a shorter line is then centred
        // within the widest one.
        const qreal rowWidth = widest + (_tile->selected() ? kBadge + kBadgeGap : 0);
        const qreal left = kPadLeft + (width() - kPadLeft - kPadRight - rowWidth) / 2;
        const qreal textLeft = left + (_tile->selected() ? kBadge + kBadgeGap : 0);
        qreal y = kPadTop + kThumbHeight + kGap;
        // The row is as tall as the badge or the text, whichever is larger, and the text is
        // centred in it: one 16 px line starts (18 - 16) / 2 = 1 px down.
        const qreal blockHeight = std::max<qreal>(kBadge, fm.height() * lines.size());
        y += (blockHeight - fm.height() * lines.size()) / 2;
        p.setFont(font);
        p.setPen(c(pal.text));
        for (const auto &l : lines) {
            const qreal w = fm.horizontalAdvance(l);
            p.drawText(QPointF(textLeft + (widest - w) / 2, y + fm.ascent()), l);
            y += fm.height();
        }
    }

private:
    AppearanceTile *_tile;
};

class CheckBadge : public QWidget {
public:
    CheckBadge(AppTheme theme, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("appearance-check-") + storedWord(theme));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kBadge, kBadge);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &pal = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c(pal.teal));
        p.drawEllipse(QRectF(rect()));
        // A rounded check mark, 14 px, in the middle.
        QPen pen(c(pal.onTeal), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Centres a 14 px drawing square in the 18 px badge: the offset is 2, so the stroke runs
        // from (5, 9.5) through (8, 12.5) to (13.5, 6).
        const qreal o = (kBadge - 14) / 2.0;
        QPainterPath mark;
        mark.moveTo(o + 3.0, o + 7.5);
        mark.lineTo(o + 6.0, o + 10.5);
        mark.lineTo(o + 11.5, o + 4.0);
        p.drawPath(mark);
    }
};

} // namespace

void paintAppearanceThumbnail(QPainter &p, const QRectF &rect, AppTheme theme)
{
    // The clip, pen and brush set below would otherwise leak into the caller's painter, which goes
    // on to draw the label.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect, 9, 9);
    p.setClipPath(clip);
    switch (theme) {
    case AppTheme::dark:
        paintHalf(p, rect, DozPalette::dark(), true);
        break;
    case AppTheme::light:
        paintHalf(p, rect, DozPalette::light(), true);
        break;
    case AppTheme::system: {
        // Dark takes the left half and light the right. Each half is too narrow for much detail,
        // so the third bar is left out; the right half takes the remaining width, so no gap opens
        // between them.
        const qreal half = rect.width() / 2;
        paintHalf(p, QRectF(rect.left(), rect.top(), half, rect.height()), DozPalette::dark(), false);
        paintHalf(p, QRectF(rect.left() + half, rect.top(), rect.width() - half, rect.height()), DozPalette::light(),
                  false);
        break;
    }
    }
    // The outline is drawn unclipped, since the clip follows the same rounded edge and would cut
    // into its antialiasing. The half-pixel inset keeps the 1 px line inside the rectangle.
    p.setClipping(false);
    p.setPen(QPen(c(0x598C96AA), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    p.restore();
}

QString AppearanceSection::label(AppTheme theme)
{
    switch (theme) {
    case AppTheme::dark:
        return doz::tr("Tối");
    case AppTheme::light:
        return doz::tr("Sáng");
    case AppTheme::system:
        return doz::tr("Theo hệ thống");
    }
    return {};
}

AppearanceSection::AppearanceSection(AppTheme current, QWidget *parent) : QWidget(parent), _current(current)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(16, 12, 16, 8);
    row->setSpacing(10);
    for (AppTheme t : {AppTheme::dark, AppTheme::light, AppTheme::system}) {
        auto *tile = new AppearanceTile(t, this);
        connect(tile, &QAbstractButton::clicked, this, [this, tile] {
            // Clicking the tile already in force emits nothing. The handler leaves the selection
            // alone; it moves through setCurrent.
            if (!tile->selected())
                emit chosen(tile->theme());
        });
        // Equal stretch gives the tiles equal widths, while top alignment lets each keep its own
        // height when a neighbour's label wraps to two lines.
        row->addWidget(tile, 1, Qt::AlignTop);
        _tiles.append(tile);
    }
    column->addLayout(row);

    _note = new NoteText(doz::tr("Mặc định: Tối. Đổi là áp ngay, cho mọi thiết bị đăng nhập tài khoản này. "
                                 "“Theo hệ thống” đi theo chế độ sáng/tối của từng máy."),
                         {.type = TypeScale::detail,
                          .role = &DozPalette::muted,
                          .key = QStringLiteral("appearance-note"),
                          .margins = {18, 2, 18, 12}},
                         1.45, this);
    column->addWidget(_note);
    column->addStretch(0);
    // Runs last because it walks the tiles, which must all be in the list by now; it also creates
    // the first badge.
    setCurrent(current);
}

// Emits no chosen signal, because the tiles are wired to clicked, which setChecked does not emit.
// A selection set from outside is therefore not reported back as a user's choice.
void AppearanceSection::setCurrent(AppTheme current)
{
    _current = current;
    for (auto *tile : _tiles)
        tile->setSelected(tile->theme() == current);
    update();
}

AppearanceTile *AppearanceSection::tile(AppTheme theme) const
{
    for (auto *tile : _tiles) {
        if (tile->theme() == theme)
            return tile;
    }
    return nullptr;
}

AppearanceTile::AppearanceTile(AppTheme theme, QWidget *parent) : QAbstractButton(parent), _theme(theme)
{
    setObjectName(QStringLiteral("appearance-") + storedWord(theme));
    setCheckable(true);
    setText(AppearanceSection::label(theme));
    setAccessibleName(AppearanceSection::label(theme));
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The label may wrap when the tile narrows, so layouts must ask heightForWidth instead of
    // using one fixed height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    _box = new TileBox(this);
}

void AppearanceTile::setSelected(bool selected)
{
    _selected = selected;
    setChecked(selected);
    // The badge exists only while the tile is selected, so repeated calls with the same value
    // neither add a second one nor delete twice.
    if (selected && !_badge) {
        _badge = new CheckBadge(_theme, _box);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        _badge->show();
    } else if (!selected && _badge) {
        delete _badge;
        _badge = nullptr;
    }
    placeBadge();
    // The badge takes 23 px from the label's width, so selecting a tile can push its label onto a
    // second line and change the height the layout must give it.
    updateGeometry();
    update();
    _box->update();
}

// Returns at most two lines. The first is what fits at a word boundary, or part of a word when a
// single word is too wide; the second holds the remainder.
QStringList AppearanceTile::labelLines(int width) const
{
    const QFont font = labelFont(this);
    const QFontMetricsF fm(font);
    QTextLayout layout(text(), font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the line's length is read, as that is what decides where
        // the text breaks.
        line.setLineWidth(width);
        if (lines.size() == 1) {
            // The second line takes the rest, cut with an ellipsis when it does not fit.
            const QString rest = text().mid(line.textStart());
            lines << fm.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int AppearanceTile::heightForWidth(int width) const
{
    const int textWidth = width - kPadLeft - kPadRight - (_selected ? kBadge + kBadgeGap : 0);
    // At least one line is counted, and the width is held at 1 or more for tiles narrower than
    // their padding. Two 17 px lines give a 34 px row and a height of 96 + 34 = 130.
    const int lines = std::max<int>(1, int(labelLines(std::max(1, textWidth)).size()));
    const qreal lineHeight = QFontMetricsF(labelFont(this)).height();
    const int rowHeight = std::max<int>(kBadge, int(std::ceil(lineHeight * lines)));
    return kPadTop + kThumbHeight + kGap + rowHeight + kPadBottom;
}

QSize AppearanceTile::sizeHint() const
{
    return {120, heightForWidth(120)};
}

QSize AppearanceTile::minimumSizeHint() const
{
    return {60, heightForWidth(60)};
}

QRect AppearanceTile::boxRect() const
{
    return rect();
}

QRect AppearanceTile::labelArea() const
{
    // What remains of the height after the fixed parts is the label row, the reverse of the sum in
    // heightForWidth.
    return QRect(kPadLeft, kPadTop + kThumbHeight + kGap, width() - kPadLeft - kPadRight,
                 height() - kPadTop - kThumbHeight - kGap - kPadBottom);
}

void AppearanceTile::placeBadge()
{
    if (!_badge)
        return;
    const int textWidth = width() - kPadLeft - kPadRight - kBadge - kBadgeGap;
    const QStringList lines = labelLines(std::max(1, textWidth));
    const QFontMetricsF fm(labelFont(this));
    qreal widest = 0;
    for (const auto &l : lines)
        widest = std::max(widest, fm.horizontalAdvance(l));
    const QRect area = labelArea();
    const qreal rowWidth = widest + kBadge + kBadgeGap;
    // Repeats the centring done when the label is painted. With a 120 px tile and a 41 px label
    // the group is 64 wide, so x is 6 + (108 - 64) / 2 = 28.
    const int x = int(std::round(area.left() + (area.width() - rowWidth) / 2));
    const qreal blockHeight = std::max<qreal>(kBadge, fm.height() * lines.size());
    // Centres the badge against the whole text block: beside two 17 px lines it sits (34 - 18) / 2
    // = 8 px below the row's top.
    const int y = int(std::round(area.top() + (blockHeight - kBadge) / 2));
    _badge->move(x, y);
}

void AppearanceTile::resizeEvent(QResizeEvent *)
{
    // The badge is positioned in the box's coordinates, which match the tile's because the box
    // fills it. A new width can change the wrapping, so the badge is placed again.
    _box->setGeometry(boxRect());
    placeBadge();
}

// QAbstractButton leaves paintEvent pure virtual, so an override is required even though it draws
// nothing.
void AppearanceTile::paintEvent(QPaintEvent *)
{
    // Everything is drawn by the framed box and the badge.
}

} // namespace doz
