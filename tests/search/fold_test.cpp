/*
 * Checks the folding behind the search, which turns each code point into a folded letter, a space
 * or nothing, and the word cutting, matching, highlighting and caching that go with it. Literal
 * cases stand beside cross checks: byTables searches the raw tables, SQLite's unicode61 tokenizer
 * splits the same text, and highlightsByRule applies the matching rules one word at a time, each
 * to be compared with the code under test. Random texts come from fixed seeds, so a failing round
 * can be repeated.
 */
#include "search/fold.h"
#include "search/fold_tables.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace doz;

namespace {

namespace ft = fold_tables;

// One code point as text (QString::fromUcs4 would drop a U+FEFF as a byte order mark).
QString cp(char32_t c)
{
    // A QChar holds one UTF-16 unit, so values from 0x10000 up need a surrogate pair: 0x10400
    // becomes D801 DC00. A surrogate passed in by itself stays a lone unit.
    if (c < 0x10000)
        return QString(QChar(char16_t(c)));
    const QChar pair[2] = {QChar(QChar::highSurrogate(c)), QChar(QChar::lowSurrogate(c))};
    return QString(pair, 2);
}

// The fold of one code point by the three tables, searched as the tables are documented; the
// lookup the folding reads must give the same for every code point.
enum class Kind { separator, dropped, word };
// The order of the three steps matters: a code point outside the word ranges is a separator
// whatever the other tables say, a dropped mark inside them gives nothing, and only then is a fold
// entry looked for.
std::pair<Kind, char32_t> byTables(char32_t c)
{
    // lo and hi count ranges, not array elements: range i runs from element 2 * i to element 2 * i
    // + 1, both ends included. The first is 48 to 57, so 57 ('9') is found while 58 (':') falls
    // into the gap before 65.
    int lo = 0, hi = ft::kWordRangeCount;
    bool found = false;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (c < ft::kWordRanges[2 * mid])
            hi = mid;
        else if (c <= ft::kWordRanges[2 * mid + 1]) {
            found = true;
            break;
        } else
            lo = mid + 1;
    }
    if (!found)
        return {Kind::separator, U' '};
    // Dropped marks lie inside the word ranges, as 768 to 772 do, so an accent written as its own
    // code point does not split the word it stands in.
    if (std::find(ft::kDroppedMarks, ft::kDroppedMarks + ft::kDroppedMarkCount, c)
        != ft::kDroppedMarks + ft::kDroppedMarkCount)
        return {Kind::dropped, 0};
    const auto *end = ft::kFoldEntries + ft::kFoldEntryCount;
    // Needs the entries sorted by from. The result is the first entry not below c, which may
    // belong to a later code point; the comparison in the return tells the two apart, and a code
    // point without an entry folds to itself.
    const auto *it = std::lower_bound(ft::kFoldEntries, end, c,
                                      [](const ft::FoldEntry &e, char32_t x) { return e.from < x; });
    return {Kind::word, it != end && it->from == c ? it->to : c};
}

TEST(Fold, LevelsCaseDiacriticsAndPunctuation)
{
    // Every separator gives a space of its own, so "x!!" ends in two, while a dropped mark leaves
    // nothing behind. The folded text can thus be shorter than the input, and its offsets do not
    // fit the original.
    struct Case {
        QString in;
        QString out;
    } cases[] = {
        {u"Đà Nẵng"_qs, u"da nang"_qs},
        {u"ĐIỆN-THOẠI"_qs, u"dien thoai"_qs},
        {u"a\u0301"_qs, u"a"_qs},
        {u"A+B=C"_qs, u"a b c"_qs},
        {u"x!!"_qs, u"x  "_qs},
        {u"ß"_qs, u"ß"_qs},
        {u"ộ"_qs, u"o"_qs},
        {u"Ǣ"_qs, u"ǣ"_qs},
        {u"Ά"_qs, u"ά"_qs},
        {u"ſ"_qs, u"s"_qs},
        {u"İ"_qs, u"i"_qs},
        {u"µ Æ Ø Þ Ħ Ĳ Ŀ Ł Ŋ Œ Ŧ"_qs, u"μ æ ø þ ħ ĳ ŀ ł ŋ œ ŧ"_qs},
        {u"ŉĸı"_qs, u"ŉĸı"_qs},
        {u"DA-NANG"_qs, u"da nang"_qs},
        // Outside the basic plane: Deseret folds, an emoji is a separator, a lone surrogate too.
        {cp(0x10400) + cp(0x1F600) + QChar(0xD800) + u"A"_qs, cp(0x10428) + u"  a"_qs},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fold(c.in).text, c.out) << c.in.toStdString();
}

