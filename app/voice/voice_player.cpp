/*
 * Plays one item at a time through an AudioEngine: a voice message, an audio file, a preview or a
 * message read aloud in segments. Each start, stop or failure raises _gen; a coroutine keeps the
 * number it began with and gives up after a wait if the number has moved on. Engine signals change
 * the state only while _liveGen equals _gen, that is, once the item has opened and until something
 * replaces it. _release holds the claim on the audio output from just before the engine plays
 * until it has paused, stopped or ended. Places and the rate are read from the local store at
 * construction, and play() waits for that before it touches the engine.
 */
#include "voice/voice_player.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QMetaType>
#include <QPointer>
#include <QVariant>

#include <array>
#include <cmath>
#include <exception>
#include <utility>

namespace doz {

// These keys name the values already in the local store; under a changed key, a saved rate or list
// of places would no longer be found.
const QString VoicePlayer::kRateKey = QStringLiteral("zazazid.voice_rate");
const QString VoicePlayer::kPlacesKey = QStringLiteral("zazazid.voice_places");

namespace {

// The order is the order in which cycleRate() steps, and _restore() accepts a saved rate only if
// it is one of these.
constexpr std::array<double, 3> kVoiceRates{1.0, 1.5, 2.0};

bool sameRate(double a, double b)
{
    // Rates pass through text and back, so they are compared with a tolerance instead of bit by
    // bit.
    return std::abs(a - b) < 1e-9;
}

// The reason of a failure for the debug line: an engine's own text, else the failure's type.
QString playerFailureText(const std::exception_ptr &failure)
{
    // An exception_ptr cannot be inspected directly; throwing it again lets the handlers sort it
    // by type.
    try {
        std::rethrow_exception(failure);
    } catch (const AudioEngineError &e) {
        return e.text();
    } catch (const SpeechSegmentFailed &e) {
        return e.text();
    } catch (...) {
        return failureTypeName(failure);
    }
}

// "1.0", "1.5", "2.0": the stored form keeps one decimal at least.
QString storedRateText(double rate)
{
    // The shortest form of 2.0 is "2", which becomes "2.0" below; 1.5 already has its point and
    // stays. A text with an exponent is left alone, since ".0" after it would not be a number.
    QString text = QString::number(rate, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// The lists are short and their order carries meaning (oldest first), so a plain search serves; -1
// means the key is absent.
int placeIndex(const QList<QPair<QString, qint64>> &places, const QString &key)
{
    for (int i = 0; i < places.size(); ++i)
        if (places[i].first == key)
            return i;
    return -1;
}

} // namespace

// ---- Playable ---------------------------------------------------------------------------------

Playable Playable::of(const ChatMessage &message)
{
    Playable item;
    // The item holds its own constant copy of the message, so later changes to the caller's
    // message, such as its listened flag, do not reach it.
    item.message = std::make_shared<const ChatMessage>(message);
    item.kind = message.file && message.file->isAudio() ? PlayableKind::audio : PlayableKind::voice;
    item.chatId = message.botId;
    item.messageId = message.id;
    return item;
}

// A preview has no message; it carries its source with it, so play() does not ask the host for
// one.
Playable Playable::preview(std::shared_ptr<const PlaySource> source)
{
    Playable item;
    item.kind = PlayableKind::preview;
    item.source = std::move(source);
    return item;
}

// The number of segments and the voice are not known yet; withPlan() adds them once the host has
// given a plan.
Playable Playable::speech(const ChatMessage &message, SpeechOptions options)
{
    Playable item;
    item.message = std::make_shared<const ChatMessage>(message);
    item.kind = PlayableKind::speech;
    item.chatId = message.botId;
    item.messageId = message.id;
    item.rate = options.rate;
    item.label = std::move(options.label);
    item.from = options.from;
    item.voiceMode = options.voiceMode;
    item.window = std::move(options.window);
    return item;
}

// Items are changed by copy, so one already handed to a signal or a running coroutine stays as it
// was.
Playable Playable::atRate(double newRate) const
{
    Playable copy = *this;
    copy.rate = newRate;
    return copy;
}

Playable Playable::withPlan(int count, QString planVoice) const
{
    Playable copy = *this;
    copy.segments = count;
    copy.voice = std::move(planVoice);
    return copy;
}

QString Playable::key() const
{
    // Chat 12 and message 345 give "12:345". The colon keeps chat 1 with message 23 apart from
    // chat 12 with message 3. The saved places use this key too, so its form must stay stable.
    return QString::number(chatId) + QLatin1Char(':') + QString::number(messageId);
}

bool Playable::same(const Playable *other) const
{
    // The kind counts first: a voice message and the reading aloud of that same message are
    // different items.
    if (!other || other->kind != kind)
        return false;
    // Previews have no ids to tell them apart, so they are the same only when they share one
    // source object; a preview without a source matches nothing.
    if (kind == PlayableKind::preview)
        return source && other->source.get() == source.get();
    return other->key() == key();
}

bool Playable::unheard() const
{
    return kind == PlayableKind::voice && message && message->fromBot && message->file && message->file->voice
           && !message->file->voice->listened;
}

bool Playable::pending() const
{
    return message && message->pending;
}

Micros Playable::knownLength() const
{
    // Milliseconds to microseconds: 2500 ms gives 2,500,000. Zero means the length is unknown, and
    // the engine's own duration fills it in later.
    if (message && message->file && message->file->voice && message->file->voice->durationMs > 0)
        return Micros(message->file->voice->durationMs * 1000);
    return Micros(0);
}

// ---- VoicePlayer ------------------------------------------------------------------------------

QCoro::Task<PlaySource> VoicePlayerHost::sourceFor(Playable)
{
    // There is no co_await or co_return here, so this is a plain function and the exception leaves
    // at the call, not at the await. That is why callers make the call itself inside their try
    // block.
    throw AudioEngineError(QStringLiteral("no source"));
}

std::optional<Playable> VoicePlayerHost::nextUnheard(const Playable &)
{
    return std::nullopt;
}

QCoro::Task<SpeechPlan> VoicePlayerHost::speechPlan(Playable)
{
    throw AudioEngineError(QStringLiteral("no reading"));
}

std::function<void()> VoicePlayerHost::holdOutput()
{
    return {};
}

bool VoicePlayerHost::recording() const
{
    return false;
}

std::unique_ptr<AudioEngine> VoicePlayerHost::makeEngine()
{
    return makeAudioEngine();
}

VoicePlayer::VoicePlayer(std::unique_ptr<VoicePlayerHost> host, VoicePlayerSetup setup, QObject *parent)
    : QObject(parent), _host(host ? std::move(host) : std::make_unique<VoicePlayerHost>()), _setup(setup)
{
    // Starts reading the saved rate and places at once; _takeOver() waits on _ready so that no
    // item opens before they are in.
    _ready = Pending::of(_restore());
}

VoicePlayer::~VoicePlayer()
{
    // Nothing can be awaited here. The links are cut first, so the engine's own teardown cannot
    // call back into a half-destroyed player.
    _disposed = true;
    for (const QMetaObject::Connection &link : std::as_const(_engineLinks))
        disconnect(link);
    _releaseOutput();
}

bool VoicePlayer::micBusy() const
{
    return _host->recording();
}

bool VoicePlayer::_isLive() const
{
    // Zero stands for "nothing open". After a new play() has raised _gen, signals still arriving
    // from the earlier item fail this test and are dropped.
    return _liveGen != 0 && _liveGen == _gen && _current.has_value();
}

void VoicePlayer::_holdOutput()
{
    // At most one claim is held: a second call while _release is set does nothing, so one release
    // is enough to give the output back.
    if (!_release)
        _release = _host->holdOutput();
}

void VoicePlayer::_releaseOutput()
{
    // The member is emptied before the call, so a release that leads back here cannot run twice.
    if (std::function<void()> release = std::exchange(_release, {}))
        release();
}

void VoicePlayer::_makeEngine()
{
    _engine = _host->makeEngine();
    AudioEngine *engine = _engine.get();
    _engineLinks << connect(engine, &AudioEngine::positionChanged, this, [this](Micros position) {
        // Each handler tests _isLive() itself, because the same engine serves one item after
        // another and may report late on the one before.
        if (_isLive())
            _followPosition(position);
    });
    _engineLinks << connect(engine, &AudioEngine::durationChanged, this, [this](Micros duration) {
        if (_isLive() && duration > Micros(0))
            _setDuration(duration);
    });
    _engineLinks << connect(engine, &AudioEngine::playingChanged, this, [this](bool on) {
        if (_isLive())
            _setPlaying(on);
    });
    _engineLinks << connect(engine, &AudioEngine::indexChanged, this, [this](int index) {
        if (_isLive() && _current->kind == PlayableKind::speech)
            _setSegment(index);
    });
    _engineLinks << connect(engine, &AudioEngine::completed, this, [this] {
        if (!_isLive())
            return;
        // A reading ends with its last segment only.
        if (_current->kind == PlayableKind::speech && _current->segments > 1
            && _engine->index() != _current->segments - 1)
            return;
        // The claim goes back before _ended(), which may start the next unheard message; that one
        // then takes a claim of its own.
        _releaseOutput();
        _ended();
    });
    // An error while the item still opens counts too: the engine may tell it before the open ends.
    _engineLinks << connect(engine, &AudioEngine::errors, this, [this](const QString &text) {
        // While opening, _liveGen is still 0, so _isLive() alone would lose the error; _openingGen
        // marks that stretch.
        if (!_isLive() && !(_current && _openingGen != 0 && _openingGen == _gen))
            return;
        if (_current->kind != PlayableKind::speech) {
            _failed(_current);
            return;
        }
        debugPrint(QStringLiteral("voice player: reading trouble: ") + text);
        // A reading gets a second chance at the broken segment, while the other kinds fail at
        // once. With no segment found, the message is about an older plan and is ignored.
        if (const std::optional<int> segment = _segmentNamedIn(text))
            detach(_speechTrouble(*segment), "voice player: reading");
    });
    _engineLinks << connect(engine, &AudioEngine::started, this, [this] {
        if (_isLive() && !_pauseAsked)
            _sound(true);
    });
    // Not tied to the live item: silence is true whichever item caused it, and _sound() drops
    // repeats.
    _engineLinks << connect(engine, &AudioEngine::stopped, this, [this] { _sound(false); });
}

QCoro::Task<> VoicePlayer::play(Playable item)
{
    if (micBusy())
        co_return;
    _pauseAsked = false;
    // From here on, each earlier play still waiting somewhere sees a different _gen and gives up
    // at its next check.
    const quint64 g = ++_gen;
    // The requested item changes at once, so the tap shows; _current changes only after the
    // earlier item has halted and a source is there.
    _setRequested(item);
    _setLoading(true);
    if (item.kind == PlayableKind::speech) {
        auto reading = _startReading(std::move(item), g);
        co_await reading;
        co_return;
    }

    QPointer<VoicePlayer> self(this);
    auto preparing = _takeOver(g);
    if (!co_await preparing)
        co_return;
    // self is tested first: the player may have been destroyed during a wait, and then no member
    // may be read. Use this check after each co_await before touching the player.
    const auto gone = [&] { return !self || self->_disposed || self->_gen != g; };

    PlaySource source;
    if (item.source) {
        source = *item.source;
    } else {
        std::exception_ptr failure;
        try {
            auto asking = _host->sourceFor(item);
            source = co_await asking;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            debugPrint(QStringLiteral("voice player: no source: ") + playerFailureText(failure));
            // A failure of an overtaken play is only logged; calling _failed() for it would clear
            // the newer item.
            if (self && !self->_disposed && self->_gen == g)
                _failed(item);
            co_return;
        }
        if (gone())
            co_return;
    }

    _liveGen = 0;
    _setCurrent(item);
    _heardMarked = false;
    // Taken now for _ended(): only a message that was unheard when it started leads on to the next
    // unheard one.
    _startedUnheard = item.unheard();
    const bool placed = item.kind == PlayableKind::voice || item.kind == PlayableKind::audio;
    Micros start = placed ? placeOf(item) : Micros(0);
    const Micros total = item.knownLength();
    // A place within the last second counts as finished. For a 10 s message, 9.2 s starts again
    // from 0 and 8.5 s is kept. If the length is unknown (0), the place is used as it is.
    if (start < Micros(1) || (total > Micros(0) && start >= total - Micros(1'000'000)))
        start = Micros(0);
    _setPosition(start);
    _setDuration(total);

    std::exception_ptr failure;
    try {
        AudioEngine *engine = _engine.get();
        // Set before the call, so an error signalled during the open is still matched to this
        // item.
        _openingGen = g;
        auto opening = engine->open(source, start);
        co_await opening;
        if (gone())
            co_return;
        _openingGen = 0;
        _liveGen = g;
        // The engine may report positions before the start place while it gets there;
        // _followPosition() skips them until this place is reached.
        _startAt = start > Micros(0) ? std::optional<Micros>(start) : std::nullopt;
        if (_engine->duration() > Micros(0))
            _setDuration(_engine->duration());
        // Read after the open, so a rate chosen meanwhile is the one used.
        const double rate = item.kind == PlayableKind::preview ? 1.0 : _voiceRate;
        _setRate(rate);
        auto rating = _engine->setRate(rate);
        co_await rating;
        if (gone())
            co_return;
        // Both can have changed during the waits: pause() may have been called, or a recording may
        // have begun. The item then stays open and silent until resume().
        if (!_pauseAsked && !micBusy()) {
            _holdOutput();
            auto starting = _engine->play();
            co_await starting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice player: ") + playerFailureText(failure));
        if (self && !self->_disposed && self->_gen == g)
            _failed(item);
    }
}

// ---- Reading aloud ----------------------------------------------------------------------------

QCoro::Task<bool> VoicePlayer::_takeOver(quint64 g)
{
    QPointer<VoicePlayer> self(this);
    // Without this wait the first item could start at 0 and at the default rate, although a place
    // and a rate were saved.
    auto readyWait = _ready.settled();
    co_await readyWait;
    const auto gone = [&] { return !self || self->_disposed || self->_gen != g; };
    if (gone())
        co_return false;
    // Must come before _setCurrent(): _current and _position still describe the item being left.
    _keepPlace();
    if (!_engine)
        _makeEngine();
    if (_current) {
        auto halting = _halt();
        co_await halting;
        // Another play may have begun while the engine was stopping; it then owns the engine, and
        // false tells the caller to leave.
        if (gone())
            co_return false;
    }
    co_return true;
}

QCoro::Task<> VoicePlayer::_startReading(Playable item, quint64 g)
{
    QPointer<VoicePlayer> self(this);
    auto preparing = _takeOver(g);
    if (!co_await preparing)
        co_return;
    const auto gone = [&] { return !self || self->_disposed || self->_gen != g; };
    // Holds the shaped plan and the index to begin at; it is optional because planning may throw
    // before there is anything to hold.
    std::optional<std::pair<SpeechPlan, int>> shaped;
    std::exception_ptr failure;
    try {
        auto planning = _host->speechPlan(item);
        SpeechPlan plan = co_await planning;
        shaped = shapeReading(item, std::move(plan));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice player: reading not started: ") + playerFailureText(failure));
        if (self && !self->_disposed && self->_gen == g)
            _speechFailed(item, failure);
        co_return;
    }
    if (gone())
        co_return;
    auto &[plan, start] = *shaped;
    const int count = int(plan.sources.size());
    if (count == 0) {
        // An empty plan has no segment to blame, so the failure names segment 0.
        _speechFailed(item, std::make_exception_ptr(SpeechSegmentFailed(0)));
        co_return;
    }
    // A new reading starts with its retry unspent; -1 matches no segment.
    _retriedSegment = -1;
    Playable planned = item.withPlan(count, plan.voice);
    // The start index is forced into the plan: with 4 segments, a start of 7 becomes 3 and -2
    // becomes 0. qBound needs count to be at least 1, which the check above ensures.
    auto opening = _openReading(std::move(planned), std::move(plan), qBound(0, start, count - 1), g);
    co_await opening;
}

QCoro::Task<> VoicePlayer::_openReading(Playable item, SpeechPlan plan, int segment, quint64 g)
{
    QPointer<VoicePlayer> self(this);
    const auto gone = [&] { return !self || self->_disposed || self->_gen != g; };
    if (!_engine)
        _makeEngine();
    _liveGen = 0;
    // A list of its own, because _plan may be reset by _clear() or replaced while openAll() is
    // still running.
    const QList<PlaySource> sources = plan.sources;
    _plan = std::move(plan);
    _setCurrent(item);
    _heardMarked = false;
    _startedUnheard = false;
    _setSegment(segment);
    _setPosition(Micros(0));
    _setDuration(Micros(0));
    _setRate(item.rate);
    std::exception_ptr failure;
    try {
        AudioEngine *engine = _engine.get();
        _openingGen = g;
        auto opening = engine->openAll(sources, segment);
        co_await opening;
        if (gone())
            co_return;
        _openingGen = 0;
        _liveGen = g;
        _startAt.reset();
        // Taken from _current, not from item: setSpeechRate() may have changed it during the open.
        auto rating = _engine->setRate(_current->rate);
        co_await rating;
        if (gone())
            co_return;
        if (!_pauseAsked && !micBusy()) {
            _holdOutput();
            auto starting = _engine->play();
            co_await starting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice player: reading: ") + playerFailureText(failure));
        if (self && !self->_disposed && self->_gen == g)
            _speechFailed(item, std::make_exception_ptr(SpeechSegmentFailed(segment)));
    }
}

std::optional<int> VoicePlayer::_segmentNamedIn(const QString &text) const
{
    // The engine may have moved past a segment that failed to open before it tells: the error's
    // address says which one it was. An address of none of them is a late word on an older plan.
    if (_plan) {
        // Looks for each segment's address in the error text. The character after a match must not
        // be a letter or digit, so "part1" is not found inside "part12"; the search then goes on
        // further along the text.
        for (qsizetype i = 0; i < _plan->sources.size(); ++i) {
            const QString &url = _plan->sources[i].url;
            for (qsizetype at = text.indexOf(url); at >= 0; at = text.indexOf(url, at + 1)) {
                const qsizetype after = at + url.size();
                if (after >= text.size() || !text.at(after).isLetterOrNumber())
                    return int(i);
            }
        }
    }
    // An address is named, but it belongs to no segment of this plan.
    if (text.contains(QLatin1String("://")))
        return std::nullopt;
    // Without an address, the segment being played is the best answer.
    return _segment;
}

QCoro::Task<> VoicePlayer::_speechTrouble(int s)
{
    if (!_current || _current->kind != PlayableKind::speech)
        co_return;
    // A copy, since _current changes during the waits below; it carries the present reading rate
    // into the new attempt.
    const Playable item = *_current;
    // Only the last retried segment is remembered. Trouble at 3 and again at 3 ends the reading;
    // trouble at 3, then 5, then 3 gets a new try each time.
    if (_retriedSegment == s) {
        // The same segment broke twice.
        _speechFailed(item, std::make_exception_ptr(SpeechSegmentFailed(s)));
        co_return;
    }
    _retriedSegment = s;
    // A new number makes the engine's remaining signals about the broken attempt count for
    // nothing. _pauseAsked is left alone, so a pause during the recovery still holds.
    const quint64 g = ++_gen;
    _liveGen = 0;
    _openingGen = 0;
    _setLoading(true);
    QPointer<VoicePlayer> self(this);
    const auto gone = [&] { return !self || self->_disposed || self->_gen != g; };
    std::exception_ptr failure;
    try {
        auto halting = _halt();
        co_await halting;
        if (gone())
            co_return;
        // Asks for a whole new plan instead of reopening the old sources.
        auto planning = _host->speechPlan(item);
        SpeechPlan fresh = co_await planning;
        if (gone())
            co_return;
        auto [plan, start] = shapeReading(item, std::move(fresh));
        // The reading resumes at the broken segment, not where the plan would begin.
        Q_UNUSED(start);
        const int count = int(plan.sources.size());
        // The new plan may be shorter: with 4 segments the last index is 3, so segment 4 cannot be
        // resumed. The throw lands in the handler below and ends the reading.
        if (s >= count)
            throw SpeechSegmentFailed(s);
        Playable planned = item.withPlan(count, plan.voice);
        auto opening = _openReading(std::move(planned), std::move(plan), s, g);
        co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("voice player: reading not resumed: ") + playerFailureText(failure));
        if (self && !self->_disposed && self->_gen == g)
            _speechFailed(item, failure);
    }
}

void VoicePlayer::_speechFailed(const Playable &item, std::exception_ptr error)
{
    // item must not refer to _current, because _clear() empties that before the signal is sent.
    // Callers pass a copy of their own.
    ++_gen;
    _clear();
    detach(_halt(), "voice player: halt");
    emit speechFailed(item, std::move(error));
}

QCoro::Task<> VoicePlayer::playPreview(std::shared_ptr<const PlaySource> source)
{
    auto playing = play(Playable::preview(std::move(source)));
    co_await playing;
}

QCoro::Task<> VoicePlayer::toggle(Playable item)
{
    // With no current item same() gets null and answers false, so the first tap plays.
    if (!item.same(_current ? &*_current : nullptr)) {
        auto playing = play(std::move(item));
        co_await playing;
    } else if (_playing) {
        auto pausing = pause();
        co_await pausing;
    } else {
        auto resuming = resume();
        co_await resuming;
    }
}

void VoicePlayer::_failed(std::optional<Playable> item)
{
    // item is taken by value because the engine's error handler passes _current, which _clear()
    // resets. The state is cleared before the signal, so a listener may start another item at
    // once.
    ++_gen;
    _clear();
    detach(_halt(), "voice player: halt");
    if (item)
        emit failed(*item);
}

QCoro::Task<> VoicePlayer::_halt()
{
    // The release is held back until the engine has stopped, so the speaker is not handed on early.
    std::function<void()> release = std::exchange(_release, {});
    // The state falls silent before the wait. After it only locals are used, so a halt that was
    // detached does not touch the player again.
    _liveGen = 0;
    _startAt.reset();
    _setPlaying(false);
    _sound(false);
    std::exception_ptr failure;
    if (AudioEngine *engine = _engine.get()) {
        try {
            auto stopping = engine->stop();
            co_await stopping;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (release)
        release();
    // Thrown only now, so the output is given back even when the engine fails to stop.
    if (failure)
        std::rethrow_exception(failure);
}

void VoicePlayer::_clear()
{
    _sound(false);
    _plan.reset();
    // Each setter signals only on a real change, so clearing an idle player is quiet.
    _setRequested(std::nullopt);
    _setLoading(false);
    _setSegment(0);
    _setCurrent(std::nullopt);
    _setPlaying(false);
    _setPosition(Micros(0));
    _setDuration(Micros(0));
}

void VoicePlayer::_sound(bool on)
{
    if (_disposed || on == _audibleNow)
        return;
    _audibleNow = on;
    // Loading ends when sound is really heard, not when the open returns.
    if (on)
        _setLoading(false);
    emit audible(on);
}

void VoicePlayer::_followPosition(Micros position)
{
    // Starting at 42 s, an early report of 0 is skipped; one of 42.1 s passes and lifts the
    // filter. Without it, the shown position would jump back and a wrong place would be
    // remembered.
    if (_startAt && position < *_startAt)
        return;
    _startAt.reset();
    _setPosition(position);
    const Playable item = *_current;
    if (item.kind != PlayableKind::voice && item.kind != PlayableKind::audio)
        return;
    if (position > Micros(0))
        _remember(item, position);
    // The item's message is a fixed copy that stays unheard, so _heardMarked is what limits the
    // signal to once per start.
    if (!_heardMarked && item.unheard() && position >= kHeardAfter) {
        _heardMarked = true;
        emit heard(item);
    }
}

void VoicePlayer::_remember(const Playable &item, Micros place)
{
    // Whole milliseconds are kept: 1,234,567 µs becomes 1234 ms, and placeOf() gives back
    // 1,234,000 µs.
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(place).count();
    if (item.pending()) {
        // Only in memory: the message has no lasting id yet.
        const int at = placeIndex(_pendingPlaces, item.key());
        if (at >= 0)
            _pendingPlaces[at].second = ms;
        else
            _pendingPlaces.append({item.key(), ms});
        return;
    }
    // Taking the old pair out and adding it at the end keeps the list in order of use, so the
    // trimming below drops the place unused for longest.
    if (const int at = placeIndex(_places, item.key()); at >= 0)
        _places.removeAt(at);
    _places.append({item.key(), ms});
    while (_places.size() > kMaxPlaces)
        _places.removeFirst();
    _placesDirty = true;
    // A running timer is not restarted. Positions arrive steadily during play, and restarting at
    // each one would put the save off until playback stops.
    if (!_saveTimer.isActive()) {
        QPointer<VoicePlayer> self(this);
        _saveTimer.start(kSaveDelayMs, [self] {
            if (self)
                self->_savePlaces();
        });
    }
}

void VoicePlayer::_keepPlace()
{
    if (_current && (_current->kind == PlayableKind::voice || _current->kind == PlayableKind::audio)
        && _position > Micros(0))
        _remember(*_current, _position);
    // Leaving an item writes at once instead of waiting for the timer.
    _savePlaces();
}

void VoicePlayer::_savePlaces()
{
    // Cancelled even if nothing is to be written, so a direct save is not followed by a needless
    // timed one.
    _saveTimer.cancel();
    if (!_placesDirty)
        return;
    _placesDirty = false;
    QJsonArray list;
    for (const auto &[key, ms] : std::as_const(_places))
        list.append(QJsonArray{key, ms});
    if (_setup.store)
        detach(_setup.store->write(kPlacesKey, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))),
               "voice player: places save");
}

void VoicePlayer::_dropPlace(const Playable &item)
{
    // Both lists are searched, whether or not the message is still pending.
    if (const int at = placeIndex(_places, item.key()); at >= 0)
        _places.removeAt(at);
    if (const int at = placeIndex(_pendingPlaces, item.key()); at >= 0)
        _pendingPlaces.removeAt(at);
    _placesDirty = true;
    _savePlaces();
}

void VoicePlayer::_ended()
{
    // A copy, because the next play() or _clear() replaces _current.
    const Playable item = *_current;
    // Heard to the end: next time from the start (and the next item does not keep it again).
    _setPosition(Micros(0));
    if (item.kind == PlayableKind::voice || item.kind == PlayableKind::audio)
        _dropPlace(item);
    if (item.kind == PlayableKind::voice && _startedUnheard) {
        if (std::optional<Playable> next = _host->nextUnheard(item)) {
            detach(play(std::move(*next)), "voice player: next unheard");
            return;
        }
    }
    // Nothing follows, so the player goes idle; the raised number keeps late engine signals out.
    ++_gen;
    _clear();
}

QCoro::Task<> VoicePlayer::pause()
{
    std::function<void()> release = std::exchange(_release, {});
    // Set before any wait: an item still opening reads it and then does not start.
    _pauseAsked = true;
    _sound(false);
    _keepPlace();
    std::exception_ptr failure;
    if (AudioEngine *engine = _engine.get()) {
        try {
            auto pausing = engine->pause();
            co_await pausing;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The output is given back only after the engine has answered, and also when pausing failed.
    if (release)
        release();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> VoicePlayer::resume()
{
    if (!_current || micBusy())
        co_return;
    // If the item is still opening, clearing this is enough: its coroutine will start the engine
    // itself, and the check below returns.
    _pauseAsked = false;
    if (!_isLive() || !_engine)
        co_return;
    QPointer<VoicePlayer> self(this);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // halt is awaited after the block.
    std::exception_ptr failure;
    try {
        _holdOutput();
        auto starting = _engine->play();
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self) {
        auto halting = _halt();
        co_await halting;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> VoicePlayer::seek(Micros position)
{
    if (!_current)
        co_return;
    // The user's choice replaces the start place; otherwise a seek to before it would be filtered
    // out by _followPosition().
    _startAt.reset();
    _setPosition(position);
    if (_current->kind == PlayableKind::voice || _current->kind == PlayableKind::audio)
        _remember(*_current, position);
    if (AudioEngine *engine = _engine.get()) {
        auto seeking = engine->seek(position);
        co_await seeking;
    }
}

QCoro::Task<> VoicePlayer::stop()
{
    ++_gen;
    // Must come before _clear(), which resets the item and the position it saves.
    _keepPlace();
    _clear();
    auto halting = _halt();
    co_await halting;
}

QCoro::Task<> VoicePlayer::setRate(double rate)
{
    _setVoiceRate(rate);
    if (_setup.store)
        detach(_setup.store->write(kRateKey, storedRateText(rate)), "voice player: rate save");
    // A reading has a rate of its own, so the voice rate is saved but the shown rate is left as it
    // is.
    if (!_current || _current->kind != PlayableKind::speech)
        _setRate(rate);
    if (_current && (_current->kind == PlayableKind::voice || _current->kind == PlayableKind::audio) && _engine) {
        auto rating = _engine->setRate(rate);
        co_await rating;
    }
}

QCoro::Task<> VoicePlayer::setSpeechRate(double rate)
{
    if (!_current || _current->kind != PlayableKind::speech || sameRate(_current->rate, rate))
        co_return;
    // The rate is kept in the item, so an open still under way and a later retry both pick it up.
    _setCurrent(_current->atRate(rate));
    _setRate(rate);
    if (_engine) {
        auto rating = _engine->setRate(rate);
        co_await rating;
    }
}

QCoro::Task<> VoicePlayer::cycleRate()
{
    if (_current && _current->kind == PlayableKind::speech) {
        const double next = nextReadingRate(_current->rate);
        auto setting = setSpeechRate(next);
        co_await setting;
        emit speechRateSaved(next);
        co_return;
    }
    // Used when the present rate is none of the listed ones. Otherwise the next one is taken,
    // wrapping round: 1.0 to 1.5, 1.5 to 2.0, and 2.0 (index 2) to index 3 % 3 = 0, which is 1.0.
    double next = kVoiceRates.front();
    for (size_t i = 0; i < kVoiceRates.size(); ++i)
        if (sameRate(kVoiceRates[i], _voiceRate))
            next = kVoiceRates[(i + 1) % kVoiceRates.size()];
    auto setting = setRate(next);
    co_await setting;
}

Micros VoicePlayer::placeOf(const Playable &item) const
{
    // A pending message has its place in the separate list that is not saved; an item without a
    // place gives 0.
    const PlaceList &places = item.pending() ? _pendingPlaces : _places;
    const int at = placeIndex(places, item.key());
    return at < 0 ? Micros(0) : Micros(places[at].second * 1000);
}

QCoro::Task<> VoicePlayer::forget()
{
    // Tells a _restore() still waiting for the stored places to drop them, or they would return
    // after being cleared.
    ++_placesGen;
    _saveTimer.cancel();
    _places.clear();
    _pendingPlaces.clear();
    _placesDirty = false;
    if (_setup.store) {
        auto writing = _setup.store->write(kPlacesKey, QStringLiteral("[]"));
        co_await writing;
    }
}

QCoro::Task<> VoicePlayer::dispose()
{
    std::function<void()> release = std::exchange(_release, {});
    ++_gen;
    _liveGen = 0;
    // Saves the last place while the player still has its item.
    _keepPlace();
    _disposed = true;
    for (const QMetaObject::Connection &link : std::as_const(_engineLinks))
        disconnect(link);
    // Emptied so that the destructor has no links left to cut.
    _engineLinks.clear();
    // The engine goes with this step, so that a player dropped meanwhile cannot reach it.
    std::unique_ptr<AudioEngine> engine = std::move(_engine);
    if (engine) {
        try {
            auto disposing = engine->dispose();
            co_await disposing;
        } catch (...) {
            debugPrint(QStringLiteral("voice player: dispose failed (") + failureTypeName(std::current_exception())
                       + QStringLiteral(")"));
        }
    }
    // The engine is destroyed before the output is handed on.
    engine.reset();
    if (release)
        release();
}

QString VoicePlayer::rateLabel(double rate)
{
    // 2.0 gives "2×" and 1.5 gives "1.5×", or "1,5×" in Vietnamese, which writes a decimal comma.
    QString text = std::floor(rate) == rate ? QString::number(qint64(rate))
                                            : QString::number(rate, 'g', QLocale::FloatingPointShortest);
    if (appLanguage() == QLatin1String("vi"))
        text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text + QStringLiteral("×");
}

QCoro::Task<> VoicePlayer::_restore()
{
    QPointer<VoicePlayer> self(this);
    // Compared again after the read, to notice a forget() in between.
    const quint64 placesGen = _placesGen;
    LocalStore *store = _setup.store;
    if (!store)
        co_return;
    auto readingRate = store->read(kRateKey);
    const std::optional<QString> rateText = co_await readingRate;
    if (!self)
        co_return;
    bool parsed = false;
    const double saved = rateText ? rateText->trimmed().toDouble(&parsed) : 0.0;
    // A rate other than 1.0 chosen while the read ran wins over the saved one. Text that is not a
    // number changes nothing.
    if (parsed && sameRate(_voiceRate, 1.0)) {
        for (const double known : kVoiceRates) {
            // Only listed rates are taken over: a saved "1.25" is ignored. The listed value is
            // used, not the parsed one.
            if (!sameRate(known, saved))
                continue;
            _setVoiceRate(known);
            if (!_current || _current->kind != PlayableKind::speech)
                _setRate(known);
        }
    }
    if (!_setup.rememberPlaces)
        co_return;
    auto readingPlaces = store->read(kPlacesKey);
    const std::optional<QString> placesText = co_await readingPlaces;
    if (!self || _disposed || _placesGen != placesGen || !placesText || placesText->isEmpty())
        co_return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(placesText->toUtf8(), &error);
    if (!doc.isArray()) {
        debugPrint(QStringLiteral("voice player: places not read: ")
                   + (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a list")));
        co_return;
    }
    // Places already in memory are set aside, the stored list is read in, and they are then added
    // at the end as the newest, replacing stored ones with the same key.
    const PlaceList meanwhile = std::exchange(_places, {});
    for (const QJsonValue &element : doc.array()) {
        if (!element.isArray() || element.toArray().size() != 2)
            continue;
        const QJsonArray pair = element.toArray();
        const QVariant ms = pair.at(1).toVariant();
        // A whole JSON number arrives as LongLong and a fraction as a double, so ["12:345", 1500]
        // is taken and ["12:345", 12.5] is skipped. A bad pair does not spoil the rest of the
        // list.
        if (!pair.at(0).isString() || ms.typeId() != QMetaType::LongLong)
            continue;
        const QString key = pair.at(0).toString();
        // If a key is stored twice, the later value wins and the earlier position in the list
        // stays.
        if (const int at = placeIndex(_places, key); at >= 0)
            _places[at].second = ms.toLongLong();
        else
            _places.append({key, ms.toLongLong()});
    }
    for (const auto &entry : meanwhile) {
        if (const int at = placeIndex(_places, entry.first); at >= 0)
            _places.removeAt(at);
        _places.append(entry);
    }
    while (_places.size() > kMaxPlaces)
        _places.removeFirst();
}

// ---- Notifiers --------------------------------------------------------------------------------

void VoicePlayer::_setCurrent(std::optional<Playable> item)
{
    // The rate is not compared, so setSpeechRate() does not signal a new item. Messages are
    // compared by pointer: an item built afresh from the same message counts as a change, which
    // lets listeners see its newer content.
    const bool same = item.has_value() == _current.has_value()
                      && (!item
                          || (item->same(&*_current) && item->message == _current->message
                              && item->segments == _current->segments && item->voice == _current->voice));
    _current = std::move(item);
    if (!same)
        emit currentChanged();
}

void VoicePlayer::_setRequested(std::optional<Playable> item)
{
    // Segments and voice are left out here; they are known only once a plan exists, after the
    // request was made.
    const bool same = item.has_value() == _requested.has_value()
                      && (!item || (item->same(&*_requested) && item->message == _requested->message));
    _requested = std::move(item);
    if (!same)
        emit requestedChanged();
}

void VoicePlayer::_setLoading(bool on)
{
    // The new value is stored before the comparison with the old one, so listeners already read
    // the new state. The setters below work the same way.
    if (std::exchange(_loading, on) != on)
        emit loadingChanged();
}

void VoicePlayer::_setPlaying(bool on)
{
    if (std::exchange(_playing, on) != on)
        emit playingChanged();
}

void VoicePlayer::_setPosition(Micros position)
{
    if (std::exchange(_position, position) != position)
        emit positionChanged();
}

void VoicePlayer::_setDuration(Micros duration)
{
    if (std::exchange(_duration, duration) != duration)
        emit durationChanged();
}

void VoicePlayer::_setVoiceRate(double rate)
{
    // The value is stored even when the difference is too small to signal.
    if (!sameRate(std::exchange(_voiceRate, rate), rate))
        emit voiceRateChanged();
}

void VoicePlayer::_setRate(double rate)
{
    if (!sameRate(std::exchange(_rate, rate), rate))
        emit rateChanged();
}

void VoicePlayer::_setSegment(int segment)
{
    if (std::exchange(_segment, segment) != segment)
        emit segmentChanged();
}

} // namespace doz
