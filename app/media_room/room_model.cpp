/*
 * Turns join answers, participant updates, mutes and speaker changes into a standing picture of
 * the room and emits events for what differs. Joins and updates both end in _diff and _remove,
 * which alter the maps first and emit afterwards, so a handler finds that participant's entries
 * already updated. Publications are shared objects edited in place, so whoever holds one sees its
 * new state. applyJoin sets the own identity that the other calls compare with, so it has to come
 * first.
 */
#include "media_room/room_model.h"

#include <QSet>

#include <algorithm>

namespace doz {

RoomModel::RoomModel(QObject *parent) : QObject(parent) {}

QString RoomModel::leaveReasonName(int reason)
{
    static const char *const names[] = {"clientInitiated", "duplicateIdentity", "serverShutdown", "participantRemoved",
                                        "roomDeleted",     "stateMismatch",     "joinFailure",    "migration",
                                        "signalClose",     "roomClosed"};
    // Reasons count from 1 and the array from 0: reason 1 gives names[0], clientInitiated, and 10
    // gives roomClosed. 0, negatives and 11 upward are turned away here, before the array is
    // indexed.
    if (reason < 1 || reason > int(std::size(names)))
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[reason - 1]);
}

void RoomModel::applyJoin(const SignalJoin &join)
{
    _identity = join.participant.identity;
    _sid = join.participant.sid;
    _local.clear();
    _identityOfSid.clear();
    _identityOfSid.insert(_sid, _identity);
    // These entries are keyed by participant sids of the previous join, so they can't be carried
    // over. Listeners get the empty list only if someone was speaking.
    if (!_speakers.isEmpty()) {
        _speakers.clear();
        emit activeSpeakersChanged({});
    }
    QSet<QString> present;
    for (const SignalParticipant &other : join.others)
        if (!other.disconnected && other.identity != _identity)
            present.insert(other.identity);
    // The keys are copied because _remove takes entries out of the map while this loop runs.
    const QStringList known = _participants.keys();
    for (const QString &identity : known)
        if (!present.contains(identity))
            _remove(identity);
    for (const SignalParticipant &other : join.others)
        if (other.identity != _identity)
            _diff(other);
}

void RoomModel::applyUpdate(const QList<SignalParticipant> &participants)
{
    for (const SignalParticipant &info : participants) {
        if (info.identity == _identity || info.identity.isEmpty())
            continue; // the own tracks change only by what this client did or the server's mute
        if (info.disconnected)
            _remove(info.identity);
        else
            _diff(info);
    }
}

// An own track goes without an event. For the others each participant is searched in turn; take()
// gives null where the sid is missing, and a sid nobody has ends the call silently.
void RoomModel::applyUnpublished(const QString &sid)
{
    if (_local.remove(sid))
        return;
    for (const Participant &participant : std::as_const(_participants)) {
        if (const Publication publication = participant->publications.take(sid)) {
            emit trackUnpublished(publication);
            return;
        }
    }
}

// Both branches go through _setMuted, so a server mute of an own track raises an event, unlike
// setLocalMuted, and one that changes nothing stays quiet.
void RoomModel::applyServerMute(const QString &sid, bool muted)
{
    if (const Publication local = _local.value(sid)) {
        _setMuted(local, muted);
        return;
    }
    for (const Participant &participant : std::as_const(_participants))
        if (const Publication publication = participant->publications.value(sid)) {
            _setMuted(publication, muted);
            return;
        }
}

