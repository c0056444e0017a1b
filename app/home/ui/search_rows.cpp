/*
 * Measures and paints the rows of the search results. Each row answers its height for a width and
 * later paints itself for a width, so both steps must use the same fonts and paddings. Colours
 * come from the current palette at paint time. Rows that take taps send a left release through
 * activate() to their callback, and the spinner row listens to a shared animation loop while it is
 * active.
 */
#include "home/ui/search_rows.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "avatars/ui/avatar_paint.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>

#include <cmath>
#include <utility>

namespace doz {

namespace {

// QFont takes whole pixels only, so a fractional size is rounded: 11.5 becomes 12.
QFont pixelFont(double pixels, int weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// One elided line of text at (x, baseline box).
void drawLine(QPainter &painter, const QRectF &box, const QString &text, const QFont &font, const QColor &colour)
{
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, Qt::ElideRight, box.width()));
}

constexpr double kNoteLineHeight = 1.5;
constexpr int kNotePad = 28;
constexpr double kNotePixels = 15;

// The note's lines laid out centred within width; answers the text's height.
double layoutNote(QTextLayout &layout, double width)
{
    QTextOption option(Qt::AlignHCenter);
    // A word wider than the line is broken inside rather than running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const double lineHeight = QFontMetricsF(layout.font()).height() * kNoteLineHeight;
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Each line is centred in its taller slot. A font 18 px high gets slots of 27 px: the
        // first line sits at 4.5, the second at 31.5, and two lines answer a height of 54.
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        y += lineHeight;
    }
    layout.endLayout();
    return y;
}

// One loop serves all spinner rows, so they turn in step; it is made on first use.
PacedLoop &spinnerLoop()
{
    static PacedLoop loop(1'000'000);
    return loop;
}

} // namespace

// ---- Header --------------------------------------------------------------------------------------

SearchHeaderRow::SearchHeaderRow(QString title) : _title(std::move(title)) {}

int SearchHeaderRow::layoutFor(int)
{
    return 36;
}

void SearchHeaderRow::paint(QPainter &painter, int width)
{
    QFont font = pixelFont(12, QFont::Bold);
    // pixel sizes are whole: the half pixel goes through the point size at the device's density
    const int dpi = painter.device() ? painter.device()->logicalDpiY() : 96;
    // The point size replaces the 12 px set above. At 96 dpi, 11.5 px is 8.625 pt.
    font.setPointSizeF(11.5 * 72.0 / (dpi > 0 ? dpi : 96));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    drawLine(painter, QRectF(16, 14, width - 32, 18), _title.toUpper(), font,
             QColor::fromRgba(DozPalette::current().muted));
}

// ---- Note ----------------------------------------------------------------------------------------

SearchNoteRow::SearchNoteRow(QString text, QString key) : _text(std::move(text)), _key(std::move(key)) {}

int SearchNoteRow::layoutFor(int width)
{
    QTextLayout layout(_text, pixelFont(kNotePixels));
    // At a width of 300 the text gets 244 px. The lower limit of 1 keeps a row narrower than the
    // two pads from asking for a negative line width, and rounding up keeps the last line whole.
    return int(std::ceil(layoutNote(layout, std::max(1, width - 2 * kNotePad)))) + 2 * kNotePad;
}

void SearchNoteRow::paint(QPainter &painter, int width)
{
    QTextLayout layout(_text, pixelFont(kNotePixels));
    layoutNote(layout, std::max(1, width - 2 * kNotePad));
    painter.setPen(QColor::fromRgba(DozPalette::current().muted));
    layout.draw(&painter, QPointF(kNotePad, kNotePad));
}

// ---- Spinner -------------------------------------------------------------------------------------

SearchSpinnerRow::SearchSpinnerRow() = default;

// The loop outlives the row and its listener captures this row, so a row destroyed while turning
// has to unsubscribe.
SearchSpinnerRow::~SearchSpinnerRow()
{
    if (_listener)
        spinnerLoop().removeListener(_listener);
}

