/*
 * Lays out and paints the plan's summary as one row of a list. The functions of plan_summary make
 * the texts and the legend's entries; layoutFor turns the bar and the legend into rectangles, and
 * paint draws those stored rectangles. The headline and the meta line are not stored: paint makes
 * their texts anew and repeats the vertical steps of layoutFor, so the two must change together.
 * The bar's segments are derived from the plan and have to be renewed whenever it is replaced.
 */
#include "plans/ui/plan_summary.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_status.h"
#include "widgets/colors.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace doz {

namespace plan_summary {

// Counts of zero are left out, separator included: two active and none waiting give only the first
// part.
QString _headline(const ChatPlan &plan, const PlanSummary &summary)
{
    if (!plan.hasOpenWork())
        return doz::tr("Không còn việc đang mở");
    QStringList parts;
    if (summary.active > 0)
        parts << doz::trf("{n} đang làm", {{"n", summary.active}});
    if (summary.waiting > 0)
        parts << doz::trf("{n} chờ", {{"n", summary.waiting}});
    return parts.join(QStringLiteral(" · "));
}

QString _meta(const QString &bot, std::optional<double> time, int groups, const QDateTime &now)
{
    // The time is in seconds since the epoch. A missing time, or one ahead of the clock, counts as
    // zero seconds and reads as just updated. Units are cut, not rounded: 59 s is still "vừa cập
    // nhật", 3599 s is 59 minutes and 7199 s is 1 hour.
    qint64 s = 0;
    if (time)
        s = std::max<qint64>(qint64(std::floor(double(now.toMSecsSinceEpoch()) / 1000.0 - *time)), 0);
    const bool one = groups == 1;
    QString text;
    if (s < 60) {
        const TrValues values{{"bot", bot}, {"k", groups}};
        text = one ? doz::trf("{bot} · vừa cập nhật · {k} nhóm|one", values)
                   : doz::trf("{bot} · vừa cập nhật · {k} nhóm", values);
    } else if (s >= 3600) {
        const TrValues values{{"bot", bot}, {"n", s / 3600}, {"k", groups}};
        text = one ? doz::trf("{bot} · cập nhật {n} giờ trước · {k} nhóm|one", values)
                   : doz::trf("{bot} · cập nhật {n} giờ trước · {k} nhóm", values);
    } else {
        const TrValues values{{"bot", bot}, {"n", s / 60}, {"k", groups}};
        text = one ? doz::trf("{bot} · cập nhật {n} phút trước · {k} nhóm|one", values)
                   : doz::trf("{bot} · cập nhật {n} phút trước · {k} nhóm", values);
    }
    // With an empty bot name the text would open with its separator, three characters long. The
    // check leaves alone a translation that starts in another way.
    if (bot.isEmpty() && text.startsWith(QStringLiteral(" · ")))
        text.remove(0, 3);
    return text;
}

// Many gaps would eat the bar: 30 segments lose 87 px to gaps of 3 px, but 29 px to gaps of 1 px.
int _barGap(int segments)
{
    return segments > 20 ? 1 : 3;
}

QList<LegendEntry> _legend(const PlanSummary &s)
{
    QList<LegendEntry> out;
    if (s.active > 0)
        out.append({teal(), doz::trf("{n} đang làm", {{"n", s.active}})});
    if (s.waiting > 0)
        out.append({muted(), doz::trf("{n} chờ", {{"n", s.waiting}})});
    // One entry carries both counts, so it appears when either is above zero and may show a 0 for
    // the other.
    if (s.done24h + s.cancelled24h > 0)
        out.append({statusColor(PlanStatus::done),
                    doz::trf("{n} xong · {m} huỷ trong 24 giờ", {{"n", s.done24h}, {"m", s.cancelled24h}})});
    if (s.failed > 0)
        out.append({rose(), doz::trf("{n} lỗi", {{"n", s.failed}})});
    return out;
}

} // namespace plan_summary

namespace {

// Used by both layoutFor and paint, so measured and painted heights agree. Sizes are rounded to
// whole pixels: 12.5 becomes 13.
QFont summaryFont(double px, bool bold = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(int(std::round(px)));
    font.setBold(bold);
    return font;
}

constexpr int kSummaryPad = 16;

} // namespace

PlanSummaryRow::PlanSummaryRow(std::shared_ptr<const ChatPlan> plan, PlanSummary summary, int groups, QString bot,
                               std::function<QDateTime()> now, bool phone)
    : _plan(std::move(plan)), _summary(summary), _groups(groups), _bot(std::move(bot)), _now(std::move(now)),
      _phone(phone)
{
    // The plan is dereferenced here and in the texts, so it must not be null.
    _bar = planBarSegments(*_plan);
}

// Defined here because the header only declares EveryMinute, and the unique_ptr needs the full
// type to delete it.
PlanSummaryRow::~PlanSummaryRow() = default;

void PlanSummaryRow::set(std::shared_ptr<const ChatPlan> plan, PlanSummary summary, int groups, QString bot)
{
    _plan = std::move(plan);
    _summary = summary;
    _groups = groups;
    _bot = std::move(bot);
    // paint uses one index for _bar and _segments, so a new bar needs a new layout before it is
    // painted.
    _bar = planBarSegments(*_plan);
    invalidate();
    update();
}

