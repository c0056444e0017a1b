#pragma once

// The media side of a room as the signalling sees it: the connection that carries the audio.
// The client publishes the microphone under the track id the transport sends it with.

#include <QString>

#include <memory>

namespace doz {

class MediaTransport {
public:
    virtual ~MediaTransport() = default;
    // The id the microphone's track goes out under; the server confirms the publish with it.
    virtual QString microphoneTrackId() = 0;
    // Sends the microphone's audio, or stops sending it.
    virtual void setMicrophoneOn(bool on) = 0;
};

// Makes one transport per room; a client without one signals only.
class MediaTransportFactory {
public:
    virtual ~MediaTransportFactory() = default;
    virtual std::unique_ptr<MediaTransport> makeTransport() = 0;
};

} // namespace doz
