// A call's setup and memory against two bare webrtcbin pipelines doing the same exchange: one Opus
// stream each way through the test TURN server (relay only), from making the two peers to both
// connected, and the resident memory of the process once the call runs. Each side runs in a
// process of its own (this program again), in a network namespace with only loopback
// (scripts/in-netns, entered by the program itself).

#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"
#include "support/test_turn_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include "bare_webrtc.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace doz;

namespace {

// Sets up the same number of calls on each side and prints two quotients against a limit. The
// program plays two parts: without arguments main starts the TURN server and runs one child per
// side; with a variant and a port it is the child and goes to runSide. A child keeps its calls
// alive so that the memory figure covers them together, and prints one line, which runChild reads
// back. A failed setup travels as -1 to runSide, then as a non-zero exit code to the parent, which
// gives up.
constexpr int kRuns = 3;

QJsonObject iceServer(int port)
{
    // Taken once, since the credential has to belong to this exact name and a second call could
    // see a later second. The time passed in lies 600 seconds ahead, beyond the 60 seconds a child
    // may run.
    const QString user = test::StandInCalls::turnUser(QDateTime::currentSecsSinceEpoch() + 600, 1);
    return QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port)}},
                       {"username", user},
                       {"credential", test::StandInCalls::turnCredential(user)}};
}

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The line looks like "VmRSS:   51200 kB": the six characters of the label go, then the
    // padding, and the first word left is 51200.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

void passTime(int ms)
{
    QElapsedTimer timer;
    timer.start();
    test::spinUntil([&] { return timer.elapsed() >= ms; }, ms + 2000);
}

// The call's own peers. Milliseconds to both connected, or -1.
double callSetupMs(int port, std::vector<std::unique_ptr<CallPeer>> &keep)
{
    TurnTicket ticket;
    ticket.iceServers = {iceServer(port)};
    auto side = [] {
        return std::make_unique<CallDevices>(
            nullptr, makeWebrtcMedia({QStringLiteral("audiotestsrc is-live=true wave=sine freq=440"),
                                      QStringLiteral("fakesink sync=true")}));
    };
    // Static, so that devices and engines outlive this call together with the peers in keep. Each
    // call appends two of each, and the last two entries are its own pair.
    static std::vector<std::unique_ptr<CallDevices>> devices;
    static std::vector<std::unique_ptr<WebrtcCallEngine>> engines;
    devices.push_back(side());
    devices.push_back(side());
    auto quiet = [](const QString &) {};
    devices[devices.size() - 2]->log = quiet;
    devices.back()->log = quiet;
    engines.push_back(std::make_unique<WebrtcCallEngine>(*devices[devices.size() - 2],
                                                         WebrtcEngineOptions{{QStringLiteral("127.0.0.1")}, quiet}));
    engines.push_back(
        std::make_unique<WebrtcCallEngine>(*devices.back(), WebrtcEngineOptions{{QStringLiteral("127.0.0.1")}, quiet}));
    WebrtcCallEngine &ea = *engines[engines.size() - 2];
    WebrtcCallEngine &eb = *engines.back();

    // Starts once devices and engines exist, so only the peers, the microphones and the exchange
    // are timed.
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<CallPeer> a = test::await(ea.newPeer(rtcConfig(ticket, true)));
    std::unique_ptr<CallPeer> b = test::await(eb.newPeer(rtcConfig(ticket, true)));
    bool aUp = false, bUp = false;
    auto up = [](bool &flag) {
        return [&flag](const QString &s) { flag = s == QLatin1String("connected") || s == QLatin1String("completed"); };
    };
    QObject::connect(a.get(), &CallPeer::iceState, up(aUp));
    QObject::connect(b.get(), &CallPeer::iceState, up(bUp));
    CallPeer *pa = a.get(), *pb = b.get();
    QObject::connect(a.get(), &CallPeer::candidate, [pb](const QJsonObject &c) { pb->addCandidate(c); });
    QObject::connect(b.get(), &CallPeer::candidate, [pa](const QJsonObject &c) { pa->addCandidate(c); });
    // The microphones are attached before the offer and the answer are made, so that both
    // descriptions have audio to describe.
    test::await(a->attachMic(test::await(ea.openMic())));
    test::await(b->attachMic(test::await(eb.openMic())));
    const QString offer = test::await(a->offer());
    const QString answer = test::await(b->answer(offer));
    test::await(a->accept(answer));
    if (!test::spinUntil([&] { return aUp && bUp; }, 10000))
        return -1;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    keep.push_back(std::move(a));
    keep.push_back(std::move(b));
    return ms;
}

using Bare = bench::BarePeer;

