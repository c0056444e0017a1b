/*
 * Screens reach replaceable panels through one process-wide pointer: install() sets it, and
 * current() reads it at each call, falling back to a default object.
 */
#include "screens/panel_seams.h"

#include "people/ui/my_qr.h"

namespace doz {

namespace {
PanelFeatures *installedPanelFeatures = nullptr;
} // namespace

QWidget *PanelFeatures::groupCreateScreen(AppState &, bool, std::function<void(const BotInfo &)>)
{
    return nullptr;
}

QWidget *PanelFeatures::myQrScreen(AppState &state)
{
    return new MyQrScreen(state);
}

QWidget *PanelFeatures::myBotsScreen(AppState &, bool)
{
    return nullptr;
}

PanelFeatures &PanelFeatures::current()
{
    // Built at the first call and kept until exit.
    static PanelFeatures defaults;
    return installedPanelFeatures ? *installedPanelFeatures : defaults;
}

void PanelFeatures::install(PanelFeatures *features)
{
    installedPanelFeatures = features;
}

} // namespace doz
