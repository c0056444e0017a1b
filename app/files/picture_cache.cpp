/*
 * Fetches picture bytes and shares a running fetch among askers. A request is reduced to its plain
 * key and looked up among the running fetches; if none is loading, a new handle is registered and
 * a detached coroutine fills it. The handle then signals the outcome and its entry is dropped, so
 * finished bytes are not cached here.
 */
#include "files/picture_cache.h"

#include "api/api.h"
#include "base/detach.h"

#include <QHashFunctions>

#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

size_t qHash(const PictureKey &key, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, key.url);
    for (const auto &[name, value] : key.headers) {
        seed = combine(seed, name);
        seed = combine(seed, value);
    }
    return combine(seed, key.width);
}

bool PictureProvider::operator==(const PictureProvider &other) const
{
    // Clients are compared by identity, so the same key through two clients makes two different
    // providers.
    return key == other.key && client.data() == other.client.data();
}

void PictureBytes::_finish(int status, QByteArray bytes)
{
    _status = status;
    // A success status with no bytes, such as 204, counts as failed. Phase and bytes are set
    // before the signal, so a slot already sees the final state.
    if (status >= 200 && status <= 299 && !bytes.isEmpty()) {
        _bytes = std::move(bytes);
        _phase = Phase::loaded;
        emit loaded(_bytes);
    } else {
        _phase = Phase::failed;
        emit failed(status);
    }
}

PictureCache &PictureCache::shared()
{
    static PictureCache cache;
    return cache;
}

namespace {

QCoro::Task<> fetchInto(QPointer<Api> client, PictureKey key, std::function<void(int, QByteArray)> finish)
{
    Api::PictureFetch fetched;
    if (client) {
        auto task = client->fetchPicture(key.url, key.headers);
        fetched = co_await std::move(task);
    }
    finish(fetched.status, std::move(fetched.bytes));
}

} // namespace

std::shared_ptr<PictureBytes> PictureCache::fileImage(const PictureProvider &provider)
{
    // Width is dropped from the key, so requests for one picture at 48 and at 96 share a fetch.
    const PictureKey plain = provider.key.plain();
    if (auto running = _running.value(plain).lock(); running && running->phase() == PictureBytes::Phase::loading)
        return running;
    auto handle = std::make_shared<PictureBytes>();
    // The entry must be in place before the fetch starts: a fetch that ends at once would
    // otherwise find nothing to remove.
    _running.insert(plain, handle);
    ++_fetches;
    // The handle stays alive until its fetch ends, whoever still holds it.
    auto finish = [this, plain, handle](int status, QByteArray bytes) {
        // Only this fetch's own entry is removed, and before the signals go out, so a slot that
        // asks again starts a new fetch.
        if (_running.value(plain).lock() == handle)
            _running.remove(plain);
        handle->_finish(status, std::move(bytes));
    };
    detach(fetchInto(provider.client, plain, std::move(finish)), "picture fetch");
    return handle;
}

void PictureCache::evict(const PictureKey &key)
{
    emit evicted(key);
}

} // namespace doz
