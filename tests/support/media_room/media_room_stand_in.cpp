/*
 * Plays a media-room server for tests on a loopback WebSocket, speaking the signalling protocol in
 * serialised protobuf messages. A client's link is checked and tied to a member, which gets a join
 * answer while the others get an update; each later frame is recorded and then acted on. Tests
 * change the same list of members directly, through calls that send what a server would. Frames
 * leave through _send, so a silenced or unlinked member misses them all. Sound is carried only
 * after carryMedia(), which connects offers, answers, candidates and subscriptions to a
 * MediaForwarder and turns its levels into speaker updates.
 */
#include "support/media_room/media_room_stand_in.h"

#include "support/stand_in_rooms.h"

#include "signal.pb.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <string>

namespace doz::test {

namespace {

// The form a token's parts have: the URL alphabet and no "=" at the end. identityOf compares such
// text directly, so both sides have to be encoded alike.
QByteArray b64u(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray signature(const QByteArray &signedPart)
{
    return QMessageAuthenticationCode::hash(signedPart, QByteArray(StandInRooms::kTokenSecret),
                                            QCryptographicHash::Sha256);
}

// The identity an HS256 token signed with the room secret names, or "" for any other token.
QString identityOf(const QString &token)
{
    const QList<QByteArray> parts = token.toLatin1().split('.');
    if (parts.size() != 3)
        return {};
    const auto head = QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding));
    if (head.object().value("alg").toString() != QLatin1String("HS256"))
        return {};
    // The signature covers the first two parts as they were sent, with the dot between them, and
    // not the decoded JSON, which could be written in more than one way.
    if (b64u(signature(parts[0] + '.' + parts[1])) != parts[2])
        return {};
    const auto body = QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding));
    // A token without a "sub" gives an empty identity too, which refuses the join just as a wrong
    // signature does.
    return body.object().value("sub").toString();
}

QByteArray bytesOf(const signal::SignalResponse &response)
{
    return QByteArray::fromStdString(response.SerializeAsString());
}

} // namespace

// A participant of the room, with or without a client. One that a test adds has no socket until a
// client joins under its identity, and sending to it does nothing.
struct MediaRoomStandIn::Member {
    struct Track {
        QString sid;
        // This and the two fields below hold the protocol's enum values as plain ints; fill()
        // casts them back.
        int type = 0;
        int source = 0;
        int encryption = 0;
        bool muted = false;
    };
    QString identity;
    QString sid;
    // Becomes null by itself if the socket is deleted. A socket that was only cut off is still
    // set, so linked() asks for its state as well.
    QPointer<QWebSocket> socket;
    bool silent = false;
    QList<Track> tracks;
    // From the name a client gave its track to the sid it got here. An add_track request fills it,
    // and the publisher's offer is read with it, as the offer knows only the client's name.
    QHash<QString, QString> sidOfCid;

    // Writes the tracks in the order they were added, which the add_track answer relies on to find
    // the newest one at the end.
    void fill(signal::ParticipantInfo &info, bool gone) const
    {
        info.set_sid(sid.toStdString());
        info.set_identity(identity.toStdString());
        info.set_state(gone ? signal::ParticipantInfo::DISCONNECTED : signal::ParticipantInfo::ACTIVE);
        for (const Track &t : tracks) {
            auto *track = info.add_tracks();
            track->set_sid(t.sid.toStdString());
            track->set_type(signal::TrackType(t.type));
            track->set_source(signal::TrackSource(t.source));
            track->set_encryption(signal::EncryptionType(t.encryption));
            track->set_muted(t.muted);
        }
    }
};

MediaRoomStandIn::MediaRoomStandIn()
    : _server(new QWebSocketServer(QStringLiteral("media room"), QWebSocketServer::NonSecureMode, this))
{
    // Port 0 lets the system choose a free one, so several tests can run side by side; url() tells
    // which it is.
    if (!_server->listen(QHostAddress::LocalHost, 0))
        qFatal("the media-room stand-in cannot listen");
    connect(_server, &QWebSocketServer::newConnection, this, &MediaRoomStandIn::_onConnection);
}

