#include "models/json_read.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTime>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace doz {

TypeError::TypeError(QString reason) : _reason(std::move(reason)), _utf8(_reason.toUtf8()) {}

namespace json {

namespace {
constexpr double kTwo63 = 9223372036854775808.0;

[[noreturn]] void fail(const char *key, const char *expected)
{
    throw TypeError(QStringLiteral("\"%1\" is not %2").arg(QLatin1StringView(key), QLatin1StringView(expected)));
}
} // namespace

bool isInt(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    // Whole values that fit are held as 64-bit integers by Qt, so this test is the same as
    // asking for the stored kind, without making a variant.
    const double d = v.toDouble();
    if (d != std::trunc(d))
        return false;
    if (d >= -kTwo63 && d < kTwo63)
        return true;
    // The integers just below 2^63 round up to it as doubles; the double 2^63 itself does not fit.
    return d == kTwo63 && v.toInteger(0) != 0;
}

qint64 _int(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    if (isInt(v))
        return v.toInteger();
    const double d = v.toDouble();
    // Outside this range the cast would be undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return 0;
    return static_cast<qint64>(std::trunc(d));
}

qint64 strictInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

qint64 defaultedInt(const QJsonObject &o, const char *key, qint64 fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

std::optional<qint64> optionalInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInt(v))
        fail(key, "an integer");
    return v.toInteger();
}

QString strictText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

QString defaultedText(const QJsonObject &o, const char *key, const QString &fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

std::optional<QString> optionalText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        fail(key, "a text");
    return v.toString();
}

bool defaultedBool(const QJsonObject &o, const char *key, bool fallback)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isBool())
        fail(key, "a boolean");
    return v.toBool();
}

QString tolerantText(const QJsonValue &v, const QString &fallback)
{
    return v.isString() ? v.toString() : fallback;
}

std::optional<QString> textOrNone(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> intOrNone(const QJsonValue &v)
{
    if (!isInt(v))
        return std::nullopt;
    return v.toInteger();
}

Timestamp timeFromMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

Timestamp yearZero()
{
    return QDateTime(QDate(-1, 1, 1), QTime(0, 0));
}

std::optional<Timestamp> timeFromSeconds(qint64 seconds)
{
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return std::nullopt;
    return timeFromMs(seconds * 1000);
}

std::optional<qint64> msFromSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    const double ms = std::round(seconds * 1000.0);
    if (ms > double(kMaxMillis) || ms < -double(kMaxMillis))
        return std::nullopt;
    return static_cast<qint64>(ms);
}

std::optional<Timestamp> timeFromNumber(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    if (isInt(v))
        return timeFromSeconds(v.toInteger());
    const auto ms = msFromSeconds(number(v));
    if (!ms)
        return std::nullopt;
    return timeFromMs(*ms);
}

