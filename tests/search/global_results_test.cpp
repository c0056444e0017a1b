/*
 * Checks how orderResultsForTab arranges search results for the open tab: the kind of chat that
 * belongs to the tab moves to the front, and the sections follow a fixed order for each tab. Ids
 * stand in for whole rows, so an order can be compared as a plain list.
 */
#include "search/global_results.h"

#include <gtest/gtest.h>

using namespace doz;

namespace {

ChatSummary chat(qint64 id, bool person)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.isPerson = person;
    return row;
}

QList<qint64> ids(const QList<ChatSummary> &rows)
{
    QList<qint64> out;
    for (const ChatSummary &row : rows)
        out.append(row.chat.id);
    return out;
}

} // namespace

TEST(OrderResultsForTab, TheTabsOwnChatsAndSectionsComeFirst)
{
    GlobalResults results;
    // bots 1 and 3, people 2 and 4, in the order the search found them
    results.chats = {chat(1, false), chat(2, true), chat(3, false), chat(4, true)};
    BotInfo bot;
    bot.id = 9;
    results.bots = {bot};
    // Chats move as two groups that keep the order they were found in: 1, 2, 3, 4 becomes 2, 4, 1,
    // 3 for people. The calls tab orders like people.
    struct Case {
        HomeTab tab;
        QList<qint64> chats;
        QList<FoundSection> sections;
    } cases[] = {
        {HomeTab::people, {2, 4, 1, 3}, {FoundSection::people, FoundSection::groups, FoundSection::bots}},
        {HomeTab::bot, {1, 3, 2, 4}, {FoundSection::bots, FoundSection::people, FoundSection::groups}},
        {HomeTab::calls, {2, 4, 1, 3}, {FoundSection::people, FoundSection::groups, FoundSection::bots}},
    };
    for (const Case &c : cases) {
        const GlobalResults ordered = orderResultsForTab(results, c.tab);
        EXPECT_EQ(ids(ordered.chats), c.chats) << homeTabKey(c.tab).toStdString();
        EXPECT_EQ(ordered.sections, c.sections) << homeTabKey(c.tab).toStdString();
        EXPECT_EQ(ordered.bots, results.bots);
    }
    EXPECT_EQ(ids(results.chats), (QList<qint64>{1, 2, 3, 4})) << "the input stays as it was";
}
