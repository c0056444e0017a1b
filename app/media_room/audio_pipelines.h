#pragma once

// A room's sound on GStreamer, in one pipeline so that the echo canceller hears what is played:
//   send:    microphone → webrtcdsp (echo cancellation, noise suppression, gain control) → opusenc
//            (20 ms, DTX) → encryption → rtpopuspay, each frame carrying the level of its audio
//   receive: per track rtpopusdepay → decryption → opusdec → volume → audiomixer → webrtcechoprobe
//            → speaker
// Frames are encrypted and decrypted on the streaming threads by the room's FrameCryptor, which
// must outlive the pipelines. The microphone and the speaker are chosen through CallDevices, as a
// call's are: roomAudioMedia gives it this pipeline as the stack's media.

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// GStreamer's types by name only: its headers stay in the pipeline sources.
struct _GstElement;
struct _GstPad;
using GstElement = _GstElement;
using GstPad = _GstPad;

namespace doz {

class FrameCryptor;
class WebrtcMedia;

// Where the sound comes from and goes to: GStreamer launch lines of the program's own (the sound
// server's by default; tests give tone sources and app sinks). Device ids never enter them. The
// playback's sink is the element named "speaker": it follows the chosen output.
struct AudioPipelineOptions {
    QString micSource = QStringLiteral("pulsesrc");
    QString playback = QStringLiteral("pulsesink name=speaker");
    // Links the payloader's output to where the room's packets go; none: they go nowhere.
    std::function<void(GstPad *)> sendTo;
};

class AudioPipelines {
public:
    // Throws GstMissing when GStreamer or one of the elements is missing.
    explicit AudioPipelines(FrameCryptor &cryptor, AudioPipelineOptions options = {});
    ~AudioPipelines();
    AudioPipelines(const AudioPipelines &) = delete;
    AudioPipelines &operator=(const AudioPipelines &) = delete;

    GstElement *pipeline() const { return _pipeline; }

    // Starts sending from that input (none: the sound server's default), or moves a running
    // microphone to it; throws when the microphone cannot be opened.
    void startSend(std::optional<QString> device);
    // The input chosen for the microphone (none: the sound server's default); a running one moves to it.
    void setInput(std::optional<QString> device);
    const std::optional<QString> &input() const { return _input; }
    void stopSend();
    bool sending() const;
    // Points the speaker, playing or not, at that output.
    void setSpeaker(const QString &device);

    // A remote track of that participant: the pad its RTP packets go into.
    GstPad *addReceiver(const QString &trackId, const QString &identity);
    void removeReceiver(const QString &trackId);
    void setReceiverVolume(const QString &trackId, double volume);

private:
    struct Send;
    struct Receiver;

    FrameCryptor &_cryptor;
    AudioPipelineOptions _options;
    GstElement *_pipeline = nullptr;
    GstElement *_mixer = nullptr;
    GstElement *_speaker = nullptr;
    QString _probeName;
    std::optional<QString> _input;
    std::unique_ptr<Send> _send;
    QHash<QString, std::shared_ptr<Receiver>> _receivers;
};

// The stack's media as CallDevices drives it for a room: microphones open the room's send chain,
// outputs re-point its speaker; the device listing is the listing media's.
std::shared_ptr<WebrtcMedia> roomAudioMedia(AudioPipelines &pipelines, std::shared_ptr<WebrtcMedia> listing);
// The same for pipelines that may go first: then it opens and moves nothing.
std::shared_ptr<WebrtcMedia> roomAudioMedia(std::weak_ptr<AudioPipelines> pipelines,
                                            std::shared_ptr<WebrtcMedia> listing);

} // namespace doz
