#pragma once

// Where drafts that did not reach the server wait: one small JSON text, by account and chat. Its
// content is the drafts' business (state/drafts.cpp); this only keeps it.

#include "keyring/private_file.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class UnsentDraftStore {
public:
    virtual ~UnsentDraftStore();
    // The text as last written, or none (also when it cannot be read).
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Stores the text; an empty text removes what was kept. Never fails.
    virtual QCoro::Task<> write(QString text) = 0;
};

// "unsent-drafts.json", kept by the private file writer: replaced through "<path>.new" (flushed,
// mode 0600) and a rename, writes in call order; a read waits for the writes asked for before it.
class FileUnsentDrafts : public UnsentDraftStore {
public:
    explicit FileUnsentDrafts(QString path);

    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<> write(QString text) override;

    QString path() const { return _file.path(); }

private:
    PrivateTextFile _file;
};

// Keeps the last text in memory (test runs).
class MemoryUnsentDrafts : public UnsentDraftStore {
public:
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<> write(QString text) override;

private:
    std::optional<QString> _text;
};

// "unsent-drafts.json" in the application-support folder.
QString unsentDraftsFile();

// The app's store: in memory under the test runner, else the file above.
std::shared_ptr<UnsentDraftStore> unsentDraftStore();

} // namespace doz
