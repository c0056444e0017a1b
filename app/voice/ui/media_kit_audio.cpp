/*
 * Plays voice audio through libmpv in three layers. VoiceNativePlayer sends commands to the handle
 * and turns its events into signals; MediaKitAudio feeds those signals into the engine's state and
 * its playback boundary; PlayerOutputSink lets the device registry move the player to another
 * speaker. An open waits for the speaker if there is a sink, tunes the demuxer and cache, loads
 * paused, and only then accepts an end of file as its completion. Two counters tell work that is
 * still waiting that it has been overtaken: _openGen moves with every open, stop and dispose,
 * _outputGen only with stop and dispose.
 */
#include "voice/ui/media_kit_audio.h"

#include "base/debug_log.h"
#include "media/ui/media_stream.h"

#include <QRegularExpression>
#include <QTimer>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

// Rounds instead of cutting off: 1.2345678 s becomes 1234568 µs, where a plain cast would give
// 1234567.
Micros microsOfSeconds(double seconds)
{
    return Micros(qint64(std::llround(seconds * 1e6)));
}

// Six decimals keep every microsecond, so 1500000 µs becomes "1.500000". QByteArray::number
// ignores the locale, so the separator is always the point libmpv expects.
QByteArray secondsText(Micros at)
{
    return QByteArray::number(double(at.count()) / 1e6, 'f', 6);
}

// Returns a reference because setPlayerFactory assigns through it and makePlayer reads the same
// object. It is built on first use, so a factory may be set however early.
MediaKitAudio::PlayerFactory &voicePlayerFactory()
{
    static MediaKitAudio::PlayerFactory factory;
    return factory;
}

// One turn of the event loop.
QCoro::Task<> voiceNextTurn()
{
    // The timer lives in the coroutine's frame, so it stays alive until its timeout resumes the
    // wait.
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
}

// How the player names one of our streams in its messages.
const QRegularExpression &mediaStreamAddress()
{
    static const QRegularExpression stream(QLatin1String(kMediaScheme) + QStringLiteral("://\\d+"));
    return stream;
}

void voiceLog(const QString &text)
{
    zlog(QStringLiteral("voice player"), text);
}

} // namespace

// ------------------------------------------------------------------------------- the player

MpvOptions voicePlayerOptions()
{
    // "idle" keeps the core running with no file, between loads and after a stop. "keep-open"
    // holds the last item at its end instead of unloading it, which lets MediaKitAudio still read
    // "eof-reached", "path" and the playlist position when it checks for completion. The two
    // demuxer limits are 4 MiB each, ahead of and behind the playing position.
    return {{"vid", "no"},
            {"vo", "null"},
            {"audio-display", "no"},
            {"idle", "yes"},
            {"pause", "yes"},
            {"keep-open", "yes"},
            {"network-timeout", "5"},
            {"cache", "yes"},
            // libmpv would want a folder of its own for a disk cache; the stream's read-ahead and the
            // demuxer's memory are enough for a voice message.
            {"cache-on-disk", "no"},
            {"demuxer-max-bytes", "4194304"},
            {"demuxer-max-back-bytes", "4194304"},
            // The demuxer's own default probe, said out loud: libmpv cannot be given back its "unset"
            // value once a stream has changed it.
            {"demuxer-lavf-probesize", "5000000"},
            {"title", "DOZ Chat"},
            // The handle adds the containers and the (empty) nested protocols it allows.
            {"demuxer-lavf-o", "strict=experimental"}};
}

VoiceNativePlayer::VoiceNativePlayer(const MpvOptions &options) : _handle(std::make_unique<MpvHandle>(options))
{
    // libmpv answers each new observation with the present value, so every property is reported
    // once before anything is loaded. MediaKitAudio counts on this when it skips the first
    // "core-idle".
    _handle->observe("time-pos", MPV_FORMAT_DOUBLE);
    _handle->observe("duration", MPV_FORMAT_DOUBLE);
    _handle->observe("pause", MPV_FORMAT_FLAG);
    _handle->observe("paused-for-cache", MPV_FORMAT_FLAG);
    _handle->observe("core-idle", MPV_FORMAT_FLAG);
    _handle->observe("playlist-playing-pos", MPV_FORMAT_INT64);
    _handle->observe("eof-reached", MPV_FORMAT_FLAG);
    _handle->onEvent([this](const mpv_event &event) { _onEvent(event); });
}

