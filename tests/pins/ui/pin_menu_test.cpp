// The pin entries of a bubble's menu and the quote of a message in the pin views.
#include "models/chat_message.h"
#include "messages/ui/bubble_menu.h"
#include "pins/ui/pin_menu.h"

#include <gtest/gtest.h>

namespace doz {
namespace {

TEST(PinMenu, EntriesFollowThePinAndTheRememberState)
{
    struct Case {
        bool pinned;
        std::optional<bool> remembered;
        QStringList keys;
        std::optional<bool> checked; // of the remember entry
    };
    // The remember state counts only for a pinned message: with pinned false, a value of true
    // changes nothing. For a pinned message an empty state drops the second entry, while false
    // keeps it and shows it unchecked.
    const Case cases[] = {
        {false, std::nullopt, {"bubble-pin"}, std::nullopt},
        {false, true, {"bubble-pin"}, std::nullopt},
        {true, std::nullopt, {"bubble-unpin"}, std::nullopt}, // a group: no remember option
        {true, true, {"bubble-unpin", "bubble-remember"}, true},
        {true, false, {"bubble-unpin", "bubble-remember"}, false},
    };
    for (const Case &c : cases) {
        const QList<BubbleMenuEntry> entries = pinMenuItems(c.pinned, c.remembered);
        QStringList keys;
        for (const BubbleMenuEntry &e : entries)
            keys << e.key();
        EXPECT_EQ(keys, c.keys) << c.pinned;
        // With a single entry, last() is the pin or unpin entry, which must carry no check state
        // at all.
        EXPECT_EQ(entries.last().checked, c.checked) << c.pinned;
    }
    EXPECT_EQ(pinMenuItems(true, true).last().text, "Bot luôn nhớ");
}

ChatMessage withFile(const QString &kind, const QString &text, const QString &name = "a.bin", const QString &mime = {})
{
    ChatMessage m;
    m.id = 1;
    m.text = text;
    ChatFile file;
    file.kind = kind;
    file.name = name;
    file.mime = mime;
    m.file = file;
    return m;
}

TEST(PinMenu, QuotesNameTheFileKindAndFallBackToTheFileName)
{
    ChatMessage text;
    text.text = "  chào  ";
    EXPECT_EQ(pinQuote(text, PinVoiceLabels::plain()), "  chào  ") << "a text is quoted unchanged";
    EXPECT_EQ(pinQuote(withFile("photo", "biển đẹp"), PinVoiceLabels::plain()), "[Ảnh] biển đẹp");
    EXPECT_EQ(pinQuote(withFile("photo", "", "bien.jpg"), PinVoiceLabels::plain()), "[Ảnh] bien.jpg");
    // Only an empty caption falls back to the file name. The single space here is a caption, so
    // the name is not used, and trimming leaves the bare label.
    EXPECT_EQ(pinQuote(withFile("video", " ", "clip.mp4", "video/mp4"), PinVoiceLabels::plain()), "[Video]");
    // The mime type outweighs the kind: a document of type video/mp4 is labelled as a video, while
    // the PDF below keeps the general file label.
    EXPECT_EQ(pinQuote(withFile("document", "", "clip.mp4", "video/mp4"), PinVoiceLabels::plain()), "[Video] clip.mp4");
    EXPECT_EQ(pinQuote(withFile("document", "", "hoa-don.pdf", "application/pdf"), PinVoiceLabels::plain()),
              "[Tệp] hoa-don.pdf");

    // A voice or audio file takes the voice messages' quote.
    struct VoiceQuotes : PinVoiceLabels {
        // An empty result hands the message back to the ordinary quote, which is why the photo
        // below still gets its own label with this object in use.
        std::optional<QString> voiceQuote(const ChatMessage &m) const override
        {
            if (m.file && m.file->isVoice())
                return QStringLiteral("🎤 Tin nhắn thoại 0:05");
            return std::nullopt;
        }
    } voice;
    EXPECT_EQ(pinQuote(withFile("voice", ""), voice), "🎤 Tin nhắn thoại 0:05");
    EXPECT_EQ(pinQuote(withFile("photo", "x"), voice), "[Ảnh] x");
}

} // namespace
} // namespace doz
