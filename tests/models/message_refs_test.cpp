/*
 * Covers the smaller parts that hang on a message: replies, forwards, call lines and choice cards.
 * Replies are mostly read through a whole ChatMessage, since reply and reply_to compete there and
 * the file takes its botId from it. The other parts are parsed on their own and give no value,
 * rather than throwing, when their shape is unusable.
 */
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/json_fixture.h"

#include <QJsonArray>

using namespace doz;
using doz::test::obj;
using doz::test::val;

namespace {

// Goes through the full message parser, so the map needs a valid id and bot_id or this throws.
std::optional<ReplyRef> replyOf(const char *messageMap)
{
    return ChatMessage::fromJson(obj(messageMap)).reply;
}

TEST(ReplyRef, InvalidReplyValuesGiveNoneEvenWithReplyTo)
{
    // An unusable reply does not hand over to reply_to, and an id of 0 is no valid target in
    // either key.
    EXPECT_FALSE(replyOf(R"({"id":1,"bot_id":2,"reply":{"id":0},"reply_to":9})"));
    EXPECT_FALSE(replyOf(R"({"id":1,"bot_id":2,"reply":"x","reply_to":9})"));
    EXPECT_FALSE(replyOf(R"({"id":1,"bot_id":2,"reply_to":0})"));
    EXPECT_FALSE(replyOf(R"({"id":1,"bot_id":2,"reply_to":"9"})"));
}

TEST(ReplyRef, DeletedAndHiddenCarryOnlyTheirId)
{
    const auto d = replyOf(R"({"id":1,"bot_id":2,"reply":{"id":4,"deleted":true,"text":"hi"}})");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->deleted);
    EXPECT_EQ(d->text, "");
    // The whole object is compared, so any further key, such as the text given above, would fail
    // here.
    EXPECT_EQ(d->toJson(), obj(R"({"id":4,"deleted":true})"));
    const auto h = replyOf(R"({"id":1,"bot_id":2,"reply":{"id":4,"hidden":true,"sender":"bot"}})");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->hidden);
    EXPECT_FALSE(h->fromBot);
    EXPECT_EQ(h->toJson(), obj(R"({"id":4,"hidden":true})"));
}

TEST(ReplyRef, ReducedFileKeepsVoiceDurationOnlyForVoiceAndAudio)
{
    const auto voice = replyOf(
        R"({"id":1,"bot_id":2,"reply":{"id":4,"file":{"id":"f","kind":"voice","duration_ms":1200}}})");
    ASSERT_TRUE(voice && voice->file && voice->file->voice);
    EXPECT_EQ(voice->file->voice->durationMs, 1200);
    EXPECT_TRUE(voice->file->voice->waveform.isEmpty());
    // The reply's map has no bot_id; the value comes from the message around it.
    EXPECT_EQ(voice->file->botId, 2);
    EXPECT_EQ(voice->toJson()["file"].toObject()["duration_ms"].toInteger(), 1200);

    const auto doc = replyOf(
        R"({"id":1,"bot_id":2,"reply":{"id":4,"file":{"id":"f","kind":"document","duration_ms":1200}}})");
    ASSERT_TRUE(doc && doc->file);
    EXPECT_FALSE(doc->file->voice);

    // A file without an id is dropped by itself and the rest of the reply stays.
    const auto noId = replyOf(R"({"id":1,"bot_id":2,"reply":{"id":4,"text":"t","file":{"kind":"photo"}}})");
    ASSERT_TRUE(noId);
    EXPECT_FALSE(noId->file);
    EXPECT_EQ(noId->text, "t");
}

TEST(ReplyRef, FromMessageKeepsTwoHundredCodePoints)
{
    // The text has 250 code points but 251 UTF-16 units. Cutting to 200 code points leaves 201
    // units; a cut at 200 units would leave only 199 code points.
    QString text(249, QLatin1Char('a'));
    text.prepend(QStringLiteral("😀")); // one code point, two UTF-16 units
    ChatMessage m{.id = 3, .botId = 2, .fromBot = true, .text = text, .album = QStringLiteral("al")};
    m.file = ChatFile{.id = "f"};
    const ReplyRef r = ReplyRef::fromMessage(m, QStringLiteral("Bo"));
    EXPECT_EQ(json::codePoints(r.text), 200);
    EXPECT_TRUE(r.text.startsWith(QStringLiteral("😀")));
    EXPECT_EQ(r.file, m.file);
    EXPECT_TRUE(r.album && r.fromBot);
    EXPECT_EQ(r.name, "Bo");
}

