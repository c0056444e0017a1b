/*
 * Runs the store behind a message queue: handle() takes one request at a time and passes it to the
 * worker, which reads and writes, or to the evictor, which keeps the size down. Both share one
 * connection and are replaced together by _use(). Failures are sorted into damage, which rebuilds
 * the file; passing trouble, which holds the batch for the next one; and faulty operations, which
 * are singled out and dropped. Eviction advances by messages the host sends to itself, tagged with
 * a generation so that outdated ones are ignored. Once _end() has run, no request is handled.
 */
#include "store/store_host.h"

#include "base/debug_log.h"
#include "store/device_store_worker.h"
#include "store/snapshot_import.h"
#include "store/store_evict.h"
#include "store/store_schema.h"
#include "store/store_sql.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <concepts>
#include <cxxabi.h>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <typeinfo>

namespace doz::store {

StoreFaults::~StoreFaults() = default;
// By default the hooks do nothing. An error thrown from apply() takes the same path as one from
// the worker, since both are called inside _apply().
void StoreFaults::request(const QString &) {}
void StoreFaults::apply(const StoreBatch &) {}
void StoreFaults::read(const StoreRead &) {}
void StoreFaults::evicting(qint64, bool) {}

StoreHost::Outbox::~Outbox() = default;

StoreFileError::StoreFileError(const QString &message, int osCode, const QString &osMessage)
    : std::runtime_error(message.toStdString()), _osCode(osCode), _osMessage(osMessage)
{
}

namespace {

const QString kReply = QStringLiteral("reply");

// The SQLite primary result code of an error, or 0 for anything else.
int primaryCode(const std::exception &e)
{
    if (auto s = dynamic_cast<const SqliteException *>(&e))
        return s->primaryCode();
    return 0;
}

bool damaged(const std::exception &e)
{
    return dynamic_cast<const SqliteException *>(&e) && isDamaged(*static_cast<const SqliteException *>(&e));
}

// Failures that say nothing about the operations of a batch: the file is busy, the disk is full or
// failing, memory ran out. Trying the same batch later may work; taking it apart would not help.
bool transient(const std::exception &e)
{
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return true;
    switch (primaryCode(e)) {
    case 5:  // busy
    case 6:  // locked
    case 7:  // no memory
    case 8:  // read only
    case 10: // I/O error
    case 13: // full
    case 14: // cannot open
    case 15: // lock protocol
        return true;
    default:
        return false;
    }
}

QString demangled(const std::type_info &type)
{
    int status = 0;
    // The returned buffer is allocated with malloc and has to be freed here; when demangling
    // fails, the raw type name is used.
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString text = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(type.name());
    std::free(name);
    return text;
}

QString typeName(const std::exception &e)
{
    if (dynamic_cast<const StoreClosed *>(&e))
        return QStringLiteral("StoreClosed");
    if (dynamic_cast<const StoreFileError *>(&e))
        return QStringLiteral("FileSystemException");
    if (dynamic_cast<const SqliteException *>(&e) || dynamic_cast<const StoreStateError *>(&e)
        || dynamic_cast<const StoreDataError *>(&e))
        return errorTypeName(e);
    // Looks up the dynamic type, so an exception caught by its base class is still reported under
    // its own name.
    return demangled(typeid(e));
}

} // namespace

// Builds a single line of at most 160 characters for the user interface. The type decides the
// form: file errors add the errno when there is one, SQL errors the extended result code.
QString storeProblemText(const std::exception &e)
{
    const QString type = typeName(e);
    const QString what = QString::fromUtf8(e.what());
    QString text;
    if (dynamic_cast<const StoreClosed *>(&e)) {
        text = QStringLiteral("StoreClosed: store isolate exited");
    } else if (auto f = dynamic_cast<const StoreFileError *>(&e)) {
        text = f->osCode() ? QStringLiteral("%1: %2 (errno %3)").arg(type, f->osMessage()).arg(f->osCode())
                           : type + QStringLiteral(": ") + what;
    } else if (auto s = dynamic_cast<const SqliteException *>(&e)) {
        text = QStringLiteral("%1(%2): %3").arg(type).arg(s->extendedCode()).arg(what);
    } else {
        text = type + QStringLiteral(": ") + what;
    }
    const qsizetype lineEnd = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    if (lineEnd >= 0)
        text.truncate(lineEnd);
    // A text of 200 characters becomes its first 159 and an ellipsis, 160 in total.
    if (text.size() > 160)
        text = text.left(159) + QChar(0x2026);
    return text;
}

// Rethrowing is the way to get at the type behind an exception_ptr; the pointer must not be null.
QString storeProblemText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return storeProblemText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

struct StoreHost::Run {
    StoreEvictor::Run run;
};

// How taking a failing batch apart went.
struct StoreHost::Isolation {
    // Counted in operations, not in transactions. _isolate compares both counts to tell a few bad
    // operations from a store that accepts nothing.
    qint64 landed = 0;
    qint64 dropped = 0;
    // Set when a failure that is not the operations' own stopped the work; ops from `rest` on are
    // then not applied.
    bool interrupted = false;
    bool damaged = false;
    // Index into the original batch; operations before it have been applied or dropped.
    size_t rest = 0;
    int code = 0;
    QString cause;
};

StoreHost::StoreHost(StoreInit init, Outbox &out) : _init(std::move(init)), _out(out), _limit(_init.limit) {}

StoreHost::~StoreHost()
{
    _closeDb();
}

// Runs work whose failure must not leave handle(): the error is logged, and damage leads to a
// rebuild. The caller is not told, and a rebuild may end the host or replace the worker and
// evictor, so _ended and the pointers have to be checked again afterwards.
template<typename Fn>
void StoreHost::_guard(Fn &&work)
{
    try {
        work();
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store"), typeName(e));
        if (damaged(e))
            _rebuild();
    }
}

void StoreHost::handle(const StoreMessage &r)
{
    if (_ended)
        return;
    if (_init.faults)
        _init.faults->request(r.name);
    const QString &op = r.name;
    if (op == QLatin1String("open")) {
        // _open() turns its own failures into a text, so a reply goes out in either case.
        StorePayload result = _open();
        _out.toUi({kReply, r.id, std::move(result)});
    } else if (op == QLatin1String("batch")) {
        // A batch gets no reply; trouble with it shows up as a "stopped" or "rebuilt" message.
        if (auto b = std::get_if<StoreBatch>(&r.payload))
            _batch(*b);
    } else if (op == QLatin1String("read")) {
        StorePayload result;
        if (auto read = std::get_if<StoreRead>(&r.payload))
            _guard([&] { result = _read(*read); });
        // A failed read is answered with an empty payload, so the caller is not left waiting. Only
        // an ended host stays silent.
        if (!_ended)
            _out.toUi({kReply, r.id, std::move(result)});
    } else if (op == QLatin1String("stats")) {
        StorePayload result;
        _guard([&] { result = _stats(); });
        if (!_ended)
            _out.toUi({kReply, r.id, std::move(result)});
    } else if (op == QLatin1String("limit")) {
        if (auto l = std::get_if<StoreLimit>(&r.payload))
            _limit = l->bytes;
        _out.toUi({kReply, r.id, {}});
        // A running eviction was planned for the old limit, so it is given up and a new one is
        // started if the new limit calls for it.
        _cancelEvict();
        _startEvict();
    } else if (op == QLatin1String("clear")) {
        _guard([&] { _clear(); });
        if (!_ended)
            _out.toUi({kReply, r.id, {}});
    } else if (op == QLatin1String("checkpoint")) {
        _guard([&] {
            if (_evictor)
                _evictor->walCheckpointIfOver();
        });
        if (!_ended)
            _out.toUi({kReply, r.id, {}});
    } else if (op == QLatin1String("evict")) {
        // A step message queued for generation 4 is ignored once a cancel or rebuild has raised
        // the generation to 5.
        if (auto g = std::get_if<qint64>(&r.payload); g && *g == _generation)
            _evictStep();
    } else if (op == QLatin1String("close")) {
        _run.reset();
        _closeDb();
        // The reply has to go out before _end(), which also ends the outbox.
        _out.toUi({kReply, r.id, {}});
        _end();
    }
}

// ---- opening and repair ----

StorePayload StoreHost::_open()
{
    try {
        _openDb();
        if (_init.legacyJsonPath && QFile::exists(*_init.legacyJsonPath))
            _bootOrRecreate(); // a damaged store is repaired before the import
        // False means that the database turned out to be damaged, not that the snapshot was
        // refused, so recreating it is the answer.
        if (_init.legacyJsonPath && !importLegacyJson(*_db, *_init.legacyJsonPath, _init.origin, _init.userId))
            _recreate();
        return _bootOrRecreate();
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store open"), typeName(e) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        // With the pointers cleared, later batches, reads and size requests find no worker or
        // evictor and do nothing.
        _closeDb();
        _worker.reset();
        _evictor.reset();
        _db.reset();
        return storeProblemText(e);
    }
}

void StoreHost::_openDb()
{
    _use(openStoreDatabase(_init.path, _init.origin, _init.userId));
}

void StoreHost::_use(std::shared_ptr<Db> db)
{
    _run.reset(); // a run works on the evictor being replaced
    _db = std::move(db);
    _worker = std::make_unique<DeviceStoreWorker>(_db);
    // A new worker starts at epoch 0 and applies only batches of its own epoch; without this it
    // would ignore the current ones.
    _worker->setEpoch(_epoch);
    _evictor = std::make_unique<StoreEvictor>(_db, _init.path);
}

// A busy or unreadable file is passed on to the caller, since it says nothing against the stored
// data. Damage, or rows that cannot be decoded, costs the whole store: it is recreated and read
// once more, and a second failure propagates.
StoreBoot StoreHost::_bootOrRecreate()
{
    try {
        return _worker->boot();
    } catch (const SqliteException &e) {
        if (!isDamaged(e))
            throw;
        zlog(QStringLiteral("store boot"), typeName(e));
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store boot"), typeName(e));
    }
    _recreate();
    return _worker->boot();
}

void StoreHost::_closeDb()
{
    // _db stays set after closing, so _end() and then the destructor may close the same connection
    // again; close() has to allow that.
    if (_db)
        _db->close();
}

// Starts from an empty file and loses everything, unlike the evictor's recreate(), which carries
// chat rows, homes and marks over. The connection is closed before its file is deleted.
void StoreHost::_recreate()
{
    _closeDb();
    deleteStore(_init.path);
    _openDb();
}

// Replaces a damaged store while the host keeps running. Eviction state and the held batch are
// dropped with the old tables, and the raised generation makes a queued step harmless. If no new
// file can be opened either, the host ends.
void StoreHost::_rebuild()
{
    const bool hadRun = _run != nullptr;
    _run.reset();
    ++_generation;
    _lastStep.reset();
    _held.reset();
    try {
        _recreate();
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store rebuild"), typeName(e));
        _end();
        return;
    }
    // An empty "cleaning" message tells the other side that the eviction is over; without it the
    // progress display would never be closed.
    if (hadRun)
        _out.toUi({QStringLiteral("cleaning"), 0, {}});
    _out.toUi({QStringLiteral("rebuilt"), 0, {}});
}

void StoreHost::_end()
{
    if (_ended)
        return;
    _run.reset();
    _closeDb();
    _ended = true;
    _out.end();
}

// ---- writing ----

qint64 StoreHost::estimate(const StoreBatch &batch)
{
    // Counts characters of the compact JSON, not bytes, and a flat 16 for operations other than
    // puts and pages. A put of 300 characters with one delete gives 316. _hold() compares the sum
    // with kStopBytes.
    qint64 sum = 0;
    for (const StoreOp &op : batch.ops) {
        if (auto p = std::get_if<PutOp>(&op))
            sum += QString::fromUtf8(QJsonDocument(p->message).toJson(QJsonDocument::Compact)).size();
        else if (auto g = std::get_if<PageOp>(&op)) {
            QJsonArray list;
            for (const QJsonObject &m : g->messages)
                list.append(m);
            sum += QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)).size();
        } else
            sum += 16;
    }
    return sum;
}

