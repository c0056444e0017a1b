#include "host/autostart_entry.h"

#include "base/safe_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace doz::host {

AutostartEntry::AutostartEntry(QString executable, QString autostartDir)
    : _executable(std::move(executable)), _dir(std::move(autostartDir))
{
}

QString AutostartEntry::entryPath() const
{
    QString dir = _dir;
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    return dir + QStringLiteral("/doz-chat.desktop");
}

QString AutostartEntry::execQuoted(const QString &program)
{
    // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; the
    // value as a whole is a desktop-entry string, where a backslash is written
    // twice; '%' starts a field code.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            quoted += QStringLiteral("\\\\") + c;
        else if (c == QLatin1Char('\\'))
            quoted += QStringLiteral("\\\\\\\\");
        else if (c == QLatin1Char('%'))
            quoted += QStringLiteral("%%");
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            quoted += QLatin1Char(' ');
        else
            quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString AutostartEntry::status() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("disabled");
    // An entry switched off by the desktop's own settings counts as off.
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false"))
            return QStringLiteral("disabled");
    }
    return QStringLiteral("enabled");
}

QString AutostartEntry::set(bool on)
{
    const QString path = entryPath();
    if (!on) {
        QFile::remove(path);
        return status();
    }
    const QString program = _executable.isEmpty() ? QCoreApplication::applicationFilePath() : _executable;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A start at login waits in the tray ("--hidden") instead of opening the whole window.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=DOZ Chat\n"
                                         "Exec=%1 --hidden\n"
                                         "Icon=doz-chat\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execQuoted(program));
    writeFileSafely(path, entry.toUtf8());
    return status();
}

} // namespace doz::host
