#pragma once

// The rules every plan view shares: how a bot chat's plan is counted, arranged into sections, which
// item is current, whether it still needs its strip in the pin bar, how recently it changed, and how
// its progress bar is cut. They read the plan (and the time where they say so), keep nothing and
// never fail. The results refer to the plan's own records, so they live no longer than the plan.

#include "models/plan.h"

#include <QList>
#include <QString>

#include <optional>

class QDateTime;

namespace doz {

// An end counts as recent while less than this many seconds have passed since it.
inline constexpr double kPlanDaySeconds = 86'400;

struct UnfiledCounts {
    int running = 0;
    int failed = 0; // ended badly within the day window
    int done = 0;   // finished well, however long ago
    bool operator==(const UnfiledCounts &) const = default;
};

struct PlanSummary {
    int active = 0;
    int waiting = 0;
    int failed = 0;
    int done24h = 0;
    int cancelled24h = 0;
    bool operator==(const PlanSummary &) const = default;
};

struct GroupSection {
    const PlanGroup *group = nullptr;
    QList<const PlanItem *> open;   // plan order
    QList<const PlanItem *> recent; // ended within the day window, newest first
};

struct PlanSections {
    QList<UnfiledJob> unfiled; // the plan's own list
    QList<GroupSection> groups;
    QList<const PlanItem *> done; // ended longer ago (or at no known time), newest first
};

// Exactly one of item and unfiled is set.
struct PlanCurrent {
    const PlanItem *item = nullptr;
    const UnfiledJob *unfiled = nullptr;
    QString groupTitle;
    bool isNext = false;
};

struct PlanBarSegment {
    PlanStatus status = PlanStatus::pending;
    int weight = 1;
    bool operator==(const PlanBarSegment &) const = default;
};

UnfiledCounts unfiledCounts(const ChatPlan &plan, const QDateTime &now);
// Open work, or an unfiled job that failed within the day window.
bool planNeedsRow(const ChatPlan &plan, const QDateTime &now);
PlanSummary planSummary(const ChatPlan &plan, const QDateTime &now);
PlanSections planSections(const ChatPlan &plan, const QDateTime &now);
// Doing, then a running unfiled job, then review, then the next pending item; never a deployed one.
std::optional<PlanCurrent> planCurrent(const ChatPlan &plan);
// planCurrent, else the unfiled job that failed last within the day window.
std::optional<PlanCurrent> planRowCurrent(const ChatPlan &plan, const QDateTime &now);
// The latest new activity in seconds: items made or started, jobs started or failed; 0 for none.
double planAttention(const ChatPlan &plan);
// Whether a plan hidden at hiddenAt (seconds, 0 = never) shows again.
bool planShownAfter(const ChatPlan &plan, double hiddenAt);
// The open work by status: one segment per item or job up to 40, else one per status.
QList<PlanBarSegment> planBarSegments(const ChatPlan &plan);

namespace plan_rules {
// A clock value in seconds: whole milliseconds since the epoch over 1000.
double _nowSecs(const QDateTime &now);
// Within the day window before nowSecs; an absent time never is.
bool _recent(const std::optional<double> &t, double nowSecs);
} // namespace plan_rules

} // namespace doz
