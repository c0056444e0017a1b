#pragma once

// The composer's record bar: a running recording (blinking dot, clock, live level bars) with
// cancel, pause and send; a paused recording or a held clip as a review row (play, seek, length)
// with cancel, resume and send. The actions are the composer's; the bar only shows the session and
// the player and calls them.

#include "parts/ui/composer_voice.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QLabel;
class QPainter;
class QPushButton;
class QBoxLayout;

namespace doz {

class PacedLoopBuilder;
class VoicePlayer;
class VoiceRecorder;
class VoiceSession;
struct PlaySource;
struct RecordedClip;

// Whole minutes (no hours: 75 minutes are "75:00"), ":" and the seconds in two digits.
QString clockText(std::chrono::milliseconds duration);

// One rounded level bar of width w at x, at least 3 px high, centred in the area.
void drawWaveBar(QPainter &painter, double x, double value, const QRectF &area, const QColor &colour, double w = 3.0);

// The live level bars: 5 px apart, the newest that fit, oldest at the left; a level in dBFS shows
// as (v + 50) / 50 clamped to 0..1.
struct LiveWavePainter {
    static constexpr double kStep = 5.0;
    static double levelValue(double dbfs);
    static void paint(QPainter &painter, const QRectF &area, const QList<double> &levels, const QColor &colour);
};

// A clip's waveform (0..31 per column) with the played part in its own colour.
struct StaticWavePainter {
    static void paint(QPainter &painter, const QRectF &area, const QList<int> &levels, const QColor &played,
                      const QColor &base, double progress);
};

// The recording's length, bold; in the danger colour from 14:30, half a minute before the limit.
class RecordClock : public QWidget {
public:
    static constexpr qint64 kDangerFromMs = 870'000;
    explicit RecordClock(QWidget *parent = nullptr);
    void setElapsed(std::chrono::milliseconds elapsed);
    QString text() const { return _text; }
    bool danger() const { return _danger; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text = QStringLiteral("0:00");
    bool _danger = false;
};

// A 10 px disc in the danger colour, fading to 0.25 and back every 1.4 s.
class BlinkDot : public QWidget {
public:
    explicit BlinkDot(QWidget *parent = nullptr);
    ~BlinkDot() override;
    // Opacity at a phase of the loop: 1.0 at 0, 0.25 halfway, 1.0 again at the end.
    static double opacityAt(double phase);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    std::unique_ptr<PacedLoopBuilder> _builder;
};

// The running recorder's levels as live bars, read where the recorder keeps them.
class LiveWave : public QWidget {
public:
    explicit LiveWave(int height, QWidget *parent = nullptr);
    void setRecorder(std::shared_ptr<const VoiceRecorder> recorder);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<const VoiceRecorder> _recorder;
};

// The review row of a paused recording or a held clip: play or pause, the wave to seek on, the time.
class RecordReview : public QWidget {
public:
    RecordReview(VoiceSession &session, qint64 chat, VoicePlayer *player, bool framed, QWidget *parent = nullptr);
    ~RecordReview() override;

    void setFramed(bool framed);
    // Reads the session and the player again.
    void refresh();
    // Play, or pause and resume the clip that plays.
    QCoro::Task<> toggle();
    // x from 0 to 1 across the wave; a clip not playing is opened first.
    QCoro::Task<> seek(double x);
    // Whether the player's item is this row's clip.
    bool ours() const;
    double progress() const { return _progress; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class Wave;
    QCoro::Task<std::shared_ptr<const PlaySource>> _open();
    QCoro::Task<std::shared_ptr<const PlaySource>> _openOnce();
    std::optional<RecordedClip> _clip() const;

    VoiceSession &_session;
    const qint64 _chat;
    QPointer<VoicePlayer> _player;
    bool _framed;
    QPushButton *_play = nullptr;
    Wave *_wave = nullptr;
    QLabel *_time = nullptr;
    double _progress = 0.0;
    // The running open that a second call joins.
    std::shared_ptr<struct ReviewOpening> _opening;
};

class RecordBar : public RecordBarView {
public:
    RecordBar(VoiceSession &session, qint64 chat, bool wide, VoicePlayer *player, QWidget *parent = nullptr);
    ~RecordBar() override;

    void sync(bool wide) override;
    bool wide() const { return _wide; }
    RecordReview *review() const { return _review; }

private:
    enum class Mode { recording, review, holding };
    void _build();
    QPushButton *_textButton(const QString &key, const QString &icon, const QString &text, int role);

    VoiceSession &_session;
    const qint64 _chat;
    bool _wide;
    QPointer<VoicePlayer> _player;
    std::optional<Mode> _mode;
    bool _paused = false;
    RecordClock *_clock = nullptr;
    LiveWave *_liveWave = nullptr;
    RecordReview *_review = nullptr;
};

} // namespace doz
