#pragma once

// The WebRTC statistics of a call reduced to the few figures the call reads: its quality display,
// its reconnect checks and the report it sends. Reports are maps in the W3C statistics names, each
// with its "id" and "type".

#include <QJsonObject>
#include <QJsonValue>
#include <QList>

namespace doz {

// The inbound audio totals of the last full sample, so that a full sample's loss covers only the
// time since the one before. One per peer; only statsOf moves them.
struct StatsCounters {
    double lost = 0;
    double received = 0;
};

// "rtt_ms", "loss_pct", "jitter_ms", "relay", "bytes_in"; "packets_in" with an inbound audio
// report, "rx_level" and "tx_level" when the reports have a level. With counters the loss is the
// share since their totals, which then take the new ones.
QJsonObject statsOf(const QList<QJsonObject> &reports, StatsCounters *counters = nullptr);
// The light sample of one receiver: "packets_in" and "bytes_in", or nothing.
QJsonObject inboundOf(const QList<QJsonObject> &reports);
// The reports of the call's one receiver out of all of a peer's. This stack reports every inbound
// stream it has heard of, also one that never carried a packet and, in no fixed order, beside the
// one that does: of the inbound audio reports only the one that received the most stays.
QList<QJsonObject> receiverReports(QList<QJsonObject> reports);
// A number as it is, a text read as one; 0 for anything else.
double _num(const QJsonValue &value);

} // namespace doz
