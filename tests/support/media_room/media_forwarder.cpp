// GStreamer's threads reach the forwarder only through the shared table (under its lock) and
// through tokens that the UI thread clears when a connection goes.

#define GST_USE_UNSTABLE_API
#include "support/media_room/media_forwarder.h"

#include "signal.pb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace doz::test {

namespace {

// These values match the target number of a trickle request, which MediaRoomStandIn hands to
// trickle() as a plain int. They also tell _onCandidate which target to write into its answer.
constexpr int kPublisher = 0;
constexpr int kSubscriber = 1;
// Payloads of 20 ms kept per track: a second.
constexpr int kLatestPayloads = 50;
// The payload number has to agree with the pt=111 that subscribe() gives rtpopuspay, or the
// packets would not fit the media section that was offered.
constexpr const char *kRtpCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
// Frames are pushed into an appsrc as bare buffers, so the appsrc itself has to declare what they
// are; rtpopuspay negotiates from this.
constexpr const char *kOpusCaps = "audio/x-opus,rate=48000,channels=1,channel-mapping-family=0,stream-count=1,"
                                  "coupled-count=0";

// The work is queued even when the caller is already on the UI thread, so it does not run inside
// the call that posts it. It needs a QCoreApplication with a running event loop, and work posted
// from one thread runs in the order it was posted.
void onUiThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// Answers an empty string when the promise has no reply or the reply lacks the field, for example
// when the offer could not be made.
QString sdpText(const GstStructure *reply, const char *field)
{
    GstWebRTCSessionDescription *desc = nullptr;
    // gst_structure_get hands out a copy of the boxed description, so it is freed here and the
    // reply keeps its own.
    if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
        return {};
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    const QString out = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

// A promise whose reply is read on the UI thread.
void promised(GstElement *webrtc, const char *signal, gpointer arg, std::function<void(const GstStructure *)> done)
{
    // The function lives on the heap because the promise may be answered on a GStreamer thread
    // long after this call returned. The promise owns it and deletes it through the destroy
    // callback.
    auto *held = new std::function<void(const GstStructure *)>(std::move(done));
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto callback = *static_cast<std::function<void(const GstStructure *)> *>(data);
            // The reply belongs to the promise, so the queued work holds a reference until it has
            // read the reply. Without it the promise could be gone before the UI thread gets
            // there.
            gst_promise_ref(promise);
            onUiThread([callback, promise] {
                callback(gst_promise_get_reply(promise));
                gst_promise_unref(promise);
            });
        },
        held, [](gpointer data) { delete static_cast<std::function<void(const GstStructure *)> *>(data); });
    if (arg)
        g_signal_emit_by_name(webrtc, signal, arg, promise);
    else
        g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
}

// The description with the msid line of each m-section that sends a listed ssrc naming its track
// ("PA_…|TR_… TR_…").
QString namedTracks(const QString &sdp, const QHash<quint32, MediaForwarder::Published> &bySsrc)
{
    // Splitting at the line break before "m=" leaves the session part in sections[0], which is why
    // the loop starts at 1. The join at the end puts the same separator back.
    QStringList sections = sdp.split(QStringLiteral("\r\nm="));
    for (int i = 1; i < sections.size(); ++i) {
        QStringList lines = sections[i].split(QStringLiteral("\r\n"));
        std::optional<quint32> ssrc;
        for (const QString &line : lines)
            if (line.startsWith(QLatin1String("a=ssrc:")))
                ssrc = line.mid(7).section(QLatin1Char(' '), 0, 0).toUInt();
        // Sections without an ssrc, or with one that no subscription uses, stay as they are. The
        // section made in joined() before anything is subscribed is such a case.
        if (!ssrc || !bySsrc.contains(*ssrc))
            continue;
        lines.removeIf([](const QString &line) { return line.startsWith(QLatin1String("a=msid:")); });
        const MediaForwarder::Published track = bySsrc.value(*ssrc);
        // Only the last section still ends with a line break, which the split turns into an empty
        // last entry. The new line goes before that entry so that the text keeps its final line
        // break; in the other sections it goes at the very end.
        const int at = lines.last().isEmpty() ? int(lines.size()) - 1 : int(lines.size());
        lines.insert(at, QStringLiteral("a=msid:%1|%2 %2").arg(track.ownerSid, track.sid));
        sections[i] = lines.join(QStringLiteral("\r\n"));
    }
    return sections.join(QStringLiteral("\r\nm="));
}

