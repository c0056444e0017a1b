/*
 * Checks the helpers that turn chat content into short display strings: markup removal, trimming,
 * the start command, voice lengths and reply quotes. Most tests walk a table of inputs and
 * expected results. No fixture is shared, but the app language is state of the whole program, so
 * it has to be set before Vietnamese labels are compared.
 */
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/json_fixture.h"
#include "models/plain_text.h"
#include "models/reply.h"

using namespace doz;

namespace {

TEST(PlainText, Markup)
{
    // Rows often come in near pairs that mark the edge of a rule. Three leading spaces still make
    // a heading and four do not; a link is unwrapped for lower-case http and https but left whole
    // for ftp or HTTPS.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"# Title\nsome **bold** word", "Title\nsome bold word"},
        {"####### seven", "####### seven"},
        {"#nospace", "#nospace"},
        {"    # four spaces", "    # four spaces"},
        {"   ## three spaces", "three spaces"},
        {"a\n```js\ncode  \n\n```\nb", "a\ncode\nb"},
        {"```\nonly code\n", "only code"},
        {"```word```", "``word``"},
        {"**bold** `code` plain", "bold code plain"},
        {"`**kept**`", "**kept**"},
        {"[label](https://x.test/a_(b)) and [l2](http://y)", "label and l2"},
        {"[label](ftp://x)", "[label](ftp://x)"},
        {"[label](HTTPS://x)", "[label](HTTPS://x)"},
        {"[**bold label**](https://x)", "bold label"},
        {"end\n```\ntail", "end\ntail"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plainText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // When the fenced block holds only spaces, the preview is the source text itself, fences
    // included, not an empty string.
    const QString blank = QStringLiteral("```\n   \n```");
    EXPECT_EQ(previewText(blank), blank);
    // The space after the bold word survives, so a preview is not trimmed at its end.
    EXPECT_EQ(previewText(QStringLiteral("**a** ")), QStringLiteral("a "));
}

TEST(PlainText, Trimming)
{
    // The byte order mark and the ideographic space count as white space; the space between the
    // words stays.
    EXPECT_EQ(trimSpace(QStringLiteral("\uFEFF a b\u3000")), QStringLiteral("a b"));
    EXPECT_EQ(trimEnd(QStringLiteral(" a \u2028\u00A0")), QStringLiteral(" a"));
    EXPECT_EQ(trimSpace(QStringLiteral("\u200B")), QStringLiteral("\u200B")); // zero width space is not white space
}

TEST(StartCommand, Matching)
{
    struct Case {
        const char *text;
        // No username and an empty one both accept a command addressed to any bot. A known
        // username must match the part after the @, ignoring case.
        std::optional<QString> username;
        bool start;
    } cases[] = {
        {"/start", std::nullopt, true},
        {"  /START  ", std::nullopt, true},
        {"/start payload", std::nullopt, true},
        {"/started", std::nullopt, false},
        {"/start@MyBot", QStringLiteral("other"), false},
        {"/start@MyBot", QStringLiteral("mybot"), true},
        {"/start@MyBot", std::nullopt, true},
        {"/start@MyBot", QStringLiteral(""), true},
        {"/\u017Ftart", std::nullopt, false}, // long s is not an s
        {"x /start", std::nullopt, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isStartCommand(QString::fromUtf8(c.text), c.username), c.start) << c.text;

    ChatMessage m{.id = 1, .botId = 2, .text = "/start"};
    EXPECT_TRUE(isStartMark(m, false, std::nullopt));
    EXPECT_FALSE(isStartMark(m, true, std::nullopt));
    // The flag is back to false in the next check, so the album id alone rules the mark out.
    m.album = QStringLiteral("a");
    EXPECT_FALSE(isStartMark(m, false, std::nullopt));
}

TEST(VoiceDuration, ClockForm)
{
    // Fractions of a second are cut, not rounded: 59'999 ms is 0:59. Hours appear from 3'600'000
    // ms on, and minutes are then padded: 3'725'000 ms is 3725 s, or 1 h 2 min 5 s.
    struct Case {
        std::optional<qint64> ms;
        const char *text;
    } cases[] = {{0, "0:00"},
                 {59'999, "0:59"},
                 {61'000, "1:01"},
                 {600'000, "10:00"},
                 {3'599'999, "59:59"},
                 {3'600'000, "1:00:00"},
                 {3'725'000, "1:02:05"},
                 {-1, "—"},
                 {std::nullopt, "—"},
                 {std::numeric_limits<qint64>::max(), "2562047788015:12:55"}};
    for (const Case &c : cases)
        EXPECT_EQ(formatVoiceDuration(c.ms), QString::fromUtf8(c.text));
}

TEST(Reply, CanReplyTo)
{
    // The baseline that can be replied to; each later check breaks one condition of it.
    const ChatMessage stored{.id = 5, .botId = 2};
    EXPECT_TRUE(canReplyTo(stored, false));
    EXPECT_FALSE(canReplyTo(stored, true));
    EXPECT_FALSE(canReplyTo(ChatMessage{.id = 0, .botId = 2}, false));
    EXPECT_FALSE(canReplyTo(ChatMessage{.id = 5, .botId = 2, .kindHint = "receipt"}, false));
    EXPECT_FALSE(canReplyTo(ChatMessage{.id = 5, .botId = 2, .pending = true}, false));
}

TEST(Reply, AuthorAndPreview)
{
    setAppLanguage("vi");
    ReplyRef r{.id = 1, .fromBot = true, .name = "Member"};
    // The stored name is used only when the last argument is true; otherwise the chat title stands
    // in.
    EXPECT_EQ(replyAuthor(r, "Chat", true), "Member");
    EXPECT_EQ(replyAuthor(r, "Chat", false), "Chat");
    r.fromBot = false;
    EXPECT_EQ(replyAuthor(r, "Chat", false), QStringLiteral("chính mình"));

    // The parameter type lets each case pass a bare braced list that names only the fields it
    // needs.
    const auto preview = [](ReplyRef ref) { return replyPreview(ref); };
    EXPECT_EQ(preview({.id = 1, .text = "a\n**b**"}), "a b");
    // The line break leaves no visible text, so the label of the file takes over.
    EXPECT_EQ(preview({.id = 1, .text = "\n", .file = ChatFile{.id = "f", .kind = "photo"}}), QStringLiteral("Ảnh"));
    EXPECT_EQ(
        preview({.id = 1, .file = ChatFile{.id = "f", .kind = "voice", .voice = VoiceInfo{.durationMs = 65'000}}}),
        QStringLiteral("Tin thoại · 1:05"));
    EXPECT_EQ(preview({.id = 1, .file = ChatFile{.id = "f", .kind = "voice"}}), QStringLiteral("Tin thoại · —"));
    EXPECT_EQ(preview({.id = 1, .file = ChatFile{.id = "f", .kind = "audio", .name = "song.mp3"}}),
              QStringLiteral("Tệp · song.mp3"));
    // A document whose name ends in .mp4 is labelled as a video, and its name is not shown.
    EXPECT_EQ(preview({.id = 1, .file = ChatFile{.id = "f", .kind = "document", .name = "a.mp4"}}), "Video");
    EXPECT_EQ(preview({.id = 1, .album = true}), "Album");
    EXPECT_EQ(preview({.id = 1, .planCard = true}), QStringLiteral("Kế hoạch"));
    EXPECT_EQ(preview({.id = 1}), "");
}

} // namespace
