#include "home/ui/home_search.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/chat_tile.h"
#include "home/ui/search_rows.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "search/fold.h"
#include "search/global_results.h"
#include "search/quiet_timer.h"
#include "search/ui/message_results.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/people.h"
#include "state/search_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"
#include "saved/ui/saved.h"
#include "widgets/visible_list.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QSet>

#include <exception>
#include <typeinfo>
#include <utility>

namespace doz {

// ---- Focus ---------------------------------------------------------------------------------------

void SearchFocusLink::focus() const
{
    if (_focus)
        _focus->requestFocus();
}

void SearchFocusLink::detach(const SearchFocus *focus)
{
    if (_focus == focus)
        _focus = nullptr;
}

SearchFocus::SearchFocus(QLineEdit *field, MenuGuard *guard) : _field(field), _guard(guard) {}

void SearchFocus::requestFocus(QWidget *target)
{
    if (target) {
        target->setFocus(Qt::OtherFocusReason);
        return;
    }
    if ((_guard && _guard->menuOpen()) || !_field)
        return;
    _field->setFocus(Qt::OtherFocusReason);
}

void SearchFocus::unfocus()
{
    if (_field && _field->hasFocus())
        _field->clearFocus();
}

// ---- The search ----------------------------------------------------------------------------------

namespace {

QString withoutFirstAt(QString text)
{
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at >= 0)
        text.remove(at, 1);
    return text;
}

QString deletedName()
{
    return doz::tr("Tài khoản đã xoá");
}

} // namespace

HomeSearch::HomeSearch(Host host, QObject *parent)
    : QObject(parent), _host(std::move(host)), _dirTimer(std::make_unique<Timer>())
{
}

HomeSearch::~HomeSearch()
{
    _dirTimer->cancel();
    _stopMessages();
}

bool HomeSearch::_menuOpen() const
{
    return _host.guard && _host.guard->menuOpen();
}

void HomeSearch::_rebuild()
{
    emit changed();
}

void HomeSearch::_onQuery(const QString &text)
{
    const QString q = text.trimmed();
    _dirTimer->cancel();
    _query = q;
    _dirError.reset();
    _dirBusy = withoutFirstAt(q).size() >= 2;
    if (!_dirBusy) {
        // while the query still qualifies the old rows stay until the new answer
        _dirBots.clear();
        _dirGroups.clear();
        _dirPeople.clear();
    }
    _msgWaiting = _asksMessages(q);
    _searchMessages(q);
    if (_dirBusy) {
        QPointer<HomeSearch> self(this);
        _dirTimer->start(kDirectoryMs, [self, q] {
            if (self)
                detach(self->_searchDirectory(q), "home search directory");
        });
    }
    _rebuild();
}

void HomeSearch::_clear()
{
    emit clearFieldRequested();
    if (!_query.isEmpty())
        _onQuery(QString());
}

QCoro::Task<> HomeSearch::_searchDirectory(QString q)
{
    QPointer<HomeSearch> self(this);
    AppState *state = _host.state;
    const bool people = state->user() && state->user()->features.peopleChat;
    // the three leave at once; each is awaited to its end
    auto botsTask = state->files().searchBots(q);
    auto groupsTask = [](AppState *state, QString q) -> QCoro::Task<QList<GroupPreview>> {
        try {
            co_return co_await state->files().searchGroups(q);
        } catch (const ApiException &) {
            co_return QList<GroupPreview>();
        }
    }(state, q);
    auto peopleTask = [](AppState *state, QString q, bool asked) -> QCoro::Task<QList<PersonInfo>> {
        if (!asked)
            co_return QList<PersonInfo>();
        try {
            co_return co_await state->api->searchPeople(q);
        } catch (const ApiException &) {
            co_return QList<PersonInfo>();
        }
    }(state, q, people);

    QList<BotInfo> bots;
    std::optional<ApiException> botError;
    bool broke = false;
    try {
        bots = co_await std::move(botsTask);
    } catch (const ApiException &error) {
        botError = error;
    } catch (const std::exception &error) {
        zlog(QStringLiteral("home search"), QStringLiteral("directory: ") + QString::fromLatin1(typeid(error).name()));
        broke = true;
    }
    QList<GroupPreview> groups;
    QList<PersonInfo> found;
    try {
        groups = co_await std::move(groupsTask);
        found = co_await std::move(peopleTask);
    } catch (const std::exception &error) {
        zlog(QStringLiteral("home search"), QStringLiteral("directory: ") + QString::fromLatin1(typeid(error).name()));
        broke = true;
    }
    if (!self || q != self->_query)
        co_return;
    if (botError) {
        self->_dirBots.clear();
        self->_dirGroups.clear();
        self->_dirPeople.clear();
        self->_dirBusy = false;
        self->_dirError = botError->message;
    } else if (broke) {
        // an answer that could not be read: no rows, and the spinner stops
        self->_dirBusy = false;
    } else {
        self->_dirBots = std::move(bots);
        self->_dirGroups = std::move(groups);
        self->_dirPeople = std::move(found);
        self->_dirBusy = false;
    }
    self->_rebuild();
}

