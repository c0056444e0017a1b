// The password length after canonical composition: the hand-picked cases, and every code point
// against ICU's normaliser called on its own.

#include "share/share_password.h"

#include <QString>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <gtest/gtest.h>

namespace doz::test {
namespace share_password_test {

// Checks sharePasswordLength in two ways: against a table of strings with known counts, and
// against ICU's NFC for each code point from U+0001 to U+10FFFF, alone and after an "a". Both
// tests build their strings from code points here, so lone surrogates and unusual mark orders can
// be written down exactly. The ICU side normalises the same UTF-16 and counts code points, not
// units, which makes the two numbers directly comparable.
QString points(std::initializer_list<char32_t> cs)
{
    QString s;
    for (char32_t c : cs) {
        // Above U+FFFF a code point takes two UTF-16 units: 0x1F600 becomes 0xD83D 0xDE00.
        if (c > 0xFFFF) {
            s.append(QChar(QChar::highSurrogate(c)));
            s.append(QChar(QChar::lowSurrogate(c)));
        } else {
            // A value from 0xD800 to 0xDFFF also lands here and stays a lone surrogate, which the
            // malformed cases need.
            s.append(QChar(char16_t(c)));
        }
    }
    return s;
}

TEST(SharePasswordTest, CasesCountAfterComposition)
{
    // Some counts need the NFC rules: U+0958 decomposes and is excluded from recomposition, so it
    // counts 2 and 300 of them count 600. In a, U+0305, U+0301 the first mark has no composed form
    // with a and blocks the second, which has the same class, so 3 remain.
    const struct {
        const char *name;
        QString password;
        int length;
    } cases[] = {
        {"empty", QString(), 0},
        {"ascii", QStringLiteral("abcd"), 4},
        {"e + acute", points({'e', 0x301}), 1},
        {"precomposed e acute", points({0xE9}), 1},
        {"four composed pairs", points({'e', 0x301, 'e', 0x301, 'e', 0x301, 'e', 0x301}), 4},
        {"angstrom sign", points({0x212B}), 1},
        {"excluded devanagari qa", points({0x958}), 2},
        {"non-starter decomposition", points({0x344}), 2},
        {"a dot below circumflex", points({'a', 0x323, 0x302}), 1},
        {"a circumflex dot below", points({'a', 0x302, 0x323}), 1},
        {"a two diaereses", points({'a', 0x308, 0x308}), 2},
        {"blocked by equal class", points({'a', 0x305, 0x301}), 3},
        {"hangul jamo", points({0x1100, 0x1161, 0x11A8}), 1},
        {"hangul syllable + trailing", points({0xAC00, 0x11A8}), 1},
        {"outside the BMP", points({0x1F600}), 1},
        {"64 outside the BMP", QString(points({0x1F600})).repeated(64), 64},
        {"lone surrogate", points({0xD800}), 1},
        {"lone surrogate then a", points({0xDC00, 'a'}), 2},
        {"chained greek", points({0x1F80}), 1},
        {"vietnamese typed apart", points({'V', 'i', 0x1EC7, 't', ' ', 'N', 'a', 'm'}), 8},
        {"vietnamese decomposed", points({'e', 0x323, 0x302}), 1},
        {"longer than the inline buffer", QString(points({0x958})).repeated(300), 600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sharePasswordLength(c.password), c.length) << c.name;
}

// ICU's count of code points after NFC.
int icuLength(const QString &s)
{
    // ICU calls do nothing once status holds a failure, so the single check after normalising
    // covers both calls.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    UChar out[64];
    // The longest input is 3 units, an "a" and a surrogate pair; a result over 64 units would set
    // a failure status.
    const int32_t n = unorm2_normalize(nfc, reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()), out, 64,
                                       &status);
    // No string has a length of -1, so an ICU failure surfaces as a disagreement.
    if (U_FAILURE(status))
        return -1;
    return u_countChar32(out, n);
}

TEST(SharePasswordTest, EveryCodePointAloneAndAfterAAgreesWithIcu)
{
    int disagreements = 0;
    for (char32_t c = 1; c < 0x110000; ++c) {
        for (const QString &s : {points({c}), points({'a', c})}) {
            const int ours = sharePasswordLength(s);
            const int icu = icuLength(s);
            // The counter rises only on a mismatch; the first 10 are printed and the rest only
            // counted. The test for a leading "a" is needed because a lone code point above U+FFFF
            // also has size 2.
            if (ours != icu && ++disagreements <= 10)
                ADD_FAILURE() << "U+" << std::hex << unsigned(c) << (s.size() > 1 && s[0] == 'a' ? " after a" : "")
                              << ": " << std::dec << ours << " vs ICU " << icu;
        }
    }
    EXPECT_EQ(disagreements, 0);
}

} // namespace share_password_test
} // namespace doz::test