TEST(FoldTables, HoldTheDocumentedRowsAndCounts)
{
    // Only the opening ranges are spelled out, as pairs of first and last code point; the marks
    // are compared in full. For the rest of the ranges and the fold entries the counts show when a
    // row was added or lost.
    const std::vector<char32_t> first = {
        48,  57,  65,  90,  97,  122, 170, 170, 178, 179, 181, 181, 185, 186,  188,  190,  192,  214,  216,  246, 248,
        705, 710, 721, 736, 740, 748, 748, 750, 750, 768, 772, 774, 780, 783,  783,  785,  785,  795,  795,  803, 808,
        813, 814, 816, 817, 880, 884, 886, 893, 895, 899, 902, 902, 904, 1013, 1015, 1153, 1162, 1369, 1376, 1416};
    EXPECT_EQ(std::vector<char32_t>(ft::kWordRanges, ft::kWordRanges + first.size()), first);
    const std::vector<char32_t> marks = {768, 769, 770, 771, 772, 774, 775, 776, 777, 778, 779, 780, 783,
                                         785, 795, 803, 804, 805, 806, 807, 808, 813, 814, 816, 817};
    EXPECT_EQ(std::vector<char32_t>(ft::kDroppedMarks, ft::kDroppedMarks + ft::kDroppedMarkCount), marks);
    EXPECT_EQ(ft::kWordRangeCount, 413);
    EXPECT_EQ(ft::kFoldEntryCount, 1276);

    // The binary search relies on ranges that are sorted and apart. Element 2 * i - 1 is the end
    // of the range before, so 65 has to be greater than 57 + 1; two ranges that touch should be
    // one.
    for (int i = 0; i < ft::kWordRangeCount; ++i) {
        ASSERT_LE(ft::kWordRanges[2 * i], ft::kWordRanges[2 * i + 1]);
        if (i > 0) {
            ASSERT_GT(ft::kWordRanges[2 * i], ft::kWordRanges[2 * i - 1] + 1) << "ranges overlap or touch";
        }
    }
    // Unassigned in 6.1 only, and letters of 6.1 that are marks today.
    for (char32_t c : {1525, 1530, 1535, 0x1885, 0x1886}) {
        EXPECT_EQ(byTables(c).first, Kind::word) << uint32_t(c);
    }
    // Spacing marks in 6.1 that are letters today; private use and surrogates.
    for (char32_t c : {0x19B0, 0x19C0, 0x19C8, 0x1CF2, 0xE000, 0xF0000, 0x10FFFD, 0xD800}) {
        EXPECT_EQ(byTables(c).first, Kind::separator) << uint32_t(c);
    }
}

TEST(FoldTables, TheLookupAgreesWithTheTablesForEveryCodePoint)
{
    for (char32_t c = 0; c < 0x110000; ++c) {
        const auto [kind, to] = byTables(c);
        // The lookup answers in 16 bits: three reserved values mean separator, dropped and
        // unchanged, and any other value is the low half of the folded code point.
        const std::uint16_t v = ft::lookup(c);
        const Kind got = v == ft::kSeparator ? Kind::separator : v == ft::kDropped ? Kind::dropped : Kind::word;
        ASSERT_EQ(got, kind) << std::hex << uint32_t(c);
        if (kind == Kind::word) {
            // The upper bits are taken from c, so a fold has to stay within its block of 65536
            // code points. For 0x10400 the table gives 0x0428, and 0x10000 | 0x0428 is 0x10428.
            ASSERT_EQ(uint32_t(v == ft::kSelf ? c : (c & ~char32_t(0xFFFF)) | v), uint32_t(to))
                << std::hex << uint32_t(c);
        }
    }
}

