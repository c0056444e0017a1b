/*
 * Shows the desktop's file dialogs and opens URLs through two replaceable objects. filePanels()
 * and urlOpener() create the default object when their slot is empty, and the set functions swap
 * the slot's content. Before each dialog QtFilePanels brings Qt's own texts into the application's
 * language; after a choice it remembers the folder, shared by its panels, as the next start.
 * pickIncomingFiles goes through filePanels() as well, so an installed replacement answers it too.
 */
#include "widgets/file_panels.h"

#include "l10n/l10n.h"
#include "widgets/controls/drop_area.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <utility>

namespace doz {

FilePanels::~FilePanels() = default;

// A panel set that offers no picture choice need not override this; callers see the same answer as
// for a cancel.
std::optional<PickedFile> FilePanels::openPicture()
{
    return std::nullopt;
}
UrlOpener::~UrlOpener() = default;

QString panelStartFolder(const QString &lastUsed)
{
    if (!lastUsed.isEmpty() && QFileInfo(lastUsed).isDir())
        return lastUsed;
    return QDir::homePath();
}

bool desktopPortalRuns()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // Without a session bus connection there is no interface object.
    if (!bus)
        return false;
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    if (bus->isServiceRegistered(portal))
        return true;
    // A portal that is not running yet still counts when the bus can start it on demand; a failed
    // query counts as no portal.
    const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(portal);
}

namespace {

// Qt's own texts (buttons, column titles of its file dialog) in the application's language, so a
// dialog never mixes two languages. Without the translation file the texts stay Qt's built-in ones.
void followAppLanguageInQtTexts()
{
    static QString installedFor;
    static QTranslator *installed = nullptr;
    const QString language = appLanguage();
    if (language == installedFor)
        return;
    // Noted before loading, so a language without a translation file is not tried again at every
    // dialog.
    installedFor = language;
    // The old translator has to go first: texts the new language lacks would otherwise still come
    // out in the old one.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    // Qt's built-in texts are English already.
    if (language == QLatin1String("en"))
        return;
    auto *translator = new QTranslator;
    if (translator->load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        installed = translator;
    } else {
        delete translator;
    }
}

// Qt's file dialogs, which go through the desktop portal when Qt's portal theme is in use (the
// host asks for it when a session bus is there). Should the portal not answer on the bus after
// all, Qt's own dialog is the one left, since a portal request would only be refused.
class QtFilePanels : public FilePanels {
public:
    QList<PickedFile> openFiles() override
    {
        followAppLanguageInQtTexts();
        const QStringList paths = QFileDialog::getOpenFileNames(
            QApplication::activeWindow(), QString(), panelStartFolder(_lastFolder), QString(), nullptr, options());
        QList<PickedFile> picked;
        for (const QString &path : paths) {
            const QFileInfo info(path);
            picked.append(PickedFile{path, info.fileName(), info.size()});
        }
        // A cancel leaves the remembered folder as it was.
        if (!paths.isEmpty())
            _lastFolder = QFileInfo(paths.first()).absolutePath();
        return picked;
    }

    std::optional<PickedFile> openPicture() override
    {
        followAppLanguageInQtTexts();
        const QString filter = doz::tr("Ảnh") + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.gif *.bmp)");
        const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), QString(),
                                                          panelStartFolder(_lastFolder), filter, nullptr, options());
        if (path.isEmpty())
            return std::nullopt;
        const QFileInfo info(path);
        _lastFolder = info.absolutePath();
        return PickedFile{path, info.fileName(), info.size()};
    }

    std::optional<QString> savePath(const SavePanelRequest &request) override
    {
        followAppLanguageInQtTexts();
        // A folder in the request is used as given; only the remembered one is checked for
        // existence. With /tmp and a.pdf the panel starts at /tmp/a.pdf.
        const QString folder = request.folder ? *request.folder : panelStartFolder(_lastFolder);
        const QString start = QDir(folder).filePath(request.suggestedName);
        // Qt expects filter groups separated by two semicolons. With the overwrite question off,
        // the returned path may name an existing file, which the caller has to deal with.
        const QString path = QFileDialog::getSaveFileName(QApplication::activeWindow(), QString(), start,
                                                          request.filters.join(QStringLiteral(";;")), nullptr,
                                                          options() | QFileDialog::DontConfirmOverwrite);
        if (path.isEmpty())
            return std::nullopt;
        _lastFolder = QFileInfo(path).absolutePath();
        return path;
    }

    std::optional<QString> folder(const std::optional<QString> &initial) override
    {
        followAppLanguageInQtTexts();
        const QString path = QFileDialog::getExistingDirectory(QApplication::activeWindow(), QString(),
                                                               initial.value_or(panelStartFolder(_lastFolder)),
                                                               options() | QFileDialog::ShowDirsOnly);
        if (path.isEmpty())
            return std::nullopt;
        // The chosen path is itself the folder, so no parent is taken as in the other panels.
        _lastFolder = path;
        return path;
    }

private:
    // Worked out anew for each dialog, so a portal that starts or stops meanwhile is taken into
    // account.
    static QFileDialog::Options options()
    {
        const bool portalTheme =
            qEnvironmentVariable("QT_QPA_PLATFORMTHEME").contains(QLatin1String("xdgdesktopportal"));
        if (portalTheme && !desktopPortalRuns())
            return QFileDialog::DontUseNativeDialog;
        return {};
    }

    QString _lastFolder; // where the last panel ended, for the next one to start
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

// Returns null when nothing was installed or created yet. A reference obtained from filePanels()
// earlier stays valid only while the returned object lives. After null is installed, the next
// filePanels() call makes a new QtFilePanels, which starts without a remembered folder.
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
    // picked stays in this coroutine's frame until the wait ends.
    auto making = incomingFilesFromPicked(picked);
    co_return co_await std::move(making);
}

XFile xFileOf(const DroppedFile &dropped)
{
    return XFile{dropped.path, dropped.name, dropped.mime};
}

} // namespace doz
