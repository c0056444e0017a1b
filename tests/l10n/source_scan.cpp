/*
 * Picks out of C++ source text the string literals that are passed straight to a translation call.
 * The text is first cut into a flat token list in which whitespace and comments leave nothing
 * behind and string literals stand already decoded; the search then matches short token patterns
 * around each candidate name, without parsing the language. Tokenizer and decoder share one
 * cursor, passed by reference: the decoder moves it but knows nothing of line numbers, so the
 * tokenizer counts the newlines it was carried over. A literal that fails to decode still becomes
 * a token, of a kind no pattern accepts, so broken input leads to a skipped call and not to an
 * error.
 */
#include "source_scan.h"

#include <optional>

namespace doz::test {
namespace {

// Other covers numbers, character literals and malformed strings. They keep their place in the
// list so that the tokens on either side of them do not look adjacent.
enum class Kind { Identifier, String, Punct, Other };

struct Token {
    Kind kind;
    QString text; // identifier or punctuation spelling, or the decoded literal
    // Counted from 1. For a string it is the line of the opening quote, even when the literal
    // spans several lines.
    int line;
};

bool isIdentStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Gives -1 for anything but a hex digit; callers must test for that before adding the value to a
// number.
int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Goes through UCS-4 because a code point above 0xFFFF needs two UTF-16 units and does not fit in
// one QChar.
void appendCodePoint(QString &out, char32_t cp)
{
    out += QString::fromUcs4(&cp, 1);
}

// String literal prefixes that may stand before the opening quote.
bool stringPrefix(const QString &ident, bool &raw)
{
    static const QStringList plain = {"u8", "u", "U", "L"};
    static const QStringList rawPrefixes = {"R", "u8R", "uR", "UR", "LR"};
    // Written on each call, also when the identifier is no prefix, so the caller may test raw
    // right after the call.
    raw = rawPrefixes.contains(ident);
    return raw || plain.contains(ident);
}

// A character literal from its opening quote; stops at the line end when it is not closed.
void skipCharLiteral(const QString &s, qsizetype &i)
{
    ++i;
    // A backslash takes the next character with it, so '\'' ends at its third quote and not at the
    // escaped one. When the backslash is the last character, i ends one past the size, which is
    // why later code tests with < and not with equality.
    while (i < s.size() && s[i] != QLatin1Char('\'') && s[i] != QLatin1Char('\n'))
        i += s[i] == QLatin1Char('\\') ? 2 : 1;
    if (i < s.size() && s[i] == QLatin1Char('\''))
        ++i;
}

QList<Token> tokenize(const QString &s)
{
    QList<Token> tokens;
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = s.size();
    // For jumps over a stretch that may hold newlines: block comments and string literals. Without
    // it the lines reported after them would be too small.
    auto countLines = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to && k < n; ++k)
            if (s[k] == QLatin1Char('\n'))
                ++line;
    };
    while (i < n) {
        const QChar c = s[i];
        if (c == QLatin1Char('\n')) {
            ++line;
            ++i;
        } else if (c.isSpace()) {
            ++i;
        } else if (s.mid(i, 2) == QLatin1String("//")) {
            while (i < n && s[i] != QLatin1Char('\n'))
                ++i;
        } else if (s.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
            // An unclosed comment swallows the rest of the source.
            const qsizetype stop = end < 0 ? n : end + 2;
            countLines(i, stop);
            i = stop;
        } else if (isIdentStart(c)) {
            const qsizetype start = i;
            while (i < n && isIdentChar(s[i]))
                ++i;
            const QString ident = s.mid(start, i - start);
            bool raw = false;
            // A prefix counts only when it touches the quote. Any other identifier there becomes
            // its own token, and the quote starts a plain literal on the next round.
            if (i < n && s[i] == QLatin1Char('"') && stringPrefix(ident, raw)) {
                const int startLine = line;
                const qsizetype from = i;
                QString text;
                const bool ok = decodeStringLiteral(s, i, raw, text);
                countLines(from, i);
                // Swallowing the suffix keeps it from standing as an identifier behind the text,
                // where trLiterals expects a comma, a closing parenthesis or another literal.
                while (i < n && isIdentChar(s[i])) // user-defined suffix such as _s
                    ++i;
                tokens.append({ok ? Kind::String : Kind::Other, text, startLine});
            } else if (i < n && s[i] == QLatin1Char('\'') && stringPrefix(ident, raw) && !raw) {
                skipCharLiteral(s, i);
                tokens.append({Kind::Other, QString(), line});
            } else {
                tokens.append({Kind::Identifier, ident, line});
            }
        } else if (c.isDigit() || (c == QLatin1Char('.') && i + 1 < n && s[i + 1].isDigit())) {
            // Numbers, with digit separators (1'000) and exponents.
            ++i;
            // A quote followed by an identifier character belongs to the number, so 1'000 does not
            // open a character literal. A sign belongs to it just after e, E, p or P: 1e-5 is one
            // token, while 1-5 is three.
            while (i < n) {
                const QChar d = s[i];
                if (isIdentChar(d) || d == QLatin1Char('.'))
                    ++i;
                else if (d == QLatin1Char('\'') && i + 1 < n && isIdentChar(s[i + 1]))
                    ++i;
                else if ((d == QLatin1Char('+') || d == QLatin1Char('-')) && QStringLiteral("eEpP").contains(s[i - 1]))
                    ++i;
                else
                    break;
            }
            tokens.append({Kind::Other, QString(), line});
        } else if (c == QLatin1Char('"')) {
            const int startLine = line;
            const qsizetype from = i;
            QString text;
            const bool ok = decodeStringLiteral(s, i, false, text);
            countLines(from, i);
            while (i < n && isIdentChar(s[i]))
                ++i;
            tokens.append({ok ? Kind::String : Kind::Other, text, startLine});
        } else if (c == QLatin1Char('\'')) {
            skipCharLiteral(s, i);
            tokens.append({Kind::Other, QString(), line});
        } else if (s.mid(i, 2) == QLatin1String("::") || s.mid(i, 2) == QLatin1String("->")) {
            // These two are kept whole because trLiterals looks for them by name; other operators
            // fall apart into single characters.
            tokens.append({Kind::Punct, s.mid(i, 2), line});
            i += 2;
        } else {
            tokens.append({Kind::Punct, QString(c), line});
            ++i;
        }
    }
    return tokens;
}

