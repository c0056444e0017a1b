#pragma once

// The microphone and the speaker this computer uses for every sound of the app: recording, playback,
// read-aloud, the voice chat, samples and calls. AudioDevices keeps the usable devices of each kind,
// the user's choice of each (in the secure key-value store, so it stays on this computer), and
// answers which microphone to open (inputForOpen) and which speaker to play on (outputForPlay).
// A chosen device that goes away or fails gives way to the system default at once with a FellBack
// notice, and is taken back with a Reused notice when it returns, unless it failed three times
// within 30 seconds: then it stays unused until the user chooses again.
//
// AppAudioOutput counts the users of the speaker (voice player, samples, playing videos) and tells
// its listeners when the first use begins and when the last one ends.

// Qt first: moc reads this header.
#include <QObject>

#include "base/serial_chain.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class Clock;
class LocalStore;

enum class DeviceKind { input, output };

// What kind of microphone the sound server reports.
enum class InputKind { usb, builtIn, bluetoothSco, bluetoothA2dp, bluetoothLe, unknown, other };

// One microphone as the sound server lists it: its source name is the id the recorder opens.
struct InputDevice {
    QString id;
    QString label;
    InputKind kind = InputKind::unknown;
    bool operator==(const InputDevice &) const = default;
};

// The microphone registry as a recording uses it.
class MicInputs {
public:
    virtual ~MicInputs();
    // The input to open; none: the system default.
    virtual std::optional<InputDevice> inputForOpen() const = 0;
    // A chosen input went away.
    virtual void inputLost(const QString &id) = 0;
    // Follows device changes until the returned function is called (once).
    virtual std::function<void()> watch() = 0;
};

// One entry of the media player's audio device list: its name ("auto" is the system default) and a
// description for people.
struct OutputEntry {
    QString name;
    QString description;
    bool operator==(const OutputEntry &) const = default;
};

// A saved choice: the microphone's id or the speaker's player name, and the label shown when it was
// chosen or last seen.
struct SavedDevice {
    QString id;
    QString label;
    bool operator==(const SavedDevice &) const = default;
};

// A change of the device in use: the chosen one went away or failed (FellBack; the system default
// plays or records now), or came back and is used again (Reused).
struct DeviceNotice {
    enum Type { FellBack, Reused };
    Type type = FellBack;
    DeviceKind kind = DeviceKind::input;
    QString label; // the saved label at the moment of the notice
    QDateTime at;
};

// The loss record of one saved device.
struct Losses {
    bool lost = false;   // the saved device is not used now
    bool flaky = false;  // lost three times within 30 seconds: unused until chosen again
    QList<qint64> times; // recent losses, oldest first (wall-clock milliseconds)

    void lose(qint64 nowMs);
    void reset();
};

// A player's audio output: sets the device it plays on (none: the system default) and answers
// whether it could.
class AudioOutputSink {
public:
    virtual ~AudioOutputSink();
    virtual QCoro::Task<bool> setOutput(std::optional<QString> name) = 0;
};

// One attached player: its steps run one after another in the order they were asked for.
struct AttachedSink {
    AudioOutputSink *sink = nullptr;
    bool active = true;
    SerialChain pending;
};

// A running subscription to the speaker lists; destroying it ends the subscription.
class OutputSubscription {
public:
    virtual ~OutputSubscription();
};

// Who follows the speaker lists, on the UI thread.
class OutputListener {
public:
    virtual ~OutputListener();
    virtual void listed(const QList<OutputEntry> &entries) = 0;
    virtual void failed(const QString &error) = 0;
};

// Where the device lists come from.
class AudioDeviceBackend {
public:
    virtual ~AudioDeviceBackend();
    // Completes when the registry may begin its load (at once by default; the program's backend
    // waits for the window's first frame, so that the load adds nothing to the start).
    virtual QCoro::Task<> started();
    // The microphones now; throws when the sound server cannot be asked.
    virtual QCoro::Task<QList<InputDevice>> listInputs() = 0;
    // Every speaker list from now on, on the UI thread, until the subscription goes.
    virtual std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener> listener) = 0;
};

// The backend the state builds the registry over: by default one that lists nothing; the program
// puts the real one in place before the state is made (an empty factory restores the default).
std::unique_ptr<AudioDeviceBackend> makeAudioDeviceBackend();
void setAudioDeviceBackendFactory(std::function<std::unique_ptr<AudioDeviceBackend>()> factory);

// Whether a source records what is spoken: monitor and loopback sources record what is played.
bool isCaptureSource(const QString &id, const QString &label);
// The entries that name a real speaker of the sound server, in order (the player's "auto" is not one).
QList<OutputEntry> usableOutputs(const QList<OutputEntry> &entries);
// The short form of a device label shown on the device chip.
QString shortDeviceLabel(const QString &label);
// The kind of a microphone told by its sound-server source name.
InputKind inputKindOfSource(const QString &sourceName);

