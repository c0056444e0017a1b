/*
 * Checks how a chat snapshot is packed into bounded JSON text and how the file and memory caches
 * store it. ChatCacheData chooses and cuts what goes in, pack() returns the text with its counted
 * size, and decodeText() parses it back for comparison. FileChatCache keeps a snapshot per user
 * and a last-user file in a folder named after the origin, and its calls are queued: a read or
 * write started later sees the effect of earlier ones. The file tests plant files by hand or look
 * at the disk to see what the cache did there.
 */
#include "cache/chat_cache_io.h"
#include "snapshot_fixtures.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <random>

#include <sys/stat.h>

using namespace doz;
using namespace doz::test;

namespace {

// Origin and user are taken from the data that was packed, because fromJson() checks the text
// against them. A text that does not parse is reported and replaced by empty data, so the caller
// can go on; ASSERT macros cannot be used in a function that returns a value.
ChatCacheData decodeText(const QByteArray &text, const ChatCacheData &like)
{
    const auto doc = QJsonDocument::fromJson(text);
    auto data = ChatCacheData::fromJson(doc.object(), like.origin, like.user);
    EXPECT_TRUE(data.has_value()) << text.left(300).toStdString();
    return data.value_or(ChatCacheData{});
}

QList<qint64> chatIds(const ChatCacheData &data)
{
    QList<qint64> ids;
    for (const ChatSummary &row : data.chats)
        ids << row.chat.id;
    return ids;
}

TEST(SnapshotEncoder, KeepsThe200ChatsWithTheNewestLastMessages)
{
    ChatCacheData data = snapshotData();
    for (qint64 chat = 1; chat <= 250; ++chat)
        data.chats << chatRow(chat, chat <= 220 ? 1'700'000'000 + chat : -1); // 30 without a last message
    // The input order must not matter. The fixed seed gives the same shuffle on repeated runs with
    // the same library.
    std::shuffle(data.chats.begin(), data.chats.end(), std::mt19937(5));

    const auto packed = data.pack();
    // The size is added up while packing, and it has to match the real text byte for byte, since
    // the limit is kept by that count.
    EXPECT_EQ(packed.counted, packed.text.size());
    const QList<qint64> kept = chatIds(decodeText(packed.text, data));
    ASSERT_EQ(kept.size(), 200);
    EXPECT_EQ(kept.front(), 220); // newest first
    // Chats 221 to 250 have no last message and rank behind all others. Of the 220 that are left
    // the newest 200 stay, which are 220 down to 21.
    EXPECT_EQ(kept.back(), 21);
}

TEST(SnapshotEncoder, KeepsTheNewestSixtyMessagesAndSaysWhenThereAreOlder)
{
    ChatCacheData data = snapshotData();
    for (qint64 chat : {1, 2, 3, 4})
        data.chats << chatRow(chat, 1'700'000'000 + chat, "https://other.example");
    // 75 messages against a limit of 60: the oldest 15 go, so ids 16 to 75 remain, in ascending
    // order despite the shuffle.
    QList<ChatMessage> many = messages(1, 1, 75);
    std::shuffle(many.begin(), many.end(), std::mt19937(9));
    data.messages.insert(1, many);
    data.messages.insert(2, messages(2, 1, 40));
    data.hasOlder.insert(2, false);
    data.messages.insert(3, messages(3, 1, 40)); // no stored flag
    data.hasOlder.insert(4, true);               // no message list: neither entry is written
    data.homes.insert(1, "https://other.example");
    data.homes.insert(3, "");

    const auto packed = data.pack();
    EXPECT_EQ(packed.counted, packed.text.size());
    const ChatCacheData back = decodeText(packed.text, data);
    ASSERT_EQ(back.messages.value(1).size(), 60);
    EXPECT_EQ(back.messages.value(1).front().id, 16);
    EXPECT_EQ(back.messages.value(1).back().id, 75);
    EXPECT_EQ(back.messages.value(2).size(), 40);
    // Chat 1 had no stored flag, but being cut sets it to true. Chat 2 keeps its stored false,
    // chat 3 was neither cut nor flagged and gets no entry, and chat 4 loses its flag along with
    // the missing list.
    EXPECT_EQ(back.hasOlder, (QMap<qint64, bool>{{1, true}, {2, false}}));
    EXPECT_FALSE(back.messages.contains(4));
    EXPECT_EQ(back.homes, data.homes);
    EXPECT_EQ(back.marks, data.marks);
}

TEST(SnapshotEncoder, WritesTheTopLevelKeysInItsOwnOrder)
{
    ChatCacheData data = snapshotData(7, "https://doz.chat");
    data.chats << chatRow(1, 5);
    data.messages.insert(1, messages(1, 1, 2));
    const QByteArray text = data.encodeBounded();
    // The raw text is compared because a parsed QJsonObject sorts its keys and would hide the
    // written order.
    EXPECT_TRUE(text.startsWith(
        R"({"v":1,"user":7,"origin":"https://doz.chat","marks":{"":{"epoch":"e1","pts":41}},"chats":[)"))
        << text.toStdString();
    qsizetype at = 0;
    for (const char *key : {"\"chats\":", "\"messages\":", "\"homes\":", "\"hasOlder\":"}) {
        // The search starts at the previous key, so a key that comes too early is not found and
        // the -1 fails the check as well.
        const qsizetype next = text.indexOf(key, at);
        EXPECT_GT(next, at) << key;
        at = next;
    }
}

TEST(SnapshotEncoder, CutsToTheByteLimitExactly)
{
    // Two chats whose text is exactly the limit keep both; one byte more drops the older one.
    auto dataWithPad = [](qint64 pad) {
        ChatCacheData data = snapshotData();
        ChatSummary older = chatRow(1, 10);
        // The padding sits in the older chat, the last one to be packed. It is plain ASCII, so one
        // more character is exactly one more byte of text.
        older.chat.username = QString(pad, QLatin1Char('x'));
        data.chats << chatRow(2, 20) << older;
        data.messages.insert(2, messages(2, 1, 3));
        data.homes.insert(1, "h");
        data.homes.insert(2, "h");
        return data;
    };
    const qint64 base = dataWithPad(0).pack().text.size();
    // The text without padding has base bytes, so maxBytes - base characters fill it up to the
    // limit exactly.
    const auto exact = dataWithPad(ChatCacheData::maxBytes - base).pack();
    EXPECT_EQ(exact.text.size(), ChatCacheData::maxBytes);
    EXPECT_EQ(chatIds(decodeText(exact.text, dataWithPad(0))), QList<qint64>({2, 1}));

    const auto over = dataWithPad(ChatCacheData::maxBytes - base + 1).pack();
    EXPECT_EQ(over.counted, over.text.size());
    const ChatCacheData back = decodeText(over.text, dataWithPad(0));
    EXPECT_EQ(chatIds(back), QList<qint64>({2}));
    // A dropped chat takes its home entry with it; no entry may stay behind for a chat that is not
    // in the list.
    EXPECT_EQ(back.homes.keys(), QList<qint64>({2}));
}

TEST(SnapshotEncoder, ANewestChatAloneOverTheLimitLeavesOnlyHeaderAndMarks)
{
    ChatCacheData data = snapshotData();
    data.chats << chatRow(1, 100);
    QList<ChatMessage> big;
    // “ạ” takes 3 bytes in UTF-8: 60 messages of 50,000 characters make 9,000,000 bytes. The chat
    // is dropped together with its messages instead of being kept with fewer.
    for (qint64 id = 1; id <= 60; ++id)
        big << message(id, 1, QString(50'000, QChar(u'ạ'))); // 9 MB in all
    data.messages.insert(1, big);
    const auto packed = data.pack();
    EXPECT_EQ(packed.counted, packed.text.size());
    const ChatCacheData back = decodeText(packed.text, data);
    EXPECT_TRUE(back.chats.isEmpty());
    EXPECT_TRUE(back.messages.isEmpty());
    EXPECT_EQ(back.marks, data.marks);
}

// --- FileChatCache ---

struct FileCacheFixture : ::testing::Test {
    QTemporaryDir dir;
    // Declared after the temporary folder because it is built from that path; it is also destroyed
    // first, before the folder is removed.
    FileChatCache cache{dir.filePath("cache")};
    const QString origin = QStringLiteral("https://doz.chat");

    QString originDir() const { return QDir(cache.root()).filePath(originFolderName(origin)); }
    // Writes a file behind the cache's back, creating the origin folder if needed. The ASSERT
    // leaves only this helper, not the test that called it.
    void put(const QString &name, const QByteArray &bytes)
    {
        QDir().mkpath(originDir());
        QFile f(QDir(originDir()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static ino_t inode(const QString &path)
    {
        struct stat st {};
        // Gives 0 for a missing file, so a caller must rule out 0 before it takes two equal
        // numbers as the same file.
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(FileCacheFixture, WritesAndReadsBackThroughTheOriginFolder)
{
    EXPECT_EQ(originFolderName(origin).size(), 16);
    ChatCacheData data = snapshotData(7, origin);
    data.chats << chatRow(1, 10);
    data.messages.insert(1, messages(1, 1, 3));
    auto pending = cache.write(data); // not awaited: the read waits for it
    auto back = test::await(cache.read(7, origin));
    test::await(std::move(pending));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(chatIds(*back), QList<qint64>({1}));
    EXPECT_EQ(test::await(cache.lastUserId(origin)), 7);
    EXPECT_TRUE(QFile::exists(cache.snapshotPath(7, origin)));
    // The temporary file beside the snapshot must be gone once the write is finished.
    EXPECT_FALSE(QFile::exists(cache.snapshotPath(7, origin) + ".tmp"));
}

TEST_F(FileCacheFixture, AnIdenticalRewriteLeavesTheFileAloneUntilTheFileIsGone)
{
    ChatCacheData data = snapshotData(7, origin);
    data.chats << chatRow(1, 10);
    test::await(cache.write(data));
    const QString path = cache.snapshotPath(7, origin);
    const ino_t first = inode(path);
    ASSERT_NE(first, 0u);
    test::await(cache.write(data));
    // The same inode shows that the file was not replaced by a new one with the same content.
    EXPECT_EQ(inode(path), first);

    // The store's import deletes the snapshot; the same data written again must land.
    QFile::remove(path);
    test::await(cache.write(data));
    EXPECT_TRUE(QFile::exists(path));

    // Changed data replaces the file (the new one is made while the old one still exists).
    const ino_t before = inode(path);
    data.chats << chatRow(2, 20);
    test::await(cache.write(data));
    EXPECT_NE(inode(path), before);
}

TEST_F(FileCacheFixture, BadSnapshotsReadAsNoneAndAreDeleted)
{
    const QByteArray good = snapshotData(7, origin).encodeBounded();
    // Works on a copy of the good text, so each case differs from a valid snapshot in one place.
    // If a pattern no longer occurs in the encoder's output, the text stays valid and the case
    // fails.
    auto edit = [&](const char *from, const char *to) { return QByteArray(good).replace(from, to); };
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"other version", edit("{\"v\":1", "{\"v\":2")},
        {"other user", edit("\"user\":7", "\"user\":8")},
        {"other origin", edit("https://doz.chat", "https://evil.example")},
        {"non-integer messages key", edit("\"messages\":{}", "\"messages\":{\"x1\":[]}")},
        {"message without an integer id", edit("\"messages\":{}", "\"messages\":{\"1\":[{\"id\":\"1\"}]}")},
        {"no marks", edit("\"marks\":{\"\":{\"epoch\":\"e1\",\"pts\":41}},", "")},
        {"fractional pts", edit("\"pts\":41", "\"pts\":41.5")},
        {"not json", "{\"v\":1,"},
        {"oversized", good + QByteArray(ChatCacheData::maxBytes, ' ')},
    };
    const QString path = cache.snapshotPath(7, origin);
    for (const auto &c : cases) {
        // The file is planted anew for each case, as reading a bad snapshot deletes it.
        put("7.json", c.bytes);
        EXPECT_EQ(test::await(cache.read(7, origin)), std::nullopt) << c.name;
        EXPECT_FALSE(QFile::exists(path)) << c.name;
    }

    // Missing flags are no error, unlike missing marks: the snapshot is read with an empty map and
    // the file stays.
    put("7.json", edit(",\"hasOlder\":{}", ""));
    auto withoutFlags = test::await(cache.read(7, origin));
    ASSERT_TRUE(withoutFlags.has_value());
    EXPECT_TRUE(withoutFlags->hasOlder.isEmpty());
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(FileCacheFixture, LastUserRejectsWhatIsNotAPositiveNumberAndKeepsTheFile)
{
    const QString path = QDir(originDir()).filePath("last-user");
    // The last value is all digits, but 33 of them are far beyond a 64-bit number.
    for (const QByteArray &bad : {QByteArray("0"), QByteArray("-4"), QByteArray("abc"), QByteArray(33, '1')}) {
        put("last-user", bad);
        EXPECT_EQ(test::await(cache.lastUserId(origin)), std::nullopt) << bad.left(8).toStdString();
        EXPECT_TRUE(QFile::exists(path));
    }
    put("last-user", "42");
    EXPECT_EQ(test::await(cache.lastUserId(origin)), 42);
    EXPECT_EQ(test::await(cache.lastUserId("https://elsewhere.example")), std::nullopt);
}

TEST_F(FileCacheFixture, AWriteQueuedAfterAWipeLandsInTheNewFolder)
{
    ChatCacheData first = snapshotData(1, origin);
    ChatCacheData second = snapshotData(2, origin);
    test::await(cache.write(first));
    put("stray", "x");
    // Neither call is awaited before the next is made, so the order of the queue alone decides.
    // Were the write to run first, the wipe would remove the second user's snapshot.
    auto wiping = cache.wipe();
    auto writing = cache.write(second);
    test::await(std::move(wiping));
    test::await(std::move(writing));
    EXPECT_FALSE(QFile::exists(cache.snapshotPath(1, origin)));
    EXPECT_FALSE(QFile::exists(QDir(originDir()).filePath("stray")));
    EXPECT_TRUE(QFile::exists(cache.snapshotPath(2, origin)));
    EXPECT_EQ(test::await(cache.lastUserId(origin)), 2);

    // The wipe forgot what was written, so the same snapshot is written again.
    test::await(cache.wipe());
    test::await(cache.write(second));
    EXPECT_TRUE(QFile::exists(cache.snapshotPath(2, origin)));
}

TEST(MemoryChatCacheTest, KeepsTheBoundedTextAndTheLastUser)
{
    MemoryChatCache cache;
    ChatCacheData data = snapshotData(3, "o");
    data.chats << chatRow(1, 10);
    test::await(cache.write(data));
    EXPECT_EQ(test::await(cache.lastUserId("o")), 3);
    auto back = test::await(cache.read(3, "o"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(chatIds(*back), QList<qint64>({1}));
    // Another user of the same origin gets nothing, not the snapshot of user 3.
    EXPECT_EQ(test::await(cache.read(4, "o")), std::nullopt);
    test::await(cache.wipe());
    EXPECT_EQ(test::await(cache.read(3, "o")), std::nullopt);
    EXPECT_EQ(test::await(cache.lastUserId("o")), std::nullopt);
}

} // namespace
