/*
 * Sends recorded voice clips in order within each chat while different chats run side by side. A
 * clip becomes an entry that is listed, staged, stored and then uploaded by its chat's run. It
 * leaves when the upload answers, a look-up finds it, an echo matches it or the user discards it.
 * Temporary failures stop the chat's run and share one backoff timer, while refusals wait for the
 * user and are passed over. Coroutines hold the shared Core, so they can outlive the queue; after
 * an await or a fired signal, list, account and closed state may have changed and are checked
 * again.
 */
#include "voice/voice_queue.h"

#include "api/api_exception.h"
#include "api/api_race.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "voice/clip_files.h"
#include "voice/voice_recorder.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

namespace doz {

VoiceQueueHooks::~VoiceQueueHooks() = default;

// Finishes at once, so with hooks that do not override it the upload's time limit starts right
// after the send begins.
QCoro::Task<> VoiceQueueHooks::turn(std::shared_ptr<OutboxEntry>)
{
    co_return;
}

using Entry = std::shared_ptr<OutboxEntry>;

// Held by shared pointer because runs, attempts and deletions can still be suspended when the
// VoiceQueue is destroyed. The hooks and the store are plain pointers and are not owned here.
struct VoiceQueue::Core : std::enable_shared_from_this<VoiceQueue::Core> {
    VoiceQueueHooks *hooks;
    VoiceOutboxStore *store;
    VoiceQueueSettings settings;

    // Without an account kick starts nothing and a run stops before its next entry.
    std::optional<qint64> account;
    // Kept by rising seq: add appends a higher one, while undo and restore sort after appending. A
    // run takes the first fitting entry, so this order is the sending order.
    QList<Entry> entries;
    // Chats with a run in progress; it keeps a second kick from sending the same chat twice in
    // parallel.
    QSet<qint64> runningChats;
    struct Binned {
        Entry entry;
        std::unique_ptr<Timer> timer;
    };
    // Discarded entries whose undo window is still open. They are out of the list, but their
    // stored row and clip are kept until the timer fires or the queue closes.
    std::map<QString, Binned> binned;
    // The cut signal of each attempt in progress, keyed by the entry's address; firing it asks the
    // upload to stop.
    std::map<const OutboxEntry *, AbortSignal> waiters;
    Timer backoffTimer;
    int backoffStep = 0;
    bool closed = false;

    bool holds(const Entry &entry) const { return entries.contains(entry); }
    bool gone(const Entry &entry) const { return closed || entry->finished || !holds(entry); }

    void sortEntries()
    {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry &a, const Entry &b) { return a->seq < b->seq; });
    }

    // The signal leaves the map before it fires, because firing can resume the attempt on the
    // spot, and that attempt changes the same map as it unwinds.
    void fireWaiter(const OutboxEntry *entry)
    {
        const auto it = waiters.find(entry);
        if (it == waiters.end())
            return;
        AbortSignal cut = it->second;
        waiters.erase(it);
        cut.fire();
    }

    void kick(bool again);
    QCoro::Task<> runChat(qint64 chat);
    QCoro::Task<bool> attempt(Entry entry);
    void failed(const Entry &entry, std::exception_ptr error, bool &goOn);
    void scheduleBackoff();
    void end(const Entry &entry, const std::optional<ChatMessage> &message);
    void lateDelivery(const Entry &entry, const ChatMessage &message);
    void letGo(const Entry &entry);
    void saveLater(const Entry &entry, const char *label);
};

