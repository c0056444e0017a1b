#pragma once

// The one player of everything heard inside a chat: voice messages, audio files, the preview of a
// recorded clip before it is sent, and bot messages read aloud in segments (read_aloud.h). One item plays at a time;
// starting another keeps the place of the one before. It remembers where each message was left (the newest 200, saved
// on the device), keeps one rate for voice and audio across restarts, tells once when an incoming voice message has
// been heard for a second, and goes on with the chat's next unheard one when such a message ends.
//
// It knows nothing of chats or servers: it asks its host for what it needs and tells what happened by signals.

// Qt first: moc reads this header.
#include <QObject>

#include "base/pending.h"
#include "engine/clock.h"
#include "voice/audio_engine.h"
#include "voice/read_aloud.h"

#include <QList>
#include <QPair>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;
struct ChatMessage;

enum class PlayableKind { voice, audio, speech, preview };

// The named inputs of a reading.
struct SpeechOptions {
    double rate = 1.0;
    // What the now-playing bar shows until the reading is planned ("Đọc to · {name}").
    QString label;
    // The segment to start at.
    int from = 0;
    // The reading is for the voice chat; the server is told so.
    bool voiceMode = false;
    // Given the segment count: the first segment to play and how many from the start to keep.
    std::function<std::pair<int, int>(int segments)> window;
};

// What the player is asked to play.
struct Playable {
    std::shared_ptr<const ChatMessage> message; // none for a preview
    PlayableKind kind = PlayableKind::voice;
    qint64 chatId = 0;
    qint64 messageId = 0;
    // A fixed source; none: the player asks its hooks. A preview is known by this very object.
    std::shared_ptr<const PlaySource> source;
    // The rate of this item; used for a reading only.
    double rate = 1.0;
    // A reading's: its label, its segment count and the voice the server read with once planned,
    // where it starts, its window and whether it is for the voice chat.
    QString label;
    int segments = 0;
    QString voice;
    int from = 0;
    std::function<std::pair<int, int>(int segments)> window;
    bool voiceMode = false;

    // The message's playable: audio for a file of kind "audio", else voice.
    static Playable of(const ChatMessage &message);
    static Playable preview(std::shared_ptr<const PlaySource> source);
    // The reading aloud of the message's text.
    static Playable speech(const ChatMessage &message, SpeechOptions options = {});
    // Copies with the rate, or the segment count and voice of a plan, replaced.
    Playable atRate(double newRate) const;
    Playable withPlan(int count, QString planVoice) const;

    // "<chat>:<message>", the name of the remembered place.
    QString key() const;
    // The same item: for a preview the same source object, else the same kind and key.
    bool same(const Playable *other) const;
    // An incoming voice message not yet listened to.
    bool unheard() const;
    bool pending() const;
    // The message's voice length, 0 when unknown.
    Micros knownLength() const;
};

// What the player asks of its owner. Each answer has the meaning an owner that knows nothing would give: no source,
// no next item, no reading, no speaker to hold, no recording, the real engine.
class VoicePlayerHost {
public:
    virtual ~VoicePlayerHost() = default;
    virtual QCoro::Task<PlaySource> sourceFor(Playable item);
    virtual std::optional<Playable> nextUnheard(const Playable &item);
    // A reading's plan (the server starts a reading each time it is asked).
    virtual QCoro::Task<SpeechPlan> speechPlan(Playable item);
    // Begins one use of the speaker; the function it returns ends it.
    virtual std::function<void()> holdOutput();
    // True while a recording holds the microphone.
    virtual bool recording() const;
    // Makes the engine on first play.
    virtual std::unique_ptr<AudioEngine> makeEngine();
};

struct VoicePlayerSetup {
    LocalStore *store = nullptr;
    // Read the remembered places at start (false once a sign-out forgot them).
    bool rememberPlaces = true;
};

