/*
 * Boils a list of WebRTC statistics reports down to one flat object of numbers. inboundOf reads
 * just the incoming counters, statsOf the full set, and both use the first inbound audio report
 * they find. A list with several should therefore pass through receiverReports first. The helpers
 * return pointers into the caller's list, which must stay unchanged while they are in use.
 */
#include "calls/call_stats.h"

#include "models/json_read.h"

#include <QHash>
#include <QLatin1StringView>
#include <QString>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

bool hasType(const QJsonObject &report, QLatin1StringView type)
{
    return report.value(QLatin1String("type")).toString() == type;
}

// "audio", or no kind at all (older stacks name it "mediaType").
bool audioOrUnnamed(const QJsonObject &report, bool withMediaType)
{
    QJsonValue kind = report.value(QLatin1String("kind"));
    // The older name is consulted only when "kind" is absent, so a report with kind "video" is
    // never taken for audio.
    if (kind.isUndefined() && withMediaType)
        kind = report.value(QLatin1String("mediaType"));
    return kind.isUndefined() || kind.toString() == QLatin1String("audio");
}

const QJsonObject *firstInbound(const QList<QJsonObject> &reports)
{
    for (const QJsonObject &report : reports)
        if (hasType(report, QLatin1StringView("inbound-rtp")) && audioOrUnnamed(report, true))
            return &report;
    return nullptr;
}

const QJsonObject *firstOf(const QList<QJsonObject> &reports, QLatin1StringView type)
{
    for (const QJsonObject &report : reports)
        if (hasType(report, type))
            return &report;
    return nullptr;
}

// Prefers the pair named by the last transport report that names one. If there is none, or its id
// is not in the list, it takes the first pair marked selected, or nominated and succeeded. Null
// means no pair is in use yet.
const QJsonObject *selectedPair(const QList<QJsonObject> &reports, const QHash<QString, const QJsonObject *> &byId)
{
    const QJsonObject *transport = nullptr;
    for (const QJsonObject &report : reports)
        if (hasType(report, QLatin1StringView("transport"))
            && report.contains(QLatin1String("selectedCandidatePairId")))
            transport = &report;
    if (transport)
        if (const QJsonObject *pair = byId.value(transport->value(QLatin1String("selectedCandidatePairId")).toString()))
            return pair;
    for (const QJsonObject &report : reports) {
        if (!hasType(report, QLatin1StringView("candidate-pair")))
            continue;
        if (json::_bool(report.value(QLatin1String("selected")))
            || (json::_bool(report.value(QLatin1String("nominated")))
                && report.value(QLatin1String("state")).toString() == QLatin1String("succeeded")))
            return &report;
    }
    return nullptr;
}

bool isRelay(const QJsonObject *candidate)
{
    return candidate && candidate->value(QLatin1String("candidateType")).toString() == QLatin1String("relay");
}

qint64 roundedMs(double seconds)
{
    return std::llround(seconds * 1000);
}

} // namespace

// Accepts numbers sent as strings too: " 42 " gives 42. Text that doesn't parse, infinities, NaN
// and other types give 0, so the sums that follow stay finite.
double _num(const QJsonValue &value)
{
    if (value.isDouble())
        return json::number(value);
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().trimmed().toDouble(&ok);
        return ok && std::isfinite(parsed) ? parsed : 0;
    }
    return 0;
}

// Keeps the inbound audio report with the most packets received and drops the other inbound audio
// ones; reports of other kinds stay. On a tie the earlier one wins, and a list without inbound
// audio comes back unchanged.
QList<QJsonObject> receiverReports(QList<QJsonObject> reports)
{
    const auto inboundAudio = [](const QJsonObject &report) {
        return hasType(report, QLatin1StringView("inbound-rtp")) && audioOrUnnamed(report, true);
    };
    const auto received = [](const QJsonObject &report) {
        return _num(report.value(QLatin1String("packetsReceived")));
    };
    qsizetype receiving = -1;
    for (qsizetype i = 0; i < reports.size(); ++i)
        if (inboundAudio(reports[i]) && (receiving < 0 || received(reports[i]) > received(reports[receiving])))
            receiving = i;
    if (receiving < 0)
        return reports;
    // A copy, not a reference, because removeIf moves elements within the list while the
    // comparison still needs this one.
    const QJsonObject kept = reports[receiving];
    reports.removeIf([&](const QJsonObject &report) { return inboundAudio(report) && report != kept; });
    return reports;
}

