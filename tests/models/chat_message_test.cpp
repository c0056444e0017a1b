/*
 * Pins down how messages travel between JSON and ChatMessage, and how the json helpers beneath
 * treat numbers and broken text. The message tests read text through obj, build a message with
 * fromJson, then check its fields or what toJson writes; several feed the written object back in
 * to see what survives. The JsonRead tests cover the difference between 5 and 5.0, on which the
 * integer keys of a message depend.
 */
#include "models/chat_message.h"
#include "models/json_fixture.h"

#include <QJsonArray>

using namespace doz;
using doz::test::keySet;
using doz::test::keysOf;
using doz::test::obj;

namespace {

TEST(ChatMessage, MinimalMapParsesToDefaultsAndWritesExactlyTheListedKeys)
{
    const ChatMessage m = ChatMessage::fromJson(obj(R"({"id":5,"bot_id":7})"));
    EXPECT_EQ(m.id, 5);
    EXPECT_EQ(m.botId, 7);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(m.date.toMSecsSinceEpoch(), 0);
    EXPECT_FALSE(m.fromBot);
    EXPECT_FALSE(m.file || m.reply || m.pending);
    EXPECT_TRUE(m.buttons.isEmpty());

    // Unset parts take two forms in the output: the six keys checked below are present with null,
    // whereas client_id, reply, reply_to, room and chat_id are missing altogether.
    const QJsonObject j = m.toJson();
    EXPECT_EQ(keysOf(j),
              keySet({"id", "bot_id", "sender", "text", "date", "edit_date", "reaction", "album", "via", "from",
                      "buttons", "file", "kind_hint", "voice_reply", "voice_mode", "choice", "card"}));
    EXPECT_EQ(j["sender"], "user");
    EXPECT_EQ(j["date"].toInteger(), 0);
    for (const char *nullKey : {"edit_date", "album", "from", "file", "choice", "card"})
        EXPECT_TRUE(j[QLatin1StringView(nullKey)].isNull()) << nullKey;
    EXPECT_EQ(j["buttons"].toArray().size(), 0);
}

TEST(ChatMessage, MistypedCoreValuesFailTheWholeMessage)
{
    // Failure reaches into nested objects: a text id in from or a numeric name in saved_from
    // throws. A from or saved_from that is no object at all is merely dropped, as the next test
    // shows, but a file that is no object still fails.
    const char *bad[] = {
        R"({"bot_id":7})",
        R"({"id":"5","bot_id":7})",
        R"({"id":5,"bot_id":7.5})",
        R"({"id":5,"bot_id":7,"text":3})",
        R"({"id":5,"bot_id":7,"reaction":true})",
        R"({"id":5,"bot_id":7,"via":[]})",
        R"({"id":5,"bot_id":7,"date":1.5})",
        R"({"id":5,"bot_id":7,"date":"1"})",
        R"({"id":5,"bot_id":7,"date":9000000000000000})", // beyond any timestamp
        R"({"id":5,"bot_id":7,"edit_date":"x"})",
        R"({"id":5,"bot_id":7,"album":4})",
        R"({"id":5,"bot_id":7,"file":"f"})",
        R"({"id":5,"bot_id":7,"file":{"id":"f","thumb":"yes"}})",
        R"({"id":5,"bot_id":7,"from":{"id":"3"}})",
        R"({"id":5,"bot_id":7,"saved_from":{"name":1}})",
    };
    for (const char *text : bad)
        EXPECT_THROW(ChatMessage::fromJson(obj(text)), TypeError) << text;
}

TEST(ChatMessage, MalformedOptionalPartsAreDroppedNotFatal)
{
    // A null date counts as absent and gives the epoch. The text "true" and the number 1 do not
    // switch the voice flags on, and call needs a text id. The unusable reply still blocks
    // reply_to, so 9 is not used.
    const ChatMessage m = ChatMessage::fromJson(obj(R"({"id":5,"bot_id":7,"date":null,"buttons":"x",
        "client_id":3,"kind_hint":[],"from":"me","saved_from":1,"forward_from":2,"call":{"id":5},
        "card":{"type":"other","plan_id":"abcd1234"},"choice":{"v":2},"reply":"x","reply_to":9,
        "room":"ABCDEF0123456789ABCDEF0123456789","voice_reply":"true","voice_mode":1})"));
    EXPECT_EQ(m.date.toMSecsSinceEpoch(), 0);
    EXPECT_FALSE(m.clientId || m.from || m.savedFrom || m.forwardFrom || m.call || m.card || m.choice || m.reply
                 || m.room);
    EXPECT_FALSE(m.voiceReply || m.voiceMode);
    EXPECT_TRUE(m.buttons.isEmpty());
    EXPECT_EQ(m.kindHint, "");
}

TEST(ChatMessage, ButtonRowsKeepOnlyObjectsAndDropEmptyRows)
{
    // Of the four entries only the second survives: the first is empty, "x" is no row, and [1] is
    // empty once its non-object is removed.
    const ChatMessage m = ChatMessage::fromJson(obj(R"({"id":1,"bot_id":2,"buttons":[[],[{"text":"A"}],"x",[1]]})"));
    ASSERT_EQ(m.buttons.size(), 1);
    ASSERT_EQ(m.buttons[0].size(), 1);
    EXPECT_EQ(m.buttons[0][0], (ChatButton{"A", std::nullopt, std::nullopt}));
}

TEST(ChatMessage, ChatIdIsWrittenForGroupsAndPersonMessagesOnly)
{
    // Groups lie strictly below -kGroupIdBase, so the base itself is an ordinary id unless
    // isPerson is set. A group writes chat_id too, so the key alone must not turn a message into a
    // person's when read back; the first row guards that.
    struct Case {
        qint64 botId;
        bool isPerson;
        bool writesChatId;
    } cases[] = {
        {-kGroupIdBase - 1, false, true},
        {-kGroupIdBase, false, false},
        {-kGroupIdBase, true, true},
        {42, false, false},
    };
    for (const Case &c : cases) {
        ChatMessage m{.id = 1, .botId = c.botId, .isPerson = c.isPerson};
        const QJsonObject j = m.toJson();
        EXPECT_EQ(j.contains("chat_id"), c.writesChatId) << c.botId;
        EXPECT_EQ(ChatMessage::fromJson(j).isPerson, c.isPerson);
    }
    EXPECT_TRUE(isGroupChat(-kGroupIdBase - 1));
    EXPECT_FALSE(isGroupChat(-kGroupIdBase));
}

TEST(ChatMessage, EditedWithoutEditDateWritesTheDate)
{
    // With edited set and no editDate, the message date stands in, cut to whole seconds:
    // 1700000000250 ms becomes 1700000000. No key holds edited itself, so without this value the
    // edit would be lost on reading.
    ChatMessage m{.id = 1, .botId = 2, .date = json::timeFromMs(1'700'000'000'250), .edited = true};
    const QJsonObject j = m.toJson();
    EXPECT_EQ(j["edit_date"].toInteger(), 1'700'000'000);
    const ChatMessage back = ChatMessage::fromJson(j);
    EXPECT_TRUE(back.edited);
    EXPECT_EQ(back.editDate, 1'700'000'000);
    EXPECT_EQ(back.date.toMSecsSinceEpoch(), 1'700'000'000'000); // sub-second part is not kept
}

TEST(ChatMessage, ReplyKeyWinsOverReplyTo)
{
    // A reply that is present but null already settles the matter; reply_to is used only when
    // reply is missing.
    EXPECT_FALSE(ChatMessage::fromJson(obj(R"({"id":1,"bot_id":2,"reply":null,"reply_to":9})")).reply);
    const ChatMessage m = ChatMessage::fromJson(obj(R"({"id":1,"bot_id":2,"reply_to":9})"));
    ASSERT_TRUE(m.reply);
    // An id alone makes an idOnly reference, written back under reply_to so that a later read
    // gives the same form.
    EXPECT_TRUE(m.reply->idOnly);
    EXPECT_EQ(m.reply->id, 9);
    const QJsonObject j = m.toJson();
    EXPECT_EQ(j["reply_to"].toInteger(), 9);
    EXPECT_FALSE(j.contains("reply"));
}

TEST(ChatMessage, RoomIsKeptOnlyInLowerCaseHex)
{
    // Capital letters are not folded: the same id in upper case is dropped in the malformed-parts
    // test above.
    const ChatMessage lower = ChatMessage::fromJson(
        obj(R"({"id":1,"bot_id":2,"room":"abcdef0123456789abcdef0123456789"})"));
    EXPECT_EQ(lower.room, "abcdef0123456789abcdef0123456789");
    EXPECT_EQ(lower.toJson()["room"], "abcdef0123456789abcdef0123456789");
}

TEST(ChatMessage, FullMessageSurvivesWriteAndRead)
{
    // Nested parts are filled as well as plain fields, so one that is read but not written shows
    // up as an inequality. The reply's file is a reduced form with duration_ms at its top level,
    // while the main file holds a full voice object.
    const ChatMessage m = ChatMessage::fromJson(obj(R"({
        "id": 9007199254740993, "bot_id": -1000000000042, "sender": "bot", "client_id": "c-1",
        "kind_hint": "status", "voice_reply": true, "voice_mode": true, "text": "hi **there**",
        "from": {"id": 3, "username": "an", "name": "An", "is_bot": true, "avatar": "a1"},
        "saved_from": {"chat": 4, "kind": "bot", "name": "B", "avatar": "x", "mid": 7, "date": 100,
                       "sender": "bot", "sender_name": "B", "deleted": true},
        "forward_from": {"id": 8, "name": "F", "kind": "person", "date": 50, "deleted": true},
        "call": {"id": "c1", "direction": "in", "video": true, "outcome": "missed", "duration": 12},
        "room": "0123456789abcdef0123456789abcdef",
        "reply": {"id": 4, "sender": "bot", "name": "Q", "text": "quoted", "album": true,
                  "card": {"type": "plan"}, "file": {"id": "rf", "kind": "voice", "name": "v.ogg",
                  "thumb": true, "gone": true, "from_stranger": true, "duration_ms": 1200}},
        "card": {"type": "plan", "plan_id": "abcd1234"},
        "date": 1700000000, "edit_date": 1700000100, "reaction": "👍",
        "buttons": [[{"text": "A", "callback_data": "a"}, {"text": "B", "url": "https://x"}]],
        "choice": {"v": 1, "options": [{"data": "1", "label": "One"}, {"data": "2", "label": "Two"}],
                   "state": "picked", "picked": 1, "scores": [30, 70], "recommended": 0, "source": "S",
                   "listed": true},
        "file": {"id": "f1", "kind": "voice", "name": "n", "mime": "audio/ogg", "size": 10, "width": 1,
                 "height": 2, "thumb": true, "gone": true, "from_stranger": true,
                 "voice": {"duration_ms": 3000, "waveform": "H3w=", "listened": true, "title": "t",
                           "performer": "p", "transcript": {"status": "ok", "text": "x", "language": "vi",
                           "edited": true, "source": "s"}}},
        "album": "al", "via": "v"})"));
    // The id is 2^53 + 1, the first whole number a double cannot hold; rounded, it would end in
    // 992. It is checked by value because two equally rounded messages would still compare equal
    // below.
    EXPECT_EQ(m.id, 9007199254740993LL);
    const ChatMessage back = ChatMessage::fromJson(m.toJson());
    EXPECT_EQ(back, m);
    // The bytes path keeps a 64-bit id exact as well.
    const QByteArray bytes = QJsonDocument(m.toJson()).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(bytes.contains("9007199254740993"));
    EXPECT_EQ(ChatMessage::fromJson(json::parse(bytes)->toObject()), m);
}

TEST(ChatMessage, PendingIsNeverWrittenOrRead)
{
    // The flag does not survive a trip through JSON, so whoever reads a stored message back must
    // set it again if needed.
    ChatMessage m{.id = 1, .botId = 2, .pending = true};
    EXPECT_FALSE(ChatMessage::fromJson(m.toJson()).pending);
}

TEST(MessageSender, NameFallsBackToUsername)
{
    // An absent or null name falls back to the username, but a number throws. Only the id is
    // required.
    EXPECT_EQ(MessageSender::fromJson(obj(R"({"id":3,"username":"an"})")).name, "an");
    EXPECT_EQ(MessageSender::fromJson(obj(R"({"id":3,"username":"an","name":null})")).name, "an");
    EXPECT_EQ(MessageSender::fromJson(obj(R"({"id":3})")).name, "");
    for (const char *bad :
         {R"({"id":3,"name":1})", R"({"id":3,"is_bot":"yes"})", R"({"id":3,"avatar":1})", R"({"username":"x"})"})
        EXPECT_THROW(MessageSender::fromJson(obj(bad)), TypeError) << bad;
}

TEST(JsonParse, MalformedUtf8InATextIsReplacedNotRefused)
{
    // The byte ff never occurs in valid UTF-8. The literal is split after it because a hex escape
    // runs on over further hex digits, and b is one.
    const auto v = json::parse(QByteArray("{\"id\":1,\"bot_id\":2,\"text\":\"a\xff"
                                          "b\"}"));
    ASSERT_TRUE(v);
    EXPECT_EQ(ChatMessage::fromJson(v->toObject()).text, QStringLiteral("a\uFFFDb"));
    EXPECT_FALSE(json::parse("{\"id\":"));
}

TEST(JsonRead, IntTruncatesFractionsAndRefusesWhatDoesNotFit)
{
    // Fractions are cut towards zero, so -7.9 gives -7 and not -8. A value past the 64-bit range
    // gives 0 rather than the nearest limit, and so does a number in quotes.
    EXPECT_EQ(json::_int(doz::test::val("7.9")), 7);
    EXPECT_EQ(json::_int(doz::test::val("-7.9")), -7);
    EXPECT_EQ(json::_int(doz::test::val("1e300")), 0);
    EXPECT_EQ(json::_int(doz::test::val("\"12\"")), 0);
    EXPECT_EQ(json::_int(doz::test::val("9007199254740993")), 9007199254740993LL);
}

// Qt holds "5.0" as the integer 5; parse keeps it a fraction of the value written.
TEST(JsonRead, NumbersAreIntegersOnlyWhenWrittenWithoutFractionOrExponent)
{
    // isInt goes by how the number was written, not by its value: 1e2 is no integer though _int
    // gives 100. The last two rows expect 2^63 and -2^63 - 2048, the nearest doubles outside the
    // qint64 range, which is why _int gives 0 there.
    struct Case {
        const char *text;
        bool isInt;
        qint64 truncated;
        double number;
    } cases[] = {
        {"5", true, 5, 5.0},
        {"-5", true, -5, -5.0},
        {"5.0", false, 5, 5.0},
        {"-5.00", false, -5, -5.0},
        {"5.5", false, 5, 5.5},
        {"1e2", false, 100, 100.0},
        {"1E+2", false, 100, 100.0},
        {"15e-1", false, 1, 1.5},
        {"1.5e1", false, 15, 15.0},
        {"0.0", false, 0, 0.0},
        {"5.", false, 5, 5.0},
        {".0", false, 0, 0.0},
        {"-.5", false, 0, -0.5},
        {"1.e1", false, 10, 10.0},
        {"-0.0", false, 0, 0.0},
        {"1.0000000000000001", false, 1, 1.0}, // a fraction the nearest double rounds away
        {"4503599627369999.0", false, 4503599627369999LL, 4503599627369999.0},
        {"9223372036854775807", true, 9223372036854775807LL, 9223372036854775807.0},
        {"-9223372036854775808", true, std::numeric_limits<qint64>::min(), -9223372036854775808.0},
        {"1e18", false, 0, 9223372036854775808.0}, // past 2^52: no integer, truncation does not fit
        {"-9223372036854775808.0", false, 0, -9223372036854777856.0},
    };
    for (const Case &c : cases) {
        const QJsonValue v = doz::test::val(c.text);
        EXPECT_EQ(json::isInt(v), c.isInt) << c.text;
        EXPECT_EQ(json::_int(v), c.truncated) << c.text;
        EXPECT_EQ(json::number(v), c.number) << c.text;
    }
    // Only number tokens change: texts, keys and escaped quotes keep what was written.
    const auto o = json::parse(R"({"a\"5.0":"5.0 \\","5.0":[1.0,"\"",2e0],"e":-0e5})");
    ASSERT_TRUE(o);
    const QJsonObject m = o->toObject();
    // QJsonObject returns its keys sorted, hence the change from the order in the text. The key
    // a"5.0 shows that an escaped quote does not end a text, so the 5.0 after it is no number
    // token.
    EXPECT_EQ(m.keys(), (QStringList{"5.0", "a\"5.0", "e"}));
    EXPECT_EQ(m["a\"5.0"].toString(), "5.0 \\");
    const QJsonArray list = m["5.0"].toArray();
    ASSERT_EQ(list.size(), 3);
    EXPECT_FALSE(json::isInt(list[0]));
    EXPECT_EQ(list[1].toString(), "\"");
    EXPECT_EQ(json::number(list[2]), 2.0);
    EXPECT_FALSE(json::isInt(m["e"]));
    // Wherever the number sits in a longer text.
    for (const char *token : {"5.0", "5e0", "5.", ".0"}) {
        // The spaces move the token through offsets 1 to 40 and the x run varies what follows, so
        // a result that depended on position or length would fail at some step.
        for (int pad = 0; pad < 40; ++pad) {
            const QByteArray text = QByteArray(pad, ' ') + "[" + token + ",\"" + QByteArray(pad, 'x') + "\"]";
            const auto list = json::parse(text);
            ASSERT_TRUE(list) << text.constData();
            EXPECT_FALSE(json::isInt(list->toArray().at(0))) << text.constData();
        }
    }
    // What Qt refuses stays refused.
    for (const char *bad : {"[01.0]", "[-01.0]", "[1.0.5]", "[.]", "[-.]", "[1.0e]", "[-]", "[\"5.0]", "[1.0 2.0]"})
        EXPECT_FALSE(json::parse(bad)) << bad;
}

TEST(ChatMessage, IntegerKeysRefuseWholeFractions)
{
    // id, bot_id, date, edit_date and the sender's id all need a number written as an integer, so
    // even 5.0 throws.
    for (const char *text :
         {R"({"id":5.0,"bot_id":7})", R"({"id":5,"bot_id":7e0})", R"({"id":5,"bot_id":7,"date":1.0})",
          R"({"id":5,"bot_id":7,"edit_date":2.0})", R"({"id":5,"bot_id":7,"from":{"id":3.0}})"})
        EXPECT_THROW(ChatMessage::fromJson(obj(text)), TypeError) << text;
    // reply_to is lenient by contrast: 9.0 just gives no reply. date counts seconds, so 2 becomes
    // 2000 ms.
    const ChatMessage m = ChatMessage::fromJson(obj(R"({"id":5,"bot_id":7,"reply_to":9.0,"date":2})"));
    EXPECT_FALSE(m.reply);
    EXPECT_EQ(m.date.toMSecsSinceEpoch(), 2000);
}

} // namespace