bool HomeSearch::_asksMessages(const QString &q)
{
    return fold(q).text.trimmed().size() >= 2;
}

void HomeSearch::_searchMessages(const QString &q)
{
    if (_msgQuiet)
        _msgQuiet->cancel();
    if (_asksMessages(q)) {
        QPointer<HomeSearch> self(this);
        _msgQuiet = std::make_unique<QuietTimer>(kQuietMs);
        connect(_msgQuiet.get(), &QuietTimer::elapsed, this, [self, q] {
            if (self)
                self->_askMessages(q);
        });
    } else {
        _stopMessages();
    }
}

void HomeSearch::_askMessages(const QString &q)
{
    if (!_msgRun)
        _msgRun = _host.state->search().searchRun(std::nullopt);
    _msgSub.reset();
    _firstPending = true;
    _msgSub = _msgRun->run(q);
    connect(_msgSub.get(), &SearchSubscription::view, this, [this, q](const MergedView &view) { _onView(q, view); });
    connect(_msgSub.get(), &SearchSubscription::failed, this, [this, q](const ApiException &) { _onFailed(q); });
    if (!_msgView)
        _shownQuery = q;
    if (_msgFailed) {
        _msgFailed = false;
        _rebuild();
    }
}

void HomeSearch::_onView(const QString &q, const MergedView &view)
{
    if (_firstPending && view.busy) {
        // the old results stay on screen until the new query has something to show
        // (no source of this client searches only the messages stored on this computer)
        if (_msgView || (view.hits.isEmpty() && view.notes.isEmpty()))
            return;
    }
    _firstPending = false;
    _msgView = view;
    _shownQuery = q;
    _msgWaiting = false;
    _msgFailed = false;
    _moreBusy = false;
    _rebuild();
    QPointer<HomeSearch> self(this);
    FrameClock::instance().afterFrame(this, [self] {
        if (self)
            self->_maybeMore();
    });
}

void HomeSearch::_onFailed(const QString &q)
{
    _shownQuery = q;
    _msgWaiting = false;
    _msgFailed = true;
    _rebuild();
}

void HomeSearch::_stopMessages()
{
    if (_msgQuiet)
        _msgQuiet->cancel();
    _msgSub.reset();
    if (_msgRun)
        _msgRun->cancel();
    _msgView.reset();
    _msgWaiting = false;
    _msgFailed = false;
    _openedHit.reset();
}

void HomeSearch::_maybeMore()
{
    VisibleListView *list = _host.results;
    if (_moreBusy || !_msgView || !_msgRun || _msgView->busy || _msgView->done || _msgWaiting || !list
        || !list->isVisible())
        return;
    list->relayout();
    const QScrollBar *bar = list->verticalScrollBar();
    if (bar->maximum() - bar->value() < kMoreEdge) {
        _moreBusy = true;
        detach(_msgRun->more(), "home search more");
    }
}

std::optional<BotInfo> HomeSearch::_chatOf(qint64 chatId) const
{
    AppState &state = *_host.state;
    for (const ChatSummary &summary : state.chatsState().chats())
        if (summary.chat.id == chatId)
            return summary.chat;
    if (const std::optional<BotInfo> known = state.chatsState().bots().get(chatId))
        return known;
    if (state.chatList().isSaved(chatId))
        return state.chatList().savedChat();
    return std::nullopt;
}

void HomeSearch::_openMessage(const SearchHit &hit)
{
    if (_menuOpen())
        return;
    _openedHit = std::make_pair(hit.server, hit.message.id);
    _rebuild();
    _host.state->chatsState().openAtMessage(hit.chat, hit.message.id, foldWords(_shownQuery));
}