// Takes the second word after "a=msid:", so "a=msid:s1 t1" gives "t1". The first such line
// decides, which means one track for each publisher connection.
QString msidTrack(const QString &sdp)
{
    for (const QString &line : sdp.split(QStringLiteral("\r\n")))
        if (line.startsWith(QLatin1String("a=msid:")))
            return line.mid(7).section(QLatin1Char(' '), 1, 1);
    return {};
}

// The id the description gives the audio-level header extension (RFC 6464); 0: none.
int audioLevelId(const QString &sdp)
{
    // The id may be followed by a direction: both "a=extmap:1 urn:…ssrc-audio-level" and
    // "a=extmap:1/sendonly urn:…ssrc-audio-level" give 1.
    for (const QString &line : sdp.split(QStringLiteral("\r\n")))
        if (line.startsWith(QLatin1String("a=extmap:")) && line.contains(QLatin1String("ssrc-audio-level")))
            return line.mid(9).section(QLatin1Char(' '), 0, 0).section(QLatin1Char('/'), 0, 0).toInt();
    return 0;
}

// The level (in -dBov) an RTP packet's one-byte header extension of that id carries.
std::optional<int> audioLevelOf(const std::uint8_t *packet, std::size_t size, int id)
{
    // An RTP header has at least 12 bytes, and bit 0x10 of the first says that an extension
    // follows. An id of 0 is audioLevelId's answer for a description without the extension.
    if (size < 12 || !(packet[0] & 0x10) || id <= 0)
        return std::nullopt;
    // The low four bits of the first byte count the contributing sources, four bytes each, that
    // stand between the fixed header and the extension. With none of them the extension starts at
    // byte 12.
    std::size_t at = 12 + 4 * std::size_t(packet[0] & 0x0f);
    if (size < at + 4 || packet[at] != 0xbe || packet[at + 1] != 0xde)
        return std::nullopt;
    // The extension's length counts 32-bit words after its own four bytes. With at = 12 and a
    // length of 1, end is 12 + 4 + 4 = 20, and a packet shorter than that is refused before
    // anything in it is read.
    const std::size_t end = at + 4 + 4 * std::size_t((packet[at + 2] << 8) | packet[at + 3]);
    if (size < end)
        return std::nullopt;
    at += 4;
    while (at < end) {
        if (packet[at] == 0) { // padding
            ++at;
            continue;
        }
        const int elementId = packet[at] >> 4;
        // The low four bits hold the length less one. The byte 0x10 is therefore id 1 with one
        // byte of data; if that byte is 0xA8, the level is 0xA8 & 0x7f = 40, as the top bit is the
        // voice flag and not part of the level.
        const std::size_t length = std::size_t(packet[at] & 0x0f) + 1;
        // Id 15 ends the list in the one-byte form, and an element that would run past the
        // extension ends the search as well, so the read below stays within the packet.
        if (elementId == 15 || at + 1 + length > end)
            return std::nullopt;
        if (elementId == id)
            return packet[at + 1] & 0x7f;
        at += 1 + length;
    }
    return std::nullopt;
}

} // namespace

// What the streaming threads of all connections and the UI thread have in common. Publishers write
// levels and payloads and read outlets; the UI thread changes outlets and reads the rest.
// Everything here is touched with the lock held.
struct MediaForwarder::Shared {
    struct Outlet {
        QString subscriber;
        // The outlet owns one reference to its appsrc, given back in dropOutlets.
        GstElement *appsrc = nullptr;
        bool enabled = true;
    };
    std::mutex lock;
    QHash<QString, QList<Outlet>> outlets;         // by track sid
    QHash<QString, std::pair<int, qint64>> levels; // by track sid: level, when
    Payloads payloads;

