/*
 * Uploads a file in steps and keeps a record for a chat and file object, so that a later send goes
 * on where the server stands. send() takes the record from memory, from the caller's saved copy,
 * from an id on the device or from a new reservation, renews its ticket if needed, then loops: a
 * HEAD asks for the offset when that is in doubt, a PUT sends one range, until an answer carries a
 * receipt. Records are shared with the byte reporter, which can shrink the step. The uploader may
 * be destroyed during a wait, so send() checks for that after its awaits.
 */
#include "net/store_upload.h"

#include "base/detach.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/await_gate.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "net/send_errors.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaType>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace doz {

namespace {

// Under the first rate the step shrinks, from the second on it grows back; between them it stays,
// so a rate near one limit does not flip it back and forth.
constexpr qint64 kSlowBitsPerSecond = 400'000;
constexpr qint64 kFastBitsPerSecond = 1'000'000;

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Scheme, "://", host, and the port only when the scheme does not imply it.
QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    QString text = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    const int port = url.port();
    const int implied = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    if (port != -1 && port != implied)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

// The exception is not an ApiException, so the handlers here that sort server failures let it pass
// and the send ends.
QString requiredText(const QJsonObject &map, const char *key)
{
    const QJsonValue value = map.value(QLatin1String(key));
    if (!value.isString())
        throw std::invalid_argument(std::string("upload record without the text ") + key);
    return value.toString();
}

// The server's chunk when it is a whole number above 0, at most the largest step.
qint64 chunkOf(const QJsonValue &value)
{
    if (!value.isDouble() || value.toVariant().typeId() == QMetaType::Double)
        return StoreUpload::kLargestStep;
    const qint64 chunk = value.toInteger();
    // Whatever the server answers, the chunk stays between 1 and kLargestStep.
    if (chunk <= 0)
        return StoreUpload::kLargestStep;
    return std::min(chunk, StoreUpload::kLargestStep);
}

// Status 502 puts an unreadable answer among the retryable failures of the loop in send().
ApiException invalidAnswer()
{
    return ApiException(502, doz::tr("Phản hồi tải lên không hợp lệ."));
}

// Bits per second of bytes in micros, against a limit, without overflow for any upload size.
bool below(qint64 bytes, qint64 micros, qint64 bitsPerSecond)
{
    // Multiplies across instead of dividing, so micros may be 0. Against 400,000 bits per second,
    // 50,000 bytes in 1,000,000 micros give 4e11 on both sides and are not below; 49,999 bytes
    // are.
    return double(bytes) * 8.0 * 1'000'000.0 < double(micros) * double(bitsPerSecond);
}

// A monotonic clock, so setting the system time does not distort a measured rate.
qint64 steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

StoreUpload::Upload::Upload(const QJsonObject &map)
    : id(requiredText(map, "upload_id")), address(QUrl(requiredText(map, "url"))), ticket(requiredText(map, "ticket")),
      chunk(chunkOf(map.value(QLatin1String("chunk"))))
{
}

// Holds the four fields the constructor reads, so a caller can keep it and hand it back as
// options.resume. Offset and receipt are left out, which is why a resumed upload is probed first.
QJsonObject StoreUpload::Upload::toJson() const
{
    return QJsonObject{{QStringLiteral("upload_id"), id},
                       {QStringLiteral("url"), address.toString()},
                       {QStringLiteral("ticket"), ticket},
                       {QStringLiteral("chunk"), chunk}};
}

StoreUpload::StoreUpload(Api *api, std::optional<qint64> accountId, Clock *clock, LocalStore *store, Micros micros)
    : _api(api), _accountId(accountId), _clock(clock ? clock : &Clock::current()), _store(store),
      _micros(micros ? std::move(micros) : Micros(steadyMicros))
{
}

StoreUpload::~StoreUpload() = default;

// The key holds the file's bare address, which a new file may get once the old one is gone.
// Comparing the weak reference keeps a record from passing to that other file.
StoreUpload::UploadRef StoreUpload::_find(qint64 chatId, const IncomingFileRef &file) const
{
    const auto it = _uploads.constFind(PairKey(chatId, file.get()));
    if (it == _uploads.cend() || it->file.lock() != file)
        return nullptr;
    return it->upload;
}

void StoreUpload::_put(qint64 chatId, const IncomingFileRef &file, UploadRef upload)
{
    _uploads.insert(PairKey(chatId, file.get()), Entry{file, std::move(upload)});
}

bool StoreUpload::holds(qint64 chatId, const IncomingFileRef &file) const
{
    return bool(_find(chatId, file));
}

std::optional<QString> StoreUpload::uploadId(qint64 chatId, const IncomingFileRef &file) const
{
    const UploadRef upload = _find(chatId, file);
    if (!upload)
        return std::nullopt;
    return upload->id;
}

// Keeps the upload and its confirmed bytes, but drops what could make the retry a repeat of the
// old send: the receipt, the ticket and the slow step. Setting handedOver back to confirmed lets
// onSending fire again for bytes that were sent but not confirmed.
void StoreUpload::resetForUserRetry(qint64 chatId, const IncomingFileRef &file)
{
    const UploadRef upload = _find(chatId, file);
    if (!upload)
        return;
    upload->receipt.reset();
    upload->receiptUntilMs.reset();
    upload->freshTicketNeeded = true;
    upload->handedOver = upload->confirmed;
    upload->slowStep.reset();
}

// An automatic send gets server and connection failures thrown at once; another send waits and
// tries again here, and ends with StoreUnavailable when retryable failures use up their limit.
// check runs again after waits and may throw to stop the send.
QCoro::Task<QString> StoreUpload::send(qint64 chatId, IncomingFileRef file, AbortSignal abort, bool automatic,
                                       Check check, QString kind, Callback onConfirmed, Callback onSending,
                                       SendOptions options)
{
    // Run after an await and before members are touched, since the uploader or its api may have
    // gone in the meantime.
    QPointer<StoreUpload> self(this);
    const auto alive = [&self] {
        if (!self || !self->_api)
            throw SendCancelled();
    };
    const auto checkNow = [&check] {
        if (check)
            check();
    };
    const auto confirmed = [&onConfirmed] {
        if (onConfirmed)
            onConfirmed();
    };

    checkNow();
    const qint64 size = file->size();
    // The progress fractions below divide by size.
    if (size == 0)
        throw ApiException(400, doz::tr("Tệp rỗng."));

    UploadRef upload = _find(chatId, file);
    // A known record may lag behind the server, so its offset is asked for first; a fresh
    // reservation needs no such question.
    bool probe = bool(upload);
    if (!upload && options.resume) {
        upload = std::make_shared<Upload>(*options.resume);
        // A manual send may try the saved ticket, as the loop renews it on a 401; an automatic
        // send throws on a 401 and so needs a new one up front.
        upload->freshTicketNeeded = automatic;
        probe = true;
    }
    // Only an automatic send reuses a receipt that is still valid; otherwise the server is asked
    // again.
    if (automatic && upload && upload->receipt && upload->receiptUntilMs && *upload->receiptUntilMs > _clock->nowMs()) {
        QString receipt = *upload->receipt; // co_return moves from what it is given
        co_return receipt;
    }

    // An upload id saved on the device by an earlier run of the program.
    std::optional<QString> deviceKey;
    // A caller that passes remember keeps the record itself, so the device is left out.
    if (!upload && !options.remember && _accountId) {
        auto keyTask = _savedKey(chatId, file);
        const QString key = co_await std::move(keyTask);
        alive();
        deviceKey = key;
        // Noted before the lookup, so that forget() can clear the device record even if this send
        // ends early.
        _savedKeys.insert(PairKey(chatId, file.get()), SavedKey{file, key});
        auto loadTask = _load(key);
        const std::optional<QString> savedId = co_await std::move(loadTask);
        alive();
        checkNow();
        if (savedId) {
            std::optional<ApiException> missing;
            try {
                // The last argument keeps a 404 an ApiException, which the handler below needs to
                // tell a vanished upload from an unavailable store.
                auto ticketTask = _ticket(chatId, *savedId, check, automatic, false);
                QJsonObject answer = co_await std::move(ticketTask);
                alive();
                // The constructor of Upload throws without an id.
                if (!answer.contains(QLatin1String("upload_id")))
                    answer.insert(QStringLiteral("upload_id"), *savedId);
                upload = std::make_shared<Upload>(answer);
            } catch (const ApiException &e) {
                if (e.status != 404)
                    throw;
                // Noted for later because a handler cannot co_await. The stale id is then cleared
                // and upload stays null, so a new one is reserved below.
                missing = e;
            }
            alive();
            if (missing) {
                auto clearTask = _save(key, QString());
                co_await std::move(clearTask);
                alive();
            } else {
                checkNow();
                probe = true;
            }
        }
    }

    if (!upload) {
        checkNow();
        QJsonObject answer;
        try {
            auto reserveTask = _api->reserveUpload(chatId, file, check, kind);
            answer = co_await std::move(reserveTask);
        } catch (const ApiException &e) {
            if (_unavailable(e, automatic))
                throw StoreUnavailable();
            throw;
        }
        alive();
        upload = std::make_shared<Upload>(answer);
        checkNow();
        // Stored before the saves that follow: if the send ends during one of them, the next send
        // still finds this upload.
        _put(chatId, file, upload);
        confirmed();
        // Only the id goes to the device; address and ticket come from the ticket answer when it
        // is found again.
        if (deviceKey) {
            auto saveTask = _save(
                *deviceKey, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("upload_id"), upload->id}})
                                                  .toJson(QJsonDocument::Compact)));
            co_await std::move(saveTask);
            alive();
        }
        if (options.remember) {
            auto rememberTask = options.remember(upload->toJson());
            co_await std::move(rememberTask);
            alive();
        }
    }

    checkNow();
    // Records from the caller or the device enter the map here.
    _put(chatId, file, upload);

    if (upload->freshTicketNeeded) {
        auto ticketTask = _ticket(chatId, upload->id, check, automatic);
        const QJsonObject answer = co_await std::move(ticketTask);
        alive();
        checkNow();
        // The answer may leave out the address, and the old one then stays; the ticket is
        // required.
        if (answer.value(QLatin1String("url")).isString())
            upload->address = QUrl(answer.value(QLatin1String("url")).toString());
        upload->ticket = requiredText(answer, "ticket");
        upload->freshTicketNeeded = false;
        if (options.remember) {
            auto rememberTask = options.remember(upload->toJson());
            co_await std::move(rememberTask);
            alive();
        }
        checkNow();
    }

    double reported = -1.0;
    const auto report = [&reported, &options](double fraction) {
        // Progress does not go back: after 0.6, a probe that finds 0.4 is raised to 0.6 and
        // dropped as no change. Starting at -1 lets the first 0.0 through.
        const double value = std::clamp(fraction, std::max(reported, 0.0), 1.0);
        if (value <= reported)
            return;
        reported = value;
        if (options.progress)
            options.progress(value);
    };
    report(0.0);
    int failures = 0;
    int renewals = 0;

    for (;;) {
        checkNow();
        // What the watchdog of the running step saw; its callback may outlive this pass.
        auto cut = std::make_shared<StepCut>();
        std::exception_ptr failure;
        try {
            if (probe) {
                auto headTask = _api->uploadBytes("HEAD", upload->address, upload->ticket, abort);
                const RawResponse head = co_await std::move(headTask);
                alive();
                checkNow();
                _read(head);
                const std::optional<QByteArray> text = head.header("Upload-Offset");
                bool ok = false;
                const qint64 offset = text ? text->trimmed().toLongLong(&ok) : -1;
                if (!ok || offset < 0 || offset > size)
                    throw invalidAnswer();
                // The server's offset is taken even when it is lower than ours, while confirmed
                // only rises, so onConfirmed does not fire twice for the same bytes.
                upload->offset = offset;
                if (offset > upload->confirmed) {
                    upload->confirmed = offset;
                    confirmed();
                }
                // Holding back one byte keeps 1.0 for the receipt: with 100 bytes all stored, the
                // report is 0.99.
                report(double(std::min(offset, size - 1)) / double(size));
                probe = false;
            }

            const qint64 step = upload->step();
            // When the server has all bytes but gave no receipt, the last step is sent again to
            // get one. With size 1000, step 400 and offset 1000 the range is 600 to 1000, written
            // as "bytes 600-999/1000".
            const qint64 start = upload->offset == size ? std::max<qint64>(size - step, 0) : upload->offset;
            const qint64 end = std::min(start + step, size);
            auto readTask = _readRange(file, start, end);
            const QByteArray bytes = co_await std::move(readTask);
            alive();
            checkNow();

            // Byte reports go to the callback and to the watchdog, which cuts a large step that
            // crawls instead of waiting for its whole body.
            AbortSignal putAbort = abort;
            UploadBytesOptions put{.bytes = bytes,
                                   .range = QStringLiteral("bytes %1-%2/%3").arg(start).arg(end - 1).arg(size)};
            // Without onSending no bytes are reported and the step cannot be cut midway; its speed
            // still counts once it is done.
            if (onSending) {
                cut->signal = AbortSignal::create();
                putAbort = abort ? AbortSignal::any({abort, cut->signal}) : cut->signal;
                // A step of kSlowStep or less is not watched, as a cut would have no smaller step
                // to fall back to.
                put.onBytesSent = _reporter(upload, start, onSending && step > kSlowStep, onSending, cut);
            }
            const qint64 began = _micros();
            auto putTask = _api->uploadBytes("PUT", upload->address, upload->ticket, putAbort, std::move(put));
            const RawResponse answer = co_await std::move(putTask);
            alive();
            // A failed onSending outranks even a successful answer; after the handler it is thrown
            // on without a retry.
            if (cut->failure)
                std::rethrow_exception(cut->failure);
            checkNow();
            const QJsonObject result = _read(answer);
            const qint64 elapsed = _micros() - began;
            // 1,000,000 bytes in 10 s are 800,000 bits per second, between the limits, so slowStep
            // stays as it is.
            if (elapsed > 0) {
                const qint64 sent = end - start;
                if (below(sent, elapsed, kSlowBitsPerSecond))
                    upload->slowStep = std::min(upload->chunk, kSlowStep);
                else if (!below(sent, elapsed, kFastBitsPerSecond))
                    upload->slowStep.reset();
            }

            const QJsonValue receipt = result.value(QLatin1String("receipt"));
            if (receipt.isString() && !receipt.toString().isEmpty()) {
                // Bytes sent again just to get a receipt do not count as new progress if one was
                // already held.
                const bool grew = upload->confirmed < size || !upload->receipt;
                upload->offset = size;
                upload->confirmed = size;
                upload->receipt = receipt.toString();
                upload->receiptUntilMs = _receiptUntil(*upload->receipt);
                if (grew)
                    confirmed();
                report(1.0);
                QString kept = *upload->receipt; // co_return moves from what it is given
                co_return kept;
            }
            // All bytes went out and no receipt came. Raised as a retryable failure, it leads a
            // manual send to a probe and then to the last step again.
            if (end == size)
                throw invalidAnswer();
            upload->offset = end;
            if (end > upload->confirmed) {
                upload->confirmed = end;
                confirmed();
            }
            report(double(end) / double(size));
            // The limit is on failures in a row. Renewals are not reset and count over the whole
            // send.
            failures = 0;
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        alive();
        if (cut->failure)
            std::rethrow_exception(cut->failure);

        bool wait = false;
        // Sorts the failure: a throw ends the send, wait asks for a pause, and leaving with wait
        // false means a 401. Awaiting has to happen after the handlers, hence the flag. Other
        // exception types, such as those from check, pass straight through.
        try {
            std::rethrow_exception(failure);
        } catch (const TransportError &e) {
            if (e.isAbort()) {
                // Only the watchdog's own cut goes on; the caller's abort ends the send.
                if (!cut->slow || (abort && abort.fired()))
                    throw;
                checkNow();
                // The server may hold part of the cut step. The cut counts as no failure, and
                // slowStep already holds the smaller size.
                probe = true;
                continue;
            }
            if (automatic)
                throw;
            if (failures >= kMaxFailures)
                throw StoreUnavailable();
            wait = true;
        } catch (const ApiException &e) {
            if (automatic) {
                // The next automatic send must not try the dead ticket again.
                if (e.status == 401)
                    upload->freshTicketNeeded = true;
                throw;
            }
            const bool retryable = e.status == 0 || e.status == 408 || (e.status >= 500 && e.status != 507);
            if (e.status == 401) {
                if (renewals >= kMaxRenewals)
                    throw;
            } else if (e.status == 409) {
                // Unlike the temporary failures, a lasting 409 reaches the caller as it is.
                if (failures >= kMaxFailures)
                    throw;
                wait = true;
            } else if (retryable) {
                if (failures >= kMaxFailures)
                    throw StoreUnavailable();
                wait = true;
            } else {
                throw;
            }
        }

        if (!wait) {
            // 401: a new ticket, then the same request again (probe flag and offset unchanged).
            auto ticketTask = _ticket(chatId, upload->id, check);
            const QJsonObject answer = co_await std::move(ticketTask);
            alive();
            upload->ticket = requiredText(answer, "ticket");
            if (options.remember) {
                auto rememberTask = options.remember(upload->toJson());
                co_await std::move(rememberTask);
                alive();
            }
            ++renewals;
            continue;
        }
        // A failure worth another try: wait 1, 2, 4, 8, 16 s, then ask where the server stands.
        auto waitTask = _wait(qint64(1000) << failures, abort);
        co_await std::move(waitTask);
        alive();
        ++failures;
        // The failed request may have stored some of its bytes, so the old offset can no longer be
        // relied on.
        probe = true;
        checkNow();
    }
}

