/*
 * Hashes a label, session, epoch and public keys into four indexes of 0 to 255. Key sizes are
 * checked first because the sort compares exactly 32 bytes, and sorting a copy makes the caller's
 * key order irrelevant.
 */
#include "verify.h"

#include "bytes.h"
#include "errors.h"
#include "labels.h"
#include "primitives.h"

#include <algorithm>
#include <cstring>

namespace doz::dov {

std::array<std::uint8_t, 4> verifyIndexes(std::int64_t epoch, const QList<QByteArray> &publicKeys,
                                          const QString &session)
{
    for (const QByteArray &key : publicKeys) {
        if (key.size() != 32)
            throw InvalidArgument("Khoá công khai cần 32 byte");
    }
    QList<QByteArray> sorted = publicKeys;
    std::sort(sorted.begin(), sorted.end(), [](const QByteArray &a, const QByteArray &b) {
        return std::memcmp(a.constData(), b.constData(), 32) < 0;
    });
    // The list holds views only, so sessionBytes, epochBytes and sorted must stay alive and
    // unchanged until concat() has run.
    QList<QByteArrayView> parts{kLabelVerify};
    const QByteArray sessionBytes = session.toUtf8();
    const QByteArray epochBytes = u32be(epoch);
    parts << sessionBytes << epochBytes;
    for (const QByteArray &key : sorted)
        parts << key;
    const QByteArray digest = sha256(concat(parts));
    return {std::uint8_t(digest[0]), std::uint8_t(digest[1]), std::uint8_t(digest[2]), std::uint8_t(digest[3])};
}

} // namespace doz::dov
