#pragma once

// The messages selected in one open conversation: at most 100 ids on every path, and the mode
// that is on exactly while the selection is not empty (exit forces it off). The anchor is the row
// index from which Shift ranges start.

#include "state/state.h"

#include <QList>
#include <QSet>

#include <optional>

namespace doz {

// Units taken in order, each whole or not at all, up to the first one that would pass the cap of a
// selection; nothing is taken after that one.
class SelectionRange {
public:
    explicit SelectionRange(QSet<qint64> base = {});

    void add(const QList<qint64> &unit);
    void add(qint64 id);
    // A unit did not fit.
    bool stopped() const { return _stopped; }
    bool contains(qint64 id) const { return _ids.contains(id); }
    QSet<qint64> take() { return std::move(_ids); }

private:
    QSet<qint64> _ids;
    bool _stopped = false;
};

class MessageSelection {
public:
    static constexpr int kCap = 100;

    // Every value is a copy; it tells its listeners only when the members change.
    ValueNotifier<QSet<qint64>> ids;
    ValueNotifier<bool> mode{false};
    std::optional<int> anchor;

    bool active() const { return mode.value(); }

    // Replaces the selection; false and no change for more than 100 distinct ids.
    bool enter(const QList<qint64> &ids);
    // Removes the unit when every id of it is selected, else adds it (a partly selected unit is
    // completed); false and no change when adding would pass 100.
    bool toggle(const QList<qint64> &unit);
    // Replaces the selection with the range; false when a unit of it did not fit (the units
    // before it stay).
    bool setRange(SelectionRange range);
    void exit();
    // Removes the ids; the mode ends when none remain.
    void removeIds(const QSet<qint64> &gone);

private:
    void _replace(QSet<qint64> next);
};

} // namespace doz
