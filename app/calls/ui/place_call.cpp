/*
 * Checks the obstacles to a call in order and returns at the first one, so a call starts only when
 * the account has a controller, no call or room is in the way, and the person is not known to
 * refuse.
 */
#include "calls/ui/place_call.h"

#include "base/detach.h"
#include "calls/call_controller.h"
#include "call_rooms/room_calls.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/calls_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

namespace doz {

void placeCall(QWidget *context, AppState &state, const BotInfo &partner, const std::optional<PersonInfo> &person)
{
    CallController *controller = state.calls().callController();
    if (!controller)
        return; // calls are off for the account
    const CallPhase phase = controller->phase();
    // An ended call counts as free, so a new one may start from that phase.
    if (phase != CallPhase::idle && phase != CallPhase::ended) {
        controller->showScreen();
        return;
    }
    if (state.calls().roomCallBusy()) {
        state.calls().roomCalls()->showScreen();
        return;
    }
    if (person && !person->canCall) {
        toast(context, doz::trf("{name} chưa nhận cuộc gọi từ bạn", {{QStringLiteral("name"), person->shownName()}}),
              ToastKind::refusal);
        return;
    }
    detach(controller->start(partner), "call");
}

} // namespace doz
