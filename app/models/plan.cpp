/*
 * Reads plans, their jobs and the job estimates from JSON, checking each value before it is
 * stored. ChatPlan::tryParse is the root: it reads groups first, then items that must name one of
 * those groups, then unfiled jobs. Items and unfiled jobs go through PlanJob::tryParse, which in
 * turn calls JobTokens::fromJson and JobEta::fromJson. A record is refused when its identifying
 * fields are wrong, while a bad optional part is mostly left empty and a bad list entry is
 * skipped. WorkJob::listFrom is a separate entry point that shares the token and estimate parsers.
 */
#include "models/plan.h"

#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <utility>

namespace doz {

using namespace json;

namespace {

constexpr qint64 kMaxTokens = 10'000'000'000'000LL;
constexpr qint64 kMaxCalls = 10'000'000LL;

// Exactly eight characters, each an ASCII lower-case letter or digit.
bool isPlanId(const QString &s)
{
    if (s.size() != 8)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

bool isJobId(const QString &s)
{
    if (s.isEmpty() || s.size() > 16)
        return false;
    // Ranges are compared by hand because QChar::isLetterOrNumber would also accept letters and
    // digits of other scripts.
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'))
            return false;
    }
    return true;
}

// A key that, when present (null included), must hold an integer within 0..bound.
// Answers false when the rule is broken.
bool boundedKey(const QJsonObject &o, const char *key, qint64 bound, std::optional<qint64> &out)
{
    const QJsonValue v = at(o, key);
    // A missing key leaves out untouched, so the caller can still tell "not sent" from a sent 0.
    if (v.isUndefined())
        return true;
    // isInt has to come first: toInteger answers 0 for a value that is not an integer, and that 0
    // would pass the range test.
    if (!isInt(v) || v.toInteger() < 0 || v.toInteger() > bound)
        return false;
    out = v.toInteger();
    return true;
}

} // namespace

std::optional<PlanCardRef> PlanCardRef::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    // Only the type of the id is checked here; its eight-character shape is tested in
    // ChatPlan::tryParse.
    if (at(o, "type").toString() != QLatin1String("plan") || !at(o, "plan_id").isString())
        return std::nullopt;
    return PlanCardRef{at(o, "plan_id").toString()};
}

namespace plan_status {
namespace {
// The order must follow PlanStatus, because parse turns an index into a status and name does the
// reverse. A new status needs a name at the same position and a higher loop bound in parse.
const char *const kNames[] = {"pending", "doing", "review", "deployed", "done", "cancelled"};
}

std::optional<PlanStatus> parse(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString s = value.toString();
    for (int i = 0; i < 6; ++i) {
        if (s == QLatin1StringView(kNames[i]))
            return PlanStatus(i);
    }
    return std::nullopt;
}

QString name(PlanStatus status)
{
    return QString::fromLatin1(kNames[int(status)]);
}
} // namespace plan_status

namespace plan_time {
std::optional<double> _secs(const QJsonValue &value)
{
    // Numbers sent as strings give none. The sign is not restricted here, only in _jobSecs.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return number(value);
}

std::optional<double> _jobSecs(const QJsonValue &value)
{
    const auto s = _secs(value);
    // Both ends are allowed, and 2^40 converts to double exactly, so the upper limit is not
    // rounded.
    if (!s || *s < 0 || *s > double(kMaxJobSeconds))
        return std::nullopt;
    return s;
}
} // namespace plan_time

