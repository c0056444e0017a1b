#pragma once

// The resumable upload of one file to a chat's file store. The bytes go in ranged PUT steps to the
// address the server gives at reservation, each authorised by a "DOZ-Upload" ticket; a HEAD asks
// the stored offset whenever the position is in doubt (after a failure, a restart, a cut step),
// so only the missing bytes go again. The last step's answer carries the store's receipt, which a
// later message request names to attach the file.
//
//   StoreUpload uploads(&api, accountId, &Clock::current(), &keyring);
//   auto task = uploads.send(chat, file, abort, false, check, "document", onConfirmed, onSending,
//                            {.progress = [](double f) { ... }});
//   const QString receipt = co_await std::move(task);
//   ... send the message with the receipt ...
//   co_await uploads.forget(chat, file);
//
// One uploader per server client. Everything runs on the UI thread; callers run at most one send
// of a (chat, file) pair at a time.

#include "api/abort_signal.h"
#include "base/pending.h"
#include "api/incoming_file.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class ApiException;
class Clock;
class LocalStore;
struct RawResponse;

// The file store cannot take the upload: the caller falls back to its one-request upload.
class StoreUnavailable : public std::exception {
public:
    const char *what() const noexcept override { return "StoreUnavailable"; }
};

class StoreUpload : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kLargestStep = 8'388'608; // 8 MiB
    static constexpr qint64 kSlowStep = 1'048'576;    // 1 MiB, while the link is slow
    static constexpr qint64 kEdgeBytes = 65'536;      // the head and tail that key a file
    static constexpr int kMaxFailures = 5;
    static constexpr int kMaxRenewals = 5;
    static constexpr qint64 kReceiptMarginMs = 30'000;
    static constexpr qint64 kReceiptDefaultMs = 300'000;
    static inline const QString kKeyPrefix = QStringLiteral("zazazid.store_upload.v2.");

    using Check = std::function<void()>;
    using Callback = std::function<void()>;
    // A monotonic time in microseconds; only differences are used.
    using Micros = std::function<qint64()>;

    struct SendOptions {
        std::function<void(double)> progress;
        // Keeps the caller's record of the upload (the toJson map); awaited.
        std::function<QCoro::Task<>(QJsonObject)> remember;
        // A record kept by the caller, taken up when memory holds no upload of the pair.
        std::optional<QJsonObject> resume;
    };

    // micros: the source of the speed measurements (a steady clock when empty).
    StoreUpload(Api *api, std::optional<qint64> accountId, Clock *clock, LocalStore *store, Micros micros = {});
    ~StoreUpload() override;

    // Answers the receipt. abort ends the running HEAD or PUT (and a wait) with the request-aborted
    // error. automatic: the send runs under a retry driver, so every failure goes back at once and a
    // receipt still valid is answered again. onConfirmed runs when the upload is reserved and when
    // the confirmed offset grows; onSending when bytes handed to the network pass every earlier
    // mark (it also turns on byte reports and the slow-link watchdog). Either may throw to stop.
    QCoro::Task<QString> send(qint64 chatId, IncomingFileRef file, AbortSignal abort, bool automatic, Check check,
                              QString kind, Callback onConfirmed, Callback onSending, SendOptions options = {});

    // Older versions kept the upload records in the keychain: a record looked for and not found on
    // the device is taken over from there in the background (for the next send of the file) and
    // removed there. The upload that looked goes on without waiting for the keychain.
    void takeOverFrom(LocalStore *keychain) { _legacy = keychain; }

    // Drops the pair's upload from memory and clears its saved id on the device.
    QCoro::Task<> forget(qint64 chatId, IncomingFileRef file);
    // forget for every pair whose upload has that id.
    QCoro::Task<> forgetUpload(QString uploadId);

    // A user's retry of a send: the pair's receipt is not reused and its ticket is renewed before
    // the next step; bytes handed over but never confirmed count as not sent, and the step goes
    // back to the server's chunk. Nothing when memory holds no upload of the pair.
    void resetForUserRetry(qint64 chatId, const IncomingFileRef &file);

    // Whether memory holds an upload of the pair (tests, diagnostics).
    bool holds(qint64 chatId, const IncomingFileRef &file) const;
    // The id of the pair's upload in memory: the client id of the message made from its receipt.
    std::optional<QString> uploadId(qint64 chatId, const IncomingFileRef &file) const;

    // The device key of a pair: the prefix and the SHA-256 of the account, origin, chat, the
    // file's name, size, type and time, and the digests of its first and last 64 KiB.
    QCoro::Task<QString> _savedKey(qint64 chatId, IncomingFileRef file);
    // Until when a receipt may be answered again (milliseconds since the epoch).
    qint64 _receiptUntil(const QString &receipt) const;

private:
    // One reserved upload.
    struct Upload {
        // From a reservation or ticket answer; a missing or non-text id, url or ticket throws.
        explicit Upload(const QJsonObject &map);
        QJsonObject toJson() const;
        qint64 step() const { return slowStep.value_or(chunk); }

        QString id;
        QUrl address;
        QString ticket;
        qint64 chunk = kLargestStep;
        std::optional<qint64> slowStep;
        qint64 offset = 0;
        qint64 confirmed = 0;
        qint64 handedOver = 0;
        std::optional<QString> receipt;
        std::optional<qint64> receiptUntilMs;
        bool freshTicketNeeded = false;
    };
    using UploadRef = std::shared_ptr<Upload>;
    using PairKey = std::pair<qint64, const IncomingFile *>;
    struct Entry {
        std::weak_ptr<IncomingFile> file; // tells a file apart from a later one at the same address
        UploadRef upload;
    };
    struct SavedKey {
        std::weak_ptr<IncomingFile> file;
        QString key;
    };

    // The watchdog's verdict on one step: cut for slowness, or stopped by a callback's failure.
    struct StepCut {
        AbortSignal signal;
        bool slow = false;
        std::exception_ptr failure;
    };
    std::function<void(qint64)> _reporter(UploadRef upload, qint64 start, bool armed, Callback onSending,
                                          std::shared_ptr<StepCut> cut);

    UploadRef _find(qint64 chatId, const IncomingFileRef &file) const;
    void _put(qint64 chatId, const IncomingFileRef &file, UploadRef upload);

    QCoro::Task<QJsonObject> _ticket(qint64 chatId, QString uploadId, Check check, bool automatic = false,
                                     bool missingIsUnavailable = true);
    static bool _unavailable(const ApiException &error, bool automatic, bool missing = true);
    QCoro::Task<std::optional<QString>> _load(QString key);
    QCoro::Task<> _save(QString key, QString value);
    QCoro::Task<QByteArray> _readRange(IncomingFileRef file, qint64 start, qint64 end);
    static QJsonObject _read(const RawResponse &response);
    QCoro::Task<> _wait(qint64 ms, AbortSignal abort);

    QPointer<Api> _api;
    std::optional<qint64> _accountId;
    Clock *_clock;
    LocalStore *_store;
    LocalStore *_legacy = nullptr;
    Micros _micros;
    QHash<PairKey, Entry> _uploads;
    QHash<PairKey, SavedKey> _savedKeys;
    Pending _legacySweep; // the one removal of the old upload keys
    bool _legacySwept = false;
};

} // namespace doz