VoiceNativePlayer::~VoiceNativePlayer()
{
    *_alive = false;
}

// Nothing is awaited in here, so the whole load runs within the call and no second load can slip
// in between its steps.
QCoro::Task<QList<QString>> VoiceNativePlayer::load(QList<PlaySource> sources, int index, Micros start,
                                                    std::function<bool()> wanted)
{
    // Asked before anything is touched: an overtaken open must not pause or replace what a newer
    // one has loaded.
    if (wanted && !wanted())
        throw AudioEngineError(QStringLiteral("Audio open cancelled"));
    MediaStreams &streams = _handle->streams();
    // Taken before the new addresses are registered, so that retiring up to this mark at the end
    // reaches the streams of earlier loads and not the ones just made.
    const quint64 mark = streams.mark();
    QList<QByteArray> addresses;
    for (const PlaySource &source : std::as_const(sources))
        addresses.append(_handle->media(source.url, source.headers));
    // Paused before the "replace" below, otherwise the new item would start sounding by itself if
    // the old one was playing. The caller has to call play() afterwards.
    pause();
    _loaded = false;
    _pendingSeek.reset();
    // Entry ids only grow, so this separates old from new: if entry 7 was the last to start, a
    // late failure of 7 is dropped, while one of 8 belongs to this load.
    _replaced = _lastStarted;
    // Set before the first "loadfile", because _onEvent drops log lines that name a stream not in
    // this list.
    _current = addresses;
    QList<QString> loaded;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        QList<QByteArray> args = {"loadfile", addresses[i], i == 0 ? "replace" : "append"};
        // The start belongs to the entry at the index, not to the whole playlist; a start of 0
        // adds no option.
        if (i == index && start > Micros(0))
            args.append("start=" + secondsText(start));
        _handle->command(args, "Failed to open");
        loaded.append(QString::fromUtf8(addresses[i]));
    }
    // The "replace" above already begins entry 0, so only a later index needs the jump.
    if (index > 0)
        _handle->command({"playlist-play-index", QByteArray::number(index)}, "Failed to open");
    // Retired only after the new items have been handed to libmpv, so that it has been told to
    // leave the old streams first.
    streams.retire(mark);
    co_return loaded;
}

// libmpv tells an observed property only when the value it last told differs, so a pause and a play
// in one turn would tell nothing: the state a command sets is told at once.
void VoiceNativePlayer::play()
{
    _handle->setFlag("pause", false);
    emit pauseChanged(false);
}

void VoiceNativePlayer::pause()
{
    _handle->setFlag("pause", true);
    emit pauseChanged(true);
}

// Before the file is open only the latest position is kept: seeks to 5 s and then 9 s leave just 9
// s, sent when the file has loaded.
void VoiceNativePlayer::seek(Micros position)
{
    if (!_loaded) {
        _pendingSeek = position;
        return;
    }
    _handle->command({"seek", secondsText(position), "absolute"}, "Seek failed");
}

void VoiceNativePlayer::setRate(double rate)
{
    _handle->set("speed", QByteArray::number(rate, 'f', 6));
}

void VoiceNativePlayer::stop()
{
    _pendingSeek.reset();
    _handle->command({"stop"}, "Stop failed");
    // libmpv cannot wake a source still waiting for its server; once it let go, the source gives up.
    _handle->streams().retire(_handle->streams().mark());
}

void VoiceNativePlayer::setAudioDevice(const QString &name)
{
    _handle->set("audio-device", name.toUtf8());
}

