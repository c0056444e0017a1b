#pragma once

// The player of one video: the picture, a play or replay mark while paused, a spinner while it
// waits for data, and a control bar (play and pause, time, seek bar, mute, full screen) that hides
// itself 2.6 s after the last interaction while the video plays. It drives the engine it is given
// and never makes or frees one: the video bubble owns the engine and shows this view inline, and
// its full-screen page shows another one over the whole window.
//
//   VideoPlayerInputs in;
//   in.engine = engine;
//   in.fullScreenAction = [this] { _fullScreen(); };
//   auto *player = new VideoPlayerView(in, this);

// Qt first: moc reads this header.
#include <QWidget>

#include "engine/clock.h"
#include "files/download_progress.h"
#include "media/ui/video_engine.h"

#include <QColor>
#include <QMetaObject>
#include <QRectF>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QLabel;
class QPainter;

namespace doz {

template<typename T>
class ValueNotifier;
class Motion;
class PacedLoopBuilder;
class VideoBarButton;
class VideoSeekBar;
class VideoTimeText;
class VideoFailureCard;
class DownloadButton;

// The symbols of the video views, drawn from paths so they take any size and colour.
enum class VideoGlyph {
    play,
    pause,
    replay,
    volume,
    volumeOff,
    fullScreen,
    fullScreenExit,
    camera,
    cameraOff,
    refresh,
    download
};
void paintVideoGlyph(QPainter &painter, VideoGlyph glyph, const QRectF &box, const QColor &colour);

// A length for display: "0:05", "12:34" below an hour, "1:02:03" from an hour on (whole seconds,
// truncated).
QString videoTime(Micros duration);

// What a failed video shows: a crossed-out camera, the text, and "Thử lại" (only when it can retry)
// and "Tải về".
class VideoFailureCard : public QWidget {
    Q_OBJECT
public:
    VideoFailureCard(const QString &text, bool canRetry, QWidget *parent = nullptr);

    QString text() const { return _text; }

signals:
    void retryAsked();
    void downloadAsked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    QLabel *_label;
};

struct VideoPlayerInputs {
    VideoEngine *engine = nullptr;
    // For the inline form's download button.
    ValueNotifier<DownloadProgress> *progress = nullptr;
    qint64 fileSize = 0;
    bool inlineForm = true;  // compact bar, own download button
    bool fullScreen = false; // exit symbols, Escape, takes the focus at once
};

class VideoPlayerView : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kHideMs = 2'600;
    static constexpr qint64 kFadeMs = 180;
    static constexpr int kOneRowMin = 330; // narrower bars put the seek bar on a line of its own
    static constexpr int kSeekLine = 22;
    static constexpr qint64 kNudgeUs = 5'000'000;

    explicit VideoPlayerView(VideoPlayerInputs inputs, QWidget *parent = nullptr);
    ~VideoPlayerView() override;

    VideoEngine *engine() const { return _in.engine; }
    bool controlsShown() const { return _shown; }
    std::optional<double> dragValue() const { return _drag; }
    // "0:05 / 1:05": the bar's time text.
    QString timeText() const;
    QWidget *bar() const;
    QWidget *pictureView() const { return _picture; }
    bool fullScreenForm() const { return _in.fullScreen; }

    // Key handling; answers whether the key was used.
    bool _key(QKeyEvent *event);
    // A tap on the picture: focus, then play or pause.
    void _tap();
    void _toggle();
    void _nudge(qint64 deltaUs);
    void _show();
    void _later();
    void _changed();
    // Brings the bar up to date with the status.
    void _bar();

signals:
    // The full-screen button, F, and Escape in the full-screen form.
    void fullScreenAsked();
    void downloadAsked();
    // The inline form's download button, while a download runs.
    void cancelAsked();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    class Overlay;
    class Bar;
    friend class Overlay;
    friend class Bar;

    const VideoStatus &_status() const { return _in.engine->status().value(); }
    QCoro::Task<> _toggleTask();
    QCoro::Task<> _seekTo(double seconds);
    void _setShown(bool shown);
    void _layout();
    void _failed();

    VideoPlayerInputs _in;
    QWidget *_picture = nullptr;
    Overlay *_overlay = nullptr;
    Bar *_barView = nullptr;
    DownloadButton *_download = nullptr;
    VideoFailureCard *_failure = nullptr;
    std::unique_ptr<Motion> _fade;
    Timer _hide;
    bool _shown = true;
    bool _lastPlaying = false;
    bool _pressed = false;
    std::optional<double> _drag;
    QMetaObject::Connection _listening;
};

} // namespace doz