// The callback does two jobs while a step is on its way: it tells onSending about bytes handed
// over for the first time and, when armed, cuts a step that is too slow. sent counts from the
// start of the step. The state is held by shared pointer, so copies of the function see the same
// last report.
std::function<void(qint64)> StoreUpload::_reporter(UploadRef upload, qint64 start, bool armed, Callback onSending,
                                                   std::shared_ptr<StepCut> cut)
{
    struct Last {
        bool seen = false;
        qint64 sent = 0;
        qint64 at = 0;
    };
    auto last = std::make_shared<Last>();
    QPointer<StoreUpload> self(this);
    return [self, upload, start, armed, onSending, cut, last](qint64 sent) {
        if (!self || cut->signal.fired())
            return;
        const qint64 absolute = sent + start;
        // With start 600 and sent 100 the position is 700; if 800 was handed over before, this is
        // a repeat and onSending stays quiet.
        if (absolute > upload->confirmed && absolute > upload->handedOver) {
            upload->handedOver = absolute;
            try {
                onSending();
            } catch (...) {
                // Thrown out of the network client's signal it would be lost: stop the step instead.
                cut->failure = std::current_exception();
                cut->signal.fire();
                return;
            }
        }
        if (!armed)
            return;
        const qint64 now = self->_micros();
        // The first report only sets the baseline, so the time to connect is not taken for a slow
        // transfer.
        if (last->seen) {
            const qint64 micros = now - last->at;
            // One slow interval is enough: 30,000 bytes in 1 s are 240,000 bits per second and cut
            // the step.
            if (micros >= 1 && below(sent - last->sent, micros, kSlowBitsPerSecond)) {
                upload->slowStep = std::min(upload->chunk, kSlowStep);
                // Set before the signal fires, as send() tells this cut from the caller's abort by
                // it.
                cut->slow = true;
                cut->signal.fire();
                return;
            }
        }
        last->seen = true;
        last->sent = sent;
        last->at = now;
    };
}

