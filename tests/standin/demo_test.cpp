// The stand-in program's demo chats, read by the real client.

#include "api/api.h"
#include "support/stand_in_demo.h"
#include "support/test_helpers.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test {

// Fills one account with serveDemoChats and reads it through a real Api client, which then
// switches to a second account by its token and finds no chats there.
TEST(StandInDemo, TheDemoAccountListsABotPeopleAndAGroupWithHistoryAndOthersNothing)
{
    StandIn server;
    StandInAccounts accounts(server);
    const qint64 demo = accounts.add("demo", "secret", "Demo");
    const qint64 other = accounts.add("an", "pw");
    serveDemoChats(server, accounts, demo);

    Api api(QUrl(server.origin()));
    api.token = accounts.issueToken(demo);
    const ChatList list = await(api.chatsWithMark());
    ASSERT_EQ(list.chats.size(), 4);
    int bots = 0, people = 0, groups = 0;
    for (const ChatSummary &row : list.chats) {
        // Each bool adds 0 or 1; a bot's chat is the one that is neither a person's nor a group's.
        bots += !row.chat.isPerson && !row.chat.isGroup;
        people += row.chat.isPerson;
        groups += row.chat.isGroup;
        EXPECT_TRUE(row.lastMessage.has_value());
    }
    EXPECT_EQ(bots, 1);
    EXPECT_EQ(people, 2);
    EXPECT_EQ(groups, 1);
    EXPECT_TRUE(list.mark.has_value());
    // 3001 is a person's chat, so its id goes into people before its history is asked for.
    api.people->insert(3001);
    const HistoryPage lan = await(api.history(3001));
    EXPECT_EQ(lan.messages.size(), 3);
    EXPECT_EQ(lan.chat.name(), "Lan");

    api.token = accounts.issueToken(other);
    EXPECT_TRUE(await(api.chatsWithMark()).chats.isEmpty());
}

} // namespace doz::test