void HomeSearch::_openFound(const BotInfo &chat)
{
    _clear();
    emit unfocusRequested();
    emit openChat(chat);
}

QCoro::Task<> HomeSearch::_previewGroup(GroupPreview group, QString invite)
{
    QPointer<HomeSearch> self(this);
    ChatListFeatures &flows = _host.flows ? *_host.flows : ChatListFeatures::plain();
    const std::optional<BotInfo> chat = co_await flows.previewGroup(_host.context, *_host.state, std::move(group),
                                                                    std::move(invite));
    if (chat && self)
        self->_openFound(*chat);
}

std::vector<std::unique_ptr<VisibleRow>> HomeSearch::_results()
{
    AppState &state = *_host.state;
    std::vector<std::unique_ptr<VisibleRow>> rows;
    const QString s = withoutFirstAt(_query).toLower();
    const QStringList words = foldWords(s);
    const QString folded = fold(s).text.trimmed();
    const auto named = [&](const QString &name) {
        return name.toLower().contains(s)
               || (!words.isEmpty() && (hasAll(name, words) || fold(name).text.contains(folded)));
    };

    // the account's chats, all sections, in the state's order
    QList<ChatSummary> chats;
    QSet<qint64> chatIds;
    QSet<qint64> groupsListed;
    for (const ChatSummary &summary : state.chatsState().chats()) {
        const BotInfo &chat = summary.chat;
        if (chat.isGroup)
            groupsListed.insert(chat.groupId());
        const QString shown = chat.person && chat.person->deleted ? deletedName() : chat.name();
        if (named(shown) || chat.username.toLower().contains(s)) {
            chats.append(summary);
            chatIds.insert(chat.id);
        }
    }
    QList<BotInfo> bots;
    for (const BotInfo &bot : std::as_const(_dirBots))
        if (!chatIds.contains(bot.id))
            bots.append(bot);
    QList<GroupPreview> groups;
    for (const GroupPreview &group : std::as_const(_dirGroups))
        if (!groupsListed.contains(group.id)) // a group the account is in already shows as a chat
            groups.append(group);
    const std::optional<qint64> own = state.user() ? std::optional<qint64>(state.user()->id) : std::nullopt;
    QList<PersonInfo> people;
    for (const PersonInfo &person : std::as_const(_dirPeople))
        if (!chatIds.contains(person.id) && person.id != own)
            people.append(person);

    // this section's chats first; the directory sections in the order that suits the section
    GlobalResults found;
    found.chats = std::move(chats);
    found.bots = std::move(bots);
    found.people = std::move(people);
    found.groups = std::move(groups);
    found = orderResultsForTab(found, _host.tab);
    const QList<ChatSummary> &ordered = found.chats;

    const auto guarded = [this](std::function<void()> action) {
        return _host.guard ? _host.guard->unlessOpen(std::move(action)) : action;
    };

    const bool savedShown = savedMatches(_query, state.user());
    if (savedShown) {
        const auto open = guarded([this] {
            if (const std::optional<BotInfo> saved = _host.state->chatList().savedChat())
                _openFound(*saved);
        });
        VisibleListView *list = _host.results;
        auto *tile = new SavedSearchTile(state.chatsState().saved(), list);
        QObject::connect(tile, &SavedSearchTile::tapped, tile, open);
        rows.push_back(std::make_unique<WidgetRow>(tile, QStringLiteral("search-saved"), open));
    }
    if (!ordered.isEmpty()) {
        rows.push_back(std::make_unique<SearchHeaderRow>(doz::tr("Cuộc trò chuyện")));
        for (const ChatSummary &summary : std::as_const(ordered))
            rows.push_back(std::make_unique<ChatTile>(_host.tiles, summary, QStringLiteral("search"), words));
    }
    for (FoundSection section : std::as_const(found.sections)) {
        switch (section) {
        case FoundSection::bots:
            if (found.bots.isEmpty())
                break;
            rows.push_back(std::make_unique<SearchHeaderRow>(doz::tr("Bot")));
            for (const BotInfo &bot : std::as_const(found.bots)) {
                FoundRow::Spec spec;
                spec.key = QStringLiteral("found-") + bot.username;
                spec.id = bot.id;
                spec.title = bot.person && bot.person->deleted ? deletedName() : bot.name();
                spec.subtitle = QStringLiteral("@") + bot.username;
                spec.avatarKey = bot.avatar;
                spec.onTap = guarded([this, bot] { _openFound(bot); });
                rows.push_back(std::make_unique<FoundRow>(std::move(spec)));
            }
            break;
        case FoundSection::people:
            if (found.people.isEmpty())
                break;
            rows.push_back(std::make_unique<SearchHeaderRow>(doz::tr("Người")));
            for (const PersonInfo &person : std::as_const(found.people)) {
                FoundRow::Spec spec;
                spec.key = QStringLiteral("found-person-") + person.username;
                spec.id = person.id;
                spec.title = person.deleted ? deletedName() : person._ownName();
                spec.subtitle = QStringLiteral("@") + person.username;
                spec.avatarKey = person.avatar;
                spec.onTap = guarded([this, person] {
                    // the person's chat record joins the known chats before the chat opens
                    _openFound(_host.state->people().personChat(person));
                });
                rows.push_back(std::make_unique<FoundRow>(std::move(spec)));
            }
            break;
        case FoundSection::groups:
            if (found.groups.isEmpty())
                break;
            rows.push_back(std::make_unique<SearchHeaderRow>(doz::tr("Nhóm công khai")));
            for (const GroupPreview &group : std::as_const(found.groups)) {
                FoundRow::Spec spec;
                spec.key = QStringLiteral("found-group-") + group.username;
                spec.id = -group.id - kGroupIdBase;
                spec.title = group.title;
                spec.subtitle = QStringLiteral("@") + group.username + QStringLiteral(" · ")
                                + doz::trf("{n} thành viên", {{QStringLiteral("n"), group.memberCount}});
                spec.avatarKey = group.avatar;
                spec.group = true;
                spec.onTap = guarded([this, group] { detach(_previewGroup(group), "home search group preview"); });
                rows.push_back(std::make_unique<FoundRow>(std::move(spec)));
            }
            break;
        }
    }
    if (_dirBusy)
        rows.push_back(std::make_unique<SearchSpinnerRow>());
    if (_dirError)
        rows.push_back(std::make_unique<SearchNoteRow>(*_dirError, QStringLiteral("search-dir-error")));
    const bool asks = _asksMessages(_query);
    if (!asks && !savedShown && !_dirBusy && !_dirError && ordered.isEmpty() && found.bots.isEmpty()
        && found.groups.isEmpty() && found.people.isEmpty()) {
        rows.push_back(std::make_unique<SearchNoteRow>(
            s.size() >= 2 ? doz::trf("Không tìm thấy bot nào cho \"{q}\".", {{QStringLiteral("q"), _query}})
                          : doz::tr("Gõ thêm một ký tự nữa để tìm trong tất cả bot."),
            QStringLiteral("search-empty")));
    }
    if (asks) {
        rows.push_back(std::make_unique<SearchHeaderRow>(doz::tr("Tin nhắn")));
        for (std::unique_ptr<VisibleRow> &row : _messageResults().children())
            rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The rows' way back to the search and to the run they were built from; either may go first.
class ResultsHost final : public MessageResultsHost {
public:
    ResultsHost(HomeSearch *search, SearchRun *run) : _search(search), _run(run) {}

    std::optional<BotInfo> chatOf(qint64 chatId) const override
    {
        return _search ? _search->_chatOf(chatId) : std::nullopt;
    }
    void open(const SearchHit &hit) override
    {
        if (_search)
            _search->_openMessage(hit);
    }
    void retryHost(const QString &server) override
    {
        if (_run)
            detach(_run->retry(server), "home search retry");
    }
    void retry() override
    {
        if (_search)
            _search->_askMessages(_search->shownQuery());
    }

private:
    QPointer<HomeSearch> _search;
    QPointer<SearchRun> _run;
};

} // namespace

MessageResults HomeSearch::_messageResults()
{
    MessageResults results;
    results.view = _msgView;
    results.query = _shownQuery;
    results.host = std::make_shared<ResultsHost>(this, _msgRun.get());
    results.failed = _msgFailed;
    // while a newer query is searched the hits shown are the older query's
    results.dim = _msgView.has_value() && _msgWaiting;
    // a chat is open in the wide pane
    if (_host.tiles && _host.tiles->wideChat)
        results.selected = _openedHit;
    return results;
}

} // namespace doz
