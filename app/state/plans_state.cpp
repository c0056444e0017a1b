/*
 * Keeps the plan of each chat, the time it was hidden at and which of its sections are folded.
 * Plans come from live events and from the pin bar; both paths drop an older revision of the plan
 * held, store the rest through _hold and emit plansChanged. Hiding and showing ask the chat's home
 * server first and change the local state only after it agrees. Plans and hiding times live in the
 * session's part, while the folded flags live in this object and in a file, whose reads and writes
 * take turns on one chain.
 */
#include "state/plans_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "cache/plan_collapse_store.h"
#include "models/json_read.h"
#include "models/plan.h"
#include "pins/pins.h"
#include "plans/plan_rules.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

namespace doz {

namespace {

// Counted in section keys over all chats together, not per chat.
constexpr qsizetype kCollapseKept = 200;

} // namespace

// The session's part: what is known of each chat's plan.
struct PlansState::Fields {
    QHash<qint64, std::shared_ptr<const ChatPlan>> plans; // present with null: the server has none
    // Seconds, on the scale of planAttention; 0 means not hidden.
    QHash<qint64, double> hiddenAt;
    // Local time at which a live event ended a plan's need for a row; only _onPlanEvent writes it.
    QHash<qint64, QDateTime> emptied;
};

// Starts reading the stored flags without waiting; until they arrive planCollapsed() gives nullopt
// for sections not set since.
PlansState::PlansState(AppState &app) : StateConcern(app), _planCollapseStore(planCollapseStore())
{
    detach(_loadPlanCollapse(), "plan collapse");
}

// Defined here, where the store's type is complete, as deleting it through the unique_ptr
// requires.
PlansState::~PlansState() = default;

PlansState::Fields &PlansState::_s()
{
    return _app.current().part<Fields>();
}

const PlansState::Fields &PlansState::_s() const
{
    return _app.current().part<Fields>();
}

// Null both when the server has no plan and when nothing is known yet; knowsPlan() tells the two
// apart.
std::shared_ptr<const ChatPlan> PlansState::plan(qint64 chatId) const
{
    return _s().plans.value(chatId);
}

bool PlansState::knowsPlan(qint64 chatId) const
{
    return _s().plans.contains(chatId);
}

double PlansState::hiddenAt(qint64 chatId) const
{
    return _s().hiddenAt.value(chatId, 0.0);
}

std::optional<QDateTime> PlansState::planEmptiedAt(qint64 chatId) const
{
    const auto &emptied = _s().emptied;
    const auto found = emptied.constFind(chatId);
    if (found == emptied.cend())
        return std::nullopt;
    return *found;
}

// Two conditions: the plan needs a row at this time, and it passes the test against the hiding
// time. The first depends on now, so the result can change without a plansChanged.
bool PlansState::planShown(qint64 chatId, const QDateTime &now) const
{
    const std::shared_ptr<const ChatPlan> held = plan(chatId);
    if (!held || !planNeedsRow(*held, now))
        return false;
    return planShownAfter(*held, hiddenAt(chatId));
}

QDateTime PlansState::planNow() const
{
    return _app._clock();
}

// Revisions compare only within one plan id: with revision 5 held, 4 of the same plan is dropped,
// while 5 again or revision 1 of another plan passes. A null on either side passes too, so a
// removal is not held up.
bool PlansState::_olderOfSame(const ChatPlan *incoming, const ChatPlan *held)
{
    return incoming && held && incoming->planId == held->planId && incoming->revision < held->revision;
}

void PlansState::_hold(qint64 chatId, std::optional<ChatPlan> plan)
{
    auto &plans = _s().plans;
    const std::shared_ptr<const ChatPlan> held = plans.value(chatId);
    if (!plan)
        plans.insert(chatId, nullptr);
    else if (!held || !(*held == *plan))
        plans.insert(chatId, std::make_shared<const ChatPlan>(std::move(*plan)));
    else
        plans.insert(chatId, held); // the same plan: views keep what they built
}

// An event without an integer bot_id is ignored. A plan that does not parse counts as no plan and
// replaces the one held; a missing hidden_at resets the hiding time to 0.
void PlansState::_onPlanEvent(const QJsonObject &event)
{
    const QJsonValue bot = event.value(QLatin1String("bot_id"));
    if (!json::isInt(bot))
        return;
    const qint64 chatId = bot.toInteger();
    std::optional<ChatPlan> incoming = ChatPlan::tryParse(event.value(QLatin1String("plan")));
    const std::shared_ptr<const ChatPlan> held = plan(chatId);
    if (_olderOfSame(incoming ? &*incoming : nullptr, held.get()))
        return;
    const QDateTime now = planNow();
    // Must come before _hold, which takes the incoming plan away by move. Only the change from
    // needing a row to not needing one is noted, so later empty events keep the first time.
    if (held && planNeedsRow(*held, now) && (!incoming || !planNeedsRow(*incoming, now)))
        _s().emptied.insert(chatId, now);
    _hold(chatId, std::move(incoming));
    const QJsonValue hidden = event.value(QLatin1String("hidden_at"));
    _s().hiddenAt.insert(chatId, hidden.isDouble() ? hidden.toDouble() : 0.0);
    emit plansChanged(chatId);
}

void PlansState::_planFromBar(qint64 chatId, const PinBarData &bar)
{
    // The whole bar is dropped with an older plan, its hiding time included, so a late answer does
    // not undo a newer event.
    if (_olderOfSame(bar.plan ? &*bar.plan : nullptr, plan(chatId).get()))
        return;
    _hold(chatId, bar.plan);
    _s().hiddenAt.insert(chatId, bar.hiddenAt);
    emit plansChanged(chatId);
}

// Leaves the chat known to have no plan, whereas _forgetChat makes it unknown again and emits
// nothing.
void PlansState::_dropPlan(qint64 chatId)
{
    _hold(chatId, std::nullopt);
    _s().hiddenAt.insert(chatId, 0.0);
    emit plansChanged(chatId);
}

void PlansState::_forgetChat(qint64 chatId)
{
    Fields &s = _s();
    s.plans.remove(chatId);
    s.hiddenAt.remove(chatId);
    s.emptied.remove(chatId);
}

QCoro::Task<> PlansState::hidePlan(qint64 chatId)
{
    const std::shared_ptr<const ChatPlan> held = plan(chatId);
    if (!held)
        co_return;
    auto check = _app.guard();
    // Copied before the wait: the request names the plan the user saw, even if another replaces it
    // meanwhile.
    const QString planId = held->planId;
    auto request = _app.origins()._routed<bool>(chatId, [chatId, planId](Api &api) -> QCoro::Task<bool> {
        auto call = api.hidePlan(chatId, planId);
        co_await std::move(call);
        co_return true;
    });
    co_await std::move(request);
    if (!check)
        co_return;
    // The device's clock may run behind the server's times: hiding must cover what the plan
    // already shows, or it would come back at once. A later time from the server replaces this.
    const std::shared_ptr<const ChatPlan> now = plan(chatId);
    // Uses the plan held now, since an event may have changed it during the request. With the
    // device at 1000 s and the plan's attention at 1005 s, 1005 is stored. If the plan has gone,
    // the one being hidden serves.
    const double attention = planAttention(now ? *now : *held);
    _s().hiddenAt.insert(chatId, std::max(plan_rules::_nowSecs(planNow()), attention));
    emit plansChanged(chatId);
}

QCoro::Task<> PlansState::showPlan(qint64 chatId)
{
    auto check = _app.guard();
    auto request = _app.origins()._routed<bool>(chatId, [chatId](Api &api) -> QCoro::Task<bool> {
        auto call = api.showPlan(chatId);
        co_await std::move(call);
        co_return true;
    });
    co_await std::move(request);
    if (!check)
        co_return;
    // Reached only after the server agreed; an exception from the request goes to the caller and
    // the plan stays hidden.
    _s().hiddenAt.insert(chatId, 0.0);
    emit plansChanged(chatId);
}

// ---- Folded sections ---------------------------------------------------------------------------

QString PlansState::_collapseKey(qint64 chatId, const QString &section)
{
    // Chat 42 and section "done" give "plan.collapsed.42.done". _loadPlanCollapse reads the chat
    // id back as the third part between dots, so the id must stay ahead of the section, and
    // changing this form orphans the stored flags.
    return QStringLiteral("plan.collapsed.%1.%2").arg(chatId).arg(section);
}

void PlansState::setPlanCollapsed(qint64 chatId, const QString &section, bool collapsed)
{
    const QString key = _collapseKey(chatId, section);
    // Marks the key as set by the user, so that a load still under way does not overwrite it with
    // the file's value.
    _collapseTouched.insert(key);
    _collapse.insert(key, collapsed);
    // Removing and appending moves the key to the newest end, so a section in use is the last to
    // be trimmed.
    _collapseOrder.removeAll(key);
    _collapseOrder.append(key);
    _trimCollapse();
    _saveCollapse();
    emit plansChanged(chatId);
}

// nullopt means no choice is stored, which differs from a stored false.
std::optional<bool> PlansState::planCollapsed(qint64 chatId, const QString &section) const
{
    const auto found = _collapse.constFind(_collapseKey(chatId, section));
    if (found == _collapse.cend())
        return std::nullopt;
    return *found;
}

void PlansState::_trimCollapse()
{
    // The oldest key goes first: a 201st key pushes out the front one, flag and order entry
    // together.
    while (_collapseOrder.size() > kCollapseKept)
        _collapse.remove(_collapseOrder.takeFirst());
}

void PlansState::_useCollapseStore(std::unique_ptr<PlanCollapseStore> store)
{
    _planCollapseStore = std::move(store);
    detach(_loadPlanCollapse(), "plan collapse");
}

// Merges the file into the flags in memory. Keys touched since the start keep their value, and a
// key listed twice counts once. If the file's order is a, b, c and b was set meanwhile, a and c
// are taken and the order becomes a, c, b.
QCoro::Task<> PlansState::_loadPlanCollapse()
{
    const QPointer<AppState> app(&_app);
    SerialChain::Turn turn = _collapseWrites.take();
    auto previous = turn.wait();
    co_await previous;
    // After each wait this object may be gone along with the application, so the local pointer is
    // tested before any member is used.
    if (!app || app->disposed())
        co_return;
    std::optional<QString> text;
    try {
        auto read = _planCollapseStore->read();
        text = co_await std::move(read);
    } catch (...) {
        co_return; // an unreadable file leaves the flags as they are
    }
    if (!app || app->disposed())
        co_return;
    const QJsonObject file = QJsonDocument::fromJson(text.value_or(QString()).toUtf8()).object();
    const QJsonValue collapsed = file.value(QLatin1String("collapsed"));
    const QJsonValue order = file.value(QLatin1String("order"));
    // Both parts must be there; an empty or malformed file ends here and changes nothing.
    if (!collapsed.isObject() || !order.isArray())
        co_return;
    const QJsonObject flags = collapsed.toObject();
    QStringList taken;
    for (const QJsonValue &entry : order.toArray()) {
        if (!entry.isString())
            continue;
        const QString key = entry.toString();
        const QJsonValue flag = flags.value(key);
        if (!flag.isBool() || _collapseTouched.contains(key) || taken.contains(key))
            continue;
        _collapse.insert(key, flag.toBool());
        taken.append(key);
    }
    // Keys set since the start stay the newest.
    _collapseOrder = taken + _collapseOrder;
    _trimCollapse();
    // Collected in a set so that a chat with several folded sections is signalled once, after the
    // flags and their order are complete.
    QSet<qint64> chats;
    for (const QString &key : std::as_const(taken))
        chats.insert(key.section(QLatin1Char('.'), 2, 2).toLongLong());
    for (const qint64 chatId : std::as_const(chats))
        emit plansChanged(chatId);
}

void PlansState::_saveCollapse()
{
    detach(_writeCollapse(), "plan collapse write");
}

QCoro::Task<> PlansState::_writeCollapse()
{
    const QPointer<AppState> app(&_app);
    SerialChain::Turn turn = _collapseWrites.take();
    auto previous = turn.wait();
    co_await previous;
    if (!app || app->disposed())
        co_return;
    // The values of this moment: a burst of changes writes the latest state each time.
    QJsonObject flags;
    for (auto it = _collapse.cbegin(); it != _collapse.cend(); ++it)
        flags.insert(it.key(), it.value());
    // The order is stored as its own array because a QJsonObject sorts its keys and would lose
    // which ones are newest.
    const QJsonObject file{{"collapsed", flags}, {"order", QJsonArray::fromStringList(_collapseOrder)}};
    try {
        auto write = _planCollapseStore->write(QString::fromUtf8(QJsonDocument(file).toJson(QJsonDocument::Compact)));
        co_await std::move(write);
    } catch (...) {
        // The flags in memory keep working; the next change writes again.
    }
}

} // namespace doz
