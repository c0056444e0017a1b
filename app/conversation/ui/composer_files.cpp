// Files reaching the composer: the staging step shared by the file panel, drops and pastes, with
// the group permission and the limits of one send.

#include "conversation/ui/composer.h"

#include "base/detach.h"
#include "conversation/ui/attachments.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "widgets/controls/dialogs.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace doz {

namespace {

bool holdsFile(const QList<IncomingFileRef> &files, const IncomingFileRef &file)
{
    return std::any_of(files.cbegin(), files.cend(),
                       [&file](const IncomingFileRef &f) { return f.get() == file.get(); });
}

} // namespace

// Takes over every file in the list: on return a file is either in _staged or disposed, so callers
// must not dispose any themselves. At most one toast comes out of a call, and when several limits
// are hit the last message set is the one shown.
void Composer::_addFiles(QList<IncomingFileRef> files)
{
    if (!composer_seams::filesAllowed(_state, _chatId)) {
        if (files.isEmpty())
            return;
        for (const IncomingFileRef &file : files)
            file->dispose();
        _toast(doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."), ToastKind::refusal);
        return;
    }
    const std::optional<Account> &user = _state.user();
    const qint64 limit = user ? user->limits.fileBytes : AccountLimits::kDefaultFileBytes;
    const bool store = user && user->limits.store;
    // The files already staged count toward the size of the send, so adding in several rounds
    // meets the same cap as adding all at once.
    qint64 total = 0;
    for (const IncomingFileRef &file : std::as_const(_staged))
        total += file->size();
    QString message;
    for (const IncomingFileRef &file : std::as_const(files)) {
        if (_staged.size() >= kMaxStagedFiles) {
            message = doz::trf("Một lần gửi tối đa {n} tệp.",
                               {{QStringLiteral("n"), QString::number(kMaxStagedFiles)}});
            break;
        }
        // A file over the account's limit is skipped and the loop goes on, as a smaller one behind
        // it may still fit. The count and total limits end the loop instead.
        if (file->size() > limit) {
            // The second text takes its number from the limit in whole MiB: 209,715,200 bytes /
            // 1,048,576 gives 200.
            message = !user || limit == AccountLimits::kDefaultFileBytes
                          ? doz::trf("\"{name}\" lớn quá 50 MB.", {{QStringLiteral("name"), file->name()}})
                          : doz::trf("\"{name}\" lớn quá {max} MB.",
                                     {{QStringLiteral("name"), file->name()},
                                      {QStringLiteral("max"), QString::number(limit / 1'048'576)}});
            continue;
        }
        total += file->size();
        // With 60 MB staged, a 30 MB file brings the total to 90 and is kept; a 10 MB one after it
        // makes 100, past the 95 MB named in the message, and stops the loop. Accounts with store
        // skip this check.
        if (!store && total > kMaxSendBytes) {
            message = doz::tr("Một lần gửi tối đa 95 MB, anh/chị gửi phần còn lại ở lượt sau.");
            break;
        }
        _staged.append(file);
    }
    // Releases what the loop skipped or never reached. The test is by object identity, so a file
    // that made it into _staged is left alone, even if another has the same name.
    for (const IncomingFileRef &file : std::as_const(files)) {
        if (!holdsFile(_staged, file))
            file->dispose();
    }
    emit stateChanged();
    if (!message.isEmpty())
        _toast(message, ToastKind::notice);
    // Focus waits for the next turn of the event loop; with this as context, the call is dropped
    // if the composer is destroyed first.
    QTimer::singleShot(0, this, [this] { _focus(); });
}

QCoro::Task<> Composer::_attach()
{
    // Refuses before the picker opens. _addFiles asks again, since the permission can change while
    // the user is choosing.
    if (!composer_seams::filesAllowed(_state, _chatId)) {
        _toast(doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."), ToastKind::refusal);
        co_return;
    }
    auto pick = _pickFiles();
    co_await pick;
}

QCoro::Task<> Composer::_pickFiles()
{
    QPointer<Composer> self(this);
    auto pick = chatPickFiles();
    const QList<IncomingFileRef> files = co_await pick;
    if (files.isEmpty())
        co_return;
    // The composer can be destroyed while the picker is open. Nobody is left to stage the files
    // then, so they are released here and no member is touched.
    if (!self) {
        for (const IncomingFileRef &file : files)
            file->dispose();
        co_return;
    }
    _addFiles(files);
}

} // namespace doz