// Every code point between two letters through the message index's tokenizer, a few thousand at
// a time: "x<c>x" is one token where we see a word character, two where we see a separator, and
// each token is what fold makes of it.
TEST(FoldTables, AgreeWithTheIndexTokenizerOnEveryCodePoint)
{
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE VIRTUAL TABLE t USING fts3tokenize(unicode61, \"remove_diacritics=2\")",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt *rawStmt = nullptr;
    // The text to split goes in through the input column, and each row that comes back is one
    // token.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT token FROM t WHERE input = ?", -1, &rawStmt, nullptr), SQLITE_OK);
    // Declared after db and therefore finalized first; sqlite3_close refuses to close a connection
    // that still has open statements.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(rawStmt, sqlite3_finalize);

    // The tokenizer reads surrogates and U+FFFE/U+FFFF as U+FFFD; private use is ours to choose.
    auto skipped = [](char32_t c) {
        return (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || (c >= 0xE000 && c <= 0xF8FF)
               || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
    };
    // The first difference between the tokenizer's tokens of a batch and ours; empty when none.
    auto difference = [&](const QString &batch) -> std::string {
        // Both sides are compared as UTF-8. Cutting at the space byte is sound there, because that
        // byte does not occur inside a longer sequence.
        const QByteArray folded = fold(batch).text.toUtf8();
        const QByteArray input = batch.toUtf8();
        // SQLITE_STATIC makes SQLite read these bytes in place, so input has to live until the
        // last step. Each call binds its own text before it steps.
        sqlite3_bind_text(stmt.get(), 1, input.constData(), int(input.size()), SQLITE_STATIC);
        qsizetype at = 0;
        std::string found;
        while (found.empty() && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            const std::string token(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)),
                                    size_t(sqlite3_column_bytes(stmt.get(), 0)));
            // Moves through the folded text in step with the tokens. A run of separators folds to
            // several spaces, and all of them are passed over before the next word.
            while (at < folded.size() && folded[at] == ' ')
                ++at;
            // Once the folded text is used up, the word cut here is empty, so a token too many
            // shows up as a difference.
            qsizetype end = folded.indexOf(' ', at);
            if (end < 0)
                end = folded.size();
            const std::string ours = folded.mid(at, end - at).toStdString();
            if (token != ours)
                found = "the tokenizer gives \"" + token + "\" where fold gives \"" + ours + "\"";
            at = end;
        }
        // Ends the read, also when a difference stopped it early, so the statement can take the
        // next batch.
        sqlite3_reset(stmt.get());
        // After the last token only spaces may be left; a word found here is one that fold sees
        // and the tokenizer does not.
        while (found.empty() && at < folded.size() && folded[at] == ' ')
            ++at;
        if (found.empty() && at < folded.size())
            found = "the tokenizer ends before \"" + folded.mid(at, 40).toStdString() + "\"";
        return found;
    };

    QString batch;
    for (char32_t c = 0; c < 0x110000; ++c) {
        // The tokenizer keeps the stroke of Đ and one mark of Ǡ: checked apart below.
        if (skipped(c) || c == 0x110 || c == 0x111 || c == 0x1E0 || c == 0x1E1)
            continue;
        // The space at the end keeps neighbouring probes apart, so each code point is judged
        // between its own two letters.
        batch += u'x' + cp(c) + u"x "_qs;
        // A probe takes 4 or 5 UTF-16 units, so a batch covers roughly 8000 to 10000 code points.
        // U+10FFFF lies just past the skipped private range, so the last pass reaches this line
        // and checks the remainder.
        if (batch.size() > 40000 || c == 0x10FFFF) {
            ASSERT_EQ(difference(batch), "") << "in the batch ending at U+" << std::hex << uint32_t(c);
            batch.clear();
        }
    }
    // The four code points left out above have to differ, or leaving them out would hide nothing
    // and should end.
    for (char32_t c : {0x110, 0x111, 0x1E0, 0x1E1}) {
        EXPECT_EQ(byTables(c).first, Kind::word);
        EXPECT_NE(difference(u'x' + cp(c) + u'x'), "") << uint32_t(c);
    }
}