namespace {

// Takes a copy of the entry, so later changes to the shared one do not matter, and holds the core
// so that deleteClip stays alive. The two steps fail separately: a row that cannot be removed does
// not keep the clip from being deleted.
QCoro::Task<> letEntryGo(std::shared_ptr<VoiceQueue::Core> core, OutboxEntry entry)
{
    try {
        co_await core->store->remove(entry);
    } catch (...) {
    }
    try {
        if (!entry.path.isEmpty())
            co_await core->settings.deleteClip(entry.path);
    } catch (...) {
    }
}

// A failed save is dropped: the entry in memory is still sent, but the store may lack its latest
// change.
QCoro::Task<> saveEntryQuietly(VoiceOutboxStore *store, OutboxEntry entry)
{
    try {
        co_await store->put(std::move(entry));
    } catch (...) {
    }
}

// One upload racing its time limit. When the limit wins, the upload runs on and a message it still
// brings ends the entry then; a late failure is dropped.
struct UploadRace {
    // Opened by the upload's end or by the time limit, whichever is first; settled tells the
    // attempt which it was.
    Gate gate;
    std::optional<ChatMessage> message;
    std::exception_ptr error;
    bool settled = false;
    // Set by the attempt once the limit has won. From then on nobody waits at the gate, and
    // feedUpload reports a message through lateDelivery instead.
    bool givenUp = false;
    Timer limit;
};

// The time limit runs from the entry's turn among its chat's sends, not while it waits for it.
QCoro::Task<> limitFromTurn(QCoro::Task<> turn, std::shared_ptr<UploadRace> race, qint64 limitMs)
{
    co_await std::move(turn);
    // The upload may have ended while the turn was awaited; a timer started now would have nothing
    // to limit.
    if (race->settled || race->gate.isOpen())
        co_return;
    // The race owns this timer, so a strong pointer in the callback would make the two keep each
    // other alive.
    race->limit.start(limitMs, [weak = std::weak_ptr<UploadRace>(race)] {
        if (const std::shared_ptr<UploadRace> timed = weak.lock())
            timed->gate.open();
    });
}

// The weak core lets an upload that outlasts its attempt run on without keeping a closed queue
// alive.
QCoro::Task<> feedUpload(std::weak_ptr<VoiceQueue::Core> weak, Entry entry, QCoro::Task<ChatMessage> task,
                         std::shared_ptr<UploadRace> race)
{
    try {
        ChatMessage message = co_await std::move(task);
        race->message.emplace(std::move(message));
    } catch (...) {
        race->error = std::current_exception();
    }
    // Set after the result and before the gate opens, since opening may resume the attempt at once
    // and it reads both.
    race->settled = true;
    if (!race->givenUp) {
        race->gate.open();
        co_return;
    }
    const std::shared_ptr<VoiceQueue::Core> core = weak.lock();
    if (core && !core->closed && race->message)
        core->lateDelivery(entry, *race->message);
}

// True when trying again unasked may help. For an ApiException that means status 0, 500 and above,
// or one of the listed codes: 503 and 429 are retried, 404 and 413 wait for the user. Any other
// exception counts as temporary.
bool retryableVoiceFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &api) {
        const int status = api.status;
        static const QSet<int> temporary{401, 408, 421, 425, 429};
        return status == 0 || status >= 500 || temporary.contains(status);
    } catch (...) {
        return true;
    }
}

} // namespace

void VoiceQueue::Core::kick(bool again)
{
    if (closed || !account)
        return;
    // Puts temporary failures back in line. Entries that need the user stay failed until retry
    // names them.
    if (again) {
        for (const Entry &entry : std::as_const(entries)) {
            if (entry->state == OutboxState::failed && !entry->needsUser)
                entry->state = OutboxState::waiting;
        }
    }
    // The chats are gathered first because runChat starts running inside the call and may change
    // the entries before it returns.
    QList<qint64> chats;
    for (const Entry &entry : std::as_const(entries)) {
        if (!chats.contains(entry->chat))
            chats.append(entry->chat);
    }
    for (const qint64 chat : chats)
        detach(runChat(chat), "voice send run");
}

QCoro::Task<> VoiceQueue::Core::runChat(qint64 chat)
{
    // The kick is not lost: the active run looks through the entries again after each attempt that
    // lets it go on.
    if (runningChats.contains(chat))
        co_return;
    runningChats.insert(chat);
    // Declared before leave, so it is destroyed after it and the core still exists when the chat
    // is taken out of runningChats.
    const std::shared_ptr<Core> self = shared_from_this();
    struct Leave {
        Core *core;
        qint64 chat;
        ~Leave() { core->runningChats.remove(chat); }
    } leave{this, chat};
    while (!closed && account) {
        Entry next;
        for (const Entry &entry : std::as_const(entries)) {
            // Entries refused for good are skipped so they do not block the chat. A temporary
            // failure is still picked here and ends the run below, which keeps later clips from
            // overtaking it.
            if (entry->chat == chat && !(entry->state == OutboxState::failed && entry->needsUser)) {
                next = entry;
                break;
            }
        }
        if (!next || next->state != OutboxState::waiting)
            break;
        const bool goOn = co_await attempt(next);
        if (!goOn)
            break;
    }
}