void StoreHost::_apply(const StoreBatch &batch)
{
    if (_init.faults)
        _init.faults->apply(batch);
    _worker->apply(batch);
}

// Writes one batch, joined with the one held back earlier if there is any. It ends in one of four
// ways: committed, store rebuilt, taken apart by _isolate(), or held for the next batch.
void StoreHost::_batch(StoreBatch batch)
{
    if (_stopped || !_worker)
        return;
    // The epoch only rises here. A batch from an older epoch leaves it alone and is then not
    // applied by the worker.
    if (batch.epoch > _epoch) {
        _epoch = batch.epoch;
        _worker->setEpoch(batch.epoch);
    }
    if (_held) {
        StoreBatch held = std::move(*_held);
        _held.reset();
        // A held batch of another epoch is discarded. Otherwise its operations go first, which
        // keeps the recording order, while the newer batch's marks and low-water mark win.
        if (held.epoch == batch.epoch) {
            held.ops.insert(held.ops.end(), std::make_move_iterator(batch.ops.begin()),
                            std::make_move_iterator(batch.ops.end()));
            for (auto &[home, mark] : batch.marks)
                held.marks[home] = mark;
            held.lowWater = batch.lowWater;
            batch = std::move(held);
        }
    }
    int code = 0;
    QString cause;
    // The second attempt follows at once. It helps mostly when the disk was full or failing,
    // because room is made in between.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            _apply(batch);
            _failures = 0;
            _afterCommit(batch);
            return;
        } catch (const std::exception &e) {
            zlog(QStringLiteral("store write"), typeName(e));
            if (damaged(e)) {
                _rebuild();
                return;
            }
            if (!transient(e)) {
                // The batch itself is at fault (an operation the worker cannot apply): applying it
                // again, or holding it for the next one, would only fail every later batch too.
                _isolate(std::move(batch));
                return;
            }
            code = primaryCode(e);
            cause = storeProblemText(e);
            if (attempt == 1 && (code == kSqliteFull || code == kSqliteIoErr))
                _guard([&] { _evictForSpace(); });
            // Making room can itself uncover damage and end the host, in which case there is
            // nothing left to retry on.
            if (_ended || !_worker)
                return;
        }
    }
    _hold(std::move(batch), code, cause);
}

