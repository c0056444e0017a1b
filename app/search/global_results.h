#pragma once

// What the home search found besides messages: the matching chats and the server's directory of
// bots, people and public groups, and the order in which a home section shows them.

#include "api/api_endpoints.h"
#include "home/home_tabs.h"
#include "models/chat_summary.h"

#include <QList>

namespace doz {

// The directory sections, declared in this order.
enum class FoundSection { bots, people, groups };

struct GlobalResults {
    QList<ChatSummary> chats;
    QList<BotInfo> bots;
    QList<PersonInfo> people;
    QList<GroupPreview> groups;
    // The order in which the bots, people and groups sections show.
    QList<FoundSection> sections{FoundSection::people, FoundSection::groups, FoundSection::bots};
};

// The chats of the tab's own kind first (bot chats on the bot tab, every other chat elsewhere),
// each group in its order; the sections bots, people, groups on the bot tab and people, groups,
// bots on every other tab. The directory lists stay as they are.
GlobalResults orderResultsForTab(const GlobalResults &results, HomeTab tab);

} // namespace doz
