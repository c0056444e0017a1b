// Resumable uploads to a chat's file store, against the stand-in's file store on the manual clock.
#include "api/api.h"
#include "api/api_exception.h"
#include "engine/clock.h"
#include "api/incoming_file.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"
#include "net/store_upload.h"
#include "support/fake_keychain.h"
#include "support/stand_in.h"
#include "support/stand_in_uploads.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <typeinfo>

using namespace doz;
using doz::test::spinOnce;
using doz::test::spinUntil;
using doz::test::StandIn;
using doz::test::StandInUploads;

namespace {

// These ids also appear as literals elsewhere: the 5 in kPath, and the 7 and 5 in the list that
// the device key test hashes. Change them together.
constexpr qint64 kChat = 5;
constexpr qint64 kAccount = 7;
constexpr qint64 kMiB = 1'048'576;
const QString kPath = QStringLiteral("/api/v1/chats/5/uploads");

// Bytes that never repeat at a short period, so a range sent from the wrong offset shows.
QByteArray pattern(qint64 size, quint32 seed = 1)
{
    // The array starts uninitialized because the loop writes every byte. The arithmetic below is
    // unsigned, so its overflow wraps and one size and seed give the same bytes on each call.
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after a few
        // steps, which would let a wrong offset go unnoticed.
        out[i] = char(x >> 24);
    }
    return out;
}

IncomingFileRef memoryFile(const QByteArray &bytes, const QString &name = QStringLiteral("f.bin"))
{
    // Each call makes a new object, so a test that sends the same file twice through one uploader
    // keeps the returned reference instead of calling this again.
    return std::make_shared<IncomingFile>(name, bytes, QStringLiteral("application/pdf"));
}

// A file as a restart finds it again: the same content and time, a new object.
IncomingFileRef diskLikeFile(const QByteArray &bytes, const QString &name = QStringLiteral("doc.pdf"))
{
    // The bytes are captured by value, so the file can be read after the caller's array is gone.
    // The end is exclusive: a read of 10 to 15 gives mid(10, 5).
    auto reader = [bytes](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
        co_return bytes.mid(start, end - start);
    };
    // The fixed time is part of what the device key is built from, so two calls with the same
    // bytes and name lead to the same saved record. The device key test repeats this number in its
    // list.
    return IncomingFile::fromSource(name, QDateTime::fromMSecsSinceEpoch(1'650'000'000'123), "application/pdf", {},
                                    reader, bytes.size());
}

QString sha(const QByteArray &bytes)
{
    // toHex gives lower-case digits, and the key comparisons depend on that case.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class CountingKeyring : public test::TestKeyring {
public:
    QCoro::Task<> removeLegacyUploads() override
    {
        // The count goes up before the real sweep is awaited, so it tells how many sweeps were
        // begun, not how many were finished.
        ++sweeps;
        auto task = TestKeyring::removeLegacyUploads();
        co_await std::move(task);
    }
    int sweeps = 0;
    // Entries of writes have the form key=value, and a cleared key shows as "key=". The filter
    // therefore keeps both saves and clears of upload records and leaves out writes under other
    // prefixes.
    QStringList uploadWrites() const { return writes.filter(StoreUpload::kKeyPrefix); }
};

// How a send ended.
struct Ended {
    // This is set last, after the outcome is stored, so a test that spins on it can read the other
    // fields at once. At most one of those is set; an unexpected exception sets none of them and
    // fails the test.
    bool done = false;
    std::optional<QString> receipt;
    std::optional<ApiException> api;
    bool unavailable = false;
    bool aborted = false;
    bool transport = false;
};

// The outcome is shared between this coroutine and the test, because start drops its task object
// and only the outcome tells when the send is over.
QCoro::Task<> track(QCoro::Task<QString> task, std::shared_ptr<Ended> out)
{
    try {
        QString receipt = co_await std::move(task);
        out->receipt = receipt;
    } catch (const ApiException &e) {
        out->api = e;
    } catch (const StoreUnavailable &) {
        out->unavailable = true;
    } catch (const TransportError &e) {
        (e.isAbort() ? out->aborted : out->transport) = true;
    } catch (const std::exception &e) {
        // The failure is recorded without leaving the coroutine, so done is still set below and a
        // waiting test ends with a message instead of running into its spin limit.
        ADD_FAILURE() << "ended with " << typeid(e).name();
    }
    out->done = true;
}

// The arguments of one send that vary between tests.
struct Call {
    // With the defaults this is a user's send that nobody can abort. A test that wants to abort
    // puts in a signal from AbortSignal::create() and keeps its own copy to fire.
    bool automatic = false;
    AbortSignal abort;
    StoreUpload::Callback onConfirmed;
    StoreUpload::Callback onSending;
    StoreUpload::SendOptions options;
};

class StoreUploads : public ::testing::Test {
protected:
    // The order of the members matters: the clock comes before the scope that installs it, and the
    // server before the uploads and the Api built on it. Destruction runs the other way, so each
    // user goes before what it uses.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInUploads uploads{server};
    Api api{QUrl(server.origin())};
    CountingKeyring keyring;
    // The speed source: every reading moves it by the step in force (1 µs: a fast link).
    std::shared_ptr<qint64> microsNow = std::make_shared<qint64>(0);
    // Both values sit behind shared pointers that the uploader's time source copies, so a test can
    // change the step in the middle of a send and the next reading already moves by the new
    // amount.
    std::shared_ptr<qint64> microsStep = std::make_shared<qint64>(1);

