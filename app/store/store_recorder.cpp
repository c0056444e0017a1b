/*
 * Records changes to stored chats as numbered ops, which take() hands over as one batch together
 * with the marks that may be saved with them. One counter, _seq, orders both ops and reads: a read
 * remembers the number ask() gave it and must be given back through settle(). Wipes, drops and
 * home changes leave fences, and mayWrite() compares these with a read's number to tell whether
 * its result is out of date. Clamps are milder and only stop an older page from counting as the
 * live head. An inert recorder records nothing, though ask() still returns numbers.
 */
#include "store/store_recorder.h"

#include "store/device_store_worker.h"

namespace doz::store {

StoreRecorderHost::~StoreRecorderHost() = default;

StoreRecorder::StoreRecorder(std::unique_ptr<StoreRecorderHost> host) : _host(std::move(host)) {}

StoreRecorder::StoreRecorder(Inert) : _inert(true) {}

StoreRecorder::~StoreRecorder() = default;

// ---- queries ----

const QString *StoreRecorder::_homeOf(qint64 chat) const
{
    const auto it = _homes.find(chat);
    return it == _homes.end() ? nullptr : &it->second.url;
}

// Returns a copy, because the pointer from _homeOf aims into the map and lasts only as long as the
// entry.
std::optional<QString> StoreRecorder::storeHome(qint64 chat) const
{
    const QString *home = _homeOf(chat);
    return home ? std::optional<QString>(*home) : std::nullopt;
}

bool StoreRecorder::headLive(qint64 chat) const
{
    return _live.contains(chat);
}

// None can mean that no fence was recorded for the home, or that dropHome was given no mark.
std::optional<StoreMark> StoreRecorder::fencedMark(const QString &home) const
{
    const auto it = _fencedMarks.find(home);
    return it == _fencedMarks.end() ? std::nullopt : it->second;
}

// A fence blocks only reads asked before it: a read asked at 7 is refused by a fence at 8 and
// allowed by one at 7. The home fence is looked up through the chat's current home, so it does not
// apply to a chat with no recorded home.
bool StoreRecorder::mayWrite(qint64 chat, qint64 asked) const
{
    if (const auto it = _chatFences.find(chat); it != _chatFences.end() && it->second > asked)
        return false;
    if (const QString *home = _homeOf(chat)) {
        if (const auto it = _homeFences.find(*home); it != _homeFences.end() && it->second > asked)
            return false;
    }
    return _globalFence <= asked;
}

// Kept apart from mayWrite because a clamped chat may still take the page; page() uses this to
// deny it live status.
bool StoreRecorder::clampedSince(qint64 chat, qint64 asked) const
{
    const auto it = _clamps.find(chat);
    return it != _clamps.end() && it->second > asked;
}

void StoreRecorder::setLoading(bool loading)
{
    if (!_inert)
        _loading = loading;
}

std::optional<qint64> StoreRecorder::lowWater() const
{
    if (_asks.empty())
        return std::nullopt;
    return _asks.begin()->first;
}

// ---- reads ----

qint64 StoreRecorder::ask()
{
    // The counter does not advance here, so reads asked between two ops share a number and are
    // counted. Two asks at 7 hold the low water at 7 until both are settled.
    if (_inert)
        return _seq++;
    ++_asks[_seq];
    return _seq;
}

void StoreRecorder::settle(qint64 asked)
{
    if (_inert)
        return;
    // A number that is not outstanding is ignored, for instance one settled after reset() emptied
    // the table.
    if (const auto it = _asks.find(asked); it != _asks.end()) {
        if (it->second <= 1)
            _asks.erase(it);
        else
            --it->second;
    }
    _pruneFences();
}

// Fences and clamps below the low water can stop no outstanding read (each began at the low
// water or later) and no later one (a later ask gives the counter or more).
void StoreRecorder::_pruneFences()
{
    const qint64 low = _asks.empty() ? _seq : _asks.begin()->first;
    std::erase_if(_chatFences, [low](const auto &e) { return e.second < low; });
    std::erase_if(_homeFences, [low](const auto &e) { return e.second < low; });
    std::erase_if(_clamps, [low](const auto &e) { return e.second < low; });
    if (_globalFence < low)
        _globalFence = 0;
}

// ---- recording ----

void StoreRecorder::_queue(StoreOp op)
{
    // The op is in the list before the host is told, so a take() made from queued() would include
    // it.
    _ops.push_back(std::move(op));
    _pruneFences();
    if (_host)
        _host->queued();
}

void StoreRecorder::_setHome(qint64 chat, const QString &home)
{
    auto [it, inserted] = _homes.try_emplace(chat);
    it->second.url = home;
    // A chat that is already known keeps its place in _homeOrder when its home changes; only a new
    // entry gets the next order number.
    if (inserted) {
        it->second.order = ++_orders;
        _homeOrder[it->second.order] = chat;
    }
}

void StoreRecorder::_forgetHome(qint64 chat)
{
    const auto it = _homes.find(chat);
    if (it == _homes.end())
        return;
    // Both maps must change together, or unblockAllGroups would still wipe a forgotten chat.
    _homeOrder.erase(it->second.order);
    _homes.erase(it);
}

// The store learns of a chat from its first recorded change. A change under another home than the
// stored one cannot be written; the worker is only told which message it touched.
bool StoreRecorder::_source(qint64 chat, const QString &home, qint64 id, TouchKind kind, qint64 sortDate)
{
    const QString *stored = _homeOf(chat);
    if (!stored) {
        _setHome(chat, home);
        _queue(ChatRowOp{++_seq, chat, home, std::nullopt, sortDate});
        return true;
    }
    if (*stored == home)
        return true;
    _queue(TouchOp{++_seq, chat, id, home, kind});
    return false;
}

void StoreRecorder::put(qint64 chat, const QString &home, const QJsonObject &message, qint64 sortDate)
{
    if (_inert)
        return;
    // The id matters only if _source has to queue a TouchOp; a message without an integer id
    // counts as 0 there.
    const qint64 id = jsonInteger(message.value(QLatin1String("id"))).value_or(0);
    if (_source(chat, home, id, TouchKind::blind, sortDate))
        _queue(PutOp{++_seq, chat, home, message});
}

void StoreRecorder::deleteMessage(qint64 chat, const QString &home, qint64 id)
{
    if (_inert)
        return;
    if (_source(chat, home, id, TouchKind::gone))
        _queue(DeleteOp{++_seq, chat, id, home});
}

void StoreRecorder::reaction(qint64 chat, const QString &home, qint64 id, std::optional<QString> reaction)
{
    if (_inert)
        return;
    if (_source(chat, home, id, TouchKind::blind))
        _queue(ReactionOp{++_seq, chat, id, home, std::move(reaction)});
}

void StoreRecorder::voiceListened(qint64 chat, const QString &home, qint64 id)
{
    if (_inert)
        return;
    if (_source(chat, home, id, TouchKind::blind))
        _queue(VoiceListenedOp{++_seq, chat, id, home});
}

void StoreRecorder::filesGone(const QList<QString> &files)
{
    if (_inert || files.isEmpty())
        return;
    _queue(FilesGoneOp{++_seq, files});
}

void StoreRecorder::block(const QList<qint64> &people)
{
    if (_inert || people.isEmpty())
        return;
    _queue(BlockOp{++_seq, people});
}

void StoreRecorder::unblockAllGroups()
{
    if (_inert)
        return;
    // Chats with negative ids are collected first, so the loop that queues ops, and thereby calls
    // the host, does not walk _homeOrder. They are wiped in the order they became known and keep
    // their homes.
    std::vector<qint64> groups;
    for (const auto &[order, chat] : _homeOrder)
        if (chat < 0)
            groups.push_back(chat);
    for (qint64 chat : groups) {
        const qint64 n = _fence();
        _chatFences[chat] = n;
        _live.erase(chat);
        _queue(WipeChatOp{n, chat, false});
    }
}

void StoreRecorder::wipeChat(qint64 chat, bool secure)
{
    if (_inert)
        return;
    // The same number serves as the fence and as the op's sequence, so reads and the worker see
    // the wipe at one point in the order.
    const qint64 n = _fence();
    _chatFences[chat] = n;
    _live.erase(chat);
    _queue(WipeChatOp{n, chat, secure});
}

void StoreRecorder::dropChat(qint64 chat)
{
    if (_inert)
        return;
    const qint64 n = _fence();
    _chatFences[chat] = n;
    // With the home forgotten, the next change to this chat is treated as its first and queues a
    // new row op. The chat fence stays, so reads asked earlier are still refused.
    _forgetHome(chat);
    _live.erase(chat);
    _queue(DropChatOp{n, chat});
}

void StoreRecorder::tooLong(qint64 chat, const QString &home, bool known, const QList<qint64> &stale)
{
    if (_inert)
        return;
    // An unknown gap costs the whole chat; otherwise a clamp is enough, and earlier reads may
    // still be written but not as live.
    if (!known) {
        wipeChat(chat);
        return;
    }
    const qint64 n = _fence();
    _clamps[chat] = n;
    _live.erase(chat);
    _queue(TooLongOp{n, chat, home, stale});
}

// Returns true only if the home was new or different. The change fences the chat, so results asked
// under the former home are refused.
bool StoreRecorder::confirmHome(qint64 chat, const QString &home)
{
    if (_inert)
        return false;
    if (const QString *stored = _homeOf(chat); stored && *stored == home)
        return false;
    const qint64 n = _fence();
    _chatFences[chat] = n;
    _setHome(chat, home);
    _live.erase(chat);
    _queue(RehomeOp{n, chat, home});
    return true;
}

void StoreRecorder::fenceChat(qint64 chat)
{
    if (_inert)
        return;
    _chatFences[chat] = _fence();
    _live.erase(chat);
    // No op is queued here, so the pruning that _queue would do is done directly.
    _pruneFences();
}

void StoreRecorder::usedAt(qint64 chat, qint64 at)
{
    // Skipped while loading and for chats with no recorded home; unlike put(), this does not
    // introduce a chat.
    if (_inert || _loading || !_homeOf(chat))
        return;
    _queue(UsedAtOp{++_seq, chat, at});
}

void StoreRecorder::chatRow(qint64 chat, qint64 sortDate, std::optional<QJsonObject> summary,
                            std::optional<QString> home)
{
    if (_inert || _loading)
        return;
    // A row may leave out its home only for a known chat. A row naming a different home is
    // dropped, since only confirmHome and load replace a recorded one.
    if (const QString *stored = _homeOf(chat)) {
        if (home && *home != *stored)
            return;
    } else {
        if (!home)
            return;
        _setHome(chat, *home);
    }
    _queue(ChatRowOp{++_seq, chat, std::move(home), std::move(summary), sortDate});
}

void StoreRecorder::page(const StorePage &p)
{
    if (_inert)
        return;
    if (!_homeOf(p.chat))
        _setHome(p.chat, p.home);
    // Live status is lost if the chat was clamped after the page was asked for: asked at 7 and
    // clamped at 9 gives a page that is not live.
    const bool head = p.live && !clampedSince(p.chat, p.asked);
    // Only a page that reaches the newest message makes the chat live, so an around or newer page
    // counts only when nothing newer remains.
    if (head
        && (p.kind == PageKind::newest || ((p.kind == PageKind::around || p.kind == PageKind::newer) && !p.hasNewer)))
        _live.insert(p.chat);
    PageOp op;
    op.seq = ++_seq;
    op.chat = p.chat;
    op.asked = p.asked;
    op.home = p.home;
    op.kind = p.kind;
    op.messages = p.messages;
    op.before = p.before;
    op.after = p.after;
    op.hasOlder = p.hasOlder;
    op.hasNewer = p.hasNewer;
    op.live = head;
    op.usedNow = p.usedNow;
    op.summary = p.summary;
    op.sortDate = p.sortDate;
    _queue(std::move(op));
}

void StoreRecorder::clampHome(const QString &home, const QList<qint64> &)
{
    if (_inert)
        return;
    // A listed chat counts only while it is stored under this home, so the list adds nothing to
    // the chats found under the home.
    const qint64 n = _fence();
    for (const auto &[chat, entry] : _homes) {
        if (entry.url != home)
            continue;
        _clamps[chat] = n;
        _live.erase(chat);
    }
    _queue(ClampHomeOp{n, home});
}

void StoreRecorder::dropHome(const QString &home, std::optional<StoreMark> mark)
{
    if (_inert)
        return;
    // The chats keep their home entries, because mayWrite needs them to find this home's fence.
    const qint64 n = _fence();
    _homeFences[home] = n;
    _fencedMarks[home] = std::move(mark);
    for (const auto &[chat, entry] : _homes)
        if (entry.url == home)
            _live.erase(chat);
    _queue(DropHomeOp{n, home});
}

void StoreRecorder::homes(const std::map<qint64, QString> &homes)
{
    // An unchanged map queues nothing, so callers may pass the full map repeatedly.
    if (_inert || (_lastHomes && *_lastHomes == homes))
        return;
    _lastHomes = homes;
    _queue(HomesOp{++_seq, homes});
}

void StoreRecorder::keep(const QString &key, std::optional<QJsonObject> value)
{
    if (_inert || _loading)
        return;
    _queue(KeepOp{++_seq, key, std::move(value)});
}

void StoreRecorder::clearAll()
{
    if (_inert)
        return;
    // One global fence covers every chat, including those with no recorded home. No op is queued.
    _globalFence = _fence();
    _live.clear();
    _pruneFences();
}

// ---- mark holds ----

void StoreRecorder::hold(const QString &home, Holder holder)
{
    // While a home has at least one holder, take() leaves its mark out of batches. Holders form a
    // set, so holding twice under the same holder needs one release.
    if (!_inert)
        _holds[home].insert(holder);
}

void StoreRecorder::release(const QString &home, Holder holder)
{
    const auto it = _holds.find(home);
    if (it == _holds.end())
        return;
    it->second.erase(holder);
    if (it->second.empty())
        _holds.erase(it);
}

// Removes all holds on the home at once and returns who had them; none means nobody did.
std::optional<std::set<StoreRecorder::Holder>> StoreRecorder::tookMark(const QString &home)
{
    const auto it = _holds.find(home);
    if (it == _holds.end())
        return std::nullopt;
    std::set<Holder> holders = std::move(it->second);
    _holds.erase(it);
    return holders;
}

// ---- loading, reset, batches ----

void StoreRecorder::load(const QList<StoreChat> &chats)
{
    if (_inert)
        return;
    // Replaces the known chats with the stored rows and queues no ops. Fences and outstanding
    // reads are kept.
    _homes.clear();
    _homeOrder.clear();
    _live.clear();
    for (const StoreChat &row : chats) {
        _setHome(row.chat, row.home);
        if (row.headLive)
            _live.insert(row.chat);
    }
}

void StoreRecorder::reset()
{
    if (_inert)
        return;
    // The counter moves on instead of restarting, so a late settle(7) from before the reset cannot
    // release a new read, which is numbered 8 or higher.
    ++_seq;
    _loading = false;
    _ops.clear();
    _homes.clear();
    _homeOrder.clear();
    _live.clear();
    _chatFences.clear();
    _homeFences.clear();
    _clamps.clear();
    _fencedMarks.clear();
    _holds.clear();
    _asks.clear();
    _globalFence = 0;
    _lastHomes.reset();
    _marksWithheld = false;
}

void StoreRecorder::discard()
{
    _pruneFences();
    if (_inert || _ops.empty())
        return;
    _ops.clear();
    // Once ops are lost, marks stay out of later batches until reset(), as they would claim
    // changes the store never received. An empty list loses nothing, so the early return leaves
    // marks alone.
    _marksWithheld = true;
}

std::optional<StoreBatch> StoreRecorder::take(qint64 epoch)
{
    _pruneFences();
    if (_inert || _ops.empty())
        return std::nullopt;
    StoreBatch batch;
    batch.epoch = epoch;
    // A mark is stored with the ops that bring the device up to it, never past ops that were lost.
    if (_host && !_marksWithheld) {
        for (auto &[home, mark] : _host->currentMarks()) {
            if (!mark)
                continue;
            const auto held = _holds.find(home);
            if (held != _holds.end() && !held->second.empty())
                continue;
            batch.marks[home] = *mark;
        }
    }
    batch.ops = std::move(_ops);
    _ops.clear();
    // Tells the batch's receiver the oldest read still outstanding, or none.
    batch.lowWater = lowWater();
    return batch;
}

} // namespace doz::store