// May be called more than once; later calls give the same forwarder. Members linked before the
// first call are joined here, and those who come later in _onConnection, so each gets a subscriber
// connection either way.
MediaForwarder &MediaRoomStandIn::carryMedia()
{
    if (_media)
        return *_media;
    _media = std::make_unique<MediaForwarder>();
    // Looks the member up for each frame, because the forwarder's answers come later and the
    // member may have left by then.
    _media->send = [this](const QString &identity, const QByteArray &frame) {
        if (Member *member = _memberOf(identity))
            _send(*member, frame);
    };
    connect(_media.get(), &MediaForwarder::levelsChanged, this, &MediaRoomStandIn::_speakersFromLevels);
    for (const auto &member : _members)
        if (member->socket)
            _media->joined(member->identity);
    return *_media;
}

// The sockets are children of this object and go only after its own fields. Disconnecting them
// first keeps their signals from reaching a room that is half destroyed.
MediaRoomStandIn::~MediaRoomStandIn()
{
    for (const auto &member : _members)
        if (member->socket)
            member->socket->disconnect(this);
}

QString MediaRoomStandIn::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1").arg(_server->serverPort());
}

QString MediaRoomStandIn::token(const QString &identity)
{
    // The counter goes into each token, so two tokens for one identity differ. refreshToken
    // depends on this to hand out a token that is really new.
    static int serial = 0;
    const QByteArray head = b64u(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = b64u(
        QJsonDocument(QJsonObject{{"sub", identity}, {"jti", ++serial}}).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(head + '.' + body + '.' + b64u(signature(head + '.' + body)));
}

// The identity must not be in the room yet, as _memberOf answers the first match and would not
// find the second member.
QString MediaRoomStandIn::addMember(const QString &identity)
{
    auto member = std::make_unique<Member>();
    member->identity = identity;
    // Members and tracks draw on one counter. A first member is PA_1 and the track published after
    // it TR_2.
    member->sid = QStringLiteral("PA_%1").arg(++_serial);
    Member &added = *member;
    _members.push_back(std::move(member));
    _broadcast(added);
    return added.sid;
}

// The others hear of it through an update that says DISCONNECTED and lists no tracks. An unknown
// identity is ignored.
void MediaRoomStandIn::removeMember(const QString &identity)
{
    const auto at = std::find_if(_members.begin(), _members.end(),
                                 [&](const auto &m) { return m->identity == identity; });
    if (at == _members.end())
        return;
    // The member is kept alive to the end of the function, since identity may refer to its own
    // string, as it does for a leave request. Being out of the list, it is not among those the
    // update goes to.
    std::unique_ptr<Member> gone = std::move(*at);
    _members.erase(at);
    if (_media)
        _media->left(identity);
    gone->tracks.clear();
    _broadcast(*gone, true);
    if (gone->socket) {
        // Disconnected before the close, so frames still under way from this client are not
        // handled any more.
        gone->socket->disconnect(this);
        gone->socket->close();
    }
}

// Lists a track for the member without any media behind it. An empty sid asks for a new one; the
// sid used is returned, or an empty string if the member is unknown.
QString MediaRoomStandIn::publish(const QString &identity, Encryption encryption, int type, int source, QString sid)
{
    Member *member = _memberOf(identity);
    if (!member)
        return {};
    if (sid.isEmpty())
        sid = QStringLiteral("TR_%1").arg(++_serial);
    member->tracks.append({sid, type, source, int(encryption), false});
    _broadcast(*member);
    return sid;
}

void MediaRoomStandIn::unpublish(const QString &sid)
{
    Member *owner = _ownerOf(sid);
    if (!owner)
        return;
    owner->tracks.erase(std::remove_if(owner->tracks.begin(), owner->tracks.end(),
                                       [&](const Member::Track &t) { return t.sid == sid; }),
                        owner->tracks.end());
    // The owner learns of it by a message of its own, since _broadcast leaves out the member it
    // tells of.
    sendUnpublished(owner->identity, sid);
    _broadcast(*owner);
}

// The server's side of muting: the owner is told to mute and the others get the new state. When a
// client mutes itself, _onFrame sends only the update.
void MediaRoomStandIn::setMuted(const QString &sid, bool muted)
{
    Member *owner = _ownerOf(sid);
    if (!owner)
        return;
    for (Member::Track &t : owner->tracks)
        if (t.sid == sid)
            t.muted = muted;
    sendMute(owner->identity, sid, muted);
    _broadcast(*owner);
}

void MediaRoomStandIn::speakers(const QList<Speaker> &speakers)
{
    signal::SignalResponse response;
    auto *changed = response.mutable_speakers_changed();
    for (const Speaker &s : speakers) {
        auto *speaker = changed->add_speakers();
        speaker->set_sid(s.sid.toStdString());
        speaker->set_level(s.level);
        speaker->set_active(s.active);
    }
    const QByteArray frame = bytesOf(response);
    for (const auto &member : _members)
        _send(*member, frame);
}

// Only sends the request to leave. The member stays in the list and its link stays open until the
// client acts or the test removes it.
void MediaRoomStandIn::leave(const QString &identity, int reason, int action)
{
    Member *member = _memberOf(identity);
    if (!member)
        return;
    signal::SignalResponse response;
    response.mutable_leave()->set_reason(reason);
    response.mutable_leave()->set_action(signal::LeaveRequest::Action(action));
    _send(*member, bytesOf(response));
}

QString MediaRoomStandIn::refreshToken(const QString &identity)
{
    Member *member = _memberOf(identity);
    if (!member)
        return {};
    const QString fresh = token(identity);
    signal::SignalResponse response;
    response.set_refresh_token(fresh.toStdString());
    _send(*member, bytesOf(response));
    return fresh;
}

// The link stays open and the client's frames are still recorded, but nothing is sent back, not
// even the answer to a ping. Joining again ends it.
void MediaRoomStandIn::silence(const QString &identity)
{
    if (Member *member = _memberOf(identity))
        member->silent = true;
}

// Cuts the link with no closing handshake, as a lost network would. The member and its tracks stay
// in the room, and the others are not told, so the client can come back under the same identity.
void MediaRoomStandIn::drop(const QString &identity)
{
    if (Member *member = _memberOf(identity); member && member->socket)
        member->socket->abort();
}

void MediaRoomStandIn::sendMute(const QString &identity, const QString &sid, bool muted)
{
    if (Member *member = _memberOf(identity)) {
        signal::SignalResponse response;
        response.mutable_mute()->set_sid(sid.toStdString());
        response.mutable_mute()->set_muted(muted);
        _send(*member, bytesOf(response));
    }
}

void MediaRoomStandIn::sendUnpublished(const QString &identity, const QString &sid)
{
    if (Member *member = _memberOf(identity)) {
        signal::SignalResponse response;
        response.mutable_track_unpublished()->set_track_sid(sid.toStdString());
        _send(*member, bytesOf(response));
    }
}

QString MediaRoomStandIn::sidOf(const QString &identity) const
{
    const Member *member = _memberOf(identity);
    return member ? member->sid : QString();
}

bool MediaRoomStandIn::linked(const QString &identity) const
{
    const Member *member = _memberOf(identity);
    return member && member->socket && member->socket->state() == QAbstractSocket::ConnectedState;
}

// An empty kind gives all requests of the identity, in the order they came. They remain after the
// member has left.
QList<MediaRoomStandIn::Request> MediaRoomStandIn::requestsOf(const QString &identity, const QString &kind) const
{
    QList<Request> out;
    for (const Request &r : requests)
        if (r.identity == identity && (kind.isEmpty() || r.kind == kind))
            out << r;
    return out;
}

void MediaRoomStandIn::_onConnection()
{
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        const QUrl address = socket->requestUrl();
        // Recorded before the checks, so tests can see refused attempts as well.
        joins << address;
        const QUrlQuery query(address);
        const QString identity = identityOf(query.queryItemValue(QStringLiteral("access_token")));
        if (refuseJoins || address.path() != QLatin1String("/rtc") || identity.isEmpty()
            || query.queryItemValue(QStringLiteral("auto_subscribe")) != QLatin1String("0")
            || query.queryItemValue(QStringLiteral("protocol")) != QLatin1String("16")) {
            // The WebSocket handshake is already done here, so the refusal reaches the client as a
            // close code and not as an HTTP error.
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("refused"));
            continue;
        }
        Member *member = _memberOf(identity);
        if (!member) {
            addMember(identity);
            member = _memberOf(identity);
        } else {
            // A member that joins again: the old link goes, its tracks with it.
            if (member->socket) {
                // Disconnected first, so that nothing the old socket still delivers is taken for
                // the member's new link.
                member->socket->disconnect(this);
                member->socket->abort();
            }
            // A client that joins gets a new participant sid even where a test had added the
            // member beforehand; a sid that addMember returned earlier is then out of date, and
            // sidOf gives the present one.
            member->sid = QStringLiteral("PA_%1").arg(++_serial);
            member->tracks.clear();
            member->sidOfCid.clear();
            member->silent = false;
        }
        member->socket = socket;
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &frame) { _onFrame(socket, frame); });
        connect(socket, &QWebSocket::textMessageReceived, this, [this] { ++textFrames; });
        // The join answer has to be the first frame on the link. The update to the others and the
        // forwarder's offer come after it.
        _send(*member, _join(*member));
        _broadcast(*member);
        if (_media)
            _media->joined(identity);
    }
}

