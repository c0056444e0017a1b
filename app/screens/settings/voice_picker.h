#pragma once

// The voice picker: the account's reading voice ("tts_voice", kept on the server), the female voices
// under "Giọng nữ", the others under "Giọng nam", each with a short sample to hear first. At most one
// sample plays; every tap on a sample button and the closing move a generation counter, so an earlier
// tap's steps stop as soon as a later tap or the closing happened. The speaker is held while a sample
// plays or starts, and the voice player is paused before one.
//
// Keys: "voice-picker", "voices-back", "voices-close", "voices-note", "voices-error", "voices-retry",
// "voices-ring", "voices-list", "voice-row-<id>", "voice-sample-<id>", "voice-picked-<id>".

#include "models/voice_list.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;
class BusyRing;
class Motion;
class SamplePlayer;

// The colour key of a voice's letter circle: h = (h × 31 + u) mod 2^30 over the id's UTF-16 units,
// so a voice keeps its colour across runs and devices (the circle takes avatarColor of it).
qint64 stableHue(const QString &voiceId);

// From the dialog width: a dialog over the calling panel that does not dim it again, whose close
// also closes that panel; narrower: a page with swipe-back.
void openVoicePicker(QWidget *context, AppState &state);

class VoiceHeading;
class VoiceRow;

class VoicePickerScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 560;
    static constexpr int kMaxHeight = 760;

    // onClose: a close button that calls it (none: the page's back button).
    explicit VoicePickerScreen(AppState &state, std::function<void()> onClose = {}, QWidget *parent = nullptr);
    ~VoicePickerScreen() override;

    // Saves the voice as the account's; the mark follows the settings when the state notifies.
    void _pick(const QString &voiceId);
    // A tap on the voice's sample button: plays it, or stops it when it is the one playing.
    QCoro::Task<> _sample(QString voiceId);
    // Stops the sample player and releases the speaker's hold.
    QCoro::Task<> _stopSample();

    // The voice whose sample plays or starts.
    const std::optional<QString> &playing() const { return _playing; }
    int generation() const { return _generation; }
    // The sample player, once made.
    SamplePlayer *player() const { return _player.get(); }
    bool holding() const { return bool(_release); }
    VoiceRow *row(const QString &voiceId) const;
    // The headings shown, in order.
    QStringList headings() const;

private:
    void rebuild();
    void setPlaying(std::optional<QString> voiceId);
    SamplePlayer &samplePlayer();

    AppState &_state;
    std::function<void()> _onClose;
    std::unique_ptr<SamplePlayer> _player;
    std::optional<QString> _playing;
    int _generation = 0;
    bool _closed = false;
    std::function<void()> _release;
    quint64 _hold = 0; // which hold _release ends
    quint64 _holds = 0;

    std::optional<VoiceList> _shownList;
    QVBoxLayout *_column = nullptr;
    QWidget *_failed = nullptr;
    BusyRing *_ring = nullptr;
    QWidget *_list = nullptr;
    QList<VoiceRow *> _rows;
    QList<VoiceHeading *> _headings;
};

// One voice: its letter circle, name and subtitle, the sample button with its progress ring and the
// radio mark; a click anywhere else picks it.
class VoiceRow : public QAbstractButton {
    Q_OBJECT
public:
    VoiceRow(const VoiceChoice &voice, QWidget *parent = nullptr);

    const VoiceChoice &voice() const { return _voice; }
    bool chosen() const { return _chosen; }
    bool samplePlaying() const { return _playing; }
    double progress() const { return _progress; }
    void setChosen(bool chosen);
    // Playing, with the player's progress (0: the ring turns indeterminate).
    void setSample(bool playing, double progress);
    QString subtitle() const;
    QAbstractButton *sampleButton() const { return _sampleButton; }
    QSize sizeHint() const override;

signals:
    void sampleTapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void nextCheckState() override {} // the mark follows the settings, not the click

private:
    void placeParts();

    VoiceChoice _voice;
    bool _chosen = false;
    bool _playing = false;
    double _progress = 0;
    Motion *_tint;
    QAbstractButton *_sampleButton;
    QWidget *_mark = nullptr;
};

// The group heading ("Giọng nữ", "Giọng nam").
class VoiceHeading : public QWidget {
    Q_OBJECT
public:
    explicit VoiceHeading(const QString &title, QWidget *parent = nullptr);
    QString title() const;

private:
    QLabel *_label;
};

// The load failure: "Chưa tải được danh sách giọng" and "Thử lại".
class VoicesFailed : public QWidget {
    Q_OBJECT
public:
    explicit VoicesFailed(QWidget *parent = nullptr);

signals:
    void retry();
};

} // namespace doz