// Timer and abort open the same gate, so the signal is read again afterwards to tell which one
// did. An abort becomes a TransportError, like that of an aborted request.
QCoro::Task<> StoreUpload::_wait(qint64 ms, AbortSignal abort)
{
    if (abort && abort.fired())
        throw TransportError::aborted();
    auto gate = std::make_shared<Gate>();
    const TimerId timer = _clock->singleShot(ms, nullptr, [gate] { gate->open(); });
    // An abort ends the wait at once: a cancelled send does not linger for its pause.
    auto sub = abort.subscribe([gate] { gate->open(); });
    if (!gate->isOpen()) {
        auto waiter = gate->wait();
        co_await waiter;
    }
    _clock->cancel(timer);
    if (abort && abort.fired())
        throw TransportError::aborted();
}

// Both map entries go before the await, so a send started meanwhile finds no old record. The
// server is not told.
QCoro::Task<> StoreUpload::forget(qint64 chatId, IncomingFileRef file)
{
    const PairKey pair(chatId, file.get());
    const auto entry = _uploads.constFind(pair);
    if (entry != _uploads.cend() && entry->file.lock() == file)
        _uploads.erase(entry);
    std::optional<QString> key;
    const auto saved = _savedKeys.constFind(pair);
    if (saved != _savedKeys.cend() && saved->file.lock() == file) {
        key = saved->key;
        _savedKeys.erase(saved);
    }
    if (key) {
        auto clearTask = _save(*key, QString());
        co_await std::move(clearTask);
    }
}

