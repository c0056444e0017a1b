/*
 * Keeps the display settings as process-wide values; each setter goes through change, which tells
 * listeners by way of the one DisplaySettings object.
 */
#include "widgets/display_settings.h"

#include "appearance/paced.h"

#include <algorithm>

namespace doz {

namespace {

double g_textScale = 1.0;
bool g_reducedMotion = false;
bool g_boldText = false;
int g_safeAreaBottom = 0;

// Stores before it emits, so a slot that reads the getter sees the new value; an equal value emits
// nothing.
template<typename T>
void change(T &field, T value)
{
    if (field == value)
        return;
    field = value;
    emit DisplaySettings::instance().changed();
}

} // namespace

DisplaySettings &DisplaySettings::instance()
{
    static DisplaySettings settings;
    return settings;
}

double textScale()
{
    return g_textScale;
}

void setTextScale(double scale)
{
    change(g_textScale, scale > 0.0 ? scale : 1.0);
}

bool reducedMotion()
{
    return g_reducedMotion || animationsDisabled();
}

void setReducedMotion(bool on)
{
    change(g_reducedMotion, on);
}

bool boldText()
{
    return g_boldText;
}

void setBoldText(bool on)
{
    change(g_boldText, on);
}

int safeAreaBottom()
{
    return g_safeAreaBottom;
}

void setSafeAreaBottom(int px)
{
    change(g_safeAreaBottom, std::max(0, px));
}

void tapFeedback() {}

// Emits changed once for each setting that really differs, up to four times.
void resetDisplaySettings()
{
    setTextScale(1.0);
    setReducedMotion(false);
    setBoldText(false);
    setSafeAreaBottom(0);
}

} // namespace doz
