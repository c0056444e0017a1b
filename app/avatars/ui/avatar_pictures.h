#pragma once

// The one cache of decoded avatar pictures and tiles, shared by the avatar widgets and by lists
// that paint their rows. A picture is decoded at the device size it is drawn at, clipped to a
// circle once and kept per (picture, decoded size); letter and group tiles are kept per colour,
// letter, size and pixel ratio. Everything held counts toward one budget of decoded pixels, and
// the least recently used goes first.
//
//   QImage round = AvatarPictures::instance().picture(avatarImage(key, 128), 88);
//   if (round.isNull()) ... // loading: draw the tile; landed() follows

#include "avatars/avatar_view.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QWidget>

#include <list>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

struct DozPalette;

class AvatarPictures : public QObject {
    Q_OBJECT
public:
    // Decoded pixels (4 bytes each) held at most.
    static constexpr qint64 kLimitBytes = 64LL * 1024 * 1024;
    // Picture bytes are untrusted: a header that claims a larger side is not decoded at all.
    static constexpr int kMaxSide = 4096;
    // A picture that failed is asked for again only after this long: rows repaint many times a
    // second and would otherwise fetch a missing picture on every frame.
    static constexpr qint64 kRetryMs = 30'000;

    static AvatarPictures &instance();

    // The round picture decoded at pixels × pixels when held (it becomes the most recently
    // used); else a null image, and the load starts unless one runs or the last one failed
    // within kRetryMs. A new picture carries the asker's pixel ratio, so that it draws unscaled.
    QImage picture(const AvatarImage &image, int pixels, double ratio = 1.0);
    // The picture when held, without starting anything or touching the order.
    QImage peek(const AvatarImage &image, int pixels) const;
    bool loading(const AvatarImage &image, int pixels) const;
    // The last load failed and no new one runs: views keep their tile.
    bool failed(const AvatarImage &image, int pixels) const;
    int loadsRunning() const { return int(_loading.size()); }

    // Tiles with their pixel ratio set: size × size logical pixels.
    QImage letterTile(quint32 colour, const QString &letter, double size, double ratio);
    QImage groupTile(const DozPalette &palette, double size, double ratio);

    // Repaints owner (within rect, or whole when rect is empty) once the picture lands.
    void notifyOnLanding(const AvatarImage &image, int pixels, QWidget *owner, const QRect &rect);
    // Repaints owner when the avatar book learns a key for id (or is cleared).
    void notifyOnBookChange(qint64 id, QWidget *owner);

    // The picture a view of this id last drew at this size: kept so that a new picture of the
    // same view replaces it without a tile in between.
    AvatarImage lastShown(qint64 id, int pixels, bool follow) const;
    void setLastShown(qint64 id, int pixels, bool follow, const AvatarImage &image);

    qint64 heldBytes() const { return _bytes; }
    // Pictures decoded since the start (tests and benchmarks).
    int decodes() const { return _decodes; }
    // Forgets everything held, failed and remembered (tests).
    void clear();

    // Decodes bytes into a round picture of edge × edge pixels, covering the circle; null when
    // the bytes are no picture or declare a side above kMaxSide. Runs on any thread.
    static QImage decodeRound(const QByteArray &bytes, int edge);

signals:
    void landed(const AvatarImage &image, int pixels);
    void failedToLoad(const AvatarImage &image, int pixels);

private:
    AvatarPictures();

    struct Key {
        enum class Kind : quint8 { picture, letter, group } kind = Kind::picture;
        QString text; // picture key or tile letter
        int variant = 0;
        int pixels = 0;
        quint32 fill = 0;
        quint32 ring = 0;
        quint32 ink = 0;
        double size = 0;
        double ratio = 0;
        bool operator==(const Key &) const = default;
    };
    friend size_t qHash(const Key &key, size_t seed) noexcept;
    struct Held {
        Key key;
        QImage image;
        qint64 bytes = 0;
    };
    struct Owner {
        QPointer<QWidget> widget;
        QRect rect;
    };

    static Key pictureKey(const AvatarImage &image, int pixels);
    const QImage *find(const Key &key);
    void hold(const Key &key, const QImage &image);
    static QCoro::Task<> load(AvatarImage image, int pixels, double ratio);
    void settle(const AvatarImage &image, int pixels, const QImage &round);
    void bookChanged(qint64 id);
    void bookCleared();

    std::list<Held> _order; // least recently used first
    QHash<Key, std::list<Held>::iterator> _index;
    qint64 _bytes = 0;
    QSet<Key> _loading;
    QHash<Key, qint64> _failedAt;
    QHash<Key, QList<Owner>> _waiting;
    QHash<qint64, QList<QPointer<QWidget>>> _bookOwners;
    QHash<std::pair<qint64, int>, AvatarImage> _lastShown; // (id, pixels × 2 + follow)
    int _decodes = 0;
};

} // namespace doz
