#pragma once

// The thin bar atop the chat list and the conversation while the app's player has an item open:
// play/pause, what plays (from whom and when; for a reading the voice and the segment), the rate
// chip, stop, and a 2 px progress line along its bottom edge. A tap on the title opens the message.
//
// PlaybackMotion lets a part of the window switch off the animations of playback views for one
// player (the voice chat's host does so while it runs minimized).

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "engine/clock.h"
#include "voice/ui/player_progress_view.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace doz {

class AppState;
class PacedListenableBuilder;
class ValueSignal;
class VoicePlayer;
struct Playable;

// A marker on a widget subtree: playback views inside it that show `player` stand still.
class PlaybackMotion : public QObject {
    Q_OBJECT
public:
    // Marks the subtree of `root`; the marker lives as long as the root.
    explicit PlaybackMotion(QWidget *root, VoicePlayer *player = nullptr);
    ~PlaybackMotion() override;

    VoicePlayer *player() const;
    // Tells the views inside only when the player differs.
    void setPlayer(VoicePlayer *player);

    // The marker nearest above the view (itself included), or none.
    static PlaybackMotion *nearest(const QWidget *view);
    // False exactly when the nearest marker names this player.
    static bool enabledFor(const QWidget *view, const VoicePlayer *player);
    // Tells when a marker came, went or names another player: views ask enabledFor again.
    static ValueSignal &markers();

private:
    QPointer<VoicePlayer> _player;
};

// "Đang đọc bằng giọng {name}", with " · Đoạn {n}/{total}" from two segments on (n from 1).
QString speechBarLabel(const QString &voiceName, int segmentNumber, int segmentCount);

// The bar's title and the message's time ("HH:mm", empty without a message).
std::pair<QString, QString> nowPlayingTitle(const Playable &item, const QString &sender, int segment,
                                            const QString &voiceName);

// The 2 px line of how far the item has played. It follows the player only while motion is allowed
// at its place: voice and audio move at the next paced beat, a reading at most once a second.
class Progress : public PlayerProgressView {
    Q_OBJECT
public:
    static constexpr int kHeight = 2;
    static constexpr qint64 kReadingStepMs = kStepMs;

    Progress(VoicePlayer *player, bool speech, QWidget *parent = nullptr);

    // The same line for another player or kind of item.
    void setPlayer(VoicePlayer *player, bool speech);

protected:
    double progress() const override;
    QList<PlayerSignal> instantChanges() const override;
    // A reading's line moves at most once a second.
    bool stepped() const override { return _speech; }
    void paintEvent(QPaintEvent *event) override;

private:
    bool _speech = false;
};

class NowPlayingBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 40;

    // glass: the bar lies over a glass background (the conversation).
    NowPlayingBar(AppState &state, bool glass, QWidget *parent = nullptr);
    ~NowPlayingBar() override;

    // The bar itself ("now-playing"); hidden while nothing it shows is current.
    QWidget *bar() const { return _bar; }
    // The title line as shown, time included.
    QString titleText() const;
    Progress *progress() const { return _progress; }

signals:
    // A tap on the title: the owner shows what plays.
    void opened(const Playable &item);

private:
    void _build();
    void _follow();
    void _refreshTitle();
    void _refreshPlaying();
    void _refreshRate();
    void _toggle();

    QPointer<AppState> _state;
    QPointer<VoicePlayer> _player;
    bool _glass = false;
    QWidget *_bar = nullptr;
    QWidget *_toggleButton = nullptr;
    QWidget *_title = nullptr;
    QWidget *_rate = nullptr;
    QWidget *_close = nullptr;
    Progress *_progress = nullptr;
    std::unique_ptr<PacedListenableBuilder> _titlePace;
    QString _titleText;
    QString _timeText;
};

} // namespace doz
