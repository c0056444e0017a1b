// Token counts in a few characters, in both languages.

#include "l10n/l10n.h"
#include "plans/token_format.h"

#include <gtest/gtest.h>

namespace doz::test {

// The unit is chosen after rounding: 999,500 rounds up to 1000 thousand and so reads 1.00M, while
// 999,499 rounds down and stays 999K. Past the billions the number grows instead of the unit, as
// 2500B shows.
TEST(TokenText, ThreeSignificantDigitsInTheUnitTheRoundedCountReaches)
{
    const struct {
        qint64 count;
        const char *vi;
        const char *en;
    } cases[] = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1000, "1,00 nghìn", "1.00K"},
        {12'345, "12,3 nghìn", "12.3K"},
        {123'456, "123 nghìn", "123K"},
        {999'500, "1,00 triệu", "1.00M"},
        {999'499, "999 nghìn", "999K"},
        {2'500'000'000'000, "2500 tỷ", "2500B"},
    };
    for (const auto &c : cases) {
        setAppLanguage(QStringLiteral("vi"));
        EXPECT_EQ(tokenText(c.count), QString::fromUtf8(c.vi)) << c.count;
        setAppLanguage(QStringLiteral("en"));
        EXPECT_EQ(tokenText(c.count), QString::fromUtf8(c.en)) << c.count;
    }
    // The language outlives this test, so Vietnamese is put back for the tests after it.
    setAppLanguage(QStringLiteral("vi"));
}

} // namespace doz::test
