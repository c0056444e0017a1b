/*
 * Covers the rows of the chat list: which kind of chat a row stands for, how names and
 * descriptions are chosen, how presence is put into words and when a room block is accepted. Rows
 * are built with fromJson, and round trips through toJson show what is kept and what is left out.
 * Shown texts depend on the app-wide language, so tests that compare translated ones hold a
 * LanguageScope.
 */
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/json_fixture.h"

#include <QJsonArray>

using namespace doz;
using doz::test::obj;
using doz::test::val;

namespace {

// Switches the app language for one block. The old value is saved in the initialiser, before the
// body replaces it, and the destructor restores it even when an ASSERT leaves the test early.
struct LanguageScope {
    explicit LanguageScope(const QString &lang) : previous(appLanguage()) { setAppLanguage(lang); }
    ~LanguageScope() { setAppLanguage(previous); }
    QString previous;
};

TEST(ChatSummary, BotRowWithOnlyTheBot)
{
    const ChatSummary s = ChatSummary::fromJson(obj(R"({"bot":{"id":9,"username":"b"}})"));
    EXPECT_EQ(s.chat.name(), "b");
    EXPECT_FALSE(s.lastMessage || s.clearedAt || s.room);
    EXPECT_EQ(s.read, ReadState{});
    // With neither a message nor a clearing time the two dates differ: listDate gives the start of
    // year -1, storeSortDate gives 0.
    EXPECT_EQ(s.listDate().date(), QDate(-1, 1, 1));
    EXPECT_EQ(s.listDate().time(), QTime(0, 0));
    EXPECT_EQ(storeSortDate(s), 0);
}

TEST(ChatSummary, WhichSideTheRowIs)
{
    // person is taken although bot is present too. A null group counts as absent, but a group of
    // the wrong type fails instead of falling through to the bot.
    EXPECT_TRUE(ChatSummary::fromJson(obj(R"({"person":{"id":3},"bot":{"id":9,"username":"b"}})")).chat.isPerson);
    const ChatSummary bot = ChatSummary::fromJson(obj(R"({"group":null,"bot":{"id":9,"username":"b"}})"));
    EXPECT_FALSE(bot.chat.isGroup || bot.chat.isPerson);
    for (const char *bad :
         {R"({"group":5,"bot":{"id":9,"username":"b"}})", R"({"bot":[]})", R"({})",
          R"({"bot":{"id":9,"username":"b"},"last_message":5})", R"({"bot":{"id":9,"username":"b"},"unread":"2"})",
          R"({"bot":{"id":9}})", R"({"bot":{"id":9,"username":"b","name":3}})",
          R"({"bot":{"id":9,"username":"b","commands":{}}})", R"({"bot":{"id":9,"username":"b","commands":[1]}})",
          R"({"group":{"id":-1000000000001,"members":[1]}})", R"({"group":{"id":-1000000000001,"is_public":"yes"}})",
          R"({"group":{"id":-1000000000001,"member_count":2.5}})"})
        EXPECT_THROW(ChatSummary::fromJson(obj(bad)), TypeError) << bad;
}

TEST(ChatSummary, ClearedAtKeepsItsFractionAndRowsRoundTrip)
{
    // Unlike a message date, cleared_at keeps its quarter second. The numeric description x does
    // not fail the row, although a numeric name would.
    const ChatSummary s = ChatSummary::fromJson(obj(R"({"bot":{"id":9,"username":"b","name":"Bee",
        "descriptions":{"en":"E","vi":"V","x":1},"commands":[{"command":"/go"}]},
        "cleared_at":1700000000.25,"read_id":4,"bot_read_id":3,"unread":2})"));
    ASSERT_TRUE(s.clearedAt);
    EXPECT_EQ(s.clearedAt->toMSecsSinceEpoch(), 1'700'000'000'250);
    EXPECT_DOUBLE_EQ(s.toJson()["cleared_at"].toDouble(), 1700000000.25);
    // With no last message, the clearing time supplies the sort date, in milliseconds.
    EXPECT_EQ(storeSortDate(s), 1'700'000'000'250);
    EXPECT_EQ(ChatSummary::fromJson(s.toJson()), s);

