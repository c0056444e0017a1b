/*
 * Keeps small bounded records about readings and turns a started reading into a playlist.
 * speechPlanFor makes one source per segment, and shapeReading cuts such a list and names the
 * index to start at. The two record classes hold their entries oldest first and drop from the
 * front beyond their limit.
 */
#include "voice/read_aloud.h"

#include "api/api.h"
#include "voice/voice_player.h"

#include <QtGlobal>

#include <cmath>

namespace doz {

double nextReadingRate(double rate)
{
    // 2.0 sits at index 4, and (4 + 1) % 5 leads back to 0.8.
    for (size_t i = 0; i < kReadingRates.size(); ++i)
        if (std::abs(kReadingRates[i] - rate) < 1e-9)
            return kReadingRates[(i + 1) % kReadingRates.size()];
    return kReadingRates.front();
}

void RecentKeys::add(const QString &key)
{
    if (_keys.contains(key))
        return;
    _keys.append(key);
    while (_keys.size() > kLimit)
        _keys.removeFirst();
}

void RecentSegments::put(const QString &key, int segment)
{
    // Taking the old entry out first keeps one entry per key and moves a rewritten key to the
    // newest end.
    take(key);
    _entries.append({key, segment});
    while (_entries.size() > kLimit)
        _entries.removeFirst();
}

std::optional<int> RecentSegments::take(const QString &key)
{
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        if (_entries[i].first == key)
            return _entries.takeAt(i).second;
    }
    return std::nullopt;
}

bool RecentSegments::contains(const QString &key) const
{
    for (const auto &entry : _entries)
        if (entry.first == key)
            return true;
    return false;
}

QCoro::Task<SpeechPlan> speechPlanFor(Api &api, qint64 chatId, SpeechStart answer)
{
    const bool streamed = answer.stream;
    auto passing = api._pass();
    const HeaderList headers = co_await passing;
    SpeechPlan plan;
    plan.voice = answer.voice;
    for (qint64 i = 0; i < answer.segments; ++i) {
        const std::optional<QString> format = streamed ? std::optional<QString>(QStringLiteral("mp3")) : std::nullopt;
        const QUrl address = api.speechUrl(chatId, answer.sessionId, int(i), format);
        plan.sources.append(PlaySource{address.toString(), headers, streamed});
    }
    co_return plan;
}

std::pair<SpeechPlan, int> shapeReading(const Playable &item, SpeechPlan plan)
{
    const int n = int(plan.sources.size());
    if (!item.window || n <= 0)
        return {std::move(plan), item.from};
    // With five segments, a window answering (3, 4) keeps segments 0 to 3 and starts at 3; (7, 9)
    // is bounded to all five, starting at 4.
    const auto [first, wanted] = item.window(n);
    const int end = qBound(1, wanted, n);
    plan.sources = plan.sources.mid(0, end);
    return {std::move(plan), qBound(0, first, end - 1)};
}

} // namespace doz
