/*
 * Fills the calls section with one of two bodies: the tab built by the calls part, or CallsSoon as
 * the fallback. CallsSection picks between them in build(), which runs again when the account's
 * calls flag flips or, with calls on, when the layout changes width. CallsSoon fetches contacts in
 * the coroutine _load(), and rebuild() turns the stored list, the query and the failure flag into
 * fresh widgets. Its _changed() slot decides whether a state change needs a load, a rebuild, or
 * just a mark to rebuild once the tab is back. A clicked contact leaves through the openChat
 * signals.
 */
#include "home/ui/calls_section.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "home/ui/section_app_bar.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "search/fold.h"
#include "state/home_state.h"
#include "state/people.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace doz {

namespace {

// The notice that calls are coming: a call icon on an accent circle and the words.
class SoonCard : public QWidget {
public:
    explicit SoonCard(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("calls-soon"));
        auto *row = new QHBoxLayout(this);
        // The left margin of 74 keeps the words clear of the circle drawn in paintEvent: 16 before
        // it, 44 for its width and 14 of gap. The two places have to change together.
        row->setContentsMargins(16 + 44 + 14, 16, 16, 16);
        QLabel *text = pageLabel(doz::tr("Gọi thoại và gọi video sắp có"), {.type = {15, QFont::DemiBold}}, this);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        // 76 in all: the 44 px circle with 16 above and below, so a one-line notice still leaves
        // room for it.
        setMinimumHeight(44 + 32);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        p.setPen(QPen(rgba(palette.line), 1));
        p.setBrush(rgba(palette.panel));
        // The half-pixel inset puts the 1 px outline on pixel centres, so it stays sharp and
        // inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        // Centred by the real height: at 76 the circle starts at y = 16; if wrapped words make the
        // card 100 high, at 28.
        const QRectF circle(16, (height() - 44) / 2.0, 44, 44);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.teal));
        p.drawEllipse(circle);
        paintIcon(p, Icon::phone, QRectF(circle.center() - QPointF(11, 11), QSizeF(22, 22)), rgba(palette.onTeal));
    }
};

// One contact: avatar, shown name and "@username"; a click opens the chat.
class ContactRow : public QAbstractButton {
public:
    ContactRow(const PersonInfo &person, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("contact-%1").arg(person.id));
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 16, 8);
        row->setSpacing(12);
        auto *avatar = new Avatar(person.id, person.shownName(), person.avatar, 44, false, true, this);
        // A child that took the mouse would keep hover and presses from the button, so the avatar
        // lets them through.
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(avatar);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel *name = pageLabel(person.shownName(), {.type = {15, QFont::DemiBold}}, this);
        // Ignored lets the label be narrower than its text, so a long name cannot widen the row
        // beyond the list, which has no horizontal scroll bar.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(name);
        if (!person.username.isEmpty()) {
            QLabel *username = pageLabel(QStringLiteral("@") + person.username,
                                         {.type = TypeScale::detail, .role = &DozPalette::muted}, this);
            username->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            texts->addWidget(username);
        }
        row->addLayout(texts, 1);
        // Runs after the texts are made, because findChildren sees just the labels that exist by
        // now.
        for (QLabel *label : findChildren<QLabel *>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Paints the hover fill alone; the contents are child widgets. The enter and leave
        // handlers ask for the repaint that lets this test take effect.
        if (!underMouse())
            return;
        QPainter p(this);
        p.fillRect(rect(), rgba(DozPalette::of(this).panelHigh));
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
};

} // namespace

// ------------------------------------------------------------------------------------- CallsSoon

