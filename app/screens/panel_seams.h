#pragma once

// The panels that several screens open but that are not in the application yet, each in one
// place: the new-group form, the own QR page and the my-bots screen. A null default means the
// entry does nothing; the feature that lands sets its own here, and tests put stand-ins in.

#include <QWidget>

#include <functional>

namespace doz {

class AppState;
struct BotInfo;

struct PanelSeams {
    // The new-group form for a panel; created receives the new group's chat once it is made (the
    // form closes first).
    static std::function<QWidget *(AppState &state, bool inPanel, std::function<void(const BotInfo &group)> created)>
        groupCreateScreen;
    // The own QR page, shown as a full page over the calling panel.
    static std::function<QWidget *(AppState &state)> myQrScreen;
    // The account's bots, for a panel.
    static std::function<QWidget *(AppState &state, bool inPanel)> myBotsScreen;
};

} // namespace doz
