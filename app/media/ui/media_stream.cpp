#include "media/ui/media_stream.h"

#include "base/asset_paths.h"
#include "media/ui/mpv_library.h"

#include <QHash>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace doz {

namespace {

// Bytes read ahead for libmpv beyond its own demuxer cache; the network waits while they are held.
constexpr qsizetype kHeld = 1 << 20;
// What Qt reads from the socket for a reply before it waits for us: the back-pressure.
constexpr qint64 kSocketBuffer = 64 * 1024;
// An answer, or the next byte while bytes are wanted, comes within this or the stream fails.
constexpr int kWaitMs = 10'000;
// Redirects a stream follows before it gives up.
constexpr int kHops = 5;

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

bool webScheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

class Fetcher;

// One stream, shared by libmpv's thread (reads, seeks) and the network thread (the replies).
struct Stream {
    const quint64 id;
    std::mutex lock;
    std::condition_variable wake;
    // Under lock.
    quint64 gen = 0;       // the request libmpv waits for; a seek makes a new one
    bool answered = false; // the request's answer came (size and range known)
    bool ended = false;    // the request's body is all held
    bool failed = false;
    bool cancelled = false;
    bool full = false;    // the network waits for libmpv to take what is held
    bool asked = false;   // more was asked of the network since it waited
    bool playing = false; // libmpv opened it (a later failure is a lost stream)
    qint64 size = -1;
    qint64 at = 0;   // offset of the next byte libmpv reads
    QByteArray held; // from heldFrom on: the bytes at `at` onward
    qsizetype heldFrom = 0;
    QString why;
    // The network thread's side; touched only there.
    Fetcher *fetcher = nullptr;

    explicit Stream(quint64 n) : id(n) {}
    qsizetype available() const { return held.size() - heldFrom; }
    void drop(qsizetype n)
    {
        heldFrom += n;
        at += n;
        if (heldFrom == held.size()) {
            held.clear();
            heldFrom = 0;
        } else if (heldFrom > kHeld / 2) {
            held.remove(0, heldFrom);
            heldFrom = 0;
        }
    }
};

} // namespace

struct MediaStreams::Impl {
    QObject *home = nullptr;
    Report report;
    std::mutex lock;
    // Under lock.
    QHash<quint64, std::pair<QUrl, HeaderList>> sources;
    std::vector<std::weak_ptr<Stream>> open;
    quint64 next = 1;
    bool closing = false;
    // The cookies of closed streams: the player may still cancel a stream after closing it, from
    // another thread, so a cookie lives as long as the player's streams do.
    std::vector<std::shared_ptr<void>> closedCookies;
    // The network thread and its objects (made there, freed there).
    QThread *thread = nullptr;
    QObject *root = nullptr;
    QNetworkAccessManager *net = nullptr;

    // The handle outlives the network side, and a call queued for it goes with it when it goes.
    void say(const QString &line, bool lost)
    {
        QMetaObject::invokeMethod(
            home,
            [r = report, line, lost] {
                if (r)
                    r(line, lost);
            },
            Qt::QueuedConnection);
    }
    void post(std::function<void()> work) { QMetaObject::invokeMethod(root, std::move(work), Qt::QueuedConnection); }
    void startNetwork();
};

namespace {

// The network side of one stream: one reply at a time, from the offset libmpv wants.
class Fetcher final : public QObject {
public:
    Fetcher(MediaStreams::Impl *d, std::shared_ptr<Stream> stream, QUrl url, HeaderList headers)
        : QObject(d->root), _d(d), _stream(std::move(stream)), _url(std::move(url)), _headers(std::move(headers))
    {
        _stall.setSingleShot(true);
        _stall.setInterval(kWaitMs);
        connect(&_stall, &QTimer::timeout, this, [this] { _fail(QStringLiteral("timed out")); });
    }
    ~Fetcher() override { _drop(); }

