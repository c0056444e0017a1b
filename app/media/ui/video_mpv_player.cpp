// The libmpv player under the video engine: one handle, its events brought onto the Qt loop, and its
// picture drawn by the render API: into an image that the views paint, or, when the host allows the
// GPU, by OpenGL straight into the view that shows it. libmpv itself is loaded with the first player
// (mpv_library.h), so a start that plays no video never maps it.
#include "media/ui/video_engine.h"

#include "media/ui/mpv_handle.h"
#include "media/ui/mpv_library.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <stdexcept>
#include <string>

namespace doz {

namespace {

Micros fromSeconds(double seconds)
{
    return Micros(qint64(std::llround(seconds * 1e6)));
}

class MpvPlayer;

class MpvView final : public QWidget {
public:
    explicit MpvView(MpvPlayer *player);
    ~MpvView() override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QPointer<MpvPlayer> _player;
};

// The accelerated view: OpenGL draws the picture into the widget. A render context of libmpv serves
// one OpenGL context, so the view that set up its context last owns the player's renderer.
class MpvGlView final : public QOpenGLWidget {
public:
    explicit MpvGlView(MpvPlayer *player);
    ~MpvGlView() override;

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    QPointer<MpvPlayer> _player;
};

class MpvPlayer final : public VideoPlayerLayer {
public:
    explicit MpvPlayer(const HeaderList &extraOptions);
    ~MpvPlayer() override;

    QCoro::Task<> open(QString address, HeaderList headers, Micros start, bool play) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(Micros position) override;
    QCoro::Task<> setVolume(double volume) override;
    QWidget *view() override;
    QString property(const QByteArray &name) const override;

    const QImage &frame() const { return _frame; }
    void addView(QWidget *view) { _views.append(view); }
    void removeView(QWidget *view) { _views.removeAll(view); }
    void render(bool force = false);

    // The OpenGL renderer, made in the view's current context and freed in the owner's.
    void attachGl(MpvGlView *view);
    void detachGl(MpvGlView *view);
    void paintGl(MpvGlView *view);

private:
    void _reselectVideo();
    void _onEvent(const mpv_event &event);
    void _onProperty(const mpv_event_property &p);
    void _setFlag(bool &field, bool value);
    void _publishState();

    std::unique_ptr<MpvHandle> _handle; // loaded with the first player
    const MpvLibrary &_lib;
    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr; // software output
    bool _accelerated = false;
    mpv_render_context *_glRender = nullptr;
    QPointer<MpvGlView> _glOwner;
    QByteArray _videoTrack = "auto"; // the picture's track while one was selected
    bool _videoLost = false;         // a renderer went while a file was loaded
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QImage _frame;
    QList<QPointer<QWidget>> _views;
    // What playing and buffering are made of.
    bool _active = false;    // a file is loading or loaded
    bool _loaded = false;    // the file opened
    bool _paused = false;    // "pause"
    bool _restarted = false; // playback (re)started after the load or the last seek
    bool _cacheWait = false; // "paused-for-cache"
    bool _ended = false;     // "eof-reached"
    bool _playing = false;
    bool _buffering = true;
    int _videoWidth = 0;
    int _videoHeight = 0;
};

MpvView::MpvView(MpvPlayer *player) : _player(player)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    player->addView(this);
}

MpvView::~MpvView()
{
    if (_player)
        _player->removeView(this);
}

void MpvView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!_player || _player->frame().isNull())
        return;
    // The frame is drawn at the view's size with the picture letterboxed already; a frame of an
    // older size is fitted, aspect kept and centred.
    const QImage &frame = _player->frame();
    QSizeF fitted = QSizeF(frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.drawImage(target, frame);
}

void MpvView::resizeEvent(QResizeEvent *)
{
    if (_player)
        _player->render(true);
}

MpvGlView::MpvGlView(MpvPlayer *player) : _player(player)
{
    player->addView(this);
}

MpvGlView::~MpvGlView()
{
    if (_player) {
        _player->detachGl(this);
        _player->removeView(this);
    }
}

void MpvGlView::initializeGL()
{
    // The context goes when the view moves to another window; the renderer goes with it and a new one
    // is made with the next context.
    connect(
        context(), &QOpenGLContext::aboutToBeDestroyed, this,
        [this] {
            if (_player)
                _player->detachGl(this);
        },
        Qt::DirectConnection);
    if (_player)
        _player->attachGl(this);
}

