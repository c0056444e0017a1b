/*
 * Counts a password's code points after composing it to NFC with ICU, falling back to the code
 * points as typed when ICU reports a failure. For "e" followed by U+0301 the two typed units
 * compose to U+00E9 and count as 1.
 */
#include "share/share_password.h"

#include <QVarLengthArray>

#include <algorithm>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace doz {

namespace {

int codePoints(const UChar *text, int32_t length)
{
    return int(u_countChar32(text, length));
}

} // namespace

int sharePasswordLength(const QString &password)
{
    const auto *typed = reinterpret_cast<const UChar *>(password.utf16());
    const auto length = int32_t(password.size());
    if (std::all_of(password.cbegin(), password.cend(), [](QChar c) { return c.unicode() < 0x80; }))
        return int(length); // ASCII is already composed

    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        return codePoints(typed, length);
    // NFC grows a text by at most three times; the second call is only for a longer answer.
    QVarLengthArray<UChar, 128> composed(qsizetype(length) * 3 + 1);
    int32_t made = unorm2_normalize(nfc, typed, length, composed.data(), int32_t(composed.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU does nothing when handed a failed status, so it is cleared before the retry. made
        // holds the length needed; the extra unit leaves room for the terminator.
        status = U_ZERO_ERROR;
        composed.resize(made + 1);
        made = unorm2_normalize(nfc, typed, length, composed.data(), int32_t(composed.size()), &status);
    }
    if (U_FAILURE(status))
        return codePoints(typed, length);
    return codePoints(composed.constData(), made);
}

} // namespace doz