    // Without a sid every outlet of the subscriber goes, with one only the outlet for that track.
    // The references are released under the lock that sample() holds while it pushes, so no frame
    // is pushed into an appsrc that was let go.
    void dropOutlets(const QString &subscriber, const QString &sid = {})
    {
        const std::lock_guard guard(lock);
        for (auto it = outlets.begin(); it != outlets.end(); ++it) {
            if (!sid.isEmpty() && it.key() != sid)
                continue;
            it.value().removeIf([&](const Outlet &o) {
                if (o.subscriber != subscriber)
                    return false;
                gst_object_unref(o.appsrc);
                return true;
            });
        }
    }
};

// One webrtcbin connection, either a member's publisher or its subscriber. It is made, negotiated
// and destroyed on the UI thread, while its static callbacks run on GStreamer's threads with the
// Peer as their data. Its address therefore has to stay the same from start() to the destructor,
// which holding it in a unique_ptr ensures.
struct MediaForwarder::Peer {
    // Shared with queued work, which may outlive the Peer. The destructor clears owner on the UI
    // thread and the queued work tests it there, so a non-null owner means the Peer still exists
    // for the whole of that work.
    struct Token {
        MediaForwarder *owner = nullptr;
        QString identity;
        int target = 0;
    };
    std::shared_ptr<Token> token = std::make_shared<Token>();
    std::shared_ptr<Shared> shared;
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    bool remoteSet = false;
    // Candidates that came before the remote description. They wait here until _describe has set
    // it, as webrtcbin needs the description to place them.
    QList<QJsonObject> early;
    QString trackSid; // the publisher's
    int levelId = 0;  // the publisher's audio-level extension
    // Held by the streaming threads while they read trackSid and levelId. publisherOffer writes
    // both before the pipeline starts.
    std::mutex lock;

    // A pipeline of its own whose webrtcbin gathers on the loopback only.
    bool start()
    {
        webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!webrtc)
            return false;
        // Takes a reference for the Peer itself beside the one the pipeline gets below, so that
        // the destructor can still disconnect the handlers of webrtc.
        gst_object_ref_sink(webrtc);
        pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
        gst_bin_add(GST_BIN(pipeline), webrtc);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        GstWebRTCICE *ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
            gst_object_unref(ice);
        }
        return true;
    }

    // The order matters. The token is cleared first, so queued work turns into nothing. Going to
    // NULL then stops the streaming threads, which use this Peer, and only afterwards are the
    // handlers and references dropped. The caller must not hold the shared lock, since a streaming
    // thread may be waiting for it in sample(). After a failed start() pipeline is null and there
    // is nothing to undo.
    ~Peer()
    {
        token->owner = nullptr;
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
            gst_object_unref(webrtc);
            gst_object_unref(pipeline);
        }
    }

    // The publisher's packets, depayloaded: their level is read and their frames go to the outlets.
    static GstFlowReturn sample(GstAppSink *sink, gpointer data)
    {
        auto *peer = static_cast<Peer *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        QString sid;
        {
            // The peer's lock is released before the shared one is taken, here and in level(), so
            // the two are not nested and cannot block each other.
            const std::lock_guard guard(peer->lock);
            sid = peer->trackSid;
        }
        Shared &shared = *peer->shared;
        const std::lock_guard guard(shared.lock);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const QByteArray bytes(reinterpret_cast<const char *>(map.data), qsizetype(map.size));
            gst_buffer_unmap(buffer, &map);
            // Counted once for each frame that arrives, whether nobody or several members receive
            // it.
            ++shared.payloads.forwarded;
            if (bytes.size() >= 2) {
                shared.payloads.lastTail = bytes.right(2);
                if (quint8(bytes[bytes.size() - 2]) == 12 && quint8(bytes.back()) < 16)
                    ++shared.payloads.tailed;
            }
            QList<QByteArray> &latest = shared.payloads.latest[sid];
            latest << bytes;
            if (latest.size() > kLatestPayloads)
                latest.removeFirst();
        }
        for (const Shared::Outlet &outlet : shared.outlets.value(sid)) {
            if (!outlet.enabled)
                continue;
            // Each outlet gets a buffer of its own, since pushing gives the buffer away and the
            // timestamps below are changed on the copy alone.
            GstBuffer *copy = gst_buffer_copy(buffer);
            // The publisher's times belong to another pipeline's clock. Without them the outlet's
            // appsrc, which has do-timestamp set, stamps the frame with its own running time.
            GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            gst_app_src_push_buffer(GST_APP_SRC(outlet.appsrc), copy);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Runs on a GStreamer thread for each pad webrtcbin gains and builds the chain that ends in
    // sample(). The callback is in place before the bin is linked, so no frame reaches the appsink
    // without it.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        auto *peer = static_cast<Peer *>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        GError *error = nullptr;
        // TRUE gives the bin a ghost pad for the unlinked end of the depayloader, found below as
        // "sink". With sync=false frames are passed on as they arrive and not at their clock time;
        // async=false keeps the new sink from holding up the state of a pipeline that already
        // plays.
        GstElement *bin = gst_parse_bin_from_description("rtpopusdepay ! appsink name=out sync=false async=false", TRUE,
                                                         &error);
        if (error) {
            g_error_free(error);
            return;
        }
        GstElement *out = gst_bin_get_by_name(GST_BIN(bin), "out");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Peer::sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, peer, nullptr);
        gst_object_unref(out);
        gst_bin_add(GST_BIN(peer->pipeline), bin);
        gst_element_sync_state_with_parent(bin);
        GstPad *in = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
        // The probe sits before the depayloader because the header extension with the level is
        // lost once the RTP header is taken off.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Peer::level, peer, nullptr);
    }

    // The level each of the publisher's packets carries tells whether its member speaks.
    static GstPadProbeReturn level(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *peer = static_cast<Peer *>(data);
        GstMapInfo map;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return GST_PAD_PROBE_OK;
        QString sid;
        std::optional<int> level;
        {
            const std::lock_guard guard(peer->lock);
            sid = peer->trackSid;
            level = audioLevelOf(map.data, map.size, peer->levelId);
        }
        gst_buffer_unmap(buffer, &map);
        if (level) {
            const std::lock_guard guard(peer->shared->lock);
            // The time is kept with the level because a track that stops sending leaves its last
            // value here; levels() uses the time to tell such a value from a fresh one.
            peer->shared->levels.insert(sid, {*level, QDateTime::currentMSecsSinceEpoch()});
        }
        return GST_PAD_PROBE_OK;
    }

    // The text is valid only during the signal, so it is copied. The queued work holds the token
    // and not the Peer, which may be gone by then.
    static void iceCandidate(GstElement *, guint index, gchar *text, gpointer data)
    {
        std::shared_ptr<Token> token = static_cast<Peer *>(data)->token;
        onUiThread([token, index, text = QString::fromUtf8(text)] {
            if (token->owner)
                token->owner->_onCandidate(token->identity, token->target, index, text);
        });
    }
};

