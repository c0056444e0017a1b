// GStreamer's threads reach a connection only through its token, which the UI thread clears when
// the connection goes; everything they learn is handed to the UI thread (postToUiThread).

#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "media_room/transport.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "calls/gst_webrtc_api.h"
#include "calls/turn_tickets.h"
#include "calls/verify_emoji.h"
#include "engine/clock.h"
#include "media/gst/gst_runtime.h"
#include "media_room/frame_cryptor.h"
#include "media_room/signal_channel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

const GstApi &G()
{
    return gstApi();
}

const GstWebrtcApi &W()
{
    return gstWebrtcApi();
}

// Opus with the audio level of each packet (RFC 6464), which the server reads for its speakers.
constexpr const char *kSendCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                                  "extmap-1=(string)<\"\",urn:ietf:params:rtp-hdrext:ssrc-audio-level,\"vad=on\">";

// The number travels with the candidates sent through sendTrickle and comes back in _trickled,
// where whatever is not kSubscriber is taken as the publisher's.
constexpr int kPublisher = 0;
constexpr int kSubscriber = 1;

// Text that ends in a line break gives a last, empty entry: "a\r\nb\r\n" becomes "a", "b" and "".
QStringList splitLines(const QString &sdp)
{
    return sdp.split(QStringLiteral("\r\n"));
}

// Starts a webrtcbin step; its reply (none on failure) reaches the UI thread.
void promised(const std::function<void(GstPromise *)> &start, std::function<void(const GstStructure *)> done)
{
    // On the heap because the step ends after this call has returned; the promise's destroy notify
    // deletes it.
    auto *held = new std::function<void(const GstStructure *)>(std::move(done));
    GstPromise *promise = W().gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *callback = static_cast<std::function<void(const GstStructure *)> *>(data);
            // The reply belongs to the promise, so this reference keeps both alive until the UI
            // thread has read them. The pointer given to the callback is good only while the
            // callback runs.
            W().gst_mini_object_ref(GST_MINI_OBJECT_CAST(promise));
            postToUiThread([callback = *callback, promise] {
                const GstStructure *reply = W().gst_promise_get_reply(promise);
                // webrtcbin reports a failed step as a structure with an "error" field. The
                // callback gets null for it, just as for a step that ended without a reply.
                if (reply && W().gst_structure_has_field(reply, "error"))
                    reply = nullptr;
                callback(reply);
                G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
            });
        },
        held, [](gpointer data) { delete static_cast<std::function<void(const GstStructure *)> *>(data); });
    start(promise);
    G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
}

// A reply's description, or "" when it holds none (a failed step).
QString descriptionOf(const GstStructure *reply, const char *field)
{
    // The empty text passes through withMsid unchanged, so _offer can still test for it after the
    // rewrite.
    try {
        return textOf(reply, field);
    } catch (const std::runtime_error &) {
        return {};
    }
}

struct Peer;

// Shared by a Peer and the calls queued for it, so it can outlive the Peer. A queued call that
// runs after ~Peer finds null here and returns without touching the connection or the transport.
struct Token {
    class RoomTransport *owner = nullptr; // read and cleared on the UI thread only
    Peer *peer = nullptr;
};

// One webrtcbin of the room's pipeline.
struct Peer {
    const int target;
    const std::shared_ptr<Token> token = std::make_shared<Token>();
    // Borrowed from AudioPipelines; the references held in webrtc, filter and dtls are the Peer's
    // own and are given back in ~Peer.
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *filter = nullptr; // the publisher's caps before webrtcbin
    GObject *dtls = nullptr;
    // Stored before the description is applied, so that it is there when the handshake shows a
    // certificate. If it is absent by then, checkCertificate counts that as a mismatch.
    std::optional<QString> remoteFingerprint;
    // Turns true when the first remote description's step has ended; _trickled queues into early
    // until then.
    bool remoteSet = false;
    // Both flags are false while the certificate is undecided. At most one of them turns true, and
    // it stays so for the life of the Peer.
    bool trusted = false;
    bool untrusted = false;
    QList<QJsonObject> early;       // the server's candidates before its description
    QHash<QString, QString> tracks; // the subscriber's: mid → track id
    QStringList offers;             // the subscriber's, waiting their turn
    // True from the moment an offer is taken until its answer has been set and sent, or until a
    // description turns out unreadable.
    bool negotiating = false;

