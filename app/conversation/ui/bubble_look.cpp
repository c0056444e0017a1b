/*
 * Works out the figures each bubble is drawn with from plain inputs: widths from the window width,
 * a name colour from a hash of the name, and corner radii from the row's place among its message's
 * segments.
 */
#include "conversation/ui/bubble_look.h"

#include <QChar>
#include <QRgb>

#include <algorithm>

namespace doz {

BubbleWidths bubbleWidths(qreal windowWidth)
{
    // A 500 px window gives maxBubble 430, content 406, voice 300 and quote 220; at 200 px the
    // floor of 260 gives 236, 236 and 220.
    BubbleWidths widths;
    widths.maxBubble = int(std::clamp<qreal>(windowWidth * 0.86, 260, 760));
    widths.content = std::clamp(widths.maxBubble - 24, 200, 420);
    widths.voice = std::min(widths.content, 300);
    widths.quote = std::min(widths.maxBubble - 24, 220);
    return widths;
}

QColor senderColor(const QString &name, Brightness brightness)
{
    static const QRgb light[7] = {0xFF0F766E, 0xFF6D28D9, 0xFFB45309, 0xFFBE185D, 0xFF1D4ED8, 0xFF15803D, 0xFFC2410C};
    static const QRgb dark[7] = {0xFF5EEAD4, 0xFFA78BFA, 0xFFFBBF24, 0xFFF472B6, 0xFF60A5FA, 0xFF86EFAC, 0xFFFB923C};
    quint64 h = 0;
    // The remainder keeps h below 2^31, so the product cannot overflow 64 bits.
    for (const QChar unit : name)
        h = (h * 31 + unit.unicode()) % (quint64(1) << 31);
    const int entry = int(h % 7);
    return QColor::fromRgba(brightness == Brightness::light ? light[entry] : dark[entry]);
}

QColor senderColor(const QString &name)
{
    return senderColor(name, DozPalette::current().brightness);
}

CornerRadii bubbleRadii(bool own, bool firstSegment, bool lastSegment)
{
    CornerRadii radii;
    radii.topLeft = radii.topRight = firstSegment ? 16 : 0;
    if (lastSegment) {
        radii.bottomLeft = own ? 16 : 4;
        radii.bottomRight = own ? 4 : 16;
    }
    return radii;
}

} // namespace doz
