/*
 * Holds the set of selected ids and changes it by building a new set and passing it to _replace.
 * That step either publishes the set and turns the mode on or, for an empty set, ends the
 * selection through exit. The cap is checked before _replace, so a refused change leaves the old
 * state whole.
 */
#include "selection/message_selection.h"

#include <algorithm>

namespace doz {

void MessageSelection::_replace(QSet<qint64> next)
{
    if (next.isEmpty()) {
        exit();
        return;
    }
    // The ids go in before the mode turns on, so whoever reacts to the mode finds them in place.
    ids.setValue(std::move(next));
    mode.setValue(true);
}

bool MessageSelection::enter(const QList<qint64> &given)
{
    QSet<qint64> next(given.cbegin(), given.cend());
    if (next.size() > kCap)
        return false;
    _replace(std::move(next));
    return true;
}

bool MessageSelection::toggle(const QList<qint64> &unit)
{
    QSet<qint64> next = ids.value();
    const bool all = std::all_of(unit.cbegin(), unit.cend(), [&next](qint64 id) { return next.contains(id); });
    if (all) {
        for (qint64 id : unit)
            next.remove(id);
    } else {
        for (qint64 id : unit)
            next.insert(id);
        // With 99 selected, a unit of two new ids makes 101 and is refused.
        if (next.size() > kCap)
            return false;
    }
    _replace(std::move(next));
    return true;
}

bool MessageSelection::setRange(const QList<QList<qint64>> &units)
{
    QSet<qint64> next;
    next.reserve(kCap + 1);
    bool whole = true;
    QList<qint64> fresh;
    for (const QList<qint64> &unit : units) {
        // The ids this unit adds, each once.
        fresh.clear();
        for (qint64 id : unit)
            if (!next.contains(id) && !fresh.contains(id))
                fresh.append(id);
        // Units are never split: at 98 ids a unit of three new ones ends the loop, even if a
        // smaller one follows.
        if (next.size() + fresh.size() > kCap) {
            whole = false;
            break;
        }
        for (qint64 id : fresh)
            next.insert(id);
    }
    _replace(std::move(next));
    return whole;
}

void MessageSelection::exit()
{
    anchor.reset();
    ids.setValue({});
    mode.setValue(false);
}

void MessageSelection::removeIds(const QSet<qint64> &gone)
{
    QSet<qint64> next = ids.value();
    next.subtract(gone);
    _replace(std::move(next));
}

} // namespace doz