void StoreHost::_hold(StoreBatch batch, int code, const QString &cause)
{
    ++_failures;
    // Measured before the move below empties the batch. Held batches grow with each one joined to
    // them, so size as well as the number of failures in a row can stop the store.
    const bool over = estimate(batch) > kStopBytes;
    _held = std::move(batch);
    if (_failures >= kStopFailures || over)
        _stop(code, cause);
}

// Applies the ops [lo, hi) in one transaction; when that fails for the ops' own sake, applies the
// two halves apart, down to single ops, which are dropped. Gives false when a failure that is not
// the ops' own ended the work.
bool StoreHost::_applyPart(const StoreBatch &batch, size_t lo, size_t hi, Isolation &iso)
{
    // An empty range counts as done, so a batch that carries only marks goes straight on to them
    // in _isolate.
    if (lo >= hi)
        return true;
    // The marks are left out of the part; _isolate writes them after the last operation.
    StoreBatch part;
    part.epoch = batch.epoch;
    part.ops.assign(batch.ops.begin() + qsizetype(lo), batch.ops.begin() + qsizetype(hi));
    part.lowWater = batch.lowWater;
    try {
        _apply(part);
        iso.landed += qint64(hi - lo);
        return true;
    } catch (const std::exception &e) {
        if (damaged(e)) {
            iso.damaged = true;
            return false;
        }
        if (transient(e)) {
            iso.interrupted = true;
            // Halves are worked from left to right, so everything before lo is settled and
            // everything from lo on is still to do.
            iso.rest = lo;
            iso.code = primaryCode(e);
            iso.cause = storeProblemText(e);
            return false;
        }
        if (hi - lo == 1) {
            zlog(QStringLiteral("store write"), QStringLiteral("dropped %1 %2 (%3)")
                                                    .arg(QString::fromLatin1(opName(batch.ops[lo])))
                                                    .arg(opSeq(batch.ops[lo]))
                                                    .arg(typeName(e)));
            ++iso.dropped;
            _clampAfterDrop(batch, batch.ops[lo]);
            return true;
        }
        // With eight operations and number 5 bad, 0 to 3 land together, 4 lands alone, 5 is
        // dropped, and 6 and 7 land together. The && keeps the right half from running after the
        // left one was stopped, which would break the order.
        const size_t mid = lo + (hi - lo) / 2;
        return _applyPart(batch, lo, mid, iso) && _applyPart(batch, mid, hi, iso);
    }
}