    Peer(int target, GstElement *pipeline) : target(target), pipeline(pipeline) {}
    ~Peer()
    {
        // Comes first, so that calls already queued for this peer find nothing when the UI thread
        // gets to them.
        token->peer = nullptr;
        token->owner = nullptr;
        if (dtls) {
            // The handlers were connected with this raw pointer as their data, so they have to go
            // before the memory does.
            disconnectAll(dtls, this);
            W().g_object_unref(dtls);
        }
        // The filter feeds webrtcbin, so it is taken out first. The subscriber has no filter.
        for (GstElement *element : {filter, webrtc}) {
            if (!element)
                continue;
            if (element == webrtc)
                disconnectAll(webrtc, this);
            // An element must be in the NULL state before its last reference goes. The bin drops
            // its own reference on removal, and the unref below gives back the one that ref_sink
            // took.
            G().gst_element_set_state(element, GST_STATE_NULL);
            G().gst_bin_remove(GST_BIN_CAST(pipeline), element);
            G().gst_object_unref(element);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
};

// The handle the room gets for one received track. It may be kept longer than the transport:
// _alive then holds null and both methods do nothing.
class RoomTrack final : public MediaTrack {
public:
    RoomTrack(QString trackId, std::shared_ptr<QPointer<QObject>> alive, AudioPipelines *audio,
              std::function<void(const QString &)> stopReceiving)
        : _trackId(std::move(trackId)), _alive(std::move(alive)), _audio(audio),
          _stopReceiving(std::move(stopReceiving))
    {
    }
    // Only the volume goes to 0. The pad stays linked and the receiver stays in place, unlike with
    // stop().
    void disable() override
    {
        if (*_alive)
            _audio->setReceiverVolume(_trackId, 0);
    }
    // Finishes without suspending. A second call changes nothing, because _stopReceiving returns
    // at once for a track that is no longer in _receiving.
    QCoro::Task<> stop() override
    {
        // The check covers the transport that _stopReceiving captured as well as the raw _audio
        // pointer.
        if (*_alive)
            _stopReceiving(_trackId);
        co_return;
    }

private:
    QString _trackId;
    std::shared_ptr<QPointer<QObject>> _alive;
    AudioPipelines *_audio;
    std::function<void(const QString &)> _stopReceiving;
};

// Joins a signal channel to the two Peers, all on the UI thread. attach makes the subscriber, and
// offers then run through _nextOffer and _describe to an answer; published makes the publisher,
// and _offer starts its exchange. Media moves only after checkCertificate has set a peer's trusted
// flag: that links the subscriber's waiting pads and settles connected(), or lets _applySend start
// the microphone.
class RoomTransport final : public QObject, public MediaTransport {
public:
    RoomTransport(const RoomTransportOptions &options, std::shared_ptr<FrameCryptor> cryptor)
        : _options(options), _cryptor(std::move(cryptor))
    {
        ensureWebrtc();
        // webrtcbin builds its ICE and DTLS transports from the nice and dtls plugins, so it is of
        // no use without these elements.
        requireGstFeatures({"webrtcbin", "nicesrc", "dtlssrtpenc"});
        AudioPipelineOptions audio = _options.audio;
        // Set on a copy, so that _options stays free of a callback bound to this object. _linkSend
        // joins the given pad to the publisher's filter.
        audio.sendTo = [this](GstPad *out) { _linkSend(out); };
        _audio = std::make_shared<AudioPipelines>(*_cryptor, audio);
        *_alive = this;
    }

    // _alive is cleared first, so that RoomTracks still held elsewhere stop calling in. detach
    // comes before _audio goes, because the Peers remove their elements from its pipeline.
    ~RoomTransport() override
    {
        *_alive = nullptr;
        detach();
        _audio.reset();
    }

    RoomTransport(const RoomTransport &) = delete;
    RoomTransport &operator=(const RoomTransport &) = delete;

    // Starts from a clean link each time: new Peers, new addresses and a new outcome for
    // connected(). Only the microphone's id and its on/off wish carry over from an earlier attach.
    void attach(SignalChannel &channel, const QString &url, const QList<IceServer> &iceServers) override
    {
        detach();
        _channel = &channel;
        _addresses = gatherAddresses(url, _options.localAddresses);
        QList<QJsonObject> servers;
        for (const IceServer &server : iceServers) {
            QJsonObject entry{{"urls", QJsonArray::fromStringList(server.urls)}};
            if (server.username)
                entry.insert(QStringLiteral("username"), *server.username);
            if (server.credential)
                entry.insert(QStringLiteral("credential"), *server.credential);
            servers.append(entry);
        }
        _iceUris = webrtcIceUris(servers);
        _up = std::make_shared<SharedOutcome<bool>>();
        // This object is the context of the channel's connections, which lets detach drop them
        // with one disconnect.
        QObject::connect(&channel, &SignalChannel::offered, this, [this](const QString &sdp) {
            if (!_sub)
                return;
            _sub->offers.append(sdp);
            _nextOffer();
        });
        QObject::connect(&channel, &SignalChannel::answered, this, [this](const QString &sdp) { _answered(sdp); });
        QObject::connect(&channel, &SignalChannel::trickled, this,
                         [this](const QString &init, int target) { _trickled(init, target); });
        // The channel is not owned. Once it is gone, the null pointer makes the senders skip their
        // messages.
        QObject::connect(&channel, &QObject::destroyed, this, [this] { _channel = nullptr; });
        _sub = _makePeer(kSubscriber);
    }

    // Waits for the subscriber alone: checkCertificate settles the outcome when that peer's
    // certificate matches. It throws SignalFailed when nothing is attached, when connectTimeout
    // (10000 ms by default) runs out, or when detach comes first.
    QCoro::Task<> connected() override
    {
        // The copy keeps the outcome alive while this coroutine is suspended, since detach empties
        // _up.
        auto up = _up;
        if (!up)
            throw SignalFailed("no link");
        Timer deadline;
        deadline.start(_options.connectTimeout.count(), [up] {
            if (!up->done())
                up->fail(std::make_exception_ptr(SignalFailed("the media connection did not come up")));
        });
        co_await SharedOutcome<bool>::wait(up);
    }

    // Also runs at the start of attach and from the destructor, so its steps have to cope with
    // there being nothing to undo.
    void detach() override
    {
        if (_channel)
            QObject::disconnect(_channel, nullptr, this, nullptr);
        _channel = nullptr;
        // Taken out of _up before it fails, so that a waiter that resumes at once already finds
        // the link gone.
        if (auto up = std::exchange(_up, {}); up && !up->done())
            up->fail(std::make_exception_ptr(SignalFailed("the link went")));
        // Upstream first: the microphone stops before the publisher goes, the subscriber before
        // the chains it feeds, so that nothing pushes into a removed element.
        if (_audio)
            _audio->stopSend();
        _pub.reset();
        // These pads never reached _receive, so the reference onPad took for each is given back
        // here.
        for (const auto &[pad, track] : std::exchange(_waitingPads, {}))
            G().gst_object_unref(pad);
        // Only the ids are forgotten; the blocked pads leave with the webrtcbin that _sub takes
        // down next.
        _probes.clear();
        _sub.reset();
        if (_audio)
            for (const QString &track : std::as_const(_receiving))
                _audio->removeReceiver(track);
        _receiving.clear();
        _dropping.clear();
        for (GstPad *pad : std::exchange(_trackPads, {}))
            G().gst_object_unref(pad);
    }

    QString microphoneTrackId() override
    {
        // Made once and then kept: "TR_" and 32 hex digits, as Id128 writes no braces or dashes.
        // _offer puts the same id into the offer's "a=msid:" lines, as the stream and as the
        // track.
        if (_cid.isEmpty())
            _cid = QStringLiteral("TR_") + QUuid::createUuid().toString(QUuid::Id128);
        return _cid;
    }

    // Does nothing when there is a publisher already or no channel to send the offer on. The
    // transceiver has to be complete before _offer, which describes what webrtcbin holds at that
    // moment.
    void published() override
    {
        if (_pub || !_channel)
            return;
        _pub = _makePeer(kPublisher);
        // The filter gives webrtcbin a linked input with known caps before the microphone runs.
        // _linkSend attaches the microphone to its sink pad later.
        _pub->filter = G().gst_element_factory_make("capsfilter", nullptr);
        // Turns the floating reference into one of our own, so the element outlives its removal
        // from the bin in ~Peer.
        G().gst_object_ref_sink(_pub->filter);
        GstCaps *caps = W().gst_caps_from_string(kSendCaps);
        G().g_object_set(_pub->filter, "caps", caps, nullptr);
        G().gst_bin_add(GST_BIN_CAST(_audio->pipeline()), _pub->filter);
        // Requesting a sink pad makes webrtcbin create the transceiver that becomes the offer's
        // audio section.
        GstPad *in = G().gst_element_request_pad_simple(_pub->webrtc, "sink_%u");
        GstPad *out = G().gst_element_get_static_pad(_pub->filter, "src");
        W().gst_pad_link(out, in);
        G().gst_object_unref(out);
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        G().g_object_get(in, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // With the codec preferences set, the offer can name Opus although no packet has
            // passed yet.
            G().g_object_set(transceiver, "codec-preferences", caps, "direction",
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            G().gst_object_unref(transceiver);
        }
        G().gst_object_unref(in);
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
        // An element added to a pipeline that is already running does not follow its state by
        // itself.
        G().gst_element_sync_state_with_parent(_pub->filter);
        _offer();
    }

    void setMicrophoneOn(bool on) override
    {
        // Kept even when there is no publisher or it is not trusted yet; checkCertificate calls
        // _applySend again once it is.
        _micOn = on;
        _applySend();
    }

    // Off takes the same path as RoomTrack::stop. On only brings back a track that was dropped
    // before: a track's first arrival comes through onPad, and for a track still being received
    // there is no dropping probe and nothing happens.
    void setSubscribed(const QString &trackId, bool on) override
    {
        if (!on) {
            _stopReceiving(trackId);
            return;
        }
        GstPad *pad = _trackPads.value(trackId);
        // take gives 0 for a track that is not being dropped, and 0 is never a probe's id.
        if (const gulong probe = _dropping.take(trackId); pad && probe) {
            W().gst_pad_remove_probe(pad, probe);
            _receive(pad, trackId);
        }
    }

    std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing) override
    {
        return roomAudioMedia(_audio, std::move(listing));
    }

    // On the UI thread, from a connection's callbacks.
    void onCandidate(Peer *peer, guint index, const QString &text)
    {
        // webrtcbin can report an empty candidate to mark the end of gathering; it is not passed
        // on.
        if (!_channel || text.isEmpty())
            return;
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        W().g_signal_emit_by_name(peer->webrtc, "get-transceiver", gint(index), &transceiver);
        gchar *mid = nullptr;
        if (transceiver) {
            G().g_object_get(transceiver, "mid", &mid, nullptr);
            G().gst_object_unref(transceiver);
        }
        // Without a mid the index stands in for it, so index 0 goes out as "0". _trickled reads
        // the same JSON keys from the server's candidates.
        const QJsonObject init{{"candidate", text},
                               {"sdpMid", mid ? QString::fromUtf8(mid) : QString::number(index)},
                               {"sdpMLineIndex", int(index)}};
        G().g_free(mid);
        _channel->sendTrickle(QString::fromUtf8(QJsonDocument(init).toJson(QJsonDocument::Compact)), peer->target);
    }

    // Called on ICE and on DTLS changes, whichever comes first, and again until the certificate
    // has been decided on. A call that comes too early finds no transport or no certificate and
    // leaves both flags alone.
    void checkCertificate(Peer *peer)
    {
        if (peer->trusted || peer->untrusted)
            return;
        // The DTLS transport may not have existed when the description was applied, so it is
        // looked for again.
        _watchDtls(peer);
        if (!peer->dtls)
            return;
        gchar *pem = nullptr;
        G().g_object_get(peer->dtls, "remote-certificate", &pem, nullptr);
        if (!pem)
            return; // the handshake is still under way
        const QString seen = pemFingerprint(QByteArray(pem));
        G().g_free(pem);
        if (!peer->remoteFingerprint || seen != *peer->remoteFingerprint) {
            // Not the server that described itself: nothing goes over it, and the room comes
            // up without it.
            peer->untrusted = true;
            zlog(QStringLiteral("media room"), QStringLiteral("the media server's certificate does not match"));
            return;
        }
        peer->trusted = true;
        if (peer == _sub.get()) {
            // The outcome may have failed already through the timeout or detach, and it can be
            // settled only once.
            if (_up && !_up->done())
                _up->succeed(true);
            // Pads that came before the check are linked now. _receive takes its own reference for
            // _trackPads, so the waiting one can go.
            for (const auto &[pad, track] : std::exchange(_waitingPads, {})) {
                _receive(pad, track);
                G().gst_object_unref(pad);
            }
        } else {
            _applySend();
        }
    }

    // The pad arrives blocked by the probe that padAdded set. It stays blocked until _receive has
    // linked it, which for a peer not yet trusted means waiting in _waitingPads.
    void onPad(Peer *peer, GstPad *pad, gulong probe)
    {
        if (peer != _sub.get())
            return;
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        G().g_object_get(pad, "transceiver", &transceiver, nullptr);
        gchar *mid = nullptr;
        if (transceiver) {
            G().g_object_get(transceiver, "mid", &mid, nullptr);
            G().gst_object_unref(transceiver);
        }
        // _nextOffer fills tracks before it applies the offer, so the map is ready when the pads
        // of that offer appear.
        const QString track = peer->tracks.value(QString::fromUtf8(mid ? mid : ""));
        G().g_free(mid);
        // Stored in both cases, as _receive looks the probe up here to unblock the pad.
        _probes.insert(pad, probe);
        if (peer->trusted)
            _receive(pad, track);
        else
            _waitingPads.append({GST_PAD_CAST(W().gst_object_ref(pad)), track});
    }

private:
    // The order matters: the token is filled in before any signal is connected, and servers,
    // addresses and handlers are set before the element joins the pipeline and can start to work.
    std::unique_ptr<Peer> _makePeer(int target)
    {
        auto peer = std::make_unique<Peer>(target, _audio->pipeline());
        peer->token->owner = this;
        peer->token->peer = peer.get();
        peer->webrtc = G().gst_element_factory_make("webrtcbin", nullptr);
        G().gst_object_ref_sink(peer->webrtc);
        // One transport for all sections is also what lets _watchDtls look at the first
        // transceiver only.
        G().g_object_set(peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        for (const QString &uri : std::as_const(_iceUris)) {
            const QByteArray bytes = uri.toUtf8();
            gboolean added = FALSE;
            W().g_signal_emit_by_name(peer->webrtc, "add-turn-server", bytes.constData(), &added);
        }
        GstWebRTCICE *ice = nullptr;
        G().g_object_get(peer->webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            for (const QString &address : std::as_const(_addresses)) {
                const QByteArray bytes = address.toUtf8();
                gboolean added = FALSE;
                W().g_signal_emit_by_name(ice, "add-local-ip-address", bytes.constData(), &added);
            }
            G().gst_object_unref(ice);
        }
        connectSignal(peer->webrtc, "on-ice-candidate", G_CALLBACK(&RoomTransport::iceCandidate), peer.get());
        connectSignal(peer->webrtc, "notify::ice-connection-state", G_CALLBACK(&RoomTransport::iceChanged), peer.get());
        // The publisher only sends, so it has no incoming pads to link.
        if (target == kSubscriber)
            connectSignal(peer->webrtc, "pad-added", G_CALLBACK(&RoomTransport::padAdded), peer.get());
        G().gst_bin_add(GST_BIN_CAST(_audio->pipeline()), peer->webrtc);
        G().gst_element_sync_state_with_parent(peer->webrtc);
        return peer;
    }

    // Asks webrtcbin for an offer, writes the microphone's id into it, sets that text as the local
    // description and then sends the very same text to the server.
    void _offer()
    {
        Peer *peer = _pub.get();
        const std::shared_ptr<Token> token = peer->token;
        promised([webrtc = peer->webrtc](
                     GstPromise *promise) { W().g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise); },
                 [this, token](const GstStructure *reply) {
                     // Has to come before any use of this: the Peers go with the transport, so a
                     // live peer also proves that the transport is still there.
                     if (!token->peer)
                         return;
                     const QString text = withMsid(descriptionOf(reply, "offer"), _cid, _cid);
                     if (text.isEmpty()) {
                         zlog(QStringLiteral("media room"), QStringLiteral("the publisher made no offer"));
                         return;
                     }
                     _describe(token->peer, "set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, text, [this, text] {
                         // The channel may have gone while the step was running.
                         if (_channel)
                             _channel->sendOffer(text);
                     });
                 });
    }

    void _answered(const QString &sdp)
    {
        if (!_pub)
            return;
        // Stored before the answer is applied, because the handshake can follow at once and
        // checkCertificate compares against it.
        _pub->remoteFingerprint = fingerprintOf(sdp);
        _describe(_pub.get(), "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp, {});
    }

    // The server's offers are answered one at a time, in the order they came.
    void _nextOffer()
    {
        Peer *peer = _sub.get();
        if (!peer || peer->negotiating || peer->offers.isEmpty())
            return;
        // Further offers stay in the list until the innermost callback below clears this.
        peer->negotiating = true;
        const QString offer = peer->offers.takeFirst();
        const QHash<QString, QString> tracks = tracksByMid(offer);
        // Merged into what earlier offers gave: a mid that is named again gets its new track, and
        // one that is not keeps its old one.
        for (auto it = tracks.begin(); it != tracks.end(); ++it)
            peer->tracks.insert(it.key(), it.value());
        peer->remoteFingerprint = fingerprintOf(offer);
        const std::shared_ptr<Token> token = peer->token;
        _describe(peer, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer, [this, token] {
            if (!token->peer)
                return;
            promised([webrtc = token->peer->webrtc](
                         GstPromise *promise) { W().g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise); },
                     [this, token](const GstStructure *reply) {
                         if (!token->peer)
                             return;
                         const QString text = descriptionOf(reply, "answer");
                         _describe(token->peer, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, text,
                                   [this, token, text] {
                                       // The answer goes out before the next offer is taken, so
                                       // answers leave in the order of the offers.
                                       if (_channel)
                                           _channel->sendAnswer(text);
                                       if (!token->peer)
                                           return;
                                       token->peer->negotiating = false;
                                       // Picks up an offer that came in meanwhile; with none
                                       // waiting it returns at once.
                                       _nextOffer();
                                   });
                     });
        });
    }

    // Applies a description to a peer's webrtcbin and runs then on the UI thread when the step has
    // ended, provided the peer still exists. Text that cannot be read is logged and then is not
    // called; negotiating is cleared so that the next offer to arrive can start.
    void _describe(Peer *peer, const char *signal, GstWebRTCSDPType type, const QString &text,
                   std::function<void()> then)
    {
        GstWebRTCSessionDescription *desc = nullptr;
        try {
            desc = description(type, text);
        } catch (const std::runtime_error &) {
        }
        if (!desc) {
            zlog(QStringLiteral("media room"), QStringLiteral("a session description could not be read"));
            peer->negotiating = false;
            return;
        }
        const bool remote = qstrcmp(signal, "set-remote-description") == 0;
        const std::shared_ptr<Token> token = peer->token;
        promised([webrtc = peer->webrtc, signal,
                  desc](GstPromise *promise) { W().g_signal_emit_by_name(webrtc, signal, desc, promise); },
                 [this, token, desc, remote, then = std::move(then)](const GstStructure *) {
                     // webrtcbin may need the description until the step ends, so it is freed
                     // here, and before the token is checked, so that it also goes when the peer
                     // is gone.
                     W().gst_webrtc_session_description_free(desc);
                     Peer *peer = token->peer;
                     if (!peer)
                         return;
                     // Only the first remote description releases the queue; later candidates go
                     // straight to webrtcbin.
                     if (remote && !peer->remoteSet) {
                         peer->remoteSet = true;
                         for (const QJsonObject &c : std::exchange(peer->early, {}))
                             _addCandidate(*peer, c);
                     }
                     // Transceivers exist once a description has been applied, so this is the
                     // earliest useful moment to look for the transport.
                     _watchDtls(peer);
                     if (then)
                         then();
                 });
    }

    void _trickled(const QString &init, int target)
    {
        // Null when that peer has not been made or is gone; the candidate is then dropped.
        Peer *peer = target == kSubscriber ? _sub.get() : _pub.get();
        if (!peer)
            return;
        const QJsonObject c = QJsonDocument::fromJson(init.toUtf8()).object();
        if (!peer->remoteSet)
            peer->early.append(c);
        else
            _addCandidate(*peer, c);
    }

    // Goes by index alone. A missing sdpMLineIndex reads as 0, the first section, whose transport
    // the bundled sections share. An empty candidate is skipped.
    static void _addCandidate(Peer &peer, const QJsonObject &c)
    {
        const QByteArray text = c.value(QLatin1String("candidate")).toString().toUtf8();
        const guint index = guint(c.value(QLatin1String("sdpMLineIndex")).toInt());
        if (!text.isEmpty())
            W().g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", index, text.constData());
    }

    // Finds the DTLS transport and listens for its state. It may be called again and again: it
    // does nothing once the transport is known, so the signal is connected only once for a peer.
    void _watchDtls(Peer *peer)
    {
        if (peer->dtls)
            return;
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        W().g_signal_emit_by_name(peer->webrtc, "get-transceiver", 0, &transceiver);
        if (!transceiver)
            return;
        // Either end leads to the transport, so the first one that has it will do.
        for (const char *side : {"sender", "receiver"}) {
            GObject *end = nullptr;
            G().g_object_get(transceiver, side, &end, nullptr);
            if (!end)
                continue;
            // The reference stays with the Peer until ~Peer releases it.
            G().g_object_get(end, "transport", &peer->dtls, nullptr);
            W().g_object_unref(end);
            if (peer->dtls)
                break;
        }
        G().gst_object_unref(transceiver);
        if (peer->dtls)
            connectSignal(peer->dtls, "notify::state", G_CALLBACK(&RoomTransport::dtlsChanged), peer);
    }

    // The microphone goes out once the publisher's peer is proven, and while it is on.
    void _applySend()
    {
        // Compared with what is running now, so a repeated call with nothing changed neither
        // starts nor stops the microphone.
        const bool send = _micOn && _pub && _pub->trusted;
        if (send && !_audio->sending()) {
            try {
                _audio->startSend(_audio->input());
            } catch (const std::exception &e) {
                zlog(QStringLiteral("media room"),
                     QStringLiteral("the microphone did not start (%1)").arg(QString::fromUtf8(typeid(e).name())));
            }
        } else if (!send && _audio->sending()) {
            _audio->stopSend();
        }
    }

    // Without a publisher the pad stays unlinked. _applySend starts the microphone only when a
    // trusted publisher exists, and its filter is there by then.
    void _linkSend(GstPad *out)
    {
        if (!_pub || !_pub->filter)
            return;
        GstPad *in = G().gst_element_get_static_pad(_pub->filter, "sink");
        W().gst_pad_link(out, in);
        G().gst_object_unref(in);
    }

    // Builds the track's chain, links the pad to it and tells the room. It serves new pads as well
    // as ones that setSubscribed brings back.
    void _receive(GstPad *pad, const QString &track)
    {
        const QString owner = ownerOf ? ownerOf(track) : QString();
        GstPad *in = _audio->addReceiver(track, owner);
        // Linked before the blocking probe goes, or the waiting packets would run into an unlinked
        // pad.
        W().gst_pad_link(pad, in);
        _receiving.insert(track);
        // The same pad comes back after setSubscribed, and then its reference is held already.
        if (GstPad *before = _trackPads.value(track); before != pad) {
            // A pad of its own for the track now: the old one and its dropping probe are done with.
            _dropping.remove(track);
            if (before)
                G().gst_object_unref(before);
            _trackPads.insert(track, GST_PAD_CAST(W().gst_object_ref(pad)));
        }
        // Releases the waiting streaming thread. A pad that is brought back has no entry, so take
        // gives 0 and nothing is removed.
        if (const gulong probe = _probes.take(pad))
            W().gst_pad_remove_probe(pad, probe);
        if (subscribed)
            subscribed(track, std::make_shared<RoomTrack>(track, _alive, _audio.get(),
                                                          [this](const QString &id) { _stopReceiving(id); }));
    }

    // What still comes for the track is dropped at its pad before its chain goes: every track
    // shares the subscriber's one streaming thread, which must never meet an unlinked or stopped pad.
    void _stopReceiving(const QString &track)
    {
        // Lets RoomTrack::stop and setSubscribed both ask for the same track without the chain
        // being removed twice.
        if (!_receiving.remove(track))
            return;
        // The pad stays in _trackPads with its reference, so that setSubscribed can link it again.
        if (GstPad *pad = _trackPads.value(track)) {
            // Adding a second probe would overwrite the first one's id, and that one could then no
            // longer be removed.
            if (!_dropping.contains(track))
                _dropping.insert(track, G().gst_pad_add_probe(
                                            pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
                                            [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; },
                                            nullptr, nullptr));
            if (GstPad *peer = W().gst_pad_get_peer(pad)) {
                W().gst_pad_unlink(pad, peer);
                G().gst_object_unref(peer);
            }
        }
        _audio->removeReceiver(track);
    }

    // GStreamer's threads.
    static void iceCandidate(GstElement *, guint index, gchar *text, gpointer data)
    {
        // The queued call carries the token and not the Peer, which may be gone by the time the UI
        // thread runs it.
        std::shared_ptr<Token> token = static_cast<Peer *>(data)->token;
        // The signal's text is only good during the handler, so it is copied here.
        postToUiThread([token, index, text = QString::fromUtf8(text)] {
            if (token->owner && token->peer)
                token->owner->onCandidate(token->peer, index, text);
        });
    }
    static void iceChanged(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        int state = 0;
        G().g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        // Only these two states mean that a route to the server works, so the others do not start
        // a certificate check.
        if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && state != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
            return;
        std::shared_ptr<Token> token = static_cast<Peer *>(data)->token;
        postToUiThread([token] {
            if (token->owner && token->peer)
                token->owner->checkCertificate(token->peer);
        });
    }
    static void dtlsChanged(GObject *, GParamSpec *, gpointer data)
    {
        std::shared_ptr<Token> token = static_cast<Peer *>(data)->token;
        postToUiThread([token] {
            if (token->owner && token->peer)
                token->owner->checkCertificate(token->peer);
        });
    }
    // The track's packets wait, on their streaming thread, until the UI thread has linked them.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        // Only source pads carry received media out of webrtcbin.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        // Set inside the handler, before packets can flow on; from the UI thread it would come too
        // late. For a blocking probe, GST_PAD_PROBE_OK keeps the pad blocked until the probe is
        // removed.
        const gulong probe = G().gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
        std::shared_ptr<Token> token = static_cast<Peer *>(data)->token;
        // Held for the queued call, which gives it back whether or not the peer is still there.
        W().gst_object_ref(pad);
        postToUiThread([token, pad, probe] {
            if (token->owner && token->peer)
                token->owner->onPad(token->peer, pad, probe);
            G().gst_object_unref(pad);
        });
    }

