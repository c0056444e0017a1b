/*
 * Builds outgoing files from the picked ones, one after another, so the result keeps the order of
 * the input. An error thrown for one file ends the whole call without a partial list.
 */
#include "files/picked_files_io.h"

#include "api/file_ranges_io.h"

namespace doz {

QCoro::Task<QList<IncomingFileRef>> incomingFilesFromPicked(QList<PickedFile> picked)
{
    QList<IncomingFileRef> files;
    for (const PickedFile &one : std::as_const(picked)) {
        IncomingFile::XFileOptions options;
        if (!one.name.isEmpty())
            options.name = one.name;
        // A size of 0 or less leaves the option unset.
        if (one.size >= 1)
            options.size = one.size;
        options.readLastModified = true;
        auto making = IncomingFile::fromXFile(XFile::fromPath(one.path), std::move(options));
        files.append(co_await std::move(making));
    }
    co_return files;
}

} // namespace doz
