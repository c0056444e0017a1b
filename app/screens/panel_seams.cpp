#include "screens/panel_seams.h"

namespace doz {

std::function<QWidget *(AppState &, bool, std::function<void(const BotInfo &)>)> PanelSeams::groupCreateScreen;
std::function<QWidget *(AppState &)> PanelSeams::myQrScreen;
std::function<QWidget *(AppState &, bool)> PanelSeams::myBotsScreen;

} // namespace doz
