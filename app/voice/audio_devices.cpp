/*
 * Keeps the user's saved microphone and speaker, matches them against the devices the backend
 * lists, and decides whether to use them or fall back to the system default. Microphones are
 * polled while someone watches; speakers arrive through a subscription held while there is a
 * watcher or an attached sink. Both kinds go through Losses, which tells a passing loss from a
 * flaky device, and a change of speaker is pushed to the attached sinks. Coroutines can outlive
 * the registry, so they recheck it after waiting, and epoch counters discard results that a newer
 * choice, subscription or application has overtaken.
 */
#include "voice/audio_devices.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "keyring/local_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Linux speakers of the sound server as the media player names them ("pulse/<sink>"); PipeWire's
// server answers under the same name.
const QLatin1String kSpeakerPrefix("pulse/");

// A function-local static returned by reference, so the setter and makeAudioDeviceBackend() share
// one slot that exists at first use, whatever the order of static initialisation.
std::function<std::unique_ptr<AudioDeviceBackend>()> &backendFactory()
{
    static std::function<std::unique_ptr<AudioDeviceBackend>()> factory;
    return factory;
}

// A plain pointer that owns nothing; the destructor of the registry it names clears it.
AudioDevices *&currentDevices()
{
    static AudioDevices *devices = nullptr;
    return devices;
}

// Lists nothing: no microphone, and a speaker stream that never speaks.
class SilentBackend final : public AudioDeviceBackend {
public:
    QCoro::Task<QList<InputDevice>> listInputs() override { co_return QList<InputDevice>{}; }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        // The listener is dropped, so no list ever comes and a wait in outputsKnown() ends by its
        // timer.
        return std::make_unique<OutputSubscription>();
    }
};

// Hands the lists of one subscription to the registry while it still wants them.
class RegistryOutputs final : public OutputListener {
public:
    RegistryOutputs(std::function<bool()> accepted, std::function<void(const QList<OutputEntry> &)> receive)
        : _accepted(std::move(accepted)), _receive(std::move(receive))
    {
    }
    void listed(const QList<OutputEntry> &entries) override
    {
        // Asked before every delivery, because the receive callback made in _syncOutputs() uses
        // the registry pointer without a check of its own.
        if (_accepted())
            _receive(entries);
    }
    // A failing stream counts as a list without speakers.
    void failed(const QString &) override
    {
        if (_accepted())
            _receive({});
    }

private:
    std::function<bool()> _accepted;
    std::function<void(const QList<OutputEntry> &)> _receive;
};

// A JSON string literal of the text.
QString jsonText(const QString &text)
{
    // The text is wrapped in an array so that Qt does the escaping, then the two brackets are cut
    // off: ["a\"b"] leaves "a\"b" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The compact stored form, members in a fixed order (a JSON object would sort them).
QString encodeSaved(const std::optional<SavedDevice> &saved, const char *member)
{
    if (!saved)
        return {};
    // All three values go into one arg() call, which substitutes in a single pass; with chained
    // calls a device label containing "%3" would itself be filled in.
    return QStringLiteral("{\"%1\":%2,\"label\":%3}")
        .arg(QLatin1String(member), jsonText(saved->id), jsonText(saved->label));
}

std::optional<SavedDevice> decodeSaved(const std::optional<QString> &text, const char *member)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.value_or(QString()).toUtf8(), &error);
    // Absent, empty or damaged text ends here and counts as no choice, which is also how
    // encodeSaved() stores one. Further down an empty id is refused, while an empty label is
    // accepted.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(QLatin1String(member));
    const QJsonValue label = object.value(QLatin1String("label"));
    if (!id.isString() || id.toString().isEmpty() || !label.isString())
        return std::nullopt;
    return SavedDevice{id.toString(), label.toString()};
}

bool captureSource(const InputDevice &device)
{
    return isCaptureSource(device.id, device.label);
}

qint64 wallMs()
{
    return Clock::current().nowMs();
}

} // namespace

// ------------------------------------------------------------------------------- pieces

