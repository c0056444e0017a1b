/*
 * Keeps a widget's drawn progress in step with a player. Visibility events, reparenting and marker
 * changes lead to _sync(), which links or unlinks the player's signals. While linked,
 * instantChanges() redraws at once and position changes wait for a paced beat or the step timer;
 * both end in refresh(), which repaints only when the progress differs from _done.
 */
#include "voice/ui/player_progress_view.h"

#include "appearance/paced.h"
#include "state/state.h"
#include "voice/ui/now_playing_bar.h"
#include "voice/voice_player.h"

#include <QEvent>

namespace doz {

PlayerProgressView::PlayerProgressView(VoicePlayer *player, QWidget *parent) : QWidget(parent), _player(player)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&PlaybackMotion::markers(), &ValueSignal::changed, this, [this] { _sync(); });
}

PlayerProgressView::~PlayerProgressView()
{
    _detach();
}

VoicePlayer *PlayerProgressView::player() const
{
    return _player.data();
}

void PlayerProgressView::showProgress()
{
    _done = progress();
    update();
}

void PlayerProgressView::follow(VoicePlayer *player)
{
    if (player == _player)
        return;
    // Detaching clears _attached, so _sync() below links the new player; otherwise it would find
    // nothing changed and return.
    _detach();
    _player = player;
    showProgress();
    _sync();
}

bool PlayerProgressView::event(QEvent *event)
{
    const bool result = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        _sync();
        break;
    default:
        break;
    }
    return result;
}

void PlayerProgressView::_sync()
{
    const bool want = isVisible() && _player && PlaybackMotion::enabledFor(this, _player);
    if (want == _attached)
        return;
    if (want)
        _attach();
    else
        _detach();
}

void PlayerProgressView::_attach()
{
    _attached = true;
    for (PlayerSignal signal : instantChanges())
        _links << connect(_player, signal, this, [this] { refresh(); });
    _links << connect(_player, &VoicePlayer::positionChanged, this, [this] { _positionMoved(); });
    refresh();
}

void PlayerProgressView::_detach()
{
    for (const auto &link : std::as_const(_links))
        disconnect(link);
    _links.clear();
    _timer.cancel();
    PacedLoop::cancel(this);
    _attached = false;
}

void PlayerProgressView::_positionMoved()
{
    // A move that leaves the progress as drawn starts no timer and books no beat.
    if (progress() == _done)
        return;
    if (!stepped()) {
        PacedLoop::defer(this, [this] { refresh(); });
        return;
    }
    // A running timer is left alone, so frequent moves can't keep pushing the redraw back.
    if (!_timer.isActive())
        _timer.start(kStepMs, [this] {
            PacedLoop::defer(
                this, [this] { refresh(); }, false);
        });
}

void PlayerProgressView::refresh()
{
    // This call shows the newest value, so a waiting redraw is dropped.
    _timer.cancel();
    PacedLoop::cancel(this);
    const double now = progress();
    if (now == _done)
        return;
    _done = now;
    update();
}

} // namespace doz