    ~StoreUploads() override
    {
        // This body runs before any member is destroyed. Stalled requests are let go and the event
        // loop gets a few turns, so that late callbacks still find the server, the Api and the
        // keyring alive.
        uploads.release();
        for (int i = 0; i < 8; ++i)
            spinOnce();
    }

    // store: where upload records are kept (the test's keyring unless named).
    std::unique_ptr<StoreUpload> uploader(std::optional<qint64> account = kAccount, LocalStore *store = nullptr)
    {
        // The lambda gets copies of the pointers, not the fixture, and adds the step before it
        // returns. With the default step the readings are 1, 2, 3 and so on.
        auto now = microsNow;
        auto step = microsStep;
        return std::make_unique<StoreUpload>(&api, account, &clock, store ? store : &keyring,
                                             [now, step] { return *now += *step; });
    }
    // A run of the program that ends while the file's second step of 1 MiB is on its way: the
    // upload is reserved, part of it is stored, and its record is in the keyring.
    void endMidway(const QByteArray &bytes)
    {
        uploads.chunk = qint64(kMiB);
        // PUTs are counted from 0, so this holds back the second one. The first goes through,
        // which leaves exactly one whole step of 1 MiB stored before the abort.
        uploads.stallPut(1);
        auto up = uploader();
        auto abort = AbortSignal::create();
        auto first = start(*up, diskLikeFile(bytes), {.abort = abort});
        ASSERT_TRUE(spinUntil([&] { return uploads.seen("PUT").size() == 2; }));
        // Only after the second PUT has been seen is the first step known to be stored. The
        // uploader dies at the end of this function with its memory, so a later send has just the
        // keyring's record to go by.
        abort.fire();
        ASSERT_TRUE(spinUntil([&] { return first->done; }));
        ASSERT_TRUE(spinUntil([&] { return uploads.resets() == 1; }));
    }

    // Starts a send and returns without moving the clock. Pauses and deadlines stay pending until
    // the test advances it, so this is the one to use for aborts and for proofs that nothing was
    // waited for.
    std::shared_ptr<Ended> start(StoreUpload &up, const IncomingFileRef &file, Call call = {})
    {
        auto out = std::make_shared<Ended>();
        auto task = track(up.send(kChat, file, call.abort, call.automatic, {}, QStringLiteral("document"),
                                  call.onConfirmed, call.onSending, std::move(call.options)),
                          out);
        return out;
    }
    // Runs the send to its end; the clock's waits are taken as they come and listed.
    std::shared_ptr<Ended> run(StoreUpload &up, const IncomingFileRef &file, Call call = {},
                               QList<qint64> *waits = nullptr)
    {
        auto out = start(up, file, std::move(call));
        for (;;) {
            // The spin ends on three grounds: the send is done, it pauses on the clock, or the
            // limit ran out. Only the second goes on to advance the clock; after the third the
            // check below fails.
            const bool moved = spinUntil([&] { return out->done || waiting(); }, 20000);
            if (!moved || out->done)
                break;
            // The clock jumps exactly to the next due time, so each listed value is the whole
            // pause the uploader asked for, and a backoff test can compare the list to the
            // millisecond.
            const qint64 wait = clock.nextDue() - clock.nowMs();
            if (waits)
                waits->append(wait);
            clock.advance(wait);
        }
        EXPECT_TRUE(out->done);
        return out;
    }
    // The uploader waits on the clock (request deadlines are 30 s, pauses at most 16 s).
    bool waiting() const
    {
        // A due time of -1 means that nothing is scheduled. The limit includes 16 000, the longest
        // pause, and stays below the 30 s of a request deadline, so run does not make a request
        // time out while its answer is on the way.
        const qint64 due = clock.nextDue();
        return due != -1 && due - clock.nowMs() <= 16'000;
    }
    QStringList ranges() const
    {
        QStringList out;
        for (const auto &s : uploads.seen("PUT"))
            out << QString::fromLatin1(s.range);
        return out;
    }
    QList<QByteArray> methods() const
    {
        QList<QByteArray> out;
        for (const auto &s : uploads.seen())
            out << s.method;
        return out;
    }
    // Counts renewals only: the ticket that comes with a reservation arrives through kPath, whose
    // path does not end in /ticket. The count starts over when a test clears the server's
    // requests.
    int ticketRequests() const
    {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path.endsWith(QLatin1String("/ticket")) ? 1 : 0;
        return n;
    }
};

} // namespace

// ---- The wire ----------------------------------------------------------------------------------

