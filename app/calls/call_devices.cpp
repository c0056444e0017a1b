/*
 * Picks the microphone and speaker for calls and keeps the WebRTC media on them. A resolve step
 * lists the media's devices and matches the user's choice, else the system default; opening the
 * microphone, reapplying and following device changes all start with it. They share a record of
 * the applied ids, so that following changes only what differs. Everything runs as coroutines that
 * can outlive the object, so each holds the shared alive flag and tests it after a wait before
 * touching members.
 */
#include "calls/call_devices.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "calls/webrtc_peer.h"
#include "engine/clock.h"
#include "voice/audio_devices.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <exception>
#include <stdexcept>

namespace doz {

MicStream::~MicStream() = default;
WebrtcMedia::~WebrtcMedia() = default;

namespace {

const QString kAudioInput = QStringLiteral("audioinput");
const QString kAudioOutput = QStringLiteral("audiooutput");

QString idOrDefault(const std::optional<QString> &id)
{
    return id ? *id : QStringLiteral("sound server default");
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

class ReapplyTimedOut : public std::runtime_error {
public:
    ReapplyTimedOut() : std::runtime_error("reapply timed out") {}
};

} // namespace

// State of one follow(), shared by its connection, its running step and the function that stops
// it. `again` records a change that came while a step was running.
struct CallDevices::Follow {
    QObject context;
    QMetaObject::Connection link;
    std::function<void()> stopWatch;
    bool stopped = false;
    bool running = false;
    bool again = false;
};

// An unsupported device service is stored as null, so one null test later covers both cases: no
// user choice is read and follow() does nothing.
CallDevices::CallDevices(AudioDevices *devices, std::shared_ptr<WebrtcMedia> media)
    : _devices(devices && devices->supported() ? devices : nullptr), _media(std::move(media))
{
    log = [](const QString &line) { debugPrint(QStringLiteral("zazazid: ") + line); };
    // The sound server's own default, as its device monitor last listed it.
    osDefaultAudioDevice = [this](bool input, WindowsAudioRole) -> std::optional<QString> {
        // Reads the list that _resolve stores just before it calls _pick. The role is ignored, and
        // a list without a marked default gives none.
        for (const MediaDevice &device : _listed)
            if (device.isDefault && device.kind == (input ? kAudioInput : kAudioOutput))
                return device.deviceId;
        return std::nullopt;
    };
}

// Coroutines still waiting hold their own reference to this flag; once it is false they leave
// without using the object.
CallDevices::~CallDevices()
{
    *_alive = false;
}

// Gives the microphone id and the speaker id to use, in that order. None means nothing to select,
// so the sound server's default stays; a failed listing gives none for both instead of an error.
QCoro::Task<DeviceResolution> CallDevices::_resolve()
{
    const std::shared_ptr<bool> alive = _alive;
    QList<MediaDevice> devices;
    try {
        auto listing = _media->enumerateDevices();
        devices = co_await listing;
    } catch (...) {
        if (*alive)
            log(QStringLiteral("calls: audio devices not listed (%1) — sound server default")
                    .arg(errorText(std::current_exception())));
        co_return DeviceResolution{};
    }
    if (!*alive)
        co_return DeviceResolution{};
    _listed = devices;
    bool any = false;
    for (const MediaDevice &device : devices)
        any = any || device.kind == kAudioInput || device.kind == kAudioOutput;
    if (!any) {
        log(QStringLiteral("calls: audio devices not listed yet (ADM not initialised) — set after the "
                           "PeerConnection is made"));
        co_return DeviceResolution{};
    }
    std::optional<QString> micId;
    QString micLabel;
    if (_devices)
        if (const std::optional<InputDevice> input = _devices->inputForOpen()) {
            micId = input->id;
            micLabel = input->label;
        }
    const std::optional<QString> mic = _pick(devices, kAudioInput, micId, micLabel, QStringLiteral("microphone"));
    std::optional<QString> speakerId;
    QString speakerLabel;
    if (_devices)
        if (const std::optional<QString> name = _devices->outputForPlay()) {
            // The part up to the first slash is cut off, because the list is matched by the bare
            // id: "pulse/sink1" gives "sink1", and a name without a slash is used whole.
            const qsizetype slash = name->indexOf(QLatin1Char('/'));
            speakerId = slash < 0 ? *name : name->mid(slash + 1);
            if (const std::optional<SavedDevice> saved = _devices->savedOutput())
                speakerLabel = saved->label;
        }
    const std::optional<QString> speaker = _pick(devices, kAudioOutput, speakerId, speakerLabel,
                                                 QStringLiteral("speaker"));
    co_return DeviceResolution{mic, speaker};
}

// Tries the chosen device first, then the system default, then, for microphones only, the first
// real capture source. None when nothing fits. An input that isCaptureSource refuses is never
// returned, even when the user chose it.
std::optional<QString> CallDevices::_pick(const QList<MediaDevice> &devices, const QString &kind,
                                          std::optional<QString> id, const QString &label, const QString &what)
{
    QList<MediaDevice> candidates;
    for (const MediaDevice &device : devices)
        if (device.kind == kind)
            candidates.append(device);
    const bool inputs = kind == kAudioInput;
    auto usable = [inputs](const MediaDevice &device) {
        return !inputs || isCaptureSource(device.deviceId, device.label);
    };
    if (id) {
        const MediaDevice *found = nullptr;
        for (const MediaDevice &device : candidates)
            if (device.deviceId == *id) {
                found = &device;
                break;
            }
        // The label is the second try, for a device that is listed under another id than the saved
        // one. Without a label this is skipped, so that an unnamed device cannot match by chance.
        if (!found && !label.isEmpty())
            for (const MediaDevice &device : candidates)
                if (device.label == label) {
                    found = &device;
                    break;
                }
        if (found && usable(*found))
            return found->deviceId;
        log(QStringLiteral("calls: chosen %1 is not in the sound server's list — system default").arg(what));
    }
    std::optional<QString> defaultId;
    try {
        defaultId = osDefaultAudioDevice(inputs, WindowsAudioRole::console);
    } catch (const std::exception &e) {
        log(QStringLiteral("calls: system default %1 unknown: %2").arg(what, QString::fromUtf8(e.what())));
    }
    const MediaDevice *chosen = nullptr;
    // With no known default the first device of the kind is taken; with one, only that very id
    // counts.
    for (const MediaDevice &device : candidates)
        if (!defaultId || device.deviceId == *defaultId) {
            chosen = &device;
            break;
        }
    if (!chosen) {
        log(QStringLiteral("calls: system default %1 not found — sound server default").arg(what));
        return std::nullopt;
    }
    // With a loopback default "mon" and a second input "mic1", this returns "mic1"; with "mon"
    // alone it returns none. Outputs always pass.
    if (!usable(*chosen)) {
        for (const MediaDevice &device : candidates)
            if (usable(device)) {
                log(QStringLiteral("calls: system default %1 is a loopback device — first microphone").arg(what));
                return device.deviceId;
            }
        log(QStringLiteral("calls: system default %1 is a loopback device — sound server default").arg(what));
        return std::nullopt;
    }
    return chosen->deviceId;
}

// Resolves the devices, opens the microphone, then selects the speaker if it differs from the
// applied one. A failure to open reaches the caller, and the applied ids then stay as they were; a
// speaker that cannot be selected is only logged.
QCoro::Task<std::shared_ptr<MicStream>> CallDevices::openMic()
{
    const std::shared_ptr<bool> alive = _alive;
    auto resolving = _resolve();
    const DeviceResolution resolved = co_await resolving;
    auto opening = _media->getUserMedia(resolved.first);
    std::shared_ptr<MicStream> stream = co_await opening;
    // The stream is already open, so the caller still gets it although the object is gone.
    if (!*alive)
        co_return stream;
    _appliedMic = resolved.first;
    if (resolved.second != _appliedSpeaker) {
        auto selecting = _selectOutput(resolved.second);
        co_await selecting;
    }
    if (*alive)
        log(QStringLiteral("calls: microphone %1, speaker %2")
                .arg(idOrDefault(resolved.first), idOrDefault(resolved.second)));
    co_return stream;
}

// Selects the speaker and records it as applied only after success. With none it returns at once
// and leaves the record alone. A generation is passed by _reapply, so that an overtaken run cannot
// overwrite the record.
QCoro::Task<> CallDevices::_selectOutput(std::optional<QString> id, std::optional<int> generation)
{
    if (!id)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    try {
        auto selecting = _media->selectOutput(*id);
        co_await selecting;
    } catch (const std::exception &e) {
        if (*alive)
            log(QStringLiteral("calls: speaker %1 not selected: %2").arg(*id, QString::fromUtf8(e.what())));
        co_return;
    }
    if (!*alive || (generation && *generation != _generation))
        co_return;
    // Logged only for a change from a known speaker; the first selection, or one after the record
    // was cleared, is silent here.
    if (_appliedSpeaker && *_appliedSpeaker != *id)
        log(QStringLiteral("calls: speaker now %1").arg(*id));
    _appliedSpeaker = id;
}

// Sets both devices again even if they are unchanged, and returns notes on those that resolved to
// none. A selection that fails is logged, not noted.
QCoro::Task<QStringList> CallDevices::_reapply(int generation)
{
    const std::shared_ptr<bool> alive = _alive;
    auto resolving = _resolve();
    const DeviceResolution resolved = co_await resolving;
    if (!*alive)
        co_return QStringList();
    // Cleared before the selections, so a device that fails to be set stays unrecorded and the
    // next follow step tries it again.
    if (generation == _generation) {
        _appliedMic.reset();
        _appliedSpeaker.reset();
    }
    QStringList notes;
    if (!resolved.first)
        notes << QStringLiteral("microphone not set");
    if (!resolved.second)
        notes << QStringLiteral("speaker not set");
    if (resolved.first) {
        try {
            auto selecting = _media->selectInput(*resolved.first);
            co_await selecting;
            if (*alive && generation == _generation)
                _appliedMic = resolved.first;
        } catch (const std::exception &e) {
            if (*alive)
                log(QStringLiteral("calls: microphone %1 not selected: %2")
                        .arg(*resolved.first, QString::fromUtf8(e.what())));
        }
    }
    if (*alive) {
        auto selecting = _selectOutput(resolved.second, generation);
        co_await selecting;
    }
    co_return notes;
}

// Makes a second instance with the same device service and log, over media that `make` builds from
// this one's. The system default lookup is not copied, since it must read the new instance's own
// list. Null when `make` gives no media.
std::unique_ptr<CallDevices>
CallDevices::over(const std::function<std::shared_ptr<WebrtcMedia>(std::shared_ptr<WebrtcMedia> listing)> &make) const
{
    std::shared_ptr<WebrtcMedia> media = make(_media);
    if (!media)
        return nullptr;
    auto devices = std::make_unique<CallDevices>(_devices, std::move(media));
    devices->log = log;
    return devices;
}

QCoro::Task<> CallDevices::reapply()
{
    // Each call takes a new number, which makes earlier runs stale: if run 1 is still waiting when
    // run 2 starts, run 1 may finish but no longer writes the applied ids.
    const int generation = ++_generation;
    QElapsedTimer stopwatch;
    stopwatch.start();
    // The steps and the bound race; whichever ends first settles the outcome.
    auto outcome = std::make_shared<SharedOutcome<QStringList>>();
    // Everything is passed as parameters, which the coroutine keeps in its own frame, so the steps
    // can go on after reapply() has returned on the time limit.
    auto run = [](CallDevices *self, int generation, std::shared_ptr<SharedOutcome<QStringList>> outcome,
                  std::shared_ptr<bool> alive) -> QCoro::Task<> {
        std::exception_ptr error;
        QStringList notes;
        try {
            auto steps = self->_reapply(generation);
            notes = co_await steps;
        } catch (...) {
            error = std::current_exception();
        }
        (void)alive;
        // After the time limit has settled the outcome, a late result or error is dropped here;
        // the outcome is settled once.
        if (outcome->done())
            co_return;
        if (error)
            outcome->fail(error);
        else
            outcome->succeed(notes);
    };
    detach(run(this, generation, outcome, _alive), "calls devices");
    const TimerId bound = Clock::current().singleShot(kReapplyMs, nullptr, [outcome] {
        if (!outcome->done())
            outcome->fail(std::make_exception_ptr(ReapplyTimedOut()));
    });
    const std::shared_ptr<bool> alive = _alive;
    try {
        const QStringList notes = co_await SharedOutcome<QStringList>::wait(outcome);
        Clock::current().cancel(bound);
        if (!*alive)
            co_return;
        QString line = QStringLiteral("calls: audio devices reapplied");
        if (!notes.isEmpty())
            line += QStringLiteral(" (%1)").arg(notes.join(QStringLiteral(", ")));
        log(line + QStringLiteral(" in %1 ms").arg(stopwatch.elapsed()));
    } catch (const ReapplyTimedOut &) {
        if (!*alive)
            co_return;
        // The late steps may still finish, so their number is made stale first. With the record
        // empty, the next follow step sees a difference from whatever it resolves and selects it
        // again.
        ++_generation;
        _appliedMic.reset();
        _appliedSpeaker.reset();
        log(QStringLiteral("calls: audio devices reapply over %1 ms (%2 ms) — set again at the next device poll")
                .arg(kReapplyMs)
                .arg(stopwatch.elapsed()));
    }
}

// Starts watching for device changes and returns the function that ends it; calling that twice
// does no harm. The connection holds the state, so the returned function must be called to release
// it.
std::function<void()> CallDevices::follow()
{
    if (!_devices)
        return [] {};
    auto state = std::make_shared<Follow>();
    state->stopWatch = _devices->watch();
    state->link = QObject::connect(_devices, &AudioDevices::changed, &state->context,
                                   [this, state, alive = std::weak_ptr<bool>(_alive)] {
                                       // The weak reference lets a change that arrives after the
                                       // object's end pass without a step.
                                       if (const std::shared_ptr<bool> live = alive.lock(); live && *live)
                                           detach(_followStep(state), "calls devices");
                                   });
    return [state] {
        if (state->stopped)
            return;
        state->stopped = true;
        QObject::disconnect(state->link);
        if (auto stop = std::exchange(state->stopWatch, {}))
            stop();
    };
}

// One step runs at a time. Changes during it only set `again`, so three changes in a row cost one
// more round, which resolves from a fresh list.
QCoro::Task<> CallDevices::_followStep(std::shared_ptr<Follow> follow)
{
    if (follow->running) {
        follow->again = true;
        co_return;
    }
    follow->running = true;
    // Clears the flag on every way out, an exception included; otherwise later changes would only
    // set `again` and never start a step.
    struct Running {
        Follow &follow;
        ~Running() { follow.running = false; }
    } running{*follow};
    const std::shared_ptr<bool> alive = _alive;
    do {
        follow->again = false;
        auto resolving = _resolve();
        const DeviceResolution resolved = co_await resolving;
        // Tested right after the wait, so that a follow stopped meanwhile selects nothing from
        // this list.
        if (!*alive || follow->stopped)
            break;
        // An unresolved microphone leaves the current one in place. After a failed selection the
        // record keeps its old value, so the next change tries again.
        if (resolved.first && resolved.first != _appliedMic) {
            try {
                auto selecting = _media->selectInput(*resolved.first);
                co_await selecting;
                if (!*alive)
                    break;
                _appliedMic = resolved.first;
                log(QStringLiteral("calls: microphone now %1").arg(*resolved.first));
            } catch (const std::exception &e) {
                if (!*alive)
                    break;
                log(QStringLiteral("calls: microphone %1 not selected: %2")
                        .arg(*resolved.first, QString::fromUtf8(e.what())));
            }
        }
        // If the speaker resolves to none while "a" is applied, _selectOutput returns at once and
        // "a" stays recorded.
        if (resolved.second != _appliedSpeaker) {
            auto selecting = _selectOutput(resolved.second);
            co_await selecting;
            if (!*alive)
                break;
        }
    } while (follow->again && !follow->stopped);
}

std::unique_ptr<CallDevices> makeCallDevices(AudioDevices *devices)
{
    return std::make_unique<CallDevices>(devices, makeWebrtcMedia());
}

} // namespace doz