// Gives a received stream its own decoding branch. webrtcbin adds the pad while the pipeline is
// already running, so the new bin, which starts out stopped, has to be brought to the pipeline's
// state by hand, before the link lets data in.
void barePad(GstElement *, GstPad *pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto *bare = static_cast<Bare *>(data);
    GstElement *sink = gst_parse_bin_from_description("rtpopusdepay ! opusdec ! audioconvert ! fakesink sync=true",
                                                      TRUE, nullptr);
    gst_bin_add(GST_BIN(bare->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void makeBare(Bare &bare, int port)
{
    // The two payload numbers have to agree: the payloader stamps 111 on the packets, and the caps
    // tell webrtcbin to describe 111.
    bare.pipeline = gst_parse_launch(
        "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! "
        "audio/x-raw,rate=48000,channels=1 ! opusenc frame-size=20 inband-fec=true dtx=true bitrate=40000 ! "
        "rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! "
        "webrtcbin name=rtc bundle-policy=max-bundle ice-transport-policy=relay",
        nullptr);
    bare.webrtc = gst_bin_get_by_name(GST_BIN(bare.pipeline), "rtc");
    const QStringList uris = webrtcIceUris({iceServer(port)});
    gboolean ok = FALSE;
    g_signal_emit_by_name(bare.webrtc, "add-turn-server", uris.first().toUtf8().constData(), &ok);
    GstWebRTCICE *ice = nullptr;
    g_object_get(bare.webrtc, "ice-agent", &ice, nullptr);
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(ice);
    // Connected before the pipeline plays so that no signal is missed. The candidate handler reads
    // other, which bareNegotiate fills before it sets a description, and gathering starts only
    // from there.
    bench::bareWatch(bare);
    g_signal_connect(bare.webrtc, "pad-added", G_CALLBACK(barePad), &bare);
    gst_element_set_state(bare.pipeline, GST_STATE_PLAYING);
}

double bareSetupMs(int port, std::vector<std::unique_ptr<Bare>> &keep)
{
    // On the heap because the signal handlers hold each peer's address, which must not change when
    // ownership passes to keep.
    auto a = std::make_unique<Bare>();
    auto b = std::make_unique<Bare>();
    QElapsedTimer timer;
    timer.start();
    makeBare(*a, port);
    makeBare(*b, port);
    bench::bareNegotiate(*a, *b);
    if (!test::spinUntil([&] { return a->up && b->up; }, 10000))
        return -1;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    keep.push_back(std::move(a));
    keep.push_back(std::move(b));
    return ms;
}

// One side: kRuns calls one after another, all kept running; prints "<median ms> <resident kB>".
int runSide(bool bare, int port)
{
    std::vector<double> times;
    std::vector<std::unique_ptr<CallPeer>> calls;
    std::vector<std::unique_ptr<Bare>> bares;
    if (bare)
        gst_init(nullptr, nullptr);
    for (int i = 0; i < kRuns; ++i) {
        const double ms = bare ? bareSetupMs(port, bares) : callSetupMs(port, calls);
        if (ms < 0)
            return 1;
        times.push_back(ms);
    }
    passTime(500); // media flowing in every call
    std::sort(times.begin(), times.end());
    // Three sorted times put the median at index 1: 310, 290 and 400 print 310.
    std::printf("%.2f %ld\n", times[times.size() / 2], residentKb());
    // _Exit does not flush stdio, so without this the parent could find nothing in the pipe.
    std::fflush(stdout);
    std::_Exit(0); // the pipelines run to the end: the measure is taken
}

bool runChild(const QString &variant, int port, double &ms, double &kb)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {variant, QString::number(port)});
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return false;
    const QStringList parts = QString::fromLatin1(child.readAllStandardOutput()).split(QLatin1Char(' '));
    if (parts.size() != 2)
        return false;
    ms = parts[0].toDouble();
    kb = parts[1].toDouble();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bench::enterNetworkNamespace(argc, argv, "call_setup_bench");
    QCoreApplication app(argc, argv);
    // A child inherits the environment that marks the namespace as entered, so it gets here
    // without entering another.
    if (argc == 3)
        return runSide(std::strcmp(argv[1], "--bare") == 0, std::atoi(argv[2]));

    test::TestTurnServer turn;
    if (!turn.start()) {
        std::fprintf(stderr, "call_setup_bench: %s\n", qPrintable(turn.error()));
        return 1;
    }
    double callMs = 0, callKb = 0, bareMs = 0, bareKb = 0;
    // The second child starts only after the first has ended well, so the two do not compete for
    // the machine.
    if (!runChild(QStringLiteral("--bare"), turn.port(), bareMs, bareKb)
        || !runChild(QStringLiteral("--call"), turn.port(), callMs, callKb)) {
        std::fprintf(stderr, "call_setup_bench: a side did not connect\n");
        return 1;
    }
    // 360 ms against 300 gives 1.20, a pass; 420 against 300 gives 1.40, a miss. A miss is only
    // printed, and the exit code stays 0.
    const double setup = callMs / bareMs;
    const double rss = callKb / bareKb;
    std::printf("call setup %.1f ms, bare webrtcbin %.1f ms (median of %d); resident %.0f kB, bare %.0f kB "
                "(%d calls each)\n",
                callMs, bareMs, kRuns, callKb, bareKb, kRuns);
    std::printf("goal: call_setup_vs_bare %.2f x limit 1.3 %s\n", setup, setup <= 1.3 ? "pass" : "miss");
    std::printf("goal: call_rss_vs_bare %.2f x limit 1.3 %s\n", rss, rss <= 1.3 ? "pass" : "miss");
    return 0;
}