int SearchSpinnerRow::layoutFor(int)
{
    return kSize + 2 * kPad;
}

void SearchSpinnerRow::activeChanged()
{
    // A listener of 0 means not subscribed; checking it keeps repeated calls from adding or
    // removing twice.
    if (active() && !_listener) {
        _listener = spinnerLoop().addListener([this] { update(); });
    } else if (!active() && _listener) {
        spinnerLoop().removeListener(_listener);
        _listener = 0;
    }
}

void SearchSpinnerRow::paint(QPainter &painter, int width)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(DozPalette::current().teal), 2, Qt::SolidLine, Qt::RoundCap));
    // Inset by half the stroke of 2, so the ring stays inside its 20 px square.
    const QRectF box((width - kSize) / 2.0 + 1, kPad + 1, kSize - 2, kSize - 2);
    const double phase = animationsDisabled() ? 0.0 : spinnerLoop().value();
    // Qt counts sixteenths of a degree counterclockwise, so the minus turns the arc clockwise: a
    // phase of 0.25 starts it at -1440, a quarter turn. The span of 270 degrees leaves a quarter
    // open.
    painter.drawArc(box, int(-phase * 360 * 16), 270 * 16);
    painter.restore();
}

// ---- Directory hit -------------------------------------------------------------------------------

FoundRow::FoundRow(Spec spec) : _spec(std::move(spec)) {}

int FoundRow::layoutFor(int)
{
    return kHeight;
}

void FoundRow::paint(QPainter &painter, int width)
{
    const DozPalette &palette = DozPalette::current();
    const double size = _spec.group ? 40 : 44;
    // A group's smaller picture is centred in the same 44 px slot, at x 18 instead of 16, so
    // titles line up at 72 in both cases.
    const QRectF avatar(16 + (44 - size) / 2, (kHeight - size) / 2, size, size);
    AvatarSpec face;
    face.id = _spec.id;
    face.name = _spec.title;
    face.key = _spec.avatarKey;
    face.group = _spec.group;
    paintAvatar(painter, avatar, face);
    const double left = 16 + 44 + 12;
    const double textWidth = std::max(0.0, width - left - 16);
    drawLine(painter, QRectF(left, 11, textWidth, 22), _spec.title, pixelFont(15, 600), QColor::fromRgba(palette.text));
    drawLine(painter, QRectF(left, 33, textWidth, 20), _spec.subtitle, pixelFont(13), QColor::fromRgba(palette.brand));
}

void FoundRow::release(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        activate();
}

void FoundRow::activate()
{
    if (_spec.onTap)
        _spec.onTap();
}

// ---- A widget as a row ---------------------------------------------------------------------------

WidgetRow::WidgetRow(QWidget *widget, QString key, std::function<void()> onTap)
    : _widget(widget), _key(std::move(key)), _onTap(std::move(onTap))
{
    _widget->hide();
}

WidgetRow::~WidgetRow()
{
    // the widget may have gone with its parent already
    delete _widget.data();
}

int WidgetRow::layoutFor(int width)
{
    // Once the widget is gone the row still answers 1, never 0.
    if (!_widget)
        return 1;
    const int forWidth = _widget->hasHeightForWidth() ? _widget->heightForWidth(width) : -1;
    return std::max(1, forWidth > 0 ? forWidth : _widget->sizeHint().height());
}

void WidgetRow::paint(QPainter &painter, int width)
{
    if (!_widget)
        return;
    _widget->resize(width, height());
    // A hidden widget's resize event is held back, so its layout is run by hand before painting.
    if (_widget->layout())
        _widget->layout()->activate();
    // Without DrawWindowBackground, what the list has painted behind the row stays visible.
    _widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
}

void WidgetRow::release(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        activate();
}

void WidgetRow::activate()
{
    if (_onTap)
        _onTap();
}

} // namespace doz
