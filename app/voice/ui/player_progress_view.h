#pragma once

// A view that draws how far the app's player has come (the bar's line, the speaker's ring). It
// follows the player only while it is shown and no motion marker stills the player around it; what
// it follows at once shows at once, and a position change shows at the next paced beat, or, when
// stepped, at most about once a second.

// Qt first: moc reads this header.
#include <QWidget>

#include "engine/clock.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>

namespace doz {

class VoicePlayer;

class PlayerProgressView : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kStepMs = 1000;

    ~PlayerProgressView() override;

    // The progress drawn, 0 … 1.
    double done() const { return _done; }
    bool attached() const { return _attached; }

protected:
    using PlayerSignal = void (VoicePlayer::*)();

    PlayerProgressView(VoicePlayer *player, QWidget *parent);

    // The progress now, and what changes it at once besides the position.
    virtual double progress() const = 0;
    virtual QList<PlayerSignal> instantChanges() const = 0;
    // Position changes show at most once a second.
    virtual bool stepped() const = 0;

    VoicePlayer *player() const;
    // Draws the progress now (the subclass calls it once made).
    void showProgress();
    // Follows another player from now on.
    void follow(VoicePlayer *player);
    // What the progress depends on changed besides the player: it is drawn again at once.
    void refresh();

    bool event(QEvent *event) override;

private:
    void _sync();
    void _attach();
    void _detach();
    void _positionMoved();

    QPointer<VoicePlayer> _player;
    double _done = 0.0;
    bool _attached = false;
    Timer _timer;
    QList<QMetaObject::Connection> _links;
};

} // namespace doz