void Losses::lose(qint64 nowMs)
{
    // Marks the device lost now and counts losses inside the sliding window; the third makes it
    // flaky. Time alone does not clear flaky: only reset(), called on a new choice, does.
    lost = true;
    // A loss exactly at the window's edge still counts.
    while (!times.isEmpty() && times.first() < nowMs - AudioDevices::kFlakyWindowMs)
        times.removeFirst();
    times.append(nowMs);
    if (times.size() >= 3)
        flaky = true;
}

void Losses::reset()
{
    lost = false;
    flaky = false;
    times.clear();
}

AudioOutputSink::~AudioOutputSink() = default;
MicInputs::~MicInputs() = default;
OutputListener::~OutputListener() = default;
OutputSubscription::~OutputSubscription() = default;
AudioDeviceBackend::~AudioDeviceBackend() = default;

// The default for a backend with nothing to prepare; load() waits for it before it reads the
// store.
QCoro::Task<> AudioDeviceBackend::started()
{
    co_return;
}

std::unique_ptr<AudioDeviceBackend> makeAudioDeviceBackend()
{
    // An empty std::function tests false, so without a factory the registry gets the backend that
    // lists nothing.
    if (const auto &factory = backendFactory())
        return factory();
    return std::make_unique<SilentBackend>();
}

void setAudioDeviceBackendFactory(std::function<std::unique_ptr<AudioDeviceBackend>()> factory)
{
    backendFactory() = std::move(factory);
}

// Filters out sources that record what the machine plays. The id is searched anywhere for
// ".monitor", but a label only counts when it begins with "monitor of ", so a microphone with
// "monitor" elsewhere in its name is kept.
bool isCaptureSource(const QString &id, const QString &label)
{
    const QString i = id.toLower();
    const QString l = label.toLower();
    return !i.contains(QLatin1String(".monitor")) && !i.contains(QLatin1String("loopback"))
           && !l.contains(QLatin1String("loopback")) && !l.startsWith(QLatin1String("monitor of "))
           && !l.contains(QLatin1String("stereo mix"));
}

QList<OutputEntry> usableOutputs(const QList<OutputEntry> &entries)
{
    QList<OutputEntry> kept;
    for (const OutputEntry &entry : entries)
        if (entry.name.startsWith(kSpeakerPrefix))
            kept.append(entry);
    return kept;
}

