#pragma once

// The room's media over two webrtcbins inside the room's one pipeline (AudioPipelines): the
// publisher (send only, made at the first microphone publish: our offer, the server's answer) and
// the subscriber (receive only: the server offers, again whenever subscriptions change, and we
// answer). Both bundle everything on one transport, trickle candidates both ways, and are used
// only once the certificate their peer shows matches the fingerprint of its description.

#include "media_room/audio_pipelines.h"
#include "media_room/media_transport.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace doz {

struct RoomTransportOptions {
    AudioPipelineOptions audio;
    // Addresses the ICE agent gathers on beyond the machine's own.
    QStringList localAddresses;
    std::chrono::milliseconds connectTimeout{10'000};
};

// The track each m-section of a description carries ("a=msid:PA_…|TR_… TR_…"), by its mid.
QHash<QString, QString> tracksByMid(const QString &sdp);
// The addresses to gather on for a server at url: the given ones, plus 127.0.0.1 when the server
// is on the loopback (which the ICE agent leaves out on its own).
QStringList gatherAddresses(const QString &url, const QStringList &extra);
// A description whose every m-section names stream and track in its "a=msid:" line.
QString withMsid(const QString &sdp, const QString &stream, const QString &track);

class RoomTransports final : public MediaTransportFactory {
public:
    explicit RoomTransports(RoomTransportOptions options = {}) : _options(std::move(options)) {}
    std::unique_ptr<MediaTransport> makeTransport(std::shared_ptr<FrameCryptor> cryptor) override;

private:
    RoomTransportOptions _options;
};

} // namespace doz
