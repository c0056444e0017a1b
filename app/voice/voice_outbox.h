#pragma once

// The voice outbox keeps every voice message the user asked to send, record and clip, until the
// server has it, across restarts. One store serves every account of the computer; each record names
// its account. The file store keeps "index.json" (the records, in the order first put) and the clips
// in the "voice-outbox" folder of the application-support folder, repairs what an interrupted move
// left at the next load, and sweeps leftovers older than a week.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

enum class OutboxState { waiting, sending, failed };

struct OutboxEntry {
    // Kept in the record.
    QString clientId; // names the clip file too
    qint64 account = 0;
    qint64 chat = 0;
    qint64 seq = 0; // the order among all entries
    int durationMs = 0;
    QList<int> waveform; // 0..31 each
    QString mime;
    QString ext;
    QDateTime at;
    std::optional<QDateTime> firstTry;
    bool voiceMode = false;
    bool person = false;
    std::optional<qint64> replyTo;
    std::optional<QJsonObject> storeUpload;

    // In memory only.
    QString path; // where the clip is now
    qint64 sizeBytes = 0;
    OutboxState state = OutboxState::waiting;
    QString failureText;
    QString failureCode;
    bool needsUser = false;
    bool finished = false;

    // The name the clip is uploaded under.
    QString filename() const { return QStringLiteral("voice.") + ext; }
    static bool validClientId(const QString &clientId);
    // The record as compact JSON, its keys in a fixed order.
    QByteArray toJson() const;
    // The entry of a record; none when the record cannot name one.
    static std::optional<OutboxEntry> fromJson(const QJsonValue &value);
};

class VoiceOutboxStore {
public:
    virtual ~VoiceOutboxStore();
    // Every valid entry of every account, each with its clip's path.
    virtual QCoro::Task<QList<OutboxEntry>> load() = 0;
    // Adds or replaces the entry and makes sure its clip is in the store; the entry as saved (its
    // path and size as the store now has them).
    virtual QCoro::Task<OutboxEntry> put(OutboxEntry entry) = 0;
    // Drops the entry and its clip; an unknown entry is no error.
    virtual QCoro::Task<> remove(OutboxEntry entry) = 0;
};

// How the file store renames: 0 or the system's error number. Tests put a failing or cross-device
// file system in place; an empty function restores the real one.
using OutboxRename = std::function<int(const QString &from, const QString &to)>;
void setOutboxRename(OutboxRename rename);

class FileVoiceOutbox final : public VoiceOutboxStore {
public:
    static constexpr qint64 kLeftoverAgeMs = 604'800'000;

    // folder gives the outbox folder; it is made on the first operation.
    explicit FileVoiceOutbox(std::function<QString()> folder);
    ~FileVoiceOutbox() override;

    QCoro::Task<QList<OutboxEntry>> load() override;
    QCoro::Task<OutboxEntry> put(OutboxEntry entry) override;
    QCoro::Task<> remove(OutboxEntry entry) override;

    // The index could not be read at this start (it was set aside).
    bool damaged() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

// Records in memory only, for the test runner; it never touches a file.
class MemoryVoiceOutbox final : public VoiceOutboxStore {
public:
    QCoro::Task<QList<OutboxEntry>> load() override;
    QCoro::Task<OutboxEntry> put(OutboxEntry entry) override;
    QCoro::Task<> remove(OutboxEntry entry) override;

private:
    QList<std::pair<QString, std::pair<QByteArray, QString>>> _records; // client id → record, clip path
};

// The outbox folder of this computer.
QString voiceOutboxDir();
// The store the state makes: in memory under the test runner, else the file store.
std::unique_ptr<VoiceOutboxStore> voiceOutboxStore();

} // namespace doz
