/*
 * Scripts the answers as queues: a call takes the front one, so a test lists them in the order the
 * calls will come, and one queue never feeds another method. Installed gives a new double to the
 * setter for its interface, keeps a bare pointer for the test and the previous owner for later,
 * and swaps that one back in its destructor. The install overloads let the one template reach
 * three differently named setters.
 */
#pragma once

// Test doubles of the desktop's file panels, URL opening and device saver: each answers from a
// script (a cancel when the script is empty) and records what it was asked. Install one with
// Installed<...>, which puts the previous one back when the test ends. UI test programs only.

#include "files/ui/device_saver.h"
#include "widgets/file_panels.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace doz::test {

class FakeFilePanels : public FilePanels {
public:
    QList<QList<PickedFile>> openAnswers;
    // A nullopt in the queue scripts a cancel between two picks: {a, nullopt, b} gives a, then a
    // cancel, then b.
    QList<std::optional<PickedFile>> pictureAnswers;
    int pictureCalls = 0;
    QList<std::optional<QString>> saveAnswers;
    QList<std::optional<QString>> folderAnswers;
    int openCalls = 0;
    QList<SavePanelRequest> saveRequests;
    QList<std::optional<QString>> folderRequests;

    QList<PickedFile> openFiles() override
    {
        ++openCalls;
        // The check comes first because takeFirst() must not be called on an empty list. The empty
        // list returned here stands for a cancel.
        return openAnswers.isEmpty() ? QList<PickedFile>() : openAnswers.takeFirst();
    }
    std::optional<PickedFile> openPicture() override
    {
        ++pictureCalls;
        return pictureAnswers.isEmpty() ? std::nullopt : pictureAnswers.takeFirst();
    }
    std::optional<QString> savePath(const SavePanelRequest &request) override
    {
        saveRequests.append(request);
        return saveAnswers.isEmpty() ? std::nullopt : saveAnswers.takeFirst();
    }
    std::optional<QString> folder(const std::optional<QString> &initial) override
    {
        // Kept as an optional, so a test can tell a call with no starting folder from one that
        // passed an empty string.
        folderRequests.append(initial);
        return folderAnswers.isEmpty() ? std::nullopt : folderAnswers.takeFirst();
    }
};

class RecordingOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    bool succeeds = true;

    bool openUrl(const QUrl &url) override
    {
        // Recorded whatever `succeeds` says, so a refused URL is in the list as well.
        opened.append(url);
        return succeeds;
    }
};

class RecordingSaver : public DeviceSaver {
public:
    QList<std::optional<QString>> pathAnswers;
    QList<std::optional<QString>> folderAnswers;
    QStringList askedNames;
    int folderAsks = 0;
    QStringList revealed;

    QCoro::Task<std::optional<QString>> askSavePath(QString name) override
    {
        askedNames.append(name);
        co_return pathAnswers.isEmpty() ? std::nullopt : pathAnswers.takeFirst();
    }
    QCoro::Task<std::optional<QString>> askFolder() override
    {
        ++folderAsks;
        co_return folderAnswers.isEmpty() ? std::nullopt : folderAnswers.takeFirst();
    }
    QCoro::Task<> openFolderOf(QString path) override
    {
        revealed.append(path);
        co_return;
    }
};

namespace detail {
// The setter returns the one it replaced, and ownership of that passes to the caller.
inline std::unique_ptr<FilePanels> install(std::unique_ptr<FilePanels> one)
{
    return setFilePanels(std::move(one));
}
inline std::unique_ptr<UrlOpener> install(std::unique_ptr<UrlOpener> one)
{
    return setUrlOpener(std::move(one));
}
inline std::unique_ptr<DeviceSaver> install(std::unique_ptr<DeviceSaver> one)
{
    return setDeviceSaver(std::move(one));
}
} // namespace detail

// Installs a fresh T (FakeFilePanels, RecordingOpener or RecordingSaver) for the life of the object.
template<typename T, typename Seam = std::conditional_t<
                         std::is_base_of_v<FilePanels, T>, FilePanels,
                         std::conditional_t<std::is_base_of_v<UrlOpener, T>, UrlOpener, DeviceSaver>>>
class Installed {
public:
    Installed()
    {
        auto made = std::make_unique<T>();
        // The bare pointer must be taken before the move below, which leaves `made` null.
        _fake = made.get();
        // A T that derives from neither FilePanels nor UrlOpener falls through to DeviceSaver, and
        // this conversion then fails to compile if it isn't one.
        _previous = detail::install(std::unique_ptr<Seam>(std::move(made)));
    }
    // The double comes back from install() and is destroyed here, so pointers got through -> end
    // with this object. Two Installed of the same interface must end in reverse order, as scopes
    // do, or the wrong one is put back.
    ~Installed() { detail::install(std::move(_previous)); }
    // Deleting the copies also rules out moves. A moved-from object would hold a null _previous
    // and still install it when destroyed.
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;

    T *operator->() const { return _fake; }
    T &operator*() const { return *_fake; }

private:
    T *_fake = nullptr;
    std::unique_ptr<Seam> _previous;
};

} // namespace doz::test