class VoicePlayer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPlaces = 200;
    static constexpr qint64 kSaveDelayMs = 5000;
    static constexpr Micros kHeardAfter = Micros(1'000'000);

    VoicePlayer(std::unique_ptr<VoicePlayerHost> host, VoicePlayerSetup setup, QObject *parent = nullptr);
    ~VoicePlayer() override;

    // ---- What views read; each has its change signal ----
    const std::optional<Playable> &current() const { return _current; }
    const std::optional<Playable> &requested() const { return _requested; }
    bool loading() const { return _loading; }
    bool playing() const { return _playing; }
    Micros position() const { return _position; }
    Micros duration() const { return _duration; }
    double voiceRate() const { return _voiceRate; }
    double rate() const { return _rate; }
    // The reading's segment that plays (0 when nothing is read); its count is current()->segments.
    int segment() const { return _segment; }
    // The saved rate and places have been read.
    const Pending &ready() const { return _ready; }
    bool micBusy() const;

    // Completes when the item has started, failed or been superseded.
    QCoro::Task<> play(Playable item);
    // A local clip, at rate 1.0.
    QCoro::Task<> playPreview(std::shared_ptr<const PlaySource> source);
    QCoro::Task<> toggle(Playable item);
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> seek(Micros position);
    QCoro::Task<> stop();
    // The voice and audio rate, saved on the device.
    QCoro::Task<> setRate(double rate);
    // The rate of the reading that plays; nothing when no reading is current or it has that rate.
    QCoro::Task<> setSpeechRate(double rate);
    // The next voice rate, or for a reading the next reading rate (told by speechRateSaved).
    QCoro::Task<> cycleRate();
    Micros placeOf(const Playable &item) const;
    // Forgets every remembered place and saves none (sign-out).
    QCoro::Task<> forget();
    QCoro::Task<> dispose();

    // "1×", "1,5×" in Vietnamese, "1.5×" in English.
    static QString rateLabel(double rate);

    static const QString kRateKey;
    static const QString kPlacesKey;

signals:
    void currentChanged();
    void requestedChanged();
    void loadingChanged();
    void playingChanged();
    void positionChanged();
    void durationChanged();
    void voiceRateChanged();
    void rateChanged();
    void segmentChanged();
    // True when sound starts coming out, false when it stops.
    void audible(bool on);
    // An incoming voice message has been listened to for a second.
    void heard(const doz::Playable &item);
    void failed(const doz::Playable &item);
    // A reading failed with the error (SpeechSegmentFailed, ApiException, …); the player is clear.
    void speechFailed(const doz::Playable &item, std::exception_ptr error);
    // The user cycled the reading rate to this one.
    void speechRateSaved(double rate);

private:
    using PlaceList = QList<QPair<QString, qint64>>; // key → ms, oldest first

    bool _isLive() const;
    void _makeEngine();
    QCoro::Task<> _halt();
    void _clear();
    void _failed(std::optional<Playable> item);
    void _sound(bool on);
    void _followPosition(Micros position);
    void _remember(const Playable &item, Micros place);
    void _keepPlace();
    void _savePlaces();
    void _ended();
    void _dropPlace(const Playable &item);
    void _holdOutput();
    void _releaseOutput();
    QCoro::Task<> _restore();

    // Reading aloud: the start, the opening at a segment, the re-plan after trouble, the failure.
    // A start's first steps: the saved places read, the place of what plays kept and that item
    // halted. False when start g was superseded (or the player went) meanwhile.
    QCoro::Task<bool> _takeOver(quint64 g);
    QCoro::Task<> _startReading(Playable item, quint64 g);
    QCoro::Task<> _openReading(Playable item, SpeechPlan plan, int segment, quint64 g);
    // Trouble at segment s: re-planned once from there, else the reading fails.
    QCoro::Task<> _speechTrouble(int s);
    // The segment whose address an engine error names, else the one that plays; none when it names
    // an address of no segment of this plan.
    std::optional<int> _segmentNamedIn(const QString &text) const;
    void _speechFailed(const Playable &item, std::exception_ptr error);

    void _setCurrent(std::optional<Playable> item);
    void _setRequested(std::optional<Playable> item);
    void _setLoading(bool on);
    void _setPlaying(bool on);
    void _setPosition(Micros position);
    void _setDuration(Micros duration);
    void _setVoiceRate(double rate);
    void _setRate(double rate);
    void _setSegment(int segment);

    std::unique_ptr<VoicePlayerHost> _host;
    VoicePlayerSetup _setup;
    std::unique_ptr<AudioEngine> _engine;
    QList<QMetaObject::Connection> _engineLinks;
    Pending _ready;

    std::optional<Playable> _current;
    std::optional<Playable> _requested;
    bool _loading = false;
    bool _playing = false;
    Micros _position{0};
    Micros _duration{0};
    double _voiceRate = 1.0;
    double _rate = 1.0;
    int _segment = 0;
    std::optional<SpeechPlan> _plan;
    int _retriedSegment = -1;

    quint64 _gen = 0;
    quint64 _liveGen = 0;
    quint64 _openingGen = 0; // the attempt whose open runs
    std::optional<Micros> _startAt;
    bool _pauseAsked = false;
    bool _heardMarked = false;
    bool _startedUnheard = false;
    bool _disposed = false;
    bool _audibleNow = false;
    std::function<void()> _release;

    PlaceList _places;
    PlaceList _pendingPlaces;
    bool _placesDirty = false;
    Timer _saveTimer;
    quint64 _placesGen = 0;
};

} // namespace doz
