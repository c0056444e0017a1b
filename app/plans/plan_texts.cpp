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
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(secs * 1000.0)));
    return at.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString planCounts(int active, int waiting, int failed = 0)
{
    QStringList parts;
    if (active > 0)
        parts << trf("{n} đang làm", {{"n", active}});
    if (waiting > 0)
        parts << trf("{n} chờ", {{"n", waiting}});
    if (failed > 0)
        parts << trf("{n} lỗi", {{"n", failed}});
    return parts.join(QStringLiteral(" · "));
}

QString planItemLine(const PlanItem &item)
{
    const bool failed = item.failed();
    QString glyph = QStringLiteral("⏳");
    if (failed)
        glyph = QStringLiteral("⚠️");
    else if (item.status == PlanStatus::doing)
        glyph = QStringLiteral("🔄");
    else if (item.status == PlanStatus::review)
        glyph = QStringLiteral("👀");
    else if (item.status == PlanStatus::deployed)
        glyph = QStringLiteral("🚀");
    std::optional<double> start = item.startedAt;
    if (!start && item.job)
        start = item.job->startedAt;
    QString detail;
    if (failed) {
        detail = QStringLiteral(" · ")
                 + (item.job->exitCode ? trf("lỗi (thoát mã {n})", {{"n", *item.job->exitCode}}) : tr("lỗi"));
    } else if (item.status == PlanStatus::doing && start) {
        detail = QStringLiteral(" · ") + trf("từ {t}", {{"t", planHm(*start)}});
    } else if (item.status == PlanStatus::deployed) {
        if (const std::optional<double> up = item.endedAt ? item.endedAt : start)
            detail = QStringLiteral(" · ") + trf("lên {t}", {{"t", planHm(*up)}});
    }
    const QString note = item.note.isEmpty() ? QString() : QStringLiteral(" — ") + item.note;
    return glyph + QLatin1Char(' ') + QString::number(item.id) + QStringLiteral(". ") + item.title + detail + note;
}

} // namespace

QString statusLabel(PlanStatus status, bool failed)
{
    if (failed)
        return tr("Lỗi");
    switch (status) {
    case PlanStatus::pending:
        return tr("Chờ");
    case PlanStatus::doing:
        return tr("Đang làm");
    case PlanStatus::review:
        return tr("Đang review");
    case PlanStatus::deployed:
        return tr("Đã lên máy");
    case PlanStatus::done:
        return tr("Xong|trạng thái");
    case PlanStatus::cancelled:
        return tr("Huỷ|trạng thái");
    }
    return {};
}

QString planAsText(const ChatPlan &plan, const QDateTime &now)
{
    const double secs = plan_rules::_nowSecs(now);
    const PlanSummary summary = planSummary(plan, now);
    const QString dot = QStringLiteral(" · ");
    QStringList lines;
    const QString head = QStringLiteral("📋 ") + tr("Kế hoạch") + dot;
    if (plan.hasOpenWork())
        lines << head + planCounts(summary.active, summary.waiting, summary.failed);
    else
        lines << head + tr("không còn việc đang mở") + QStringLiteral(" ✅");

    QStringList unfiled;
    for (const UnfiledJob &u : plan.unfiled) {
        const bool running = u.job.running();
        if (!running && !(u.job.ended() && plan_rules::_recent(u.job.endedAt, secs)))
            continue;
        QString line = (running ? QStringLiteral("🔄") : QStringLiteral("⚠️")) + QLatin1Char(' ') + u.title + dot
                       + trf("việc độc lập {id}", {{"id", u.job.id}});
        if (running) {
            if (u.job.startedAt)
                line += dot + trf("từ {t}", {{"t", planHm(*u.job.startedAt)}});
        } else {
            line += dot + tr("lỗi");
        }
        unfiled << line;
    }
    if (!unfiled.isEmpty())
        lines << QStringLiteral("▸ ") + tr("Chưa xếp") << unfiled;

    for (const PlanGroup &group : plan.groups) {
        QList<const PlanItem *> working;
        QList<const PlanItem *> waiting;
        for (const PlanItem &item : plan.items) {
            if (item.group != group.id)
                continue;
            if (item.status == PlanStatus::pending)
                waiting << &item;
            else if (item.status != PlanStatus::done && item.status != PlanStatus::cancelled)
                working << &item;
        }
        if (working.isEmpty() && waiting.isEmpty())
            continue;
        lines << QStringLiteral("▸ ") + group.title + QStringLiteral(" (") + planCounts(working.size(), waiting.size())
                     + QLatin1Char(')');
        for (const PlanItem *item : std::as_const(working))
            lines << planItemLine(*item);
        for (const PlanItem *item : std::as_const(waiting))
            lines << planItemLine(*item);
    }

    if (summary.done24h > 0 || summary.cancelled24h > 0) {
        QStringList parts;
        if (summary.done24h > 0)
            parts << trf("{n} xong", {{"n", summary.done24h}});
        if (summary.cancelled24h > 0)
            parts << trf("{n} huỷ", {{"n", summary.cancelled24h}});
        lines << QStringLiteral("✅ ") + tr("24 giờ qua") + QStringLiteral(": ") + parts.join(dot);
    }

    if (plan.updatedAt)
        lines << trf("Cập nhật {t}", {{"t", planHm(*plan.updatedAt)}}) + dot + tr("gõ /plan để xem lại");
    else
        lines << tr("gõ /plan để xem lại");
    return lines.join(QLatin1Char('\n'));
}

QString planAskPrefix(const PlanItem &item)
{
    return trf("Về việc #{id} “{t}”: ", {{"id", item.id}, {"t", item.title}});
}

QString planAskJobPrefix(const UnfiledJob &job)
{
    return trf("Về việc độc lập {id} “{t}”: ", {{"id", job.job.id}, {"t", job.title}});
}

QString planStopText(const UnfiledJob &job)
{
    return trf("✖️ Dừng việc độc lập {id}: {t}", {{"id", job.job.id}, {"t", job.title}});
}

QString planCancelText(const PlanItem &item)
{
    return trf("✖️ Huỷ việc #{id} trong kế hoạch: {t}", {{"id", item.id}, {"t", item.title}});
}

QString planDoFirstText(const PlanItem &item)
{
    return trf("▶️ Làm trước việc #{id} trong kế hoạch: {t}", {{"id", item.id}, {"t", item.title}});
}

} // namespace doz
