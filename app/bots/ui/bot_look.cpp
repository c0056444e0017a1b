/*
 * Supplies the fonts, line icons and wrapped text that the bot views draw with. An icon is kept as
 * a fragment of SVG, wrapped in a coloured document and rendered at the moment of painting;
 * BotIconView puts that in a widget. LinesText breaks its text with QTextLayout twice, once to
 * count lines for its height and once to paint them, and both passes must use the same font, width
 * and wrap mode, or the height given to layouts would not match what is drawn.
 */
#include "bots/ui/bot_look.h"

#include "widgets/display_settings.h"

#include <QByteArray>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// Returns the inner SVG of an icon, drawn on a 24 × 24 field, or an empty string for an unknown
// name. Colour, stroke width and round ends come from the document paintBotIcon puts around it, so
// a shape states only what differs, as "more" does with its stroke of 3. Very short strokes such
// as "v.5" show as dots thanks to the round ends.
QString botShape(const QString &name)
{
    static const QHash<QString, QString> shapes = {
        {QStringLiteral("lock"), QStringLiteral("<rect x='5' y='10' width='14' height='10' rx='2'/>"
                                                "<path d='M8 10V7a4 4 0 0 1 8 0v3'/>")},
        {QStringLiteral("arrow-forward"), QStringLiteral("<path d='M5 12h14M13 6l6 6-6 6'/>")},
        {QStringLiteral("check-circle"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M8 12l3 3 5-6'/>")},
        {QStringLiteral("warning"), QStringLiteral("<path d='M12 3l10 18H2zM12 10v5M12 18v.5'/>")},
        {QStringLiteral("block"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M6 6l12 12'/>")},
        {QStringLiteral("error"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M12 7v6M12 16.5v.5'/>")},
        {QStringLiteral("sparkles"), QStringLiteral("<path d='M10 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM18 15l1 3 3 1-3 1-1 3"
                                                    "-1-3-3-1 3-1z'/>")},
        {QStringLiteral("terminal"), QStringLiteral("<rect x='3' y='4' width='18' height='16' rx='2'/>"
                                                    "<path d='M7 9l3 3-3 3M12 15h5'/>")},
        {QStringLiteral("bolt"), QStringLiteral("<path d='M13 2L4 14h7l-1 8 9-12h-7z'/>")},
        {QStringLiteral("rocket"), QStringLiteral("<path d='M12 15l-3-3c2-5 6-8 11-9-1 5-4 9-9 11zM9 12l-4 1 3-4h3M12 "
                                                  "15l-1 4 4-3v-3M6 16c-2 1-2 4-2 4s3 0 4-2'/>")},
        {QStringLiteral("diamond"), QStringLiteral("<path d='M6 3h12l4 6-10 12L2 9zM2 9h20M9 3l3 6 3-6M12 9v12'/>")},
        {QStringLiteral("hub"), QStringLiteral("<circle cx='12' cy='12' r='3'/><circle cx='12' cy='4' r='2'/><circle "
                                               "cx='5' cy='18' r='2'/><circle cx='19' cy='18' r='2'/><path d='M12 6v3"
                                               "M7 17l3-3M17 17l-3-3'/>")},
        {QStringLiteral("memory"), QStringLiteral("<rect x='6' y='6' width='12' height='12' rx='1'/><rect x='9' y='9' "
                                                  "width='6' height='6'/><path d='M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 "
                                                  "15h4M18 9h4M18 15h4'/>")},
        {QStringLiteral("history-off"), QStringLiteral("<path d='M4 12a8 8 0 0 1 13-6M20 12a8 8 0 0 1-13 6M12 8v4l2 2"
                                                       "M3 3l18 18'/>")},
        {QStringLiteral("update"), QStringLiteral("<path d='M20 12a8 8 0 1 1-3-6M20 4v5h-5M12 8v4l3 2'/>")},
        {QStringLiteral("refresh"), QStringLiteral("<path d='M20 12a8 8 0 1 1-3-6M20 4v5h-5'/>")},
        {QStringLiteral("edit"), QStringLiteral("<path d='M4 20l1-5L16 4l4 4L9 19zM14 6l4 4'/>")},
        {QStringLiteral("key"),
         QStringLiteral("<circle cx='8' cy='15' r='4'/><path d='M11 12l9-9M16 7l3 3M14 9l2 2'/>")},
        {QStringLiteral("delete"), QStringLiteral("<path d='M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6'/>")},
        {QStringLiteral("more"), QStringLiteral("<path d='M12 5v.5M12 12v.5M12 19v.5' stroke-width='3'/>")},
        {QStringLiteral("plus"), QStringLiteral("<path d='M12 5v14M5 12h14'/>")},
        {QStringLiteral("close"), QStringLiteral("<path d='M6 6l12 12M18 6L6 18'/>")},
        {QStringLiteral("chat"), QStringLiteral("<path d='M4 5h16v11H9l-5 4z'/>")},
        {QStringLiteral("camera"),
         QStringLiteral("<path d='M4 8h4l2-3h4l2 3h4v11H4z'/><circle cx='12' cy='13' r='3'/>")},
        {QStringLiteral("at"),
         QStringLiteral("<circle cx='12' cy='12' r='4'/><path d='M16 12v1a3 3 0 0 0 6 0v-1a10 10 0 "
                        "1 0-4 8'/>")},
        {QStringLiteral("tag"), QStringLiteral("<path d='M9 4L7 20M17 4l-2 16M4 9h16M3 15h16'/>")},
        {QStringLiteral("copy"),
         QStringLiteral("<rect x='8' y='8' width='12' height='12' rx='2'/><path d='M16 8V5a1 1 0 "
                        "0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3'/>")},
    };
    return shapes.value(name);
}

} // namespace

QFont botFont(const QFont &base, double pixels, int weight)
{
    QFont font = base;
    // Rounds to whole pixels, halves upwards: 14.5 at scale 1 becomes 15, at scale 1.2 it is 17.4
    // and becomes 17. At least 1, since Qt refuses a pixel size of 0 or less.
    font.setPixelSize(std::max(1, int(std::lround(pixels * textScale()))));
    font.setWeight(QFont::Weight(weight));
    return font;
}

void paintBotIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour)
{
    const QString shape = botShape(name);
    if (shape.isEmpty())
        return;
    // HexRgb carries no alpha, so the opacity is passed on its own. The three values go in through
    // one arg call, which does not search inserted text for further place markers.
    const QByteArray svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' "
                                          "stroke='%1' stroke-width='2' stroke-linecap='round' stroke-linejoin='round' "
                                          "stroke-opacity='%2'>%3</svg>")
                               .arg(colour.name(QColor::HexRgb), QString::number(colour.alphaF()), shape)
                               .toUtf8();
    QSvgRenderer renderer(svg);
    // The field of 24 is scaled to box, strokes included: in a box of 14 the stroke of 2 comes out
    // about 1.2 wide.
    renderer.render(&painter, box);
}

BotIconView::BotIconView(QString name, QColor colour, int size, QWidget *parent)
    : QWidget(parent), _name(std::move(name)), _colour(colour)
{
    setFixedSize(size, size);
    // Lets presses through to the widget beneath, so an icon placed on a button doesn't block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BotIconView::setIcon(QString name, QColor colour)
{
    _name = std::move(name);
    _colour = colour;
    update();
}

void BotIconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBotIcon(painter, _name, QRectF(rect()), _colour);
}

LinesText::LinesText(QString text, QFont font, QColor colour, Qt::Alignment alignment, double lineHeight, int maxLines,
                     QWidget *parent)
    : QWidget(parent), _text(std::move(text)), _colour(colour), _alignment(alignment), _lineHeight(lineHeight),
      _maxLines(maxLines)
{
    // The server's line breaks stay breaks: QTextLayout only breaks at a line separator.
    _text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    setFont(font);
    setAccessibleName(_text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would use the height of sizeHint and not ask heightForWidth, and
    // wrapped lines would lack room.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LinesText::setMaxLines(int maxLines)
{
    if (_maxLines == maxLines)
        return;
    _maxLines = maxLines;
    // A new limit changes the height, so the layout has to ask again; a repaint alone would keep
    // the old size.
    updateGeometry();
    update();
}

void LinesText::setColour(QColor colour)
{
    _colour = colour;
    update();
}

// The distance from one line to the next: a font height of 18 at a factor of 1.5 gives 27.
double LinesText::lineStep() const
{
    return QFontMetricsF(font()).height() * _lineHeight;
}

// Counts the lines of the whole text, whatever _maxLines says. Empty text has 0 lines; with no
// width yet the answer is 1, without a layout being tried.
int LinesText::lineCount(int width) const
{
    if (_text.isEmpty() || width <= 0)
        return _text.isEmpty() ? 0 : 1;
    QTextLayout layout(_text, font());
    QTextOption option;
    // Breaks between words where possible and inside a word that is wider than the line, so a long
    // unbroken string doesn't run out of the widget.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the next createLine, which continues where this line ends.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

int LinesText::shownLines() const
{
    const int all = lineCount(width());
    return _maxLines > 0 ? std::min(all, _maxLines) : all;
}

// Nine lines under a limit of six and a step of 27 give 162. Rounding up keeps the bottom line
// from losing a fraction of a pixel.
int LinesText::heightForWidth(int width) const
{
    int lines = lineCount(width);
    if (_maxLines > 0)
        lines = std::min(lines, _maxLines);
    return int(std::ceil(lines * lineStep()));
}

QSize LinesText::sizeHint() const
{
    // The width of the text on a single line, rounded up plus 1 and capped at 380: 120.4 asks for
    // 122, 500 asks for 380 and the height of the lines it wraps to there.
    const int w = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text))) + 1;
    return {std::min(w, 380), heightForWidth(std::min(w, 380))};
}

// One line high and 10 wide, so a layout may make the block much narrower than its hint and let it
// wrap.
QSize LinesText::minimumSizeHint() const
{
    return {10, int(std::ceil(lineStep()))};
}

void LinesText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(_colour);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const double step = lineStep();
    // Half of the extra line height goes above the glyphs: a step of 27 and a font height of 18
    // give 4.5.
    const double lead = (step - metrics.height()) / 2;
    QTextLayout layout(_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // The start and length of every line are collected before any is drawn, because the last shown
    // line has to know whether more follow.
    QList<std::pair<int, int>> spans;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width());
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    const int shown = _maxLines > 0 ? std::min<int>(int(spans.size()), _maxLines) : int(spans.size());
    for (int i = 0; i < shown; ++i) {
        QString piece = _text.mid(spans[i].first, spans[i].second);
        if (i == shown - 1 && shown < spans.size())
            piece = metrics.elidedText(_text.mid(spans[i].first).simplified(), Qt::ElideRight, width());
        // Spaces or a separator at the end of a line would count in its width and push centred or
        // right-aligned text to the left.
        piece = piece.trimmed();
        const double w = metrics.horizontalAdvance(piece);
        double x = 0;
        if (_alignment & Qt::AlignHCenter)
            x = (width() - w) / 2;
        else if (_alignment & Qt::AlignRight)
            x = width() - w;
        // drawText places the baseline, hence the ascent: the third line (i = 2) with a step of
        // 27, a lead of 4.5 and an ascent of 14 sits at 72.5.
        painter.drawText(QPointF(x, i * step + lead + metrics.ascent()), piece);
    }
}

} // namespace doz