    const ChatSummary group = ChatSummary::fromJson(obj(R"({"group":{"id":-1000000000042,"title":"G",
        "members":[{"id":1,"username":"a"},{"id":2,"name":"B","is_bot":true,"role":"admin"},{"id":3}]},
        "last_message":{"id":5,"bot_id":-1000000000042,"date":100},
        "room":{"room_id":"0123456789abcdef0123456789abcdef","people":2}})"));
    // Without member_count the listed members are counted; where it is given, as 40 is further
    // down, it wins over the list.
    EXPECT_EQ(group.chat.memberCount, 3);
    // The group number is the part of the id past 1000000000000, without the sign.
    EXPECT_EQ(group.chat.groupId(), 42);
    EXPECT_EQ(group.chat.botMembers().size(), 1);
    EXPECT_EQ(group.chat.members[0].role, "member");
    ASSERT_TRUE(group.room);
    EXPECT_EQ(group.room->people, 2);
    EXPECT_EQ(group.listDate().toMSecsSinceEpoch(), 100'000);
    ChatSummary noRoom = group;
    noRoom.room.reset(); // the room is not written
    EXPECT_EQ(ChatSummary::fromJson(group.toJson()), noRoom);

    EXPECT_EQ(BotInfo::fromGroup(obj(R"({"id":-1000000000001,"member_count":40,"members":[{"id":1}]})")).memberCount,
              40);
}

TEST(BotInfo, RolesDescriptionsAndTheSavedChat)
{
    BotInfo g{.myRole = "Owner"};
    EXPECT_FALSE(g.managesGroup());
    g.myRole = "admin";
    EXPECT_TRUE(g.managesGroup());

    LanguageScope en("en");
    // An empty translation counts as missing, so the general description is shown until en has
    // text.
    BotInfo b{.description = "D", .descriptions = {{"en", ""}}};
    EXPECT_EQ(b.shownDescription(), "D");
    b.descriptions = {{"en", "E"}};
    EXPECT_EQ(b.shownDescription(), "E");

    // This scope opens while en is still held; it is destroyed first and restores en, then the
    // outer one restores the original language.
    LanguageScope vi("vi");
    const BotInfo saved = BotInfo::saved(77);
    EXPECT_TRUE(saved.isSaved);
    EXPECT_EQ(saved.name(), QStringLiteral("Tin nhắn lưu trữ"));
    const BotInfo back = BotInfo::fromJson(saved.toJson());
    EXPECT_FALSE(back.isSaved); // written like a bot, read back as one
    EXPECT_EQ(back.id, 77);
}

TEST(PersonInfo, NamesAndIds)
{
    // The order is alias, name, username, and an empty text passes on to the next.
    EXPECT_EQ(PersonInfo::fromJson(obj(R"({"id":1,"username":"u","name":"","alias":""})")).shownName(), "u");
    EXPECT_EQ(PersonInfo::fromJson(obj(R"({"id":1,"username":"u","name":"N","alias":"A"})")).shownName(), "A");
    LanguageScope vi("vi");
    const BotInfo deleted = BotInfo::fromPerson(obj(R"({"id":1,"username":"u","deleted":true})"));
    EXPECT_EQ(deleted.name(), QStringLiteral("Tài khoản đã xoá"));
    // This id is read leniently, 0 for text and 12 for 12.7, where a message sender with a text id
    // throws.
    EXPECT_EQ(PersonInfo::fromJson(obj(R"({"id":"12"})")).id, 0);
    EXPECT_EQ(PersonInfo::fromJson(obj(R"({"id":12.7})")).id, 12);
    const PersonInfo full = PersonInfo::fromJson(obj(R"({"id":5,"username":"u","name":"N","avatar":"a","about":"b",
        "alias":"c","contact":true,"blocked":true,"stranger":true,"needs_update":true,"deleted":true,
        "partial":true,"can_call":true,"status":{"online":true,"last_seen":100}})"));
    EXPECT_EQ(PersonInfo::fromJson(full.toJson()), full);
}