QString PlanSummaryRow::metaText() const
{
    // A plan that was never updated ages from its creation.
    const std::optional<double> time = _plan->updatedAt ? _plan->updatedAt : _plan->createdAt;
    return plan_summary::_meta(_bot, time, _groups, _now ? _now() : QDateTime::currentDateTime());
}

QString PlanSummaryRow::accessibleLabel() const
{
    return plan_summary::_headline(*_plan, _summary) + QStringLiteral(", ") + metaText();
}

void PlanSummaryRow::activeChanged()
{
    // The meta line ages on the minute clock, and only when it has a time to age from.
    if (active() && list() && (_plan->updatedAt || _plan->createdAt))
        _minute = std::make_unique<EveryMinute>(list()->viewport(), [this] { update(); });
    else
        _minute.reset();
}

// Fills _segments and _legend and returns the row's height. The phone's smaller padding applies
// only above and below; the sides keep kSummaryPad.
int PlanSummaryRow::layoutFor(int width)
{
    const int pad = _phone ? 12 : kSummaryPad;
    int y = pad;
    y += QFontMetrics(summaryFont(19, true)).height() + 4;
    y += QFontMetrics(summaryFont(12.5)).height() + 10;
    _segments.clear();
    if (_plan->hasOpenWork()) {
        _barTop = y;
        const int inner = width - 2 * kSummaryPad;
        const int gap = plan_summary::_barGap(int(_bar.size()));
        int total = 0;
        for (const PlanBarSegment &s : _bar)
            total += s.weight;
        // What the gaps leave is shared out by weight. At width 332 the inner width is 300;
        // weights 1, 1 and 2 with two gaps of 3 leave 294, giving 73.5, 73.5 and 147. The max
        // keeps an empty bar from counting −1 gaps.
        const double room = inner - gap * std::max<int>(int(_bar.size()) - 1, 0);
        double x = kSummaryPad;
        for (const PlanBarSegment &s : _bar) {
            const double w = total > 0 ? room * s.weight / total : 0;
            _segments.append(QRectF(x, y, w, 8));
            x += w + gap;
        }
        y += 8 + 10;
    }
    // The legend wraps: an English line of all four entries is wider than a side panel.
    _legend.clear();
    // Fractional advances: a width rounded down would cut the last letters of a text that fits.
    const QFontMetricsF lm(summaryFont(12));
    const double right = width - kSummaryPad;
    double x = kSummaryPad;
    int lines = 0;
    for (const plan_summary::LegendEntry &entry : plan_summary::_legend(_summary)) {
        const double natural = std::ceil(lm.horizontalAdvance(entry.text));
        // The 10 is the 6 px dot and the space after it. The first entry of a line never wraps, so
        // one that is too wide does not leave an empty line above it.
        if (x > kSummaryPad && x + 10 + natural > right) {
            x = kSummaryPad;
            ++lines;
        }
        // Only an entry wider than a whole line is cut.
        const double room = std::min(natural, right - x - 10);
        const QString shown = room < natural ? lm.elidedText(entry.text, Qt::ElideRight, room) : entry.text;
        _legend.append({QRectF(x, y + lines * (lm.height() + 4), 10 + room, lm.height()), entry, shown});
        // Advances by the uncut width, so after a shortened entry the next one is sure to start a
        // new line.
        x += 10 + natural + 14;
    }
    // lines counts the breaks, so there is one more line of text than that, with 4 px between
    // lines.
    if (!_legend.isEmpty())
        y += int(std::ceil((lines + 1) * lm.height())) + lines * 4 + 6;
    // The 6 px taken off are the space added after the legend.
    return y + pad - 6;
}

void PlanSummaryRow::paint(QPainter &p, int width)
{
    const DozPalette &palette = DozPalette::current();
    p.setRenderHint(QPainter::Antialiasing);
    const int pad = _phone ? 12 : kSummaryPad;
    int y = pad;
    const QFont head = summaryFont(19, true);
    p.setFont(head);
    p.setPen(rgba(palette.text));
    const int headHeight = QFontMetrics(head).height();
    p.drawText(QRect(kSummaryPad, y, width - 2 * kSummaryPad, headHeight), Qt::AlignLeft | Qt::AlignVCenter,
               plan_summary::_headline(*_plan, _summary));
    y += headHeight + 4;
    const QFont meta = summaryFont(12.5);
    p.setFont(meta);
    p.setPen(muted());
    p.drawText(QRect(kSummaryPad, y, width - 2 * kSummaryPad, QFontMetrics(meta).height()),
               Qt::AlignLeft | Qt::AlignVCenter, metaText());
    for (qsizetype i = 0; i < _segments.size(); ++i) {
        QColor c = statusColor(_bar[i].status);
        // Waiting segments are faded in the bar, while their legend dot keeps the full colour.
        if (_bar[i].status == PlanStatus::pending)
            c.setAlphaF(0.35f);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(_segments[i], 3, 3);
    }
    const QFont legendFont = summaryFont(12);
    p.setFont(legendFont);
    const QFontMetricsF lm(legendFont);
    for (const LegendBox &shown : _legend) {
        p.setPen(Qt::NoPen);
        p.setBrush(shown.entry.colour);
        p.drawEllipse(QRectF(shown.box.left(), shown.box.center().y() - 3, 6, 6));
        p.setPen(muted());
        // Drawing at a point sets the baseline, so the ascent is added to the box's top.
        p.drawText(QPointF(shown.box.left() + 10, shown.box.top() + lm.ascent()), shown.text);
    }
}

} // namespace doz
