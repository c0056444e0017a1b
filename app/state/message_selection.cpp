/*
 * Builds and changes a capped set of selected message ids. A change is worked out on a separate
 * set and then goes through _replace, which publishes the ids and the mode together or, for an
 * empty result, leaves the selection through exit. SelectionRange gathers units beforehand and
 * stops at the first that does not fit; setRange then takes what it gathered.
 */
#include "state/message_selection.h"

#include <algorithm>

namespace doz {

SelectionRange::SelectionRange(QSet<qint64> base) : _ids(std::move(base))
{
    _ids.reserve(MessageSelection::kCap + 1);
}

void SelectionRange::add(const QList<qint64> &unit)
{
    if (_stopped)
        return;
    // The ids this unit adds, each once.
    qsizetype fresh = 0;
    for (qsizetype i = 0; i < unit.size(); ++i) {
        const qint64 id = unit[i];
        if (!_ids.contains(id) && std::find(unit.cbegin(), unit.cbegin() + i, id) == unit.cbegin() + i)
            ++fresh;
    }
    // Repeats count once: with 98 ids held, a new unit of 5, 5, 7 gives fresh 2 and fits at
    // exactly 100.
    if (_ids.size() + fresh > MessageSelection::kCap) {
        _stopped = true;
        return;
    }
    for (qint64 id : unit)
        _ids.insert(id);
}

void SelectionRange::add(qint64 id)
{
    // An id already held returns before the cap check, so a repeat at 100 ids does not stop the
    // range.
    if (_stopped || _ids.contains(id))
        return;
    if (_ids.size() + 1 > MessageSelection::kCap) {
        _stopped = true;
        return;
    }
    _ids.insert(id);
}

void MessageSelection::_replace(QSet<qint64> next)
{
    if (next.isEmpty()) {
        exit();
        return;
    }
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
    // An empty unit counts as fully selected, so it removes nothing.
    const bool all = std::all_of(unit.cbegin(), unit.cend(), [&next](qint64 id) { return next.contains(id); });
    if (all) {
        for (qint64 id : unit)
            next.remove(id);
    } else {
        for (qint64 id : unit)
            next.insert(id);
        if (next.size() > kCap)
            return false;
    }
    _replace(std::move(next));
    return true;
}

bool MessageSelection::setRange(SelectionRange range)
{
    const bool whole = !range.stopped();
    _replace(range.take());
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