bool isPunct(const QList<Token> &t, qsizetype k, QLatin1String p)
{
    // An index outside the list is simply no match, so callers can look behind the first token and
    // past the last one without checks of their own.
    return k >= 0 && k < t.size() && t[k].kind == Kind::Punct && t[k].text == p;
}

bool isIdent(const QList<Token> &t, qsizetype k, QLatin1String name)
{
    return k >= 0 && k < t.size() && t[k].kind == Kind::Identifier && t[k].text == name;
}

// Reads adjacent literals from k on and joins them, as the compiler does.
std::optional<QString> joinedLiterals(const QList<Token> &t, qsizetype &k)
{
    // Without a literal at k the index stays put; otherwise it ends on the first token after the
    // run.
    if (k >= t.size() || t[k].kind != Kind::String)
        return std::nullopt;
    QString out;
    while (k < t.size() && t[k].kind == Kind::String)
        out += t[k++].text;
    return out;
}

} // namespace

// pos must stand on the opening quote. On failure it stays where reading stopped and out may hold
// a partial text, so callers must go by the return value.
bool decodeStringLiteral(const QString &s, qsizetype &pos, bool raw, QString &out)
{
    const qsizetype n = s.size();
    if (pos >= n || s[pos] != QLatin1Char('"'))
        return false;
    ++pos;
    out.clear();
    if (raw) {
        const qsizetype open = s.indexOf(QLatin1Char('('), pos);
        if (open < 0)
            return false;
        // The delimiter is part of the end mark: for R"z(q)z" the search is for )z", so a plain )"
        // inside the body does not end it.
        const QString closing = QLatin1Char(')') + s.mid(pos, open - pos) + QLatin1Char('"');
        const qsizetype end = s.indexOf(closing, open + 1);
        if (end < 0)
            return false;
        out = s.mid(open + 1, end - open - 1);
        pos = end + closing.size();
        return true;
    }
    while (pos < n) {
        const QChar c = s[pos];
        if (c == QLatin1Char('"')) {
            ++pos;
            return true;
        }
        // pos stays on the newline, which leaves it to the tokenizer to count.
        if (c == QLatin1Char('\n'))
            return false;
        if (c != QLatin1Char('\\')) {
            out += c;
            ++pos;
            continue;
        }
        if (++pos >= n)
            return false;
        const QChar e = s[pos++];
        switch (e.unicode()) {
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case 'a':
            out += QChar(7);
            break;
        case 'b':
            out += QChar(8);
            break;
        case 'f':
            out += QChar(12);
            break;
        case 'v':
            out += QChar(11);
            break;
        case '\n':
            break; // line continuation
        case 'x': {
            char32_t v = 0;
            int digits = 0;
            // Hex escapes have no length limit in C++: \x41 gives 4 * 16 + 1 = 65, an A, but a hex
            // digit right after it would be read into the same value.
            while (pos < n && hexValue(s[pos]) >= 0) {
                v = v * 16 + char32_t(hexValue(s[pos++]));
                ++digits;
            }
            if (digits == 0)
                return false;
            appendCodePoint(out, v);
            break;
        }
        case 'u':
        case 'U': {
            const int want = e == QLatin1Char('u') ? 4 : 8;
            char32_t v = 0;
            for (int d = 0; d < want; ++d) {
                if (pos >= n || hexValue(s[pos]) < 0)
                    return false;
                v = v * 16 + char32_t(hexValue(s[pos++]));
            }
            appendCodePoint(out, v);
            break;
        }
        default:
            if (e >= QLatin1Char('0') && e <= QLatin1Char('7')) {
                char32_t v = e.unicode() - '0';
                // At most two more digits after the first: \101 goes 1, 8, 65 and gives A, and a
                // fourth digit would be ordinary text.
                for (int d = 0; d < 2 && pos < n && s[pos] >= QLatin1Char('0') && s[pos] <= QLatin1Char('7'); ++d)
                    v = v * 8 + (s[pos++].unicode() - '0');
                appendCodePoint(out, v);
            } else {
                out += e; // \" \' \\ \?
            }
        }
    }
    return false;
}

