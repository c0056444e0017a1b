#pragma once

// Reading a bot's message aloud: the server reads the text in numbered audio segments that the
// voice player plays one after the other as a playlist. Here are the reading's plan, the failure
// of one segment, the reading rates, the records of failed readings that the state keeps, and the
// small steps that build and shape a plan.

#include "voice/audio_engine.h"

#include <QList>
#include <QString>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
struct Playable;
struct SpeechStart;

// What a reading plays: one source per segment, in order, and the voice the server read with.
struct SpeechPlan {
    QList<PlaySource> sources;
    QString voice;
    bool operator==(const SpeechPlan &) const = default;
};

// A reading stopped at one segment: it could not be opened or broke twice.
class SpeechSegmentFailed : public std::exception {
public:
    explicit SpeechSegmentFailed(int segment)
        : _segment(segment), _text("SpeechSegmentFailed(" + std::to_string(segment) + ")")
    {
    }
    int segment() const { return _segment; }
    // "SpeechSegmentFailed(3)".
    QString text() const { return QString::fromStdString(_text); }
    const char *what() const noexcept override { return _text.c_str(); }

private:
    int _segment;
    std::string _text;
};

// The reading rates in their cycling order; a reading starts at the account's "tts_rate".
inline constexpr std::array<double, 5> kReadingRates{0.8, 1.0, 1.25, 1.5, 2.0};
// The rate after this one, wrapping after 2.0; a rate not in the list gives 0.8.
double nextReadingRate(double rate);

// The keys the state remembers about readings ("<chat>:<message>"), the newest kLimit, oldest
// first; a key added again keeps its place.
class RecentKeys {
public:
    static constexpr int kLimit = 200;
    bool contains(const QString &key) const { return _keys.contains(key); }
    void add(const QString &key);
    // Whether it was there.
    bool remove(const QString &key) { return _keys.removeOne(key); }
    bool isEmpty() const { return _keys.isEmpty(); }
    int size() const { return int(_keys.size()); }
    void clear() { _keys.clear(); }

private:
    QList<QString> _keys;
};

// The segment where each message's last reading stopped, the newest kLimit keys; writing a key makes
// it the newest.
class RecentSegments {
public:
    static constexpr int kLimit = RecentKeys::kLimit;
    void put(const QString &key, int segment);
    // The segment kept for the key, taken out; none when there is none.
    std::optional<int> take(const QString &key);
    bool contains(const QString &key) const;
    bool isEmpty() const { return _entries.isEmpty(); }
    int size() const { return int(_entries.size()); }
    void clear() { _entries.clear(); }

private:
    QList<std::pair<QString, int>> _entries;
};

// The plan of a started reading: one source per segment at the reading's address on that server,
// with the server's player headers; a streamed reading asks for mp3 and is played as a live stream.
QCoro::Task<SpeechPlan> speechPlanFor(Api &api, qint64 chatId, SpeechStart answer);

// Applies the reading's window (given the segment count: the first segment to play and how many
// segments from the start to keep) or its start segment: the plan kept and the segment to start at.
std::pair<SpeechPlan, int> shapeReading(const Playable &item, SpeechPlan plan);

} // namespace doz
