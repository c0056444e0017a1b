#pragma once

// The one way a button calls a person (chat header, profile, call line, calls tab, person card): a
// running call or a busy room shows instead, a person who takes no calls from the user gets a
// notice, anyone else is called.

#include <optional>

class QWidget;

namespace doz {

class AppState;
struct BotInfo;
struct PersonInfo;

// person: the record of the person as known now (none: unknown, the call is tried).
void placeCall(QWidget *context, AppState &state, const BotInfo &partner, const std::optional<PersonInfo> &person);

} // namespace doz
