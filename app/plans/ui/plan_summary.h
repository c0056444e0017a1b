#pragma once

// The block that opens the plan board: a headline with the counts of open work, a meta line naming
// the bot and how long ago the plan changed, a progress bar of the open work and a legend. It is a
// painted row of the board's list.

#include "models/plan.h"
#include "plans/plan_rules.h"
#include "widgets/visible_list.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

class EveryMinute;

namespace plan_summary {
QString _headline(const ChatPlan &plan, const PlanSummary &summary);
// "{bot} · vừa cập nhật · {k} nhóm" and its minute and hour forms; no leading " · " without a bot.
QString _meta(const QString &bot, std::optional<double> time, int groups, const QDateTime &now);
// The gap between bar segments: 1 px from 21 segments, else 3 px.
int _barGap(int segments);
struct LegendEntry {
    QColor colour;
    QString text;
};
QList<LegendEntry> _legend(const PlanSummary &summary);
} // namespace plan_summary

class PlanSummaryRow : public VisibleRow {
public:
    PlanSummaryRow(std::shared_ptr<const ChatPlan> plan, PlanSummary summary, int groups, QString bot,
                   std::function<QDateTime()> now, bool phone);
    ~PlanSummaryRow() override;
    void set(std::shared_ptr<const ChatPlan> plan, PlanSummary summary, int groups, QString bot);
    QString key() const override { return QStringLiteral("plan-summary"); }
    void paint(QPainter &painter, int width) override;
    QString accessibleLabel() const override;
    // The bar's segments as painted, in the row's coordinates.
    QList<QRectF> barSegments() const { return _segments; }
    // The legend's entries as laid out for the row's width (dot and text), in the row's coordinates,
    // with the text as painted.
    struct LegendBox {
        QRectF box;
        plan_summary::LegendEntry entry;
        QString text;
    };
    QList<LegendBox> legendBoxes() const { return _legend; }
    QString metaText() const;

protected:
    int layoutFor(int width) override;
    void activeChanged() override;

private:
    std::shared_ptr<const ChatPlan> _plan;
    PlanSummary _summary;
    int _groups;
    QString _bot;
    std::function<QDateTime()> _now;
    bool _phone;
    QList<QRectF> _segments;
    QList<PlanBarSegment> _bar;
    int _barTop = 0;
    QList<LegendBox> _legend;
    std::unique_ptr<EveryMinute> _minute;
};

} // namespace doz
