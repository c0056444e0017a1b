#pragma once

// Adds the one-to-one calls to the screens: the calls tab and the wide pane's person card in the
// home, the person chat header's call button, the profile's call action and the call line of a
// chat's call records, which calls back.

namespace doz {

struct AppParts;

void addCallParts(AppParts &parts);

} // namespace doz