QCoro::Task<> StoreUpload::forgetUpload(QString uploadId)
{
    QPointer<StoreUpload> self(this);
    // Collected first because forget() erases from the map being walked. The strong references
    // keep the files alive until their turn.
    QList<std::pair<qint64, IncomingFileRef>> pairs;
    for (auto it = _uploads.cbegin(); it != _uploads.cend(); ++it) {
        const IncomingFileRef file = it->file.lock();
        if (file && it->upload->id == uploadId)
            pairs.append({it.key().first, file});
    }
    for (const auto &pair : std::as_const(pairs)) {
        if (!self)
            co_return;
        auto forgetTask = forget(pair.first, pair.second);
        co_await std::move(forgetTask);
    }
}

QCoro::Task<QJsonObject> StoreUpload::_ticket(qint64 chatId, QString uploadId, Check check, bool automatic,
                                              bool missingIsUnavailable)
{
    if (!_api)
        throw SendCancelled();
    try {
        auto task = _api->refreshUploadTicket(chatId, uploadId, check);
        QJsonObject answer = co_await std::move(task);
        co_return answer;
    } catch (const ApiException &e) {
        if (_unavailable(e, automatic, missingIsUnavailable))
            throw StoreUnavailable();
        throw;
    }
}

// Chooses the failures that become StoreUnavailable. With missing set, a 404 does so even for an
// automatic send, unless its code is bot_not_here. Temporary failures do so for manual sends only,
// as an automatic send needs the original error; 507 is not counted among them.
bool StoreUpload::_unavailable(const ApiException &error, bool automatic, bool missing)
{
    if (missing && error.status == 404 && error.code != QLatin1String("bot_not_here"))
        return true;
    if (automatic)
        return false;
    return error.status == 0 || error.status == 408 || (error.status >= 500 && error.status != 507);
}

