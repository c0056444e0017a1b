#pragma once

// The picture of one stored file in the thumbnail grid. Whether it is asked for is decided once,
// when it is made: never for a file without a thumbnail or from a stranger, nor for a file whose
// home origin is not known; otherwise the thumbnail address of the file's home is loaded with that
// home's authorization headers and decoded 320 px wide through the shared picture decoder.
//
// The thumbnail keeps its address and headers, not the decoded picture: the decoder's bounded
// cache holds the pictures, so a grid of hundreds of files keeps only the recent ones decoded. A
// picture the cache dropped is asked for again when its tile paints.

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>

#include "files/picture_cache.h"
#include "storage/storage_api.h"

#include <QImage>

#include <memory>

namespace doz {

class DecodedPicture;

class StorageThumbnail : public QObject {
    Q_OBJECT
public:
    static constexpr int kDecodeWidth = 320;

    enum class Phase {
        none,    // no request: the kind's placeholder icon
        headers, // the headers are awaited: an empty placeholder
        picture, // the picture is on its way or shown
        broken,  // the picture failed: the broken-picture icon
    };

    StorageThumbnail(const StorageApi &api, const StorageItem &item, QObject *parent = nullptr);
    ~StorageThumbnail() override;

    Phase phase() const { return _phase; }
    // The decoded picture when the decoder holds it; otherwise null, and the picture is asked for
    // (the thumbnail signals changed once it is there).
    QImage image();
    const PictureProvider &provider() const { return _provider; }

signals:
    void changed();

private:
    QCoro::Task<> _ask(QPointer<Api> client);
    void _watch(const std::shared_ptr<DecodedPicture> &picture);

    const QString _fileId;
    Phase _phase = Phase::none;
    PictureProvider _provider;
    std::shared_ptr<DecodedPicture> _loading; // only while the decoder works on it
};

} // namespace doz