void StoreHost::_clampAfterDrop(const StoreBatch &batch, const StoreOp &dropped)
{
    // The marks still land after a dropped op, so the chat's segment would claim a range that lacks
    // it: close the open segment at the newest stored message and take the op's message out of its
    // segment, so that both are fetched again.
    const auto target = std::visit(
        [](const auto &op) -> std::optional<TooLongOp> {
            // Selects by shape the operations that have both a chat and a plain home. A ChatRowOp,
            // whose home is optional, or a WipeChatOp, which has none, needs no clamp and gives
            // none.
            if constexpr (requires {
                              {
                                  op.chat
                                  } -> std::convertible_to<qint64>;
                              {
                                  op.home
                                  } -> std::convertible_to<QString>;
                          }) {
                TooLongOp clampOp{op.seq, op.chat, op.home, {}};
                if constexpr (requires {
                                  {
                                      op.id
                                      } -> std::convertible_to<qint64>;
                              })
                    clampOp.stale << qint64(op.id);
                if constexpr (requires { op.message.value(QStringLiteral("id")); }) {
                    const QJsonValue id = op.message.value(QStringLiteral("id"));
                    // Missing, fractional, zero and negative ids are not listed as stale; the open
                    // segment is still closed for them.
                    if (id.isDouble() && id.toInteger() > 0)
                        clampOp.stale << id.toInteger();
                }
                return clampOp;
            } else {
                return std::nullopt;
            }
        },
        dropped);
    if (!target)
        return;
    StoreBatch clampBatch;
    clampBatch.epoch = batch.epoch;
    clampBatch.lowWater = batch.lowWater;
    clampBatch.ops.push_back(*target);
    try {
        _apply(clampBatch);
    } catch (const std::exception &e) {
        // A failed clamp is logged only, so that the remaining operations still get their turn.
        zlog(QStringLiteral("store write"), QStringLiteral("clamp after a drop failed (%1)").arg(typeName(e)));
    }
}

