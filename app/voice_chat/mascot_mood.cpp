/*
 * Chooses a face from the opening of a reply by searching it for fixed phrases. moodOf cuts the
 * text, lowercases it, joins combining marks through _composeVi and then asks _contains for the
 * sorry phrases before the happy ones. The phrase lists and vowel tables hold lowercase,
 * precomposed letters, so text that skipped one of these steps could miss a match. The lists and
 * tables are built on first use and only read afterwards.
 */
#include "voice_chat/mascot_mood.h"

#include <QChar>
#include <QHash>
#include <QList>
#include <QStringList>

#include <array>
#include <optional>
#include <utility>

namespace doz {

namespace {

constexpr int kMoodCodePoints = 240;

const QStringList &moodSorryPhrases()
{
    static const QStringList list{
        QStringLiteral("xin lỗi"),        QStringLiteral("rất tiếc"), QStringLiteral("tiếc là"),
        QStringLiteral("không thể"),      QStringLiteral("chưa thể"), QStringLiteral("thất bại"),
        QStringLiteral("gặp lỗi"),        QStringLiteral("bị lỗi"),   QStringLiteral("không thành công"),
        QStringLiteral("không làm được"), QStringLiteral("sorry"),    QStringLiteral("❌"),
    };
    return list;
}

const QStringList &moodHappyPhrases()
{
    static const QStringList list{
        QStringLiteral("đã xong"),    QStringLiteral("xong rồi"),  QStringLiteral("hoàn tất"),
        QStringLiteral("thành công"), QStringLiteral("chúc mừng"), QStringLiteral("tuyệt vời"),
        QStringLiteral("hoan hô"),    QStringLiteral("🎉"),         QStringLiteral("✅"),
        QStringLiteral("😄"),          QStringLiteral("😊"),
    };
    return list;
}

// Marks count as word characters too, so a letter followed by a mark that could not be joined does
// not look like the end of a word. Emoji do not count, which lets symbol phrases match anywhere.
bool isMoodWord(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// s must not be empty. A lone surrogate is returned as its own code unit.
char32_t moodFirstCodePoint(QStringView s)
{
    if (s.size() >= 2 && s[0].isHighSurrogate() && s[1].isLowSurrogate())
        return QChar::surrogateToUcs4(s[0], s[1]);
    return s[0].unicode();
}

char32_t moodLastCodePoint(QStringView s)
{
    const qsizetype n = s.size();
    if (n >= 2 && s[n - 1].isLowSurrogate() && s[n - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[n - 2], s[n - 1]);
    return s[n - 1].unicode();
}

// The longest run of word characters at the end of s ("" when s ends in anything else).
QStringView moodLastWord(QStringView s)
{
    qsizetype start = s.size();
    while (start > 0) {
        // The step is one code point: two units for a surrogate pair, else one, so a pair is never
        // split.
        qsizetype back = 1;
        if (start >= 2 && s[start - 1].isLowSurrogate() && s[start - 2].isHighSurrogate())
            back = 2;
        if (!isMoodWord(moodLastCodePoint(s.first(start))))
            break;
        start -= back;
    }
    return s.sliced(start);
}

QStringView moodTrimmedRight(QStringView s)
{
    qsizetype n = s.size();
    while (n > 0 && s[n - 1].isSpace())
        --n;
    return s.first(n);
}

// The result is an index into the vowel rows below, 0 meaning no tone mark. U+0301 gives 2, and
// place 2 of the row "aàáãảạ" is "á".
int viToneOf(char32_t mark)
{
    switch (mark) {
    case 0x0300:
        return 1;
    case 0x0301:
        return 2;
    case 0x0303:
        return 3;
    case 0x0309:
        return 4;
    case 0x0323:
        return 5;
    default:
        return 0;
    }
}

bool isViShape(char32_t mark)
{
    return mark == 0x0302 || mark == 0x0306 || mark == 0x031B;
}

// base must be a lowercase vowel without its tone. A pair outside the table yields nothing, and
// _composeVi then leaves the letters as they were.
std::optional<char32_t> viShaped(char32_t mark, char32_t base)
{
    static const std::array<std::array<char32_t, 3>, 6> table{{
        {0x0302, U'a', U'â'},
        {0x0302, U'e', U'ê'},
        {0x0302, U'o', U'ô'},
        {0x0306, U'a', U'ă'},
        {0x031B, U'o', U'ơ'},
        {0x031B, U'u', U'ư'},
    }};
    for (const auto &row : table)
        if (row[0] == mark && row[1] == base)
            return row[2];
    return std::nullopt;
}

struct ViVowelTables {
    QHash<char32_t, QList<char32_t>> rows;                // base vowel -> its six forms by tone
    QHash<char32_t, std::pair<char32_t, int>> vowelParts; // letter -> (base vowel, tone)
};

const ViVowelTables &viVowels()
{
    static const ViVowelTables tables = [] {
        ViVowelTables t;
        // The forms in each row must keep the tone order of viToneOf, because the position in the
        // row is used as the tone.
        for (const QString &row :
             {QStringLiteral("aàáãảạ"), QStringLiteral("ăằắẵẳặ"), QStringLiteral("âầấẫẩậ"), QStringLiteral("eèéẽẻẹ"),
              QStringLiteral("êềếễểệ"), QStringLiteral("iìíĩỉị"), QStringLiteral("oòóõỏọ"), QStringLiteral("ôồốỗổộ"),
              QStringLiteral("ơờớỡởợ"), QStringLiteral("uùúũủụ"), QStringLiteral("ưừứữửự"), QStringLiteral("yỳýỹỷỵ")}) {
            QList<char32_t> forms;
            for (const uint c : row.toUcs4())
                forms.append(char32_t(c));
            t.rows.insert(forms[0], forms);
            // Each form leads back to its base and tone, so "ấ" is stored as "â" with tone 2.
            for (int tone = 0; tone < forms.size(); ++tone)
                t.vowelParts.insert(forms[tone], {forms[0], tone});
        }
        return t;
    }();
    return tables;
}

} // namespace

QString _composeVi(const QString &text)
{
    const ViVowelTables &t = viVowels();
    QList<char32_t> points;
    for (const uint c : text.toUcs4())
        points.append(char32_t(c));
    QList<char32_t> out;
    out.reserve(points.size());
    qsizetype i = 0;
    while (i < points.size()) {
        const auto part = t.vowelParts.constFind(points[i]);
        // Whatever is not a known vowel is copied as it is, including a mark with no vowel before
        // it.
        if (part == t.vowelParts.constEnd()) {
            out.append(points[i++]);
            continue;
        }
        // The marks behind the vowel are gathered first, since tone and shape may come in either
        // order: "a", U+0301, U+0302 and "a", U+0302, U+0301 both become "ấ".
        qsizetype k = i + 1;
        while (k < points.size() && (viToneOf(points[k]) > 0 || isViShape(points[k])))
            ++k;
        char32_t base = part->first;
        int tone = part->second;
        std::optional<char32_t> shape;
        bool valid = true;
        for (qsizetype j = i + 1; j < k && valid; ++j) {
            if (isViShape(points[j])) {
                // A second shape mark makes the cluster invalid.
                valid = !shape;
                shape = points[j];
            } else {
                // So does a second tone, counting one the vowel already carried: "á" followed by
                // U+0300 is not joined.
                valid = tone == 0;
                tone = viToneOf(points[j]);
            }
        }
        // The shape is applied to the base without its tone, and the tone then selects the form in
        // the new row. "á" with U+0302 goes from base "a" to "â" and, at tone 2, to "ấ".
        if (valid && shape) {
            const std::optional<char32_t> joined = viShaped(*shape, base);
            valid = joined.has_value();
            if (joined)
                base = *joined;
        }
        // An invalid cluster is copied with its marks unchanged, so no character is lost.
        if (valid)
            out.append(t.rows.value(base)[tone]);
        else
            out.append(points.mid(i, k - i));
        i = k;
    }
    return QString::fromUcs4(out.constData(), out.size());
}

bool _contains(const QString &text, const QString &phrase, bool checkNegation)
{
    if (phrase.isEmpty())
        return false;
    // A word boundary is required only at an end of the phrase that is itself a word character.
    const bool startsWord = isMoodWord(moodFirstCodePoint(phrase));
    const bool endsWord = isMoodWord(moodLastCodePoint(phrase));
    // A rejected hit does not end the search: it goes on one unit further, so a later occurrence
    // can still count.
    for (qsizetype at = text.indexOf(phrase); at >= 0; at = text.indexOf(phrase, at + 1)) {
        const QStringView before = QStringView(text).first(at);
        const QStringView after = QStringView(text).sliced(at + phrase.size());
        if (startsWord && !before.isEmpty() && isMoodWord(moodLastCodePoint(before)))
            continue;
        if (endsWord && !after.isEmpty() && isMoodWord(moodFirstCodePoint(after)))
            continue;
        if (checkNegation) {
            // Only the word directly before counts. "chưa thành công" is rejected, while in "chưa,
            // thành công" the comma leaves an empty last word and the phrase is accepted.
            const QStringView word = moodLastWord(moodTrimmedRight(before));
            if (word == u"chưa" || word == u"không")
                continue;
        }
        return true;
    }
    return false;
}

MascotMood moodOf(const QString &text)
{
    // Counting by code points keeps surrogate pairs whole, so 240 emoji outside the basic plane
    // make a cut of 480 units.
    qsizetype cut = 0;
    for (int points = 0; cut < text.size() && points < kMoodCodePoints; ++points)
        cut += (text[cut].isHighSurrogate() && cut + 1 < text.size() && text[cut + 1].isLowSurrogate()) ? 2 : 1;
    // Lowercasing comes first because the vowel tables know lowercase letters only.
    const QString read = _composeVi(text.first(cut).toLower());
    for (const QString &phrase : moodSorryPhrases())
        if (_contains(read, phrase))
            return MascotMood::sorry;
    // Negation is checked for happy phrases only; several sorry ones, such as "không thể", contain
    // the negating word themselves.
    for (const QString &phrase : moodHappyPhrases())
        if (_contains(read, phrase, true))
            return MascotMood::happy;
    return MascotMood::neutral;
}

} // namespace doz