    RoomTransportOptions _options;
    // Declared before _audio, which is built with a reference to it, and so destroyed after it.
    std::shared_ptr<FrameCryptor> _cryptor;
    std::shared_ptr<AudioPipelines> _audio;
    std::shared_ptr<QPointer<QObject>> _alive = std::make_shared<QPointer<QObject>>();
    SignalChannel *_channel = nullptr;
    QStringList _addresses;
    QStringList _iceUris;
    std::shared_ptr<SharedOutcome<bool>> _up;
    std::unique_ptr<Peer> _pub;
    std::unique_ptr<Peer> _sub;
    // Pads that came before the subscriber was trusted, with their tracks; a reference is held on
    // each.
    QList<std::pair<GstPad *, QString>> _waitingPads;
    // The blocking probe of each pad that _receive has not released yet.
    QHash<GstPad *, gulong> _probes;
    // Tracks with a receiver chain; _receive adds to it, _stopReceiving and detach take from it.
    QSet<QString> _receiving;
    QHash<QString, GstPad *> _trackPads; // held: the subscriber's pad each track came on
    QHash<QString, gulong> _dropping;    // tracks no longer wanted: the probe dropping what comes on their pad
    QString _cid;
    bool _micOn = false;
};

} // namespace

// Collects mid and track while inside a section and stores the pair when the section ends, so the
// order of the two lines does not matter. A section that lacks either is left out.
QHash<QString, QString> tracksByMid(const QString &sdp)
{
    QHash<QString, QString> out;
    QString mid;
    QString track;
    const auto flush = [&] {
        if (!mid.isEmpty() && !track.isEmpty())
            out.insert(mid, track);
        mid.clear();
        track.clear();
    };
    for (const QString &line : splitLines(sdp)) {
        if (line.startsWith(QLatin1String("m=")))
            flush();
        else if (line.startsWith(QLatin1String("a=mid:")))
            mid = line.mid(6).trimmed();
        else if (line.startsWith(QLatin1String("a=msid:"))) {
            const QStringList parts = line.mid(7).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // The stream id carries "participant|track"; the track id alone names it as well.
            const QString stream = parts.value(0);
            // "PA_a|TR_b TR_b" gives "TR_b" from the stream id, and "PA_a TR_b" gives the second
            // part, also "TR_b". With no second part the track stays empty.
            track = stream.contains(QLatin1Char('|')) ? stream.section(QLatin1Char('|'), 1) : parts.value(1);
        }
    }
    // The last section has no "m=" line after it to close it.
    flush();
    return out;
}

