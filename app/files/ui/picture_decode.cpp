#include "files/ui/picture_decode.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QRunnable>
#include <QSize>
#include <QThreadPool>

#include <utility>

namespace doz {

void DecodedPicture::_finish(QImage image, int status)
{
    if (image.isNull()) {
        _status = status;
        _phase = Phase::failed;
        emit failed();
        return;
    }
    _image = std::move(image);
    _phase = Phase::ready;
    emit ready();
}

PictureDecoder &PictureDecoder::shared()
{
    static PictureDecoder decoder(PictureCache::shared());
    return decoder;
}

PictureDecoder::PictureDecoder(PictureCache &bytes, qint64 maxBytes, QObject *parent)
    : QObject(parent), _bytes(bytes), _maxBytes(maxBytes)
{
    connect(&bytes, &PictureCache::evicted, this, &PictureDecoder::evict);
}

PictureDecoder::~PictureDecoder() = default;

std::shared_ptr<DecodedPicture> PictureDecoder::fileImage(const PictureProvider &provider)
{
    const PictureKey &key = provider.key;
    if (auto kept = _kept.find(key); kept != _kept.end()) {
        _order.splice(_order.begin(), _order, kept->place);
        return kept->picture;
    }
    if (auto loading = _loading.constFind(key); loading != _loading.cend())
        return *loading;
    auto picture = std::make_shared<DecodedPicture>();
    _loading.insert(key, picture);
    const std::shared_ptr<PictureBytes> fetch = _bytes.fileImage(provider);
    // The fetch's own signals call this: it holds the fetch weakly, never in a cycle.
    auto take = [this, key, picture, weak = std::weak_ptr<PictureBytes>(fetch)] {
        const std::shared_ptr<PictureBytes> fetch = weak.lock();
        if (fetch && fetch->phase() == PictureBytes::Phase::loaded)
            _decode(key, picture, fetch->bytes());
        else
            _decoded(key, picture, QImage(), fetch ? fetch->status() : 0);
    };
    if (fetch->phase() != PictureBytes::Phase::loading) {
        take();
    } else {
        connect(fetch.get(), &PictureBytes::loaded, this, take);
        connect(fetch.get(), &PictureBytes::failed, this, take);
    }
    return picture;
}

void PictureDecoder::_decode(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture,
                             const QByteArray &bytes)
{
    QPointer<PictureDecoder> self(this);
    QThreadPool::globalInstance()->start([self, key, picture, bytes] {
        QImage image = decodePictureAt(bytes, key.width);
        // Back on the UI thread; a decoder gone meanwhile drops the result.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, key, picture, image = std::move(image)]() mutable {
                if (self)
                    self->_decoded(key, picture, std::move(image));
            },
            Qt::QueuedConnection);
    });
}

void PictureDecoder::_decoded(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture, QImage image,
                              int status)
{
    const bool current = _loading.value(key) == picture;
    if (current)
        _loading.remove(key);
    picture->_finish(std::move(image), status);
    if (current && picture->phase() == DecodedPicture::Phase::ready)
        _keep(key, picture);
}

void PictureDecoder::_keep(const PictureKey &key, const std::shared_ptr<DecodedPicture> &picture)
{
    const qint64 bytes = picture->image().sizeInBytes();
    if (bytes > _maxBytes)
        return; // a picture larger than the whole cache is shown but not kept
    _order.push_front(key);
    _kept.insert(key, Kept{picture, _order.begin(), bytes});
    _bytesHeld += bytes;
    while (_bytesHeld > _maxBytes && !_order.empty()) {
        const PictureKey oldest = _order.back();
        _order.pop_back();
        _bytesHeld -= _kept.take(oldest).bytes;
    }
}

void PictureDecoder::evict(const PictureKey &key)
{
    _loading.remove(key);
    const auto kept = _kept.find(key);
    if (kept == _kept.end())
        return;
    _order.erase(kept->place);
    _bytesHeld -= kept->bytes;
    _kept.erase(kept);
}

std::shared_ptr<DecodedPicture> fileImage(const PictureProvider &provider)
{
    return PictureDecoder::shared().fileImage(provider);
}

QImage decodePictureAt(const QByteArray &bytes, int width)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const bool wider = width > 0 && size.isValid() && size.width() > width;
    // The PNG reader scales a palette picture into a dithered black-and-white one: those are read
    // whole, in full colour, and scaled here. Any other kind the reader scales itself, a big JPEG at
    // a fraction of the cost.
    const QImage::Format format = reader.imageFormat();
    const bool palette = format == QImage::Format_Mono || format == QImage::Format_MonoLSB
                         || format == QImage::Format_Indexed8;
    if (wider && !palette)
        reader.setScaledSize(QSize(width, qMax(1, static_cast<int>(qint64(size.height()) * width / size.width()))));
    QImage image = reader.read();
    if (!palette || image.isNull())
        return image;
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.width() > width && width > 0)
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    return image;
}

} // namespace doz
