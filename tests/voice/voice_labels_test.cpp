// The one-line texts of voice and audio messages: chat list, pins, notifications, saved names.

#include "models/chat_message.h"
#include "voice/voice_labels.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace voice_labels_test {

// Left out, the voice is a default-built VoiceInfo; std::nullopt gives a file with no voice data
// at all, which the label cases need as a separate state. The file name is fixed, so "clip.ogg" in
// an expected label comes from here.
ChatMessage withFile(const QString &kind, const QString &text = {}, std::optional<VoiceInfo> voice = VoiceInfo{})
{
    ChatMessage message;
    message.id = 1;
    message.text = text;
    ChatFile file;
    file.kind = kind;
    file.name = QStringLiteral("clip.ogg");
    file.voice = std::move(voice);
    message.file = file;
    return message;
}

// The status defaults to "ok", so a transcript passed alone counts as ready. The quote test passes
// "pending" to get the same text in a state that must not show.
VoiceInfo lasting(qint64 ms, const QString &transcript = {}, const QString &status = QStringLiteral("ok"))
{
    VoiceInfo info;
    info.durationMs = ms;
    info.transcript.status = status;
    info.transcript.text = transcript;
    return info;
}

TEST(VoiceLabels, AVoiceMessageWithACaptionReadsTheSameFromBoth)
{
    // Both labels must prefer the caption to the transcript, trim it and turn its newline into a
    // space.
    const ChatMessage message = withFile("voice", " hẹn\nmai ", lasting(7'000, "chào bạn"));
    EXPECT_EQ(voiceShort(message), "🎤 0:07 · hẹn mai");
    EXPECT_EQ(voiceQuote(message), "🎤 0:07 · hẹn mai");
}

TEST(VoiceLabels, ShortLabels)
{
    VoiceInfo titled;
    titled.title = "Bài hát";
    titled.performer = "Ca sĩ";
    VoiceInfo untitled;
    untitled.performer = "Ca sĩ";
    ChatMessage text;
    text.text = "chào";
    ChatMessage picture = withFile("photo");
    // An audio file without a title falls back to its file name: the untitled case has a
    // performer, yet its label shows only the file name and the caption. Messages of other kinds
    // give std::nullopt, not an empty string.
    const struct {
        ChatMessage message;
        std::optional<QString> label;
    } cases[] = {
        {withFile("voice", {}, lasting(65'000)), "🎤 1:05"},
        {withFile("voice", {}, std::nullopt), "🎤 —"},
        {withFile("audio", {}, titled), "🎵 Bài hát · Ca sĩ"},
        {withFile("audio", "nghe nè", untitled), "🎵 clip.ogg · nghe nè"},
        {withFile("audio", {}, std::nullopt), "🎵 clip.ogg"},
        {text, std::nullopt},
        {picture, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(voiceShort(c.message), c.label) << c.label.value_or("none").toStdString();
}

TEST(VoiceLabels, TheQuoteCarriesAReadyTranscriptCutAtSixtyUnlessWordsAreOff)
{
    // 59 letters, a space and "bc" make 62 characters. A cut after sixty ends on the space, and
    // the expected quote has no space before the ellipsis, so the cut text must be trimmed too.
    const QString sixtyOne = QString(59, QLatin1Char('a')) + QStringLiteral(" bc");
    const struct {
        VoiceInfo voice;
        bool words;
        QString quote;
    } cases[] = {
        {lasting(7'000), true, "🎤 Tin nhắn thoại 0:07"},
        {lasting(7'000, "xin\nchào"), true, "🎤 Tin nhắn thoại 0:07 · «xin chào»"},
        {lasting(7'000, sixtyOne), true, "🎤 Tin nhắn thoại 0:07 · «" + QString(59, QLatin1Char('a')) + "…»"},
        {lasting(7'000, "xin chào"), false, "🎤 Tin nhắn thoại 0:07"},
        {lasting(7'000, "xin chào", "pending"), true, "🎤 Tin nhắn thoại 0:07"},
        {lasting(7'000, "   "), true, "🎤 Tin nhắn thoại 0:07"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(voiceQuote(withFile("voice", {}, c.voice), c.words), c.quote) << c.quote.toStdString();
    ChatMessage text;
    text.text = "chào";
    EXPECT_EQ(voiceQuote(text), std::nullopt);
}

TEST(VoiceLabels, SavedVoiceNames)
{
    // The match is exact in case and needs the .ogg ending, but outer spaces are allowed. Either
    // unit may be missing: minutes alone give 2:00, and no duration at all leaves the bare symbol.
    const struct {
        QString name;
        std::optional<QString> label;
    } cases[] = {
        {"Tin nhắn thoại 1 phút 5 giây.ogg", "🎤 1:05"},
        {" Tin nhắn thoại 12 giây.ogg ", "🎤 0:12"},
        {"Tin nhắn thoại 2 phút.ogg", "🎤 2:00"},
        {"Tin nhắn thoại.ogg", "🎤"},
        {"tin nhắn thoại.ogg", std::nullopt},
        {"Tin nhắn thoại 5 giây.mp3", std::nullopt},
        {"báo cáo.pdf", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(voiceFromSavedName(c.name), c.label) << c.name.toStdString();
}

} // namespace voice_labels_test
} // namespace doz::test