// One try at one entry. The answer tells the run whether to take the chat's next entry: true after
// a delivery or a refusal, false after a temporary failure or once the queue is closed.
QCoro::Task<bool> VoiceQueue::Core::attempt(Entry entry)
{
    const std::shared_ptr<Core> self = shared_from_this();
    entry->state = OutboxState::sending;
    entry->failureText.clear();
    entry->failureCode.clear();
    hooks->changed();

    const AbortSignal cut = AbortSignal::create();
    waiters[entry.get()] = cut;
    struct DropWaiter {
        Core *core;
        const OutboxEntry *entry;
        AbortSignal cut;
        ~DropWaiter()
        {
            const auto it = core->waiters.find(entry);
            // Compares the signal too, so an attempt does not remove one that another attempt has
            // since stored for the same entry.
            if (it != core->waiters.end() && it->second == cut)
                core->waiters.erase(it);
        }
    } dropWaiter{this, entry.get(), cut};

    std::exception_ptr error;
    try {
        Clock &clock = Clock::current();
        // The time of the first try is stored before uploading, so after a restart the entry is
        // still known as one that may have arrived.
        if (!entry->firstTry) {
            entry->firstTry = clock.now();
            // Once lookupAfterMs has passed since the first try, not the last one, the host is
            // asked whether the clip already arrived, to avoid sending it twice. A look-up that
            // fails or times out goes to the catch below, and nothing is uploaded in this attempt.
            saveLater(entry, "voice first try save");
        } else if (clock.nowMs() - entry->firstTry->toMSecsSinceEpoch() >= settings.lookupAfterMs) {
            const std::optional<ChatMessage> found = co_await endpoint::withDeadline(
                hooks->findSent(entry), settings.lookupLimitMs, [] { return VoiceTimedOut("voice look-up"); });
            // An echo, a sign-out or an erase may have taken the entry during the look-up; the run
            // then goes on unless the queue closed.
            if (gone(entry))
                co_return !closed;
            if (found) {
                backoffStep = 0;
                end(entry, found);
                co_return true;
            }
        }
        const qint64 limit = hooks->attemptLimit(*entry);
        auto race = std::make_shared<UploadRace>();
        detach(feedUpload(weak_from_this(), entry, hooks->send(entry, cut), race), "voice upload");
        // Tasks start running when called, so the upload may have ended already; then neither
        // limit nor wait is needed.
        if (!race->settled) {
            detach(limitFromTurn(hooks->turn(entry), race, limit), "voice upload limit");
            auto waiter = race->gate.wait();
            co_await waiter;
        }
        race->limit.cancel();
        if (closed)
            co_return false;
        if (!race->settled) {
            // Must come before the cut: firing it can end the upload right here, and feedUpload
            // then has to see that the attempt gave up.
            race->givenUp = true;
            fireWaiter(entry.get());
            throw VoiceTimedOut("voice upload");
        }
        if (race->error)
            std::rethrow_exception(race->error);
        backoffStep = 0;
        end(entry, race->message);
        co_return true;
    } catch (...) {
        error = std::current_exception();
    }
    if (closed)
        co_return false;
    bool goOn = true;
    failed(entry, error, goOn);
    co_return goOn;
}

