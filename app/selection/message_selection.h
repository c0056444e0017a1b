#pragma once

// The messages selected in one open conversation: at most 100 ids on every path, and the mode
// that is on exactly while the selection is not empty (exit forces it off). The anchor is the row
// index from which Shift ranges start.

#include "state/state.h"

#include <QList>
#include <QSet>

#include <optional>

namespace doz {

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
    // The union of the units taken in order up to the first one that would pass 100; false when
    // it stopped early (the units before stay).
    bool setRange(const QList<QList<qint64>> &units);
    void exit();
    // Removes the ids; the mode ends when none remain.
    void removeIds(const QSet<qint64> &gone);

private:
    void _replace(QSet<qint64> next);
};

} // namespace doz
