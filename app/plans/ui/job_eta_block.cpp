/*
 * Turns a running job's estimate into a few lines of text and lays them out as a small widget.
 * jobEtaView does the choosing: it picks the wording from the estimate's mode string, its age and
 * the time passed in, and returns a plain value without touching widgets. The JobEtaBlock
 * constructor takes that value once and makes a label, a tag or a space of each line. Since the
 * time comes in as an argument, a block keeps showing the moment it was built for.
 */
#include "plans/ui/job_eta_block.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/page_kit.h"

#include <QDateTime>
#include <QLabel>
#include <QVBoxLayout>

namespace doz {

namespace job_eta {

// Negative input counts as 0 and the divisions drop the rest, so 3599 seconds read as 59 minutes
// and 5400 as 1 hour 30. Less than a minute has its own wording instead of a bare 0.
QString _duration(qint64 seconds, bool brief)
{
    const qint64 m = std::max<qint64>(seconds, 0) / 60;
    if (m == 0)
        return doz::tr(brief ? "< 1 ph" : "dưới 1 phút");
    if (m < 60)
        return doz::trf(brief ? "{m} ph" : "{m} phút", {{"m", m}});
    // Whole hours leave out the minutes: 7200 seconds give "2 giờ", the same in both styles.
    if (m % 60 == 0)
        return doz::trf("{h} giờ", {{"h", m / 60}});
    return doz::trf(brief ? "{h} giờ {m} ph" : "{h} giờ {m} phút", {{"h", m / 60}, {"m", m % 60}});
}

// Compares local calendar dates, not the hours between: at 23:50 an instant 20 minutes ahead is
// already "mai 00:10". A day in the past gets the full date, just like one far ahead.
QString _time(qint64 seconds, const QDateTime &now)
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QString t = at.toString(QStringLiteral("HH:mm"));
    if (at.date() == today)
        return t;
    if (at.date() == today.addDays(1))
        return doz::trf("mai {t}", {{"t", t}});
    return doz::trf("{date} {t}", {{"date", at.toString(QStringLiteral("dd/MM/yyyy"))}, {"t", t}});
}

} // namespace job_eta

namespace {

using Line = JobEtaLine;

// Adds nothing when both c and b are missing. With b alone the title gives a latest time; with c
// it gives the expected one, and the range follows as a note only if both of its ends are known.
void addFinishLines(QList<Line> &lines, const JobEta &eta, qint64 nowSec, const QDateTime &now)
{
    if (!eta.c) {
        if (eta.b)
            lines.append({Line::Kind::title, doz::trf("Dự kiến xong trước {t}", {{"t", job_eta::_time(*eta.b, now)}})});
        return;
    }
    // An expected time less than 300 seconds ahead, or already past, reads "sắp xong": 299 seconds
    // left gives that, 300 still gives the clock time.
    lines.append({Line::Kind::title, *eta.c - nowSec >= 300
                                         ? doz::trf("Dự kiến xong khoảng {t}", {{"t", job_eta::_time(*eta.c, now)}})
                                         : doz::tr("sắp xong")});
    if (eta.a && eta.b)
        lines.append({Line::Kind::note, QLatin1Char('(') + job_eta::_time(*eta.a, now) + QChar(0x2013)
                                            + job_eta::_time(*eta.b, now) + QLatin1Char(')')});
}

} // namespace

