/*
 * Derives colours and fonts from a given value; withAlpha replaces any alpha already in rgb
 * instead of scaling it.
 */
#include "storage/ui/storage_text.h"

namespace doz {

QColor withAlpha(QRgb rgb, double alpha)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(float(alpha));
    return c;
}

QFont pixelFont(const QFont &base, int pixels, bool bold)
{
    QFont f = base;
    f.setPixelSize(pixels);
    f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    return f;
}

} // namespace doz