struct MediaForwarder::Member {
    QString identity;
    std::unique_ptr<Peer> pub;
    std::unique_ptr<Peer> sub;
    // Entries stay after a member unsubscribes, because the media section stays in its connection.
    // A later subscription to the same track finds the entry and uses the same ssrc again.
    QList<std::pair<Published, quint32>> subscribed; // the ssrc each goes out with
    // An offer was started and its answer has not been applied yet. A change in that time only
    // sets again, which subscriberAnswer turns into one further offer.
    bool negotiating = false;
    bool again = false;
};

MediaForwarder::MediaForwarder() : _shared(std::make_shared<Shared>())
{
    gst_init(nullptr, nullptr);
    auto *speakers = new QTimer(this);
    speakers->start(100);
    // The set of speaking tracks is compared with that of the last tick, so the signal comes only
    // on a change and at most every 100 ms. A track that stops sending falls out of the set too,
    // as levels() reports it as 127 after half a second.
    connect(speakers, &QTimer::timeout, this, [this, before = QSet<QString>()]() mutable {
        QSet<QString> now;
        const QHash<QString, int> current = levels();
        for (auto it = current.begin(); it != current.end(); ++it)
            if (it.value() < kSpeakingBelow)
                now.insert(it.key());
        if (now != before) {
            before = now;
            emit levelsChanged();
        }
    });
}

MediaForwarder::~MediaForwarder()
{
    // The outlets hold references into the members' pipelines, so they go before the pipelines do.
    for (const auto &member : std::as_const(_members))
        _shared->dropOutlets(member->identity);
    _members.clear();
}