// Records the request, then acts on it. The kinds without a case below, and the media requests
// when no media is carried, are only recorded. A frame from a socket that no longer belongs to a
// member is dropped.
void MediaRoomStandIn::_onFrame(QWebSocket *socket, const QByteArray &frame)
{
    Member *member = _memberOfSocket(socket);
    if (!member)
        return;
    signal::SignalRequest request;
    if (!request.ParseFromArray(frame.constData(), int(frame.size()))) {
        // Kept with its raw bytes, so a test can find out what the client sent.
        requests << Request{member->identity, QStringLiteral("unreadable"), frame};
        return;
    }
    static const QHash<int, QString> kinds{{signal::SignalRequest::kAddTrack, QStringLiteral("add_track")},
                                           {signal::SignalRequest::kMute, QStringLiteral("mute")},
                                           {signal::SignalRequest::kSubscription, QStringLiteral("subscription")},
                                           {signal::SignalRequest::kTrackSetting, QStringLiteral("track_setting")},
                                           {signal::SignalRequest::kLeave, QStringLiteral("leave")},
                                           {signal::SignalRequest::kPingReq, QStringLiteral("ping_req")},
                                           {signal::SignalRequest::kOffer, QStringLiteral("offer")},
                                           {signal::SignalRequest::kAnswer, QStringLiteral("answer")},
                                           {signal::SignalRequest::kTrickle, QStringLiteral("trickle")}};
    requests << Request{member->identity, kinds.value(request.message_case(), QStringLiteral("other")), frame};
    switch (request.message_case()) {
    case signal::SignalRequest::kAddTrack: {
        const auto &add = request.add_track();
        // A test that needs to know a sid beforehand puts it in trackSids; each new track uses up
        // one, and after that they are numbered.
        const QString sid = trackSids.isEmpty() ? QStringLiteral("TR_%1").arg(++_serial) : trackSids.takeFirst();
        member->tracks.append({sid, int(add.type()), int(add.source()), int(add.encryption()), false});
        member->sidOfCid.insert(QString::fromStdString(add.cid()), sid);
        signal::SignalResponse response;
        response.mutable_track_published()->set_cid(add.cid());
        // The member is written out as a whole only to take its last track, which is the one just
        // added. The client matches the answer to its request by the cid.
        signal::ParticipantInfo info;
        member->fill(info, false);
        *response.mutable_track_published()->mutable_track() = info.tracks(info.tracks_size() - 1);
        _send(*member, bytesOf(response));
        _broadcast(*member);
        break;
    }
    case signal::SignalRequest::kMute:
        for (Member::Track &t : member->tracks)
            if (t.sid == QString::fromStdString(request.mute().sid()))
                t.muted = request.mute().muted();
        _broadcast(*member);
        break;
    case signal::SignalRequest::kLeave:
        // The member is destroyed by this call, so nothing after it may use the pointer.
        removeMember(member->identity);
        break;
    case signal::SignalRequest::kOffer: {
        // A cid that was not announced by add_track gives an empty sid, and the forwarder then
        // finds no subscribers for that media.
        const QHash<QString, QString> cids = member->sidOfCid;
        if (_media)
            _media->publisherOffer(member->identity, QString::fromStdString(request.offer().sdp()),
                                   [this, cids](const QString &cid) { return _track(cids.value(cid)); });
        break;
    }
    case signal::SignalRequest::kAnswer:
        if (_media)
            _media->subscriberAnswer(member->identity, QString::fromStdString(request.answer().sdp()));
        break;
    case signal::SignalRequest::kTrickle:
        if (_media)
            _media->trickle(member->identity, QString::fromStdString(request.trickle().candidateinit()),
                            int(request.trickle().target()));
        break;
    case signal::SignalRequest::kSubscription:
        for (const std::string &sid : request.subscription().track_sids())
            if (_media)
                _media->subscribe(member->identity, _track(QString::fromStdString(sid)),
                                  request.subscription().subscribe());
        break;
    case signal::SignalRequest::kTrackSetting:
        for (const std::string &sid : request.track_setting().track_sids())
            if (_media)
                _media->setDisabled(member->identity, QString::fromStdString(sid), request.track_setting().disabled());
        break;
    case signal::SignalRequest::kPingReq: {
        signal::SignalResponse response;
        // The client's own timestamp goes back unchanged, so it can work out the round trip
        // without the two clocks agreeing.
        response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
        response.mutable_pong_resp()->set_timestamp(QDateTime::currentMSecsSinceEpoch());
        _send(*member, bytesOf(response));
        break;
    }
    default:
        break;
    }
}

