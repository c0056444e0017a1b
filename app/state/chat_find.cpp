#include "state/chat_find.h"

#include "base/detach.h"
#include "l10n/l10n.h"
#include "search/fold.h"
#include "search/quiet_timer.h"
#include "state/search_run.h"
#include "state/search_state.h"
#include "state/state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <coroutine>

namespace doz {

namespace {

// Resumes on the next turn of the event loop, after what was posted before it (a run's view).
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

QString hostOf(const QString &server)
{
    const QUrl url(server);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    return server;
}

} // namespace

ChatFindController::ChatFindController(AppState &state, qint64 chatId, FindTarget *target, QObject *parent)
    : QObject(parent), _state(state), _chatId(chatId), _target(target), _run(state.search().searchRun(chatId))
{
}

ChatFindController::~ChatFindController()
{
    _timer.reset();
    _subscription.reset();
}

bool ChatFindController::isShort() const
{
    return foldWords(_query).join(QString()).toUcs4().size() < 2;
}

bool ChatFindController::empty() const
{
    return !isShort() && _viewed && !_busy && _hits.isEmpty() && !_blocked;
}

bool ChatFindController::canOlder() const
{
    return !_hits.isEmpty() && (_index < _hits.size() - 1 || !_done);
}

bool ChatFindController::canNewer() const
{
    return !_hits.isEmpty() && _index > 0;
}

void ChatFindController::setQuery(const QString &text)
{
    if (_closed || text == _query)
        return;
    _query = text;
    _timer.reset();
    _stop();
    if (isShort())
        _reset();
    else {
        _timer = std::make_unique<QuietTimer>(kQuietMs);
        QObject::connect(_timer.get(), &QuietTimer::elapsed, [this] { _start(); });
    }
    emit changed();
}

void ChatFindController::_stop()
{
    _subscription.reset();
    _run->cancel();
    ++_searchId;
    _busy = false;
}

void ChatFindController::_reset()
{
    _hits.clear();
    _index = 0;
    _count.reset();
    _capped = false;
    _done = true;
    _note.reset();
    _blocked = false;
    _words.clear();
    _viewed = false;
    _currentId.reset();
}

void ChatFindController::_start()
{
    if (_closed)
        return;
    _viewed = false;
    _faulted = false;
    _jumped = false;
    _currentId.reset();
    _words = foldWords(_query);
    _busy = true;
    _subscription = _run->run(_query);
    ++_searchId;
    connect(_subscription.get(), &SearchSubscription::view, this, &ChatFindController::_view);
    connect(_subscription.get(), &SearchSubscription::failed, this, [this] { _fault(); });
    emit changed();
}

void ChatFindController::_fault()
{
    if (_faulted || _closed)
        return;
    _faulted = true;
    emit notice(doz::tr("Không tìm được, thử lại"));
}

void ChatFindController::_view(const MergedView &view)
{
    if (_closed)
        return;
    _busy = view.busy;
    if (view.busy && view.hits.isEmpty() && !_viewed) {
        emit changed();
        return;
    }
    _viewed = true;
    _hits = view.hits;
    _count = view.count;
    _capped = view.capped;
    _done = view.done;
    const bool offline = std::any_of(view.notes.cbegin(), view.notes.cend(),
                                     [](const ServerNote &note) { return note.kind == NoteKind::offline; });
    _blocked = view.allOff || (view.hits.isEmpty() && offline);

    // The current hit stays current by its message wherever it moved.
    std::optional<int> kept;
    if (_currentId) {
        for (int i = 0; i < _hits.size(); ++i) {
            if (_hits.at(i).message.id == *_currentId) {
                kept = i;
                break;
            }
        }
    }
    if (kept)
        _index = *kept;
    else
        _index = _hits.isEmpty() ? 0 : std::min(_index, int(_hits.size()) - 1);

    _note.reset();
    for (const ServerNote &note : view.notes) {
        const TrValues host{{QStringLiteral("host"), hostOf(note.host)}};
        switch (note.kind) {
        case NoteKind::unsupported:
            _note = doz::trf("Máy chủ {host} chưa hỗ trợ tìm tin, tin ở các chat trên máy đó chưa có trong kết quả.",
                             host);
            break;
        case NoteKind::offline:
            _note = doz::tr("Không có mạng. Tìm lại khi có kết nối.");
            break;
        case NoteKind::timeout:
            _note = doz::trf("Máy chủ {host} chưa tìm xong câu này, thêm từ để thu hẹp.", host);
            break;
        case NoteKind::unfinished:
            if (!view.hits.isEmpty()) {
                _note = doz::trf("Máy chủ {host} chưa tìm xong câu này, thêm từ để thu hẹp.", host);
                break;
            }
            [[fallthrough]];
        case NoteKind::slow:
            // Nothing found and the server did not answer: one toast for the query.
            if (!view.busy && !_faulted) {
                _faulted = true;
                emit notice(doz::tr("Không tìm được, thử lại"));
            }
            break;
        case NoteKind::building:
            break;
        }
    }

    if (!_jumped && !_hits.isEmpty()) {
        _jumped = true;
        _index = 0;
        detach(_go(), "find jump");
    }
    emit changed();
}

QCoro::Task<> ChatFindController::_go()
{
    if (_hits.isEmpty())
        co_return;
    QPointer<ChatFindController> self(this);
    const SearchHit hit = _hits.at(std::clamp(_index, 0, int(_hits.size()) - 1));
    _currentId = hit.message.id;
    const quint64 search = _searchId;
    emit changed(); // the row's mark moves at once
    if (!self || !_target)
        co_return;
    const bool shown = co_await _target->showFound(hit.message.id);
    if (!self || shown || _closed || search != _searchId)
        co_return;
    // The message cannot be shown: it leaves the search and the hit now at its place is next.
    _run->drop(hit.chat, hit.message.id);
    co_await NextTurn{};
    if (!self || _closed || search != _searchId || _hits.isEmpty())
        co_return;
    if (_hits.at(std::clamp(_index, 0, int(_hits.size()) - 1)).message.id != hit.message.id)
        co_await _go();
}

QCoro::Task<> ChatFindController::older()
{
    if (_closed || _hits.isEmpty())
        co_return;
    if (_index >= _hits.size() - 1) {
        if (_done || _busy)
            co_return;
        QPointer<ChatFindController> self(this);
        const quint64 search = _searchId;
        co_await _run->more();
        if (!self)
            co_return;
        co_await NextTurn{};
        if (!self || _closed || search != _searchId || _index >= _hits.size() - 1)
            co_return;
    }
    ++_index;
    co_await _go();
}

QCoro::Task<> ChatFindController::newer()
{
    if (_closed || _hits.isEmpty() || _index <= 0)
        co_return;
    --_index;
    co_await _go();
}

void ChatFindController::close()
{
    if (_closed)
        return;
    _closed = true;
    _timer.reset();
    _stop();
    _reset();
    _query.clear();
}

void ChatFindController::dispose()
{
    close();
    disconnect(this, &ChatFindController::changed, nullptr, nullptr);
    deleteLater();
}

} // namespace doz
