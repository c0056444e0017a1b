#pragma once

// The small speaker button of a message that can be read aloud. Its face tells whether the
// message's reading is idle, being prepared, reading (moving bars and a ring of progress over the
// reading's segments), paused or failed; a tap pauses, resumes or starts the reading. The rows show
// it in a frame beside the bubble while the pointer is over it, and in the footer row while the
// reading moves (the footer paints its still faces itself).

// Qt first: moc reads this header.
#include <QAbstractButton>
#include <QWidget>

#include "engine/clock.h"
#include "models/chat_message.h"
#include "voice/ui/player_progress_view.h"

#include <QList>
#include <QRectF>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QPainter;

namespace doz {

class AppState;
class PacedLoop;
struct DozPalette;
class VoicePlayer;

enum class SpeakerLook { idle, waiting, reading, paused, failed };

// "idle", "waiting", "reading", "paused", "failed".
QString speakerLookName(SpeakerLook look);
// What the button of a look says as its tooltip and to assistive tools ("Đọc to", "Nghe tiếp", …).
QString speakerLookText(SpeakerLook look);

// The look of the message's reading: failed, then waiting while its reading is asked for and
// loads, then reading or paused while it is the player's item; idle otherwise.
SpeakerLook speakerLook(AppState &state, const ChatMessage &message);
// The look is not idle.
bool speechActive(AppState &state, const ChatMessage &message);
// By the look: pauses, resumes, or starts the reading (not awaited); nothing while it is prepared.
void tapSpeaker(AppState &state, const ChatMessage &message);
// While a voice recording holds the microphone: shows "Đang ghi âm" and answers true. Every start of
// playback asks it first.
bool refusedWhileRecording(QWidget *context, const VoicePlayer &player);
// The message of a bubble to read: from the end, the first the state can read aloud.
std::optional<ChatMessage> speakTarget(AppState &state, const QList<ChatMessage> &messages);
// Paints the still face of a look (its tinted circle and icon) in a kSize box; the moving parts of
// waiting and reading are the face widget's.
void paintSpeakerFace(QPainter &painter, const QRectF &box, SpeakerLook look, const DozPalette &palette);

// The determinate ring of a reading's progress over its segments ("speaker-ring"). Segment and item
// changes show at once; position changes at most about once a second.
class SegmentRing : public PlayerProgressView {
    Q_OBJECT
public:
    static constexpr int kSize = 24;

    explicit SegmentRing(VoicePlayer *player, QWidget *parent = nullptr);

    void setPlayer(VoicePlayer *player) { follow(player); }
    // The reading's progress now: (segment + played part of it) ÷ segments.
    static double progressOf(const VoicePlayer *player);

protected:
    double progress() const override { return progressOf(player()); }
    QList<PlayerSignal> instantChanges() const override;
    bool stepped() const override { return true; }
    void paintEvent(QPaintEvent *event) override;
};

// Three bars rising and falling a third of a cycle apart, on a 900 ms paced loop ("speaker-reading").
class Waves : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPeriodUs = 900'000;

    Waves(QRgb colour, VoicePlayer *player, bool animate, QWidget *parent = nullptr);
    ~Waves() override;

    // The heights of the three bars now, in px (4 … 10).
    QList<double> barHeights() const;
    bool moving() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _sync();

    QRgb _colour;
    QPointer<VoicePlayer> _player;
    bool _animate;
    std::unique_ptr<PacedLoop> _loop;
    std::optional<quint64> _listening;
};

// The 24 px face of the button for one look.
class SpeakerFace : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 24;

    SpeakerFace(SpeakerLook look, VoicePlayer *player, bool animate, QWidget *parent = nullptr);

    SpeakerLook look() const { return _look; }
    void setLook(SpeakerLook look);
    void setAnimate(bool animate);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _build();

    SpeakerLook _look;
    QPointer<VoicePlayer> _player;
    bool _animate;
    QList<QWidget *> _layers;
};

class SpeakerButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 40;
    static constexpr int kSplashRadius = 20;

    // height: 28 in a footer slot, 32 in the hover frame; the face sits at `align`.
    SpeakerButton(AppState &state, ChatMessage message, int height, Qt::Alignment align, QString key = {},
                  QWidget *parent = nullptr);

    // "speaker-<chat>-<message>".
    static QString keyOf(const ChatMessage &message);

    SpeakerLook look() const { return _look; }
    SpeakerFace *face() const { return _face; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _refresh();
    void _tapped();

    QPointer<AppState> _state;
    ChatMessage _message;
    int _height;
    Qt::Alignment _align;
    SpeakerLook _look = SpeakerLook::idle;
    SpeakerFace *_face = nullptr;
};

} // namespace doz