void VoiceQueue::Core::failed(const Entry &entry, std::exception_ptr error, bool &goOn)
{
    goOn = true;
    // The entry was ended or removed while its upload ran, so the error no longer matters and the
    // run goes on.
    if (entry->finished || !holds(entry))
        return;
    const ApiException *api = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &caught) {
        api = &caught;
        // The server says the message was deleted, so sending again is pointless: the entry ends
        // as done, with no message.
        if (caught.status == 410 && caught.code == QLatin1String("message_deleted")) {
            backoffStep = 0;
            end(entry, std::nullopt);
            return;
        }
        entry->failureCode = caught.code;
    } catch (...) {
        entry->failureCode.clear();
    }
    const bool retryable = retryableVoiceFailure(error);
    entry->state = OutboxState::failed;
    entry->needsUser = !retryable;
    // The server's words are kept for refusals; a temporary failure leaves the text empty and
    // voiceOutboxProblem shows its general line.
    entry->failureText = !retryable && api ? api->message : QString();
    // The reply target is dropped and the change stored, so a later try goes out as a plain
    // message instead of meeting the same refusal.
    if (entry->failureCode == QLatin1String("reply_not_found")) {
        entry->replyTo.reset();
        saveLater(entry, "voice reply drop save");
    }
    hooks->changed();
    if (retryable) {
        scheduleBackoff();
        goOn = false;
    }
}

// One timer serves all chats, so several failures during one wait raise the step once. With waits
// of 1000, 5000 and 30000 ms, steps 0, 1 and 2 use them in turn and step 3 and later stay at
// 30000. An empty list means no automatic retry.
void VoiceQueue::Core::scheduleBackoff()
{
    if (closed || backoffTimer.isActive() || settings.backoffMs.isEmpty())
        return;
    const qint64 delay = settings.backoffMs.at(std::min<qsizetype>(backoffStep, settings.backoffMs.size() - 1));
    ++backoffStep;
    backoffTimer.start(delay, [this] { kick(true); });
}

// May run twice for one entry: an echo can end it without a message, and its upload may still
// answer. The second call skips the clean-up and the list change, but passes the message to
// delivered if the entry's account is still signed in.
void VoiceQueue::Core::end(const Entry &entry, const std::optional<ChatMessage> &message)
{
    const bool wasFinished = entry->finished;
    entry->finished = true;
    // Out of the list before the cut: a stopped upload resumes its send run right here, and the run
    // must find the chat's next entry.
    const bool wasHeld = entries.removeOne(entry);
    fireWaiter(entry.get());
    if (!wasFinished)
        letGo(entry);
    if (wasHeld || (message && account && entry->account == *account))
        hooks->delivered(*entry, message);
    if (wasHeld)
        hooks->changed();
}

void VoiceQueue::Core::lateDelivery(const Entry &entry, const ChatMessage &message)
{
    if (entry->finished)
        return;
    // The user may have discarded the entry after its upload timed out. The message exists now, so
    // undo must not bring the entry back to be sent again.
    binned.erase(entry->clientId);
    end(entry, message);
}

void VoiceQueue::Core::letGo(const Entry &entry)
{
    detach(letEntryGo(shared_from_this(), *entry), "voice let go");
}

void VoiceQueue::Core::saveLater(const Entry &entry, const char *label)
{
    detach(saveEntryQuietly(store, *entry), label);
}

VoiceQueue::VoiceQueue(VoiceQueueHooks *hooks, VoiceOutboxStore *store, VoiceQueueSettings settings)
    : _core(std::make_shared<Core>())
{
    _core->hooks = hooks;
    _core->store = store;
    if (!settings.deleteClip)
        settings.deleteClip = [](QString path) { return deleteVoiceClip(std::move(path)); };
    _core->settings = std::move(settings);
}

VoiceQueue::~VoiceQueue()
{
    close();
}

