#pragma once

#include <QString>

namespace doz::host {

// Start at login through the desktop's autostart folder: a "doz-chat.desktop"
// entry there starts this executable when the user logs in.
class AutostartEntry {
public:
    // The entry's path; empty folder argument means the user's autostart folder.
    explicit AutostartEntry(QString executable = {}, QString autostartDir = {});

    // "enabled" or "disabled".
    QString status() const;
    // Writes or removes the entry; a failure shows in the status read afterwards.
    QString set(bool on);

    QString entryPath() const;
    // The Exec line's program, quoted as desktop entries require.
    static QString execQuoted(const QString &program);

private:
    QString _executable;
    QString _dir;
};

} // namespace doz::host
