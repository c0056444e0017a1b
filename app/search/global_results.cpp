/*
 * Puts a copy of the results in the tab's order: bots first on the bot tab, last on others.
 */
#include "search/global_results.h"

#include <algorithm>

namespace doz {

GlobalResults orderResultsForTab(const GlobalResults &results, HomeTab tab)
{
    const bool onBotTab = tab == HomeTab::bot;
    GlobalResults ordered = results;
    // Stable, so each half keeps its order: on the bot tab bot1, ann, bot2 becomes bot1, bot2,
    // ann.
    std::stable_partition(ordered.chats.begin(), ordered.chats.end(), [onBotTab](const ChatSummary &row) {
        return (chatTab(row.chat) == HomeTab::bot) == onBotTab;
    });
    ordered.sections = onBotTab ? QList{FoundSection::bots, FoundSection::people, FoundSection::groups}
                                : QList{FoundSection::people, FoundSection::groups, FoundSection::bots};
    return ordered;
}

} // namespace doz
