#include "files/ui/file_panels.h"

#include "widgets/controls/drop_area.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace doz {

FilePanels::~FilePanels() = default;
UrlOpener::~UrlOpener() = default;

namespace {

class QtFilePanels : public FilePanels {
public:
    QList<PickedFile> openFiles() override
    {
        const QStringList paths = QFileDialog::getOpenFileNames(QApplication::activeWindow());
        QList<PickedFile> picked;
        for (const QString &path : paths) {
            const QFileInfo info(path);
            picked.append(PickedFile{path, info.fileName(), info.size()});
        }
        return picked;
    }

    std::optional<QString> savePath(const SavePanelRequest &request) override
    {
        const QString start = request.folder ? QDir(*request.folder).filePath(request.suggestedName)
                                             : request.suggestedName;
        const QString path = QFileDialog::getSaveFileName(QApplication::activeWindow(), QString(), start,
                                                          request.filters.join(QStringLiteral(";;")), nullptr,
                                                          QFileDialog::DontConfirmOverwrite);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

    std::optional<QString> folder(const std::optional<QString> &initial) override
    {
        const QString path = QFileDialog::getExistingDirectory(QApplication::activeWindow(), QString(),
                                                               initial.value_or(QString()));
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }
};

class DesktopUrlOpener : public UrlOpener {
public:
    bool openUrl(const QUrl &url) override { return QDesktopServices::openUrl(url); }
};

std::unique_ptr<FilePanels> &panelsSlot()
{
    static std::unique_ptr<FilePanels> slot;
    return slot;
}

std::unique_ptr<UrlOpener> &openerSlot()
{
    static std::unique_ptr<UrlOpener> slot;
    return slot;
}

} // namespace

FilePanels &filePanels()
{
    auto &slot = panelsSlot();
    if (!slot)
        slot = std::make_unique<QtFilePanels>();
    return *slot;
}

UrlOpener &urlOpener()
{
    auto &slot = openerSlot();
    if (!slot)
        slot = std::make_unique<DesktopUrlOpener>();
    return *slot;
}

std::unique_ptr<FilePanels> setFilePanels(std::unique_ptr<FilePanels> panels)
{
    return std::exchange(panelsSlot(), std::move(panels));
}

std::unique_ptr<UrlOpener> setUrlOpener(std::unique_ptr<UrlOpener> opener)
{
    return std::exchange(openerSlot(), std::move(opener));
}

QCoro::Task<QList<IncomingFileRef>> pickIncomingFiles()
{
    const QList<PickedFile> picked = filePanels().openFiles();
    if (picked.isEmpty())
        co_return QList<IncomingFileRef>();
    auto making = incomingFilesFromPicked(picked);
    co_return co_await std::move(making);
}

XFile xFileOf(const DroppedFile &dropped)
{
    return XFile{dropped.path, dropped.name, dropped.mime};
}

} // namespace doz
