#pragma once

// Two bare webrtcbin pipelines as GStreamer's own examples drive them: candidates handed across at
// once, descriptions made and set with waited promises. The baseline the call and room benchmarks
// measure their own peers against, in a network namespace of their own.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QByteArray>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace doz::bench {

struct BarePeer {
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    BarePeer *other = nullptr;
    std::atomic<bool> up{false};
};

inline void bareCandidate(GstElement *, guint index, gchar *candidate, gpointer data)
{
    g_signal_emit_by_name(static_cast<BarePeer *>(data)->other->webrtc, "add-ice-candidate", index, candidate);
}

inline void bareState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
        static_cast<BarePeer *>(data)->up = true;
}

// Hands the peer's candidates to its other side and notes when its connection is up.
inline void bareWatch(BarePeer &peer)
{
    g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(bareCandidate), &peer);
    g_signal_connect(peer.webrtc, "notify::ice-connection-state", G_CALLBACK(bareState), &peer);
}

inline GstWebRTCSessionDescription *bareDescribe(GstElement *webrtc, const char *what)
{
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, what[0] == 'o' ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription *desc = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), what, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(promise);
    return desc;
}

inline void bareSet(GstElement *webrtc, const char *signal, GstWebRTCSessionDescription *desc)
{
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, signal, desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
}

// a offers, b answers.
inline void bareNegotiate(BarePeer &a, BarePeer &b)
{
    a.other = &b;
    b.other = &a;
    GstWebRTCSessionDescription *offer = bareDescribe(a.webrtc, "offer");
    bareSet(a.webrtc, "set-local-description", offer);
    bareSet(b.webrtc, "set-remote-description", offer);
    GstWebRTCSessionDescription *answer = bareDescribe(b.webrtc, "answer");
    bareSet(b.webrtc, "set-local-description", answer);
    bareSet(a.webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
}

// Runs this program again inside a network namespace with only the loopback (scripts/in-netns),
// unless it is in one already; returns only when it is.
inline void enterNetworkNamespace(int argc, char **argv, const char *name)
{
    if (qgetenv("DOZ_TEST_NETNS") == "1")
        return;
    const QByteArray script = QByteArray(DOZ_SOURCE_DIR) + "/scripts/in-netns";
    std::vector<char *> args{const_cast<char *>(script.constData())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.constData(), args.data());
    std::fprintf(stderr, "%s: scripts/in-netns did not start\n", name);
    std::_Exit(1);
}

} // namespace doz::bench
