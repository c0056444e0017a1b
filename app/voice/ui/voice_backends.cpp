/*
 * Supplies the voice code with its microphone list, its speaker list and its sound players. A
 * microphone listing runs on a pool thread, where PulseListing connects to the sound server,
 * drives its main loop by hand and collects the sources. The speaker list comes from
 * MpvDeviceList, which turns property events of a media player handle into calls on its listener.
 * installVoiceBackends() registers the factories and creates the shared gate that FirstFrameWatch
 * opens after the first paint; a backend made to wait for the first frame holds its start and its
 * listings at that gate.
 */
#include "voice/ui/voice_backends.h"

#include "base/pool_job.h"
#include "media/ui/mpv_handle.h"
#include "voice/audio_engine.h"
#include "voice/sample_player.h"
#include "voice/ui/media_kit_audio.h"
#include "voice/ui/media_kit_sample_player.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <pulse/pulseaudio.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace doz {

namespace {

// ------------------------------------------------------------------------------- sound server

// Every function of the sound server's client library the listing calls.
#define DOZ_PULSE_FUNCTIONS(X)                                                                                         \
    X(pa_mainloop_new)                                                                                                 \
    X(pa_mainloop_free)                                                                                                \
    X(pa_mainloop_get_api)                                                                                             \
    X(pa_mainloop_prepare)                                                                                             \
    X(pa_mainloop_poll)                                                                                                \
    X(pa_mainloop_dispatch)                                                                                            \
    X(pa_context_new)                                                                                                  \
    X(pa_context_connect)                                                                                              \
    X(pa_context_disconnect)                                                                                           \
    X(pa_context_unref)                                                                                                \
    X(pa_context_get_state)                                                                                            \
    X(pa_context_errno)                                                                                                \
    X(pa_context_get_source_info_list)                                                                                 \
    X(pa_operation_get_state)                                                                                          \
    X(pa_operation_unref)                                                                                              \
    X(pa_strerror)

// A table of function pointers, one for each name in the list above. A new call into the client
// library needs its name added there; the member and its lookup then follow from the macro.
struct PulseLibrary {
// decltype takes the type from the library's header without using the function itself, so the
// program needs no link to the library.
#define DOZ_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    DOZ_PULSE_FUNCTIONS(DOZ_PULSE_MEMBER)
#undef DOZ_PULSE_MEMBER

    // Loaded on the first listing and kept for the life of the process; a failed load throws every
    // time (the library may be installed meanwhile).
    static const PulseLibrary &get()
    {
        // Listings run on worker threads, so two could arrive here together; the lock lets one
        // load while the other waits for the result.
        static std::mutex lock;
        static std::optional<PulseLibrary> held;
        std::lock_guard guard(lock);
        if (held)
            return *held;
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
        // keeps the library's symbols out of the lookups of libraries loaded afterwards.
        void *handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror() may return null, which std::string must not be built from.
            const char *why = dlerror();
            throw std::runtime_error(std::string("the sound server library could not be loaded: ")
                                     + (why ? why : "not found"));
        }
        PulseLibrary library;
// A missing function closes the handle and throws before held is set, so the next call starts
// again from dlopen().
#define DOZ_PULSE_LOOKUP(name)                                                                                         \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!library.name) {                                                                                               \
        dlclose(handle);                                                                                               \
        throw std::runtime_error("the sound server library has no " #name);                                            \
    }
        DOZ_PULSE_FUNCTIONS(DOZ_PULSE_LOOKUP)
#undef DOZ_PULSE_LOOKUP
        held = library;
        // The reference stays valid after the lock is released, because held is filled once and
        // not changed again.
        return *held;
    }
};

// A server that does not answer within this time counts as a failed listing.
constexpr std::chrono::seconds kListingLimit(5);

// One connection that exists for one listing.
class PulseListing {
public:
    // A constructor that throws gets no destructor call, so each failure below has to free what
    // was made before it.
    PulseListing() : _pa(PulseLibrary::get())
    {
        _loop = _pa.pa_mainloop_new();
        if (!_loop)
            throw std::runtime_error("the sound server loop could not be made");
        _context = _pa.pa_context_new(_pa.pa_mainloop_get_api(_loop), "DOZ Chat");
        if (!_context) {
            _pa.pa_mainloop_free(_loop);
            throw std::runtime_error("the sound server context could not be made");
        }
        // One deadline covers connecting and listing together: if connecting takes 3 seconds, 2
        // remain for the sources.
        _deadline = std::chrono::steady_clock::now() + kListingLimit;
    }
    ~PulseListing()
    {
        // The loop goes last, since the context was built on its API.
        _pa.pa_context_disconnect(_context);
        _pa.pa_context_unref(_context);
        _pa.pa_mainloop_free(_loop);
    }
    // A copy would share the raw loop and context, and both destructors would free them.
    PulseListing(const PulseListing &) = delete;
    PulseListing &operator=(const PulseListing &) = delete;