// Identifies the same file in a later run by its details and the hashes of its two ends, together
// with account, origin and chat. The order and format of the parts belong to the key: changing
// them makes saved ids unfindable.
QCoro::Task<QString> StoreUpload::_savedKey(qint64 chatId, IncomingFileRef file)
{
    const qint64 size = file->size();
    const qint64 headEnd = std::min(size, kEdgeBytes);
    // The two ranges do not overlap. A file shorter than kEdgeBytes lies wholly in the head, and
    // the tail is empty.
    const qint64 tailStart = std::max(headEnd, size - kEdgeBytes);
    auto headTask = _readRange(file, 0, headEnd);
    const QByteArray head = co_await std::move(headTask);
    auto tailTask = _readRange(file, tailStart, size);
    const QByteArray tail = co_await std::move(tailTask);
    QJsonValue modified = QJsonValue::Null;
    if (file->lastModified())
        modified = qint64(file->lastModified()->toMSecsSinceEpoch());
    const QString origin = _api ? originOf(_api->origin) : QString();
    const QJsonArray parts{_accountId.value_or(0), origin,   chatId,          file->name(),   size,
                           file->mime(),           modified, sha256Hex(head), sha256Hex(tail)};
    co_return kKeyPrefix + sha256Hex(QJsonDocument(parts).toJson(QJsonDocument::Compact));
}