void MpvGlView::paintGL()
{
    if (_player)
        _player->paintGl(this);
}

namespace {

MpvOptions videoOptions(const HeaderList &extraOptions, bool accelerated)
{
    MpvOptions options = {{"title", "DOZ Chat"},
                          {"demuxer-max-bytes", "16777216"},
                          {"demuxer-max-back-bytes", "16777216"},
                          {"vo", "libmpv"},
                          {"hwdec", accelerated ? "auto-safe" : "no"},
                          // The file stays loaded at its end, so that play can start it again from 0.
                          {"keep-open", "yes"},
                          {"idle", "yes"}};
    for (const auto &[name, value] : extraOptions)
        options.append({name, value});
    return options;
}

} // namespace

MpvPlayer::MpvPlayer(const HeaderList &extraOptions)
    : _handle(std::make_unique<MpvHandle>(videoOptions(extraOptions, videoAcceleration()))), _lib(_handle->lib()),
      _mpv(_handle->raw()), _accelerated(videoAcceleration())
{
    // Each status field and the mpv property behind it.
    _lib.mpv_observe_property(_mpv, 0, "pause", MPV_FORMAT_FLAG);                // playing (with the load state)
    _lib.mpv_observe_property(_mpv, 0, "paused-for-cache", MPV_FORMAT_FLAG);     // buffering (with restart events)
    _lib.mpv_observe_property(_mpv, 0, "eof-reached", MPV_FORMAT_FLAG);          // completed
    _lib.mpv_observe_property(_mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);           // position
    _lib.mpv_observe_property(_mpv, 0, "duration", MPV_FORMAT_DOUBLE);           // duration
    _lib.mpv_observe_property(_mpv, 0, "demuxer-cache-time", MPV_FORMAT_DOUBLE); // buffered
    _lib.mpv_observe_property(_mpv, 0, "width", MPV_FORMAT_INT64);               // width
    _lib.mpv_observe_property(_mpv, 0, "height", MPV_FORMAT_INT64);              // height
    _lib.mpv_observe_property(_mpv, 0, "volume", MPV_FORMAT_DOUBLE);             // muted
    _lib.mpv_observe_property(_mpv, 0, "vid", MPV_FORMAT_STRING);                // (the accelerated output's picture)
    // Errors come from the end-of-file event, log entries from the log message event.

    _handle->onEvent([this](const mpv_event &event) { _onEvent(event); });

    // The accelerated output makes its renderer when a view has its OpenGL context.
    if (_accelerated)
        return;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (_lib.mpv_render_context_create(&_render, _mpv, params) < 0) {
        _render = nullptr;
        throw std::runtime_error("the video output could not be made");
    }
    _lib.mpv_render_context_set_update_callback(
        _render,
        [](void *context) {
            auto *self = static_cast<MpvPlayer *>(context);
            QMetaObject::invokeMethod(
                self, [self] { self->render(); }, Qt::QueuedConnection);
        },
        this);
}

MpvPlayer::~MpvPlayer()
{
    *_alive = false;
    if (_glOwner)
        detachGl(_glOwner);
    if (_render) {
        _lib.mpv_render_context_set_update_callback(_render, nullptr, nullptr);
        _lib.mpv_render_context_free(_render);
    }
    // The handle goes after the renderers it serves.
}

QString MpvPlayer::property(const QByteArray &name) const
{
    return _handle->property(name);
}

QCoro::Task<> MpvPlayer::open(QString address, HeaderList headers, Micros start, bool play)
{
    MediaStreams &streams = _handle->streams();
    const quint64 mark = streams.mark();
    const QByteArray media = _handle->media(address, headers);
    const QByteArray startText = start > Micros(0) ? QByteArray::number(double(start.count()) / 1e6, 'f', 6)
                                                   : QByteArray("none");
    _lib.mpv_set_property_string(_mpv, "start", startText.constData());
    _lib.mpv_set_property_string(_mpv, "pause", play ? "no" : "yes");
    if (_accelerated) // a picture dropped with a lost renderer is wanted again
        _lib.mpv_set_property_string(_mpv, "vid", "auto");
    _handle->command({"loadfile", media, "replace"}, "Failed to open");
    streams.retire(mark);
    co_return;
}

QCoro::Task<> MpvPlayer::play()
{
    int no = 0;
    _lib.mpv_set_property(_mpv, "pause", MPV_FORMAT_FLAG, &no);
    co_return;
}

