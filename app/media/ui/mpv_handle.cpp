#include "media/ui/mpv_handle.h"

#include "base/debug_log.h"

#include <QMetaObject>

#include <clocale>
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

} // namespace

MpvHandle::MpvHandle(const MpvOptions &options, const char *logLevel, QObject *parent)
    : QObject(parent), _lib(MpvLibrary::get())
{
    setNumericLocaleOnce();
    _mpv = _lib.mpv_create();
    if (!_mpv)
        throw std::runtime_error("the media player could not be made");
    // Addresses are the service's own files: no site resolver, no scripts, no key bindings. Only the
    // demuxer library reads a file, and only the containers the app plays: libmpv's playlist, cue and
    // edit-list readers never see one, and nothing in a file makes it open another.
    const MpvOptions base = {{"ytdl", "no"},
                             {"load-scripts", "no"},
                             {"input-default-bindings", "no"},
                             {"input-vo-keyboard", "no"},
                             {"terminal", "no"},
                             {"demuxer", "lavf"},
                             {"load-unsafe-playlists", "no"},
                             {"access-references", "no"},
                             {"ordered-chapters", "no"},
                             {"sub-auto", "no"},
                             {"audio-file-auto", "no"},
                             {"cover-art-auto", "no"}};
    QByteArray demuxerOptions = mediaDemuxerOptions();
    for (const auto &[name, value] : base + options) {
        if (name == "demuxer-lavf-o") // the caller's go first; the limits are always there
            demuxerOptions = value + "," + mediaDemuxerOptions();
        else
            _lib.mpv_set_option_string(_mpv, name.constData(), value.constData());
    }
    _lib.mpv_set_option_string(_mpv, "demuxer-lavf-o", demuxerOptions.constData());
    _lib.mpv_request_log_messages(_mpv, logLevel);
    if (_lib.mpv_initialize(_mpv) < 0) {
        _lib.mpv_terminate_destroy(_mpv);
        throw std::runtime_error("the media player could not start");
    }
    _streams = std::make_unique<MediaStreams>(this,
                                              [this](const QString &line, bool lost) { _streamSaid(line, lost); });
    try {
        _streams->attach(_lib, _mpv);
    } catch (...) {
        _lib.mpv_terminate_destroy(_mpv);
        throw;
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
    // A stream still waiting for its server would hold the handle's end: every one gives up first.
    _streams->cancelAll();
    _lib.mpv_set_wakeup_callback(_mpv, nullptr, nullptr);
    _lib.mpv_terminate_destroy(_mpv);
    _streams.reset(); // after libmpv closed its streams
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

void MpvHandle::_streamSaid(const QString &line, bool lost)
{
    zlog(QStringLiteral("media"), line);
    if (!lost || !*_alive)
        return;
    // The player sees only that its file ended early; its owner hears why, as from libmpv's own log.
    const QByteArray text = "partial file: " + line.toUtf8();
    mpv_event_log_message message{"stream", "error", text.constData(), MPV_LOG_LEVEL_ERROR};
    mpv_event event{};
    event.event_id = MPV_EVENT_LOG_MESSAGE;
    event.data = &message;
    if (const auto handler = _handler)
        handler(event);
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