JobEtaView jobEtaView(const std::optional<JobEta> &eta, const std::optional<qint64> &startedAt, const QDateTime &now)
{
    JobEtaView view;
    if (!eta)
        return view;
    view.shown = true;
    view.mode = eta->m;
    const qint64 nowSec = now.toSecsSinceEpoch();
    // Stays empty when the start is unknown, which the late branch must tell apart from a job that
    // has run for 0 seconds. A start later than now is held at 0.
    std::optional<qint64> ran;
    if (startedAt)
        ran = std::max<qint64>(nowSec - *startedAt, 0);
    view.runLine = ran ? doz::trf("Đang chạy {d}", {{"d", job_eta::_duration(*ran)}}) : doz::tr("Đang chạy");
    // An estimate exactly 300 seconds old still counts as fresh. An older one returns here with
    // `boxed` false and no lines, so `runLine` has to be filled in before this test.
    if (nowSec - eta->at > 300)
        return view;
    view.boxed = true;
    view.late = eta->m == QLatin1String("late");
    QList<Line> &lines = view.lines;
    const auto brief = [](qint64 s) { return job_eta::_duration(s, true); };
    if (eta->m == QLatin1String("range")) {
        addFinishLines(lines, *eta, nowSec, now);
    } else if (eta->m == QLatin1String("before")) {
        addFinishLines(lines, *eta, nowSec, now);
        if (eta->tl && eta->th)
            lines.append(
                {Line::Kind::note, doz::trf("thường mất {a} – {b}", {{"a", brief(*eta->tl)}, {"b", brief(*eta->th)}})});
        else if (eta->typ)
            lines.append({Line::Kind::note, doz::trf("thường mất {d}", {{"d", brief(*eta->typ)}})});
    } else if (eta->m == QLatin1String("wait")) {
        // A missing wait counts as 0 and so reads "~dưới 1 phút".
        const QString why = eta->why.isEmpty() ? doz::tr("Đang chờ") : eta->why;
        lines.append({Line::Kind::title, why + QStringLiteral(" · ")
                                             + doz::trf("~{d}", {{"d", job_eta::_duration(eta->wait.value_or(0))}})});
        // With b set, addFinishLines adds at least one line, so this gap always has text below it.
        if (eta->b) {
            lines.append({Line::Kind::gap, {}});
            addFinishLines(lines, *eta, nowSec, now);
        }
    } else if (view.late) {
        lines.append({Line::Kind::title, doz::tr("Lâu hơn thường lệ")});
        if (eta->typ && ran)
            lines.append(
                {Line::Kind::note, doz::trf("thường {a}, đã {b}", {{"a", brief(*eta->typ)}, {"b", brief(*ran)}})});
        else if (eta->typ)
            lines.append({Line::Kind::note, doz::trf("thường mất {d}", {{"d", brief(*eta->typ)}})});
        else
            lines.append({Line::Kind::note, view.runLine});
    } else {
        // Takes "run" and also every mode string not named above.
        lines.append({Line::Kind::title, view.runLine});
        lines.append({Line::Kind::note, doz::tr("chưa đủ việc giống để đoán giờ")});
    }
    const bool hint = eta->src.contains(QLatin1String("hint"));
    if (eta->n > 0 || hint || eta->step) {
        lines.append({Line::Kind::gap, {}});
        QStringList parts;
        // The singular has a text key of its own, ending in "|one".
        if (eta->n > 0)
            parts.append(eta->n == 1 ? doz::trf("theo {n} việc giống trước đây|one", {{"n", 1}})
                                     : doz::trf("theo {n} việc giống trước đây", {{"n", eta->n}}));
        if (hint)
            parts.append(doz::tr("gợi ý chờ"));
        lines.append({Line::Kind::note, parts.join(QStringLiteral(" · "))});
        if (eta->step)
            lines.append(
                {Line::Kind::tag, doz::trf("Bước {k}/{n}", {{"k", eta->step->first}, {"n", eta->step->second}})});
    }
    // The "run" mode names no finish time, so it needs no warning that the time is a guess.
    if (eta->m != QLatin1String("run")) {
        lines.append({Line::Kind::gap, {}});
        lines.append({Line::Kind::note, doz::tr("Là khoảng, không phải số chắc.")});
    }
    return view;
}

JobEtaBlock::JobEtaBlock(const std::optional<JobEta> &eta, const std::optional<qint64> &startedAt, const QDateTime &now,
                         QWidget *parent)
    : QWidget(parent), _view(jobEtaView(eta, startedAt, now))
{
    setObjectName(QStringLiteral("job-eta"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!_view.shown) {
        // The widget still sits in its parent when there is nothing to tell, so it is pinned to
        // zero size.
        setFixedSize(0, 0);
        return;
    }
    const TextLook note{.type = TypeScale::note, .role = &DozPalette::muted};
    if (!_view.boxed) {
        outer->addWidget(pageLabel(_view.runLine, note, this));
        return;
    }
    auto *box = new PaletteBox(nullptr, _view.late ? &DozPalette::amber : &DozPalette::line, 12, this);
    box->setObjectName(QStringLiteral("job-eta-") + _view.mode);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(2);
    const TextLook title{.type = {16, QFont::Bold},
                         .role = _view.late ? &DozPalette::amber : &DozPalette::text,
                         .wrap = true};
    for (const JobEtaLine &l : _view.lines) {
        if (l.kind == JobEtaLine::Kind::gap) {
            layout->addSpacing(6);
            continue;
        }
        if (l.kind == JobEtaLine::Kind::tag) {
            // Aligned left, or the column would stretch the frame across the whole box.
            auto *tag = new PillLabel(l.text, &muted, nullptr, &line, 6, {6, 1, 6, 1}, box);
            tag->setFont(typeFont(tag->font(), TypeScale::note));
            layout->addWidget(tag, 0, Qt::AlignLeft);
        } else if (l.kind == JobEtaLine::Kind::title) {
            layout->addWidget(pageLabel(l.text, title, box));
        } else {
            layout->addWidget(
                pageLabel(l.text, {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, box));
        }
    }
    outer->addWidget(box);
}

} // namespace doz