// Null for an unknown identity. The pointer holds only until the member leaves, which is why the
// asynchronous steps below carry the identity and look the member up again.
MediaForwarder::Member *MediaForwarder::_member(const QString &identity)
{
    return _members.value(identity).get();
}

// Makes the member's subscriber connection and sends the first offer for it. A member who joins
// again starts afresh, as left() removes what it had. If the connection cannot be made, the member
// is not entered, and later calls for it do nothing.
void MediaForwarder::joined(const QString &identity)
{
    left(identity);
    auto member = std::make_shared<Member>();
    member->identity = identity;
    auto peer = std::make_unique<Peer>();
    peer->shared = _shared;
    peer->token->owner = this;
    peer->token->identity = identity;
    peer->token->target = kSubscriber;
    if (!peer->start())
        return;
    g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(&Peer::iceCandidate), peer.get());
    // A first media section, so that the connection comes up before anything is subscribed.
    GstCaps *caps = gst_caps_from_string(kRtpCaps);
    GstWebRTCRTPTransceiver *first = nullptr;
    g_signal_emit_by_name(peer->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, caps, &first);
    gst_caps_unref(caps);
    if (first)
        gst_object_unref(first);
    gst_element_set_state(peer->pipeline, GST_STATE_PLAYING);
    member->sub = std::move(peer);
    // The member has to be in the table before the offer is started, since the steps of the offer
    // find it there by its identity.
    _members.insert(identity, member);
    _offerSubscriber(*member);
}

// The member is taken out of the table but kept alive to the end of the function. Its connections
// are thus destroyed after the block below has released the shared lock, which their streaming
// threads may need in order to stop.
void MediaForwarder::left(const QString &identity)
{
    const std::shared_ptr<Member> member = _members.take(identity);
    if (!member)
        return;
    _shared->dropOutlets(identity);
    if (member->pub) {
        const std::lock_guard guard(_shared->lock);
        _shared->levels.remove(member->pub->trackSid);
    }
}

// Starts one negotiation at a time: create the offer, set it as the local description, then send
// it. If three subscriptions come while an offer is out, again is set three times but a single new
// offer covers them all.
void MediaForwarder::_offerSubscriber(Member &member)
{
    if (member.negotiating) {
        member.again = true;
        return;
    }
    member.negotiating = true;
    member.again = false;
    const QString identity = member.identity;
    promised(member.sub->webrtc, "create-offer", nullptr, [this, identity](const GstStructure *reply) {
        Member *m = _member(identity);
        if (!m)
            return;
        const QString offer = sdpText(reply, "offer");
        _describe(*m->sub, false, true, offer, [this, identity, offer] {
            Member *m = _member(identity);
            if (!m)
                return;
            QHash<quint32, Published> bySsrc;
            for (const auto &[track, ssrc] : m->subscribed)
                bySsrc.insert(ssrc, track);
            signal::SignalResponse response;
            response.mutable_offer()->set_type("offer");
            // The track names go only into the text that is sent. The local description keeps the
            // text webrtcbin made.
            response.mutable_offer()->set_sdp(namedTracks(offer, bySsrc).toStdString());
            if (send)
                send(identity, QByteArray::fromStdString(response.SerializeAsString()));
        });
    });
}

// Sets a description and runs then on the UI thread once webrtcbin has answered. If the Peer was
// destroyed meanwhile, then is dropped and raw is left untouched.
void MediaForwarder::_describe(Peer &peer, bool remote, bool offer, const QString &sdp, std::function<void()> then)
{
    GstSDPMessage *message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    // The new description takes over message, so only desc is freed later, when the promise is
    // answered.
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    const std::shared_ptr<Peer::Token> token = peer.token;
    Peer *raw = &peer;
    promised(peer.webrtc, remote ? "set-remote-description" : "set-local-description", desc,
             [token, raw, remote, desc, then = std::move(then)](const GstStructure *) {
                 gst_webrtc_session_description_free(desc);
                 if (!token->owner)
                     return;
                 // Only the first remote description releases the waiting candidates; from then on
                 // trickle() adds them directly.
                 if (remote && !raw->remoteSet) {
                     raw->remoteSet = true;
                     for (const QJsonObject &c : std::exchange(raw->early, {})) {
                         const QByteArray text = c.value("candidate").toString().toUtf8();
                         g_signal_emit_by_name(raw->webrtc, "add-ice-candidate",
                                               guint(c.value("sdpMLineIndex").toInt()), text.constData());
                     }
                 }
                 if (then)
                     then();
             });
}

