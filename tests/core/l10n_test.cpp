/*
 * Checks how a source text becomes the text on screen. In Vietnamese the key itself is shown
 * without its marker, in English it is looked up in a table, and trf then fills the placeholders.
 * The language is shared by the whole process, so the tests set it through a scope object that
 * puts the old one back.
 */
#include "l10n/l10n.h"
#include "support/test_helpers.h"

using namespace doz;

namespace {

// The old language is read in the initialiser list, before the body sets the new one. Where a test
// uses two languages, the first scope closes in an inner block before the second opens.
struct LanguageScope {
    explicit LanguageScope(const QString &lang) : previous(appLanguage()) { setAppLanguage(lang); }
    ~LanguageScope() { setAppLanguage(previous); }
    QString previous;
};

TEST(Translation, VietnameseShowsTheSourceCutAtTheFirstMarker)
{
    LanguageScope vi("vi");
    EXPECT_EQ(doz::tr("Xong|trạng thái"), QStringLiteral("Xong"));
    EXPECT_EQ(doz::tr("Tin nhắn"), QStringLiteral("Tin nhắn"));
    EXPECT_EQ(doz::tr("a|b|c"), QStringLiteral("a"));
}

TEST(Translation, EnglishLooksUpExactKeysAndLeavesMissingOnesAlone)
{
    LanguageScope en("en");
    EXPECT_EQ(doz::tr("Xong|trạng thái"), QStringLiteral("Done"));
    EXPECT_EQ(doz::tr("Xong"), QStringLiteral("Done"));
    EXPECT_EQ(doz::tr("Một câu chưa có trong bảng"), QStringLiteral("Một câu chưa có trong bảng"));
    // A key that is missing in English comes back whole, marker included; only Vietnamese cuts it.
    EXPECT_EQ(doz::tr("xong|trạng thái"), QStringLiteral("xong|trạng thái")); // case is part of the key
}

TEST(Translation, FirstSectionThatHoldsAKeyWins)
{
    static const l10n::Row first[] = {{u"Bỏ chọn", u"Clear pick"}};
    static const l10n::Row second[] = {{u"Bỏ chọn", u"Deselect"}, {u"Âm thanh", u"Sound"}};
    static const l10n::Section sections[] = {{"first", first}, {"second", second}};
    l10n::EnglishTable table(sections);
    EXPECT_EQ(table.lookup(QStringLiteral("Bỏ chọn")), QStringLiteral("Clear pick"));
    EXPECT_EQ(table.lookup(QStringLiteral("Âm thanh")), QStringLiteral("Sound"));
    // Null, not merely empty, tells a missing key from a row with an empty translation.
    EXPECT_TRUE(table.lookup(QStringLiteral("absent")).isNull());
    // Three rows hold two different keys, and the repeated one counts once.
    EXPECT_EQ(table.size(), 2);
}

TEST(Translation, TrfTranslatesFirstThenFillsInOrder)
{
    {
        LanguageScope en("en");
        EXPECT_EQ(trf("{n} tin chưa đọc · lên đầu", {{"n", 3}}), QStringLiteral("3 unread · jump up"));
        // The English text may use a placeholder fewer times than its key.
        EXPECT_EQ(trf("{bot} vẫn nhớ nội dung đã trao đổi trong phiên làm việc của {bot}.", {{"bot", "Mai"}}),
                  QStringLiteral("Mai still remembers the conversation in its own session."));
    }
    LanguageScope vi("vi");
    // Values go in one after the other over the whole text: {a} gives "{b} và {b}", then {b} gives
    // "2 và 2".
    EXPECT_EQ(trf("{a} và {b}", {{"a", "{b}"}, {"b", 2}}), QStringLiteral("2 và 2"));
    EXPECT_EQ(trf("{a} và {c}", {{"a", 1}}), QStringLiteral("1 và {c}"));
    // The marker is cut before filling, so "|one" never reaches the result.
    EXPECT_EQ(trf("{bytes} · {n} tin|one", {{"bytes", "2 MB"}, {"n", 1}}), QStringLiteral("2 MB · 1 tin"));
}

TEST(Translation, LanguageForLocale)
{
    // Letter case and a region suffix do not matter for "vi"; the other codes here, the empty one
    // included, fall back to English.
    const QList<std::pair<QString, QString>> cases = {{"vi", "vi"}, {"VI", "vi"}, {"vi_VN", "vi"},
                                                      {"en", "en"}, {"fr", "en"}, {"", "en"}};
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(languageForLocale(code), expected) << code.toStdString();
}

TEST(Translation, LegalPagesFollowTheLanguage)
{
    {
        LanguageScope en("en");
        EXPECT_TRUE(privacyUrl().endsWith("/privacy?lang=en")) << privacyUrl().toStdString();
        EXPECT_TRUE(termsUrl().endsWith("/terms?lang=en"));
    }
    LanguageScope vi("vi");
    EXPECT_TRUE(privacyUrl().endsWith("/privacy"));
    EXPECT_TRUE(privacyUrl().startsWith("https://"));
    EXPECT_TRUE(termsUrl().endsWith("/terms"));
}

} // namespace
