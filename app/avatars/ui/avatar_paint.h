#pragma once

// How one avatar looks right now, for widgets and for lists that paint their rows:
//
//   paintAvatar(painter, QRectF(x, y, 44, 44), {.id = chat.id, .name = chat.title, .key = chat.avatar});
//
// The picture shows when it is decoded; until then the previous picture of the same view stays
// (no blank frame between two pictures), else the tile. When the picture lands, or the avatar book
// learns a new key for the id, the widget painted on is asked to repaint.

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QtGlobal>

class QPainter;
class QWidget;

namespace doz {

struct DozPalette;

struct AvatarSpec {
    qint64 id = 0;      // person, bot or group chat id: the tile colour and the key into AvatarBook
    QString name;       // the tile's letter
    QString key;        // avatar key, "" for none
    bool group = false; // a group without a picture shows the group tile
    bool follow = true; // show the latest key AvatarBook holds for the id instead of key
};

// The key a view shows: the book's latest for the id when it follows, else its own.
QString shownAvatarKey(const AvatarSpec &spec);

struct AvatarFace {
    enum class Kind { picture, letter, group };
    Kind kind = Kind::letter;
    QString shownKey;
    // The round picture (decoded at the view's device size) or the tile.
    QImage image;
    // The picture the view wants and its decoded edge (variant 0 when it shows no key).
    int variant = 0;
    int pixels = 0;
};

// Decides the face of a view of size × size logical pixels on a device of this ratio, starting the
// picture's load when needed. owner (when given) repaints within ownerRect when the picture lands
// or the followed key changes.
AvatarFace avatarFace(const AvatarSpec &spec, double size, double ratio, const DozPalette &palette,
                      QWidget *owner = nullptr, const QRect &ownerRect = {});

// Draws a face into rect (a circle of rect's size).
void drawAvatarFace(QPainter &painter, const QRectF &rect, const AvatarFace &face);

// Both at once, for painted rows: the ratio is the painted device's, the owner the widget painted
// on (none when painting into an image).
void paintAvatar(QPainter &painter, const QRectF &rect, const AvatarSpec &spec);

} // namespace doz
