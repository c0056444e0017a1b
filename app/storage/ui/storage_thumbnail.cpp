/*
 * Fetches one stored file's picture in two steps: the constructor starts a coroutine that awaits
 * the request headers, and image(), called at paint, then asks the shared decoder for the picture.
 * _phase says which step is reached, and changed tells listeners to look again. _loading holds the
 * picture only while it is being decoded; a finished one is fetched from the decoder at each call.
 */
#include "storage/ui/storage_thumbnail.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "files/ui/picture_decode.h"

#include <utility>

namespace doz {

StorageThumbnail::StorageThumbnail(const StorageApi &api, const StorageItem &item, QObject *parent)
    : QObject(parent), _fileId(item.fileId)
{
    if (!item.thumb || item.fromStranger)
        return;
    Api *client = nullptr;
    try {
        client = item.home.isEmpty() ? &api.api() : &api.apiForHome(item.home);
    } catch (const ApiException &) {
        return; // an origin we do not know: no request
    }
    _phase = Phase::headers;
    detach(_ask(QPointer<Api>(client)), "storage thumbnail");
}

StorageThumbnail::~StorageThumbnail() = default;

QCoro::Task<> StorageThumbnail::_ask(QPointer<Api> client)
{
    QPointer<StorageThumbnail> self(this);
    HeaderList headers;
    try {
        auto pass = client->_pass();
        headers = co_await std::move(pass);
    } catch (...) {
        if (self) {
            self->_phase = Phase::broken;
            emit self->changed();
        }
        co_return;
    }
    // Either object may have been destroyed during the await, so no member is touched before this
    // check.
    if (!self || !client)
        co_return;
    _provider = PictureProvider{PictureKey{client->fileUrl(_fileId, true), headers, kDecodeWidth}, client};
    _phase = Phase::picture;
    emit changed();
}

QImage StorageThumbnail::image()
{
    if (_phase != Phase::picture)
        return {};
    if (_loading) {
        if (_loading->phase() == DecodedPicture::Phase::loading)
            return {};
        // Let go here, at paint, never inside the picture's own signal.
        _loading.reset();
        if (_phase != Phase::picture)
            return {};
    }
    std::shared_ptr<DecodedPicture> picture = fileImage(_provider);
    switch (picture->phase()) {
    case DecodedPicture::Phase::ready:
        return picture->image();
    case DecodedPicture::Phase::failed:
        // Set without a signal, unlike in _watch: the caller is already inside image() and can
        // read the phase when it returns.
        _phase = Phase::broken;
        return {};
    case DecodedPicture::Phase::loading:
        _watch(picture);
        return {};
    }
    return {};
}

void StorageThumbnail::_watch(const std::shared_ptr<DecodedPicture> &picture)
{
    _loading = picture;
    const auto done = [this](bool ok) {
        if (!ok)
            _phase = Phase::broken;
        emit changed();
    };
    // With this as context the connection ends when the thumbnail is destroyed, so done cannot run
    // on a dead object.
    connect(picture.get(), &DecodedPicture::ready, this, [done] { done(true); });
    connect(picture.get(), &DecodedPicture::failed, this, [done] { done(false); });
}

} // namespace doz