QCoro::Task<VoiceQueue::EntryRef> VoiceQueue::add(qint64 account, qint64 chat, RecordedClip clip,
                                                  VoiceAddOptions options)
{
    const std::shared_ptr<Core> core = _core;
    // Adopts the clip's account if none is set, as kick would otherwise do nothing.
    if (!core->account)
        core->account = account;
    Clock &clock = Clock::current();
    qint64 last = 0;
    for (const Entry &entry : std::as_const(core->entries))
        last = std::max(last, entry->seq);
    auto entry = std::make_shared<OutboxEntry>();
    entry->clientId = newVoiceClientId();
    entry->account = account;
    entry->chat = chat;
    // Higher than every listed seq even within one millisecond or after the clock is set back: at
    // 5 ms with a last seq of 5000, max(5000, 5001) gives 5001.
    entry->seq = std::max(clock.nowMs() * 1000, last + 1);
    entry->durationMs = clip.durationMs;
    entry->waveform = clip.waveform;
    entry->mime = clip.mime;
    entry->ext = clip.ext;
    entry->at = clock.now();
    entry->path = clip.path;
    entry->voiceMode = options.voiceMode;
    entry->replyTo = options.replyTo;
    entry->person = options.person;
    core->entries.append(entry);
    // Listed and staged before the save, so the clip shows at once, however slow the store is.
    core->hooks->stage(*entry, options.retryMode);
    try {
        const OutboxEntry saved = co_await core->store->put(*entry);
        // Another kick may have sent and ended the entry during the save; its path is then left as
        // it was.
        if (!entry->finished) {
            entry->path = saved.path;
            entry->sizeBytes = saved.sizeBytes;
        }
    } catch (...) {
        // Still sent, from the recording's own path.
    }
    core->kick(false);
    co_return entry;
}

void VoiceQueue::kick(bool again)
{
    _core->kick(again);
}

// Ends the first entry that the user's own incoming voice message matches and tells whether there
// was one. Chat and length must match, and the waveform too if the entry has one, even when the
// client id is named.
bool VoiceQueue::echoed(const ChatMessage &message)
{
    if (message.fromBot || !message.file || !message.file->isVoice())
        return false;
    const qint64 duration = message.file->voice ? message.file->voice->durationMs : 0;
    const QList<int> waveform = message.file->voice ? message.file->voice->waveform : QList<int>{};
    // An echo naming its client id belongs to that entry only: another own message of the same
    // length (sent from another device) must not end an entry it is not.
    const bool named = message.clientId && !message.clientId->isEmpty();
    for (const Entry &entry : std::as_const(_core->entries)) {
        if (named && entry->clientId != *message.clientId)
            continue;
        if (entry->chat != message.botId)
            continue;
        // An entry that was never tried cannot have arrived, and one the server refused did not.
        const bool mayHaveArrived = entry->state == OutboxState::sending
                                    || (entry->state == OutboxState::failed && !entry->needsUser && entry->firstTry)
                                    || (entry->state == OutboxState::waiting && entry->firstTry);
        if (!mayHaveArrived || entry->durationMs != duration)
            continue;
        if (!entry->waveform.isEmpty() && entry->waveform != waveform)
            continue;
        // A copy, because end removes the entry from the list that the loop's reference points
        // into. Returning right after keeps the changed list from being walked further.
        const Entry hit = entry;
        _core->end(hit, std::nullopt);
        return true;
    }
    return false;
}

void VoiceQueue::discard(const QString &clientId, qint64 undoWindowMs)
{
    Core &core = *_core;
    const auto it = std::find_if(core.entries.cbegin(), core.entries.cend(),
                                 [&](const Entry &entry) { return entry->clientId == clientId; });
    // An entry being sent cannot be discarded, as its message may already be on the way.
    if (it == core.entries.cend() || (*it)->state == OutboxState::sending)
        return;
    const Entry entry = *it;
    core.entries.removeOne(entry);
    core.hooks->unstage(*entry);
    if (undoWindowMs <= 0) {
        core.letGo(entry);
    } else {
        auto timer = std::make_unique<Timer>();
        Core *raw = &core;
        // The raw pointer is enough because the timer lives in the core's own bin and close
        // cancels it.
        timer->start(undoWindowMs, [raw, clientId] {
            const auto found = raw->binned.find(clientId);
            if (found == raw->binned.end())
                return;
            // The spent timer may go inside its own callback: the clock runs a copy of it.
            const Entry gone = found->second.entry;
            raw->binned.erase(found);
            raw->letGo(gone);
        });
        core.binned[clientId] = Core::Binned{entry, std::move(timer)};
    }
    core.hooks->changed();
}

