/*
 * Decides what one avatar view shows at this moment and draws it, without waiting for a load.
 * paintAvatar reads size, ratio and owner from the painter, avatarFace asks the AvatarPictures
 * cache, and drawAvatarFace places the resulting image. A view whose picture is still loading
 * leaves its widget with the cache; the later repaint takes the same path again and then finds the
 * picture.
 */
#include "avatars/ui/avatar_paint.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/avatar_view.h"
#include "avatars/ui/avatar_pictures.h"

#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The tile letter of a name: finding the first character is costly enough to keep, and lists
// paint the same few hundred names again and again.
QString initialOf(const QString &name)
{
    static QHash<QString, QString> known;
    if (const auto at = known.constFind(name); at != known.cend())
        return *at;
    // Checked before the insert, so the map holds at most 4097 names before it starts afresh.
    if (known.size() > 4096)
        known.clear();
    const QString initial = avatarInitial(name);
    known.insert(name, initial);
    return initial;
}

} // namespace

QString shownAvatarKey(const AvatarSpec &spec)
{
    return spec.follow ? AvatarBook::instance().of(spec.id, spec.key) : spec.key;
}

AvatarFace avatarFace(const AvatarSpec &spec, double size, double ratio, const DozPalette &palette, QWidget *owner,
                      const QRect &ownerRect)
{
    AvatarPictures &pictures = AvatarPictures::instance();
    AvatarFace face;
    face.shownKey = shownAvatarKey(spec);
    // Registered before the early returns, so a view that has no key yet still repaints when the
    // book learns one.
    if (spec.follow)
        pictures.notifyOnBookChange(spec.id, owner);
    auto fallback = [&] {
        // The group tile needs an empty key: a group whose picture is loading or failed gets the
        // letter tile.
        if (spec.group && face.shownKey.isEmpty()) {
            face.kind = AvatarFace::Kind::group;
            face.image = pictures.groupTile(palette, size, ratio);
        } else {
            face.kind = AvatarFace::Kind::letter;
            face.image = pictures.letterTile(avatarColor(spec.id), initialOf(spec.name), size, ratio);
        }
        return face;
    };
    if (face.shownKey.isEmpty() || size <= 0)
        return fallback();

    const double device = size * ratio;
    face.variant = avatarVariant(size, ratio);
    // Rounds up to whole device pixels: 45 at 1.25 is 56.25, so 57. The small subtraction absorbs
    // floating-point noise: 100 × 1.1 comes out just above 110 and would otherwise give 111.
    face.pixels = std::max(1, int(std::ceil(device - 1e-9)));
    const AvatarImage wanted = avatarImage(face.shownKey, face.variant);
    QImage round = pictures.picture(wanted, face.pixels, ratio);
    if (!round.isNull()) {
        pictures.setLastShown(spec.id, face.pixels, spec.follow, wanted);
        face.kind = AvatarFace::Kind::picture;
        face.image = round;
        return face;
    }
    // Asked after picture(), which drops an expired failure and starts a new load; in the other
    // order the tile would stay one paint longer.
    if (pictures.failed(wanted, face.pixels))
        return fallback();
    pictures.notifyOnLanding(wanted, face.pixels, owner, ownerRect);
    // The previous picture of this view stays until the new one is decoded.
    const AvatarImage previous = pictures.lastShown(spec.id, face.pixels, spec.follow);
    if (!previous.key.isEmpty()) {
        // The previous picture may have been evicted since, and then the tile is drawn.
        round = pictures.peek(previous, face.pixels);
        if (!round.isNull()) {
            face.kind = AvatarFace::Kind::picture;
            face.image = round;
            return face;
        }
    }
    return fallback();
}

void drawAvatarFace(QPainter &painter, const QRectF &rect, const AvatarFace &face)
{
    if (face.image.isNull())
        return;
    const double ratio = face.image.devicePixelRatio();
    const QSizeF logical(face.image.width() / ratio, face.image.height() / ratio);
    // Pictures are shared by decoded edge, not by ratio: 88 pixels made for 44 at ratio 2 may also
    // serve a view of 88 at ratio 1, which then needs scaling.
    if (logical == rect.size()) {
        painter.drawImage(rect.topLeft(), face.image);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect, face.image);
    painter.restore();
}

void paintAvatar(QPainter &painter, const QRectF &rect, const AvatarSpec &spec)
{
    QPaintDevice *device = painter.device();
    const double ratio = device ? device->devicePixelRatioF() : 1.0;
    QWidget *owner = device && device->devType() == QInternal::Widget ? static_cast<QWidget *>(device) : nullptr;
    // The painter may be translated to a row, so the rect is mapped to widget coordinates, which
    // update() expects, and rounded outwards to cover the soft edge.
    const QRect ownerRect = owner ? painter.transform().mapRect(rect).toAlignedRect() : QRect();
    const DozPalette &palette = owner ? DozPalette::of(owner) : DozPalette::current();
    const double size = std::min(rect.width(), rect.height());
    drawAvatarFace(painter, QRectF(rect.topLeft(), QSizeF(size, size)),
                   avatarFace(spec, size, ratio, palette, owner, ownerRect));
}

} // namespace doz
