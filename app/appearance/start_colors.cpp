/*
 * Keeps the two colour sets as function-local statics, built on first use and handed out by
 * reference for the life of the process; the widget lookup picks one by the brightness of that
 * widget's palette.
 */
#include "appearance/start_colors.h"

#include "appearance/doz_palette.h"

#include <QWidget>

namespace doz {

const StartColors &StartColors::light()
{
    static const StartColors colors{0xFFF4F8F8, 0xFFE6F2F1, 0xFFD5E3E2, 0xFF0F172A,
                                    0xFF4B5B6E, 0xFF0F766E, 0xFF0F766E, 0xFF0D9488};
    return colors;
}

const StartColors &StartColors::dark()
{
    static const StartColors colors{0xFF121933, 0xFF1A2344, 0xFF263056, 0xFFFFFFFF,
                                    0xFF93A0C4, 0xFF5EEAD4, 0xFF0F766E, 0xFF0D9488};
    return colors;
}

const StartColors &StartColors::of(const QWidget *widget)
{
    return DozPalette::of(widget).isLight() ? light() : dark();
}

} // namespace doz