QJsonObject inboundOf(const QList<QJsonObject> &reports)
{
    const QJsonObject *inbound = firstInbound(reports);
    // An empty object, rather than zeros, sets "no inbound audio" apart from "nothing received
    // yet".
    if (!inbound)
        return {};
    return {{QStringLiteral("packets_in"), _num(inbound->value(QLatin1String("packetsReceived")))},
            {QStringLiteral("bytes_in"), _num(inbound->value(QLatin1String("bytesReceived")))}};
}

// Builds the full sample. With counters, loss covers the time since the previous call and the
// totals are stored for the next one; without them, it covers the whole stream.
QJsonObject statsOf(const QList<QJsonObject> &reports, StatsCounters *counters)
{
    QHash<QString, const QJsonObject *> byId;
    for (const QJsonObject &report : reports)
        byId.insert(report.value(QLatin1String("id")).toString(), &report);

    const QJsonObject *pair = selectedPair(reports, byId);
    const QJsonObject *inbound = firstInbound(reports);
    const QJsonObject *remote = firstOf(reports, QLatin1StringView("remote-inbound-rtp"));
    const QJsonObject *source = nullptr;
    for (const QJsonObject &report : reports)
        if (hasType(report, QLatin1StringView("media-source")) && audioOrUnnamed(report, false)) {
            source = &report;
            break;
        }
    const auto of = [](const QJsonObject *report, const char *key) {
        return report ? _num(report->value(QLatin1String(key))) : 0.0;
    };

    // The selected pair's own round trip comes first, then the one the remote side reported, then
    // 0. Both are in seconds until roundedMs converts them.
    const double rtt = pair && pair->contains(QLatin1String("currentRoundTripTime")) ? of(pair, "currentRoundTripTime")
                                                                                     : of(remote, "roundTripTime");
    const double totalLost = of(inbound, "packetsLost");
    const double totalReceived = of(inbound, "packetsReceived");
    double lost = totalLost;
    double received = totalReceived;
    // The reports carry running totals. If 10 lost and 990 received were stored and the totals are
    // now 15 and 1085, the differences are 5 and 95, a loss of 5 %.
    if (counters) {
        lost -= counters->lost;
        received -= counters->received;
        counters->lost = totalLost;
        counters->received = totalReceived;
    }
    // The lost total can shrink when late packets arrive or a stream restarts; a difference of
    // zero or less counts as no loss.
    const double inboundLoss = lost + received > 0 && lost > 0 ? lost * 100 / (lost + received) : 0;
    // A fraction from the remote side about the audio sent from here. The larger of the two losses
    // is reported, so trouble in either direction shows.
    const double remoteLoss = of(remote, "fractionLost") * 100;
    // A relay at either end of the pair is enough.
    const bool relay = pair
                       && (isRelay(byId.value(pair->value(QLatin1String("localCandidateId")).toString()))
                           || isRelay(byId.value(pair->value(QLatin1String("remoteCandidateId")).toString())));

    QJsonObject stats{{QStringLiteral("rtt_ms"), roundedMs(rtt)},
                      {QStringLiteral("loss_pct"), std::max(inboundLoss, remoteLoss)},
                      {QStringLiteral("jitter_ms"), roundedMs(of(inbound, "jitter"))},
                      {QStringLiteral("relay"), relay ? 1 : 0},
                      {QStringLiteral("bytes_in"), of(inbound, "bytesReceived")}};
    // Without inbound audio packets_in is left out, while bytes_in above is still present as 0.
    if (inbound) {
        stats.insert(QStringLiteral("packets_in"), totalReceived);
        if (inbound->contains(QLatin1String("audioLevel")))
            stats.insert(QStringLiteral("rx_level"), of(inbound, "audioLevel"));
    }
    // The levels are added only if reported, so a missing one isn't mistaken for silence.
    if (source && source->contains(QLatin1String("audioLevel")))
        stats.insert(QStringLiteral("tx_level"), of(source, "audioLevel"));
    return stats;
}

} // namespace doz