QCoro::Task<> MpvPlayer::pause()
{
    int yes = 1;
    _lib.mpv_set_property(_mpv, "pause", MPV_FORMAT_FLAG, &yes);
    co_return;
}

QCoro::Task<> MpvPlayer::seek(Micros position)
{
    _handle->command({"seek", QByteArray::number(double(position.count()) / 1e6, 'f', 6), "absolute"}, "Seek failed");
    co_return;
}

QCoro::Task<> MpvPlayer::setVolume(double volume)
{
    _lib.mpv_set_property(_mpv, "volume", MPV_FORMAT_DOUBLE, &volume);
    co_return;
}

QWidget *MpvPlayer::view()
{
    if (_accelerated)
        return new MpvGlView(this);
    return new MpvView(this);
}

void MpvPlayer::attachGl(MpvGlView *view)
{
    if (_glOwner && _glOwner != view)
        detachGl(_glOwner);
    if (_glRender)
        return;
    view->makeCurrent();
    mpv_opengl_init_params init{[](void *, const char *name) -> void * {
                                    QOpenGLContext *context = QOpenGLContext::currentContext();
                                    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
                                },
                                nullptr};
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (_lib.mpv_render_context_create(&_glRender, _mpv, params) < 0) {
        _glRender = nullptr;
        emit errorMessage(QStringLiteral("Playback failed: the video output could not be made"));
        return;
    }
    _glOwner = view;
    _lib.mpv_render_context_set_update_callback(
        _glRender,
        [](void *context) {
            auto *self = static_cast<MpvPlayer *>(context);
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (self->_glOwner)
                        self->_glOwner->update();
                },
                Qt::QueuedConnection);
        },
        this);
    // A picture that lost its renderer (the view moved or was replaced) is brought back.
    if (_loaded && property("vid") == QLatin1String("no"))
        _reselectVideo();
}

void MpvPlayer::detachGl(MpvGlView *view)
{
    if (view != _glOwner || !_glRender)
        return;
    // The renderer's objects belong to the owner's context, which must be current while it goes.
    // Without a renderer the player drops the picture; it is selected again with the next one.
    _videoLost = _loaded;
    view->makeCurrent();
    _lib.mpv_render_context_set_update_callback(_glRender, nullptr, nullptr);
    _lib.mpv_render_context_free(_glRender);
    view->doneCurrent();
    _glRender = nullptr;
    _glOwner = nullptr;
    // Another view takes the picture over at its next paint.
    for (const QPointer<QWidget> &other : std::as_const(_views)) {
        if (other && other != view)
            other->update();
    }
}

void MpvPlayer::_reselectVideo()
{
    _videoLost = false;
    _lib.mpv_set_property_string(_mpv, "vid", _videoTrack.constData());
}

void MpvPlayer::paintGl(MpvGlView *view)
{
    if (!_glRender)
        attachGl(view);
    if (view != _glOwner || !_glRender) {
        // Not the owner: black, until the owner goes and this view takes the picture over.
        QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    const qreal ratio = view->devicePixelRatioF();
    mpv_opengl_fbo fbo{int(view->defaultFramebufferObject()), int(view->width() * ratio), int(view->height() * ratio),
                       0};
    int flipY = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    _lib.mpv_render_context_render(_glRender, params);
}

void MpvPlayer::render(bool force)
{
    if (!_render)
        return;
    const uint64_t flags = _lib.mpv_render_context_update(_render);
    if (!(flags & MPV_RENDER_UPDATE_FRAME) && !(force && _loaded))
        return;
    QSize size;
    for (const QPointer<QWidget> &view : std::as_const(_views)) {
        if (view)
            size = size.expandedTo(view->size() * view->devicePixelRatioF());
    }
    if (size.isEmpty())
        size = QSize(_videoWidth, _videoHeight);
    if (size.isEmpty())
        size = QSize(16, 16);
    QImage image(size, QImage::Format_RGBX8888); // mpv's "rgb0": R, G, B and a padding byte
    int sizeArg[2] = {size.width(), size.height()};
    size_t stride = size_t(image.bytesPerLine());
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, sizeArg},   {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("rgb0")},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride}, {MPV_RENDER_PARAM_SW_POINTER, image.bits()},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (_lib.mpv_render_context_render(_render, params) < 0)
        return;
    _frame = std::move(image);
    for (const QPointer<QWidget> &view : std::as_const(_views)) {
        if (view)
            view->update();
    }
}