    // Meant to be called once per object, as it connects the one context. It works in two waits,
    // first for the context to be ready and then for the list, and both advance through step().
    QList<InputDevice> sources()
    {
        // The server named by the environment, else the user's; never one started for us.
        if (_pa.pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail("no sound server");
        // The connection makes progress just while step() turns the loop, so the state is read
        // again after each turn.
        for (;;) {
            const pa_context_state_t state = _pa.pa_context_get_state(_context);
            if (state == PA_CONTEXT_READY)
                break;
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
                fail("no sound server");
            step();
        }
        QList<InputDevice> found;
        // The lambda captures nothing and so converts to a C callback; the list travels through
        // the user data pointer instead. The library calls it once per source and finally with eol
        // set and no info.
        pa_operation *listing = _pa.pa_context_get_source_info_list(
            _context,
            [](pa_context *, const pa_source_info *info, int eol, void *into) {
                // Monitors record what a speaker plays, not what is spoken.
                if (eol || !info || info->monitor_of_sink != PA_INVALID_INDEX)
                    return;
                const QString name = QString::fromUtf8(info->name);
                static_cast<QList<InputDevice> *>(into)->append(
                    InputDevice{name, QString::fromUtf8(info->description ? info->description : info->name),
                                inputKindOfSource(name)});
            },
            &found);
        if (!listing)
            fail("the sources could not be listed");
        // The callback runs inside step() on this same thread, so found needs no lock and is still
        // alive whenever it is filled.
        while (_pa.pa_operation_get_state(listing) == PA_OPERATION_RUNNING) {
            try {
                step();
            } catch (...) {
                // step() throws on a timeout or a broken connection, and the operation holds a
                // reference that the destructor does not release.
                _pa.pa_operation_unref(listing);
                throw;
            }
        }
        _pa.pa_operation_unref(listing);
        return found;
    }

private:
    void step()
    {
        if (std::chrono::steady_clock::now() > _deadline)
            throw std::runtime_error("the sound server did not answer");
        // One turn of the loop. The wait is limited to 100,000 µs, a tenth of a second, so a
        // silent server cannot hold the poll past the deadline check for long: the 5 second limit
        // is noticed at about 5.1 seconds at the latest.
        if (_pa.pa_mainloop_prepare(_loop, 100'000) < 0 || _pa.pa_mainloop_poll(_loop) < 0
            || _pa.pa_mainloop_dispatch(_loop) < 0)
            fail("the sound server connection broke");
    }
    [[noreturn]] void fail(const char *what)
    {
        // The library's own reason is added in brackets, as in "no sound server (Connection
        // refused)".
        throw std::runtime_error(std::string(what) + " (" + _pa.pa_strerror(_pa.pa_context_errno(_context)) + ")");
    }

    const PulseLibrary &_pa;
    pa_mainloop *_loop = nullptr;
    pa_context *_context = nullptr;
    std::chrono::steady_clock::time_point _deadline;
};

// ------------------------------------------------------------------------------- first frame

// Open once the window has painted its first frame (open from the start unless asked to wait).
std::shared_ptr<ChainGate> &firstFrameGate()
{
    // Null until installVoiceBackends() fills it, and the waiting code takes null as nothing to
    // wait for.
    static std::shared_ptr<ChainGate> gate;
    return gate;
}

class FirstFrameWatch final : public QObject {
public:
    explicit FirstFrameWatch(std::shared_ptr<ChainGate> gate) : QObject(qApp), _gate(std::move(gate)) {}

protected:
    // Installed on the application, so it sees events before their receivers do. It must return
    // false to let them through, the paint it is waiting for included.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // More paints can arrive before the timer fires; _seen keeps them from starting a second
        // one.
        if (event->type() == QEvent::Paint && watched->isWidgetType() && !_seen) {
            _seen = true;
            // Once the paint has reached the screen: the next turn of the event loop.
            QTimer::singleShot(0, this, [this] {
                _gate->open();
                qApp->removeEventFilter(this);
                deleteLater();
            });
        }
        return false;
    }

private:
    std::shared_ptr<ChainGate> _gate;
    bool _seen = false;
};

// ------------------------------------------------------------------------------- speakers

// One media player handle used only for its audio device list, alive as long as the subscription.
class MpvDeviceList final : public QObject, public OutputSubscription {
public:
    explicit MpvDeviceList(std::shared_ptr<OutputListener> listener) : _listener(std::move(listener))
    {
        try {
            // Nothing to show and nothing to load: the handle only lists devices.
            _mpv = std::make_unique<MpvHandle>(MpvOptions{{"vo", "null"}, {"vid", "no"}, {"idle", "yes"}}, "no");
            // The first event carries the current list, the later ones every change.
            _mpv->observe("audio-device-list", MPV_FORMAT_NODE);
            // The handler uses this object, whose _mpv member owns the handle.
            _mpv->onEvent([this](const mpv_event &event) { _onEvent(event); });
        } catch (const std::exception &e) {
            // Told after the subscription is in place, as a list would be.
            QMetaObject::invokeMethod(
                this, [this, text = QString::fromUtf8(e.what())] { _listener->failed(text); }, Qt::QueuedConnection);
        }
    }

private:
    // A value that is not a string becomes an empty text.
    static QString text(const mpv_node &node)
    {
        return node.format == MPV_FORMAT_STRING && node.u.string ? QString::fromUtf8(node.u.string) : QString();
    }
    static QList<OutputEntry> entries(const mpv_node &node)
    {
        QList<OutputEntry> list;
        // Anything but an array gives an empty list.
        if (node.format != MPV_FORMAT_NODE_ARRAY || !node.u.list)
            return list;
        for (int i = 0; i < node.u.list->num; ++i) {
            const mpv_node &item = node.u.list->values[i];
            // An element that is not a map is skipped, while a map lacking one of the two keys
            // still yields an entry with that field left at its default.
            if (item.format != MPV_FORMAT_NODE_MAP || !item.u.list)
                continue;
            OutputEntry entry;
            for (int k = 0; k < item.u.list->num; ++k) {
                const QByteArray key(item.u.list->keys[k]);
                if (key == "name")
                    entry.name = text(item.u.list->values[k]);
                else if (key == "description")
                    entry.description = text(item.u.list->values[k]);
            }
            list.append(entry);
        }
        return list;
    }
    void _onEvent(const mpv_event &event)
    {
        if (event.event_id != MPV_EVENT_PROPERTY_CHANGE)
            return;
        const auto *property = static_cast<const mpv_event_property *>(event.data);
        if (!property || qstrcmp(property->name, "audio-device-list") != 0 || property->format != MPV_FORMAT_NODE)
            return;
        // The node belongs to the event and is valid just while it is handled, so entries() copies
        // the texts out.
        const QList<OutputEntry> list = entries(*static_cast<const mpv_node *>(property->data));
        // The current list counts only when it names a real device; every change counts.
        const bool first = std::exchange(_first, false);
        // none_of is also true for an empty list. A first list holding just "auto" is therefore
        // dropped, but the same list arriving later, say after the last device was unplugged, is
        // passed on.
        if (first && std::none_of(list.begin(), list.end(), [](const OutputEntry &e) {
                return e.name != QLatin1String("auto");
            }))
            return;
        _listener->listed(list);
    }