// Builds a new receiving connection and answers it: set the offer, create the answer, set it
// locally, send it. Every step looks the member up again, since it may have left in between. The
// media then arrives through padAdded.
void MediaForwarder::publisherOffer(const QString &identity, const QString &sdp,
                                    const std::function<Published(const QString &cid)> &sidOfCid)
{
    Member *member = _member(identity);
    if (!member)
        return;
    // A new offer of the publisher is a new connection: the old one goes.
    member->pub.reset();
    auto peer = std::make_unique<Peer>();
    peer->shared = _shared;
    peer->token->owner = this;
    peer->token->identity = identity;
    peer->token->target = kPublisher;
    // Both values are set before the pipeline starts, as the streaming threads read them with the
    // first packet. An offer without the level extension gives id 0, and then no level is recorded
    // for the track.
    peer->trackSid = sidOfCid(msidTrack(sdp)).sid;
    peer->levelId = audioLevelId(sdp);
    if (!peer->start())
        return;
    g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(&Peer::iceCandidate), peer.get());
    g_signal_connect(peer->webrtc, "pad-added", G_CALLBACK(&Peer::padAdded), peer.get());
    gst_element_set_state(peer->pipeline, GST_STATE_PLAYING);
    member->pub = std::move(peer);
    _describe(*member->pub, true, true, sdp, [this, identity] {
        Member *m = _member(identity);
        if (!m || !m->pub)
            return;
        promised(m->pub->webrtc, "create-answer", nullptr, [this, identity](const GstStructure *reply) {
            Member *m = _member(identity);
            if (!m || !m->pub)
                return;
            const QString answer = sdpText(reply, "answer");
            _describe(*m->pub, false, false, answer, [this, identity, answer] {
                signal::SignalResponse response;
                response.mutable_answer()->set_type("answer");
                response.mutable_answer()->set_sdp(answer.toStdString());
                if (send)
                    send(identity, QByteArray::fromStdString(response.SerializeAsString()));
            });
        });
    });
}

// An answer that comes while no offer is out is ignored. The negotiation counts as over only when
// the answer has been applied, and then a change that had to wait gets its offer.
void MediaForwarder::subscriberAnswer(const QString &identity, const QString &sdp)
{
    Member *member = _member(identity);
    if (!member || !member->negotiating)
        return;
    _describe(*member->sub, true, false, sdp, [this, identity] {
        Member *m = _member(identity);
        if (!m)
            return;
        m->negotiating = false;
        if (m->again)
            _offerSubscriber(*m);
    });
}

void MediaForwarder::trickle(const QString &identity, const QString &candidateInit, int target)
{
    Member *member = _member(identity);
    const QJsonObject c = QJsonDocument::fromJson(candidateInit.toUtf8()).object();
    const QString candidate = c.value("candidate").toString();
    const QString address = candidate.section(QLatin1Char(' '), 4, 4);
    candidatesSeen << address;
    // Only the loopback reaches this server: a candidate of any other address is left out.
    if (!member || address != QLatin1String("127.0.0.1"))
        return;
    Peer *peer = target == kSubscriber ? member->sub.get() : member->pub.get();
    if (!peer)
        return;
    if (!peer->remoteSet) {
        peer->early << c;
        return;
    }
    const QByteArray text = candidate.toUtf8();
    g_signal_emit_by_name(peer->webrtc, "add-ice-candidate", guint(c.value("sdpMLineIndex").toInt()), text.constData());
}