void StoreHost::_isolate(StoreBatch batch)
{
    Isolation iso;
    // Dropped operations still count as worked through, so the marks are written after them;
    // damage or an interruption keeps the marks back.
    if (_applyPart(batch, 0, batch.ops.size(), iso) && !batch.marks.empty()) {
        // The marks go last, so a stored mark never runs ahead of the operations before it.
        const StoreBatch marks{batch.epoch, {}, batch.marks, batch.lowWater};
        try {
            _apply(marks);
        } catch (const std::exception &e) {
            zlog(QStringLiteral("store write"), typeName(e));
            if (damaged(e))
                iso.damaged = true;
            else {
                iso.interrupted = true;
                // No operation is left at this point, so the held remainder consists of the marks
                // alone.
                iso.rest = batch.ops.size();
                iso.code = primaryCode(e);
                iso.cause = storeProblemText(e);
            }
        }
    }
    if (iso.damaged) {
        _rebuild();
        return;
    }
    if (iso.interrupted) {
        // What is left waits for the next batch like any batch that failed for a passing reason.
        StoreBatch rest{batch.epoch, {}, std::move(batch.marks), batch.lowWater};
        rest.ops.assign(std::make_move_iterator(batch.ops.begin() + qsizetype(iso.rest)),
                        std::make_move_iterator(batch.ops.end()));
        _hold(std::move(rest), iso.code, iso.cause);
        return;
    }
    // A single dropped operation may simply be a bad one and does not count as a failure of the
    // store; several with none landing do.
    if (iso.landed == 0 && iso.dropped > 1) {
        // Nothing at all could be written: the file, not the batch, is likely at fault.
        ++_failures;
        if (_failures >= kStopFailures)
            _stop(0, QStringLiteral("store write: every operation failed"));
        return;
    }
    _failures = 0;
    _afterCommit(batch);
}

// Ends writing and reading for good while the database stays open: later batches are ignored and
// reads answered empty, but requests such as stats still work. The raised generation discards a
// queued eviction step.
void StoreHost::_stop(int code, const QString &cause)
{
    _stopped = true;
    _held.reset();
    _run.reset();
    ++_generation;
    _out.toUi({QStringLiteral("stopped"), 0, StoreStopped{code, cause}});
}

void StoreHost::_afterCommit(const StoreBatch &batch)
{
    for (const StoreOp &op : batch.ops) {
        // Done after the commit, because the secure wipe opens a transaction of its own and ends
        // with a checkpoint.
        if (auto w = std::get_if<WipeChatOp>(&op); w && w->secure)
            _guard([&] {
                if (_evictor)
                    _evictor->secureWipeChat(w->chat);
            });
        if (_ended)
            return;
    }
    _startEvict();
}

// ---- eviction ----

