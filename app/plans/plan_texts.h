#pragma once

// The words with which plan views name an item's status, the plan as text to copy, and the chat
// texts with which the plan panel asks the bot to act on an item or an unfiled job.

#include "models/plan.h"

#include <QString>

class QDateTime;

namespace doz {

// The failed flag (a doing item whose job ended badly) wins over the status.
QString statusLabel(PlanStatus status, bool failed);

// The plan in lines: header, unfiled jobs, open groups, the last 24 hours, footer.
QString planAsText(const ChatPlan &plan, const QDateTime &now);

QString planAskPrefix(const PlanItem &item);
QString planAskJobPrefix(const UnfiledJob &job);
QString planStopText(const UnfiledJob &job);
QString planCancelText(const PlanItem &item);
QString planDoFirstText(const PlanItem &item);

} // namespace doz