// The start, loaded and end events keep _loaded, _lastStarted and _pendingSeek in step with
// libmpv, and seek() and the failure filter depend on them. Everything after them handles observed
// properties only.
void VoiceNativePlayer::_onEvent(const mpv_event &event)
{
    if (event.event_id == MPV_EVENT_LOG_MESSAGE) {
        const auto *m = static_cast<const mpv_event_log_message *>(event.data);
        const QString text = QString::fromUtf8(m->text).trimmed();
        // A stream of a replaced load may give up after the next load began: its failure is no
        // one's now.
        const QRegularExpressionMatch stream = mediaStreamAddress().match(text);
        if (stream.hasMatch() && !_current.contains(stream.captured().toUtf8()))
            return;
        emit errorLine(QString::fromUtf8(m->prefix), text);
        return;
    }
    if (event.event_id == MPV_EVENT_START_FILE) {
        // Also happens when the playlist moves on by itself, so a seek asked for between two items
        // waits for the next one to open.
        _loaded = false;
        _lastStarted = static_cast<const mpv_event_start_file *>(event.data)->playlist_entry_id;
    }
    if (event.event_id == MPV_EVENT_FILE_LOADED) {
        // Has to be true before the seek below, or seek() would store the position again instead
        // of sending it.
        _loaded = true;
        // Emptied before the seek is sent, because positions are held back for as long as one is
        // waiting.
        if (const std::optional<Micros> at = std::exchange(_pendingSeek, std::nullopt)) {
            try {
                seek(*at);
            } catch (const std::exception &e) {
                voiceLog(QStringLiteral("voice seek: ") + QString::fromUtf8(e.what()));
            }
        }
    }
    if (event.event_id == MPV_EVENT_END_FILE) {
        // A file the demuxer refuses (a playlist, a session description, an unknown container) logs no
        // "Failed to open" of its own. The end of a file of an earlier load is no one's failure now.
        const auto *end = static_cast<const mpv_event_end_file *>(event.data);
        // Only a file that never opened counts; an error after loading is not a failure to open.
        // The line is given the "cplayer" module and the "Failed to open" start because
        // MediaKitAudio::_onError passes on just such lines.
        if (end->reason == MPV_END_FILE_REASON_ERROR && !_loaded && end->playlist_entry_id > _replaced)
            emit errorLine(QStringLiteral("cplayer"),
                           QStringLiteral("Failed to open: ")
                               + QString::fromUtf8(_handle->lib().mpv_error_string(end->error)));
        return;
    }
    if (event.event_id != MPV_EVENT_PROPERTY_CHANGE)
        return;
    const auto &p = *static_cast<const mpv_event_property *>(event.data);
    const QByteArray name(p.name);
    // A property without a value arrives with no data. The flags then count as false, so
    // "paused-for-cache" ends its wait, while the numeric properties are dropped; that is why the
    // flag names are tested before the check for none.
    const bool none = p.format == MPV_FORMAT_NONE || !p.data;
    const bool flag = !none && p.format == MPV_FORMAT_FLAG && *static_cast<int *>(p.data) != 0;
    if (name == "pause") {
        emit pauseChanged(flag);
    } else if (name == "paused-for-cache") {
        emit cacheWaitChanged(flag);
    } else if (name == "core-idle") {
        emit coreIdleChanged(flag);
    } else if (name == "eof-reached") {
        emit eofEvent(flag);
    } else if (none) {
        return;
    } else if (name == "time-pos") {
        // The file's start is not where the waiting seek goes.
        if (_pendingSeek)
            return;
        emit positionChanged(microsOfSeconds(*static_cast<double *>(p.data)));
    } else if (name == "duration") {
        emit durationChanged(microsOfSeconds(*static_cast<double *>(p.data)));
    } else if (name == "playlist-playing-pos") {
        emit playlistPosChanged(int(*static_cast<int64_t *>(p.data)));
    }
}

// ------------------------------------------------------------------------------- output sink

