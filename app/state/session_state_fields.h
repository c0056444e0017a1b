#pragma once

// The session part of the sign-in concern, shared by its sources.

#include "engine/clock.h"
#include "state/session_state.h"
#include "storage/storage_api.h"

#include <optional>

namespace doz {

struct SessionState::Fields {
    bool restoredOffline = false; // the last account came back without the server
    bool confirming = false;      // the session check's `me` is in flight
    int meRefreshes = 0;
    Timer updateTimer;
    Timer storagePoll;
    std::optional<StorageSummary> storageSummary;
    bool storageNudgeClaimed = false; // a storage nudge was shown in this session
};

} // namespace doz
