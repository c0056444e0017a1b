#pragma once

// Playback of one stored video of a chat from its server address, and the state the views show.
// Three engines stack: the player engine (libmpv), the guard that holds one claim on the app's audio
// output while the video sounds, and, for node origins with short-lived tickets, the renewing engine
// that reopens a lost stream where it was.

#include "api/api.h"
#include "api/api_reply.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

using Micros = std::chrono::microseconds;

// One change of a status: the fields given replace the old ones.
struct VideoStatusChange {
    std::optional<bool> playing;
    std::optional<bool> buffering;
    std::optional<bool> completed;
    std::optional<Micros> position;
    std::optional<Micros> duration;
    std::optional<Micros> buffered;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<bool> muted;
    std::optional<QString> error;
};

struct VideoStatus {
    bool playing = false;
    bool buffering = true;
    bool completed = false;
    Micros position{0};
    Micros duration{0}; // 0 while none was reported
    Micros buffered{0};
    int width = 0; // 0 while none was reported
    int height = 0;
    bool muted = false;
    QString error; // empty: no failure

    // Buffering, nothing known, no failure.
    static const VideoStatus initial;

    VideoStatus copyWith(const VideoStatusChange &change) const;
    bool operator==(const VideoStatus &) const = default;
};

// The observable status of an engine; changed() follows every new value.
class VideoStatusValue : public QObject {
    Q_OBJECT
public:
    explicit VideoStatusValue(QObject *parent = nullptr) : QObject(parent) {}
    const VideoStatus &value() const { return _value; }
    void set(const VideoStatus &status);
    // Nothing is told after this.
    void dispose() { _disposed = true; }

signals:
    void changed();

private:
    VideoStatus _value = VideoStatus::initial;
    bool _disposed = false;
};

class VideoEngine : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<VideoEngine>()>;

    // A new player engine: by default a MpvVideoEngine; tests may put another factory in place (an
    // empty one restores the default).
    static std::unique_ptr<VideoEngine> create();
    static void setFactory(Factory factory);

    // Completes once the media was handed to the player.
    virtual QCoro::Task<> open(QString address, HeaderList headers, Micros start = Micros(0), bool play = true) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> seek(Micros position) = 0;
    virtual QCoro::Task<> setMuted(bool muted) = 0;
    // A new view of the picture filling its box; the caller owns it. It must go before dispose().
    virtual QWidget *view() = 0;
    virtual VideoStatusValue &status() = 0;
    // Frees the player; the engine is unusable afterwards (it may then be deleted).
    virtual QCoro::Task<> dispose() = 0;
};

// What the player engine needs of a media player; the real one is libmpv, tests script their own.
// Every signal is one kind of player event.
class VideoPlayerLayer : public QObject {
    Q_OBJECT
public:
    virtual QCoro::Task<> open(QString address, HeaderList headers, Micros start, bool play) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> seek(Micros position) = 0;
    virtual QCoro::Task<> setVolume(double volume) = 0;
    virtual QWidget *view() = 0;
    // A player property as text ("" when the player has none), for diagnostics and tests.
    virtual QString property(const QByteArray &name) const
    {
        Q_UNUSED(name);
        return {};
    }

signals:
    void playingChanged(bool playing);
    void bufferingChanged(bool buffering);
    void completedChanged(bool completed);
    void positionChanged(doz::Micros position);
    void durationChanged(doz::Micros duration);
    void bufferedChanged(doz::Micros buffered);
    void widthChanged(std::optional<int> width);
    void heightChanged(std::optional<int> height);
    void volumeChanged(double volume);
    void errorMessage(QString text);
    void logEntry(QString prefix, QString level, QString text);
};

// Whether video output may use the GPU: the host's acceleration answer, stored at start-up (false
// until it answered).
bool videoAcceleration();
void setVideoAcceleration(bool on);