// Changes the state alone: the upload is not cut and no backoff starts. Discard and retry, which
// refuse a sending entry, now accept this one, and an upload that still succeeds ends it as usual.
void VoiceQueue::failSending(const QString &clientId)
{
    for (const Entry &entry : std::as_const(_core->entries)) {
        if (entry->clientId == clientId && entry->state == OutboxState::sending) {
            entry->state = OutboxState::failed;
            return;
        }
    }
}

void VoiceQueue::undo(const QString &clientId)
{
    Core &core = *_core;
    const auto it = core.binned.find(clientId);
    if (it == core.binned.end())
        return;
    const Entry entry = it->second.entry;
    core.binned.erase(it);
    // Another account, or none, is signed in. The entry leaves the bin without being let go, so
    // its stored row stays for a later restore of its own account.
    if (!core.account || entry->account != *core.account)
        return;
    entry->state = OutboxState::waiting;
    entry->needsUser = false;
    entry->failureText.clear();
    core.entries.append(entry);
    // The entry kept its seq, so sorting returns it to its old place ahead of clips recorded
    // later.
    core.sortEntries();
    core.hooks->stage(*entry, false);
    core.kick(false);
}

void VoiceQueue::retry(const QString &clientId)
{
    Core &core = *_core;
    for (const Entry &entry : std::as_const(core.entries)) {
        if (entry->clientId != clientId)
            continue;
        if (entry->state == OutboxState::sending)
            return;
        entry->state = OutboxState::waiting;
        entry->needsUser = false;
        core.hooks->changed();
        // Other temporary failures are revived too, since an earlier one in the same chat would
        // otherwise hold this entry back.
        core.kick(true);
        return;
    }
}

// Lets go of the chat's entries at once, with no undo. One being sent stays and ends through its
// own attempt.
void VoiceQueue::dropChat(qint64 chat)
{
    Core &core = *_core;
    QList<Entry> dropped;
    for (const Entry &entry : std::as_const(core.entries)) {
        if (entry->chat == chat && entry->state != OutboxState::sending)
            dropped.append(entry);
    }
    for (const Entry &entry : std::as_const(dropped)) {
        core.entries.removeOne(entry);
        core.hooks->unstage(*entry);
        core.letGo(entry);
    }
    if (!dropped.isEmpty())
        core.hooks->changed();
}

// Stored rows and clips are kept, so restore can load them at the next sign-in. Account and list
// are cleared before the cuts, so a resumed attempt finds its entry gone and its run stops. An
// upload that still succeeds cleans up its entry but is not reported to the host.
void VoiceQueue::signedOut()
{
    Core &core = *_core;
    core.account.reset();
    core.entries.clear();
    core.backoffTimer.cancel();
    core.backoffStep = 0;
    auto waiters = std::exchange(core.waiters, {});
    for (auto &[entry, cut] : waiters)
        cut.fire();
}

// Gathers the account's entries from the list, the bin and then the store, which may hold rows not
// loaded in memory, and lets each go in turn. If the store cannot be read, those found in memory
// are still erased.
QCoro::Task<> VoiceQueue::eraseAccount(qint64 account)
{
    const std::shared_ptr<Core> core = _core;
    QList<Entry> collected;
    QSet<QString> ids;
    for (const Entry &entry : std::as_const(core->entries)) {
        if (entry->account == account)
            collected.append(entry);
    }
    for (const Entry &entry : std::as_const(collected)) {
        core->entries.removeOne(entry);
        // Set before the cut, so the resumed attempt does not mark the entry as failed and a late
        // message for it is ignored.
        entry->finished = true;
        core->fireWaiter(entry.get());
        ids.insert(entry->clientId);
    }
    for (auto it = core->binned.begin(); it != core->binned.end();) {
        if (it->second.entry->account == account) {
            collected.append(it->second.entry);
            ids.insert(it->first);
            it = core->binned.erase(it);
        } else {
            ++it;
        }
    }
    if (core->account == account) {
        core->account.reset();
        core->backoffTimer.cancel();
        core->backoffStep = 0;
    }
    QList<OutboxEntry> stored;
    try {
        stored = co_await core->store->load();
    } catch (...) {
    }
    for (const OutboxEntry &entry : std::as_const(stored)) {
        if (entry.account == account && !ids.contains(entry.clientId)) {
            collected.append(std::make_shared<OutboxEntry>(entry));
            ids.insert(entry.clientId);
        }
    }
    for (const Entry &entry : std::as_const(collected))
        co_await letEntryGo(core, *entry);
    if (!core->closed)
        core->hooks->changed();
}