    void start(quint64 gen, qint64 offset)
    {
        _gen = gen;
        _offset = offset;
        _hops = 0;
        _request();
    }
    // libmpv took bytes: read on.
    void more(quint64 gen)
    {
        if (gen == _gen)
            _pump();
    }
    void stop()
    {
        _stall.stop();
        _drop();
    }

private:
    void _drop()
    {
        if (!_reply)
            return;
        QNetworkReply *reply = std::exchange(_reply, nullptr);
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }

    void _request()
    {
        _drop();
        QNetworkRequest request(_url);
        // Redirects are ours to follow: the headers go only where they were meant to.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : std::as_const(_headers))
            request.setRawHeader(name, value);
        request.setRawHeader("Range", "bytes=" + QByteArray::number(_offset) + "-");
        _answered = false;
        _skip = 0;
        _reply = _d->net->get(request);
        _reply->setReadBufferSize(kSocketBuffer);
        connect(_reply, &QNetworkReply::metaDataChanged, this, [this] { _onAnswer(); });
        connect(_reply, &QNetworkReply::readyRead, this, [this] { _pump(); });
        connect(_reply, &QNetworkReply::finished, this, [this] { _onFinished(); });
        _stall.start();
    }

    int _status() const { return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    void _onAnswer()
    {
        if (_answered || !_reply)
            return;
        const int status = _status();
        if (status >= 300 && status < 400)
            return; // followed when it finishes
        qint64 size = -1;
        if (status == 206) {
            static const QRegularExpression range(QStringLiteral("^bytes (\\d+)-\\d+/(\\d+|\\*)$"));
            const auto m = range.match(QString::fromLatin1(_reply->rawHeader("Content-Range")).trimmed());
            if (!m.hasMatch() || m.captured(1).toLongLong() != _offset) {
                _fail(QStringLiteral("the server answered another range"));
                return;
            }
            if (m.captured(2) != QLatin1String("*"))
                size = m.captured(2).toLongLong();
        } else if (status == 200) {
            // The whole file: what lies before the offset is read past.
            _skip = _offset;
            const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                size = length.toLongLong();
        } else if (status == 416 && _offset > 0) {
            size = _offset; // asked from the end: nothing more
        } else {
            _fail(status > 0 ? QStringLiteral("HTTP %1").arg(status) : QStringLiteral("no answer"));
            return;
        }
        _answered = true;
        {
            std::lock_guard guard(_stream->lock);
            if (_stream->gen != _gen)
                return;
            _stream->answered = true;
            if (size >= 0)
                _stream->size = size;
            if (status == 416)
                _stream->ended = true;
        }
        _stream->wake.notify_all();
    }

    void _pump()
    {
        if (!_reply || !_answered)
            return;
        bool woke = false;
        {
            std::lock_guard guard(_stream->lock);
            if (_stream->gen != _gen || _stream->cancelled)
                return;
            _stream->asked = false;
            while (_reply->bytesAvailable() > 0) {
                if (_skip > 0) {
                    const QByteArray passed = _reply->read(std::min(_skip, _reply->bytesAvailable()));
                    _skip -= passed.size();
                    continue;
                }
                const qsizetype room = kHeld - _stream->available();
                if (room <= 0)
                    break;
                const QByteArray bytes = _reply->read(std::min<qint64>(room, _reply->bytesAvailable()));
                _stream->held.append(bytes);
                woke = woke || !bytes.isEmpty();
            }
            _stream->full = _reply->bytesAvailable() > 0 || _stream->available() >= kHeld;
            if (_reply->isFinished() && _reply->bytesAvailable() == 0 && _reply->error() == QNetworkReply::NoError) {
                _stream->ended = true;
                woke = true;
            }
            // While libmpv holds back, the network may rest; otherwise a silent server fails.
            if (_stream->full || _stream->ended)
                _stall.stop();
            else
                _stall.start();
        }
        if (woke)
            _stream->wake.notify_all();
    }

    void _onFinished()
    {
        if (!_reply)
            return;
        const int status = _status();
        if (status >= 300 && status < 400 && _reply->hasRawHeader("Location")) {
            const QUrl next = _url.resolved(QUrl::fromEncoded(_reply->rawHeader("Location")));
            if (++_hops > kHops || !webScheme(next)) {
                _fail(QStringLiteral("redirected too often or away from the web"));
                return;
            }
            // Another origin gets the request without the session's headers, now and for every later range.
            if (!sameOrigin(next, _url))
                _headers.clear();
            _url = next;
            _request();
            return;
        }
        if (_reply->error() != QNetworkReply::NoError) {
            const QString why = status > 0 ? QStringLiteral("HTTP %1").arg(status)
                                           : QStringLiteral("network error %1").arg(int(_reply->error()));
            _fail(why);
            return;
        }
        _onAnswer();
        _pump();
    }

    void _fail(const QString &why)
    {
        _stall.stop();
        _drop();
        bool lost = false;
        {
            std::lock_guard guard(_stream->lock);
            if (_stream->gen != _gen || _stream->cancelled || _stream->failed)
                return;
            _stream->failed = true;
            _stream->why = why;
            lost = _stream->playing;
        }
        _stream->wake.notify_all();
        _d->say(QStringLiteral("%1://%2: %3").arg(QLatin1String(kMediaScheme)).arg(_stream->id).arg(why), lost);
    }

    MediaStreams::Impl *_d;
    std::shared_ptr<Stream> _stream;
    QUrl _url;
    HeaderList _headers;
    QNetworkReply *_reply = nullptr;
    QTimer _stall;
    quint64 _gen = 0;
    qint64 _offset = 0;
    qint64 _skip = 0;
    int _hops = 0;
    bool _answered = false;
};

// What libmpv holds for an open stream.
struct Cookie {
    MediaStreams::Impl *d;
    std::shared_ptr<Stream> stream; // reads, seeks and the close never overlap; a cancel may
    std::mutex closing;             // guards the stream's release against a late cancel
};

// Waits until the stream's current request was answered; false when it failed or was cancelled.
bool waitAnswer(Stream &s, std::unique_lock<std::mutex> &held)
{
    s.wake.wait_for(held, std::chrono::milliseconds(kWaitMs + 1000),
                    [&] { return s.answered || s.failed || s.cancelled; });
    return s.answered && !s.failed && !s.cancelled;
}

void ask(MediaStreams::Impl *d, const std::shared_ptr<Stream> &stream, std::function<void(Fetcher &)> work)
{
    d->post([stream, work = std::move(work)] {
        if (stream->fetcher)
            work(*stream->fetcher);
    });
}

int64_t readStream(void *cookie, char *buf, uint64_t nbytes)
{
    auto *c = static_cast<Cookie *>(cookie);
    Stream &s = *c->stream;
    std::unique_lock held(s.lock);
    for (;;) {
        if (s.cancelled)
            return -1;
        if (s.available() > 0) {
            const qsizetype n = qsizetype(std::min<uint64_t>(nbytes, uint64_t(s.available())));
            std::memcpy(buf, s.held.constData() + s.heldFrom, size_t(n));
            s.drop(n);
            if (s.full && !s.asked && s.available() < kHeld / 2) {
                s.asked = true;
                const quint64 gen = s.gen;
                ask(c->d, c->stream, [gen](Fetcher &f) { f.more(gen); });
            }
            return n;
        }
        if (s.failed)
            return -1;
        if (s.ended)
            return 0;
        if (s.full && !s.asked) {
            s.asked = true;
            const quint64 gen = s.gen;
            ask(c->d, c->stream, [gen](Fetcher &f) { f.more(gen); });
        }
        s.wake.wait(held);
    }
}

int64_t seekStream(void *cookie, int64_t offset)
{
    auto *c = static_cast<Cookie *>(cookie);
    Stream &s = *c->stream;
    std::unique_lock held(s.lock);
    if (s.cancelled || offset < 0 || (s.size >= 0 && offset > s.size))
        return MPV_ERROR_GENERIC;
    if (offset >= s.at && offset - s.at <= s.available()) {
        s.drop(qsizetype(offset - s.at)); // already read ahead
        return offset;
    }
    // Anywhere else: a new range request.
    const quint64 gen = ++s.gen;
    s.answered = s.ended = s.failed = s.full = s.asked = false;
    s.held.clear();
    s.heldFrom = 0;
    s.at = offset;
    ask(c->d, c->stream, [gen, offset](Fetcher &f) { f.start(gen, offset); });
    return waitAnswer(s, held) ? offset : MPV_ERROR_GENERIC;
}

int64_t sizeOfStream(void *cookie)
{
    Stream &s = *static_cast<Cookie *>(cookie)->stream;
    std::lock_guard held(s.lock);
    return s.size >= 0 ? s.size : MPV_ERROR_UNSUPPORTED;
}

void cancel(const std::shared_ptr<Stream> &stream)
{
    {
        std::lock_guard held(stream->lock);
        stream->cancelled = true;
    }
    stream->wake.notify_all();
}

void cancelStream(void *cookie)
{
    auto *c = static_cast<Cookie *>(cookie);
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard held(c->closing);
        stream = c->stream;
    }
    if (!stream)
        return; // closed already
    cancel(stream);
    ask(c->d, stream, [](Fetcher &f) { f.stop(); });
}

void closeStream(void *cookie)
{
    auto *c = static_cast<Cookie *>(cookie);
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard held(c->closing);
        stream = std::exchange(c->stream, nullptr);
    }
    cancel(stream);
    c->d->post([stream] { delete std::exchange(stream->fetcher, nullptr); });
    std::lock_guard guard(c->d->lock);
    c->d->closedCookies.push_back(std::shared_ptr<void>(c, [](void *p) { delete static_cast<Cookie *>(p); }));
}

