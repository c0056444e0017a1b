#pragma once

// The data side of the one picture cache of the process. A picture is asked for by its key (the
// address, the headers its request needs and the width it is shown at; width 0 is the picture as
// it comes, unresized) and fetched through the client of the server that holds it. The bytes are
// handed to the views' side, which decodes and keeps them; this side shares one fetch among the
// askers of the same address and headers, and tells the views' side which keys to drop.

#include "api/api_reply.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace doz {

class Api;

// A picture as a view asks for it: what a network picture at a decode width is elsewhere.
struct PictureKey {
    QUrl url;
    HeaderList headers;
    int width = 0; // 0: not resized
    // The plain network picture of the same address (no resizing).
    PictureKey plain() const { return {url, headers, 0}; }
    bool operator==(const PictureKey &) const = default;
};
size_t qHash(const PictureKey &key, size_t seed = 0);

// A picture to show: its key and the client that fetches it.
struct PictureProvider {
    PictureKey key;
    QPointer<Api> client;
    bool operator==(const PictureProvider &other) const;
};

// One fetch of a picture's bytes: signals loaded or failed once, keeps what came.
class PictureBytes : public QObject {
    Q_OBJECT
public:
    enum class Phase { loading, loaded, failed };
    Phase phase() const { return _phase; }
    const QByteArray &bytes() const { return _bytes; }
    // The HTTP status of the answer; 0 while loading or when no answer came.
    int status() const { return _status; }

signals:
    void loaded(const QByteArray &bytes);
    void failed(int status);

private:
    friend class PictureCache;
    void _finish(int status, QByteArray bytes);

    Phase _phase = Phase::loading;
    QByteArray _bytes;
    int _status = 0;
};

class PictureCache : public QObject {
    Q_OBJECT
public:
    // The one cache of the process.
    static PictureCache &shared();

    // The bytes of a picture, fetched through the given client; a fetch of the same address and
    // headers that is still running is shared. A handle that ended (loaded or failed) is not
    // reused: asking again fetches again, which is how a failed picture is retried.
    std::shared_ptr<PictureBytes> fileImage(const PictureProvider &provider);
    // Drops a picture: the views' side forgets what it holds for that key.
    void evict(const PictureKey &key);
    // Fetches started since the cache was made (tests and diagnostics).
    quint64 fetches() const { return _fetches; }

signals:
    void evicted(const doz::PictureKey &key);

private:
    QHash<PictureKey, std::weak_ptr<PictureBytes>> _running; // keyed by the plain key
    quint64 _fetches = 0;
};

} // namespace doz

Q_DECLARE_METATYPE(doz::PictureKey)