// The word walker and fold read text apart (the walker also keeps offsets); on any text their
// words must agree, and each word must be the fold of the text it covers.
TEST(WordSpans, AgreeWithFoldOnMixedTexts)
{
    // Mixes plain and folding letters, separators, marks and lone surrogates. The last two entries
    // are the halves of U+1F600, so drawing them one after the other forms a valid pair.
    const QList<QString> alphabet = {u"a"_qs,
                                     u"Z"_qs,
                                     u"9"_qs,
                                     u" "_qs,
                                     u"-"_qs,
                                     u"Đ"_qs,
                                     u"ộ"_qs,
                                     u"ß"_qs,
                                     u"́"_qs,
                                     u"ͅ"_qs,
                                     u" "_qs,
                                     u"あ"_qs,
                                     cp(0x10400),
                                     cp(0x1F600),
                                     QString(QChar(0xD83D)),
                                     QString(QChar(0xDE00))};
    quint32 seed = 12345;
    // The unsigned product wraps modulo 2^32 by definition. The shift drops the low bits, which
    // repeat soonest in such a generator, and keeps the result below 2^24, so it fits an int.
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int round = 0; round < 2000; ++round) {
        QString text;
        const int length = int(next() % 12);
        for (int i = 0; i < length; ++i)
            text += alphabet[int(next() % alphabet.size())];
        QStringList walked;
        WordSpans spans(text);
        WordSpan span;
        while (spans.next(span)) {
            walked.append(span.word.toString());
            // Start and end are offsets into the original text with the end excluded, so this
            // slice has to fold to exactly the word reported.
            ASSERT_EQ(span.word.toString(), fold(QStringView(text).sliced(span.start, span.end - span.start)).text)
                << text.toStdString();
        }
        // Empty parts are skipped because each separator has its own space: "a--b" folds to "a
        // b", which is still two words.
        const QStringList folded = fold(text).text.split(u' ', Qt::SkipEmptyParts);
        ASSERT_EQ(walked, folded) << text.toStdString();
    }
}

TEST(FoldWords, CutsCountsAndDropsRepeats)
{
    // All three spellings fold to "ha", which is kept once.
    EXPECT_EQ(foldWords(u"Hà hà HA"), QStringList{u"ha"_qs});
    const QString forty(40, u'b');
    EXPECT_EQ(foldWords(forty), QStringList{QString(32, u'b')});
    // The cut counts code points: a word of letters beyond the basic plane keeps 32 of them, whole.
    QString wide;
    for (int i = 0; i < 40; ++i)
        wide += cp(0x10428);
    // 32 code points of two UTF-16 units each make 64 units; a cut at 32 units would have kept
    // only 16 letters.
    EXPECT_EQ(foldWords(wide).value(0).size(), 64);
    // Of ten different words the first eight are kept.
    EXPECT_EQ(foldWords(u"một hai ba bốn năm sáu bảy tám chín mười"),
              (QStringList{u"mot"_qs, u"hai"_qs, u"ba"_qs, u"bon"_qs, u"nam"_qs, u"sau"_qs, u"bay"_qs, u"tam"_qs}));
    // Repeats do not use up the limit of eight: "b" is the tenth word of the text and is still
    // kept.
    EXPECT_EQ(foldWords(u"a a a a a a a a a b"), (QStringList{u"a"_qs, u"b"_qs}));
    // A mark without a letter makes no word, though it counts as a word character.
    EXPECT_TRUE(foldWords(u" ,!\u0301 ").isEmpty());
}