// Returns none at the first broken rule, so a caller never gets a half-checked estimate. The
// checks run from single values to relations between them, since the later ones read fields that
// the earlier ones have filled and bounded.
std::optional<JobEta> JobEta::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    JobEta e;
    // The json:: prefix is needed because the member named at hides the function inside this
    // struct's methods.
    e.m = tolerantText(json::at(o, "m"));
    static const QStringList modes{QStringLiteral("range"), QStringLiteral("before"), QStringLiteral("wait"),
                                   QStringLiteral("late"), QStringLiteral("run")};
    if (!modes.contains(e.m))
        return std::nullopt;
    const QJsonValue atValue = json::at(o, "at");
    if (!isInt(atValue) || atValue.toInteger() < 0 || atValue.toInteger() > plan_time::kMaxJobSeconds)
        return std::nullopt;
    e.at = atValue.toInteger();
    constexpr qint64 kTyp = 2'592'000, kWait = 604'800;
    std::optional<qint64> n;
    // Values are written straight into e. A later failure does no harm, because e is dropped when
    // none is returned.
    if (!boundedKey(o, "a", plan_time::kMaxJobSeconds, e.a) || !boundedKey(o, "c", plan_time::kMaxJobSeconds, e.c)
        || !boundedKey(o, "b", plan_time::kMaxJobSeconds, e.b) || !boundedKey(o, "typ", kTyp, e.typ)
        || !boundedKey(o, "tl", kTyp, e.tl) || !boundedKey(o, "th", kTyp, e.th) || !boundedKey(o, "wait", kWait, e.wait)
        || !boundedKey(o, "n", 10'000, n))
        return std::nullopt;
    e.n = n.value_or(0);
    // Three shapes of a, c and b matter below: none of them set, all set with a <= c <= b, or b
    // alone. With 10, 20 and 30 for a, c and b they are ordered; with c missing they fit no shape,
    // and every mode refuses them.
    const bool none = !e.a && !e.c && !e.b;
    const bool ordered = e.a && e.c && e.b && *e.a <= *e.c && *e.c <= *e.b;
    if (e.m == QLatin1String("range") && !ordered)
        return std::nullopt;
    if (e.m == QLatin1String("before") && !(e.b && !e.a && !e.c))
        return std::nullopt;
    // A wait must be above 0, although boundedKey lets 0 through, and it accepts any of the three
    // shapes.
    if (e.m == QLatin1String("wait")) {
        if (!e.wait || *e.wait <= 0)
            return std::nullopt;
        if (!(none || ordered || (e.b && !e.a && !e.c)))
            return std::nullopt;
    }
    if ((e.m == QLatin1String("late") || e.m == QLatin1String("run")) && !none)
        return std::nullopt;
    // This guards the next test, which dereferences typ whenever tl or th is set.
    if ((e.tl || e.th) && !e.typ)
        return std::nullopt;
    // The bounds must enclose typ: 300 <= 600 <= 900 passes, while tl 700 with typ 600 refuses the
    // estimate. Equal values are fine.
    if ((e.tl && *e.tl > *e.typ) || (e.th && *e.typ > *e.th))
        return std::nullopt;
    // An absent key keeps the default "hist", but a present one must be a listed string, so null
    // refuses the estimate.
    if (o.contains(QLatin1StringView("src"))) {
        static const QStringList sources{QStringLiteral("hist"), QStringLiteral("hist+step"),
                                         QStringLiteral("hist+hint"), QStringLiteral("hint")};
        const QJsonValue src = json::at(o, "src");
        if (!src.isString() || !sources.contains(src.toString()))
            return std::nullopt;
        e.src = src.toString();
    }
    if (o.contains(QLatin1StringView("why"))) {
        const QJsonValue why = json::at(o, "why");
        // The limit counts code points, not UTF-16 units, so a character outside the basic plane
        // counts once.
        if (!why.isString() || codePoints(why.toString()) > 80)
            return std::nullopt;
        e.why = why.toString();
    }
    if (o.contains(QLatin1StringView("step"))) {
        const QJsonValue step = json::at(o, "step");
        if (!step.isArray() || step.toArray().size() != 2)
            return std::nullopt;
        const QJsonValue k = step.toArray().at(0), total = step.toArray().at(1);
        // Requires 0 <= k <= total <= 999, which also makes both casts to int lossless. [3, 5] and
        // [0, 0] pass; [5, 3] does not.
        if (!isInt(k) || !isInt(total) || k.toInteger() < 0 || total.toInteger() > 999
            || k.toInteger() > total.toInteger())
            return std::nullopt;
        e.step = std::pair{int(k.toInteger()), int(total.toInteger())};
    }
    return e;
}

std::optional<JobTokens> JobTokens::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue i = at(o, "i"), out = at(o, "o");
    // Both counts are required, unlike the keys read through boundedKey below, which may be absent
    // but refuse the whole record when present and out of range.
    if (!isInt(i) || !isInt(out) || i.toInteger() < 0 || i.toInteger() > kMaxTokens || out.toInteger() < 0
        || out.toInteger() > kMaxTokens)
        return std::nullopt;
    JobTokens t;
    t.input = i.toInteger();
    t.output = out.toInteger();
    std::optional<qint64> n, sub;
    if (!boundedKey(o, "cr", kMaxTokens, t.cacheRead) || !boundedKey(o, "cw", kMaxTokens, t.cacheWrite)
        || !boundedKey(o, "r", kMaxTokens, t.reasoning) || !boundedKey(o, "n", kMaxCalls, n)
        || !boundedKey(o, "at", plan_time::kMaxJobSeconds, t.countedAt) || !boundedKey(o, "sub", kMaxCalls, sub))
        return std::nullopt;
    // These two counts become 0 when not sent, while the cache and reasoning counts stay none.
    t.calls = n.value_or(0);
    t.subAgents = sub.value_or(0);
    t.modelId = tolerantText(at(o, "mid"));
    t.effort = tolerantText(at(o, "eff"));
    return t;
}

