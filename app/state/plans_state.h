#pragma once

// The plans concern: the plan of every bot chat that has one, as live "plan" events and fetched pin
// bars bring it (never an older revision of the same plan), when the user hid it from the pin bar,
// when it stopped needing its strip there, the plan clock, and the plan panel's folded sections.
// Plans are held whole and replaced whole, so a view tells a new plan by its pointer. The plans
// belong to the session; the folded sections outlive it and are kept in "plan-collapsed.json".

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "base/serial_chain.h"
#include "state/concern.h"

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QJsonObject;

namespace doz {

struct ChatPlan;
struct PinBarData;
class PlanCollapseStore;

class PlansState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit PlansState(AppState &app);
    ~PlansState();

    // The chat's plan; null when none is held or the server said there is none.
    std::shared_ptr<const ChatPlan> plan(qint64 chatId) const;
    // Something is known of the chat's plan, a plan or the server's word that there is none.
    bool knowsPlan(qint64 chatId) const;
    // When the user hid the plan from the pin bar, seconds since the epoch; 0: not hidden.
    double hiddenAt(qint64 chatId) const;
    // When a live change left the plan without anything that needs the pin bar's strip.
    std::optional<QDateTime> planEmptiedAt(qint64 chatId) const;
    // The pin bar shows the plan's strip: a plan that needs it and was not hidden since its last news.
    bool planShown(qint64 chatId, const QDateTime &now) const;
    // The clock every plan view counts with.
    QDateTime planNow() const;

    // Hides the plan from the pin bar on the chat's home; nothing is sent when no plan is held.
    // Server failures reach the caller and change nothing.
    QCoro::Task<> hidePlan(qint64 chatId);
    // Shows it there again; failures as above.
    QCoro::Task<> showPlan(qint64 chatId);

    // The plan panel's folded sections ("unfiled", a group's id, "done"), kept for the 200 latest.
    void setPlanCollapsed(qint64 chatId, const QString &section, bool collapsed);
    std::optional<bool> planCollapsed(qint64 chatId, const QString &section) const;

    // A live "plan" event {bot_id, plan, hidden_at}.
    void _onPlanEvent(const QJsonObject &event);
    // The plan part of a fetched pin bar.
    void _planFromBar(qint64 chatId, const PinBarData &bar);
    // The chat's pin bar is gone (404): no plan, not hidden.
    void _dropPlan(qint64 chatId);
    // The chat's pins and window were forgotten: nothing of its plan stays.
    void _forgetChat(qint64 chatId);
    // A newer-or-equal revision replaces; only a lower revision of the same plan is refused.
    static bool _olderOfSame(const ChatPlan *incoming, const ChatPlan *held);
    static QString _collapseKey(qint64 chatId, const QString &section);

    // The folded sections' keys, oldest first.
    const QStringList &_collapseKeys() const { return _collapseOrder; }
    // Reads the flags from another store (a test's), as at start.
    void _useCollapseStore(std::unique_ptr<PlanCollapseStore> store);
    // Waits until the read and the writes asked for so far have ended.
    ChainGate::Awaiter _collapseIdle() const { return _collapseWrites.idle(); }

signals:
    // The chat's plan, its hiding or its folded sections changed.
    void plansChanged(qint64 chatId);

private:
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    // Takes a plan (or none) for the chat, keeping the held object when the new one equals it.
    void _hold(qint64 chatId, std::optional<ChatPlan> plan);

    QCoro::Task<> _loadPlanCollapse();
    void _saveCollapse();
    QCoro::Task<> _writeCollapse();
    void _trimCollapse();

    QHash<QString, bool> _collapse;
    QStringList _collapseOrder;
    QSet<QString> _collapseTouched;
    // The start-up read takes the first turn, so no write overtakes it or another write.
    SerialChain _collapseWrites;
    std::unique_ptr<PlanCollapseStore> _planCollapseStore;
};

} // namespace doz