void MpvPlayer::_setFlag(bool &field, bool value)
{
    field = value;
    _publishState();
}

void MpvPlayer::_publishState()
{
    const bool playing = _active && !_paused && !_ended;
    const bool buffering = _active && (!_restarted || _cacheWait);
    if (playing != _playing) {
        _playing = playing;
        emit playingChanged(playing);
    }
    if (buffering != _buffering) {
        _buffering = buffering;
        emit bufferingChanged(buffering);
    }
}

void MpvPlayer::_onProperty(const mpv_event_property &p)
{
    const QByteArray name(p.name);
    const bool none = p.format == MPV_FORMAT_NONE || !p.data;
    const auto flag = [&] { return !none && p.format == MPV_FORMAT_FLAG && *static_cast<int *>(p.data) != 0; };
    const auto number = [&] { return *static_cast<double *>(p.data); };
    if (name == "vid") {
        const QByteArray track = none ? QByteArray("no") : QByteArray(*static_cast<char **>(p.data));
        if (track != "no")
            _videoTrack = track;
        else if (_videoLost && _glRender)
            _reselectVideo();
    } else if (name == "pause") {
        _setFlag(_paused, flag());
    } else if (name == "paused-for-cache") {
        _setFlag(_cacheWait, flag());
    } else if (name == "eof-reached") {
        _ended = flag();
        emit completedChanged(_ended);
        _publishState();
    } else if (none) {
        if (name == "width" || name == "height") {
            (name == "width" ? _videoWidth : _videoHeight) = 0;
            if (name == "width")
                emit widthChanged(std::nullopt);
            else
                emit heightChanged(std::nullopt);
        } else if (name == "volume") {
            emit volumeChanged(std::nan(""));
        }
    } else if (name == "time-pos") {
        emit positionChanged(fromSeconds(number()));
    } else if (name == "duration") {
        emit durationChanged(fromSeconds(number()));
    } else if (name == "demuxer-cache-time") {
        emit bufferedChanged(fromSeconds(number()));
    } else if (name == "width" || name == "height") {
        // The two sizes come as separate events, sometimes in separate wakeups: read the other one now so the
        // status never holds a width without its height.
        const int value = int(*static_cast<int64_t *>(p.data));
        const bool isWidth = name == "width";
        int64_t other = 0;
        _lib.mpv_get_property(_mpv, isWidth ? "height" : "width", MPV_FORMAT_INT64, &other);
        _videoWidth = isWidth ? value : int(other);
        _videoHeight = isWidth ? int(other) : value;
        emit widthChanged(_videoWidth);
        emit heightChanged(_videoHeight);
    } else if (name == "volume") {
        emit volumeChanged(number());
    }
}

void MpvPlayer::_onEvent(const mpv_event &ev)
{
    const mpv_event *event = &ev;
    switch (event->event_id) {
    case MPV_EVENT_PROPERTY_CHANGE:
        _onProperty(*static_cast<mpv_event_property *>(event->data));
        break;
    case MPV_EVENT_LOG_MESSAGE: {
        const auto *m = static_cast<mpv_event_log_message *>(event->data);
        emit logEntry(QString::fromUtf8(m->prefix), QString::fromUtf8(m->level), QString::fromUtf8(m->text).trimmed());
        break;
    }
    case MPV_EVENT_START_FILE:
        _videoLost = false;
        _active = true;
        _loaded = false;
        _restarted = false;
        _publishState();
        break;
    case MPV_EVENT_FILE_LOADED:
        _loaded = true;
        break;
    case MPV_EVENT_SEEK:
        _setFlag(_restarted, false);
        break;
    case MPV_EVENT_PLAYBACK_RESTART:
        _setFlag(_restarted, true);
        break;
    case MPV_EVENT_END_FILE: {
        const auto *end = static_cast<mpv_event_end_file *>(event->data);
        const bool loaded = _loaded;
        _active = false;
        _loaded = false;
        _publishState();
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
            const QString why = QString::fromUtf8(_lib.mpv_error_string(end->error));
            emit errorMessage(loaded ? QStringLiteral("Playback failed: ") + why
                                     : QStringLiteral("Failed to open: ") + why);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

std::unique_ptr<VideoPlayerLayer> makeMpvPlayer(const HeaderList &extraOptions)
{
    return std::make_unique<MpvPlayer>(extraOptions);
}

} // namespace doz
