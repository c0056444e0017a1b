#pragma once

// The demo account's chats for the stand-in program: a bot, two people and a group, each with a
// few messages and its history, so that a local run shows real chats. Only the demo account sees
// them; every other account's list stays empty.

#include "support/stand_in.h"
#include "support/stand_in_accounts.h"

namespace doz::test {

void serveDemoChats(StandIn &server, StandInAccounts &accounts, qint64 demoId);

} // namespace doz::test