TEST(HasAll, EveryQueryWordMustMatchSomeWord)
{
    // A query word of one letter has to equal a whole word, so "h" misses "hello" but finds "h
    // ello". Longer ones match at the start of a word: "he" hits, "el" does not. No query words at
    // all is a match, while an empty one matches nothing.
    struct Case {
        QString text;
        QStringList words;
        bool all;
    } cases[] = {
        {u"Đà Nẵng đẹp"_qs, {u"da"_qs, u"nang"_qs}, true},
        {u"Đà Nẵng"_qs, {u"da"_qs, u"hue"_qs}, false},
        {u"hello"_qs, {u"h"_qs}, false},
        {u"h ello"_qs, {u"h"_qs}, true},
        {u"hello"_qs, {u"he"_qs}, true},
        {u"hello"_qs, {u"el"_qs}, false},
        {u"anything"_qs, {}, true},
        {u"anything"_qs, {u""_qs}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hasAll(c.text, c.words), c.all) << c.text.toStdString() << " / " << c.words.join(u'|').toStdString();
}

TEST(Highlights, LightWholeWordsAndJoinAcrossSpacesAndOneJoiner)
{
    using R = HighlightRanges;
    // A range is a start and a length, and a prefix match lights its whole word. "xin chào" joins
    // to 3 + 1 + 4 = 8 units, and "foo", four kinds of blank, "bar", a slash and "baz" to 3 + 4 +
    // 3 + 1 + 3 = 14. A comma with a space, two hyphens or an unmatched word between two hits
    // keeps them apart.
    struct Case {
        QString text;
        QStringList words;
        R ranges;
    } cases[] = {
        {u"h"_qs, {u"h"_qs}, {{0, 1}}},
        {u"hello"_qs, {u"h"_qs}, {}},
        {u"hello"_qs, {u"he"_qs}, {{0, 5}}},
        {u"xin chào"_qs, {u"xin"_qs, u"chao"_qs}, {{0, 8}}},
        {u"xin, chào"_qs, {u"xin"_qs, u"chao"_qs}, {{0, 3}, {5, 4}}},
        {u"foo-bar"_qs, {u"foo"_qs, u"bar"_qs}, {{0, 7}}},
        {u"foo, bar"_qs, {u"foo"_qs, u"bar"_qs}, {{0, 3}, {5, 3}}},
        {u"foo--bar"_qs, {u"foo"_qs, u"bar"_qs}, {{0, 3}, {5, 3}}},
        {u"foo \t\u00a0\u3000bar/baz"_qs, {u"foo"_qs, u"ba"_qs}, {{0, 14}}},
        {u"foo x bar"_qs, {u"foo"_qs, u"bar"_qs}, {{0, 3}, {6, 3}}},
        // Offsets count UTF-16 units: an emoji is two; a decomposed accent belongs to its word.
        {u"😀 Đà Nẵng"_qs, {u"nang"_qs}, {{6, 4}}},
        {u"😀😀ca\u0301 phê"_qs, {u"ca"_qs, u"phe"_qs}, {{4, 7}}},
        {u"hello"_qs, {}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(highlights(c.text, c.words), c.ranges) << c.text.toStdString();
}

// Highlights as the rules read, word by word: the reference for the quicker search highlights does.
HighlightRanges highlightsByRule(const QString &text, const QStringList &words)
{
    auto matches = [](QStringView word, const QString &q) {
        if (q.isEmpty())
            return false;
        // One letter may be two UTF-16 units, so a surrogate pair counts as single and must equal
        // the whole word.
        const bool single = q.size() == 1 || (q.size() == 2 && q[0].isHighSurrogate() && q[1].isLowSurrogate());
        return single ? word == q : word.startsWith(q);
    };
    HighlightRanges out;
    // -1 means that nothing is lit yet; from the first lit word on, out has a last range to
    // extend.
    qsizetype lastEnd = -1;
    WordSpans spans(text);
    WordSpan span;
    while (spans.next(span)) {
        // An unmatched word leaves lastEnd where it was, so the gap tested later contains that
        // word: in "foo x bar" it is " x ", and the two ranges stay apart.
        if (std::none_of(words.begin(), words.end(), [&](const QString &q) { return matches(span.word, q); }))
            continue;
        // Joining sets a new length, measured from the start of the range: for "foo-bar" that is 7
        // - 0 = 7.
        if (lastEnd >= 0 && isHighlightGap(QStringView(text).sliced(lastEnd, span.start - lastEnd)))
            out.last().second = int(span.end - out.last().first);
        else
            out.append({int(span.start), int(span.end - span.start)});
        lastEnd = span.end;
    }
    return out;
}

TEST(Highlights, AgreeWithTheRulesOnLongMixedTexts)
{
    const QList<QString> alphabet = {u"a"_qs, u"b"_qs,  u"H"_qs, u"à"_qs, u"Đ"_qs,     u" "_qs, u" "_qs,
                                     u"-"_qs, u", "_qs, u" "_qs, u"ß"_qs, cp(0x10400), u"😀"_qs, QString(QChar(0xD83D)),
                                     u"́"_qs};
    // Query words are given already folded, so 0x10428 stands here for the 0x10400 of the
    // alphabet. One list holds an empty word, which must light nothing.
    const QStringList queries[] = {{u"a"_qs},     {u"ab"_qs, u"d"_qs}, {u"ha"_qs, u"ß"_qs},
                                   {cp(0x10428)}, {u"b"_qs, u""_qs},   {u"da"_qs, u"ba"_qs, u"aa"_qs}};
    quint32 seed = 777;
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int round = 0; round < 3000; ++round) {
        QString text;
        const int length = int(next() % 200);
        // Every other text without dropped marks, so that both ways through are taken.
        const int letters = round % 2 ? int(alphabet.size()) : int(alphabet.size()) - 1;
        for (int i = 0; i < length; ++i)
            text += alphabet[int(next() % letters)];
        const QStringList &words = queries[next() % std::size(queries)];
        ASSERT_EQ(highlights(text, words), highlightsByRule(text, words)) << text.toStdString();
    }
}

TEST(FindHighlight, EqualityAndHashFollowWordsAndCurrent)
{
    const FindHighlight a({u"xin"_qs, u"chao"_qs}, false);
    EXPECT_EQ(a, FindHighlight({u"xin"_qs, u"chao"_qs}, false));
    EXPECT_EQ(qHash(a), qHash(FindHighlight({u"xin"_qs, u"chao"_qs}, false)));
    EXPECT_NE(a, FindHighlight({u"xin"_qs, u"chao"_qs}, true));
    EXPECT_NE(a, FindHighlight({u"chao"_qs, u"xin"_qs}, false));
    EXPECT_NE(a, FindHighlight({u"xin"_qs}, false));
    // Unequal values may share a hash in general; this pins that the current flag enters it.
    EXPECT_NE(qHash(a), qHash(FindHighlight({u"xin"_qs, u"chao"_qs}, true)));
}

TEST(HighlightCache, KeepsFiveHundredTwelveAndAHitBecomesNewest)
{
    EXPECT_EQ(HighlightCache::shared().capacity(), 512);
    // A cache of its own starts empty, whereas the shared one may hold entries from elsewhere in
    // the process.
    HighlightCache cache(512);
    const QStringList words{u"tin"_qs};
    for (int i = 0; i < 512; ++i)
        cache.ranges(u"tin nhắn %1"_qs.arg(i), words);
    EXPECT_EQ(cache.size(), 512);
    // A hit on the oldest entry saves it from the next eviction; the second oldest goes instead.
    EXPECT_EQ(cache.ranges(u"tin nhắn 0"_qs, words), (HighlightRanges{{0, 3}}));
    cache.ranges(u"tin nhắn 512"_qs, words);
    EXPECT_EQ(cache.size(), 512);
    EXPECT_TRUE(cache.contains(u"tin nhắn 0"_qs, words));
    EXPECT_FALSE(cache.contains(u"tin nhắn 1"_qs, words));
    EXPECT_TRUE(cache.contains(u"tin nhắn 2"_qs, words));
    // The words are part of the key.
    EXPECT_FALSE(cache.contains(u"tin nhắn 0"_qs, {u"nhan"_qs}));
    // The same text with other words is a new entry, so it pushes out the oldest one, by now "tin
    // nhắn 2". Its range starts at 4, after "tin" and the space.
    EXPECT_EQ(cache.ranges(u"tin nhắn 0"_qs, {u"nhan"_qs}), (HighlightRanges{{4, 4}}));
    // This also shows that contains does not count as a hit: had the check above renewed "tin nhắn
    // 2", another entry would have gone.
    EXPECT_FALSE(cache.contains(u"tin nhắn 2"_qs, words));
}

} // namespace