MediaRoomStandIn::Member *MediaRoomStandIn::_memberOf(const QString &identity) const
{
    for (const auto &member : _members)
        if (member->identity == identity)
            return member.get();
    return nullptr;
}

// A replaced socket belongs to no member any more, so it gives null here.
MediaRoomStandIn::Member *MediaRoomStandIn::_memberOfSocket(QWebSocket *socket) const
{
    for (const auto &member : _members)
        if (member->socket == socket)
            return member.get();
    return nullptr;
}

MediaRoomStandIn::Member *MediaRoomStandIn::_ownerOf(const QString &sid) const
{
    for (const auto &member : _members)
        for (const Member::Track &t : member->tracks)
            if (t.sid == sid)
                return member.get();
    return nullptr;
}

void MediaRoomStandIn::_send(Member &member, const QByteArray &frame)
{
    if (member.socket && !member.silent)
        member.socket->sendBinaryMessage(frame);
}

// Tells all others about one member, who is not told of its own change. Only that member is in the
// update, but with its full list of tracks, so a track that is missing from it is gone.
void MediaRoomStandIn::_broadcast(const Member &changed, bool gone)
{
    signal::SignalResponse response;
    changed.fill(*response.mutable_update()->add_participants(), gone);
    const QByteArray frame = bytesOf(response);
    for (const auto &member : _members)
        if (member.get() != &changed)
            _send(*member, frame);
}

