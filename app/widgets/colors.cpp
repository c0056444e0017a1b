/*
 * Hands out palette colours by name, looking up the current palette at each call and caching
 * nothing, so a theme switch shows at the next call. Plain colours go through slot() with a
 * pointer to a palette member, while the others use tone() to pick a dark or light variant.
 */
#include "widgets/colors.h"

namespace doz {

namespace {

const DozPalette &now()
{
    return DozPalette::current();
}

QColor slot(QRgb DozPalette::*member)
{
    return QColor::fromRgba(now().*member);
}

} // namespace

QColor ink()
{
    return slot(&DozPalette::ink);
}
QColor panel()
{
    return slot(&DozPalette::panel);
}
QColor panelHigh()
{
    return slot(&DozPalette::panelHigh);
}
QColor line()
{
    return slot(&DozPalette::line);
}
QColor muted()
{
    return slot(&DozPalette::muted);
}
QColor teal()
{
    return slot(&DozPalette::teal);
}
QColor tealText()
{
    return slot(&DozPalette::tealText);
}
QColor violet()
{
    return slot(&DozPalette::violet);
}
QColor amber()
{
    return slot(&DozPalette::amber);
}
QColor rose()
{
    return slot(&DozPalette::rose);
}
QColor mineBubble()
{
    return slot(&DozPalette::mineBubble);
}
QColor mineToken()
{
    return slot(&DozPalette::mineToken);
}

QColor tone(QColor dark, QColor light)
{
    return now().isLight() ? light : dark;
}

QColor onBadge()
{
    // QColor built from a bare RGB number is opaque, whereas slot() uses fromRgba and keeps the
    // alpha of the palette entry. Both arguments are computed before tone() chooses one.
    return tone(QColor(0x0B1020), slot(&DozPalette::onTeal));
}
QColor remember()
{
    return tone(QColor(0xA78BFA), violet());
}
QColor stDone()
{
    return tone(QColor(0x86EFAC), QColor(0x15803D));
}
QColor stCancel()
{
    return tone(QColor(0x4B5675), muted());
}
QColor stCancelText()
{
    return tone(QColor(0x8A94B5), muted());
}
QColor stDeployed()
{
    return tone(QColor(0x60A5FA), QColor(0x1D4ED8));
}

BrandGradient brandGradient()
{
    const DozPalette &palette = now();
    if (palette.brandGradient)
        return *palette.brandGradient;
    return {palette.brand, palette.brand};
}

} // namespace doz
