// Home sections of chats and a section's unread badge.

#include "home/home_tabs.h"
#include "models/chat_summary.h"

#include <gtest/gtest.h>

namespace doz {
namespace {

ChatSummary row(qint64 id)
{
    ChatSummary r;
    r.chat.id = id;
    return r;
}

TEST(HomeTabs, SectionOfAChat)
{
    BotInfo bot;
    bot.id = 10;
    EXPECT_EQ(chatTab(bot), HomeTab::bot);

    BotInfo person;
    person.id = 11;
    person.isPerson = true;
    person.members = {Member{.id = 1, .isBot = true}}; // a bot's owner is still a person
    EXPECT_EQ(chatTab(person), HomeTab::people);
    EXPECT_EQ(chatTab(BotInfo::saved(7)), HomeTab::people);

    BotInfo group;
    group.id = -kGroupIdBase - 3;
    group.isGroup = true;
    EXPECT_EQ(chatTab(group), HomeTab::people); // members not loaded yet
    group.members = {Member{.id = 1, .isBot = false}, Member{.id = 2, .isBot = false}};
    EXPECT_EQ(chatTab(group), HomeTab::people);
    group.members.append(Member{.id = 3, .isBot = true});
    EXPECT_EQ(chatTab(group), HomeTab::bot);
}

TEST(HomeTabs, BadgeCountsMutedChatsAndTellsWhenAllAreMuted)
{
    const auto mutedIs = [](QSet<qint64> muted) { return [muted](qint64 id) { return muted.contains(id); }; };
    struct Case {
        const char *name;
        QList<ChatSummary> chats;
        QHash<qint64, qint64> unread;
        TabUnread expected;
    };
    const Case cases[] = {
        {"nothing unread", {row(1), row(2)}, {}, {0, false}},
        {"one muted chat", {row(1)}, {{1, 3}}, {3, true}},
        {"muted and unmuted", {row(1), row(2)}, {{1, 3}, {2, 1}}, {4, false}},
        {"negative and missing add nothing", {row(1), row(2), row(3)}, {{1, -4}, {2, 2}}, {2, false}},
        {"an unmuted chat without unread does not lift the mute", {row(1), row(2)}, {{1, 3}, {2, 0}}, {3, true}},
        {"chats of other sections do not count", {row(1)}, {{1, 3}, {9, 5}}, {3, true}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tabUnread(c.chats, c.unread, mutedIs({1})), c.expected) << c.name;
}

} // namespace
} // namespace doz