QCoro::Task<> VoiceQueue::restore(qint64 account)
{
    const std::shared_ptr<Core> core = _core;
    core->account = account;
    QList<OutboxEntry> stored;
    try {
        stored = co_await core->store->load();
    } catch (...) {
    }
    // A sign-out, an account change or a close during the load makes these rows the wrong ones to
    // show.
    if (core->closed || core->account != account)
        co_return;
    for (const OutboxEntry &loaded : std::as_const(stored)) {
        // A discarded entry keeps its row until its undo window ends; loading it here would undo
        // the discard unasked.
        if (loaded.account != account || core->binned.count(loaded.clientId))
            continue;
        const bool known = std::any_of(core->entries.cbegin(), core->entries.cend(),
                                       [&](const Entry &entry) { return entry->clientId == loaded.clientId; });
        if (!known)
            core->entries.append(std::make_shared<OutboxEntry>(loaded));
    }
    core->sortEntries();
    const QList<Entry> staged = core->entries;
    // Goes through the whole list, so an entry added while the load ran is staged a second time.
    for (const Entry &entry : staged)
        core->hooks->stage(*entry, false);
    core->kick(false);
}

void VoiceQueue::close()
{
    Core &core = *_core;
    if (core.closed)
        return;
    // Set before the cuts, so resumed attempts return without touching the hooks. Listed entries
    // keep their stored rows, while those in the bin are let go now because their undo window ends
    // with the queue.
    core.closed = true;
    core.backoffTimer.cancel();
    auto binned = std::exchange(core.binned, {});
    for (auto &[id, record] : binned) {
        record.timer->cancel();
        core.letGo(record.entry);
    }
    auto waiters = std::exchange(core.waiters, {});
    for (auto &[entry, cut] : waiters)
        cut.fire();
}

// Looks in the list alone, so a discarded entry is not found even while it can be undone.
VoiceQueue::EntryRef VoiceQueue::byClientId(const QString &clientId) const
{
    for (const Entry &entry : std::as_const(_core->entries)) {
        if (entry->clientId == clientId)
            return entry;
    }
    return {};
}

QList<VoiceQueue::EntryRef> VoiceQueue::entries() const
{
    QList<EntryRef> out;
    out.reserve(_core->entries.size());
    for (const Entry &entry : std::as_const(_core->entries))
        out.append(entry);
    return out;
}

std::optional<qint64> VoiceQueue::account() const
{
    return _core->account;
}

bool VoiceQueue::running(qint64 chat) const
{
    return _core->runningChats.contains(chat);
}

bool VoiceQueue::binned(const QString &clientId) const
{
    return _core->binned.count(clientId) > 0;
}

bool VoiceQueue::backoffPending() const
{
    return _core->backoffTimer.isActive();
}

// How long an upload may take, in ms: the time to move it at 2000 bytes a second or the clip's own
// length, whichever is longer, plus a minute. An unknown size is taken as 8 bytes per ms: a 10,000
// ms clip counts as 80,000 bytes, so 40,000 ms, and gets 100,000 ms in all.
qint64 VoiceQueue::uploadPatience(const OutboxEntry &entry)
{
    const qint64 size = entry.sizeBytes > 0 ? entry.sizeBytes : qint64(entry.durationMs) * 8;
    const qint64 transfer = size * 1000 / 2000;
    return std::max<qint64>(transfer, entry.durationMs) + 60'000;
}

QString voiceOutboxProblem(const OutboxEntry &entry)
{
    if (entry.needsUser && !entry.failureText.isEmpty())
        return entry.failureText;
    return doz::tr("Chưa gửi được");
}

} // namespace doz
