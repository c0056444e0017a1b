/*
 * Turns two strings, such as the fingerprints fingerprintOf reads from session descriptions, into
 * four emoji that people can compare. verifyEmoji hashes the pair and uses the first digest bytes
 * as table indexes, so both ends need the same table in the same order.
 */
#include "calls/verify_emoji.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRegularExpression>

namespace doz {

// Animals, plants and weather, food, play, travel, things about the house, and a few faces and signs.
// Sixteen a row; the alignment of a formatter counts bytes, not pictures.
// clang-format off
const std::array<const char *, 256> kVerifyEmoji{
    "🐶", "🐱", "🐭", "🐹", "🐰", "🦊", "🐻", "🐼", "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔",
    "🐧", "🐤", "🦆", "🦅", "🦉", "🦇", "🐴", "🦄", "🐝", "🐛", "🦋", "🐌", "🐞", "🐜", "🕷\uFE0F", "🦂",
    "🐢", "🐍", "🦖", "🐙", "🦞", "🦀", "🐡", "🐠", "🐬", "🦈", "🐊", "🦓", "🦍", "🐘", "🦛", "🦏",
    "🦒", "🦘", "🦙", "🐐", "🦚", "🦜", "🦩", "🦦", "🦥", "🦔", "🐲", "🌵", "🎄", "🌳", "🌴", "🌱",
    "🍀", "🍁", "🍄", "🌷", "🌹", "🌻", "🌸", "🌞", "🌝", "🌙", "🌟", "🌈", "⛄", "⚡", "🔥", "💧",
    "🌊", "🌀", "❄\uFE0F", "🍏", "🍊", "🍋", "🍌", "🍉", "🍇", "🍓", "🍒", "🍑", "🍍", "🥥", "🥝", "🍅",
    "🍆", "🥑", "🥦", "🌶\uFE0F", "🌽", "🥕", "🧅", "🥐", "🥖", "🥨", "🧀", "🥚", "🍗", "🍔", "🍟", "🍕",
    "🌭", "🌮", "🍝", "🍣", "🍦", "🎂", "🍭", "🍫", "🍩", "🍪", "🥜", "🍯", "🍼", "☕", "🍺", "🍷",
    "⚽", "🏀", "🏈", "⚾", "🎾", "🎱", "🏹", "🎣", "🥊", "🛹", "🎿", "🏆", "🎸", "🎺", "🎻", "🎷",
    "🥁", "🎹", "🎤", "🎧", "🎨", "🎯", "🎲", "🎮", "🧩", "🎳", "🚗", "🚍", "🚒", "🚚", "🚜", "🚲",
    "🛵", "🚂", "🛫", "🚀", "🚁", "⛵", "⚓", "🛸", "🏠", "🗽", "🎡", "🎪", "🌋", "🏝\uFE0F", "☔", "🎈",
    "🎉", "🔮", "🪄", "🔑", "🔒", "🔔", "🕯\uFE0F", "📚", "📌", "📎", "🔨", "🔧", "🧲", "🧪", "🔬", "🔭",
    "⏰", "⌛", "📱", "💻", "📷", "📺", "🔋", "💰", "💎", "👑", "🎩", "👓", "👔", "👕", "👖", "👗",
    "🧦", "👟", "👠", "💄", "💍", "🧸", "🪁", "🧹", "🛁", "🚽", "🚪", "🛏\uFE0F", "🪑", "🛒", "💊", "💉",
    "🧬", "🧭", "🪓", "🪜", "🪥", "🤖", "👾", "👻", "💀", "🤡", "🎃", "❤\uFE0F", "💔", "👍", "👋", "✌\uFE0F",
    "💪", "👀", "🧠", "🦷", "🦴", "🐾", "🪶", "📦", "🌍", "🐚", "🪂", "🛷", "⛲", "📜", "🚦", "🎠",
};
// clang-format on

std::optional<QString> fingerprintOf(const QString &sdp)
{
    // Multiline mode lets ^ and $ match at each line of the SDP, and the trailing \s* takes the
    // carriage return before the line feed.
    static const QRegularExpression line(QStringLiteral("^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\\s*$"),
                                         QRegularExpression::MultilineOption
                                             | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = line.match(sdp);
    if (!match.hasMatch())
        return std::nullopt;
    // Hex case carries no meaning but would change the hash, so "ab:cd" and "AB:CD" are made equal
    // here.
    return match.captured(1).toUpper();
}

QStringList verifyEmoji(const QString &first, const QString &second)
{
    // Sorting makes the result independent of argument order: ("B", "A") and ("A", "B") both join
    // to "AB".
    const bool swap = first > second;
    const QString joined = swap ? second + first : first + second;
    const QByteArray digest = QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256);
    QStringList emoji;
    // char may be signed, so byte 0xF0 could index at -16; as quint8 it is 240, and every value up
    // to 255 fits the 256 entries.
    for (int i = 0; i < 4; ++i)
        emoji.append(QString::fromUtf8(kVerifyEmoji[static_cast<quint8>(digest[i])]));
    return emoji;
}

} // namespace doz
