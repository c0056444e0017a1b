#pragma once

// The new-group form that several screens open (the account menu and the new-message panel), as the
// groups feature offers it. Without one, no entry offers a new group.

#include <QWidget>

#include <functional>

namespace doz {

class AppState;
struct BotInfo;

class GroupCreatePart {
public:
    virtual ~GroupCreatePart() = default;
    // The form for a panel; created receives the new group's chat once it is made (the form
    // closes first).
    virtual QWidget *groupCreateScreen(AppState &state, bool inPanel,
                                       std::function<void(const BotInfo &group)> created) const = 0;
};

} // namespace doz