TEST_F(StoreUploads, StepsCarryTheTicketAndInclusiveRangesAndTheChunkFallsBackToEightMebibytes)
{
    // The extra 100 bytes force a second step, so both a full range and a short last one are
    // checked.
    const QByteArray bytes = pattern(8 * kMiB + 100);
    // Zero, a negative number, a fraction, no value and a size above the limit must all lead to
    // steps of 8 MiB.
    const QList<QJsonValue> chunks{0, -1, 2.5, QJsonValue::Undefined, 16 * kMiB};
    for (const QJsonValue &chunk : chunks) {
        uploads.chunk = chunk;
        // The store's list grows over the whole loop, so each round looks only at what was added
        // after this count.
        const qsizetype seenBefore = uploads.seen().size();
        auto up = uploader(std::nullopt);
        auto out = run(*up, memoryFile(bytes));
        ASSERT_TRUE(out->receipt) << chunk.toVariant().toString().toStdString();
        const QString id = uploads.ids().last();
        EXPECT_EQ(uploads.sha256(id), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        const auto seen = uploads.seen().mid(seenBefore);
        ASSERT_EQ(seen.size(), 2);
        // Both ends of a range are included: 8 MiB are 8 388 608 bytes, so the first step ends at
        // 8 388 607 and the second carries the 100 bytes from 8 388 608 to 8 388 707.
        EXPECT_EQ(seen[0].range, "bytes 0-8388607/8388708");
        EXPECT_EQ(seen[1].range, "bytes 8388608-8388707/8388708");
        EXPECT_EQ(seen[0].authorization, "DOZ-Upload tk-" + id.toUtf8() + "-1");
        EXPECT_EQ(*out->receipt, StandInUploads::receiptFor(id, std::nullopt));
    }
    const QJsonObject reservation = server.requests("POST", kPath).last().json().toObject();
    EXPECT_EQ(
        reservation,
        (QJsonObject{{"name", "f.bin"}, {"size", 8 * kMiB + 100}, {"mime", "application/pdf"}, {"kind", "document"}}));
}

TEST_F(StoreUploads, AnEmptyFileFailsBeforeAnyRequest)
{
    // The uploader has an account and a keyring here, so the empty list of writes below shows that
    // the file was refused before a record was saved.
    auto up = uploader();
    auto out = run(*up, memoryFile(QByteArray()));
    ASSERT_TRUE(out->api);
    EXPECT_EQ(out->api->status, 400);
    EXPECT_EQ(out->api->message, "Tệp rỗng.");
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(uploads.seen().isEmpty());
    EXPECT_TRUE(keyring.writes.isEmpty());
}

TEST_F(StoreUploads, TheDeviceKeyCoversTheFileHeadAndTailWithoutOverlap)
{
    struct Case {
        qint64 size;
        qint64 tailFrom; // -1: the digest of no bytes
    };
    // Head and tail are at most 65 536 bytes each. At 65 536 the head covers the file and the tail
    // is empty; one byte more gives a tail of one byte; at 200 000 the tail starts at 134 464 and
    // the bytes between are in neither digest.
    const QList<Case> cases{{1000, -1}, {65'536, -1}, {65'537, 65'536}, {200'000, 200'000 - 65'536}};
    for (const Case &c : cases) {
        const QByteArray bytes = pattern(c.size, quint32(c.size));
        const QByteArray head = bytes.left(std::min<qint64>(c.size, 65'536));
        const QByteArray tail = c.tailFrom < 0 ? QByteArray() : bytes.mid(c.tailFrom);
        // The key is the digest of this exact text, so field order, quoting and the absence of
        // spaces all count. Any change to it makes the uploader miss records that are already
        // saved.
        const QString list = QStringLiteral(
                                 "[7,\"%1\",5,\"doc.pdf\",%2,\"application/pdf\",1650000000123,\"%3\",\"%4\"]")
                                 .arg(server.origin())
                                 .arg(c.size)
                                 .arg(sha(head), sha(tail));
        const QString key = StoreUpload::kKeyPrefix + sha(list.toUtf8());
        auto up = uploader();
        auto out = run(*up, diskLikeFile(bytes));
        ASSERT_TRUE(out->receipt) << c.size;
        // The record is still there after a finished send, and it holds the id alone. The ticket
        // and the address are not kept on the device.
        EXPECT_EQ(keyring.object(key), (QJsonObject{{"upload_id", uploads.ids().last()}})) << c.size;
    }
    EXPECT_EQ(sha(QByteArray()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Drops and waits ---------------------------------------------------------------------------

TEST_F(StoreUploads, CutStepsResumeAndOnlyTheMissingBytesGoAgain)
{
    const QByteArray bytes = pattern(20 * kMiB);
    // The offsets go like this: PUT 0 stops at 3 000 000, PUT 1 is whole and ends at 11 388 608,
    // PUT 2 stops at 12 388 608, PUT 3 at 19 388 609, and PUT 4 brings the rest up to 20 971 520.
    uploads.cutPut(0, 3'000'000);
    uploads.cutPut(2, 1'000'000);
    uploads.cutPut(3, 7'000'001);
    auto up = uploader(std::nullopt);
    QList<qint64> waits;
    auto out = run(*up, memoryFile(bytes), {}, &waits);
    ASSERT_TRUE(out->receipt);
    const QString id = uploads.ids().last();
    EXPECT_EQ(uploads.sha256(id), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    // The store's count includes bytes sent twice, so the bound allows for at most one step of
    // waste for each of the three cuts.
    EXPECT_LE(uploads.received(id), bytes.size() + 3 * StoreUpload::kLargestStep);
    EXPECT_EQ(waits, (QList<qint64>{1000, 1000, 2000})); // the good step after the first cut reset the count
    EXPECT_EQ(ranges().value(1), "bytes 3000000-11388607/20971520");
}

TEST_F(StoreUploads, FailuresWaitOneToSixteenSecondsAndTheSixthGivesUp)
{
    struct Case {
        QList<int> cutPuts;
        QList<qint64> waits;
        bool unavailable;
    };
    // In the first row five pauses follow five failures and the sixth failure ends the send. A cut
    // PUT that stored 1000 bytes does not reset the count; only a step that went through does, as
    // PUT 2 does in the second row.
    const QList<Case> cases{
        {{0, 1, 2, 3, 4, 5}, {1000, 2000, 4000, 8000, 16000}, true},
        {{0, 1, 3}, {1000, 2000, 1000}, false}, // a good step in between starts the count again
    };
    for (const Case &c : cases) {
        // Each case gets its own store, so the PUT indices in its row count from 0 again.
        StandInUploads store(server);
        store.chunk = 65'536;
        for (int put : c.cutPuts)
            store.cutPut(put, 1000);
        // The newest routes answer: this case's store takes the reservations.
        auto up = uploader(std::nullopt);
        QList<qint64> waits;
        auto out = run(*up, memoryFile(pattern(300'000)), {}, &waits);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(out->unavailable, c.unavailable);
        EXPECT_EQ(bool(out->receipt), !c.unavailable);
    }
}

// ---- Answers of the store ----------------------------------------------------------------------

TEST_F(StoreUploads, ExpiredTicketsAreRenewedWithoutWaitingAtMostFiveTimesPerSend)
{
    uploads.chunk = 65'536;
    // 150 000 bytes make three steps. PUT 0 uses up the first ticket, PUT 1 is refused and sent
    // again as PUT 2, PUT 3 is refused and sent again as PUT 4: five PUTs and two renewals.
    uploads.ticketUses = 1; // every ticket serves one step
    auto up = uploader(std::nullopt);
    auto out = run(*up, memoryFile(pattern(150'000)));
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(ticketRequests(), 2);
    const auto puts = uploads.seen("PUT");
    ASSERT_EQ(puts.size(), 5);
    EXPECT_EQ(puts[1].status, 401);
    EXPECT_EQ(puts[2].range, puts[1].range); // the same step again, with the new ticket
    EXPECT_EQ(puts[2].authorization, "DOZ-Upload tk-u1-2");

    uploads.ticketUses = 0; // dead on arrival
    // The first send's two renewals must not count in the check for five below.
    server.clearRequests();
    auto second = run(*uploader(std::nullopt), memoryFile(pattern(1000)));
    ASSERT_TRUE(second->api);
    EXPECT_EQ(second->api->status, 401);
    EXPECT_EQ(ticketRequests(), 5);
    EXPECT_EQ(clock.fired(), 0u); // never waited
}

TEST_F(StoreUploads, ConflictsWaitAndSurfaceAfterFiveWhileBadRequestsAndAFullStoreEndAtOnce)
{
    // Six conflicts are needed: the first five are each followed by a pause and the sixth is
    // handed to the caller. It arrives as the API's own 409, not as the StoreUnavailable that
    // repeated drops end with.
    for (int i = 0; i < 6; ++i)
        uploads.answerNext("PUT", 409);
    QList<qint64> waits;
    auto out = run(*uploader(std::nullopt), memoryFile(pattern(1000)), {}, &waits);
    ASSERT_TRUE(out->api);
    EXPECT_EQ(out->api->status, 409);
    EXPECT_EQ(waits, (QList<qint64>{1000, 2000, 4000, 8000, 16000}));

    for (int status : {400, 507}) {
        uploads.answerNext("PUT", status, {}, QJsonObject{{"error", "Kho đầy."}});
        const qsizetype before = uploads.seen().size();
        // The manual clock counts the waits that came due, so an equal count after the send shows
        // that this status was not retried.
        const quint64 fired = clock.fired();
        auto ended = run(*uploader(std::nullopt), memoryFile(pattern(1000)));
        ASSERT_TRUE(ended->api) << status;
        EXPECT_EQ(ended->api->status, status);
        EXPECT_EQ(ended->api->message, "Kho đầy.");
        EXPECT_EQ(uploads.seen().size() - before, 1) << status;
        EXPECT_EQ(clock.fired(), fired);
    }
}

TEST_F(StoreUploads, AnUnusableOffsetIsAnInvalidAnswerTriedAgainAfterOneSecond)
{
    const QByteArray bytes = pattern(5000);
    // For a file of 5000 bytes these are a missing header, an offset below zero, one past the end,
    // and text that only begins with a number.
    const QList<std::optional<QByteArray>> offsets{std::nullopt, "-1", "5001", "12x"};
    for (const auto &offset : offsets) {
        // The upload is reserved directly at the store and handed over as the caller's record, so
        // the send opens with the HEAD whose answer is prepared below.
        const QJsonObject record = uploads.reserve(bytes.size());
        test::HeaderList headers;
        if (offset)
            headers.append({"Upload-Offset", *offset});
        uploads.answerNext("HEAD", 200, headers);
        QList<qint64> waits;
        auto out = run(*uploader(std::nullopt), memoryFile(bytes), {.options = {.resume = record}}, &waits);
        EXPECT_TRUE(out->receipt);
        EXPECT_EQ(waits, QList<qint64>{1000});

        // An automatic send hands the same failure back as it is.
        const QJsonObject again = uploads.reserve(bytes.size());
        // A prepared answer serves one request, and the first send used it up, so it has to be set
        // again for the automatic one.
        uploads.answerNext("HEAD", 200, headers);
        auto automatic = run(*uploader(std::nullopt), memoryFile(bytes),
                             {.automatic = true, .options = {.resume = again}});
        ASSERT_TRUE(automatic->api);
        // The store answered 200, so the 502 is made by the client to report an answer it cannot
        // use.
        EXPECT_EQ(automatic->api->status, 502);
        EXPECT_EQ(automatic->api->message, "Phản hồi tải lên không hợp lệ.");
    }
}

TEST_F(StoreUploads, AFullOffsetWithoutReceiptSendsTheLastStepAgainAndProgressWaitsForTheReceipt)
{
    struct Case {
        qint64 size;
        QString lastRange;
    };
    uploads.chunk = qint64(kMiB);
    // The step sent again covers the last 1 MiB of the file, not the 5 bytes of the original last
    // step: 3 145 733 - 1 048 576 = 2 097 157. A file smaller than one step goes again from 0.
    const QList<Case> cases{{3 * kMiB + 5, "bytes 2097157-3145732/3145733"}, {4000, "bytes 0-3999/4000"}};
    for (const Case &c : cases) {
        const QByteArray bytes = pattern(c.size);
        std::optional<QJsonObject> record;
        // Without an account nothing is saved on the device, so the remember callback is how the
        // test gets the record that the second send resumes from.
        auto first = run(*uploader(std::nullopt), memoryFile(bytes),
                         {.options = {.remember = [&record](QJsonObject r) -> QCoro::Task<> {
                              record = r;
                              co_return;
                          }}});
        ASSERT_TRUE(first->receipt && record);

        QList<double> progress;
        const qsizetype before = uploads.seen().size();
        auto again = run(*uploader(std::nullopt), memoryFile(bytes),
                         {.options = {.progress = [&progress](double f) { progress << f; }, .resume = record}});
        ASSERT_TRUE(again->receipt);
        const auto seen = uploads.seen().mid(before);
        ASSERT_EQ(seen.size(), 2);
        EXPECT_EQ(seen[0].method, "HEAD");
        EXPECT_EQ(QString::fromLatin1(seen[1].range), c.lastRange);
        ASSERT_GE(progress.size(), 2);
        EXPECT_EQ(progress.last(), 1.0);
        // The store has all bytes from the start, yet every report before the last must stay below
        // 1.0 and rise. A bar that is full therefore means that the receipt is there.
        for (qsizetype i = 0; i + 1 < progress.size(); ++i) {
            EXPECT_LT(progress[i], 1.0);
            if (i > 0) {
                EXPECT_GT(progress[i], progress[i - 1]);
            }
        }
    }
}

// ---- A slow link ---------------------------------------------------------------------------------

TEST_F(StoreUploads, ACrawlingLargeStepIsCutAndOneFastStepRestoresTheChunk)
{
    // The link's pace as the uploader measures it: the speed source moves by the time each 256 KiB
    // report (or a whole 1 MiB step) takes at that rate. The stand-in itself reads at full speed.
    const auto microsFor = [](qint64 bytes, qint64 bitsPerSecond) { return bytes * 8 * 1'000'000 / bitsPerSecond; };
    *microsStep = microsFor(Api::kProgressSlice, 300'000);
    uploads.onRequest = [&](const StandInUploads::Seen &seen) {
        if (seen.method != "PUT")
            return;
        // Index of the PUT that just arrived, counted from 0. The second condition below overrides
        // the first, so PUTs 1 and 2 run at 300 kbit/s, about 28 s for 1 MiB, and from PUT 3 on a
        // step takes about 4.2 s.
        const int index = uploads.puts() - 1;
        if (index >= 1)
            *microsStep = microsFor(kMiB, 300'000);
        if (index >= 3)
            *microsStep = microsFor(kMiB, 2'000'000);
    };
    const QByteArray bytes = pattern(12 * kMiB);
    int reportsOfFirstStep = 0;
    auto up = uploader(std::nullopt);
    auto out = run(*up, memoryFile(bytes), {.onSending = [&] {
        // Reports count only until the first HEAD, because the uploader probes right after it has
        // cut the step. At about 7 s a report, two of them must be enough for the cut.
        if (uploads.seen("HEAD").isEmpty())
            ++reportsOfFirstStep;
    }});
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(uploads.sha256(uploads.ids().last()), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    EXPECT_LE(reportsOfFirstStep, 2);
    EXPECT_EQ(clock.fired(), 0u); // the cut is no failure: nothing waited

    const auto seen = uploads.seen();
    ASSERT_GE(seen.size(), 6);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].status, 0); // cut by the client
    EXPECT_EQ(seen[1].method, "HEAD");
    const auto puts = uploads.seen("PUT");
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(puts[i].last - puts[i].first + 1, kMiB) << i;
    // PUT 3 was the fast one, so PUT 4 is back at 8 MiB, or takes what is left if the first step
    // had stored enough before its cut.
    EXPECT_EQ(puts[4].last - puts[4].first + 1, std::min<qint64>(8 * kMiB, bytes.size() - puts[4].first));
}

TEST_F(StoreUploads, AOneMebibyteStepArmsNoWatchdog)
{
    *microsStep = Api::kProgressSlice * 8 * 1'000'000 / 100'000; // 100 kbit/s
    uploads.chunk = qint64(kMiB);
    int reports = 0;
    auto out = run(*uploader(std::nullopt), memoryFile(pattern(2 * kMiB)), {.onSending = [&] { ++reports; }});
    ASSERT_TRUE(out->receipt);
    // No HEAD appears although the link is three times slower than the one that got a large step
    // cut above. The 8 reports below are 2 MiB in slices of 256 KiB.
    EXPECT_EQ(methods(), (QList<QByteArray>{"PUT", "PUT"}));
    EXPECT_EQ(reports, 8);
}

// ---- Restarts and the device key ---------------------------------------------------------------

TEST_F(StoreUploads, AFreshUploaderFindsTheSavedIdRenewsTheTicketProbesAndSendsOnlyTheRest)
{
    const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('a'));
    keyring.put(legacy, QStringLiteral("{\"upload_id\":\"old\"}"));
    const QByteArray bytes = pattern(3 * kMiB + 10);
    // A failed assertion inside a helper only leaves the helper, so this wrapper is what stops the
    // test there.
    ASSERT_NO_FATAL_FAILURE(endMidway(bytes));
    const QString id = uploads.ids().value(0);
    const QStringList keys = keyring.values().keys().filter(StoreUpload::kKeyPrefix);
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys[0].size(), StoreUpload::kKeyPrefix.size() + 64);
    EXPECT_EQ(keyring.object(keys[0]), (QJsonObject{{"upload_id", id}}));
    EXPECT_FALSE(keyring.value(legacy)) << "old keys go before the first read";
    EXPECT_EQ(keyring.sweeps, 1);

    uploads.release();
    const qsizetype before = uploads.seen().size();
    // This must be read before the next send, which moves the offset to the end of the file.
    const qint64 stored = uploads.offset(id);
    auto up = uploader();
    auto file = diskLikeFile(bytes);
    auto out = run(*up, file);
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(uploads.ids().size(), 1); // no new reservation
    EXPECT_EQ(ticketRequests(), 1);
    const auto seen = uploads.seen().mid(before);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen[0].method, "HEAD");
    // The 2 at the end marks a renewed ticket. The saved record has only the id, so a new uploader
    // has to ask for a ticket before it can probe.
    EXPECT_EQ(seen[0].authorization, "DOZ-Upload tk-" + id.toUtf8() + "-2");
    EXPECT_EQ(seen.value(1).first, stored);
    EXPECT_EQ(uploads.sha256(id), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));

    // Another send of the same uploader does not sweep again; forget clears the saved id.
    EXPECT_EQ(keyring.sweeps, 2); // once for each uploader
    auto other = run(*up, diskLikeFile(pattern(5000)));
    EXPECT_TRUE(other->receipt);
    EXPECT_EQ(keyring.sweeps, 2);
    test::await(up->forget(kChat, file));
    EXPECT_FALSE(keyring.holds(keys[0]));
    EXPECT_FALSE(up->holds(kChat, file));
}

TEST_F(StoreUploads, ARecordAnOlderVersionKeptInTheKeychainMovesToTheDeviceOnceAndNoSendWaitsForIt)
{
    const QByteArray bytes = pattern(3 * kMiB + 10);
    ASSERT_NO_FATAL_FAILURE(endMidway(bytes));
    uploads.release();
    const QString id = uploads.ids().value(0);
    const QString key = keyring.values().keys().filter(StoreUpload::kKeyPrefix).value(0);
    const QString record = keyring.value(key).value_or(QString());
    ASSERT_FALSE(record.isEmpty());

    // The older version kept that record in the keychain; this one keeps records in the account's
    // private file and looks in the keychain once for a record the file lacks.
    auto *backend = new test::FakeKeychain;
    // The KeychainStore below takes ownership of the backend. The bare pointer is kept to steer
    // and inspect it, and it is valid only as long as that store lives.
    backend->items.insert(key, record);
    KeychainStore keychain{std::unique_ptr<KeychainBackend>(backend)};
    QTemporaryDir dir;
    PrivateFileStore device(dir.filePath(QStringLiteral("device.json")));
    // Stands for a new start of the program: the uploader remembers nothing, reads the device file
    // first and has the keychain as a second place to look.
    const auto restarted = [&] {
        auto up = uploader(kAccount, &device);
        up->takeOverFrom(&keychain);
        return up;
    };
    const auto sendRefused = [&] {
        // With the next reservation refused, a send that goes on without the record ends quickly
        // and leaves no second upload behind, so the last part of the test can still expect a
        // single id.
        uploads.unavailableFrom = uploads.reservations() + 1; // the file store takes no reservation now
        auto up = restarted();
        // start is used instead of run so that the helper cannot move the clock; otherwise a wait
        // for the keychain would pass unseen.
        auto out = start(*up, diskLikeFile(bytes), {.automatic = true});
        ASSERT_TRUE(spinUntil([&] { return out->done; }));
        EXPECT_FALSE(out->receipt);
    };
    const qint64 began = clock.nowMs();

    // A locked keyring whose prompt stays open, then is dismissed: the send goes on at once without
    // the record, and the keychain keeps it for the next look.
    backend->hang = true;
    ASSERT_NO_FATAL_FAILURE(sendRefused());
    EXPECT_EQ(clock.nowMs(), began) << "the send waited for no bound";
    EXPECT_EQ(backend->reads, 1);
    clock.advance(KeychainStore::keychainWaitMs);
    // The condition is never true, so this just runs the event loop for a while and gives a late
    // write or removal the chance to show before the checks.
    spinUntil([] { return false; }, 50);
    backend->dropHeld();
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(backend->items.value(key), record);
    EXPECT_FALSE(test::await(device.read(key)));

    // The user acts again (a sign-in) and the keyring is open: the record moves to the device file
    // and leaves the keychain.
    keychain.tryAgain();
    backend->hang = false;
    ASSERT_NO_FATAL_FAILURE(sendRefused());
    // The send may be over before the move is, so the test waits for the keychain entry to go and
    // then checks that the device store has it.
    ASSERT_TRUE(spinUntil([&] { return !backend->items.contains(key); }));
    EXPECT_EQ(test::await(device.read(key)), record);
    EXPECT_TRUE(spinUntil([&] {
        // A second store opened on the same path has no memory of the first, so it can only return
        // what was really written.
        PrivateFileStore onDisk(device.file().path());
        return test::await(onDisk.read(key)) == record;
    })) << "the record is in the file, not only in memory";

    // The next start resumes the earlier upload from the device file alone.
    uploads.unavailableFrom.reset();
    const int asked = backend->accesses();
    const qsizetype before = uploads.seen().size();
    const qint64 stored = uploads.offset(id);
    auto out = run(*restarted(), diskLikeFile(bytes));
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(uploads.ids().size(), 1) << "no new reservation";
    const auto seen = uploads.seen().mid(before);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen.value(1).first, stored);
    EXPECT_EQ(uploads.sha256(id), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    EXPECT_EQ(backend->accesses(), asked) << "a record moved is never looked for in the keychain again";
}

TEST_F(StoreUploads, ASavedIdTheServerForgotIsClearedAndReservedAnew)
{
    const QByteArray bytes = pattern(4000);
    auto up = uploader();
    ASSERT_TRUE(run(*up, diskLikeFile(bytes))->receipt);
    const QString key = keyring.values().keys().filter(StoreUpload::kKeyPrefix).value(0);
    uploads.drop(uploads.ids().value(0));
    // The first send's save is dropped from the list, which leaves the two writes of the second
    // send: the old id cleared first, then the new one stored.
    keyring.writes.clear();

    auto out = run(*uploader(), diskLikeFile(bytes));
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(uploads.ids().size(), 2);
    const QString fresh = uploads.ids().value(1);
    EXPECT_EQ(keyring.writes,
              (QStringList{key + "=", key + "=" + QStringLiteral("{\"upload_id\":\"%1\"}").arg(fresh)}));
}

TEST_F(StoreUploads, NoKeyIsWrittenWithoutAnAccountOrWithTheCallersRecord)
{
    ASSERT_TRUE(run(*uploader(std::nullopt), diskLikeFile(pattern(4000)))->receipt);
    QList<QJsonObject> records;
    auto out = run(*uploader(), diskLikeFile(pattern(4001)),
                   {.options = {.remember = [&](QJsonObject r) -> QCoro::Task<> {
                        // The caller that passes remember keeps the record itself, so the uploader
                        // leaves the keyring alone and does not even sweep it. This record also
                        // carries address, ticket and chunk, unlike the one saved on the device.
                        records << r;
                        co_return;
                    }}});
    ASSERT_TRUE(out->receipt);
    EXPECT_TRUE(keyring.uploadWrites().isEmpty());
    EXPECT_EQ(keyring.sweeps, 0);
    ASSERT_EQ(records.size(), 1);
    const QString id = uploads.ids().value(1);
    EXPECT_EQ(records[0], (QJsonObject{{"upload_id", id},
                                       {"url", uploads.url(id)},
                                       {"ticket", "tk-" + id + "-1"},
                                       {"chunk", StoreUpload::kLargestStep}}));
}

// ---- Automatic sends ---------------------------------------------------------------------------

TEST_F(StoreUploads, AnAutomaticSendHandsTheFirstFailureBackAndTheNextProbesFirst)
{
    uploads.cutPut(0, 1000);
    auto up = uploader(std::nullopt);
    auto file = memoryFile(pattern(5000));
    auto first = run(*up, file, {.automatic = true});
    EXPECT_TRUE(first->transport);
    EXPECT_EQ(clock.fired(), 0u);

    auto second = run(*up, file, {.automatic = true});
    ASSERT_TRUE(second->receipt);
    EXPECT_EQ(methods(), (QList<QByteArray>{"PUT", "HEAD", "PUT"}));
    // The cut left 1000 bytes in the store. The HEAD of the second send learns that, and the PUT
    // goes on from there instead of from 0.
    EXPECT_EQ(uploads.seen("PUT").value(1).first, 1000);
}

TEST_F(StoreUploads, AReceiptIsReusedUntilThirtySecondsBeforeItsExpiryOrForFiveMinutes)
{
    struct Case {
        std::optional<qint64> expInSeconds; // from now
        qint64 reusedUntilMs;               // from now
    };
    // A receipt that expires in 100 s is reused for 70 s, since the last 30 s are kept as a
    // margin. One that names no expiry is reused for 300 s.
    const QList<Case> cases{{100, 70'000}, {std::nullopt, 300'000}};
    for (const Case &c : cases) {
        // The division drops milliseconds, so the checks 1 ms on either side of the limit rely on
        // the clock standing at a whole second here.
        if (c.expInSeconds)
            uploads.receiptExp = clock.nowMs() / 1000 + *c.expInSeconds;
        else
            uploads.receiptExp.reset();
        auto up = uploader(std::nullopt);
        auto file = memoryFile(pattern(3000));
        const qint64 began = clock.nowMs();
        auto first = run(*up, file, {.automatic = true});
        ASSERT_TRUE(first->receipt);

        clock.setNow(began + c.reusedUntilMs - 1);
        const qsizetype before = uploads.seen().size();
        auto reused = run(*up, file, {.automatic = true});
        EXPECT_EQ(reused->receipt, first->receipt);
        EXPECT_EQ(uploads.seen().size(), before);

        clock.setNow(began + c.reusedUntilMs + 1);
        auto later = run(*up, file, {.automatic = true});
        EXPECT_TRUE(later->receipt);
        EXPECT_EQ(uploads.seen().size(), before + 2) << "probe and the last step again";
    }
    // A receipt that cannot be decoded is treated like one without an expiry and gets the same
    // five minutes.
    EXPECT_EQ(uploader()->_receiptUntil(QStringLiteral("not base64!.x")), clock.nowMs() + 300'000);
}

TEST_F(StoreUploads, TheCallersRecordIsRenewedBeforeUseInAnAutomaticSend)
{
    const QJsonObject record = uploads.reserve(5000);
    const QString id = record.value("upload_id").toString();
    // The record's ticket is now dead. An automatic send hands its first failure back, so a
    // receipt is possible only if the ticket was renewed before the probe.
    uploads.expireTicket(id);
    QList<QJsonObject> remembered;
    auto out = run(*uploader(std::nullopt), memoryFile(pattern(5000)),
                   {.automatic = true,
                    .options = {.remember = [&](QJsonObject r) -> QCoro::Task<> {
                                    remembered << r;
                                    co_return;
                                },
                                .resume = record}});
    ASSERT_TRUE(out->receipt);
    EXPECT_EQ(ticketRequests(), 1);
    ASSERT_EQ(remembered.size(), 1);
    EXPECT_EQ(remembered[0].value("ticket").toString(), uploads.ticket(id));
    EXPECT_EQ(methods(), (QList<QByteArray>{"HEAD", "PUT"}));
}

TEST_F(StoreUploads, AnAutomaticSendRefusedForItsTicketRenewsItOnTheNextSend)
{
    // The stalled and aborted send leaves the uploader with an upload and a ticket in memory. That
    // ticket is then expired, so the next send starts with one it still takes for good.
    uploads.stallPut(0);
    auto up = uploader(std::nullopt);
    auto file = memoryFile(pattern(5000));
    auto abort = AbortSignal::create();
    auto first = start(*up, file, {.automatic = true, .abort = abort});
    ASSERT_TRUE(spinUntil([&] { return uploads.seen("PUT").size() == 1; }));
    abort.fire();
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    uploads.release();
    uploads.expireTicket(uploads.ids().value(0));

    auto refused = run(*up, file, {.automatic = true});
    ASSERT_TRUE(refused->api);
    EXPECT_EQ(refused->api->status, 401);
    // A user's send would renew and go on within the same call. An automatic one returns the 401
    // without asking for a ticket, and the renewal falls to the send after it.
    EXPECT_EQ(ticketRequests(), 0);

    auto next = run(*up, file, {.automatic = true});
    ASSERT_TRUE(next->receipt);
    EXPECT_EQ(ticketRequests(), 1);
}

// ---- Abort, and a user's retry -------------------------------------------------------------------

TEST_F(StoreUploads, AnAbortResetsTheRunningStepAndMemoryKeepsTheUploadForTheNextSend)
{
    uploads.chunk = 65'536;
    const QByteArray bytes = pattern(200'000);
    uploads.stallPut(0);
    auto up = uploader(std::nullopt);
    auto file = memoryFile(bytes);
    auto abort = AbortSignal::create();
    auto first = start(*up, file, {.abort = abort});
    ASSERT_TRUE(spinUntil([&] { return uploads.seen("PUT").size() == 1; }));
    // The first step stalls; let the client write into it, then abort.
    abort.fire();
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    EXPECT_TRUE(first->aborted);
    ASSERT_TRUE(spinUntil([&] { return uploads.resets() == 1; }));
    EXPECT_TRUE(uploads.seen("PUT").value(0).reset);
    // There is no account here, so nothing was saved on the device and this can only be the
    // uploader's memory.
    EXPECT_TRUE(up->holds(kChat, file));

    uploads.release();
    auto again = run(*up, file);
    ASSERT_TRUE(again->receipt);
    EXPECT_EQ(uploads.ids().size(), 1);
    EXPECT_EQ(server.requests("POST", kPath).size(), 1);
    EXPECT_EQ(methods().value(1), "HEAD");
    EXPECT_EQ(uploads.sha256(uploads.ids().value(0)), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

TEST_F(StoreUploads, AUserRetryDropsTheReceiptAndTheTicket)
{
    auto up = uploader(std::nullopt);
    auto file = memoryFile(pattern(5000));
    auto first = run(*up, file, {.automatic = true});
    ASSERT_TRUE(first->receipt);
    // The receipt and ticket go, but the upload itself stays: the next send renews the ticket,
    // probes, and sends the last step again instead of reserving anew.
    up->resetForUserRetry(kChat, file);

    // The store's receipt depends on the expiry set here. Without the change a newly issued
    // receipt could equal the first one, and the comparison below would prove nothing.
    uploads.receiptExp = clock.nowMs() / 1000 + 3600;
    auto again = run(*up, file, {.automatic = true});
    ASSERT_TRUE(again->receipt);
    EXPECT_NE(again->receipt, first->receipt);
    EXPECT_EQ(ticketRequests(), 1);
    EXPECT_EQ(methods(), (QList<QByteArray>{"PUT", "HEAD", "PUT"}));
}
