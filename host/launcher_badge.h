#pragma once

#include <QString>

namespace doz::host {

// The unread badge on the launcher icon: the launcher-entry signal on the
// session bus, which docks and panels that show counts listen to. The label is
// shown as the library chose it.
class LauncherBadge {
public:
    void setLabel(const QString &label);
    const QString &label() const { return _label; }

private:
    QString _label;
};

} // namespace doz::host