QList<TrLiteral> trLiterals(const QString &source)
{
    const QList<Token> t = tokenize(source);
    QList<TrLiteral> found;
    for (qsizetype k = 0; k < t.size(); ++k) {
        if (!isIdent(t, k, QLatin1String("tr")) && !isIdent(t, k, QLatin1String("trf")))
            continue;
        if (isPunct(t, k - 1, QLatin1String(".")) || isPunct(t, k - 1, QLatin1String("->")))
            continue;
        // Looks just one scope back, so ::doz::tr passes, while QObject::tr and a bare ::tr do
        // not.
        if (isPunct(t, k - 1, QLatin1String("::")) && !isIdent(t, k - 2, QLatin1String("doz")))
            continue;
        if (!isPunct(t, k + 1, QLatin1String("(")))
            continue;
        // Index of the first token of the argument. In doz::tr(QStringLiteral("Q")) tr is token 2,
        // so a starts at 4, the wrapper moves it to 6, and the checks below end on the outer
        // parenthesis at 8.
        qsizetype a = k + 2;
        int wrappers = 0;
        if (isIdent(t, a, QLatin1String("QStringLiteral")) && isPunct(t, a + 1, QLatin1String("("))) {
            a += 2;
            wrappers = 1;
        } else if (isIdent(t, a, QLatin1String("QString")) && isPunct(t, a + 1, QLatin1String("::"))
                   && isIdent(t, a + 2, QLatin1String("fromUtf8")) && isPunct(t, a + 3, QLatin1String("("))) {
            a += 4;
            wrappers = 1;
        }
        // Must be read before joinedLiterals moves a past the literals.
        const int line = a < t.size() ? t[a].line : 0;
        const std::optional<QString> text = joinedLiterals(t, a);
        if (!text)
            continue;
        // The increment steps over the wrapper's own closing parenthesis and runs only when there
        // is a wrapper, so the next check sees what follows the whole argument.
        if (wrappers && !isPunct(t, a++, QLatin1String(")")))
            continue;
        if (!isPunct(t, a, QLatin1String(",")) && !isPunct(t, a, QLatin1String(")")))
            continue; // the literal is only part of an expression
        found.append({*text, line});
    }
    return found;
}

} // namespace doz::test
