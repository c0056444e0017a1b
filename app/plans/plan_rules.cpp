/*
 * Derives from a ChatPlan what its views show: counts, sections, the current entry, the latest
 * activity and the segments of the progress bar. Two shared tests decide where an entry goes:
 * whether its status is still open, and whether its end lies within the day window. Functions that
 * depend on the time take it as an argument, so calls given the same time agree with each other.
 * Items and jobs are mostly returned as pointers into the plan, which must therefore stay in place
 * and unchanged while a result is in use.
 */
#include "plans/plan_rules.h"

#include "l10n/l10n.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <limits>

namespace doz {

namespace plan_rules {

double _nowSecs(const QDateTime &now)
{
    return double(now.toMSecsSinceEpoch()) / 1000.0;
}

bool _recent(const std::optional<double> &t, double nowSecs)
{
    // The window is open at its far end: an end exactly 86,400 seconds ago is no longer recent. An
    // end later than nowSecs gives a negative difference and counts as recent.
    return t && nowSecs - *t < kPlanDaySeconds;
}

} // namespace plan_rules

namespace {

using plan_rules::_nowSecs;
using plan_rules::_recent;

bool planItemOpen(PlanStatus status)
{
    // Deployed still counts as open; done and cancelled are the two closed states.
    return status != PlanStatus::done && status != PlanStatus::cancelled;
}

// Calls fn(group, item) for the plan's items in plan order: by group, then by list position.
template<typename Fn>
void _inPlanOrder(const ChatPlan &plan, Fn fn)
{
    // The group loop is the outer one, so group order wins over list position. An item whose group
    // id matches no group is not visited.
    for (const PlanGroup &group : plan.groups) {
        for (const PlanItem &item : plan.items) {
            if (item.group == group.id)
                fn(group, item);
        }
    }
}

// Newest end first; an unknown end last; equal ends keep the order they came in.
void planNewestFirst(QList<const PlanItem *> &items)
{
    const auto key = [](const PlanItem *item) {
        // Minus infinity is below any real time, which puts items without an end last in the
        // descending sort.
        return item->endedAt.value_or(-std::numeric_limits<double>::infinity());
    };
    std::stable_sort(items.begin(), items.end(),
                     [&key](const PlanItem *a, const PlanItem *b) { return key(a) > key(b); });
}

bool planFailedRecently(const PlanJob &job, double nowSecs)
{
    // True guarantees that endedAt holds a value, since _recent rejects an absent one;
    // planRowCurrent relies on that when it dereferences it.
    return job.ended() && _recent(job.endedAt, nowSecs);
}

// The first item of the status in plan order, as current.
std::optional<PlanCurrent> planFirstWith(const ChatPlan &plan, PlanStatus status, bool isNext)
{
    std::optional<PlanCurrent> found;
    // The walk cannot stop early, so the !found test is what keeps the first match from being
    // overwritten by later ones.
    _inPlanOrder(plan, [&](const PlanGroup &group, const PlanItem &item) {
        if (!found && item.status == status)
            found = PlanCurrent{&item, nullptr, group.title, isNext};
    });
    return found;
}

} // namespace

UnfiledCounts unfiledCounts(const ChatPlan &plan, const QDateTime &now)
{
    const double secs = _nowSecs(now);
    UnfiledCounts counts;
    for (const UnfiledJob &u : plan.unfiled) {
        if (u.job.running())
            ++counts.running;
        else if (u.job.ended()) {
            // An ended job outside the window, or without an end time, is added to none of the
            // three counts. A job that is neither running nor ended counts as done.
            if (_recent(u.job.endedAt, secs))
                ++counts.failed;
        } else
            ++counts.done;
    }
    return counts;
}

bool planNeedsRow(const ChatPlan &plan, const QDateTime &now)
{
    return plan.hasOpenWork() || unfiledCounts(plan, now).failed > 0;
}

PlanSummary planSummary(const ChatPlan &plan, const QDateTime &now)
{
    const double secs = _nowSecs(now);
    PlanSummary s;
    for (const PlanItem &item : plan.items) {
        switch (item.status) {
        case PlanStatus::pending:
            ++s.waiting;
            break;
        case PlanStatus::doing:
        case PlanStatus::review:
        case PlanStatus::deployed:
            // A failed item is counted twice, as active and as failed, so the figures overlap: two
            // items being done, one of them failed, give active 2 and failed 1.
            ++s.active;
            if (item.failed())
                ++s.failed;
            break;
        case PlanStatus::done:
            if (_recent(item.endedAt, secs))
                ++s.done24h;
            break;
        case PlanStatus::cancelled:
            if (_recent(item.endedAt, secs))
                ++s.cancelled24h;
            break;
        }
    }
    const UnfiledCounts unfiled = unfiledCounts(plan, now);
    // Running jobs add to active, while failed ones add to failed alone, unlike failed items. The
    // done count of unfiled jobs is not used here.
    s.active += unfiled.running;
    s.failed += unfiled.failed;
    return s;
}

PlanSections planSections(const ChatPlan &plan, const QDateTime &now)
{
    const double secs = _nowSecs(now);
    PlanSections sections;
    sections.unfiled = plan.unfiled;
    for (const PlanGroup &group : plan.groups) {
        GroupSection section{&group, {}, {}};
        for (const PlanItem &item : plan.items) {
            if (item.group != group.id)
                continue;
            if (planItemOpen(item.status))
                section.open.append(&item);
            else if (_recent(item.endedAt, secs))
                section.recent.append(&item);
        }
        // A group whose items all closed before the window gets no section; those items still
        // appear in the done list below.
        if (section.open.isEmpty() && section.recent.isEmpty())
            continue;
        planNewestFirst(section.recent);
        sections.groups.append(std::move(section));
    }
    // Every item belongs to one of the groups, so list position order is the order to keep on ties.
    for (const PlanItem &item : plan.items) {
        // This is the exact opposite of the two tests above, so an item of a listed group lands in
        // one of open, recent or done. A closed item without an end time comes here.
        if (!planItemOpen(item.status) && !_recent(item.endedAt, secs))
            sections.done.append(&item);
    }
    planNewestFirst(sections.done);
    return sections;
}

std::optional<PlanCurrent> planCurrent(const ChatPlan &plan)
{
    // The order of the steps is the priority: a running unfiled job is considered only when no
    // item is being done, and review only after that.
    if (auto doing = planFirstWith(plan, PlanStatus::doing, false))
        return doing;
    for (const UnfiledJob &u : plan.unfiled) {
        if (u.job.running())
            return PlanCurrent{nullptr, &u, doz::tr("Chưa xếp"), false};
    }
    if (auto review = planFirstWith(plan, PlanStatus::review, false))
        return review;
    // Only this pick sets isNext, as the item has not begun. If the plan has nothing but deployed
    // or closed items, the result is empty.
    return planFirstWith(plan, PlanStatus::pending, true);
}

std::optional<PlanCurrent> planRowCurrent(const ChatPlan &plan, const QDateTime &now)
{
    if (auto current = planCurrent(plan))
        return current;
    const double secs = _nowSecs(now);
    const UnfiledJob *latest = nullptr;
    for (const UnfiledJob &u : plan.unfiled) {
        // Strictly greater keeps the earlier listed job when two ended at the same moment.
        if (planFailedRecently(u.job, secs) && (!latest || *u.job.endedAt > *latest->job.endedAt))
            latest = &u;
    }
    if (!latest)
        return std::nullopt;
    return PlanCurrent{nullptr, latest, doz::tr("Chưa xếp"), false};
}

double planAttention(const ChatPlan &plan)
{
    double latest = 0;
    const auto take = [&latest](const std::optional<double> &t) {
        if (t)
            latest = std::max(latest, *t);
    };
    for (const PlanItem &item : plan.items) {
        take(item.createdAt);
        take(item.startedAt);
        // Reading the job here relies on failed() being true only for an item that has one. An
        // item that ends well adds nothing, so finishing work does not bring a hidden plan back.
        if (item.failed())
            take(item.job->endedAt);
    }
    for (const UnfiledJob &u : plan.unfiled) {
        take(u.job.startedAt);
        if (u.job.ended())
            take(u.job.endedAt);
    }
    return latest;
}

bool planShownAfter(const ChatPlan &plan, double hiddenAt)
{
    // Activity at the very moment of hiding does not count: hidden at 1000, the plan stays hidden
    // with activity at 1000 and returns with activity at 1001.
    return hiddenAt <= 0 || planAttention(plan) > hiddenAt;
}

QList<PlanBarSegment> planBarSegments(const ChatPlan &plan)
{
    constexpr std::array order{PlanStatus::doing, PlanStatus::review, PlanStatus::deployed, PlanStatus::pending};
    // Indexed by the numeric value of the status, so the open statuses must have values from 0 to
    // 5.
    std::array<int, 6> counts{};
    for (const PlanItem &item : plan.items) {
        if (planItemOpen(item.status))
            ++counts[size_t(item.status)];
    }
    for (const UnfiledJob &u : plan.unfiled) {
        // A running unfiled job has no plan status of its own and is drawn as doing.
        if (u.job.running())
            ++counts[size_t(PlanStatus::doing)];
    }
    int total = 0;
    for (int c : counts)
        total += c;
    constexpr int kOnePerItem = 40;
    QList<PlanBarSegment> segments;
    for (PlanStatus status : order) {
        const int count = counts[size_t(status)];
        if (count == 0)
            continue;
        // With 3 doing and 2 pending there are five segments of weight 1. With 11 doing and 30
        // pending the total of 41 passes the limit, giving two segments of weights 11 and 30. A
        // total of exactly 40 still gets one each.
        if (total > kOnePerItem)
            segments.append({status, count});
        else
            for (int i = 0; i < count; ++i)
                segments.append({status, 1});
    }
    return segments;
}

} // namespace doz
