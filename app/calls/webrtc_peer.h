#pragma once

// The media side of a one-to-one call: one WebRTC connection per callee device, one Opus stream each
// way. The controller drives a peer through CallPeer and makes peers through CallEngine; the program's
// are WebrtcCallPeer and WebrtcCallEngine, on GStreamer's webrtcbin (opened by name on the first
// microphone, peer or device listing, never at start).

// Qt first: moc reads this header.
#include <QObject>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class CallDevices;
class MicStream;
class WebrtcMedia;
struct TurnTicket;

class CallPeer : public QObject {
    Q_OBJECT
public:
    ~CallPeer() override;

    // The local offer text, Opus tuned. An ICE restart gives the peer a new connection.
    virtual QCoro::Task<QString> offer(bool iceRestart = false) = 0;
    // The local answer to a remote offer, Opus tuned.
    virtual QCoro::Task<QString> answer(QString offer) = 0;
    virtual QCoro::Task<> accept(QString answer) = 0;
    // "candidate", "sdpMid" and "sdpMLineIndex" as the other side sent them.
    virtual void addCandidate(const QJsonObject &candidate) = 0;
    // A new configuration (rtcConfig's map): the next connection is made under it.
    virtual void setConfig(const QJsonObject &config) = 0;
    virtual QCoro::Task<> attachMic(std::shared_ptr<MicStream> mic) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void setRemoteMuted(bool muted) = 0;
    virtual QCoro::Task<> setRed(bool on) = 0;
    // statsOf's map (full) or inboundOf's.
    virtual QCoro::Task<QJsonObject> stats(bool full) = 0;
    virtual void close() = 0;

signals:
    // "new", "checking", "completed", "connected", "failed", "disconnected", "closed".
    void iceState(const QString &state);
    // A local candidate: "candidate", "sdpMid", "sdpMLineIndex".
    void candidate(const QJsonObject &candidate);
    // The other side's certificate is the one its description names: sound flows both ways.
    void trusted();
    // The other side's certificate is not the one its description names: nothing is sent or played.
    void untrusted();
};

class CallEngine {
public:
    virtual ~CallEngine();
    virtual QCoro::Task<std::unique_ptr<CallPeer>> newPeer(QJsonObject config) = 0;
    virtual QCoro::Task<std::shared_ptr<MicStream>> openMic() = 0;
    virtual void closeMic(std::shared_ptr<MicStream> mic) = 0;
};

// Where the engine's sound comes from and goes to: GStreamer launch lines of the program's own (the
// sound server's by default; tests give tone sources and files). Device ids never enter them.
struct WebrtcMediaOptions {
    QString micSource = QStringLiteral("pulsesrc");
    QString playback = QStringLiteral("pulsesink");
};

struct WebrtcEngineOptions {
    // Addresses the ICE agent gathers on besides its own pick (which skips loopback ones).
    QStringList localAddresses;
    // The debug print ("calls: …" lines).
    std::function<void(const QString &)> log;
};

std::shared_ptr<WebrtcMedia> makeWebrtcMedia(WebrtcMediaOptions options = {});

class WebrtcCallEngine final : public CallEngine {
public:
    explicit WebrtcCallEngine(CallDevices &devices, WebrtcEngineOptions options = {});
    ~WebrtcCallEngine() override;

    QCoro::Task<std::unique_ptr<CallPeer>> newPeer(QJsonObject config) override;
    QCoro::Task<std::shared_ptr<MicStream>> openMic() override;
    void closeMic(std::shared_ptr<MicStream> mic) override;

private:
    CallDevices &_devices;
    WebrtcEngineOptions _options;
};

// The configuration of a new peer (relay only) or of one that may go direct.
QJsonObject rtcConfig(const TurnTicket &ticket, bool relayOnly);
// The receiver codecs (MIME types, the stack's order) ordered for redundant audio on or off.
QStringList codecOrder(const QStringList &codecs, bool red);
// webrtcbin sends no redundant audio: asking for it fails and the peer stays on Opus.
inline constexpr bool redFailed = true;

} // namespace doz
