/*
 * Words a plan for people to read: status labels, a summary of the whole plan over several lines,
 * and short messages about a single item or job. planAsText takes its totals from planSummary and
 * uses the same day window to choose the jobs it lists. It then writes the heading, the unfiled
 * jobs, the groups with open work, the past day's closed items and a closing line, in that order.
 * These functions return strings and leave the plan as it was.
 */
#include "plans/plan_texts.h"

#include "l10n/l10n.h"
#include "plans/plan_rules.h"

#include <QDateTime>
#include <QStringList>

#include <cmath>

namespace doz {

namespace {

// The local hour and minute of an instant in seconds.
QString planHm(double secs)
{
    // Rounds to the nearest millisecond, because a product that falls just below a whole number
    // would lose one if it were cut off.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(secs * 1000.0)));
    return at.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString planCounts(int active, int waiting, int failed = 0)
{
    // Counts of zero are left out, so three zeros give an empty string; callers make sure there is
    // something to count.
    QStringList parts;
    if (active > 0)
        parts << doz::trf("{n} đang làm", {{"n", active}});
    if (waiting > 0)
        parts << doz::trf("{n} chờ", {{"n", waiting}});
    if (failed > 0)
        parts << doz::trf("{n} lỗi", {{"n", failed}});
    return parts.join(QStringLiteral(" · "));
}

QString planItemLine(const PlanItem &item)
{
    const bool failed = item.failed();
    QString glyph = QStringLiteral("⏳");
    // Failure comes before the status, so a failed item shows the warning sign even while its
    // status is doing. The hourglass set above remains for the statuses not named here.
    if (failed)
        glyph = QStringLiteral("⚠️");
    else if (item.status == PlanStatus::doing)
        glyph = QStringLiteral("🔄");
    else if (item.status == PlanStatus::review)
        glyph = QStringLiteral("👀");
    else if (item.status == PlanStatus::deployed)
        glyph = QStringLiteral("🚀");
    // The item's own start wins; the start of its job is a fallback.
    std::optional<double> start = item.startedAt;
    if (!start && item.job)
        start = item.job->startedAt;
    QString detail;
    if (failed) {
        // The exit code appears only if the job has one. The parentheses are needed because +
        // binds tighter than the conditional operator.
        detail = QStringLiteral(" · ")
                 + (item.job->exitCode ? doz::trf("lỗi (thoát mã {n})", {{"n", *item.job->exitCode}}) : doz::tr("lỗi"));
    } else if (item.status == PlanStatus::doing && start) {
        detail = QStringLiteral(" · ") + doz::trf("từ {t}", {{"t", planHm(*start)}});
    } else if (item.status == PlanStatus::deployed) {
        // For a deployed item the end is taken as the time it went up, with the start in its place
        // if there is no end. With neither, the line carries no time.
        if (const std::optional<double> up = item.endedAt ? item.endedAt : start)
            detail = QStringLiteral(" · ") + doz::trf("lên {t}", {{"t", planHm(*up)}});
    }
    const QString note = item.note.isEmpty() ? QString() : QStringLiteral(" — ") + item.note;
    return glyph + QLatin1Char(' ') + QString::number(item.id) + QStringLiteral(". ") + item.title + detail + note;
}

} // namespace

QString statusLabel(PlanStatus status, bool failed)
{
    // A failure hides the status: the label is the same whichever status the item has.
    if (failed)
        return doz::tr("Lỗi");
    switch (status) {
    case PlanStatus::pending:
        return doz::tr("Chờ");
    case PlanStatus::doing:
        return doz::tr("Đang làm");
    case PlanStatus::review:
        return doz::tr("Đang review");
    case PlanStatus::deployed:
        return doz::tr("Đã lên máy");
    case PlanStatus::done:
        return doz::tr("Xong|trạng thái");
    case PlanStatus::cancelled:
        return doz::tr("Huỷ|trạng thái");
    }
    // Reached only by a value outside the listed cases. Without a default branch, compilers can
    // warn when a new status is not handled.
    return {};
}

QString planAsText(const ChatPlan &plan, const QDateTime &now)
{
    const double secs = plan_rules::_nowSecs(now);
    const PlanSummary summary = planSummary(plan, now);
    const QString dot = QStringLiteral(" · ");
    QStringList lines;
    const QString head = QStringLiteral("📋 ") + doz::tr("Kế hoạch") + dot;
    if (plan.hasOpenWork())
        lines << head + planCounts(summary.active, summary.waiting, summary.failed);
    else
        lines << head + doz::tr("không còn việc đang mở") + QStringLiteral(" ✅");

    QStringList unfiled;
    for (const UnfiledJob &u : plan.unfiled) {
        const bool running = u.job.running();
        // The same test that unfiledCounts applies, with the same now, so the jobs listed here
        // match the running and failed ones in the totals. Jobs that finished well are passed
        // over.
        if (!running && !(u.job.ended() && plan_rules::_recent(u.job.endedAt, secs)))
            continue;
        QString line = (running ? QStringLiteral("🔄") : QStringLiteral("⚠️")) + QLatin1Char(' ') + u.title + dot
                       + doz::trf("việc độc lập {id}", {{"id", u.job.id}});
        if (running) {
            if (u.job.startedAt)
                line += dot + doz::trf("từ {t}", {{"t", planHm(*u.job.startedAt)}});
        } else {
            line += dot + doz::tr("lỗi");
        }
        unfiled << line;
    }
    // The heading is added only when a job follows it; the last operator appends the whole list,
    // one line per job.
    if (!unfiled.isEmpty())
        lines << QStringLiteral("▸ ") + doz::tr("Chưa xếp") << unfiled;

    for (const PlanGroup &group : plan.groups) {
        QList<const PlanItem *> working;
        QList<const PlanItem *> waiting;
        for (const PlanItem &item : plan.items) {
            if (item.group != group.id)
                continue;
            // Splitting the items puts those under way before the waiting ones, whatever their
            // order in the plan; within each part the list order stays.
            if (item.status == PlanStatus::pending)
                waiting << &item;
            else if (item.status != PlanStatus::done && item.status != PlanStatus::cancelled)
                working << &item;
        }
        if (working.isEmpty() && waiting.isEmpty())
            continue;
        // No failed count is passed, so a failed item is included in the working figure and is
        // marked only on its own line. The check above ensures that at least one count is not
        // zero, so the brackets are not empty.
        lines << QStringLiteral("▸ ") + group.title + QStringLiteral(" (") + planCounts(working.size(), waiting.size())
                     + QLatin1Char(')');
        for (const PlanItem *item : std::as_const(working))
            lines << planItemLine(*item);
        for (const PlanItem *item : std::as_const(waiting))
            lines << planItemLine(*item);
    }

    // Closed items appear as totals only, since the group loop leaves them out. With 2 done and
    // none cancelled, just the first part is written.
    if (summary.done24h > 0 || summary.cancelled24h > 0) {
        QStringList parts;
        if (summary.done24h > 0)
            parts << doz::trf("{n} xong", {{"n", summary.done24h}});
        if (summary.cancelled24h > 0)
            parts << doz::trf("{n} huỷ", {{"n", summary.cancelled24h}});
        lines << QStringLiteral("✅ ") + doz::tr("24 giờ qua") + QStringLiteral(": ") + parts.join(dot);
    }

    // The time shown is when the plan was last updated, not the now passed in; without it the line
    // keeps only the hint.
    if (plan.updatedAt)
        lines << doz::trf("Cập nhật {t}", {{"t", planHm(*plan.updatedAt)}}) + dot + doz::tr("gõ /plan để xem lại");
    else
        lines << doz::tr("gõ /plan để xem lại");
    return lines.join(QLatin1Char('\n'));
}

QString planAskPrefix(const PlanItem &item)
{
    // Ends in a colon and a space, so further text can follow directly, unlike the stop, cancel
    // and do-first texts below, which are complete.
    return doz::trf("Về việc #{id} “{t}”: ", {{"id", item.id}, {"t", item.title}});
}

QString planAskJobPrefix(const UnfiledJob &job)
{
    // The id comes from the inner job, the title from the unfiled entry around it.
    return doz::trf("Về việc độc lập {id} “{t}”: ", {{"id", job.job.id}, {"t", job.title}});
}

QString planStopText(const UnfiledJob &job)
{
    // Only words the request; building the text does not stop the job.
    return doz::trf("✖️ Dừng việc độc lập {id}: {t}", {{"id", job.job.id}, {"t", job.title}});
}

QString planCancelText(const PlanItem &item)
{
    return doz::trf("✖️ Huỷ việc #{id} trong kế hoạch: {t}", {{"id", item.id}, {"t", item.title}});
}

QString planDoFirstText(const PlanItem &item)
{
    // The item keeps its place in the plan; this returns a message asking for it to go first.
    return doz::trf("▶️ Làm trước việc #{id} trong kế hoạch: {t}", {{"id", item.id}, {"t", item.title}});
}

} // namespace doz
