/*
 * Checks a book of records that keeps insertion order and notes the ids of its person entries in a
 * set it shares with its creator. Inserting adds to the set, removing a record leaves it alone,
 * and clearing the book empties both.
 */
#include "people/chat_bots.h"

#include <gtest/gtest.h>

#include <memory>

using namespace doz;

namespace {

BotInfo entry(qint64 id, bool person)
{
    BotInfo info;
    info.id = id;
    info.isPerson = person;
    info.username = QStringLiteral("u%1").arg(id);
    return info;
}

} // namespace

TEST(ChatBotsTest, KeepsThePersonSetInStep)
{
    // The test keeps its own pointer to the set, which is how it sees what the book writes there.
    auto people = std::make_shared<QSet<qint64>>();
    ChatBots book(people);
    book.insert(3, entry(3, false));
    book.insert(7, entry(7, true));
    book.insert(1, entry(1, true));
    EXPECT_EQ(*people, QSet<qint64>({7, 1})); // a bot adds nothing
    EXPECT_EQ(book.keys(), QList<qint64>({3, 7, 1}));

    BotInfo renamed = entry(3, false);
    renamed.storedName = QStringLiteral("Mới");
    book.insert(3, renamed); // keeps its place
    EXPECT_EQ(book.keys(), QList<qint64>({3, 7, 1}));
    EXPECT_EQ(book.value(3).storedName, "Mới");

    // The removed record is handed back; a second removal of the same id returns an empty
    // optional.
    const std::optional<BotInfo> removed = book.remove(7);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, 7);
    EXPECT_FALSE(book.remove(7));
    EXPECT_TRUE(people->contains(7)); // still a person chat
    EXPECT_EQ(book.keys(), QList<qint64>({3, 1}));
    EXPECT_EQ(book.constFind(1)->id, 1);
    EXPECT_EQ(book.constFind(7), book.cend());
    QList<qint64> iterated;
    for (const BotInfo &info : book)
        iterated << info.id;
    EXPECT_EQ(iterated, QList<qint64>({3, 1}));

    book.clear();
    EXPECT_EQ(book.length(), 0);
    EXPECT_TRUE(people->isEmpty());
}
