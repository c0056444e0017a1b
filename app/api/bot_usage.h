#pragma once

// How far a bot's account at its AI provider used its limits: the provider, plan, account and
// status, and one window per limit with its share used and when it refills.
//
//   if (const std::optional<BotUsage> usage = BotUsage::fromJson(reply.value("usage"))) ...

#include "models/json_read.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct UsageWindow {
    QString label;
    double usedPercent = 0; // always within 0 to 100
    std::optional<Timestamp> resetsAt;
    QString note;
    bool operator==(const UsageWindow &) const = default;
};

struct BotUsage {
    QString provider;
    QString plan;
    QString account;
    QString status = QStringLiteral("ok");
    QString note;
    QList<UsageWindow> windows;
    Timestamp updatedAt;

    // None when value is not an object with a text "provider" and an integer "updated_at"; windows
    // without a text "label" or a number "used_percent" are left out. Throws TypeError for a time
    // no date can hold, so that the reply is not read at all.
    static std::optional<BotUsage> fromJson(const QJsonValue &value);
    bool operator==(const BotUsage &) const = default;
};

} // namespace doz