int openStream(void *userData, char *uri, mpv_stream_cb_info *info)
{
    auto *d = static_cast<MediaStreams::Impl *>(userData);
    const QByteArray prefix = QByteArray(kMediaScheme) + "://";
    const QByteArray address(uri);
    if (!address.startsWith(prefix))
        return MPV_ERROR_LOADING_FAILED;
    const quint64 id = address.mid(prefix.size()).toULongLong();
    std::shared_ptr<Stream> stream;
    std::pair<QUrl, HeaderList> source;
    {
        std::lock_guard guard(d->lock);
        const auto found = d->sources.constFind(id);
        if (d->closing || found == d->sources.constEnd())
            return MPV_ERROR_LOADING_FAILED;
        source = *found;
        stream = std::make_shared<Stream>(id);
        std::erase_if(d->open, [](const std::weak_ptr<Stream> &w) { return w.expired(); });
        d->open.push_back(stream);
    }
    d->post([d, stream, source] {
        stream->fetcher = new Fetcher(d, stream, source.first, source.second);
        stream->fetcher->start(0, 0);
    });
    bool answered = false;
    {
        std::unique_lock held(stream->lock);
        answered = waitAnswer(*stream, held);
        stream->playing = answered;
    }
    if (!answered) {
        cancel(stream);
        d->post([stream] { delete std::exchange(stream->fetcher, nullptr); });
        return MPV_ERROR_LOADING_FAILED;
    }
    info->cookie = new Cookie{d, std::move(stream), {}};
    info->read_fn = &readStream;
    info->seek_fn = &seekStream;
    info->size_fn = &sizeOfStream;
    info->close_fn = &closeStream;
    info->cancel_fn = &cancelStream;
    return 0;
}

} // namespace

