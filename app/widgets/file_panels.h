#pragma once

// The desktop's file panels and URL opening behind one small seam each, so that tests answer
// them instead of showing a real dialog or starting an application.

#include "api/incoming_file.h"
#include "files/picked_files_io.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct DroppedFile;

// What the save panel is shown with.
struct SavePanelRequest {
    QString suggestedName;
    std::optional<QString> folder; // the initial folder; none: the panel's own choice
    QStringList filters;           // file type groups ("PDF (*.pdf)"); empty: none
};

class FilePanels {
public:
    virtual ~FilePanels();
    // The open panel: many files, no type filter; the chosen files in its order, none when cancelled.
    virtual QList<PickedFile> openFiles() = 0;
    // The open panel for one picture (image files only); none when cancelled or not offered.
    virtual std::optional<PickedFile> openPicture();
    // The save panel; none when cancelled. The panel never asks about replacing a file.
    virtual std::optional<QString> savePath(const SavePanelRequest &request) = 0;
    // The folder picker; none when cancelled.
    virtual std::optional<QString> folder(const std::optional<QString> &initial) = 0;
};

class UrlOpener {
public:
    virtual ~UrlOpener();
    // Opens the address with the desktop's default application; false when nothing opened it.
    virtual bool openUrl(const QUrl &url) = 0;
};

// The ones in use: Qt's file dialogs and QDesktopServices unless a test installed its own.
FilePanels &filePanels();
UrlOpener &urlOpener();
// Install a replacement (null: the desktop's again); the previous one is handed back.
std::unique_ptr<FilePanels> setFilePanels(std::unique_ptr<FilePanels> panels);
std::unique_ptr<UrlOpener> setUrlOpener(std::unique_ptr<UrlOpener> opener);

// Where a file panel opens: the folder the last one ended in while it still exists, else home.
QString panelStartFolder(const QString &lastUsed);
// The desktop portal runs on the session bus (or starts when asked).
bool desktopPortalRuns();

// The composer's attach action: the files chosen in the open panel, in its order; an empty list
// when the user cancelled.
QCoro::Task<QList<IncomingFileRef>> pickIncomingFiles();

// The platform handle of a dropped file (its path, name and media type); IncomingFile::fromXFile
// reads the rest from the file.
XFile xFileOf(const DroppedFile &dropped);

} // namespace doz