void RoomModel::applySpeakers(const QList<SignalSpeaker> &speakers)
{
    // Speakers the server doesn't mention keep their last level. With two at 0.5 and 0.3, a change
    // that raises the second to 0.8 puts it first after the sort, and one that makes the first
    // inactive leaves the second alone.
    for (const SignalSpeaker &speaker : speakers) {
        if (!_identityOfSid.contains(speaker.sid))
            continue;
        const auto at = std::find_if(_speakers.begin(), _speakers.end(),
                                     [&](const auto &entry) { return entry.first == speaker.sid; });
        if (!speaker.active) {
            if (at != _speakers.end())
                _speakers.erase(at);
        } else if (at != _speakers.end()) {
            at->second = speaker.level;
        } else {
            _speakers.append({speaker.sid, speaker.level});
        }
    }
    // Ties keep the server's order.
    std::stable_sort(_speakers.begin(), _speakers.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    QStringList identities;
    for (const auto &entry : std::as_const(_speakers))
        identities << _identityOfSid.value(entry.first);
    // Goes out after each call, even when the list came out as it was.
    emit activeSpeakersChanged(identities);
}

// The returned object is the one kept in the map, so later mutes by sid reach the caller's pointer
// too.
RoomModel::Publication RoomModel::addLocal(const SignalTrack &track)
{
    Publication publication = _publication(_identity, track, true);
    _local.insert(track.sid, publication);
    return publication;
}

void RoomModel::setLocalMuted(const QString &sid, bool muted)
{
    if (const Publication local = _local.value(sid))
        local->muted = muted;
}

// Brings one participant in line with the server's full description of it: tracks missing from
// info.tracks count as unpublished. Changes are collected while the publications are edited and
// emitted only at the end.
void RoomModel::_diff(const SignalParticipant &info)
{
    Participant participant = _participants.value(info.identity);
    const bool fresh = !participant;
    if (fresh) {
        participant = std::make_shared<MediaParticipant>();
        participant->identity = info.identity;
    }
    // A participant that returns under a new sid would otherwise keep its old entry as well, so
    // all sids of this identity go before the current one is inserted.
    for (auto it = _identityOfSid.begin(); it != _identityOfSid.end();)
        it = it.value() == info.identity ? _identityOfSid.erase(it) : std::next(it);
    _identityOfSid.insert(info.sid, info.identity);

    QSet<QString> sids;
    for (const SignalTrack &track : info.tracks)
        sids.insert(track.sid);
    QList<Publication> gone;
    for (auto it = participant->publications.begin(); it != participant->publications.end();) {
        if (sids.contains(it.key())) {
            ++it;
        } else {
            gone << it.value();
            it = participant->publications.erase(it);
        }
    }
    QList<Publication> added;
    QList<std::pair<Publication, bool>> mutes;
    for (const SignalTrack &track : info.tracks) {
        if (const Publication known = participant->publications.value(track.sid)) {
            // These fields are overwritten without an event. The mute is only noted, because
            // _setMuted must still find the old flag to see a change and emit it.
            known->kind = track.kind;
            known->source = track.source;
            known->encryption = track.encryption;
            if (known->muted != track.muted)
                mutes.append({known, track.muted});
            continue;
        }
        Publication publication = _publication(info.identity, track, false);
        participant->publications.insert(track.sid, publication);
        added << publication;
    }
    // A newcomer is announced once, with its publications already inside; no trackPublished
    // follows, so handlers must read them from the participant.
    if (fresh) {
        _participants.insert(info.identity, participant);
        emit participantConnected(participant);
        return;
    }
    // Removals go out before additions, so a track republished under a new sid is heard as gone
    // first and then as new.
    for (const Publication &publication : std::as_const(gone))
        emit trackUnpublished(publication);
    for (const Publication &publication : std::as_const(added))
        emit trackPublished(publication);
    for (const auto &[publication, muted] : std::as_const(mutes))
        _setMuted(publication, muted);
}

void RoomModel::_remove(const QString &identity)
{
    // Null for an identity the model doesn't hold, for example a disconnect reported twice; then
    // nothing is emitted.
    const Participant participant = _participants.take(identity);
    if (!participant)
        return;
    for (auto it = _identityOfSid.begin(); it != _identityOfSid.end();)
        it = it.value() == identity ? _identityOfSid.erase(it) : std::next(it);
    // The participant is emptied before the first event, and the loop walks its own copy. Handlers
    // hear each track go before the participant itself does.
    const auto publications = std::exchange(participant->publications, {});
    for (const Publication &publication : publications)
        emit trackUnpublished(publication);
    emit participantDisconnected(participant);
}

RoomModel::Publication RoomModel::_publication(const QString &identity, const SignalTrack &track, bool local) const
{
    auto publication = std::make_shared<TrackPublication>();
    publication->trackId = track.sid;
    publication->identity = identity;
    publication->local = local;
    publication->kind = track.kind;
    publication->source = track.source;
    publication->encryption = track.encryption;
    publication->muted = track.muted;
    return publication;
}

void RoomModel::_setMuted(const Publication &publication, bool muted)
{
    // Repeated states stop here, so an event always means the flag flipped, and it is already set
    // when the handler runs.
    if (publication->muted == muted)
        return;
    publication->muted = muted;
    if (muted)
        emit trackMuted(publication);
    else
        emit trackUnmuted(publication);
}

} // namespace doz
