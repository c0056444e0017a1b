#include "media/ui/mpv_handle.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <clocale>
#include <coroutine>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace doz {

namespace {

// libmpv refuses to start under a locale whose numbers are not written the C way.
void setNumericLocaleOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_NUMERIC, "C"); });
}

// Waits for a reply to finish. Destroying the handle aborts the reply, which finishes it, so the
// waiter always resumes.
struct MpvReplyFinished {
    QNetworkReply *reply;
    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiter) const
    {
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [waiter] { waiter.resume(); }, Qt::SingleShotConnection);
    }
    void await_resume() const {}
};

} // namespace

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

MpvHandle::MpvHandle(const MpvOptions &options, const char *logLevel, QObject *parent)
    : QObject(parent), _lib(MpvLibrary::get())
{
    setNumericLocaleOnce();
    _mpv = _lib.mpv_create();
    if (!_mpv)
        throw std::runtime_error("the media player could not be made");
    // Addresses are the service's own files: no site resolver, no scripts, no key bindings.
    const MpvOptions base = {{"ytdl", "no"},
                             {"load-scripts", "no"},
                             {"input-default-bindings", "no"},
                             {"input-vo-keyboard", "no"},
                             {"terminal", "no"}};
    for (const auto &[name, value] : base + options)
        _lib.mpv_set_option_string(_mpv, name.constData(), value.constData());
    _lib.mpv_request_log_messages(_mpv, logLevel);
    if (_lib.mpv_initialize(_mpv) < 0) {
        _lib.mpv_terminate_destroy(_mpv);
        throw std::runtime_error("the media player could not start");
    }
    // mpv calls this on its own threads, under its lock; the work is queued onto this object's loop.
    _lib.mpv_set_wakeup_callback(
        _mpv,
        [](void *context) {
            auto *self = static_cast<MpvHandle *>(context);
            QMetaObject::invokeMethod(
                self, [self] { self->_drain(); }, Qt::QueuedConnection);
        },
        this);
}

MpvHandle::~MpvHandle()
{
    *_alive = false;
    for (const QPointer<QNetworkReply> &walk : std::as_const(_walks)) {
        if (walk)
            walk->abort(); // ends an open still asking where the media is
    }
    _lib.mpv_set_wakeup_callback(_mpv, nullptr, nullptr);
    _lib.mpv_terminate_destroy(_mpv);
}

void MpvHandle::observe(const char *name, mpv_format format)
{
    _lib.mpv_observe_property(_mpv, 0, name, format);
}

std::optional<QString> MpvHandle::get(const QByteArray &name) const
{
    char *value = _lib.mpv_get_property_string(_mpv, name.constData());
    if (!value)
        return std::nullopt;
    const QString out = QString::fromUtf8(value);
    _lib.mpv_free(value);
    return out;
}

void MpvHandle::set(const QByteArray &name, const QByteArray &value)
{
    const int rc = _lib.mpv_set_property_string(_mpv, name.constData(), value.constData());
    if (rc < 0)
        throw std::runtime_error(name.toStdString() + ": " + _lib.mpv_error_string(rc));
}

void MpvHandle::setFlag(const QByteArray &name, bool value)
{
    int flag = value ? 1 : 0;
    const int rc = _lib.mpv_set_property(_mpv, name.constData(), MPV_FORMAT_FLAG, &flag);
    if (rc < 0)
        throw std::runtime_error(name.toStdString() + ": " + _lib.mpv_error_string(rc));
}

void MpvHandle::command(const QList<QByteArray> &args, const char *what)
{
    std::vector<const char *> argv;
    for (const QByteArray &arg : args)
        argv.push_back(arg.constData());
    argv.push_back(nullptr);
    const int rc = _lib.mpv_command(_mpv, argv.data());
    if (rc < 0)
        throw std::runtime_error(std::string(what) + ": " + _lib.mpv_error_string(rc));
}

void MpvHandle::setHeaders(const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QList<QByteArray> fields;
    for (const auto &[name, value] : headers)
        fields.append(name + ": " + value);
    std::vector<mpv_node> items(size_t(fields.size()));
    for (qsizetype i = 0; i < fields.size(); ++i) {
        items[size_t(i)].format = MPV_FORMAT_STRING;
        items[size_t(i)].u.string = fields[i].data();
    }
    mpv_node_list list{int(items.size()), items.data(), nullptr};
    mpv_node node;
    node.format = MPV_FORMAT_NODE_ARRAY;
    node.u.list = &list;
    _lib.mpv_set_property(_mpv, "http-header-fields", MPV_FORMAT_NODE, &node);
}

QCoro::Task<MpvTarget> MpvHandle::follow(QUrl url, QList<QPair<QByteArray, QByteArray>> headers)
{
    // The media's server may send the player elsewhere. The player would carry the headers along on
    // its own, so the address is followed here first and the headers go only to the same origin.
    auto alive = _alive;
    if (!_net)
        _net = new QNetworkAccessManager(this);
    for (int hop = 0; hop < 5 && !headers.isEmpty(); ++hop) {
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            break;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        request.setRawHeader("Range", "bytes=0-0");
        QNetworkReply *reply = _net->get(request);
        QPointer<QNetworkReply> walk(reply);
        _walks.append(walk);
        co_await MpvReplyFinished{reply};
        if (!*alive)
            co_return MpvTarget{url, {}};
        _walks.removeAll(walk);
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 300 || status > 399 || !reply->hasRawHeader("Location"))
            break;
        const QUrl next = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        if (!sameOrigin(next, url))
            headers.clear();
        url = next;
    }
    co_return MpvTarget{url, headers};
}

void MpvHandle::_drain()
{
    auto alive = _alive;
    while (*alive) {
        mpv_event *event = _lib.mpv_wait_event(_mpv, 0);
        if (!event || event->event_id == MPV_EVENT_NONE)
            return;
        // A copy: the handler may destroy the handle, and itself with it.
        if (const auto handler = _handler)
            handler(*event);
    }
}

} // namespace doz
