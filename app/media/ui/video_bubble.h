#pragma once

// One video file of a message. Before playback a still card with a play button, the video's length
// once it is known and its size; a tap plays it inline in a VideoPlayerView, from where it can go
// full screen over the whole window and come back without a pause. Only one video of the whole
// application plays at a time: starting another stops this one. A failure shows a card with
// "Thử lại" and "Tải về".
//
// The bubble makes the engine stack of a playback and is the only one to free it, after the frame
// in which the views drawing it have gone.

// Qt first: moc reads this header.
#include <QWidget>

#include "files/download_progress.h"
#include "models/chat_file.h"
#include "widgets/controls/swipe_route.h"
#include "media/ui/video_engine.h"

#include <QHash>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
template<typename T>
class ValueNotifier;
class DownloadButton;
class VideoPlayerView;
class CompactTapTargets;

// Puts the main window into full screen or takes it out of it. The default sets the window's own
// full-screen state (the landscape flag has no effect here); the desktop integration may put its own
// in place (an empty one restores the default).
using VideoFullScreenHook = std::function<void(QWidget *window, bool on, bool landscape)>;
void setVideoFullScreen(QWidget *window, bool on, bool landscape = true);
void setVideoFullScreenHook(VideoFullScreenHook hook);

// The claim a playing video holds on the application's audio output; by default a claim that
// counts nothing. The audio output registers its own.
void setVideoAudioClaim(GuardedVideoEngine::Claim claim);

struct VideoBubbleInputs {
    ChatFile file;
    AppState *app = nullptr;
    int width = 0; // of the bubble's media column
    QString sizeLabel;
    std::function<void()> download;
    ValueNotifier<DownloadProgress> *progress = nullptr;
    std::function<void()> cancel;
};

class VideoBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMaxHeight = 420;
    static constexpr double kMinHeight = 120;
    static constexpr double kMinWidth = 160;
    static constexpr double kRadius = 10;
    static constexpr qint64 kFadeInMs = 180;
    static constexpr qint64 kFadeOutMs = 140;

    explicit VideoBubble(VideoBubbleInputs inputs, QWidget *parent = nullptr);
    ~VideoBubble() override;

    // The drawn size in a column of the given width, for a picture of the given size (none: 16:9).
    static QSizeF sizeFor(double width, qint64 pictureWidth, qint64 pictureHeight);

    enum class State { still, inlinePlaying, fullScreen, failed };
    State state() const;
    QString error() const { return _error; }
    VideoEngine *engine() const { return _engine.get(); }
    VideoPlayerView *player() const;
    Route *fullScreenRoute() const { return _route; }
    // The still card's chip: "1:05 · 3.2 MB", or only the size until a length was learned.
    QString chipText() const;
    int refreshCount() const { return _refreshes; }

    // New download inputs from the message; an open full-screen page follows them after the frame.
    void setDownload(ValueNotifier<DownloadProgress> *progress, qint64 size, std::function<void()> download,
                     std::function<void()> cancel);

    // The bubble that plays, or null.
    static VideoBubble *active();
    // Lengths learned so far, by file id; kept for the life of the process.
    static QHash<QString, Micros> &_durations();

    void _startNow();
    QCoro::Task<> _start();
    void _stop(bool rebuild = true);
    void _fail(const QString &text);
    void _retry();
    void _fullScreen();
    double _aspect() const;
    // The message's download actions as they are now.
    void _download();
    void _cancel();

signals:
    // The full-screen page's download inputs changed.
    void refreshed();
    // Playback ended and the still card shows again (another video started, or the file is gone).
    void stopped();

private:
    class StillCard;
    class FullPage;
    void _rebuild();
    void _retire();
    void _learnDuration();
    void _watchError();
    void _routeGone(Route *route);
    QWidget *_makeContent();
    DownloadButton *_downloadButton(QWidget *parent);

    VideoBubbleInputs _in;
    std::unique_ptr<VideoEngine> _engine;
    QString _error;
    QPointer<Route> _route;
    QPointer<QWidget> _fullPage;
    CompactTapTargets *_region = nullptr;
    QWidget *_content = nullptr;
    State _shown = State::still;
    VideoEngine *_shownEngine = nullptr;
    int _refreshes = 0;
    bool _refreshPending = false;
    QList<QMetaObject::Connection> _statusLinks;
    // Views taken off the screen whose deletion is still pending.
    QList<QPointer<QWidget>> _retired;
};

} // namespace doz