QCoro::Task<bool> PlayerOutputSink::setOutput(std::optional<QString> name)
{
    // The player switches at once; a failure is the player's to report in its log.
    ++_changes;
    // The change is counted before it is tried, so a failed one also makes ready() wait another
    // turn.
    try {
        _player->setAudioDevice(name.value_or(QStringLiteral("auto")));
    } catch (const std::exception &e) {
        voiceLog(QStringLiteral("audio device: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
    co_return true;
}

QCoro::Task<> PlayerOutputSink::ready()
{
    // A change asked for during the wait is waited for too.
    for (;;) {
        // For example, the count is 4 and a change during the turn makes it 5: the loop goes round
        // again, finds 5 on both sides and completes.
        const quint64 before = _changes;
        co_await voiceNextTurn();
        if (_changes == before)
            co_return;
    }
}

// ------------------------------------------------------------------------------- the engine

std::unique_ptr<VoiceNativePlayer> MediaKitAudio::makePlayer(const MpvOptions &options)
{
    if (const PlayerFactory &factory = voicePlayerFactory())
        return factory(options);
    return std::make_unique<VoiceNativePlayer>(options);
}

void MediaKitAudio::setPlayerFactory(PlayerFactory factory)
{
    voicePlayerFactory() = std::move(factory);
}

// Only a player made here gets the "ao" option; one passed in is used as it stands. The registry
// may be absent, or may not support choosing a speaker: then there is no sink, and opens do not
// wait for one.
MediaKitAudio::MediaKitAudio(AudioDevices *devices, std::unique_ptr<VoiceNativePlayer> player)
    : _devices(devices ? devices : AudioDevices::current()),
      _player(player ? std::move(player) : makePlayer(voicePlayerOptions() + MpvOptions{{"ao", "pulse"}})),
      _output([this](bool sounding) {
          if (sounding)
              emit started();
          else
              emit stopped();
      })
{
    if (_devices && _devices->supported()) {
        _sink = std::make_unique<PlayerOutputSink>(_player.get());
        _detach = _devices->attachOutput(_sink.get());
    }
    VoiceNativePlayer *p = _player.get();
    connect(p, &VoiceNativePlayer::positionChanged, this, [this](Micros at) {
        // The engine's own value is set before the boundary hears of it, here and in the handlers
        // below, so a listener to a started() or stopped() that follows finds the new state.
        setPosition(at);
        _output.onPosition(at);
    });
    connect(p, &VoiceNativePlayer::durationChanged, this, [this](Micros d) { setDuration(d); });
    connect(p, &VoiceNativePlayer::playlistPosChanged, this, [this](int i) {
        // libmpv gives -1 while nothing in the playlist is playing; the last real index is kept.
        if (i < 0)
            return;
        setIndex(i);
        _output.onIndex(i);
    });
    connect(p, &VoiceNativePlayer::pauseChanged, this, [this](bool paused) {
        setPlaying(!paused);
        _output.onPlaying(!paused);
    });
    connect(p, &VoiceNativePlayer::cacheWaitChanged, this, [this](bool waiting) {
        _cacheWait = waiting;
        _publishBuffering();
    });
    connect(p, &VoiceNativePlayer::coreIdleChanged, this, [this](bool idle) {
        _coreIdle = idle;
        ++_coreIdleReports;
        _publishBuffering();
    });
    connect(p, &VoiceNativePlayer::eofEvent, this, [this](bool reached) { _onCompletedEvent(reached); });
    connect(p, &VoiceNativePlayer::errorLine, this,
            [this](const QString &module, const QString &text) { _onError(module, text); });
}

MediaKitAudio::~MediaKitAudio()
{
    *_alive = false;
    // Emptied as it is taken, so the detach runs once whether or not dispose() came first, and is
    // skipped when the registry is already gone.
    if (const auto detach = std::exchange(_detach, nullptr); detach && _devices)
        detach();
}

void MediaKitAudio::_publishBuffering()
{
    // The first "core-idle" is the state before anything was loaded: it says nothing of buffering.
    _output.onBuffering(_cacheWait || (_coreIdleReports > 1 && _coreIdle));
}

// Waits for the registry to know its outputs, then for the device changes to settle. Only stop and
// dispose cancel this wait. A newer open does not: the older one goes on and is refused by the
// check it hands to load().
QCoro::Task<> MediaKitAudio::_readyOutput()
{
    // A copy of the shared flag outlives the engine. It has to be tested first after each wait,
    // since reading any member of a destroyed engine would be invalid.
    auto alive = _alive;
    const int gen = _outputGen;
    if (QPointer<AudioDevices> devices = _devices)
        co_await devices->outputsKnown();
    if (!*alive || _disposed || gen != _outputGen)
        throw AudioEngineError(QStringLiteral("Audio open cancelled"));
    co_await _sink->ready();
    if (!*alive || _disposed || gen != _outputGen)
        throw AudioEngineError(QStringLiteral("Audio open cancelled"));
}

// Switches the demuxer's probe between 2048 bytes for live streams and the value the player began
// with.
void MediaKitAudio::_tuneProbe(bool streams)
{
    if (_probeImpossible || streams == _probeStreams)
        return;
    try {
        // Read once, before the first change, because afterwards the player would return our own
        // value. An empty answer ends tuning for this engine, as there would be nothing to
        // restore.
        if (!_probeFirst) {
            const QString first = _player->get("demuxer-lavf-probesize").value_or(QString()).trimmed();
            if (first.isEmpty()) {
                _probeImpossible = true;
                return;
            }
            _probeFirst = first;
        }
        _player->set("demuxer-lavf-probesize", streams ? QByteArray("2048") : _probeFirst->toUtf8());
        // Recorded only after the set succeeded, so a failure is tried again at the next open.
        _probeStreams = streams;
    } catch (const std::exception &e) {
        voiceLog(QStringLiteral("probesize: ") + QString::fromUtf8(e.what()));
    }
}

// For streams, playback waits at the start and after each stall until about a second is cached;
// for anything else the values first read return. Both are read before either is changed.
void MediaKitAudio::_tuneCache(bool streams)
{
    if (_cacheImpossible || (!_cacheChanging && streams == _cacheStreams))
        return;
    if (!_cacheFirst) {
        const QString initial = _player->get("cache-pause-initial").value_or(QString()).trimmed();
        const QString wait = _player->get("cache-pause-wait").value_or(QString()).trimmed();
        if (initial.isEmpty() || wait.isEmpty()) {
            _cacheImpossible = true;
            return;
        }
        _cacheFirst = QHash<QByteArray, QString>{{"cache-pause-initial", initial}, {"cache-pause-wait", wait}};
    }
    // Marks a change that may stop halfway. If the first set works and the second throws,
    // _cacheStreams still holds the old answer; without the mark, an open wanting that old setting
    // would see no difference and leave the first property altered.
    _cacheChanging = true;
    try {
        _player->set("cache-pause-initial",
                     streams ? QByteArray("yes") : _cacheFirst->value("cache-pause-initial").toUtf8());
        _player->set("cache-pause-wait", streams ? QByteArray("1.0") : _cacheFirst->value("cache-pause-wait").toUtf8());
        _cacheStreams = streams;
        _cacheChanging = false;
    } catch (const std::exception &e) {
        // The mark stays: the next open tries again.
        voiceLog(QStringLiteral("stream cache: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> MediaKitAudio::open(PlaySource source, Micros start)
{
    if (_disposed)
        throw AudioEngineError(QStringLiteral("Audio open cancelled"));
    auto alive = _alive;
    // Counted before the first wait, so with two opens under way the first finds its number
    // outdated when it resumes, and load() refuses it.
    const int gen = ++_openGen;
    // Stays false until the load is done, so an end reported by the item being replaced completes
    // nothing.
    _opened = false;
    _reported = false;
    _count = 1;
    if (_sink) {
        co_await _readyOutput();
        if (!*alive)
            co_return;
    }
    // Reset here to let go of the old item, and again after the load with the index and position
    // the new one begins from.
    _output.reset();
    _tuneProbe(source.streams);
    _tuneCache(source.streams);
    QList<QString> loaded;
    try {
        loaded = co_await _player->load({source}, 0, start, [this, gen] { return !_disposed && gen == _openGen; });
    } catch (const AudioEngineError &) {
        // Passed on unwrapped; any other exception is turned into an AudioEngineError below, so
        // callers have one type to handle.
        throw;
    } catch (const std::exception &e) {
        throw AudioEngineError(QString::fromUtf8(e.what()));
    }
    if (!*alive)
        co_return;
    _lastUrl = loaded.value(0);
    _name(loaded, {source});
    _output.reset(index(), position());
    // A stop or newer open that came in meanwhile has moved the counter, and this open must not
    // mark itself as the current one.
    if (_openGen == gen)
        _opened = true;
}

// Works like open(), but completion is owed only by the last item. A list of one takes the
// single-item path in _checkCompletion.
QCoro::Task<> MediaKitAudio::openAll(QList<PlaySource> sources, int startIndex)
{
    if (_disposed)
        throw AudioEngineError(QStringLiteral("Audio open cancelled"));
    auto alive = _alive;
    const int gen = ++_openGen;
    _opened = false;
    _reported = false;
    _count = int(sources.size());
    if (_sink) {
        co_await _readyOutput();
        if (!*alive)
            co_return;
    }
    _output.reset();
    // One ordinary file among the sources is enough to keep the normal tuning, since the settings
    // apply to the whole player. The empty list is tested apart because all_of is true for it.
    const bool streams = !sources.isEmpty() && std::all_of(sources.cbegin(), sources.cend(), [](const PlaySource &s) {
        return s.streams;
    });
    _tuneProbe(streams);
    _tuneCache(streams);
    if (!_prefetchAsked) {
        // Set before the attempt, so a player that refuses the option is asked only once.
        _prefetchAsked = true;
        try {
            _player->set("prefetch-playlist", "yes");
        } catch (const std::exception &e) {
            voiceLog(QStringLiteral("prefetch: ") + QString::fromUtf8(e.what()));
        }
    }
    // Set ahead of the load, so the index is already right before the player reports its first
    // position in the playlist.
    setIndex(startIndex);
    QList<QString> loaded;
    try {
        loaded = co_await _player->load(sources, startIndex, Micros(0),
                                        [this, gen] { return !_disposed && gen == _openGen; });
    } catch (const AudioEngineError &) {
        throw;
    } catch (const std::exception &e) {
        throw AudioEngineError(QString::fromUtf8(e.what()));
    }
    if (!*alive)
        co_return;
    // _checkCompletion compares the player's "path" with this address to recognise the last item.
    _lastUrl = loaded.isEmpty() ? QString() : loaded.last();
    _name(loaded, sources);
    _output.reset(index(), position());
    if (_openGen == gen)
        _opened = true;
}

void MediaKitAudio::_onCompletedEvent(bool reached)
{
    if (reached && _opened && !_reported)
        _checkCompletion(_openGen);
}

void MediaKitAudio::_report()
{
    // Set before completed() goes out: a listener may open the next item at once, which clears the
    // flag, and setting it afterwards would swallow that item's completion.
    _reported = true;
    _output.onPlaying(false);
    emit completed();
}

void MediaKitAudio::_checkCompletion(int gen)
{
    if (_count <= 1) {
        // An end told late belongs to the item that was replaced when the player is not at an end now.
        if (gen == _openGen && _opened && !_reported && _player->get("eof-reached") == QLatin1String("yes"))
            _report();
        return;
    }
    // An earlier item's end only moves the playlist on: the last item must be the one that ended.
    const std::optional<QString> pos = _player->get("playlist-playing-pos");
    const std::optional<QString> path = _player->get("path");
    const std::optional<QString> eof = _player->get("eof-reached");
    if (!pos || !path || !eof) {
        if (gen == _openGen && _opened)
            emit errors(QStringLiteral("Failed to inspect playlist EOF: the playlist could not be read"));
        return;
    }
    if (gen != _openGen || !_opened || _reported)
        return;
    bool ok = false;
    // With three items the position must be 2, the path the last address and the end still
    // reached. The path also rules out an item of another load at the same position.
    const int at = pos->toInt(&ok);
    if (ok && at == _count - 1 && *path == _lastUrl && *eof == QLatin1String("yes")) {
        // The player's own report of the last position may not have arrived yet, so the index is
        // corrected before listeners hear of the completion.
        setIndex(_count - 1);
        _report();
    }
}

// For example, "ffmpeg" with "tcp: connection failed" counts, "ffmpeg" with any other beginning
// does not, and "cplayer" counts whatever its text. Both comparisons are case-sensitive.
bool isPlaybackErrorLine(const QString &module, const QString &text)
{
    static const QStringList modules = {QStringLiteral("file"), QStringLiteral("vd"), QStringLiteral("ad"),
                                        QStringLiteral("cplayer"), QStringLiteral("stream")};
    return modules.contains(module) || (module == QLatin1String("ffmpeg") && text.startsWith(QLatin1String("tcp:")));
}

// Pairs the two lists by position, so load() must answer its addresses in the order of the
// sources. Clearing first drops the names of the previous open.
void MediaKitAudio::_name(const QList<QString> &loaded, const QList<PlaySource> &sources)
{
    _names.clear();
    for (qsizetype i = 0; i < loaded.size() && i < sources.size(); ++i)
        _names.insert(loaded[i], sources[i].url);
}

QString MediaKitAudio::_told(const QString &text) const
{
    // The player names a chat's source by its stream; its owner knows the source by its address.
    const QRegularExpression &stream = mediaStreamAddress();
    // Rebuilt piece by piece: the text before each stream name, the address it stands for, and
    // finally the rest. A name not in the table is left as it was.
    QString told;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = stream.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        told += text.mid(from, m.capturedStart() - from) + _names.value(m.captured(), m.captured());
        from = m.capturedEnd();
    }
    return told + text.mid(from);
}

// The order decides who hears of an error: lines not about playback are dropped, the speaker's
// failures go to the registry when it supports outputs, and of the rest only failures to open
// reach errors(). Others are just logged.
void MediaKitAudio::_onError(const QString &module, const QString &text)
{
    if (!isPlaybackErrorLine(module, text) || _disposed)
        return;
    voiceLog(text);
    if (_devices && _devices->supported() && isAudioOutputError(text)) {
        _devices->outputFailed();
        return;
    }
    if (text.startsWith(QLatin1String("Failed to open")))
        emit errors(_told(text));
}

// _player is null after dispose(), so this and the controls below then leave nothing to do. None
// of them waits; each has finished by the time the call returns.
QCoro::Task<> MediaKitAudio::play()
{
    if (_player)
        _player->play();
    co_return;
}

QCoro::Task<> MediaKitAudio::pause()
{
    if (_player)
        _player->pause();
    co_return;
}

QCoro::Task<> MediaKitAudio::seek(Micros position)
{
    if (_player)
        _player->seek(position);
    co_return;
}

QCoro::Task<> MediaKitAudio::setRate(double rate)
{
    // Zero and negative rates are ignored, as is NaN, which fails the comparison too.
    if (_player && rate > 0)
        _player->setRate(rate);
    co_return;
}

QCoro::Task<> MediaKitAudio::stop()
{
    // Both counters move: _outputGen ends an open still waiting for the speaker, _openGen keeps
    // one further along from loading or from marking itself opened.
    ++_outputGen;
    ++_openGen;
    _opened = false;
    if (_player)
        _player->stop();
    co_return;
}

QCoro::Task<> MediaKitAudio::dispose()
{
    if (_disposed)
        co_return;
    // Set before anything is taken down, so that a resumed open or a late error line finds the
    // engine disposed. A second call returns above.
    _disposed = true;
    ++_outputGen;
    ++_openGen;
    _opened = false;
    // Detached before the player goes, because the sink keeps a plain pointer to it and the
    // registry could otherwise still call in.
    if (const auto detach = std::exchange(_detach, nullptr); detach && _devices)
        detach();
    // Disconnected first, so that nothing the player emits while being destroyed reaches the
    // engine.
    _player->disconnect(this);
    _player.reset();
    co_return;
}

} // namespace doz