// libmpv with the picture drawn into the view. extraOptions are set before the player starts (tests
// ask for the null audio output).
std::unique_ptr<VideoPlayerLayer> makeMpvPlayer(const HeaderList &extraOptions = {});

class MpvVideoEngine final : public VideoEngine {
    Q_OBJECT
public:
    explicit MpvVideoEngine(std::unique_ptr<VideoPlayerLayer> player = makeMpvPlayer());
    ~MpvVideoEngine() override;

    QCoro::Task<> open(QString address, HeaderList headers, Micros start = Micros(0), bool play = true) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(Micros position) override;
    QCoro::Task<> setMuted(bool muted) override;
    QWidget *view() override;
    VideoStatusValue &status() override { return *_status; }
    QCoro::Task<> dispose() override;

private:
    void _publish(const VideoStatusChange &change);
    void _error(const QString &text);
    void _log(const QString &prefix, const QString &level, const QString &text);

    std::unique_ptr<VideoPlayerLayer> _player;
    std::vector<QMetaObject::Connection> _subscriptions;
    VideoStatusValue *_status;
    qint64 _lastOpenMs = 0;
    bool _disposed = false;
};

// Holds one claim on the app's audio output from a play (or an open that plays) until a pause, the
// end of the media, an open that does not play, or disposal.
class GuardedVideoEngine final : public VideoEngine {
    Q_OBJECT
public:
    using Release = std::function<void()>;
    using Claim = std::function<Release()>;

    GuardedVideoEngine(std::unique_ptr<VideoEngine> inner, Claim claim);
    ~GuardedVideoEngine() override;

    QCoro::Task<> open(QString address, HeaderList headers, Micros start = Micros(0), bool play = true) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(Micros position) override;
    QCoro::Task<> setMuted(bool muted) override;
    QWidget *view() override;
    VideoStatusValue &status() override { return _inner->status(); }
    QCoro::Task<> dispose() override;

private:
    void _claim();
    Release _take();
    void _follow();

    std::unique_ptr<VideoEngine> _inner;
    Claim _claimFn;
    Release _release;
    bool _completed = false;
    bool _disposed = false;
    QMetaObject::Connection _following;
};

// Plays a file of a node origin on tickets: authorises with a player pass and reopens the stream at
// the same place when it is lost or when a seek on an expiring ticket would need a new request; at
// most three reopens in 300 s.
class RenewingEngine final : public VideoEngine {
    Q_OBJECT
public:
    using Pass = std::function<QCoro::Task<Api::PlayerPass>(bool renew)>;
    using Now = std::function<qint64()>; // milliseconds since the epoch

    RenewingEngine(std::unique_ptr<VideoEngine> inner, Pass pass, Now now);
    ~RenewingEngine() override;

    // The headers, start and play given are not used: the pass authorises, and it starts playing at 0.
    QCoro::Task<> open(QString address, HeaderList headers, Micros start = Micros(0), bool play = true) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(Micros position) override;
    QCoro::Task<> setMuted(bool muted) override;
    QWidget *view() override;
    VideoStatusValue &status() override { return *_status; }
    QCoro::Task<> dispose() override;

private:
    void _show(const VideoStatus &status);
    void _follow();
    void _want(bool playing);
    bool _cached(Micros position) const;
    QCoro::Task<> _reopen(Micros target, bool renew = false);

    std::unique_ptr<VideoEngine> _inner;
    Pass _pass;
    Now _now;
    VideoStatusValue *_status;
    bool _disposed = false;
    std::vector<qint64> _failures; // ms since the epoch, the last 300 s
    QString _address;
    std::optional<qint64> _expiryMs;
    std::optional<Micros> _restore;
    std::optional<Micros> _seekTarget;
    Micros _floor{0};
    bool _wantPlaying = true;
    bool _wantMuted = false;
    bool _failureSeen = false;
    quint64 _generation = 0;
    VideoStatus _shown = VideoStatus::initial;
    QMetaObject::Connection _following;
};

} // namespace doz