TEST(PersonStatus, NoStatusIsNullAndAnEmptyMapIsKnown)
{
    const PersonStatus text = PersonStatus::fromJson(val("\"x\""));
    EXPECT_EQ(text, PersonStatus::none());
    EXPECT_TRUE(text.toJson().isNull());
    // known separates an empty status from none at all: it is written as last_seen 0 rather than
    // null, so reading it back keeps the flag set.
    const PersonStatus empty = PersonStatus::fromJson(val("{}"));
    EXPECT_TRUE(empty.known);
    EXPECT_EQ(empty.toJson(), QJsonValue(obj(R"({"last_seen":0})")));
    EXPECT_EQ(PersonStatus::fromJson(empty.toJson()), empty);
}

TEST(PersonStatus, PresenceLine)
{
    LanguageScope vi("vi");
    // The current time is passed in, so the expected texts do not depend on the clock.
    const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0));
    const auto seenAgo = [&](qint64 seconds) {
        PersonInfo p;
        p.status.known = true;
        p.status.lastSeen = now.addSecs(-seconds);
        return personStatusText(p, now);
    };
    EXPECT_EQ(seenAgo(59), QStringLiteral("vừa truy cập"));
    // A last visit in the future, as from a clock running ahead, counts as just now instead of
    // giving a negative age.
    EXPECT_EQ(seenAgo(-30), QStringLiteral("vừa truy cập"));
    EXPECT_EQ(seenAgo(60), QStringLiteral("truy cập 1 phút trước"));
    EXPECT_EQ(seenAgo(3 * 3600), QStringLiteral("truy cập 3 giờ trước"));
    EXPECT_EQ(seenAgo(25 * 3600), QStringLiteral("truy cập 1 ngày trước"));
    EXPECT_EQ(seenAgo(3 * 86400), QStringLiteral("truy cập 3 ngày trước"));
    // Older visits show a date, day first: 10 March less 8 days is 02/03/2026.
    EXPECT_EQ(seenAgo(8 * 86400), QStringLiteral("truy cập 02/03/2026"));

    PersonInfo p;
    // The same person gains one flag at a time on top of the earlier ones, so the order of these
    // steps proves the precedence: deleted, hidden, online, last seen.
    EXPECT_EQ(personStatusText(p, now), "");
    p.status.known = true;
    EXPECT_EQ(personStatusText(p, now), QStringLiteral("truy cập đã lâu"));
    p.status.online = true;
    EXPECT_EQ(personStatusText(p, now), QStringLiteral("đang hoạt động"));
    p.status.hidden = true;
    EXPECT_EQ(personStatusText(p, now), QStringLiteral("truy cập gần đây"));
    p.deleted = true;
    EXPECT_EQ(personStatusText(p, now), "");
}

TEST(RoomBlock, NeedsAValidRoomId)
{
    EXPECT_FALSE(RoomBlock::tryParse(val(R"({"room_id":"ABCDEF0123456789ABCDEF0123456789"})")));
    // A null room_id lets id step in. Once the room id is valid, bad side values cost only
    // themselves: a numeric title becomes empty, a text group_id is dropped, and so is the session
    // gc_x below.
    const auto viaId = RoomBlock::tryParse(val(R"({"room_id":null,"id":"0123456789abcdef0123456789abcdef",
        "session":"gc_0123456789abcdef0123456789abcdef","people":3.7,"title":4,"group_id":"9"})"));
    ASSERT_TRUE(viaId);
    EXPECT_EQ(viaId->session, "gc_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(viaId->people, 3);
    EXPECT_EQ(viaId->title, "");
    EXPECT_FALSE(viaId->groupId);
    EXPECT_FALSE(RoomBlock::tryParse(val(R"({"id":"0123456789abcdef0123456789abcdef","session":"gc_x"})"))->session);
}

} // namespace
