#pragma once

// What every avatar view shares: the colour and letter of a tile, and which picture a view of a
// given size asks for. The views themselves live in ui/.

#include <QHashFunctions>
#include <QString>
#include <QtGlobal>

namespace doz {

// The tile colour of an account (ARGB): one of eight, by the id's absolute value modulo 8.
quint32 avatarColor(qint64 id);

// The tile's letter: the first user-perceived character of the trimmed name (a composed letter or
// an emoji counts as one), upper-cased; "?" for a blank name.
QString avatarInitial(const QString &name);

// One picture of an avatar key in one of the server's two sizes. Views decode it at their own
// device size, so decoded pictures are kept per picture and decoded size.
struct AvatarImage {
    QString key;
    int size = 128;

    bool operator==(const AvatarImage &) const = default;
    // "AvatarImage(" + key + ", " + size + ")".
    QString toString() const;
};

size_t qHash(const AvatarImage &image, size_t seed = 0) noexcept;

// The variant a view drawn at size logical pixels on a device of this ratio asks for: 512 above
// 128 device pixels, else 128.
int avatarVariant(double size, double ratio);

// The picture of a key at a variant. A built-in preset ships as one file for every size, so its
// pictures are always named at 128 (the decoded size still follows the view).
AvatarImage avatarImage(const QString &key, int size);

} // namespace doz
