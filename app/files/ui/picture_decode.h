#pragma once

// The views' side of the one picture cache of the process. A view asks for a picture by its
// provider and gets a handle that signals ready or failed. The bytes come from the data side's
// cache; they are decoded off the UI thread at the asked width (height by the aspect ratio; a
// picture narrower than that keeps its size) and kept by (address, headers, width) in a
// least-recently-used cache bounded by the bytes of the decoded pictures, so a grid of hundreds of
// thumbnails never holds every one of them. A failed picture is not kept: the next ask loads it
// again, and so does the next ask for a picture the cache dropped.

#include "files/picture_cache.h"

#include <QHash>
#include <QImage>
#include <QObject>

#include <list>
#include <memory>

namespace doz {

class DecodedPicture : public QObject {
    Q_OBJECT
public:
    enum class Phase { loading, ready, failed };
    Phase phase() const { return _phase; }
    const QImage &image() const { return _image; }
    // The HTTP status of a failed fetch (410 for a file the server deleted); 0 when no answer came
    // or the bytes did not decode.
    int status() const { return _status; }

signals:
    void ready();
    void failed();

private:
    friend class PictureDecoder;
    void _finish(QImage image, int status = 0);

    Phase _phase = Phase::loading;
    QImage _image;
    int _status = 0;
};

class PictureDecoder : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 64 * 1024 * 1024;

    // The one decoder of the process, following the data side's evictions.
    static PictureDecoder &shared();
    explicit PictureDecoder(PictureCache &bytes, qint64 maxBytes = kMaxBytes, QObject *parent = nullptr);
    ~PictureDecoder() override;

    // The picture: at once when it is kept, else loaded and decoded; a load that is running is shared.
    std::shared_ptr<DecodedPicture> fileImage(const PictureProvider &provider);
    // Drops what is kept or running for exactly that key.
    void evict(const PictureKey &key);

    qint64 bytesHeld() const { return _bytesHeld; }
    int count() const { return static_cast<int>(_order.size()); }
    bool holds(const PictureKey &key) const { return _kept.contains(key); }

private:
    struct Kept {
        std::shared_ptr<DecodedPicture> picture;
        std::list<PictureKey>::iterator place;
        qint64 bytes = 0;
    };
    void _decode(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture, const QByteArray &bytes);
    void _decoded(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture, QImage image, int status = 0);
    void _keep(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture);

    PictureCache &_bytes;
    const qint64 _maxBytes;
    qint64 _bytesHeld = 0;
    std::list<PictureKey> _order; // most recently used first
    QHash<PictureKey, Kept> _kept;
    QHash<PictureKey, std::shared_ptr<DecodedPicture>> _loading;
};

// The shared decoder's picture for a provider.
std::shared_ptr<DecodedPicture> fileImage(const PictureProvider &provider);

// Picture bytes decoded, turned as the camera meant and brought down to width (height by the
// aspect ratio) when wider; a null image when they do not decode. Runs on any thread.
QImage decodePictureAt(const QByteArray &bytes, int width);

} // namespace doz