qint64 wholeSeconds(const Timestamp &t)
{
    return t.toMSecsSinceEpoch() / 1000;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The double that stands in for a whole number written as a fraction (see parse).
double fractionStandIn(double whole)
{
    const double away = std::copysign(std::numeric_limits<double>::infinity(), whole);
    if (std::fabs(whole) < 4503599627370496.0) // 2^52
        return std::nextafter(whole, away);
    return whole > 0 ? kTwo63 : std::nextafter(-kTwo63, away);
}

using Bytes = std::uint8_t __attribute__((vector_size(16)));

Bytes load(const char *p)
{
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool any(Bytes v)
{
    std::uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Whether some '.', 'e' or 'E' touches a digit ("1.", ".5", "1e"), in texts as well: far cheaper
// than following the strings, and most answers hold no such pair at all.
bool touchesDigit(const char *p, const char *end)
{
    const auto digit = [](Bytes v) { return Bytes(v - std::uint8_t('0') < 10); };
    const auto mark = [](Bytes v) { return Bytes((v == '.') | ((v | 0x20) == 'e')); };
    const auto dot = [](Bytes v) { return Bytes(v == '.'); };
    const char *q = p;
    if (end - p >= 18) {
        if (*p == '.' && isDigit(p[1]))
            return true;
        // Sixteen bytes at a time, each beside the one before and the one after it.
        for (q = p + 1; end - q >= 17; q += 16) {
            const Bytes before = load(q - 1), here = load(q), after = load(q + 1);
            if (any((digit(before) & mark(here)) | (dot(here) & digit(after))))
                return true;
        }
    }
    for (; q < end; ++q) {
        const bool isMark = *q == '.' || *q == 'e' || *q == 'E';
        if ((isMark && q > p && isDigit(q[-1])) || (*q == '.' && q + 1 < end && isDigit(q[1])))
            return true;
    }
    return false;
}

// The end of the string whose opening quote is just before p.
const char *stringEnd(const char *p, const char *end)
{
    for (;;) {
        const auto *quote = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
        if (!quote)
            return end;
        const char *escapes = quote;
        while (escapes > p && escapes[-1] == '\\')
            --escapes;
        p = quote + 1;
        if ((quote - escapes) % 2 == 0)
            return p;
    }
}

// The text handed to Qt's parser: the same bytes unless some number is written as a whole
// fraction, each of which is then replaced by its stand-in. Only a token that follows the JSON
// number grammar is replaced, so what Qt refuses stays refused.
QByteArray markWholeFractions(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    if (!touchesDigit(p, end))
        return bytes;
    const char *copied = p;
    QByteArray out;
    bool marked = false;
    while (p < end) {
        if (*p == '"') {
            p = stringEnd(p + 1, end);
            continue;
        }
        if (*p != '-' && *p != '.' && !isDigit(*p)) {
            ++p;
            continue;
        }
        // Qt reads a number as [-][0 | 1-9 digits][. digits][e [sign] digits], with a digit
        // somewhere before any exponent, so "1." and ".5" are numbers too.
        const char *const start = p;
        const char *q = *p == '-' ? p + 1 : p;
        const char *const integral = q;
        if (q < end && *q == '0')
            ++q;
        else
            while (q < end && isDigit(*q))
                ++q;
        bool digits = q != integral;
        bool fraction = false;
        if (q < end && *q == '.') {
            const char *const fractional = ++q;
            while (q < end && isDigit(*q))
                ++q;
            digits = digits || q != fractional;
            fraction = true;
        }
        if (!digits) {
            p = q;
            continue;
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
            const char *e = q + 1;
            if (e < end && (*e == '+' || *e == '-'))
                ++e;
            if (e < end && isDigit(*e)) {
                while (e < end && isDigit(*e))
                    ++e;
                q = e;
                fraction = true;
            }
        }
        p = q;
        if (!fraction)
            continue;
        double value = 0;
        const auto [last, ec] = std::from_chars(start, q, value);
        if (ec != std::errc() || last != q || value != std::trunc(value) || value < -kTwo63 || value >= kTwo63)
            continue;
        char standIn[32];
        const auto written = std::to_chars(standIn, standIn + sizeof standIn, fractionStandIn(value));
        out.append(copied, start - copied);
        out.append(standIn, written.ptr - standIn);
        copied = q;
        marked = true;
    }
    if (!marked)
        return bytes;
    out.append(copied, end - copied);
    return out;
}

} // namespace

double number(const QJsonValue &v)
{
    const double d = v.toDouble();
    const double whole = std::trunc(d);
    // A stand-in lies one step away from its whole value.
    if (d != whole && std::nextafter(whole, d) == d)
        return whole;
    return d;
}

std::optional<QJsonValue> parse(const QByteArray &bytes)
{
    const QByteArray text = markWholeFractions(bytes);
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::IllegalUTF8String)
        doc = QJsonDocument::fromJson(QString::fromUtf8(text).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (doc.isObject())
        return QJsonValue(doc.object());
    if (doc.isArray())
        return QJsonValue(doc.array());
    return std::nullopt;
}

qsizetype codePoints(const QString &s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

QString leftCodePoints(const QString &s, qsizetype n)
{
    qsizetype i = 0;
    for (qsizetype taken = 0; i < s.size() && taken < n; ++taken) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
    }
    return s.left(i);
}

} // namespace json
} // namespace doz
