#pragma once

// The media side of a room as the signalling sees it: the connections that carry the audio. Each
// link of the room gets fresh ones (no ICE restart): the transport follows that link's descriptions
// and candidates. The client publishes the microphone under the track id the transport sends it with.

#include "call_rooms/media_room_client.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class FrameCryptor;
class SignalChannel;
class WebrtcMedia;

class MediaTransport {
public:
    virtual ~MediaTransport() = default;

    // What the transport asks of its room: a track's owner (its identity, "" when unknown), and
    // the word that a subscribed track plays.
    std::function<QString(const QString &trackId)> ownerOf;
    std::function<void(const QString &trackId, std::shared_ptr<MediaTrack> track)> subscribed;

    // A new link, before it opens: the connections of the old one go, new ones follow this one.
    virtual void attach(SignalChannel &channel, const QString &url, const QList<IceServer> &iceServers) = 0;
    // Ends once the subscriber's connection is up and its peer proven; throws SignalFailed when
    // it is not within the deadline.
    virtual QCoro::Task<> connected() = 0;
    // The link is gone: so are its connections.
    virtual void detach() = 0;

    // The id the microphone's track goes out under; the server confirms the publish with it.
    virtual QString microphoneTrackId() = 0;
    // The server confirmed the microphone's track: the publisher offers it.
    virtual void published() = 0;
    // Sends the microphone's audio, or stops sending it.
    virtual void setMicrophoneOn(bool on) = 0;
    // The room stopped or started again to want that track: its receive chain goes, or comes back on
    // the pad the track came on.
    virtual void setSubscribed(const QString &trackId, bool on)
    {
        (void)trackId;
        (void)on;
    }
    // The microphone and speaker as a stack's media (MediaRoom::audioMedia); none: no devices.
    virtual std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing)
    {
        (void)listing;
        return nullptr;
    }
};

// Makes one transport per room; a client without one signals only. Frames go through the room's
// cryptor.
class MediaTransportFactory {
public:
    virtual ~MediaTransportFactory() = default;
    virtual std::unique_ptr<MediaTransport> makeTransport(std::shared_ptr<FrameCryptor> cryptor) = 0;
};

} // namespace doz
