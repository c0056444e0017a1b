#pragma once

// The microphone and speaker choice of calls and rooms. The user's choices live in AudioDevices,
// named the way the recorder and the media player know the devices; CallDevices turns them into the
// WebRTC stack's device ids, opens the call's microphone with the chosen input, points the call's
// playback at the chosen speaker, re-applies both when a connection is made and follows device
// changes during a call. A choice that cannot be honoured gives way to the system default, and
// that to the stack's own choice ("sound server default" in the logs).

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class AudioDevices;
class Clock;

// A microphone stream as the stack opened it; stop releases it (once).
class MicStream {
public:
    virtual ~MicStream();
    virtual void stop() = 0;
};

// One media device of the stack: its id, "audioinput" or "audiooutput", its label, and whether the
// sound server calls it its default.
struct MediaDevice {
    QString deviceId;
    QString kind;
    QString label;
    bool isDefault = false;
};

// The WebRTC stack's media access.
class WebrtcMedia {
public:
    virtual ~WebrtcMedia();
    virtual QCoro::Task<QList<MediaDevice>> enumerateDevices() = 0;
    // A microphone stream from that input (none: the stack's default); throws when it cannot open.
    virtual QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString> microphone) = 0;
    // The input microphones open with from now on; throws when it cannot be selected.
    virtual QCoro::Task<> selectInput(QString id) = 0;
    // The output every playing and every new call plays on; throws when it cannot be selected.
    virtual QCoro::Task<> selectOutput(QString id) = 0;
};

// A stack device id pair; none: the stack chooses.
using DeviceResolution = std::pair<std::optional<QString>, std::optional<QString>>;

enum class WindowsAudioRole { console, multimedia, communications };

class CallDevices {
public:
    static constexpr qint64 kReapplyMs = 1000;
    // Device choice applies on this desktop build.
    static constexpr bool desktop = true;

    // devices may be none (or unsupported): then nothing is chosen and the system default is used.
    CallDevices(AudioDevices *devices, std::shared_ptr<WebrtcMedia> media);
    ~CallDevices();

    QCoro::Task<std::shared_ptr<MicStream>> openMic();
    // Re-selects the chosen devices in the stack, abandoned after a second.
    QCoro::Task<> reapply();
    // Follows device changes until the returned function is called.
    std::function<void()> follow();

    WebrtcMedia &media() const { return *_media; }
    // The same choices over other media, listed by this one's (a room's own microphone and speaker);
    // none when make gives none.
    std::unique_ptr<CallDevices>
    over(const std::function<std::shared_ptr<WebrtcMedia>(std::shared_ptr<WebrtcMedia> listing)> &make) const;
    const std::optional<QString> &appliedMic() const { return _appliedMic; }
    const std::optional<QString> &appliedSpeaker() const { return _appliedSpeaker; }

    // The system's default device id (none: unknown); on this build the sound server's default of
    // the last listing.
    std::function<std::optional<QString>(bool input, WindowsAudioRole role)> osDefaultAudioDevice;
    // The debug print ("calls: …" lines).
    std::function<void(const QString &)> log;

    QCoro::Task<DeviceResolution> _resolve();
    std::optional<QString> _pick(const QList<MediaDevice> &devices, const QString &kind, std::optional<QString> id,
                                 const QString &label, const QString &what);
    QCoro::Task<> _selectOutput(std::optional<QString> id, std::optional<int> generation = std::nullopt);
    QCoro::Task<QStringList> _reapply(int generation);

private:
    struct Follow;
    QCoro::Task<> _followStep(std::shared_ptr<Follow> follow);

    AudioDevices *_devices;
    std::shared_ptr<WebrtcMedia> _media;
    std::optional<QString> _appliedMic;
    std::optional<QString> _appliedSpeaker;
    QList<MediaDevice> _listed;
    int _generation = 0;
    // Cleared when the devices go: a step that wakes after that stops.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The program's devices over the registry (none unless it is supported) and the stack's media.
std::unique_ptr<CallDevices> makeCallDevices(AudioDevices *devices);

} // namespace doz