// Turning a track off only removes its outlet; its media section and payloader stay. Turning it on
// again needs no new offer, while the first time adds a section to the member's connection and
// negotiates it.
void MediaForwarder::subscribe(const QString &identity, const Published &track, bool on)
{
    Member *member = _member(identity);
    if (!member)
        return;
    if (!on) {
        _shared->dropOutlets(identity, track.sid);
        return;
    }
    for (const auto &[known, ssrc] : member->subscribed)
        if (known.sid == track.sid) {
            // A second subscription without an unsubscription in between would otherwise add
            // another outlet, and each frame would go out twice. The new outlet starts enabled,
            // whatever setDisabled said of the old one.
            _shared->dropOutlets(identity, track.sid);
            GstElement *appsrc = gst_bin_get_by_name(GST_BIN(member->sub->pipeline),
                                                     ("in_" + track.sid).toUtf8().constData());
            if (appsrc) {
                const std::lock_guard guard(_shared->lock);
                _shared->outlets[track.sid].append({identity, appsrc, true});
            }
            return;
        }
    // Each track goes out with an ssrc of its own, written in the offer, by which the member's
    // connection tells the bundled tracks apart.
    const quint32 ssrc = 0x10000 + quint32(++_ssrcs);
    const QByteArray line = QStringLiteral("appsrc name=in_%1 is-live=true format=time do-timestamp=true caps=%2 ! "
                                           "rtpopuspay pt=111 ssrc=%3")
                                .arg(track.sid, QLatin1String(kOpusCaps))
                                .arg(ssrc)
                                .toUtf8();
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(line.constData(), TRUE, &error);
    if (error) {
        g_error_free(error);
        return;
    }
    gst_bin_add(GST_BIN(member->sub->pipeline), bin);
    GstPad *out = gst_element_get_static_pad(bin, "src");
    GstPad *in = gst_element_request_pad_simple(member->sub->webrtc, "sink_%u");
    gst_pad_link(out, in);
    gst_object_unref(out);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(in, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        // The ssrc in the caps brings it into the offer's media section, where namedTracks looks
        // for it to write the track's name.
        GstCaps *caps = gst_caps_from_string(
            QStringLiteral("%1,ssrc=(uint)%2").arg(QLatin1String(kRtpCaps)).arg(ssrc).toUtf8().constData());
        g_object_set(transceiver, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     nullptr);
        gst_caps_unref(caps);
        gst_object_unref(transceiver);
    }
    gst_element_sync_state_with_parent(bin);
    // Recorded before the offer is started, since the offer reads this list for its names.
    member->subscribed.append({track, ssrc});
    gst_object_unref(in);
    // The reference that gst_bin_get_by_name returns passes to the outlet. The outlet is added
    // after the bin has been started, so frames do not come to an appsrc that is not running yet.
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(bin), ("in_" + track.sid).toUtf8().constData());
    {
        const std::lock_guard guard(_shared->lock);
        _shared->outlets[track.sid].append({identity, appsrc, true});
    }
    _offerSubscriber(*member);
}

// Works without a new offer: the outlet stays in place and sample() skips it. It acts only on an
// outlet that exists now, so it has no effect for a member who has not subscribed.
void MediaForwarder::setDisabled(const QString &identity, const QString &sid, bool disabled)
{
    const std::lock_guard guard(_shared->lock);
    for (Shared::Outlet &outlet : _shared->outlets[sid])
        if (outlet.subscriber == identity)
            outlet.enabled = !disabled;
}

// A level counts for 500 ms. A track whose last packet carried 40 reads 40 after 499 ms and 127,
// silence, from 500 ms on, but it stays in the result until its publisher leaves.
QHash<QString, int> MediaForwarder::levels() const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::lock_guard guard(_shared->lock);
    QHash<QString, int> out;
    for (auto it = _shared->levels.begin(); it != _shared->levels.end(); ++it)
        out.insert(it.key(), now - it.value().second < 500 ? it.value().first : 127);
    return out;
}

MediaForwarder::Payloads MediaForwarder::payloads() const
{
    const std::lock_guard guard(_shared->lock);
    return _shared->payloads;
}

void MediaForwarder::_onCandidate(const QString &identity, int target, unsigned index, const QString &candidate)
{
    // An empty candidate only marks the end of gathering and is not passed on.
    if (!send || candidate.isEmpty())
        return;
    const QJsonObject init{{"candidate", candidate}, {"sdpMid", QString::number(index)}, {"sdpMLineIndex", int(index)}};
    signal::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(QJsonDocument(init).toJson(QJsonDocument::Compact).toStdString());
    response.mutable_trickle()->set_target(target == kSubscriber ? signal::SUBSCRIBER : signal::PUBLISHER);
    send(identity, QByteArray::fromStdString(response.SerializeAsString()));
}

} // namespace doz::test
