/*
 * Presents the room controller's ring as a notification with a looped tone, and turns the
 * notification's buttons into calls on the controller. Each change signal leads to _changed, which
 * compares the controller's ring with _ringingSession, ends a presentation that no longer fits and
 * starts the next. The tone runs as a detached coroutine that checks after each await whether its
 * session, player and generation are still the binder's. _end replaces these at once, so an old
 * loop stops by itself while its player shuts down.
 */
#include "call_rooms/room_ring_binder.h"

#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "calls/native_calls.h"
#include "calls/ringing.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/room_block.h"
#include "models/room_records.h"
#include "voice_chat/asset_cues.h"

#include <QStringList>

#include <exception>
#include <utility>

namespace doz {

// The head count is used only when the known room is in the ring's own session, so a count from
// another session never shows. With fromName "Lan" and 3 people the untranslated text is "Lan đang
// gọi nhóm · 3 người đã vào"; with 0 the second part is left out.
QString roomRingSubtitle(const RoomCalls *calls, const RoomRing &ring, const QString &separator)
{
    std::optional<qint64> count;
    if (calls) {
        const std::optional<RoomBlock> room = calls->roomOfId(ring.roomId);
        if (room && room->session == ring.session)
            count = room->people;
    }
    QStringList parts{doz::trf("{name} đang gọi nhóm", {{QStringLiteral("name"), ring.fromName}})};
    if (count && *count > 0)
        parts << (*count == 1 ? doz::tr("1 người đã vào")
                              : doz::trf("{n} người đã vào", {{QStringLiteral("n"), QString::number(*count)}}));
    return parts.join(separator);
}

RoomRingBinder::RoomRingBinder(NewCues newCues, bool playSound, CallRinger *ringer, RoomCalls *calls,
                               std::function<void()> bringToFront, QObject *parent)
    : QObject(parent), _calls(calls), _ringer(ringer), _newCues(std::move(newCues)),
      _bringToFront(std::move(bringToFront)), _playSound(playSound)
{
    if (calls)
        _listening = connect(calls, &RoomCalls::changed, this, &RoomRingBinder::_changed);
    if (ringer)
        _actionsSubscription = connect(ringer, &CallRinger::action, this, &RoomRingBinder::_pressed);
    // Picks up a ring that was there before the signals were connected.
    _changed();
}

RoomRingBinder::~RoomRingBinder()
{
    dispose();
}

void RoomRingBinder::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    disconnect(_listening);
    disconnect(_actionsSubscription);
    _end();
}

std::optional<QString> RoomRingBinder::_ringSession() const
{
    if (!_calls || !_calls->ring())
        return std::nullopt;
    return _calls->ring()->session;
}

void RoomRingBinder::_changed()
{
    if (_disposed)
        return;
    const std::optional<QString> session = _ringSession();
    // When the ring goes from A to B, A is ended here and B starts in the same call. A change
    // within the same session presents nothing anew.
    if (_ringingSession && _ringingSession != session)
        _end();
    if (!session || _ringingSession)
        return;
    const RoomRing ring = *_calls->ring();
    _ringingSession = ring.session;

    BotInfo group;
    group.isGroup = true;
    group.storedName = ring.title;
    // The notification's call id is the full session, not the shortened roomNativeId, so _pressed
    // can compare it directly.
    if (_ringer)
        detach(_ringer->ring(CallInfo{.callId = ring.session, .expiresAt = ring.expiresAt, .peer = group},
                             roomRingSubtitle(_calls, ring)),
               "room ring notification");

    if (_playSound && _newCues) {
        _cues = _newCues();
        detach(_play(QPointer<RoomRingBinder>(this), _cues, ring.session, ++_playGen), "room ring tone");
    }
}

// The generation tells apart two presentations of the same session, which the session alone could
// not.
bool RoomRingBinder::_current(const std::shared_ptr<AssetCues> &cues, const QString &session, int generation) const
{
    return !_disposed && _playGen == generation && _cues == cues && _ringingSession == session
           && _ringSession() == session;
}

QCoro::Task<> RoomRingBinder::_play(QPointer<RoomRingBinder> self, std::shared_ptr<AssetCues> cues, QString session,
                                    int generation)
{
    for (int played = 0; played < kTonePlays; ++played) {
        if (!self || !self->_current(cues, session, generation))
            co_return;
        // Shared with the callback, which may outlive this coroutine's frame.
        auto startedAt = std::make_shared<std::optional<qint64>>();
        try {
            auto playing = cues->play(VoiceSound::incoming, [startedAt] { *startedAt = Clock::current().nowMs(); });
            co_await playing;
        } catch (const std::exception &) {
            co_return;
        }
        if (!self || !self->_current(cues, session, generation) || !*startedAt)
            co_return;
        // A play of 400 ms ends the loop, one of 2600 ms lets it go on.
        if (Clock::current().nowMs() - **startedAt < kShortestPlayMs)
            co_return;
    }
}

// Takes the state out before anything is started, so a second call finds no session or player to
// stop.
void RoomRingBinder::_end()
{
    const std::optional<QString> session = std::exchange(_ringingSession, std::nullopt);
    std::shared_ptr<AssetCues> cues = std::exchange(_cues, nullptr);
    ++_playGen;
    if (session && _ringer)
        detach(_ringer->stop(*session), "room ring stop");
    if (cues) {
        // The player stays until its stop and disposal are done, whatever lets the binder go.
        detach(
            [](std::shared_ptr<AssetCues> cues) -> QCoro::Task<> {
                // The player is a parameter because parameters live in the coroutine frame; a
                // capture would go with the temporary lambda.
                co_await cues->stop();
                co_await cues->dispose();
            }(std::move(cues)),
            "room ring tone stop");
    }
}

void RoomRingBinder::_pressed(bool answer, const QString &callId)
{
    if (_disposed || _ringingSession != callId || _ringSession() != callId)
        return;
    if (!answer) {
        if (_calls)
            detach(_calls->declineRing(), "room ring decline");
        return;
    }
    // A second press during the accept is dropped.
    if (_acceptingSession == callId)
        return;
    _acceptingSession = callId;
    detach(_accept(QPointer<RoomRingBinder>(this), callId), "room ring answer");
}

// A failure to raise the window does not stop the answer, but the ring is checked again
// afterwards.
QCoro::Task<> RoomRingBinder::_accept(QPointer<RoomRingBinder> self, QString session)
{
    try {
        if (self && self->_bringToFront)
            self->_bringToFront();
    } catch (const std::exception &) {
    }
    if (self && !self->_disposed && self->_ringSession() == session && self->_calls) {
        QPointer<RoomCalls> calls = self->_calls;
        try {
            auto accepting = calls->acceptRing();
            co_await accepting;
        } catch (const std::exception &) {
        }
    }
    // Cleared after a failure too, so the user can press again; a mark set meanwhile for another
    // session stays.
    if (self && self->_acceptingSession == session)
        self->_acceptingSession.reset();
}

} // namespace doz
