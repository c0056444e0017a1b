#pragma once

// A running job's finish estimate told in words, for the job detail. The block keeps no timer: it
// is rebuilt with its parent, which reads the plan clock.

#include "models/plan.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QDateTime;

namespace doz {

// One line of the estimate: a title in large bold type, a muted note, a gap, or a framed step tag.
struct JobEtaLine {
    enum class Kind { title, note, gap, tag };
    Kind kind = Kind::note;
    QString text;
    bool operator==(const JobEtaLine &) const = default;
};

// What the block shows. Without an estimate nothing; a stale one shows only the run line, bare.
struct JobEtaView {
    bool shown = false;
    bool boxed = false; // false: only `runLine`, small and muted
    bool late = false;  // amber title and border
    QString mode;
    QString runLine;
    QList<JobEtaLine> lines;
};

JobEtaView jobEtaView(const std::optional<JobEta> &eta, const std::optional<qint64> &startedAt, const QDateTime &now);

class JobEtaBlock : public QWidget {
    Q_OBJECT
public:
    JobEtaBlock(const std::optional<JobEta> &eta, const std::optional<qint64> &startedAt, const QDateTime &now,
                QWidget *parent = nullptr);
    const JobEtaView &view() const { return _view; }

private:
    JobEtaView _view;
};

namespace job_eta {
// Whole minutes and hours; brief uses the short unit words.
QString _duration(qint64 seconds, bool brief = false);
// Hour and minute of the instant; "mai" on the day after now, else with the full date.
QString _time(qint64 seconds, const QDateTime &now);
} // namespace job_eta

} // namespace doz