// Reads the expiry from the first dot-separated part of the receipt, taken as base64url JSON with
// exp in seconds. Whatever cannot be read gives the default lifetime from now instead of an error,
// as this only decides how long a receipt is reused.
qint64 StoreUpload::_receiptUntil(const QString &receipt) const
{
    const qint64 fallback = _clock->nowMs() + kReceiptDefaultMs;
    const QString head = receipt.section(QLatin1Char('.'), 0, 0);
    QByteArray encoded = head.toLatin1();
    // The decoder gets full groups of four: 22 characters become 24.
    while (encoded.size() % 4 != 0)
        encoded.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64UrlEncoding
                                                                     | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fallback;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return fallback;
    const QJsonValue exp = document.object().value(QLatin1String("exp"));
    if (!exp.isDouble() || !std::isfinite(exp.toDouble()))
        return fallback;
    return qint64(exp.toDouble() * 1000.0) - kReceiptMarginMs;
}

namespace {
QCoro::Task<> takeOverRecord(LocalStore *keychain, LocalStore *store, QString key);
} // namespace

QCoro::Task<std::optional<QString>> StoreUpload::_load(QString key)
{
    QPointer<StoreUpload> self(this);
    if (!_legacySwept) {
        // Lookups that overlap share one sweep and wait for it before they read.
        if (!_legacySweep)
            _legacySweep = Pending::of(_store->removeLegacyUploads());
        const Pending sweep = _legacySweep;
        auto settled = sweep.settled();
        co_await std::move(settled);
        if (!self)
            co_return std::nullopt;
        _legacySwept = true;
    }
    std::optional<QString> text;
    try {
        auto readTask = _store->read(key);
        text = co_await std::move(readTask);
    } catch (...) {
        // A failed read counts as nothing saved, and the send reserves a new upload.
        co_return std::nullopt;
    }
    // Runs detached, so this lookup still answers none; a later one can find the moved record.
    if (!text && _legacy && _legacy != _store)
        detach(takeOverRecord(_legacy, _store, key), "upload record take-over");
    const QJsonDocument document = QJsonDocument::fromJson(text.value_or(QString()).toUtf8());
    const QJsonValue id = document.object().value(QLatin1String("upload_id"));
    if (!document.isObject() || !id.isString() || id.toString().isEmpty())
        co_return std::nullopt;
    co_return id.toString();
}