void MediaStreams::Impl::startNetwork()
{
    if (thread)
        return;
    thread = new QThread;
    thread->setObjectName(QStringLiteral("doz-media-net"));
    root = new QObject;
    root->moveToThread(thread);
    thread->start();
    QMetaObject::invokeMethod(
        root, [this] { net = new QNetworkAccessManager(root); }, Qt::BlockingQueuedConnection);
}

MediaStreams::MediaStreams(QObject *home, Report report) : _d(std::make_unique<Impl>())
{
    _d->home = home;
    _d->report = std::move(report);
}

MediaStreams::~MediaStreams()
{
    cancelAll();
    if (!_d->thread)
        return;
    // Whatever libmpv left open goes with the network side, on its own thread.
    QObject *root = _d->root;
    QMetaObject::invokeMethod(
        root,
        [root] {
            // The fetchers first: they let go of their replies, which the network client frees.
            const QObjectList children = root->children();
            for (QObject *child : children) {
                if (dynamic_cast<Fetcher *>(child))
                    delete child;
            }
            delete root;
        },
        Qt::BlockingQueuedConnection);
    _d->thread->quit();
    _d->thread->wait();
    delete _d->thread;
}

void MediaStreams::attach(const MpvLibrary &lib, mpv_handle *handle)
{
    if (lib.mpv_stream_cb_add_ro(handle, kMediaScheme, _d.get(), &openStream) < 0)
        throw std::runtime_error("the media player refused its stream");
}

