/*
 * Draws small line icons by name in a given colour. A name is looked up in a fixed table of SVG
 * fragments, the fragment is wrapped into a complete SVG document carrying the colour and opacity,
 * and Qt's SVG renderer paints that into the target box. The QIcon form goes through the same
 * painting function, so both give the same shape. The document is built and parsed anew on each
 * paint; only the table is kept between calls.
 */
#include "widgets/bubble_icons.h"

#include "widgets/icons.h"

#include <QByteArray>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace doz {
namespace {

// Stroked shapes (round caps and joins, width 2), except where a shape fills.
QString shapeOf(const QString &name)
{
    // Built on the first call and kept. The values are only the inside of an SVG element and
    // inherit stroke and fill from the wrapper in svgOf. A part that should be solid sets its own
    // fill to currentColor, which is the sole difference between "pin" and "unpin".
    static const QHash<QString, QString> shapes = {
        {QStringLiteral("forward"), QStringLiteral("<path d='M14 5l6 6-6 6M20 11H9a5 5 0 0 0-5 5v3'/>")},
        {QStringLiteral("hidden-picture"),
         QStringLiteral("<path d='M4 4l16 16M9 5h10a1 1 0 0 1 1 1v10M18 19H5a1 1 0 0 1-1-1V7'/>"
                        "<path d='M4 16l4-4 3 3M14 12l1-1 5 5'/>")},
        {QStringLiteral("clock"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M12 7v5l3 2'/>")},
        {QStringLiteral("error"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M12 7v6M12 16.5v.5'/>")},
        {QStringLiteral("select"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M8 12l3 3 5-6'/>")},
        {QStringLiteral("reply"), QStringLiteral("<path d='M10 6l-6 6 6 6M4 12h10a6 6 0 0 1 6 6v1'/>")},
        {QStringLiteral("seen"), QStringLiteral("<path d='M2 12l5 5L17 7M12 16l1 1 9-10'/>")},
        {QStringLiteral("download"), QStringLiteral("<path d='M12 4v11M7 10l5 5 5-5M5 20h14'/>")},
        {QStringLiteral("link"), QStringLiteral("<path d='M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1'/>"
                                                "<path d='M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1'/>")},
        {QStringLiteral("speaker"),
         QStringLiteral("<path d='M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18 6a8 8 0 0 1 0 12'/>")},
        {QStringLiteral("save"), QStringLiteral("<path d='M6 3h12v18l-6-4-6 4zM12 7v6M9 10h6'/>")},
        {QStringLiteral("copy"),
         QStringLiteral(
             "<rect x='8' y='8' width='12' height='12' rx='2'/><path d='M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3'/>")},
        {QStringLiteral("copy-all"),
         QStringLiteral(
             "<rect x='8' y='8' width='12' height='12' rx='2'/><path d='M11 12h6M11 16h6M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3'/>")},
        {QStringLiteral("edit-note"), QStringLiteral("<path d='M4 6h10M4 11h7M4 16h4M13 20l1-4 6-6 3 3-6 6z'/>")},
        {QStringLiteral("pin"),
         QStringLiteral("<path fill='currentColor' d='M9 3h6l-1 6 4 4v2h-5v6l-1 1-1-1v-6H6v-2l4-4z'/>")},
        {QStringLiteral("unpin"), QStringLiteral("<path d='M9 3h6l-1 6 4 4v2h-5v6l-1 1-1-1v-6H6v-2l4-4z'/>")},
        {QStringLiteral("brain"),
         QStringLiteral(
             "<path d='M12 5a3 3 0 0 0-6 1 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 6 2zM12 5a3 3 0 0 1 6 1 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-6 2'/>")},
        {QStringLiteral("edit"), QStringLiteral("<path d='M4 20l1-5L16 4l4 4L9 19zM14 6l4 4'/>")},
        {QStringLiteral("delete"), QStringLiteral("<path d='M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6'/>")},
        {QStringLiteral("report"), QStringLiteral("<path d='M5 21V4h11l-2 4 2 4H5'/>")},
        {QStringLiteral("mic"),
         QStringLiteral("<rect x='9' y='3' width='6' height='11' rx='3'/><path d='M5 11a7 7 0 0 0 14 "
                        "0M12 18v3'/>")},
        {QStringLiteral("settings"),
         QStringLiteral("<circle cx='12' cy='12' r='3'/><path d='M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 "
                        "17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1'/>")},
        {QStringLiteral("play"), QStringLiteral("<path fill='currentColor' d='M8 5v14l11-7z'/>")},
        {QStringLiteral("stop"),
         QStringLiteral("<rect fill='currentColor' x='6' y='6' width='12' height='12' rx='2'/>")},
        {QStringLiteral("info"), QStringLiteral("<circle cx='12' cy='12' r='9'/><path d='M12 11v6M12 7.5v.5'/>")},
        {QStringLiteral("expand"), QStringLiteral("<path d='M6 9l6 6 6-6'/>")},
    };
    // An unknown name gives an empty string, which paintBubbleIcon takes as nothing to draw.
    return shapes.value(name);
}

// Wraps a fragment into a whole document on a 24 by 24 grid. The colour is split in two: a red
// with alpha 128 becomes the ink #ff0000 and an opacity of about 0.502.
QByteArray svgOf(const QString &shape, const QColor &colour)
{
    // HexRgb leaves the alpha out, so it has to travel separately in the two opacity attributes.
    const QString ink = colour.name(QColor::HexRgb);
    QString body = shape;
    // Solid parts get the same ink as the strokes, written out in place of the keyword.
    body.replace(QStringLiteral("currentColor"), ink);
    // With fill none on the root, shapes stay outlines unless they set a fill themselves. The
    // three values are filled in by one arg call, so a percent sign in the fragment would not be
    // taken for a placeholder.
    return QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='%1' "
                          "stroke-width='2' stroke-linecap='round' stroke-linejoin='round' stroke-opacity='%2' "
                          "fill-opacity='%2'>%3</svg>")
        .arg(ink, QString::number(colour.alphaF()), body)
        .toUtf8();
}

} // namespace

void paintBubbleIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour)
{
    const QString shape = shapeOf(name);
    if (shape.isEmpty())
        return;
    QSvgRenderer renderer(svgOf(shape, colour));
    // The 24-unit grid is scaled to the box, strokes included: in a 12 by 12 box a stroke of width
    // 2 comes out 1 wide.
    renderer.render(&painter, box);
}

// The lambda holds name and colour by reference, so it is valid only while this call runs and must
// not be stored by drawnIcon.
QIcon bubbleIcon(const QString &name, const QColor &colour)
{
    return drawnIcon([&](QPainter &painter, const QRectF &box) { paintBubbleIcon(painter, name, box, colour); });
}

} // namespace doz
