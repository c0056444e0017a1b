#pragma once

// Saving chat files to the device and opening them: where a file goes (the save panel or a
// folder), revealing the folder that holds it, and opening a file with the desktop's default
// application. Downloads write the file; this only asks and opens.

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class DeviceSaver {
public:
    virtual ~DeviceSaver();
    // The path chosen in the save panel for a file of this name, or none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> askSavePath(QString name) = 0;
    // A chosen folder, or none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> askFolder() = 0;
    // Opens the folder that holds the file in the file manager.
    virtual QCoro::Task<> openFolderOf(QString path) = 0;
};

// The desktop's saver: Qt's panels (filePanels()), starting in the downloads folder.
std::unique_ptr<DeviceSaver> createDeviceSaver();
// The application-wide saver, made by createDeviceSaver at first use.
DeviceSaver &deviceSaver();
// Install a replacement (null: a new desktop saver at next use); the previous one is handed back.
std::unique_ptr<DeviceSaver> setDeviceSaver(std::unique_ptr<DeviceSaver> saver);

// Nothing opened the file.
class OpenFileFailed : public std::runtime_error {
public:
    OpenFileFailed() : std::runtime_error("no application opened the file") {}
};

// Waits for the local path (typically the file's finished download) and opens it with the
// desktop's default application. The path task's failure reaches the caller, and so does
// OpenFileFailed.
QCoro::Task<> openFileLink(QCoro::Task<QString> path);

} // namespace doz
