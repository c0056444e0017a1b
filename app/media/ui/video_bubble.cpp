/*
 * Shows a chat video in a rounded box of fixed size whose content follows from state(): still
 * card, failure card, inline player, or a note while a page over the window plays it. state()
 * reads _error, _engine and _route, so a change sets those first and then calls _rebuild, which
 * swaps the content if needed. A tap leads through _start, which checks the file, stops the bubble
 * playing elsewhere, builds the engine and opens the address. Views hold the engine by raw
 * pointer, so _stop collects the views taken off the screen and frees them ahead of the engine,
 * after a frame.
 */
#include "media/ui/video_bubble.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "api/ticket_box.h"
#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/files.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"
#include "widgets/back_claim.h"
#include "widgets/compact_tap.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/rounded_picture.h"
#include "files/ui/download_actions.h"
#include "files/ui/download_button.h"
#include "media/ui/video_player.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

// Empty until setVideoFullScreenHook is called, in which case the window's own state is changed
// instead.
VideoFullScreenHook &fullScreenHook()
{
    static VideoFullScreenHook hook;
    return hook;
}

GuardedVideoEngine::Claim &audioClaim()
{
    static GuardedVideoEngine::Claim claim;
    return claim;
}

// The one bubble that plays in this process, or null; a deleted bubble reads as null by itself.
QPointer<VideoBubble> &activeBubble()
{
    static QPointer<VideoBubble> bubble;
    return bubble;
}

// The outermost page stack around a widget: the window's own.
RouteNavigator *rootNavigator(QWidget *widget)
{
    // Goes on to the top and lets later matches replace earlier ones, so of nested page stacks the
    // outer one wins. Null when the widget lies in none.
    RouteNavigator *found = nullptr;
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<RouteNavigator *>(w))
            found = navigator;
    }
    return found;
}

// The shared pointer is a parameter by value and so lives in the coroutine's frame, keeping the
// engine alive until its dispose has finished.
QCoro::Task<> disposeEngine(std::shared_ptr<VideoEngine> engine)
{
    co_await engine->dispose();
}

// Frees an engine after the next frame, when no view draws it any more. Views that were taken off
// the screen and still wait for their deferred deletion go first.
void disposeAfterFrame(std::shared_ptr<VideoEngine> engine, QList<QPointer<QWidget>> views)
{
    FrameClock::instance().afterFrame([engine, views] {
        // A view whose deferred deletion has already run reads as null, and deleting null does
        // nothing. For the others, deleting now also cancels the pending deletion.
        for (const QPointer<QWidget> &view : views)
            delete view.data();
        detach(disposeEngine(engine), "video dispose");
    });
}

QString failedText()
{
    return doz::tr("Không phát được video này.");
}

// The host must not have a layout yet, since Qt refuses a second one; adding the child also makes
// the host its parent.
void place(QWidget *host, QWidget *child)
{
    auto *layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
}

} // namespace