CallsSoon::CallsSoon(AppState &state, SectionAppBar *bar, QWidget *parent)
    : QWidget(parent), _state(state), _seenSection(state.home().tab())
{
    setObjectName(QStringLiteral("calls-soon-view"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(0);
    if (bar) {
        bar->setParent(this);
        column->addWidget(bar);
    }

    _search = addPageSearch(*column, QStringLiteral("calls-search"), doz::tr("Tìm liên hệ"), this);
    // Typing filters the contacts already held and sends no request. As the text is trimmed, a
    // query of blanks counts as none.
    connect(_search, &AppTextField::textChanged, this, [this](const QString &text) {
        _query = text.trimmed();
        rebuild();
    });

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("calls-list"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    column->addWidget(_scroll, 1);

    // The home's section switch still travels as the coarse change.
    connect(&_state, &AppState::changed, this, &CallsSoon::_changed);
    connect(&_state.people(), &PeopleState::contactListChanged, this, &CallsSoon::_changed);
    rebuild();
    // The coroutine runs inside this call up to its first wait and calls rebuild() there, so the
    // scroll area has to exist by now.
    detach(_load(), "calls contacts");
}

CallsSoon::~CallsSoon() = default;

// What a load depends on. _load() remembers this pair and later calls are compared with it, so a
// flipped feature or a new contacts version brings a new load. Without a user the first part is
// false.
std::pair<bool, qint64> CallsSoon::_wanted() const
{
    const bool people = _state.user() && _state.user()->features.peopleChat;
    return {people, _state.people().contactsVersion()};
}

// Fetches the contacts, with one rebuild before the request and one after it. With the people
// feature off it stores an empty list and sends nothing. While the view lives, _loading has to
// fall on each way out after the wait, or _changed() would start no further load.
QCoro::Task<> CallsSoon::_load()
{
    // The view can be destroyed during the wait, so self is tested afterwards before a member is
    // touched.
    QPointer<CallsSoon> self(this);
    AppState *state = &_state;
    // Taken before the request goes out, so that a version which moves during the wait shows up as
    // a difference at the end.
    _lastWanted = _wanted();
    ++_loads;
    if (!_lastWanted->first) {
        _contacts = QList<PersonInfo>();
        _failed = false;
        rebuild();
        co_return;
    }
    _loading = true;
    if (_failed)
        _failed = false;
    // With _failed just cleared, this rebuild removes the failure note and the retry button while
    // the new attempt runs.
    rebuild();
    try {
        auto request = state->api->contacts();
        QList<PersonInfo> list = co_await std::move(request);
        if (!self)
            co_return;
        _contacts = std::move(list);
    } catch (const ApiException &) {
        if (!self)
            co_return;
        if (!_contacts)
            _contacts = QList<PersonInfo>(); // an earlier list stays
        _failed = true;
    } catch (...) {
        // Other exceptions pass on to the awaiting side, but the flag falls first so that later
        // loads are not blocked.
        if (self)
            _loading = false;
        throw;
    }
    _loading = false;
    rebuild();
    // _changed() starts nothing while a load runs, so a change in that time is caught here:
    // remembered version 4, now 5, means one more load. On another tab it waits for _changed()
    // when the user returns. After a plain failure the pair is equal, so this does not loop.
    if (state->home().tab() == HomeTab::calls && _wanted() != *_lastWanted)
        detach(_load(), "calls contacts again");
}

// Tells a mere tab switch from a change of data, as both arrive here. A change while calls is open
// rebuilds at once; one that comes while another tab stays open sets _stale, and the next switch
// to calls rebuilds. A switch with nothing stale keeps the widgets as they are.
void CallsSoon::_changed()
{
    const HomeTab now = _state.home().tab();
    const bool switched = now != _seenSection;
    _seenSection = now;
    if (now == HomeTab::calls) {
        if (!_loading && (!_lastWanted || _wanted() != *_lastWanted))
            detach(_load(), "calls contacts");
        if (!switched || _stale) {
            _stale = false;
            rebuild();
        }
    } else if (!switched) {
        _stale = true;
    }
}

// Filters by name or username, ignoring case, and by the folded name as well. Before the first
// load ends there is no list, which counts as empty.
QList<PersonInfo> CallsSoon::_shown() const
{
    const QList<PersonInfo> all = _contacts.value_or(QList<PersonInfo>());
    QString q = _query;
    // Drops the first "@" so that a typed "@lan" finds the username "lan". A lone "@" leaves
    // nothing and so matches everyone.
    if (const qsizetype at = q.indexOf(u'@'); at >= 0)
        q.remove(at, 1);
    q = q.toLower();
    if (q.isEmpty())
        return all;
    const QString foldedQuery = fold(q).text.trimmed();
    QList<PersonInfo> out;
    for (const PersonInfo &person : all) {
        const QString name = person.deleted ? doz::tr("Tài khoản đã xoá") : person._ownName();
        // The folded query is tested for emptiness because contains() is true for an empty string,
        // which would let each contact match.
        if (name.toLower().contains(q) || person.username.toLower().contains(q)
            || (!foldedQuery.isEmpty() && fold(name).text.contains(foldedQuery)))
            out.append(person);
    }
    return out;
}

void CallsSoon::_open(const PersonInfo &person)
{
    const BotInfo chat = _state.people().personChat(person);
    emit openChat(chat);
}

// Replaces the whole content instead of patching rows. Call it after a change to the contacts, the
// query or the failure flag.
void CallsSoon::rebuild()
{
    ++_builds;
    // Read before the swap, since setting a new widget sends the scroll bars back to 0; the last
    // line puts it back.
    const int scroll = _scroll->verticalScrollBar()->value();
    if (_content) {
        _content->hide();
        // Old widgets lose their names so that a lookup by object name cannot return one of them
        // instead of its successor.
        for (QWidget *child : _content->findChildren<QWidget *>())
            child->setObjectName({});
        _content->deleteLater();
    }
    _content = new QWidget;
    _content->setAutoFillBackground(false);
    auto *rows = new QVBoxLayout(_content);
    rows->setContentsMargins(0, 0, 0, safeAreaBottom() + 24);
    rows->setSpacing(0);

    auto *cardBox = new QWidget(_content);
    auto *cardRow = new QHBoxLayout(cardBox);
    cardRow->setContentsMargins(16, 8, 16, 8);
    cardRow->addWidget(new SoonCard(cardBox));
    rows->addWidget(cardBox);

    const QList<PersonInfo> shown = _shown();
    // With a query the heading stays even over an empty result; without query and contacts it is
    // left out.
    if (!shown.isEmpty() || !_query.isEmpty()) {
        QLabel *heading = pageLabel(doz::tr("Liên hệ").toUpper(), {.type = TypeScale::tag, .role = &DozPalette::muted},
                                    _content);
        QFont font = heading->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        heading->setFont(font);
        heading->setObjectName(QStringLiteral("calls-contacts-title"));
        heading->setContentsMargins(16, 14, 16, 6);
        rows->addWidget(heading);
    }
    for (const PersonInfo &person : shown) {
        auto *row = new ContactRow(person, _content);
        // The lambda keeps its own copy of the person, because the shown list is local and
        // _contacts can be replaced while the row exists.
        connect(row, &QAbstractButton::clicked, this, [this, person] { _open(person); });
        rows->addWidget(row);
    }
    // The centred notes under the list.
    const auto note = [](const QString &key) {
        return TextLook{.role = &DozPalette::muted,
                        .wrap = true,
                        .align = Qt::AlignCenter,
                        .key = key,
                        .margins = {24, 24, 24, 24}};
    };
    if (!_query.isEmpty() && shown.isEmpty()) {
        rows->addWidget(pageLabel(doz::trf("Không có liên hệ nào cho \"{q}\".", {{QStringLiteral("q"), _query}}),
                                  note(QStringLiteral("calls-no-match")), _content));
    }
    if (_failed) {
        rows->addWidget(pageLabel(doz::tr("Chưa tải được danh bạ."), note(QStringLiteral("calls-failed")), _content));
        auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), _content);
        retry->setObjectName(QStringLiteral("calls-retry"));
        retry->setInk(&DozPalette::tealText);
        retry->setEnabled(!_loading);
        connect(retry, &QAbstractButton::clicked, this, [this] { detach(_load(), "calls contacts retry"); });
        rows->addWidget(retry, 0, Qt::AlignHCenter);
    }
    rows->addStretch(1);
    // The scroll area takes ownership and destroys the widget it held before, so pointers into the
    // old rows are dead from here on.
    _scroll->setWidget(_content);
    _content->setAutoFillBackground(false); // the scroll area fills its widget; the panel shows through
    _scroll->verticalScrollBar()->setValue(scroll);
}

// ---------------------------------------------------------------------------------- CallsSection

class CallsSection::TabHost final : public CallsTabHost {
public:
    // Just stores the reference, so it can be made in the section's initialiser list before the
    // section is fully built.
    explicit TabHost(CallsSection &section) : _section(section) {}
    QWidget *appBar(QList<QWidget *> actions) override { return _section.appBar(std::move(actions)); }
    void open(const BotInfo &chat) override { emit _section.openChat(chat); }
    bool peerPane() const override { return _section._wide; }
    void showPeer(const BotInfo &person) override
    {
        // Uses the same flag that peerPane() reports, so a peer chosen in a narrow layout goes
        // nowhere.
        if (_section._wide)
            emit _section.peerChosen(person);
    }

private:
    CallsSection &_section;
};

CallsSection::CallsSection(const SectionPageArgs &args, QWidget *parent)
    : SectionPage(parent), _state(args.state), _parts(args.parts ? *args.parts : HomeParts::none()), _guard(args.guard),
      _wide(args.wide), _tabHost(std::make_unique<TabHost>(*this))
{
    setObjectName(QStringLiteral("calls-section"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // build() chooses the body by _on, so the flag has to be read first.
    _on = readOn();
    build();
    connect(&_state, &AppState::userChanged, this, &CallsSection::changed);
}

bool CallsSection::readOn() const
{
    return _state.user() && _state.user()->features.calls;
}

// Compares the flag because the body should survive user changes that leave calls as they were; a
// rebuild would drop its state.
void CallsSection::changed()
{
    const bool on = readOn();
    if (on == _on)
        return;
    _on = on;
    build();
}

// With calls on, the body is built anew because the peer handed to the tab depends on the width.
// With calls off the value is just kept for later.
void CallsSection::setWide(bool wide)
{
    if (_wide == wide)
        return;
    _wide = wide;
    if (_on)
        build();
}

// Keeps the peer even when it cannot be shown, so a later build() in a wide layout still hands it
// over.
void CallsSection::setSelectedPeer(std::optional<qint64> peer)
{
    if (_peer == peer)
        return;
    _peer = peer;
    // The part may have returned no tab, leaving CallsSoon as the body even with calls on; the
    // cast keeps selectPeer() from getting that widget. A narrow layout passes no peer.
    if (_on && _parts.calls && _body && !qobject_cast<CallsSoon *>(_body))
        _parts.calls->selectPeer(_body, _wide ? _peer : std::nullopt);
}

// Makes a new bar on each call: build() uses it for CallsSoon, and the calls tab gets its own
// through TabHost.
SectionAppBar *CallsSection::appBar(QList<QWidget *> actions)
{
    auto *account = new OwnAccountMenu(_state, _guard, _parts);
    connect(account, &AccountMenu::openChat, this, &SectionPage::openChat);
    return sectionAppBar(account, std::move(actions), _state, homeTabName(HomeTab::calls));
}

void CallsSection::build()
{
    if (_body) {
        // Without its parent the old body also leaves the layout, so the new one stands there
        // alone. Its deletion waits for the event loop, which lets a handler still running in it
        // return.
        _body->hide();
        _body->setParent(nullptr);
        _body->deleteLater();
    }
    QWidget *body = nullptr;
    if (_on)
        body = _parts.calls ? _parts.calls->callsTab(_state, *_tabHost, _wide ? _peer : std::nullopt) : nullptr;
    // Reached with calls off, without a calls part, or when the part returned no tab.
    if (!body) {
        auto *soon = new CallsSoon(_state, appBar({}));
        connect(soon, &CallsSoon::openChat, this, &SectionPage::openChat);
        body = soon;
    }
    _body = body;
    // The layout makes the section the parent of the body, which CallsSoon was created without.
    layout()->addWidget(body);
}

// Defined here because the unique_ptr needs the complete TabHost to delete it, and the header only
// declares that class.
CallsSection::~CallsSection() = default;

} // namespace doz
