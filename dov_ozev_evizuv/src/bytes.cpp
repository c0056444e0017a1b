/*
 * Converts between raw bytes and unpadded base64url, and supplies the comparison, integer packing
 * and joining that work on raw bytes. Decoding leans on encoding: unB64u re-encodes its result
 * with b64u and accepts the text only when both agree, so one byte string has exactly one accepted
 * spelling.
 */
#include "bytes.h"

#include "errors.h"

namespace doz::dov {

namespace {

bool urlSafeAlphabet(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
                        || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QString b64u(QByteArrayView bytes)
{
    const QByteArray raw = QByteArray::fromRawData(bytes.data(), bytes.size());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray unB64u(QStringView text)
{
    // A last group of one character carries 6 bits, too few for a byte. Padding fails here too, as
    // "=" is outside the alphabet.
    if (!urlSafeAlphabet(text) || text.size() % 4 == 1)
        throw MalformedInput("Base64url không hợp lệ");
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding
                                                                       | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw MalformedInput("Base64url không hợp lệ");
    // "AB" decodes to the byte 0 with spare bits 0001, but b64u writes that byte as "AA", so "AB"
    // is refused.
    if (b64u(decoded.decoded) != text)
        throw MalformedInput("Base64url không chuẩn tắc");
    return decoded.decoded;
}

bool bytesEqual(QByteArrayView a, QByteArrayView b)
{
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char diff = 0;
    // Kept apart in 64 bits: folded into the one-byte diff, lengths 256 apart would look equal.
    std::uint64_t lengths = std::uint64_t(a.size()) ^ std::uint64_t(b.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Past b's end a zero stands in, so a trailing zero byte in a differs through lengths
        // alone.
        const unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | (static_cast<unsigned char>(a[i]) ^ other);
    }
    return (lengths | diff) == 0;
}

QByteArray u32be(std::int64_t n)
{
    if (n < 0 || n > 0xffffffffLL)
        throw RangeError("n", "n ngoài khoảng 0..4294967295");
    const auto v = static_cast<std::uint32_t>(n);
    QByteArray out(4, Qt::Uninitialized);
    // Highest byte first: 258 becomes 0, 0, 1, 2.
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
    return out;
}

QByteArray concat(const QList<QByteArrayView> &parts)
{
    qsizetype size = 0;
    for (const QByteArrayView p : parts)
        size += p.size();
    QByteArray out;
    out.reserve(size);
    for (const QByteArrayView p : parts)
        out.append(p);
    return out;
}

} // namespace doz::dov
