#pragma once

// Reading helpers shared by the wire records. Every key is read in one of four modes:
//   strict    - must have the type; missing, null or another type throws TypeError
//   defaulted - missing or null gives the default; another type throws TypeError
//   tolerant  - the value when it has the type, else the default; never throws
//   flag      - true only for the JSON literal true
// Numbers: an integer is a number written without a fraction part or exponent that fits in 64
// bits; any other number is a fraction, even when its value is whole ("5.0", "1e3"). Qt keeps
// every whole value that fits as an integer, so parse() marks the whole ones written as
// fractions (see there); values built in code follow Qt's rule.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <exception>
#include <optional>

namespace doz {

// A record could not be read: a required value is missing or of the wrong kind. Carries the reason.
class TypeError : public std::exception {
public:
    explicit TypeError(QString reason);
    const QString &reason() const { return _reason; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _reason;
    QByteArray _utf8;
};

// A point in time as the records keep it, in millisecond steps. Records hold it in UTC, which
// is cheap to make (local time asks the zone files on every conversion); show it with
// toLocalTime(). Comparisons are between instants either way.
using Timestamp = QDateTime;

namespace json {

inline QJsonValue at(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1StringView(key));
}

// A JSON number held as a whole 64-bit value.
bool isInt(const QJsonValue &v);

// The value of a number as written, a marked whole fraction (see parse) included; 0 for anything
// else. Readers of real numbers use this rather than toDouble().
double number(const QJsonValue &v);

// The flag mode: true only for the literal true.
inline bool _bool(const QJsonValue &v)
{
    return v.isBool() && v.toBool();
}

// An integer as it is; a fraction truncated toward zero (0 when it does not fit); anything else 0.
qint64 _int(const QJsonValue &v);

// Strict and defaulted readers of one key; they throw TypeError naming the key.
qint64 strictInt(const QJsonObject &o, const char *key);
qint64 defaultedInt(const QJsonObject &o, const char *key, qint64 fallback);
std::optional<qint64> optionalInt(const QJsonObject &o, const char *key); // integer or null
QString strictText(const QJsonObject &o, const char *key);
QString defaultedText(const QJsonObject &o, const char *key, const QString &fallback = {});
std::optional<QString> optionalText(const QJsonObject &o, const char *key); // text or null
bool defaultedBool(const QJsonObject &o, const char *key, bool fallback);

// Tolerant readers.
QString tolerantText(const QJsonValue &v, const QString &fallback = {});
std::optional<QString> textOrNone(const QJsonValue &v);
std::optional<qint64> intOrNone(const QJsonValue &v);

// Times. The range is that of a timestamp: at most 8.64e15 ms either side of the epoch, so
// no multiplication of a server value can overflow.
constexpr qint64 kMaxMillis = 8'640'000'000'000'000LL;
constexpr qint64 kMaxSeconds = kMaxMillis / 1000;

Timestamp timeFromMs(qint64 ms);
// Whole seconds to a timestamp; none when outside the range.
std::optional<Timestamp> timeFromSeconds(qint64 seconds);
// Seconds (whole or fractional) to milliseconds rounded to the nearest; none when not finite
// or outside the range.
std::optional<qint64> msFromSeconds(double seconds);
// A number of seconds (integer or fraction) to a timestamp; none for anything else.
std::optional<Timestamp> timeFromNumber(const QJsonValue &v);
// Whole seconds of a timestamp, the fraction dropped toward zero.
qint64 wholeSeconds(const Timestamp &t);
// 1 January of year 0, local time: what a record holds for a date the server did not give, so that
// it sorts before every real one. Qt has no year 0 and counts it as year -1.
Timestamp yearZero();

// Parses a JSON text into a value. Malformed UTF-8 inside is replaced, not refused, so one bad
// byte in a text does not lose the whole document. None when the text is not JSON.
// A number written as a fraction whose value is whole and fits in 64 bits ("5.0", "-2e1") is
// held as the next double away from zero, so that it stays a fraction to isInt() while its
// truncation and number() give the value written. From 2^52 on every double is whole, so such a
// number becomes the first double beyond the 64-bit range instead (a fraction far outside every
// bound the records accept).
std::optional<QJsonValue> parse(const QByteArray &bytes);

// Counts Unicode code points (a surrogate pair is one).
qsizetype codePoints(const QString &s);
// The first n code points of s.
QString leftCodePoints(const QString &s, qsizetype n);

} // namespace json
} // namespace doz
