#pragma once

#include <QString>

#include <concepts>
#include <cstddef>

namespace doz {

// A request path built so that no id reaches a URL unencoded: string literals are taken verbatim
// (they are the fixed parts, "/api/v1/chats/"), every other text is one percent-encoded segment
// ("a/b" becomes "a%2Fb", ".." becomes "%2E%2E"), and integers are written in decimal.
//     chatPath(id) + "/uploads/" + uploadId + "/ticket"
class ApiPath {
public:
    template<std::size_t N>
    ApiPath(const char (&literal)[N]) : _encoded(QString::fromLatin1(literal, N - 1))
    {
    }

    template<std::size_t N>
    friend ApiPath operator+(ApiPath path, const char (&literal)[N])
    {
        path._encoded += QString::fromLatin1(literal, N - 1);
        return path;
    }
    friend ApiPath operator+(ApiPath path, const QString &segment)
    {
        path._encoded += encodeSegment(segment);
        return path;
    }
    template<std::integral I>
    friend ApiPath operator+(ApiPath path, I number)
    {
        path._encoded += QString::number(number);
        return path;
    }

    // The encoded path, as it goes into the URL.
    const QString &encoded() const { return _encoded; }
    bool operator==(const ApiPath &other) const = default;

    // One path segment, percent-encoded (everything but letters, digits and "-._~").
    static QString encodeSegment(const QString &segment);

private:
    QString _encoded;
};

} // namespace doz