QByteArray MediaStreams::address(const QString &url, const HeaderList &headers)
{
    static const QString assetScheme = QStringLiteral("asset:///");
    if (url.startsWith(assetScheme))
        return assetPath(url.mid(assetScheme.size())).toUtf8();
    const QUrl parsed(url);
    if (parsed.scheme().isEmpty() && !url.isEmpty())
        return url.toUtf8(); // a local file: libmpv reads it as it is
    if (!webScheme(parsed) || parsed.host().isEmpty())
        throw std::runtime_error("Failed to open: the address is not one the app plays");
    _d->startNetwork();
    std::lock_guard guard(_d->lock);
    const quint64 id = _d->next++;
    _d->sources.insert(id, {parsed, headers});
    return QByteArray(kMediaScheme) + "://" + QByteArray::number(id);
}

quint64 MediaStreams::mark() const
{
    std::lock_guard guard(_d->lock);
    return _d->next;
}

void MediaStreams::retire(quint64 mark)
{
    std::vector<std::shared_ptr<Stream>> waiting;
    {
        std::lock_guard guard(_d->lock);
        _d->sources.removeIf([mark](const auto &entry) { return entry.key() < mark; });
        for (const std::weak_ptr<Stream> &w : _d->open) {
            std::shared_ptr<Stream> s = w.lock();
            if (s && s->id < mark)
                waiting.push_back(std::move(s));
        }
    }
    for (const std::shared_ptr<Stream> &s : waiting) {
        bool opening = false;
        {
            std::lock_guard held(s->lock);
            opening = !s->playing;
        }
        if (opening)
            cancel(s);
    }
}

void MediaStreams::cancelAll()
{
    std::vector<std::shared_ptr<Stream>> all;
    {
        std::lock_guard guard(_d->lock);
        _d->closing = true;
        _d->sources.clear();
        for (const std::weak_ptr<Stream> &w : _d->open) {
            if (std::shared_ptr<Stream> s = w.lock())
                all.push_back(std::move(s));
        }
    }
    for (const std::shared_ptr<Stream> &s : all)
        cancel(s);
}

QByteArray mediaDemuxerOptions()
{
    // Audio: mp3, AAC (ADTS), MP4/M4A, Ogg (Opus, Vorbis), WAV; video: MP4, WebM/Matroska. Nested opens
    // may use only our scheme, which the demuxer library does not have: none at all.
    return QByteArray("format_whitelist=[mp3,aac,mov,ogg,wav,matroska],protocol_whitelist=[") + kMediaScheme + "]";
}

} // namespace doz
