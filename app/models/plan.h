#pragma once

// A bot chat's plan: a board of work items in titled groups, the jobs behind them, and the
// small references to it that messages carry. Every parser here answers none instead of failing.

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

// A plan card inside a message.
struct PlanCardRef {
    QString planId;

    static std::optional<PlanCardRef> tryParse(const QJsonValue &value);
    bool operator==(const PlanCardRef &) const = default;
};

enum class PlanStatus { pending, doing, review, deployed, done, cancelled };

namespace plan_status {
// The status whose name equals the value exactly, else none.
std::optional<PlanStatus> parse(const QJsonValue &value);
QString name(PlanStatus status);
} // namespace plan_status

// The validated finish estimate of a running job: all or nothing.
struct JobEta {
    QString m; // "range", "before", "wait", "late" or "run"
    qint64 at = 0;
    std::optional<qint64> a;
    std::optional<qint64> c;
    std::optional<qint64> b;
    std::optional<qint64> typ;
    std::optional<qint64> tl;
    std::optional<qint64> th;
    std::optional<qint64> wait;
    qint64 n = 0;
    QString src = QStringLiteral("hist");
    QString why;
    std::optional<std::pair<int, int>> step; // (k, n)

    static std::optional<JobEta> fromJson(const QJsonValue &value);
    bool operator==(const JobEta &) const = default;
};

struct JobTokens {
    qint64 input = 0;                 // "i"
    qint64 output = 0;                // "o"
    qint64 calls = 0;                 // "n"
    std::optional<qint64> cacheRead;  // "cr"
    std::optional<qint64> cacheWrite; // "cw"
    std::optional<qint64> reasoning;  // "r"
    std::optional<qint64> countedAt;  // "at", seconds
    QString modelId;                  // "mid"
    QString effort;                   // "eff"
    qint64 subAgents = 0;             // "sub"

    static std::optional<JobTokens> fromJson(const QJsonValue &value);
    // Input not served from the cache, never below 0.
    qint64 newInput() const;
    bool operator==(const JobTokens &) const = default;
};

struct PlanJob {
    QString id;
    QString state; // "running", "done", "failed", "lost" or "stopped"
    std::optional<double> startedAt;
    std::optional<double> endedAt;
    std::optional<qint64> exitCode;
    QString kind;
    QString model;
    QString fam;
    std::optional<JobTokens> tokens;
    std::optional<JobEta> eta;

    static std::optional<PlanJob> tryParse(const QJsonValue &value);
    bool running() const { return state == QLatin1String("running"); }
    bool ended() const;
    bool operator==(const PlanJob &) const = default;
};

struct PlanGroup {
    qint64 id = 0;
    QString title;
    bool operator==(const PlanGroup &) const = default;
};

struct PlanItem {
    qint64 id = 0;
    qint64 group = 0;
    QString title;
    QString note;
    PlanStatus status = PlanStatus::pending;
    std::optional<double> createdAt;
    std::optional<double> startedAt;
    std::optional<double> endedAt;
    std::optional<PlanJob> job;

    static std::optional<PlanItem> tryParse(const QJsonValue &value);
    bool failed() const;
    bool operator==(const PlanItem &) const = default;
};

struct UnfiledJob {
    QString title;
    PlanJob job;

    static std::optional<UnfiledJob> tryParse(const QJsonValue &value);
    bool operator==(const UnfiledJob &) const = default;
};

struct ChatPlan {
    QString planId;
    qint64 revision = 0;
    std::optional<double> createdAt;
    std::optional<double> updatedAt;
    QList<PlanGroup> groups;
    QList<PlanItem> items;
    QList<UnfiledJob> unfiled;

    static std::optional<ChatPlan> tryParse(const QJsonValue &value);
    bool hasOpenWork() const;
    bool operator==(const ChatPlan &) const = default;
};

// One live job of a bot's work, as its "typing" events list them.
struct WorkJob {
    QString title;             // never empty
    std::optional<QString> id; // the plan job it runs, when it runs one
    QString status;
    std::optional<QDateTime> startedAt;
    QString kind;
    QString model;
    QString fam;
    std::optional<JobTokens> tok;
    std::optional<JobEta> eta;

    // The jobs of a "jobs" value in order; anything but a list gives none, and entries without a
    // non-empty title are skipped.
    static QList<WorkJob> listFrom(const QJsonValue &value);
    bool operator==(const WorkJob &) const = default;
};

namespace plan_time {
constexpr qint64 kMaxJobSeconds = 1099511627776LL; // 2^40
// Seconds as a real when the value is a finite number, else none.
std::optional<double> _secs(const QJsonValue &value);
// _secs, kept only within 0 .. 2^40.
std::optional<double> _jobSecs(const QJsonValue &value);
} // namespace plan_time

} // namespace doz