    // Declared before _mpv and so destroyed after it: the listener is still held while the handle
    // shuts down.
    std::shared_ptr<OutputListener> _listener;
    std::unique_ptr<MpvHandle> _mpv;
    bool _first = true;
};

} // namespace

// The connection lives as long as the local object, so it is closed on a throw as well as on
// return.
QList<InputDevice> listSoundServerSources()
{
    PulseListing listing;
    return listing.sources();
}

RealAudioDeviceBackend::RealAudioDeviceBackend(bool afterFirstFrame) : _afterFirstFrame(afterFirstFrame) {}

QCoro::Task<> RealAudioDeviceBackend::started()
{
    if (!_afterFirstFrame)
        co_return;
    // The local shared pointer keeps the gate alive through the wait, whatever happens to this
    // backend.
    if (std::shared_ptr<ChainGate> gate = firstFrameGate())
        co_await ChainGate::Awaiter{gate};
}

QCoro::Task<QList<InputDevice>> RealAudioDeviceBackend::listInputs()
{
    // Nothing of this object is touched after a wait: the registry may drop it meanwhile.
    if (_afterFirstFrame) {
        // The flag is read before the first suspension, and the job further down captures nothing,
        // which is what keeps the rest independent of this object.
        if (std::shared_ptr<ChainGate> gate = firstFrameGate())
            co_await ChainGate::Awaiter{gate};
    }
    // A fresh connection for each listing, closed at once.
    auto job = poolJob<QList<InputDevice>>([] { return listSoundServerSources(); });
    co_return co_await job;
}

std::unique_ptr<OutputSubscription> RealAudioDeviceBackend::outputs(std::shared_ptr<OutputListener> listener)
{
    // Returns a subscription even if the player handle cannot be made; the listener then hears of
    // it through failed().
    return std::make_unique<MpvDeviceList>(std::move(listener));
}

// Needs the application object, on which the event filter is installed.
void installVoiceBackends()
{
    std::shared_ptr<ChainGate> &gate = firstFrameGate();
    // A repeated call keeps the existing gate, so code already waiting on it is not left behind,
    // and adds no second watch.
    if (!gate) {
        gate = std::make_shared<ChainGate>();
        // No pointer is kept: the watch is a child of the application and deletes itself once the
        // gate is open.
        qApp->installEventFilter(new FirstFrameWatch(gate));
    }
    // Passing true makes each backend from this factory wait for the first frame; the
    // constructor's default would not.
    setAudioDeviceBackendFactory([] { return std::make_unique<RealAudioDeviceBackend>(true); });
    // Every in-app sound but calls plays through libmpv, loaded with the first sound.
    setAudioEngineFactory([](AudioDevices *devices) { return std::make_unique<MediaKitAudio>(devices); });
    setSamplePlayerFactory([] { return std::make_unique<MediaKitSamplePlayer>(); });
}

} // namespace doz
