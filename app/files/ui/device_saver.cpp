/*
 * Asks the user where files go and opens files and folders through the desktop. The application
 * shares one saver in a slot, filled at first use and replaceable from outside. Opening a file
 * waits for its path first, so a failed download surfaces before the desktop is asked.
 */
#include "files/ui/device_saver.h"

#include "base/debug_log.h"
#include "files/save_file.h"
#include "widgets/file_panels.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <utility>

namespace doz {

DeviceSaver::~DeviceSaver() = default;

namespace {

std::optional<QString> downloadsFolder()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

class DesktopSaver : public DeviceSaver {
public:
    QCoro::Task<std::optional<QString>> askSavePath(QString name) override
    {
        const QString safe = safeFileName(name);
        // Taken from the cleaned name and used twice: "Report.PDF" gives the filter "PDF (*.pdf)",
        // and a chosen path without an extension gets ".PDF" added.
        const QString extension = _fileExtension(safe);
        SavePanelRequest request{safe, downloadsFolder(), {}};
        if (!extension.isEmpty()) {
            const QString bare = extension.mid(1);
            request.filters.append(bare.toUpper() + QStringLiteral(" (*.") + bare.toLower() + QLatin1Char(')'));
        }
        std::optional<QString> chosen = filePanels().savePath(request);
        if (!chosen)
            co_return std::nullopt;
        // A path that exists is returned as it is: the download writes beside it, never over it.
        if (_fileExtension(*chosen).isEmpty())
            chosen = *chosen + extension;
        co_return chosen;
    }

    QCoro::Task<std::optional<QString>> askFolder() override { co_return filePanels().folder(downloadsFolder()); }

    QCoro::Task<> openFolderOf(QString path) override
    {
        const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
        // A folder that doesn't open is only logged; the caller gets no error.
        if (!urlOpener().openUrl(folder))
            zlog(QStringLiteral("files"), QStringLiteral("no file manager opened the folder"));
        co_return;
    }
};

std::unique_ptr<DeviceSaver> &saverSlot()
{
    static std::unique_ptr<DeviceSaver> slot;
    return slot;
}

} // namespace

std::unique_ptr<DeviceSaver> createDeviceSaver()
{
    return std::make_unique<DesktopSaver>();
}

// The reference is good only while the slot holds this saver. After setDeviceSaver the old one
// lives as long as the caller keeps the returned pointer.
DeviceSaver &deviceSaver()
{
    auto &slot = saverSlot();
    if (!slot)
        slot = createDeviceSaver();
    return *slot;
}

std::unique_ptr<DeviceSaver> setDeviceSaver(std::unique_ptr<DeviceSaver> saver)
{
    return std::exchange(saverSlot(), std::move(saver));
}

QCoro::Task<> openFileLink(QCoro::Task<QString> path)
{
    const QString local = co_await std::move(path);
    // Opening is reported by a bool, turned into an exception here so that the caller handles it
    // like a failed path task.
    if (!urlOpener().openUrl(QUrl::fromLocalFile(local)))
        throw OpenFileFailed();
}

} // namespace doz