void StoreHost::_evictForSpace()
{
    if (!_evictor)
        return;
    // The evictor aims at 90 % of the limit it is given, so 8/9 of the used size leads to 80 %:
    // 900 used gives a limit of 800 and a target of 720. It runs to its end within this call, and
    // the freed pages stay in the file for the retried batch to use.
    const qint64 limit = _evictor->usedBytes() * 8 / 9;
    if (_init.faults)
        _init.faults->evicting(limit, true);
    StoreEvictor::Run run = _evictor->evict(limit);
    while (auto step = run.next()) {
        if (!step->emptied.isEmpty())
            _out.toUi({QStringLiteral("evicted"), 0, step->emptied});
    }
}

void StoreHost::_startEvict()
{
    // One eviction runs at a time, and without a limit none is started.
    if (_stopped || _run || !_limit || !_evictor)
        return;
    bool over = false;
    _guard([&] { over = *_limit < _evictor->usedBytes(); });
    // The guarded measurement may have failed, which leaves over false, so nothing starts on a
    // store that was just rebuilt.
    if (!over || !_evictor)
        return;
    if (_init.faults)
        _init.faults->evicting(*_limit, false);
    _run = std::make_unique<Run>(Run{_evictor->evict(*_limit)});
    _lastStep.reset();
    ++_generation;
    // Each step is a message of its own, so reads and batches that arrive meanwhile are handled
    // between steps.
    _out.toSelf({QStringLiteral("evict"), 0, _generation});
}

// Performs one step and queues the next. When the run is over, free pages are returned to the file
// system, but only if something was deleted.
void StoreHost::_evictStep()
{
    if (!_run)
        return;
    try {
        if (auto step = _run->run.next()) {
            _lastStep = step;
            _out.toUi({QStringLiteral("cleaning"), 0, StoreCleaning{step->deleted, step->estimate}});
            if (!step->emptied.isEmpty())
                _out.toUi({QStringLiteral("evicted"), 0, step->emptied});
            _out.toSelf({QStringLiteral("evict"), 0, _generation});
            return;
        }
        _run.reset();
        if (_lastStep)
            _guard([&] { _evictor->shrink(); });
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store evict"), typeName(e));
        // Reset before the rebuild, so that _rebuild() sees no run and the closing "cleaning"
        // message is sent once, at the end of this method.
        _run.reset();
        if (damaged(e))
            _rebuild();
    }
    if (_ended)
        return;
    _lastStep.reset();
    _out.toUi({QStringLiteral("cleaning"), 0, {}});
}

// Stops between two steps. What was deleted so far is committed and stays deleted, so the space is
// still given back, and the raised generation disarms the step already queued.
void StoreHost::_cancelEvict()
{
    if (!_run)
        return;
    _run.reset();
    ++_generation;
    if (_lastStep && _evictor)
        _guard([&] { _evictor->shrink(); });
    _lastStep.reset();
    if (!_ended)
        _out.toUi({QStringLiteral("cleaning"), 0, {}});
}

// ---- other requests ----

void StoreHost::_clear()
{
    if (!_evictor)
        return;
    _cancelEvict();
    // The old worker still points to the connection that recreate() closed, so worker and evictor
    // are both made anew on the returned one.
    _use(_evictor->recreate());
}

StorePayload StoreHost::_stats()
{
    if (!_evictor)
        return {};
    const StoreStats measured = _evictor->stats();
    StoreStats s;
    s.bytes = measured.bytes;
    s.chats = measured.chats;
    s.running = _run != nullptr;
    // The sizes come from the evictor, the progress from the host's last step; before the first
    // step the two progress figures keep their defaults.
    if (_lastStep) {
        s.deleted = _lastStep->deleted;
        s.estimate = _lastStep->estimate;
    }
    return s;
}

// An empty payload stands for a stopped store, a store that did not open, and a window the worker
// could not give; the caller cannot tell them apart.
StorePayload StoreHost::_read(const StoreRead &r)
{
    if (_stopped || !_worker)
        return {};
    if (_init.faults)
        _init.faults->read(r);
    std::optional<StoreWindow> w;
    switch (r.kind) {
    case ReadKind::newest:
        w = _worker->readNewest(r.chat, r.home, r.limit);
        break;
    case ReadKind::before:
        w = _worker->readBefore(r.chat, r.home, r.anchor, r.limit);
        break;
    case ReadKind::around:
        w = _worker->readAround(r.chat, r.home, r.anchor, r.limit);
        break;
    case ReadKind::after:
        w = _worker->readAfter(r.chat, r.home, r.anchor, r.limit);
        break;
    }
    if (!w)
        return {};
    return *w;
}

} // namespace doz::store