TEST(ForwardFrom, DateAndIdRules)
{
    EXPECT_FALSE(ForwardFrom::tryParse(val("[]")));
    // Zero, text and out-of-range dates all count as no date, while the rest of the forward stays.
    // A usable date is in seconds and keeps its fraction, so 1.5 gives 1500 ms.
    EXPECT_FALSE(ForwardFrom::tryParse(val(R"({"date":0})"))->date);
    EXPECT_FALSE(ForwardFrom::tryParse(val(R"({"date":"2024"})"))->date);
    EXPECT_FALSE(ForwardFrom::tryParse(val(R"({"date":1e300})"))->date); // out of range, no overflow
    EXPECT_EQ(ForwardFrom::tryParse(val(R"({"date":1.5})"))->date->toMSecsSinceEpoch(), 1500);
    EXPECT_EQ(ForwardFrom::tryParse(val(R"({"id":7.9})"))->id, 7);
}

TEST(ForwardFrom, DeletedSourceShowsTheDeletedAccountName)
{
    // The name of a deleted account is a translated text, so the language has to be set before
    // shownName is called.
    setAppLanguage("vi");
    EXPECT_EQ(ForwardFrom::tryParse(val(R"({"name":"A","deleted":true})"))->shownName(),
              QStringLiteral("Tài khoản đã xoá"));
    EXPECT_EQ(ForwardFrom::tryParse(val(R"({"name":"A"})"))->shownName(), "A");
}

TEST(CallLine, ParsesOnlyWithATextId)
{
    const auto c = CallLine::tryParse(val(R"({"id":"c1"})"));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->incoming || c->video);
    // A call with no stated outcome reads as failed.
    EXPECT_EQ(c->outcome, "failed");
    EXPECT_EQ(c->duration, 0);
    EXPECT_FALSE(CallLine::tryParse(val(R"({"id":5})")));
    EXPECT_EQ(CallLine::tryParse(val(R"({"id":"c","duration":1e300})"))->duration, 0);
}

TEST(ChoiceInfo, CardRules)
{
    const char *two = R"([{"data":"a","label":"A"},{"data":"b","label":"B"}])";
    // rest is spliced in right after the options, so it must be empty or start with a comma.
    const auto card = [&](const char *rest) {
        return ChoiceInfo::fromJson(val((QByteArray(R"({"v":1,"options":)") + two + rest + "}").constData()));
    };
    // Scores must add up to 100 and each be in range: 50 and 49 make 99, while 101 and -1 make 100
    // but are still refused. picked is an index from 0, so 2 is past two options; the card then
    // falls back to scored if its scores are valid, otherwise to off. A pending card drops its
    // scores.
    struct Case {
        const char *rest;
        const char *state;
        std::optional<QList<int>> scores;
        std::optional<int> picked;
    } cases[] = {
        {R"(,"state":"scored","scores":[50,50])", "scored", QList<int>{50, 50}, std::nullopt},
        {R"(,"state":"scored","scores":[50,49])", "off", std::nullopt, std::nullopt},
        {R"(,"state":"scored","scores":[101,-1])", "off", std::nullopt, std::nullopt},
        {R"(,"state":"picked","picked":2,"scores":[50,50])", "scored", QList<int>{50, 50}, std::nullopt},
        {R"(,"state":"picked","picked":2)", "off", std::nullopt, std::nullopt},
        {R"(,"state":"picked","picked":1)", "picked", std::nullopt, 1},
        {R"(,"state":"pending","scores":[50,50])", "pending", std::nullopt, std::nullopt},
        {R"(,"state":"chosen")", "off", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto info = card(c.rest);
        ASSERT_TRUE(info) << c.rest;
        EXPECT_EQ(info->state, c.state) << c.rest;
        EXPECT_EQ(info->scores, c.scores) << c.rest;
        EXPECT_EQ(info->picked, c.picked) << c.rest;
        // Writing the corrected card and reading it again must change nothing more.
        EXPECT_EQ(ChoiceInfo::fromJson(info->toJson()), info) << c.rest;
    }
    EXPECT_EQ(card("")->source, "RIVude");
    EXPECT_EQ(card(R"(,"source":"")")->source, "RIVude");
    EXPECT_EQ(card(R"(,"recommended":1)")->recommended, 1);
    EXPECT_FALSE(card(R"(,"recommended":2)")->recommended);

    // One bad option refuses the whole card, unlike message buttons, where only the bad entry
    // goes. A card also needs at least two options, and nine are too many.
    EXPECT_FALSE(ChoiceInfo::fromJson(val(R"({"v":1,"options":[{"data":"a","label":"A"}]})")));
    EXPECT_FALSE(ChoiceInfo::fromJson(val(R"({"v":1,"options":[{"data":"a","label":"A"},{"data":"b","label":2}]})")));
    EXPECT_FALSE(ChoiceInfo::fromJson(val((QByteArray(R"({"v":2,"options":)") + two + "}").constData())));
    QJsonArray nine;
    for (int i = 0; i < 9; ++i)
        nine.append(QJsonObject{{"data", "d"}, {"label", "l"}});
    EXPECT_FALSE(ChoiceInfo::fromJson(QJsonObject{{"v", 1}, {"options", nine}}));
}

} // namespace