// Prefers the text of the first innermost parentheses and shortens it to its last word when longer
// than 12 characters. "Microphone (USB Audio Device)" gives "USB Audio Device", 16 characters, so
// the result is "Device"; "Built-in Mic" has exactly 12 and stays whole.
QString shortDeviceLabel(const QString &label)
{
    static const QRegularExpression inParentheses(QStringLiteral("\\(([^()]*)\\)"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QRegularExpressionMatch match = inParentheses.match(label);
    const QString text = (match.hasMatch() ? match.captured(1) : label).trimmed();
    if (text.size() <= 12)
        return text;
    const QStringList words = text.split(space, Qt::SkipEmptyParts);
    return words.isEmpty() ? text : words.last();
}

// Judged from the sound server's source name: "alsa_input.pci-0000_00_1f.3.analog-stereo" contains
// ".pci-" and is built in. A Bluetooth source counts as SCO unless its name mentions A2DP.
InputKind inputKindOfSource(const QString &sourceName)
{
    const QString name = sourceName.toLower();
    if (name.startsWith(QLatin1String("bluez_")))
        return name.contains(QLatin1String("a2dp")) ? InputKind::bluetoothA2dp : InputKind::bluetoothSco;
    if (name.contains(QLatin1String(".usb-")))
        return InputKind::usb;
    if (name.contains(QLatin1String(".pci-")))
        return InputKind::builtIn;
    return InputKind::unknown;
}

// ------------------------------------------------------------------------------- registry

AudioDevices::AudioDevices(std::unique_ptr<AudioDeviceBackend> backend, LocalStore *store, QObject *parent)
    : QObject(parent), _backend(std::move(backend)), _store(store)
{
}

AudioDevices::~AudioDevices()
{
    dispose();
    // Another registry may have been made current meanwhile, and that one must stay.
    if (currentDevices() == this)
        currentDevices() = nullptr;
}

AudioDevices *AudioDevices::current()
{
    return currentDevices();
}

void AudioDevices::setCurrent(AudioDevices *devices)
{
    currentDevices() = devices;
}

// The single place that decides whether the saved microphone is used: it must be in the latest
// list and neither lost nor flaky. An empty result means the system default, and the code that
// detects losses compares this answer before and after a change.
std::optional<InputDevice> AudioDevices::inputForOpen() const
{
    if (!_supported || !_savedInput || _inputLosses.lost || _inputLosses.flaky)
        return std::nullopt;
    for (const InputDevice &device : _inputs)
        if (device.id == _savedInput->id)
            return device;
    return std::nullopt;
}

std::optional<QString> AudioDevices::outputForPlay() const
{
    if (!_supported || !_savedOutput || _outputLosses.lost || _outputLosses.flaky)
        return std::nullopt;
    for (const OutputEntry &entry : _outputs)
        if (entry.name == _savedOutput->id)
            return entry.name;
    return std::nullopt;
}

// True also before the first listing and while a listed device is held back as lost or flaky, not
// just when it is unplugged.
bool AudioDevices::inputMissing() const
{
    return _supported && _savedInput && !inputForOpen();
}

bool AudioDevices::outputMissing() const
{
    return _supported && _savedOutput && !outputForPlay();
}

bool AudioDevices::watchTimerRunning() const
{
    // The serial is checked together with the pointer, so a timer id is never taken to a clock
    // other than the one that issued it.
    return _watchTimer && Clock::alive(_watchClock, _watchClockSerial) && _watchClock->isActive(_watchTimer);
}

void AudioDevices::_notify()
{
    if (!_disposed)
        emit changed();
}

// Restores the saved choices after the backend has started. It may overlap with choices, lists and
// even destruction, hence the epochs taken before the first wait and the check of self after each
// one.
QCoro::Task<> AudioDevices::load()
{
    if (!_supported || _disposed)
        co_return;
    const int inputEpoch = _inputChoiceEpoch;
    const int outputEpoch = _outputChoiceEpoch;
    QPointer<AudioDevices> self(this);
    co_await _backend->started();
    if (!self || self->_disposed)
        co_return;
    std::optional<QString> inputText;
    std::optional<QString> outputText;
    if (LocalStore *store = _store) {
        inputText = co_await store->read(QString::fromLatin1(kInputKey));
        if (!self || self->_disposed)
            co_return;
        outputText = co_await store->read(QString::fromLatin1(kOutputKey));
    }
    if (!self || self->_disposed)
        co_return;
    // Taken before the saved speaker changes, so that sinks attached before the load are switched
    // only if the answer really differs.
    const std::optional<QString> previous = outputForPlay();
    // A choice made while the store was read is never overwritten.
    if (inputEpoch == _inputChoiceEpoch)
        _savedInput = decodeSaved(inputText, "id");
    if (outputEpoch == _outputChoiceEpoch) {
        _savedOutput = decodeSaved(outputText, "name");
        if (_savedOutput) {
            for (const OutputEntry &entry : _outputs) {
                // The speaker was renamed since it was saved; the id still matches, so only the
                // label is refreshed and stored again.
                if (entry.name == _savedOutput->id && entry.description != _savedOutput->label) {
                    _savedOutput = SavedDevice{entry.name, entry.description};
                    detach(_save(DeviceKind::output), "audio devices: save");
                    break;
                }
            }
        }
    }
    if (outputForPlay() != previous)
        _applyOutputs();
    // The microphones are listed now only when one is saved, so that inputForOpen can answer: the
    // listing maps the sound server's client library, which a start without a choice never needs
    // (the screens that show the list ask for a listing themselves).
    if (_savedInput)
        co_await refreshInputs();
    if (self)
        self->_notify();
}

// Returns the store's problem text, or an empty string when there is no store. Key and value are
// fixed before the first wait and the object is not touched afterwards, so a save still queued
// when the registry goes away writes the choice it was called for.
QCoro::Task<QString> AudioDevices::_save(DeviceKind kind)
{
    const bool input = kind == DeviceKind::input;
    const QString key = QString::fromLatin1(input ? kInputKey : kOutputKey);
    const QString value = input ? encodeSaved(_savedInput, "id") : encodeSaved(_savedOutput, "name");
    LocalStore *store = _store;
    // Writes go one after another in the order of the choices, so the stored value is the last one.
    SerialChain::Turn turn = _saveChain.take();
    auto previous = turn.wait();
    co_await previous;
    if (!store)
        co_return QString();
    QString problem;
    try {
        problem = co_await store->writeChecked(key, value);
    } catch (const std::exception &e) {
        problem = QString::fromUtf8(e.what());
    }
    co_return problem;
}

// Joins a listing already under way instead of starting a second one, so the poll timer and a
// screen asking at the same moment cost one backend call.
QCoro::Task<> AudioDevices::refreshInputs()
{
    if (!_supported || _disposed)
        co_return;
    if (std::shared_ptr<ChainGate> running = _inputRefresh) {
        co_await ChainGate::Awaiter{running};
        co_return;
    }
    auto gate = std::make_shared<ChainGate>();
    _inputRefresh = gate;
    QPointer<AudioDevices> self(this);
    co_await _refresh();
    // Cleared before the gate opens, so a caller resumed by it that asks again starts a new
    // listing rather than waiting on a finished one. The gate is opened even when the registry is
    // gone, or the joined callers would wait forever.
    if (self && self->_inputRefresh == gate)
        self->_inputRefresh.reset();
    gate->open();
}

QCoro::Task<> AudioDevices::_refresh()
{
    QPointer<AudioDevices> self(this);
    QList<InputDevice> listed;
    QString failure;
    bool failed = false;
    try {
        listed = co_await _backend->listInputs();
    } catch (const std::exception &e) {
        failed = true;
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failed = true;
        failure = QStringLiteral("unknown failure");
    }
    if (!self || self->_disposed)
        co_return;
    if (failed) {
        // Logged once until a listing succeeds again; the lists stay as they were.
        if (!_listErrorLogged) {
            _listErrorLogged = true;
            debugPrint(QStringLiteral("audio devices: list inputs: ") + failure);
        }
        co_return;
    }
    _listErrorLogged = false;
    // Must be read before _inputs is replaced, since it asks whether the saved microphone was
    // usable according to the old list.
    const bool hadMicrophone = inputForOpen().has_value();
    _inputs.clear();
    for (const InputDevice &device : listed)
        if (captureSource(device))
            _inputs.append(device);
    std::optional<InputDevice> match;
    if (_savedInput) {
        for (const InputDevice &device : _inputs) {
            if (device.id == _savedInput->id) {
                match = device;
                break;
            }
        }
    }
    // A usable microphone that vanished is a loss with a notice. One that returns is taken back
    // with a notice unless flaky, in which case it stays lost until a new choice. One that was not
    // usable before, as in the first listing after a start, is marked lost silently.
    if (hadMicrophone && !match) {
        _inputLosses.lose(wallMs());
        _notice(DeviceKind::input, false);
    } else if (match && _inputLosses.lost && !_inputLosses.flaky) {
        _inputLosses.lost = false;
        _notice(DeviceKind::input, true);
    } else if (!match && _savedInput) {
        _inputLosses.lost = true;
    }
    if (match && match->label != _savedInput->label) {
        _savedInput = SavedDevice{match->id, match->label};
        co_await _save(DeviceKind::input);
        if (!self)
            co_return;
    }
    _notify();
}

// Keeps the lists fresh until the returned function is called. Watchers are counted: the first
// starts the polling timer and the last stops it, while the speaker subscription also depends on
// attached sinks.
std::function<void()> AudioDevices::watch()
{
    if (!_supported || _disposed)
        return [] {};
    if (_watchers++ == 0) {
        // One timer serves every watcher; there is no listing at once (callers ask refreshInputs).
        _watchClock = &Clock::current();
        _watchClockSerial = _watchClock->serial();
        QPointer<AudioDevices> self(this);
        _watchTimer = _watchClock->repeating(kPollMs, this, [self] {
            if (self)
                detach(self->refreshInputs(), "audio devices: refresh");
        });
    }
    _syncOutputs();
    // Shared by all copies of the returned function, so calling it twice or through a copy lowers
    // the count once.
    auto used = std::make_shared<bool>(false);
    return [self = QPointer<AudioDevices>(this), used] {
        if (*used || !self || self->_disposed)
            return;
        *used = true;
        if (--self->_watchers == 0) {
            if (Clock::alive(self->_watchClock, self->_watchClockSerial))
                self->_watchClock->cancel(self->_watchTimer);
            self->_watchTimer = 0;
        }
        self->_syncOutputs();
    };
}

// Brings the subscription in line with the need for it; called after every change of watchers or
// sinks. Calling it with nothing to change has no effect.
void AudioDevices::_syncOutputs()
{
    const bool wanted = !_disposed && (_watchers > 0 || !_sinks.empty());
    if (wanted && !_subscription) {
        // Raised before the backend is asked, so a list delivered during that very call already
        // carries the valid epoch. Lists of an earlier subscription fail the comparison.
        const int epoch = ++_outputEpoch;
        _outputsSeen = false;
        QPointer<AudioDevices> self(this);
        auto accepted = [self, epoch] { return self && !self->_disposed && self->_outputEpoch == epoch; };
        _subscription = _backend->outputs(std::make_shared<RegistryOutputs>(
            accepted, [self](const QList<OutputEntry> &list) { self->_receiveOutputs(list); }));
    } else if (!wanted && _subscription) {
        // Invalidates the listener first, so nothing that arrives while the subscription is torn
        // down is accepted.
        ++_outputEpoch;
        _subscription.reset();
    }
}

// Takes a new speaker list, updates the loss state and moves the sinks if the answer changed. The
// old answer is read first because the list and the loss flags both feed outputForPlay().
void AudioDevices::_receiveOutputs(const QList<OutputEntry> &list)
{
    const std::optional<QString> previous = outputForPlay();
    _outputs = usableOutputs(list);
    std::optional<OutputEntry> match;
    if (_savedOutput) {
        for (const OutputEntry &entry : _outputs) {
            if (entry.name == _savedOutput->id) {
                match = entry;
                break;
            }
        }
    }
    if (_outputsSeen) {
        if (previous && !match) {
            _outputLosses.lose(wallMs());
            _notice(DeviceKind::output, false);
        } else if (match && _outputLosses.lost && !_outputLosses.flaky) {
            _outputLosses.lost = false;
            _notice(DeviceKind::output, true);
        }
    } else {
        // The first list of a subscription tells where things stand, without a notice.
        _outputLosses.lost = _savedOutput && !match;
    }
    _outputsSeen = true;
    if (match && match->description != _savedOutput->label) {
        _savedOutput = SavedDevice{match->name, match->description};
        detach(_save(DeviceKind::output), "audio devices: save");
    }
    if (outputForPlay() != previous)
        _applyOutputs();
    // Opened only after _outputsSeen and the choice are up to date, since a resumed waiter looks
    // at both.
    _openOutputWaiters();
    _notify();
}

void AudioDevices::_openOutputWaiters()
{
    // The list is emptied before the gates open, so a waiter that resumes and registers again
    // cannot change the container being walked.
    auto waiters = std::exchange(_outputWaiters, {});
    for (const auto &gate : waiters)
        gate->open();
}

// For players that want to know the speaker before they start. It returns at once when no speaker
// is saved or the current subscription has delivered a list.
QCoro::Task<> AudioDevices::outputsKnown()
{
    if (!_supported || _disposed || !_savedOutput || _outputsSeen)
        co_return;
    co_await _outputsKnown();
}

QCoro::Task<> AudioDevices::_outputsKnown()
{
    const int epoch = _outputEpoch;
    auto gate = std::make_shared<ChainGate>();
    _outputWaiters.push_back(gate);
    Clock *clock = &Clock::current();
    const quint64 serial = clock->serial();
    // The timer opens the same gate as an arriving list or dispose(), so the wait is bounded even
    // without a subscription. Which of them opened it is worked out afterwards from the state.
    const TimerId timer = clock->singleShot(kOutputsWaitMs, this, [gate] { gate->open(); });
    QPointer<AudioDevices> self(this);
    co_await ChainGate::Awaiter{gate};
    if (Clock::alive(clock, serial))
        clock->cancel(timer);
    // A changed epoch means the subscription was replaced or ended during the wait, so the timeout
    // says nothing about the present one.
    if (!self || self->_disposed || self->_outputEpoch != epoch || self->_outputsSeen)
        co_return;
    // No list in time: the saved speaker is not used, and players go to the system default.
    const std::optional<QString> previous = outputForPlay();
    // What is left here is the list of an earlier subscription, which may name a speaker that is
    // gone.
    _outputs.clear();
    if (outputForPlay() != previous)
        _applyOutputs();
    _notify();
}

void AudioDevices::_applyOutputs()
{
    // The new number outdates failures still on their way from earlier applications.
    const int epoch = ++_applyEpoch;
    const std::optional<QString> name = outputForPlay();
    // A copy, so a sink attached or detached while the steps run cannot disturb the loop.
    const auto snapshot = _sinks;
    for (const auto &attached : snapshot)
        _runSink(attached, name, epoch);
}

void AudioDevices::_applySink(const std::shared_ptr<AttachedSink> &attached)
{
    // Uses the current number without raising it: a newly attached sink joins the application in
    // force, and failures of the other sinks stay valid.
    _runSink(attached, outputForPlay(), _applyEpoch);
}

namespace {

// Runs one setOutput() after the earlier ones of the same sink have finished, so two quick changes
// reach it in order and the last one wins. It owns its arguments and does not need the registry.
QCoro::Task<> sinkStep(std::shared_ptr<AttachedSink> attached, std::optional<QString> name,
                       std::function<void()> failed)
{
    SerialChain::Turn turn = attached->pending.take();
    auto previous = turn.wait();
    co_await previous;
    // Detaching may happen while the step waits its turn; the sink pointer is not owned and must
    // not be used after that.
    if (!attached->active)
        co_return;
    bool set = false;
    try {
        set = co_await attached->sink->setOutput(name);
    } catch (const std::exception &) {
        set = false;
    }
    // An exception and a plain refusal count alike, but not for a sink that was detached during
    // the call.
    if (!set && attached->active)
        failed();
}

} // namespace

void AudioDevices::_runSink(std::shared_ptr<AttachedSink> attached, std::optional<QString> name, int epoch)
{
    // A failure to select the system default never counts, nor one of an outdated application.
    // Judged on a later turn of the event loop, after the application under way reached every sink.
    auto failed = [self = QPointer<AudioDevices>(this), name, epoch] {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self,
            [self, name, epoch] {
                // One loss is counted however many sinks refuse. If two fail under application 5,
                // the first calls outputFailed(), which applies the default as 6, and the second
                // no longer matches.
                if (self && !self->_disposed && name && self->_applyEpoch == epoch && self->outputForPlay() == name)
                    self->outputFailed();
            },
            Qt::QueuedConnection);
    };
    detach(sinkStep(std::move(attached), std::move(name), std::move(failed)), "audio devices: output");
}

// The sink is not owned, so the returned function has to be called before the sink is destroyed.
// The present speaker is applied at once, and the first sink also starts the subscription.
std::function<void()> AudioDevices::attachOutput(AudioOutputSink *sink)
{
    if (!_supported || _disposed || !sink)
        return [] {};
    auto attached = std::make_shared<AttachedSink>();
    attached->sink = sink;
    _sinks.push_back(attached);
    _applySink(attached);
    _syncOutputs();
    return [self = QPointer<AudioDevices>(this), weak = std::weak_ptr<AttachedSink>(attached)] {
        const std::shared_ptr<AttachedSink> held = weak.lock();
        if (!held)
            return;
        // Done even when the registry is gone, because a queued step holds its own reference and
        // looks only at this flag.
        held->active = false;
        if (!self)
            return;
        auto &sinks = self->_sinks;
        const auto at = std::find(sinks.begin(), sinks.end(), held);
        if (at == sinks.end())
            return;
        sinks.erase(at);
        if (!self->_disposed)
            self->_syncOutputs();
    };
}

// Once the loss is recorded outputForPlay() is empty, so the application that follows sends every
// sink to the system default. With the default already in use there is nothing to fall back from
// and the call is ignored.
void AudioDevices::outputFailed()
{
    if (!_supported || _disposed || !outputForPlay())
        return;
    _outputLosses.lose(wallMs());
    _applyOutputs();
    _notice(DeviceKind::output, false);
    _notify();
}

void AudioDevices::inputLost(const QString &id)
{
    if (!_supported || _disposed)
        return;
    const std::optional<InputDevice> open = inputForOpen();
    // A late report about a microphone that has since been replaced or already counted as lost
    // must not count against the present one.
    if (!open || open->id != id)
        return;
    _inputLosses.lose(wallMs());
    _notice(DeviceKind::input, false);
    _notify();
}

// Uses the new microphone at once and returns when it is stored, with the store's problem text if
// there is one. No device means the system default; a source that is not a microphone is ignored
// and leaves the old choice in place.
QCoro::Task<QString> AudioDevices::chooseInput(std::optional<InputDevice> device)
{
    if (!_supported || _disposed)
        co_return QString();
    if (device && !captureSource(*device))
        co_return QString();
    // Tells a load() still reading the store that its value is outdated.
    ++_inputChoiceEpoch;
    _savedInput = device ? std::optional<SavedDevice>(SavedDevice{device->id, device->label}) : std::nullopt;
    _inputLosses.reset();
    _notify();
    co_return co_await _save(DeviceKind::input);
}

QCoro::Task<QString> AudioDevices::chooseOutput(std::optional<OutputEntry> entry)
{
    if (!_supported || _disposed)
        co_return QString();
    if (entry && usableOutputs({*entry}).isEmpty())
        co_return QString();
    ++_outputChoiceEpoch;
    _savedOutput = entry ? std::optional<SavedDevice>(SavedDevice{entry->name, entry->description}) : std::nullopt;
    // A new choice clears the history, so picking a flaky speaker again gives it another chance.
    // This has to come before the application, which would otherwise still see it as lost.
    _outputLosses.reset();
    _applyOutputs();
    _notify();
    co_return co_await _save(DeviceKind::output);
}

// Takes the label from the saved choice, so callers update that choice and its loss state as
// needed but never clear it first. The notice is stored before the signals, so a receiver of
// either can read it.
void AudioDevices::_notice(DeviceKind kind, bool reused)
{
    const std::optional<SavedDevice> &saved = kind == DeviceKind::input ? _savedInput : _savedOutput;
    if (!saved || _disposed)
        return;
    DeviceNotice notice{reused ? DeviceNotice::Reused : DeviceNotice::FellBack, kind, saved->label,
                        Clock::current().now()};
    _lastNotice = notice;
    emit lastNoticeChanged();
    emit noticed(notice);
}

// Ends all activity and may be called more than once. The flag is set first, so whatever runs
// during the steps below finds the registry closed. Sinks are let go on the speaker they have,
// without a switch to the default.
void AudioDevices::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_watchTimer && Clock::alive(_watchClock, _watchClockSerial))
        _watchClock->cancel(_watchTimer);
    _watchTimer = 0;
    ++_outputEpoch;
    _subscription.reset();
    for (const auto &attached : _sinks)
        attached->active = false;
    _sinks.clear();
    // Waiters resume, find the registry disposed and end.
    _openOutputWaiters();
    disconnect();
}

// ------------------------------------------------------------------------------- output count

AppAudioOutput::AppAudioOutput(QObject *parent) : QObject(parent) {}

AppAudioOutput::~AppAudioOutput() = default;

// Counts the app's users of audio output and signals only when the count leaves or returns to
// zero: with two overlapping users, changed() comes at the first begin and the last release.
AppAudioOutput::Release AppAudioOutput::begin()
{
    if (_disposed)
        return [] {};
    if (_activeUsers++ == 0)
        emit changed();
    auto used = std::make_shared<bool>(false);
    return [self = QPointer<AppAudioOutput>(this), used] {
        if (*used || !self)
            return;
        *used = true;
        // Tests the count before the decrement, so 1 means the last user has gone. After dispose()
        // the count still falls, but silently.
        if (self->_activeUsers-- == 1 && !self->_disposed)
            emit self->changed();
    };
}

void AppAudioOutput::dispose()
{
    _disposed = true;
    disconnect();
}

} // namespace doz