// Built after the member is in the list, so the member itself has to be skipped among the others.
// The ping times and the trailer are read at each join, so a test has to set them before the
// client connects.
QByteArray MediaRoomStandIn::_join(const Member &member) const
{
    signal::SignalResponse response;
    auto *join = response.mutable_join();
    member.fill(*join->mutable_participant(), false);
    for (const auto &other : _members)
        if (other.get() != &member)
            other->fill(*join->add_other_participants(), false);
    join->set_ping_timeout(pingTimeoutS);
    join->set_ping_interval(pingIntervalS);
    join->set_sif_trailer(sifTrailer.toStdString());
    return bytesOf(response);
}

// An unknown track still gives its sid, with an empty owner.
MediaForwarder::Published MediaRoomStandIn::_track(const QString &sid) const
{
    const Member *owner = _ownerOf(sid);
    return {sid, owner ? owner->sid : QString()};
}

// Who speaks, as the levels the members' packets carry tell it: louder than -60 dBov.
void MediaRoomStandIn::_speakersFromLevels()
{
    // The update tells only what changed: who speaks now, and who stopped.
    QList<Speaker> changed;
    QSet<QString> loud;
    const QHash<QString, int> levels = _media->levels();
    for (auto it = levels.begin(); it != levels.end(); ++it)
        if (it.value() < MediaForwarder::kSpeakingBelow)
            if (const Member *owner = _ownerOf(it.key())) {
                loud.insert(owner->sid);
                // Turns the level around, since in -dBov a small number is loud: 0 becomes 1.0 and
                // 40 about 0.69. Those who were already speaking are listed again with their
                // present level.
                changed.append({owner->sid, float(1.0 - it.value() / 127.0), true});
            }
    // Whoever spoke at the last update and does not now is reported once as inactive; _loud then
    // remembers the new set for the next time.
    for (const QString &sid : std::as_const(_loud))
        if (!loud.contains(sid))
            changed.append({sid, 0, false});
    _loud = loud;
    speakers(changed);
}

} // namespace doz::test