QStringList gatherAddresses(const QString &url, const QStringList &extra)
{
    QStringList out = extra;
    const QString host = QUrl(url).host();
    const bool loopback = host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
                          || host == QLatin1String("::1");
    if (loopback && !out.contains(QStringLiteral("127.0.0.1")))
        out.append(QStringLiteral("127.0.0.1"));
    return out;
}

QString withMsid(const QString &sdp, const QString &stream, const QString &track)
{
    // Without this, empty text would come out as a lone line break and no longer look like a
    // failed step.
    if (sdp.isEmpty())
        return sdp;
    const QString msid = QStringLiteral("a=msid:%1 %2").arg(stream, track);
    QStringList out;
    bool inMedia = false;
    bool named = false;
    // A section that had no "a=msid:" line gets one at its end.
    const auto close = [&] {
        if (inMedia && !named)
            out.append(msid);
    };
    for (const QString &line : splitLines(sdp)) {
        if (line.startsWith(QLatin1String("m="))) {
            close();
            inMedia = true;
            named = false;
        } else if (line.isEmpty()) {
            // Drops the empty entry after the final line break, which the return adds again.
            continue;
        }
        if (inMedia && line.startsWith(QLatin1String("a=msid:"))) {
            // The first "a=msid:" line is replaced where it stands and further ones in the same
            // section are dropped, so each section ends up with exactly one.
            if (!named)
                out.append(msid);
            named = true;
            continue;
        }
        out.append(line);
    }
    // Closes the last section: "m=audio", "a=mid:0" with stream s and track t ends in "a=msid:s
    // t".
    close();
    return out.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

std::unique_ptr<MediaTransport> RoomTransports::makeTransport(std::shared_ptr<FrameCryptor> cryptor)
{
    return std::make_unique<RoomTransport>(_options, std::move(cryptor));
}

} // namespace doz