qint64 JobTokens::newInput() const
{
    // An input of 1000 with 800 read and 100 written gives 100. When the cache counts exceed the
    // input, the result is held at 0.
    return std::max<qint64>(0, input - cacheRead.value_or(0) - cacheWrite.value_or(0));
}

std::optional<PlanJob> PlanJob::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    static const QStringList states{QStringLiteral("running"), QStringLiteral("done"), QStringLiteral("failed"),
                                    QStringLiteral("lost"), QStringLiteral("stopped")};
    const QJsonValue id = at(o, "id"), state = at(o, "state");
    // The id and a known state decide whether there is a job at all.
    if (!id.isString() || !isJobId(id.toString()) || !state.isString() || !states.contains(state.toString()))
        return std::nullopt;
    PlanJob j;
    j.id = id.toString();
    j.state = state.toString();
    j.kind = tolerantText(at(o, "kind"));
    j.model = tolerantText(at(o, "model"));
    j.fam = tolerantText(at(o, "fam"));
    // A refused token record or estimate leaves its field empty and the job itself stays.
    j.tokens = JobTokens::fromJson(at(o, "tok"));
    j.eta = JobEta::fromJson(at(o, "eta"));
    j.startedAt = plan_time::_jobSecs(at(o, "started_at"));
    j.endedAt = plan_time::_jobSecs(at(o, "ended_at"));
    j.exitCode = intOrNone(at(o, "exit_code"));
    return j;
}

QList<WorkJob> WorkJob::listFrom(const QJsonValue &value)
{
    QList<WorkJob> jobs;
    if (!value.isArray())
        return jobs;
    const QJsonArray entries = value.toArray();
    jobs.reserve(entries.size());
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            continue;
        const QJsonObject o = entry.toObject();
        const QString title = tolerantText(at(o, "title"));
        if (title.isEmpty())
            continue;
        WorkJob job;
        job.title = title;
        // Looser than PlanJob::tryParse: the id is not tested with isJobId, nor the status against
        // a list.
        job.id = textOrNone(at(o, "id"));
        job.status = tolerantText(at(o, "status"));
        if (const std::optional<qint64> started = intOrNone(at(o, "started_at")))
            job.startedAt = timeFromSeconds(*started);
        job.kind = tolerantText(at(o, "kind"));
        job.model = tolerantText(at(o, "model"));
        job.fam = tolerantText(at(o, "fam"));
        job.tok = JobTokens::fromJson(at(o, "tok"));
        job.eta = JobEta::fromJson(at(o, "eta"));
        jobs.append(std::move(job));
    }
    return jobs;
}

