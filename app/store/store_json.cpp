/*
 * Turns a JSON object into compact UTF-8 text in one recursive walk that appends to a single
 * buffer. encodeJson starts the walk, appendObject and appendValue call each other for nested
 * values, and appendString writes keys and string values. A number not held as an integer makes
 * the walk return false up through every level, and the whole object is then encoded again by
 * QJsonDocument.
 */
#include "store/store_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>

namespace doz::store {

namespace {

void appendString(QByteArray &out, const QString &s)
{
    static const char hex[] = "0123456789abcdef";
    // Written in place: at most six bytes per UTF-16 unit ("\u001f"), and the two quotes.
    const qsizetype start = out.size();
    // Sized for the worst case up front, because the loop writes through a raw pointer with no
    // bounds checks.
    out.resize(start + 2 + 6 * s.size());
    char *w = out.data() + start;
    *w++ = '"';
    const QChar *p = s.constData();
    const QChar *end = p + s.size();
    while (p < end) {
        const char16_t c = p->unicode();
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *w++ = char(c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            *w++ = '\\';
            switch (c) {
            case '"':
                *w++ = '"';
                break;
            case '\\':
                *w++ = '\\';
                break;
            case '\b':
                *w++ = 'b';
                break;
            case '\f':
                *w++ = 'f';
                break;
            case '\n':
                *w++ = 'n';
                break;
            case '\r':
                *w++ = 'r';
                break;
            case '\t':
                *w++ = 't';
                break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = hex[(c >> 4) & 0xf];
                *w++ = hex[c & 0xf];
            }
            ++p;
            continue;
        }
        char32_t cp = c;
        // Checking p + 1 < end keeps a high surrogate in the last position from reading past the
        // string. A valid pair uses two units, hence the extra step: D83D DE00 gives 0x1f600,
        // written as F0 9F 98 80.
        if (QChar::isHighSurrogate(c) && p + 1 < end && QChar::isLowSurrogate(p[1].unicode())) {
            cp = QChar::surrogateToUcs4(c, p[1].unicode());
            ++p;
        } else if (QChar::isSurrogate(c)) {
            cp = 0xfffd; // a lone surrogate has no UTF-8 form
        }
        ++p;
        // The branches write the leading bytes and the line after them writes the final one, so
        // U+00E9 becomes C3 A9.
        if (cp < 0x800) {
            *w++ = char(0xc0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *w++ = char(0xe0 | (cp >> 12));
            *w++ = char(0x80 | ((cp >> 6) & 0x3f));
        } else {
            *w++ = char(0xf0 | (cp >> 18));
            *w++ = char(0x80 | ((cp >> 12) & 0x3f));
            *w++ = char(0x80 | ((cp >> 6) & 0x3f));
        }
        *w++ = char(0x80 | (cp & 0x3f));
    }
    *w++ = '"';
    // Cuts the unused part of the worst-case reservation, so the next append continues right after
    // the closing quote.
    out.resize(w - out.constData());
}

// On false, out is left with partial text that must not be used.
bool appendValue(QByteArray &out, const QJsonValue &v);

bool appendObject(QByteArray &out, const QJsonObject &o)
{
    out += '{';
    bool first = true;
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        if (!appendValue(out, it.value()))
            return false;
    }
    out += '}';
    return true;
}

bool appendValue(QByteArray &out, const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return true;
    case QJsonValue::Bool:
        out += v.toBool() ? "true" : "false";
        return true;
    case QJsonValue::String:
        appendString(out, v.toString());
        return true;
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray a = v.toArray();
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i)
                out += ',';
            if (!appendValue(out, a.at(i)))
                return false;
        }
        out += ']';
        return true;
    }
    case QJsonValue::Object:
        return appendObject(out, v.toObject());
    case QJsonValue::Double: {
        // The variant's type shows whether the number is held as an integer, which avoids rounding
        // large values through a double.
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong || var.typeId() == QMetaType::Int) {
            out += QByteArray::number(var.toLongLong());
            return true;
        }
        return false;
    }
    }
    return false;
}

} // namespace

QByteArray encodeJson(const QJsonObject &object)
{
    QByteArray out;
    out.reserve(1024);
    if (appendObject(out, object))
        return out;
    // Starts over from the object, since out stops at the number that failed.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace doz::store
