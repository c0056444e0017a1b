#pragma once

// The plan's line in a bot chat's pin bar: how much is being done, waiting and failed, what runs
// now and for how long, and in wide bars the shape of the open work; for a moment after the open
// work ran out, a done strip instead. A tap anywhere opens the plan board.

#include "models/plan.h"
#include "plans/plan_rules.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace doz {

struct PlanRowInputs {
    ChatPlan plan;
    std::function<QDateTime()> now;
    QString liveStatus;
    bool wide = false;
    bool done = false;
};

namespace plan_row {
// Seconds in words: "{n} giây", "{n} phút", "{n} giờ" or "{h} giờ {m} phút".
QString _spoken(double seconds);
// The pieces' widths once fitted into the available width: the pieces from the third on give way
// first, then the first down to 40 % of the line (or its own width), then the second.
QList<int> _squeeze(const QList<double> &natural, double available);
struct RowTexts {
    int active = 0;
    double fraction = 0;
    QString header; // "KẾ HOẠCH · …" without the failed part
    QString failedText;
    bool hasCurrent = false;
    bool failed = false;
    bool isNext = false;
    QString label; // with its " · "
    QString title;
    QString tail; // the failure tail or the live status, with their separators
    std::optional<double> since;
    QString spoken;
};
RowTexts _texts(const PlanRowInputs &in, const QDateTime &now);
QString _doneCounts(const PlanSummary &summary);
} // namespace plan_row

// The count in a ring whose arc moves to a new fraction over 400 ms, eased out.
class CountRing : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kMoveMs = 400;
    explicit CountRing(QWidget *parent = nullptr);
    void set(int count, double fraction);
    // The arc as painted now, by the engine clock.
    double shownFraction() const;
    int count() const { return _count; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _count = 0;
    double _from = 0, _to = 0;
    qint64 _startMs = 0;
    bool _first = true;
    class QTimer *_frames = nullptr;
};

class PlanRow : public QWidget {
    Q_OBJECT
public:
    explicit PlanRow(PlanRowInputs inputs, QWidget *parent = nullptr);
    void setInputs(PlanRowInputs inputs);
    const plan_row::RowTexts &texts() const { return _texts; }
    QString spokenLabel() const { return _spokenLabel; }

signals:
    // The row or its open button was tapped.
    void tapped();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build();
    void _row();
    void _doneStrip();
    void _announce(const QString &label);

    PlanRowInputs _in;
    plan_row::RowTexts _texts;
    QString _spokenLabel;
    QWidget *_shell = nullptr;
    CountRing *_ring = nullptr;
};

} // namespace doz