void setVideoFullScreen(QWidget *window, bool on, bool landscape)
{
    // A hook replaces the default fully and gets the window as passed, even a null one. The
    // landscape wish matters to the hook alone.
    if (const VideoFullScreenHook &hook = fullScreenHook()) {
        hook(window, on, landscape);
        return;
    }
    if (!window)
        return;
    window = window->window();
    const Qt::WindowStates state = window->windowState();
    // Touches just the full-screen bit, so a window that was maximised before is maximised again
    // afterwards.
    window->setWindowState(on ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
}

void setVideoFullScreenHook(VideoFullScreenHook hook)
{
    fullScreenHook() = std::move(hook);
}

// Each start copies the claim, so a new one applies to videos started later and not to the one
// playing.
void setVideoAudioClaim(GuardedVideoEngine::Claim claim)
{
    audioClaim() = std::move(claim);
}

// ------------------------------------------------------------------------------- still card

class VideoBubble::StillCard : public QWidget {
public:
    explicit StillCard(VideoBubble *bubble) : QWidget(bubble), _bubble(bubble)
    {
        setObjectName(QStringLiteral("video-play"));
        setAccessibleName(doz::tr("Phát video"));
        setCursor(Qt::PointingHandCursor);
        _download = bubble->_downloadButton(this);
        _download->setObjectName(QStringLiteral("video-download"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        // The card's own rounded corners, painted smooth; what lies outside them shows through.
        const QPainterPath card = roundedShape(QRectF(rect()), kRadius);
        p.fillPath(card, QColor::fromRgba(palette.ink));
        if (_pressed)
            p.fillPath(card, QColor(255, 255, 255, 20));
        // The play button.
        const QPointF centre = QRectF(rect()).center();
        p.setPen(QPen(QColor(255, 255, 255, 51), 1.5));
        p.setBrush(QColor(0, 0, 0, 153));
        p.drawEllipse(centre, 28, 28);
        paintVideoGlyph(p, VideoGlyph::play, QRectF(centre.x() - 15, centre.y() - 15, 30, 30), Qt::white);
        // The chip: a camera, the length once known, the size.
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        // Asked for at each paint, so a length learned since then appears with the next update of
        // the card.
        const QString text = _bubble->chipText();
        const double textWidth = QFontMetricsF(f).horizontalAdvance(text);
        // Padding, camera, gap, text and padding: a text of 60 px gives a chip of 95. It is capped
        // to leave 8 px on both sides of a narrow card.
        const QRectF chip(8, 8, std::min(width() - 16.0, 8 + 14 + 5 + textWidth + 8), 22);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawRoundedRect(chip, 8, 8);
        paintVideoGlyph(p, VideoGlyph::camera, QRectF(chip.left() + 8, chip.top() + 4, 14, 14), Qt::white);
        p.setPen(Qt::white);
        p.drawText(QRectF(chip.left() + 27, chip.top(), chip.width() - 33, chip.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    void resizeEvent(QResizeEvent *) override
    {
        _download->resize(_download->sizeHint());
        _download->move(width() - 8 - _download->width(), 8);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Other buttons are passed on to the widgets around the card.
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        _pressed = true;
        update();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        // Dragging off the card before letting go cancels the tap.
        const bool tap = _pressed && rect().contains(event->position().toPoint());
        _pressed = false;
        update();
        // Comes last, since the start may replace this card while its event still runs; _retire
        // defers the deletion for that reason.
        if (tap)
            _bubble->_startNow();
    }

private:
    VideoBubble *_bubble;
    DownloadButton *_download;
    bool _pressed = false;
};

// --------------------------------------------------------------------------- full-screen page

// The page over the whole window while the video plays full screen: a black backdrop, the player
// in its full-screen form and a download button that always shows. Escape, F, the exit button and
// the mouse's back button close it; it has no swipe.
class VideoBubble::FullPage : public QWidget {
public:
    // Made without a parent, as the route takes it in. The page borrows the bubble's engine and
    // never owns it; _stop deletes the page before the engine is freed.
    explicit FullPage(VideoBubble *bubble) : _bubble(bubble)
    {
        setObjectName(QStringLiteral("video-full"));
        auto *backdrop = new QWidget;
        backdrop->setObjectName(QStringLiteral("video-full-backdrop"));
        backdrop->setAutoFillBackground(true);
        QPalette black = backdrop->palette();
        black.setColor(QPalette::Window, Qt::black);
        backdrop->setPalette(black);
        auto *region = new CompactTapTargets(backdrop, false, this);
        place(this, region);
        VideoPlayerInputs in;
        in.engine = bubble->_engine.get();
        in.inlineForm = false;
        in.fullScreen = true;
        _player = new VideoPlayerView(in, backdrop);
        // In this form the player's full-screen request means leaving it, so it closes the page.
        connect(_player, &VideoPlayerView::fullScreenAsked, this, &FullPage::close);
        connect(_player, &VideoPlayerView::downloadAsked, bubble, &VideoBubble::_download);
        place(backdrop, _player);
        setFocusProxy(_player);
        _makeDownload();
        // The button gets its progress and size when it is made, so a refresh builds a new one
        // rather than changing the old.
        connect(bubble, &VideoBubble::refreshed, this, [this] { _makeDownload(); });
    }

    // Asks the route to close; the route may refuse.
    void close()
    {
        Route *route = Route::of(this);
        // With another page on top nothing happens, so the request cannot close the wrong page.
        if (route && route->isCurrent() && route->navigator())
            route->navigator()->maybePop();
    }
    VideoPlayerView *player() const { return _player; }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        Route *route = Route::of(this);
        // The claim is the last test, so the press is not claimed when the page would not act on
        // it.
        if ((event->buttons() & Qt::BackButton) && route && route->isCurrent() && claimOverlayMouseBack(*event)) {
            event->accept();
            close();
            return;
        }
        event->ignore();
    }
    void resizeEvent(QResizeEvent *) override { _placeDownload(); }

private:
    void _makeDownload()
    {
        delete _download;
        _download = nullptr;
        // The page can outlive its bubble for a short while, as _stop removes it after a frame;
        // there is then nothing to download from.
        if (!_bubble)
            return;
        _download = _bubble->_downloadButton(this);
        _download->setObjectName(QStringLiteral("video-full-download"));
        _download->show();
        _placeDownload();
    }
    void _placeDownload()
    {
        if (!_download)
            return;
        _download->resize(_download->sizeHint());
        _download->move(width() - 12 - _download->width(), 12);
        // The button lies over the player without being in the layout, so it is placed by hand and
        // kept on top.
        _download->raise();
    }

    QPointer<VideoBubble> _bubble;
    VideoPlayerView *_player;
    DownloadButton *_download = nullptr;
};

// ------------------------------------------------------------------------------------- bubble

QSizeF VideoBubble::sizeFor(double width, qint64 pictureWidth, qint64 pictureHeight)
{
    // A file without usable dimensions is treated as 16:9, so a width of 320 gives a height of
    // 180.
    const double aspect = pictureWidth >= 1 && pictureHeight >= 1 ? double(pictureWidth) / double(pictureHeight)
                                                                  : 16.0 / 9.0;
    double w = width;
    double h = w / aspect;
    if (h > kMaxHeight) {
        // A tall picture is limited by height and narrowed to keep its shape, though not below
        // kMinWidth. std::clamp needs its bounds in order, so the width passed in must be at least
        // kMinWidth.
        w = std::clamp(aspect * kMaxHeight, kMinWidth, width);
        h = kMaxHeight;
    }
    // A very wide picture is raised to kMinHeight, and the box then no longer has the picture's
    // shape.
    return {w, std::clamp(h, kMinHeight, kMaxHeight)};
}

VideoBubble::VideoBubble(VideoBubbleInputs inputs, QWidget *parent) : QWidget(parent), _in(std::move(inputs))
{
    setObjectName(QStringLiteral("video-bubble"));
    const QSizeF size = sizeFor(_in.width, _in.file.width, _in.file.height);
    // Comes before the corners are computed, since they are cut from rect(). The size stays as it
    // is even when the engine later reports other dimensions.
    setFixedSize(int(std::lround(size.width())), int(std::lround(size.height())));
    const QPainterPath corners = roundedShape(QRectF(rect()), kRadius);
    auto *holder = new QWidget;
    _region = new CompactTapTargets(holder, false, this);
    // The message names the bubble after its file; the clipped box inside keeps the bubble's own name.
    _region->setObjectName(QStringLiteral("video-bubble"));
    CompactTapTargets::setClipShape(this, corners);
    place(this, _region);
    _rebuild();
}

VideoBubble::~VideoBubble()
{
    // No new content and no stopped signal from a dying bubble. The engine is handed to a frame
    // callback that does not refer to the bubble, so it is freed properly after the bubble is
    // gone.
    _stop(false);
}

VideoBubble *VideoBubble::active()
{
    return activeBubble();
}

// Shared by all bubbles and kept for the life of the process, so a file once played shows its
// length in bubbles made later too.
QHash<QString, Micros> &VideoBubble::_durations()
{
    static QHash<QString, Micros> durations;
    return durations;
}

VideoBubble::State VideoBubble::state() const
{
    // The order decides: an error wins over everything, and a route counts only while there is an
    // engine.
    if (!_error.isEmpty())
        return State::failed;
    if (!_engine)
        return State::still;
    return _route ? State::fullScreen : State::inlinePlaying;
}

VideoPlayerView *VideoBubble::player() const
{
    // Goes by what is shown rather than by state(), which may already differ before _rebuild.
    // While full screen this is null; the page has a player of its own.
    return _shown == State::inlinePlaying ? qobject_cast<VideoPlayerView *>(_content) : nullptr;
}

QString VideoBubble::chipText() const
{
    const auto learned = _durations().constFind(_in.file.id);
    if (learned == _durations().constEnd())
        return _in.sizeLabel;
    return videoTime(*learned) + QStringLiteral(" · ") + _in.sizeLabel;
}

// Builds the widget for the present state() and leaves placing it to _rebuild.
QWidget *VideoBubble::_makeContent()
{
    switch (state()) {
    case State::still:
        return new StillCard(this);
    case State::failed: {
        auto *card = new VideoFailureCard(_error, true);
        connect(card, &VideoFailureCard::retryAsked, this, &VideoBubble::_retry);
        connect(card, &VideoFailureCard::downloadAsked, this, &VideoBubble::_download);
        DownloadButton *download = _downloadButton(card);
        download->setObjectName(QStringLiteral("video-download"));
        download->resize(download->sizeHint());
        // Uses the bubble's width, because the new card has not been laid out and has no useful
        // size of its own yet.
        download->move(width() - 8 - download->width(), 8);
        return card;
    }
    case State::inlinePlaying: {
        VideoPlayerInputs in;
        // A borrowed pointer, which is why _rebuild compares engines as well as states.
        in.engine = _engine.get();
        in.progress = _in.progress;
        in.fileSize = _in.file.size;
        in.inlineForm = true;
        in.fullScreen = false;
        auto *view = new VideoPlayerView(in);
        connect(view, &VideoPlayerView::fullScreenAsked, this, &VideoBubble::_fullScreen);
        connect(view, &VideoPlayerView::downloadAsked, this, &VideoBubble::_download);
        connect(view, &VideoPlayerView::cancelAsked, this, &VideoBubble::_cancel);
        return view;
    }
    case State::fullScreen: {
        auto *box = new QLabel(doz::tr("Đang phát toàn màn hình"));
        box->setObjectName(QStringLiteral("video-full-note"));
        box->setAlignment(Qt::AlignCenter);
        box->setWordWrap(true);
        QFont f = box->font();
        f.setPixelSize(13);
        box->setFont(f);
        box->setAutoFillBackground(true);
        QPalette pal = box->palette();
        pal.setColor(QPalette::Window, Qt::black);
        pal.setColor(QPalette::WindowText, QColor::fromRgba(DozPalette::of(this).muted));
        box->setPalette(pal);
        return box;
    }
    }
    return nullptr;
}

void VideoBubble::_rebuild()
{
    const State now = state();
    // An unchanged state keeps its widget and merely repaints it. The inline player is replaced
    // even then if it was built for another engine, since it would go on using the old one.
    if (_content && now == _shown && (now != State::inlinePlaying || _shownEngine == _engine.get())) {
        _content->update();
        return;
    }
    QWidget *holder = _region->child();
    _retire();
    // The holder stays while its content changes, and place() can install its layout only once the
    // previous one is gone.
    delete holder->layout();
    _shown = now;
    _shownEngine = _engine.get();
    _content = _makeContent();
    // The still card paints its own smooth corners. A playing video's frames come from the engine's
    // surface, which paints no rounded shape, so the bubble cuts those corners instead.
    if (now == State::still)
        clearMask();
    else
        setMask(QRegion(roundedShape(QRectF(rect()), kRadius).toFillPolygon().toPolygon()));
    place(holder, _content);
    _content->show();
}

void VideoBubble::_retire()
{
    if (!_content)
        return;
    // Off the screen now; deleted later, since a control of it may be running the very event that
    // led here. Whatever still waits is deleted before an engine it may draw is freed.
    QWidget *old = std::exchange(_content, nullptr);
    old->hide();
    old->deleteLater();
    // _stop takes this list over, so views that still point to the engine are deleted ahead of it.
    _retired.append(old);
    // Drops the entries whose widgets have been deleted since, so the list does not grow with each
    // change of content.
    _retired.removeAll(nullptr);
}

void VideoBubble::_startNow()
{
    detach(_start(), "video start");
}

QCoro::Task<> VideoBubble::_start()
{
    // Playing already, or without the app state there is nothing to ask.
    if (_engine || !_in.app)
        co_return;
    // The bubble can be deleted during any wait below, so self is tested after a wait before a
    // member is touched. File and app are held locally for the same reason.
    QPointer<VideoBubble> self(this);
    QPointer<AppState> app(_in.app);
    const ChatFile file = _in.file;
    bool available = true;
    try {
        auto checking = app->files().checkChatFile(file);
        available = co_await std::move(checking);
    } catch (const std::exception &) {
        // The check could not be made: the player will find out.
    }
    // A second tap may have started it meanwhile.
    if (!self || !app || !available || _engine)
        co_return;
    // One video plays at a time: the other bubble returns to its still card before this one takes
    // its place.
    if (VideoBubble *other = activeBubble(); other && other != this)
        other->_stop(true);
    activeBubble() = this;

    Api &api = app->origins().apiFor(file.botId);
    std::unique_ptr<VideoEngine> engine;
    try {
        std::unique_ptr<VideoEngine> base = VideoEngine::create();
        if (!base)
            throw std::runtime_error("no video engine");
        GuardedVideoEngine::Claim claim = audioClaim();
        // Without a registered claim the engine gets one that always grants, with a release that
        // does nothing.
        if (!claim)
            claim = [] { return GuardedVideoEngine::Release([] {}); };
        engine = std::make_unique<GuardedVideoEngine>(std::move(base), std::move(claim));
        // For a server that uses tickets, a further layer around the guarded engine can ask for a
        // pass again during playback. It may ask after the client has gone, hence the guarded
        // pointer and the exception.
        if (api.tickets) {
            QPointer<Api> client(&api);
            engine = std::make_unique<RenewingEngine>(
                std::move(engine),
                [client](bool renew) -> QCoro::Task<Api::PlayerPass> {
                    if (!client)
                        throw std::runtime_error("the server client is gone");
                    return client->playerPass(renew);
                },
                &TicketBox::now);
        }
    } catch (const std::exception &e) {
        debugPrint(QStringLiteral("video: ") + QString::fromUtf8(e.what()));
        // The engine has not been stored yet, and _stop returns at once without one, so the slot
        // is given back by hand.
        if (activeBubble() == this)
            activeBubble() = nullptr;
        _error = failedText();
        _rebuild();
        co_return;
    }
    // Marks this run. After a wait, _engine may be null or belong to a later start, and comparing
    // with this pointer tells whether the result still matters.
    VideoEngine *started = engine.get();
    // Connected before the open, so a length or an error reported while opening is not missed.
    _statusLinks.append(connect(&engine->status(), &VideoStatusValue::changed, this, [this] {
        _learnDuration();
        _watchError();
    }));
    _engine = std::move(engine);
    _error.clear();
    // Puts the player on show before the address is opened, so opening and buffering already
    // happen in the player's view.
    _rebuild();
    if (VideoPlayerView *view = player())
        view->setFocus(Qt::OtherFocusReason);

    try {
        const QUrl address = api.fileUrl(file.id);
        HeaderList headers = co_await api._pass();
        // Fetching the headers may take a while; a video stopped in the meantime must not be
        // opened.
        if (!self || _engine.get() != started)
            co_return;
        co_await started->open(address.toString(), headers, Micros(0), true);
    } catch (const ApiException &e) {
        if (!self)
            co_return;
        // A file that is gone is handled by the files state, so the bubble goes back to its still
        // card instead of showing a failure.
        if (app && app->files().fileGoneError(file, e)) {
            if (_engine.get() == started)
                _stop(true);
            co_return;
        }
        // The status signal may have reported the same failure and dropped the engine already; the
        // comparison keeps it from being handled twice. The server's own message is preferred when
        // there is one.
        if (_engine.get() == started)
            _fail(e.message.isEmpty() ? failedText() : e.message);
    } catch (...) {
        if (self && _engine.get() == started)
            _fail(failedText());
    }
}

void VideoBubble::_learnDuration()
{
    if (!_engine)
        return;
    const Micros duration = _engine->status().value().duration;
    // A duration of 0 means it is not known yet, and storing it would put a false length on the
    // chip.
    if (duration > Micros(0))
        _durations().insert(_in.file.id, duration);
}

void VideoBubble::_watchError()
{
    // Runs inside the engine's own status signal. That works because _fail only lets go of the
    // engine and leaves freeing it to a later frame, after the signal has returned.
    if (_engine && !_engine->status().value().error.isEmpty())
        _fail(failedText());
}

// Takes everything tied to the engine out of the fields first, then hands it to frame callbacks
// that hold no pointer to the bubble. With rebuild the bubble shows its still card and reports
// stopped; without it the caller decides what comes next.
void VideoBubble::_stop(bool rebuild)
{
    if (!_engine)
        return;
    // Cut first, so nothing the engine reports while shutting down gets back to the bubble.
    for (const QMetaObject::Connection &link : std::as_const(_statusLinks))
        disconnect(link);
    _statusLinks.clear();
    std::shared_ptr<VideoEngine> engine(_engine.release());
    QPointer<Route> route = _route;
    QPointer<QWidget> page = _fullPage;
    // Cleared before the route is removed, so the finished signal it may send finds no match in
    // _routeGone and is ignored.
    _route = nullptr;
    _fullPage = nullptr;
    if (activeBubble() == this)
        activeBubble() = nullptr;
    // Looked up now, because the bubble may no longer exist when the callback runs.
    QPointer<QWidget> window = this->window();
    if (rebuild)
        _rebuild();
    else if (_shown == State::inlinePlaying)
        _retire();
    QList<QPointer<QWidget>> views = std::exchange(_retired, {});
    if (rebuild)
        emit stopped(); // listeners delete the bubble later, never at once
    if (!route) {
        disposeAfterFrame(engine, views);
        return;
    }
    // The page leaves first and the window leaves full screen; the engine goes a frame later.
    FrameClock::instance().afterFrame([engine, route, page, window, views] {
        if (route && route->isActive() && route->navigator())
            route->navigator()->remove(route);
        // Removing the route may have deleted the page already, and the pointer is then null.
        // Otherwise its player must go here, before the engine.
        delete page.data();
        setVideoFullScreen(window, false, true);
        disposeAfterFrame(engine, views);
    });
}

void VideoBubble::_fail(const QString &text)
{
    // Comes before the text is set and without a rebuild, so the still card does not flash up
    // between player and failure card, and stopped is not emitted.
    _stop(false);
    _error = text;
    _rebuild();
}

void VideoBubble::_retry()
{
    _error.clear();
    // Shows the still card again while _start checks the file, and it stays if the file turns out
    // to be unavailable.
    _rebuild();
    _startNow();
}

double VideoBubble::_aspect() const
{
    // The dimensions the engine reports go before those sent with the message, which may be
    // missing or wrong; 16:9 is the last resort.
    if (_engine) {
        const VideoStatus &s = _engine->status().value();
        if (s.width > 0 && s.height > 0)
            return double(s.width) / double(s.height);
    }
    if (_in.file.width > 0 && _in.file.height > 0)
        return double(_in.file.width) / double(_in.file.height);
    return 16.0 / 9.0;
}

void VideoBubble::_fullScreen()
{
    // A page that is already open makes a second request do nothing.
    if (!_engine || _route)
        return;
    RouteNavigator *navigator = rootNavigator(this);
    if (!navigator)
        return;
    auto *page = new FullPage(this);
    auto *route = new Route(page);
    route->setMediaEscape(true);
    route->setFade(kFadeInMs, kFadeOutMs);
    _route = route;
    _fullPage = page;
    // Route and page are stored by now, so state() gives fullScreen and the inline player leaves
    // before the page is pushed; the engine plays on.
    _rebuild();
    // A square video counts as landscape; one of 1080 by 1920 has an aspect of about 0.56 and does
    // not.
    setVideoFullScreen(window(), true, _aspect() >= 1.0);
    connect(route, &Route::finished, this, [this, route] { _routeGone(route); });
    navigator->push(route);
}

void VideoBubble::_routeGone(Route *route)
{
    // A route that _stop has already let go of, or an older one, must not disturb the present
    // state.
    if (_route != route || !route)
        return;
    QPointer<QWidget> page = _fullPage;
    _route = nullptr;
    _fullPage = nullptr;
    // The page's player leaves the screen before the inline one takes the picture back.
    if (page) {
        page->hide();
        page->deleteLater();
        // The page's player still points to the engine, so the page joins the list that is cleared
        // before the engine is freed.
        _retired.append(page);
    }
    setVideoFullScreen(window(), false, true);
    // The engine was never stopped, so the new inline player carries on where the page left off.
    _rebuild();
    if (VideoPlayerView *view = player())
        view->setFocus(Qt::OtherFocusReason);
}

void VideoBubble::setDownload(ValueNotifier<DownloadProgress> *progress, qint64 size, std::function<void()> download,
                              std::function<void()> cancel)
{
    // Kept in every state, as cards and players made later are built from these values.
    _in.progress = progress;
    _in.file.size = size;
    _in.download = std::move(download);
    _in.cancel = std::move(cancel);
    // Actions have no identity to compare, so every new set counts as a change.
    if (!_route || _refreshPending)
        return;
    // Several calls before the next frame lead to a single refresh, and that refresh reads the
    // newest values. Without a page nobody needs the signal, so it is not sent.
    _refreshPending = true;
    FrameClock::instance().afterFrame(this, [this] {
        _refreshPending = false;
        ++_refreshes;
        emit refreshed();
    });
}

void VideoBubble::_download()
{
    if (_in.download)
        _in.download();
}

void VideoBubble::_cancel()
{
    if (_in.cancel)
        _in.cancel();
}

// Shared by the still card, the failure card and the full-screen page. The parent owns the button
// and places it.
DownloadButton *VideoBubble::_downloadButton(QWidget *parent)
{
    auto *button = new DownloadButton(_in.progress, _in.file.size, parent);
    // The actions are looked up at the tap, so a button follows the message's newest ones.
    connect(button, &DownloadButton::downloadAsked, this, &VideoBubble::_download);
    connect(button, &DownloadButton::cancelAsked, this, &VideoBubble::_cancel);
    return button;
}

// ------------------------------------------------------------------------------ bubble entry

} // namespace doz