bool PlanJob::ended() const
{
    // "done" is left out on purpose of the test in PlanItem::failed, so this is not the opposite
    // of running().
    return state == QLatin1String("failed") || state == QLatin1String("lost") || state == QLatin1String("stopped");
}

std::optional<PlanItem> PlanItem::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto status = plan_status::parse(at(o, "status"));
    // These four fields are required. The others, the job included, may be missing or malformed
    // without losing the item.
    if (!isInt(at(o, "id")) || !isInt(at(o, "group")) || !at(o, "title").isString() || !status)
        return std::nullopt;
    PlanItem item;
    item.id = at(o, "id").toInteger();
    item.group = at(o, "group").toInteger();
    item.title = at(o, "title").toString();
    item.note = tolerantText(at(o, "note"));
    item.status = *status;
    item.createdAt = plan_time::_secs(at(o, "created_at"));
    item.startedAt = plan_time::_secs(at(o, "started_at"));
    item.endedAt = plan_time::_secs(at(o, "ended_at"));
    item.job = PlanJob::tryParse(at(o, "job"));
    return item;
}

bool PlanItem::failed() const
{
    // An item counts as failed only while it is still marked doing; once it has moved on to
    // review, say, a lost job no longer matters.
    return status == PlanStatus::doing && job && job->ended();
}

std::optional<UnfiledJob> UnfiledJob::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    if (!at(o, "title").isString())
        return std::nullopt;
    // Here the job is required, whereas a PlanItem can exist without one.
    auto job = PlanJob::tryParse(at(o, "job"));
    if (!job)
        return std::nullopt;
    return UnfiledJob{at(o, "title").toString(), *job};
}

std::optional<ChatPlan> ChatPlan::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue v = at(o, "v"), planId = at(o, "plan_id");
    // Only version 1 is accepted, so a plan with another version number gives none.
    if (!isInt(v) || v.toInteger() != 1 || !planId.isString() || !isPlanId(planId.toString()))
        return std::nullopt;
    ChatPlan p;
    p.planId = planId.toString();
    QSet<qint64> groupIds;
    // Groups must be read before items, which are checked against groupIds. A value that is not an
    // array yields an empty one, hence no groups and no items.
    for (const QJsonValue &g : at(o, "groups").toArray()) {
        const QJsonObject go = g.toObject();
        if (!g.isObject() || !isInt(at(go, "id")) || !at(go, "title").isString())
            continue;
        const qint64 id = at(go, "id").toInteger();
        // The first group with an id wins; later duplicates are skipped.
        if (groupIds.contains(id))
            continue;
        groupIds.insert(id);
        p.groups.append({id, at(go, "title").toString()});
    }
    p.revision = intOrNone(at(o, "revision")).value_or(0);
    p.createdAt = plan_time::_secs(at(o, "created_at"));
    p.updatedAt = plan_time::_secs(at(o, "updated_at"));
    QSet<qint64> itemIds;
    for (const QJsonValue &e : at(o, "items").toArray()) {
        auto item = PlanItem::tryParse(e);
        // An id is recorded only for a kept item. With groups 1 and 2, item 7 in group 3 is
        // dropped, and a later item 7 in group 1 is still taken.
        if (!item || !groupIds.contains(item->group) || itemIds.contains(item->id))
            continue;
        itemIds.insert(item->id);
        p.items.append(std::move(*item));
    }
    for (const QJsonValue &e : at(o, "unfiled").toArray()) {
        if (auto job = UnfiledJob::tryParse(e))
            p.unfiled.append(std::move(*job));
    }
    return p;
}

bool ChatPlan::hasOpenWork() const
{
    for (const PlanItem &item : items) {
        // Review and deployed still count as open; an empty plan has no open work.
        if (item.status != PlanStatus::done && item.status != PlanStatus::cancelled)
            return true;
    }
    for (const UnfiledJob &u : unfiled) {
        // An unfiled job has no plan status, so it counts only while its job runs.
        if (u.job.running())
            return true;
    }
    return false;
}

} // namespace doz