namespace {

// Moves one record from the keychain to the device file; a keychain that cannot answer now keeps it
// for the next look. The store outlives the uploader (both live as long as the process).
QCoro::Task<> takeOverRecord(LocalStore *keychain, LocalStore *store, QString key)
{
    auto read = keychain->readChecked(key);
    const SecureRead kept = co_await read;
    if (!kept.problem.isEmpty() || kept.value.value_or(QString()).isEmpty())
        co_return;
    auto current = store->read(key);
    const std::optional<QString> now = co_await current;
    // A record already in the device store wins over the keychain's.
    if (!now) {
        auto copy = store->write(key, *kept.value);
        co_await copy;
    }
    // Dropped last: if the copy throws, the keychain still has the record.
    auto drop = keychain->write(key, QString());
    co_await drop;
}

} // namespace

QCoro::Task<> StoreUpload::_save(QString key, QString value)
{
    try {
        auto task = _store->write(key, value);
        co_await std::move(task);
    } catch (...) {
        // A device write never fails a send.
    }
}

// end is exclusive. Both read failures become a 400, which the loop in send() does not retry,
// since reading again is left to a new choice of file.
QCoro::Task<QByteArray> StoreUpload::_readRange(IncomingFileRef file, qint64 start, qint64 end)
{
    try {
        auto task = file->readRange(start, end);
        QByteArray bytes = co_await std::move(task);
        co_return bytes;
    } catch (const IncomingFileReadException &) {
    } catch (const std::out_of_range &) {
    }
    throw ApiException(400, doz::tr("Không đọc được tệp. Vui lòng chọn lại."));
}

// A body that is not a JSON object counts as an empty one, so a HEAD answer passes on its status
// alone. From status 400 on it throws, with the server's text if there is one.
QJsonObject StoreUpload::_read(const RawResponse &response)
{
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QJsonObject result = document.isObject() ? document.object() : QJsonObject();
    if (response.status < 400)
        return result;
    const QJsonValue error = result.value(QLatin1String("error"));
    const QString text = error.isString() ? error.toString()
                                          : doz::trf("Máy chủ báo lỗi {code}.",
                                                     {{QStringLiteral("code"), QVariant(response.status)}});
    // Carried on the exception for SendRetry::pauseFor; the loop in send() keeps to its own waits.
    std::optional<QString> retryAfter;
    if (const auto header = response.header("retry-after"))
        retryAfter = QString::fromLatin1(*header);
    throw ApiException(response.status, text, QString(), QString(), retryAfter);
}

} // namespace doz
