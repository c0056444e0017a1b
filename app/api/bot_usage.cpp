/*
 * Builds a BotUsage from the usage part of a reply, with three outcomes for bad input. Missing
 * required fields yield none, a malformed window is skipped while the rest is kept, and an integer
 * time out of range throws out of the whole read.
 */
#include "api/bot_usage.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace doz {

namespace {

// Both callers check json::isInt first, so toInteger() does not fall back to 0, which would pass
// for a real time.
Timestamp usageTime(const QJsonValue &value, const char *key)
{
    const std::optional<Timestamp> time = json::timeFromSeconds(value.toInteger());
    if (!time)
        throw TypeError(QStringLiteral("%1 is outside the dates a time can hold").arg(QLatin1String(key)));
    return *time;
}

QString usageText(const QJsonObject &o, const char *key)
{
    return json::tolerantText(json::at(o, key));
}

} // namespace

std::optional<BotUsage> BotUsage::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue provider = json::at(o, "provider");
    const QJsonValue updated = json::at(o, "updated_at");
    if (!provider.isString() || !json::isInt(updated))
        return std::nullopt;
    BotUsage usage;
    usage.provider = provider.toString();
    usage.plan = usageText(o, "plan");
    usage.account = usageText(o, "account");
    usage.status = json::tolerantText(json::at(o, "status"), QStringLiteral("ok"));
    usage.note = usageText(o, "note");
    usage.updatedAt = usageTime(updated, "updated_at");
    const QJsonValue windows = json::at(o, "windows");
    if (windows.isArray()) {
        for (const QJsonValue &item : windows.toArray()) {
            if (!item.isObject())
                continue;
            const QJsonObject w = item.toObject();
            const QJsonValue label = json::at(w, "label");
            const QJsonValue used = json::at(w, "used_percent");
            // isDouble() holds for whole numbers too, so 40 and 40.5 both pass, while the text
            // "40" drops the window.
            if (!label.isString() || !used.isDouble())
                continue;
            UsageWindow window;
            window.label = label.toString();
            // Keeps the range the field promises: 130 becomes 100 and -5 becomes 0.
            window.usedPercent = std::clamp(json::number(used), 0.0, 100.0);
            const QJsonValue resets = json::at(w, "resets_at");
            if (json::isInt(resets))
                window.resetsAt = usageTime(resets, "resets_at");
            window.note = usageText(w, "note");
            usage.windows.append(window);
        }
    }
    return usage;
}

} // namespace doz