class AudioDevices : public QObject, public MicInputs {
    Q_OBJECT
public:
    static constexpr const char *kInputKey = "zazazid.audio_in";
    static constexpr const char *kOutputKey = "zazazid.audio_out";
    static constexpr qint64 kPollMs = 3000;
    static constexpr qint64 kOutputsWaitMs = 1000;
    static constexpr qint64 kFlakyWindowMs = 30'000;

    // The store may be none (nothing is read or kept).
    AudioDevices(std::unique_ptr<AudioDeviceBackend> backend, LocalStore *store, QObject *parent = nullptr);
    ~AudioDevices() override;

    // The process-wide registry for players that are not handed one (none when no state exists).
    static AudioDevices *current();
    static void setCurrent(AudioDevices *devices);

    bool supported() const { return _supported; }
    bool disposed() const { return _disposed; }

    // Reads the saved choices and, when a microphone is saved, lists the microphones once.
    QCoro::Task<> load();
    // Follows device changes while at least one watcher runs; the returned function stops it (once).
    std::function<void()> watch() override;
    // Lists the microphones now; a listing in flight is shared.
    QCoro::Task<> refreshInputs();
    // The sink follows outputForPlay until the returned function detaches it.
    std::function<void()> attachOutput(AudioOutputSink *sink);
    // Waits at most a second for the first speaker list when a speaker is saved; never fails.
    QCoro::Task<> outputsKnown();
    // A player cannot use the chosen speaker.
    void outputFailed();
    // The chosen microphone could not be opened.
    void inputLost(const QString &id) override;
    // Saves a choice (none: the system default). Answers why the store did not keep it ("" when it did).
    QCoro::Task<QString> chooseInput(std::optional<InputDevice> device);
    QCoro::Task<QString> chooseOutput(std::optional<OutputEntry> entry);

    std::optional<InputDevice> inputForOpen() const override;
    std::optional<QString> outputForPlay() const;
    bool inputMissing() const;
    bool outputMissing() const;
    QList<InputDevice> inputs() const { return _inputs; }
    QList<OutputEntry> outputs() const { return _outputs; }
    std::optional<SavedDevice> savedInput() const { return _savedInput; }
    std::optional<SavedDevice> savedOutput() const { return _savedOutput; }
    const std::optional<DeviceNotice> &lastNotice() const { return _lastNotice; }
    const Losses &inputLosses() const { return _inputLosses; }
    const Losses &outputLosses() const { return _outputLosses; }
    int watchers() const { return _watchers; }
    bool watchTimerRunning() const;
    int attachedSinks() const { return int(_sinks.size()); }

    void dispose();

signals:
    void changed();
    // The notice stream (home-screen toasts).
    void noticed(const DeviceNotice &notice);
    // lastNotice took a new value.
    void lastNoticeChanged();

private:
    QCoro::Task<> _refresh();
    QCoro::Task<QString> _save(DeviceKind kind);
    QCoro::Task<> _outputsKnown();
    void _syncOutputs();
    void _receiveOutputs(const QList<OutputEntry> &list);
    void _applyOutputs();
    void _applySink(const std::shared_ptr<AttachedSink> &attached);
    void _runSink(std::shared_ptr<AttachedSink> attached, std::optional<QString> name, int epoch);
    void _notice(DeviceKind kind, bool reused);
    void _openOutputWaiters();
    void _notify();

    std::unique_ptr<AudioDeviceBackend> _backend;
    LocalStore *_store;
    bool _supported = true;
    bool _disposed = false;
    QList<InputDevice> _inputs;
    QList<OutputEntry> _outputs;
    std::optional<SavedDevice> _savedInput;
    std::optional<SavedDevice> _savedOutput;
    Losses _inputLosses;
    Losses _outputLosses;
    std::vector<std::shared_ptr<AttachedSink>> _sinks;
    int _watchers = 0;
    quint64 _watchTimer = 0;
    Clock *_watchClock = nullptr; // the clock the timer runs on, and its serial
    quint64 _watchClockSerial = 0;
    std::unique_ptr<OutputSubscription> _subscription;
    bool _outputsSeen = false;
    std::vector<std::shared_ptr<ChainGate>> _outputWaiters;
    int _outputEpoch = 0;
    int _applyEpoch = 0;
    int _inputChoiceEpoch = 0;
    int _outputChoiceEpoch = 0;
    std::shared_ptr<ChainGate> _inputRefresh;
    SerialChain _saveChain;
    bool _listErrorLogged = false;
    std::optional<DeviceNotice> _lastNotice;
};

// The count of the speaker's users.
class AppAudioOutput : public QObject {
    Q_OBJECT
public:
    using Release = std::function<void()>;

    explicit AppAudioOutput(QObject *parent = nullptr);
    ~AppAudioOutput() override;

    // One more use; the returned function ends it (once).
    Release begin();
    int activeUsers() const { return _activeUsers; }
    void dispose();

signals:
    // The first use began or the last one ended.
    void changed();

private:
    int _activeUsers = 0;
    bool _disposed = false;
};

} // namespace doz
