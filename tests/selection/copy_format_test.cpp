/*
 * Checks the text that copying chat messages produces. copyMessagesText joins several messages
 * into blocks with a name and time header, while _messageText gives the body of one message and
 * depends on whether it is copied alone. The helpers build messages with fixed local times, so the
 * expected strings hold in any time zone.
 */
#include "selection/copy_format.h"
#include "support/print_qstring.h"

#include <gtest/gtest.h>

using namespace doz;

namespace {

ChatMessage at(qint64 id, int hour, int minute, const QString &text = {})
{
    ChatMessage m;
    m.id = id;
    m.text = text;
    m.date = QDateTime(QDate(2026, 3, 3), QTime(hour, minute), Qt::LocalTime);
    return m;
}

ChatFile file(const QString &kind, const QString &name = QStringLiteral("tệp"))
{
    ChatFile f;
    f.kind = kind;
    f.name = name;
    return f;
}

ChatMessage voice(qint64 id, const QString &transcript, const QString &status = QStringLiteral("ok"))
{
    ChatMessage m = at(id, 9, 0);
    ChatFile f = file(QStringLiteral("voice"));
    VoiceInfo info;
    // 7'000 ms is what the expected labels show as 0:07.
    info.durationMs = 7'000;
    info.transcript.status = status;
    info.transcript.text = transcript;
    f.voice = info;
    m.file = f;
    return m;
}

} // namespace

TEST(CopyFormatTest, SeveralMessagesAreBlocksOldestFirstWithNameAndLocalTime)
{
    ChatMessage own = at(10, 9, 5, QStringLiteral("Chào"));
    ChatMessage picture = at(11, 9, 6);
    picture.fromBot = true;
    picture.file = file(QStringLiteral("photo"));
    const auto name = [](const ChatMessage &m) { return m.fromBot ? QStringLiteral("B") : QStringLiteral("A"); };
    // The picture is passed first but comes out last, so the order follows the messages and not
    // the list. A blank line parts the blocks, and a photo without a caption is written as its
    // label.
    EXPECT_EQ(copyMessagesText({picture, own}, name), "A, [03/03/2026 09:05]\nChào\n\nB, [03/03/2026 09:06]\n[Ảnh]");
}

TEST(CopyFormatTest, EachKindOfMessageAsText)
{
    ChatMessage captioned = at(1, 8, 0, QStringLiteral("Biển chiều"));
    captioned.file = file(QStringLiteral("photo"));
    ChatMessage document = at(2, 8, 0);
    document.file = file(QStringLiteral("document"), QStringLiteral("report.pdf"));
    ChatMessage video = at(3, 8, 0);
    video.file = file(QStringLiteral("video"), QStringLiteral("clip.mp4"));
    ChatMessage noVoiceInfo = at(4, 8, 0);
    // With the kind set but no VoiceInfo there is no duration, and the label shows a dash instead.
    noVoiceInfo.file = file(QStringLiteral("voice"));
    struct Case {
        ChatMessage message;
        bool alone;
        QString text;
    };
    // The flag says whether the message is copied alone. A voice message alone gives just its
    // trimmed transcript, and among others the label comes first. The transcript counts only with
    // status "ok": the "pending" case has text too, yet only the label is copied. A caption takes
    // the place of the photo label.
    const Case cases[] = {
        {voice(5, QStringLiteral("  ok  ")), true, "ok"},
        {voice(5, QStringLiteral("ok")), false, "[Tin thoại 0:07] ok"},
        {voice(5, QString(), QStringLiteral("off")), true, "[Tin thoại 0:07]"},
        {voice(5, QStringLiteral("ok"), QStringLiteral("pending")), false, "[Tin thoại 0:07]"},
        {noVoiceInfo, true, "[Tin thoại —]"},
        {captioned, true, "Biển chiều"},
        {document, false, "[Tệp: report.pdf]"},
        {video, false, "[Video]"},
        {at(6, 8, 0, QStringLiteral("chữ")), true, "chữ"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_messageText(c.message, c.alone), c.text) << c.message.id << " " << c.text.toStdString();
    // One message alone goes through the same text, with no header.
    EXPECT_EQ(copyMessagesText({voice(5, QStringLiteral("ok"))}, {}), "ok");
}
