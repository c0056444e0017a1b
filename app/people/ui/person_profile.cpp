/*
 * Shows one person's page and lets the user act on it. Signals, tab changes and finished loads
 * lead to rebuild(), which lays the whole column out again from shown(), the per-tab lists and
 * sets, and the app state. Coroutines do the network work: they put results into those members and
 * rebuild, or hand them to the shared state, whose signals the page follows. The page may be
 * closed during an await, so these coroutines keep a QPointer to it and touch members afterwards
 * only while that is set. The row widgets just paint and know nothing of loading.
 */
#include "people/ui/person_profile.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "saved/ui/saved.h"
#include "widgets/open_link.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/chat_file.h"
#include "people/ui/alias_dialog.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/people.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/copy_chip.h"
#include "widgets/controls/rebuilt_column.h"
#include "widgets/icons.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QScopeGuard>

#include <algorithm>

namespace doz {

namespace {

// Serves the tabs, the retry and paging buttons and the contact, block and report rows. danger
// changes the ink and nothing else; any question before the action has to come from the click
// handler.
DozButton *profileAction(const QString &key, const QString &text, QWidget *parent, bool danger = false)
{
    auto *button = new DozButton(DozButton::Kind::text, text, parent);
    button->setObjectName(key);
    if (danger)
        button->setInk(&DozPalette::danger);
    return button;
}

// A day without leading zeros: 5/3/2026.
QString shortDate(const Timestamp &date)
{
    // The day is taken after the change to local time. At UTC+7 an item of 23:30 UTC on 4 March is
    // therefore dated 5/3, the day the reader saw it.
    const QDate day = date.toLocalTime().date();
    return QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

// The mark of a shared item: a picture, a film, a microphone, a document or a link, on the 24-unit
// grid of the other line icons.
void paintSharedMark(QPainter &p, const QString &kind, const QRectF &box, const QColor &ink)
{
    // The link mark comes from the shared icon set and paints itself, so it leaves before the path
    // and the 24-unit transform below.
    if (kind == QLatin1String("link")) {
        paintIcon(p, Icon::link, box, ink);
        return;
    }
    // The other marks are collected as separate strokes in one path: a moveTo starts a new stroke
    // without joining it to the last, and a single drawPath at the end paints them all.
    QPainterPath path;
    if (kind == QLatin1String("photo")) {
        path.addRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
        path.addEllipse(QPointF(9, 9.5), 1.6, 1.6);
        path.moveTo(3.5, 17);
        path.lineTo(9, 12.5);
        path.lineTo(13, 16);
        path.lineTo(16, 13.5);
        path.lineTo(20.5, 17.5);
    } else if (kind == QLatin1String("video")) {
        path.addRoundedRect(QRectF(3.5, 4, 17, 16), 2.5, 2.5);
        path.moveTo(7.5, 4);
        path.lineTo(7.5, 20);
        path.moveTo(16.5, 4);
        path.lineTo(16.5, 20);
        // Three short ticks on each side strip, at a quarter, half and three quarters of the
        // frame's height of 16, which runs from 4 to 20.
        for (const double y : {8.0, 12.0, 16.0}) {
            path.moveTo(3.5, y);
            path.lineTo(7.5, y);
            path.moveTo(16.5, y);
            path.lineTo(20.5, y);
        }
    } else if (kind == QLatin1String("voice")) {
        path.addRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        path.moveTo(5.5, 11);
        path.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        path.moveTo(12, 17);
        path.lineTo(12, 21);
        path.moveTo(9, 21);
        path.lineTo(15, 21);
    } else {
        // Any kind not named above lands here, so an unknown kind still gets a mark.
        path.moveTo(6, 3);
        path.lineTo(14, 3);
        path.lineTo(19, 8);
        path.lineTo(19, 21);
        path.lineTo(6, 21);
        path.closeSubpath();
        path.moveTo(14, 3);
        path.lineTo(14, 8);
        path.lineTo(19, 8);
        path.moveTo(9, 13);
        path.lineTo(16, 13);
        path.moveTo(9, 17);
        path.lineTo(16, 17);
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Moves and scales the grid onto the box. The pen scales too: in a box of 22 the factor is
    // 22/24, so the stroke of 1.8 comes out about 1.65 wide. save() and restore() keep this away
    // from what the caller paints next.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

// The lines of text cut to at most lines lines of width, the last one ending in an ellipsis when
// the text goes on.
QStringList cutLines(const QString &text, const QFont &font, double width, int lines)
{
    QString flat = text;
    // Breaks become spaces, so that lines are filled by width alone and the limit on their number
    // holds for text with many short paragraphs too.
    flat.replace(u'\n', u' ');
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // On the last permitted line the whole remaining text is elided, not just the part that
        // fits, which is what brings out the ellipsis. With lines = 2 the first pass stores a
        // normal line, the second finds size 1 == 2 - 1, stores the elided rest and stops. With
        // lines = 1 the first pass does so at once.
        if (out.size() == lines - 1) {
            out.append(QFontMetricsF(font).elidedText(flat.mid(line.textStart()), Qt::ElideRight, width));
            break;
        }
        out.append(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return out;
}

// One shared file or link: its mark in a rounded tile, the name on one line (a link's text on at
// most two), and a muted line under it; a tap opens it.
class SharedRow : public QAbstractButton {
public:
    SharedRow(const QString &kind, const QString &title, int titleLines, const QString &detail, QWidget *parent)
        : QAbstractButton(parent), _kind(kind), _title(title), _titleLines(titleLines), _detail(detail)
    {
        setAccessibleName(title);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Measures with the same cutLines call, fonts and text width as paintEvent. The two must
        // change together, or the words would no longer fit the height given to the row.
        const int lines = int(cutLines(_title, titleFont(), textWidth(width), _titleLines).size());
        const int text = std::max(1, lines) * QFontMetrics(titleFont()).lineSpacing()
                         + QFontMetrics(detailFont()).lineSpacing() + 2;
        // The taller of tile and text decides. A title and detail that need less than 40 leave the
        // row at 40 + 2 * 8 = 56, the fixed height of CommonGroupRow.
        return std::max(kTile, text) + 2 * kPad;
    }
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange)
            setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A link row without a usable address is disabled and gets no hover background, so it
        // doesn't look like something to press.
        if (isEnabled() && underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.panelHigh));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        const QRectF tile(kPad, (height() - kTile) / 2.0, kTile, kTile);
        p.setPen(Qt::NoPen);
        QColor wash = rgba(palette.teal);
        wash.setAlphaF(0.12);
        p.setBrush(wash);
        p.drawRoundedRect(tile, 10, 10);
        // The inset of 9 on each side leaves the mark a box of 22 inside the tile of 40.
        paintSharedMark(p, _kind, tile.adjusted(9, 9, -9, -9), rgba(palette.tealText));
        const double left = kPad + kTile + 12;
        const double width = textWidth(this->width());
        const QStringList lines = cutLines(_title, titleFont(), width, _titleLines);
        const double titleStep = QFontMetricsF(titleFont()).lineSpacing();
        const double detailStep = QFontMetricsF(detailFont()).lineSpacing();
        // Centres title and detail as one block. The 2 is the gap between them, counted in
        // heightForWidth as well and added again where the detail is drawn.
        double y = (height() - (lines.size() * titleStep + detailStep + 2)) / 2.0;
        p.setFont(titleFont());
        p.setPen(rgba(palette.text));
        for (const QString &line : lines) {
            p.drawText(QRectF(left, y, width, titleStep), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += titleStep;
        }
        p.setFont(detailFont());
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, y + 2, width, detailStep), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(detailFont()).elidedText(_detail, Qt::ElideRight, width));
    }

private:
    static constexpr int kPad = 8;
    static constexpr int kTile = 40;
    // The words start after the pad, the tile and a gap of 12, and stop one pad before the right
    // edge: a row 240 wide leaves 240 - 60 - 8 = 172. The floor of 1 keeps the width positive
    // while a row is still very narrow.
    static double textWidth(int width) { return std::max(1, width - (kPad + kTile + 12) - kPad); }
    QFont titleFont() const { return typeFont(font(), TypeScale::rowTitle); }
    QFont detailFont() const { return typeFont(font(), TypeScale::detail); }

    QString _kind;
    QString _title;
    int _titleLines;
    QString _detail;
};

// A group shared with the person: its picture and its name on one line; a tap opens it.
class CommonGroupRow : public QAbstractButton {
public:
    CommonGroupRow(const BotInfo &group, QWidget *parent) : QAbstractButton(parent), _name(group.name())
    {
        setAccessibleName(_name);
        setAttribute(Qt::WA_Hover);
        setFixedHeight(56);
        auto *avatar = new Avatar(group.id, _name, group.avatar, 40, true, true, this);
        // The picture is a child widget lying over the button. Without this it would take the
        // mouse events itself and a tap on it would not open the group.
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        avatar->move(8, 8);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.panelHigh));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        const QFont font = typeFont(this->font(), TypeScale::rowTitle);
        // The words begin at 60, which is 8 before the picture, its 40 and a gap of 12, so group
        // names line up with the titles of the shared rows.
        const QRectF words(60, 0, std::max(1, width() - 60 - 8), height());
        p.setFont(font);
        p.setPen(rgba(palette.text));
        p.drawText(words, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(font).elidedText(_name, Qt::ElideRight, words.width()));
    }

private:
    QString _name;
};

// The hairline between the lists and the contact rows.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("profile-divider"));
        setFixedHeight(9);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The line sits at 4 in a height of 9, which leaves 4 of empty space on either side
        // without any layout spacing.
        p.fillRect(QRectF(0, 4, width(), 1), rgba(DozPalette::of(this).line));
    }
};

} // namespace

PersonProfileScreen::PersonProfileScreen(AppState &state, PersonInfo person, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _person(std::move(person)), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("person-profile"));
    // This has to come before the first rebuild(), which fills _body, and before any resize, which
    // passes _back on.
    const PageShell shell = buildPage(this, doz::tr("Hồ sơ"), {24, 8, 24, 24}, 8);
    _back = shell.back;
    _body = shell.body;

    // This signal names a person, so changes to others are skipped. The contact and block signals
    // below are taken without such a test and rebuild each time.
    connect(&_state.people(), &PeopleState::personChanged, this, [this](qint64 userId) {
        if (userId == _person.id)
            rebuild();
    });
    connect(&_state.people(), &PeopleState::contactListChanged, this, &PersonProfileScreen::rebuild);
    connect(&_state.blocks(), &BlocksState::blocksChanged, this, &PersonProfileScreen::rebuild);
    rebuild();
    // Both loads start after the first build, so the page already shows the given record while
    // they run. The first tab is loaded directly, because setTab() returns at once for the tab
    // that is already current.
    detach(_refresh(), "profile refresh");
    detach(_loadShared(_tab), "profile shared");
}

void PersonProfileScreen::offerCall(std::function<void()> call)
{
    // Kept as a member because each rebuild() makes the button anew. An empty function takes the
    // button away again.
    _call = std::move(call);
    rebuild();
}

PersonInfo PersonProfileScreen::shown() const
{
    const ChatBots &book = _state.chatsState().bots();
    // A book entry can exist without a person record. In that case, as with no entry at all, the
    // record given to the constructor is used, and that one is not updated later.
    if (book.contains(_person.id)) {
        const BotInfo entry = book.value(_person.id);
        if (entry.person)
            return *entry.person;
    }
    return _person;
}

QCoro::Task<> PersonProfileScreen::_refresh()
{
    // The lookup goes by username, so without one there is nothing to ask for. A deleted account
    // is not looked up either.
    if (_person.username.isEmpty() || _person.deleted)
        co_return;
    QPointer<PersonProfileScreen> self(this);
    try {
        auto fetch = _state.api->person(_person.username);
        const PersonInfo fresh = co_await fetch;
        // The fresh record goes to the shared state and not into _person, so this page gets to see
        // it through shown(). The check comes first because _state is reached through the screen
        // itself.
        if (self)
            _state.people().rememberPerson(fresh);
    } catch (const ApiException &) {
        // The record shown stays as it was.
    }
}

// Stores one page of a tab: a first page replaces the list, a later one is added at its end. It
// also decides whether the tab offers a further page.
void PersonProfileScreen::keepPage(const QString &tab, const QList<ChatMessage> &page, bool first)
{
    if (first)
        _lists[tab] = page;
    else
        _lists[tab].append(page);
    // A short page means the end is reached; a full one means there may be more. With exactly 50
    // items the button therefore stays, the next request brings 0 items, and 0 < 50 then removes
    // it.
    if (page.size() < kPage)
        _more.remove(tab);
    else
        _more.insert(tab);
}

// Loads the first page of a tab once. tab is taken by value because the callers pass _tab, which
// may change while the coroutine waits; the copy keeps the answer with the tab that asked.
QCoro::Task<> PersonProfileScreen::_loadShared(QString tab)
{
    // A stored list, even an empty one, or a request under way ends the call here. A failed tab is
    // in neither set, so the retry button, or leaving the tab and coming back, asks again.
    if (_lists.contains(tab) || _loading.contains(tab))
        co_return;
    QPointer<PersonProfileScreen> self(this);
    _loading.insert(tab);
    _failed.remove(tab);
    // The failure mark is cleared first, so this build shows the waiting sign in place of the
    // retry button.
    rebuild();
    try {
        auto fetch = _state.api->shared(_person.id, tab);
        const QList<ChatMessage> page = co_await fetch;
        // No look at the current tab is needed here: the page is filed under its own key and waits
        // there until that tab is shown.
        if (self)
            keepPage(tab, page, true);
    } catch (const ApiException &e) {
        if (self) {
            // With no chat between the two there is simply nothing shared. An empty first page is
            // stored, so the tab says it is empty and is not asked for again; other errors offer a
            // retry.
            if (e.status == 404 && e.code == QLatin1String("chat_not_found"))
                keepPage(tab, {}, true);
            else
                _failed.insert(tab);
        }
    }
    if (!self)
        co_return;
    _loading.remove(tab);
    rebuild();
}

QCoro::Task<> PersonProfileScreen::_moreShared()
{
    // The name is copied because _tab may change during the await. Without a first page there is
    // no id to continue from, so an unloaded or empty tab ends here.
    const QString tab = _tab;
    if (_loadingMore || !_lists.contains(tab) || _lists.value(tab).isEmpty())
        co_return;
    QPointer<PersonProfileScreen> self(this);
    // The next page is asked for by the smallest id held, found by comparing them all, so the
    // order of the list doesn't matter. Holding 90, 60 and 75, the request carries 60.
    qint64 before = _lists.value(tab).first().id;
    for (const ChatMessage &message : _lists.value(tab))
        before = std::min(before, message.id);
    _loadingMore = true;
    // Comparing tab names would not be enough. Asked in visit 0 of "media", then off to "files"
    // (1) and back (2), the name matches again but the visit doesn't, and the late page is
    // dropped.
    const int visit = _tabVisit;
    rebuild();
    try {
        auto fetch = _state.api->shared(_person.id, tab, before);
        const QList<ChatMessage> page = co_await fetch;
        // A page for a tab left behind is dropped, also when the tab is shown again meanwhile.
        if (self && _tabVisit == visit)
            keepPage(tab, page, false);
    } catch (const ApiException &e) {
        if (self)
            toast(this, e.message, ToastKind::refusal);
    }
    // _loadingMore may by now belong to a request of the newer visit. Clearing it here would
    // enable that visit's button while its page is still on the way.
    if (!self || _tabVisit != visit)
        co_return; // a later visit of a tab has its own button state
    _loadingMore = false;
    rebuild();
}

QCoro::Task<> PersonProfileScreen::_run(std::function<QCoro::Task<>()> action)
{
    // A second action is dropped, not queued. The flag is set before the first await, so two quick
    // clicks can't both get through.
    if (_busy)
        co_return;
    QPointer<PersonProfileScreen> self(this);
    _busy = true;
    try {
        // action is a by-value parameter and so lives in this coroutine's frame until the task is
        // done. Making the task and awaiting it both happen inside the try, so a refusal from
        // either is shown as a toast.
        auto running = action();
        co_await running;
    } catch (const ApiException &e) {
        if (self)
            toast(this, e.message, ToastKind::refusal);
    }
    if (self)
        _busy = false;
}

QCoro::Task<> PersonProfileScreen::_removeContact()
{
    QPointer<PersonProfileScreen> self(this);
    // The record is fixed before the question, so the name asked about and the id removed belong
    // to the same person even if the page is rebuilt meanwhile.
    const PersonInfo person = shown();
    auto ask = confirmInApp(this, doz::trf("Xoá {name} khỏi liên hệ?", {{QStringLiteral("name"), person.shownName()}}),
                            doz::tr("Tên riêng anh/chị đặt cũng mất. Cuộc trò chuyện vẫn giữ nguyên."), doz::tr("Xoá"),
                            {.danger = true});
    const bool sure = co_await ask;
    if (!sure || !self)
        co_return;
    // The action captures the state and the id rather than the screen, so it doesn't depend on the
    // page staying open. _busy is held only from here on, not while the question is open.
    AppState *state = &_state;
    const qint64 id = person.id;
    auto running = _run([state, id] { return state->people().removeContact(id); });
    co_await running;
}

void PersonProfileScreen::setTab(const QString &tab)
{
    if (_tab == tab)
        return;
    _tab = tab;
    // Raised before any new request can start, so that a page asked for earlier no longer matches
    // when it arrives.
    ++_tabVisit;
    // A further page of the tab left behind is dropped when it comes; its button works again.
    _loadingMore = false;
    // Needed although _loadShared() rebuilds too: for a tab already loaded that call returns at
    // once, and this build is what brings its list up.
    rebuild();
    detach(_loadShared(tab), "profile shared");
}

QString PersonProfileScreen::linkOf(const QString &text)
{
    // The match ends at white space, angle or round brackets, or a closing square bracket, so a
    // link written in brackets doesn't take the closing one along. Static, so the pattern is
    // compiled once.
    static const QRegularExpression web(QStringLiteral("https?://[^\\s<>()\\]]+"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = web.match(text);
    if (!match.hasMatch())
        return {};
    // Only the first match is tried. If it is not a valid URL the result is empty, even when
    // another address follows in the text.
    const QUrl address(trimLinkEnd(match.captured(0)));
    return address.isValid() ? address.toString() : QString();
}

void PersonProfileScreen::closeAndOpen(qint64 chatId, std::optional<qint64> at)
{
    // The pointer is taken before the route closes, because closing may take this screen with it;
    // after that no member may be read.
    AppState *state = &_state;
    closeOwnRoute(this);
    state->home().requestOpen(chatId, at);
}

// Adds the tab buttons and then one of four bodies for the current tab, tested in this order:
// failed, not loaded yet, empty, or the rows with an optional button for more.
void PersonProfileScreen::addShared(QWidget *page, const PersonInfo &person)
{
    _body->addWidget(pageLabel(doz::tr("Tệp và liên kết đã chia sẻ").toUpper(),
                               {.type = {12, QFont::Bold}, .role = &DozPalette::muted, .wrap = true}, page));
    auto *tabs = new QHBoxLayout;
    const std::pair<const char *, const char *> names[] = {{"media", "Ảnh & video"},
                                                           {"files", "Tệp|thẻ"},
                                                           {"links", "Liên kết"}};
    for (const auto &[key, label] : names) {
        const QString tab = QString::fromLatin1(key);
        auto *button = profileAction(QStringLiteral("profile-shared-") + tab, doz::tr(label), page);
        button->setInk(tab == _tab ? &DozPalette::teal : &DozPalette::muted);
        connect(button, &QPushButton::clicked, this, [this, tab] { setTab(tab); });
        tabs->addWidget(button, 1);
    }
    _body->addLayout(tabs);
    if (_failed.contains(_tab)) {
        _body->addWidget(
            pageLabel(doz::tr("Chưa tải được, thử lại"), {.role = &DozPalette::muted, .wrap = true}, page));
        auto *retry = profileAction(QStringLiteral("profile-shared-retry"), doz::tr("Thử lại"), page);
        connect(retry, &QPushButton::clicked, this, [this] { detach(_loadShared(_tab), "profile shared"); });
        _body->addWidget(retry, 0, Qt::AlignHCenter);
        return;
    }
    // No stored list and no failure means the first page is still awaited. This test must come
    // before the one for an empty list, since value() returns an empty list for a missing key as
    // well.
    if (!_lists.contains(_tab)) {
        auto *waiting = pageLabel(QStringLiteral("…"), {.role = &DozPalette::muted, .wrap = true}, page);
        waiting->setObjectName(QStringLiteral("profile-shared-loading"));
        _body->addWidget(waiting, 0, Qt::AlignHCenter);
        return;
    }
    const QList<ChatMessage> &list = _lists.value(_tab);
    if (list.isEmpty()) {
        auto *empty = pageLabel(doz::tr("Chưa có gì ở đây."), {.role = &DozPalette::muted, .wrap = true}, page);
        empty->setObjectName(QStringLiteral("profile-shared-empty"));
        _body->addWidget(empty, 0, Qt::AlignHCenter);
        return;
    }
    for (const ChatMessage &message : list) {
        if (message.file) {
            auto *row = new SharedRow(message.file->kind, message.file->name, 1,
                                      sizeLabel(message.file->size) + QStringLiteral(" · ") + shortDate(message.date),
                                      page);
            row->setObjectName(QStringLiteral("profile-file-%1").arg(message.id));
            // The chat with a person is addressed by that person's id. A file row leads to its
            // message in that chat; it doesn't open the file itself.
            const qint64 chat = person.id;
            const qint64 at = message.id;
            connect(row, &QAbstractButton::clicked, this, [this, chat, at] { closeAndOpen(chat, at); });
            _body->addWidget(row);
        } else {
            auto *row = new SharedRow(QStringLiteral("link"), message.text, 2, shortDate(message.date), page);
            row->setObjectName(QStringLiteral("profile-link-%1").arg(message.id));
            const QString address = linkOf(message.text);
            // A message without a file is treated as a link. When linkOf() finds no address the
            // text is still listed, but the row can't be pressed.
            row->setEnabled(!address.isEmpty());
            connect(row, &QAbstractButton::clicked, this, [address] { openLink(address); });
            _body->addWidget(row);
        }
    }
    if (_more.contains(_tab)) {
        auto *more = profileAction(QStringLiteral("profile-shared-more"), doz::tr("Xem thêm"), page);
        // Disabled while a page is on its way; _moreShared() rebuilds before and after its request
        // to show that.
        more->setEnabled(!_loadingMore);
        connect(more, &QPushButton::clicked, this, [this] { detach(_moreShared(), "profile more"); });
        _body->addWidget(more, 0, Qt::AlignHCenter);
    }
}

void PersonProfileScreen::addContactRows(QWidget *page, const PersonInfo &person)
{
    AppState *state = &_state;
    const qint64 id = person.id;
    if (person.contact) {
        auto *edit = profileAction(QStringLiteral("profile-edit-contact"), doz::tr("Sửa tên liên hệ"), page);
        const QString alias = person.alias;
        const QString name = person.name;
        // The alias and name are copied as they were at this build. The rename captures the state
        // and the id but not the screen, and it runs in the dialog, not through _run().
        connect(edit, &QPushButton::clicked, this, [this, state, id, alias, name] {
            if (_busy)
                return;
            AliasDialog::open(this, alias, name,
                              [state, id](QString text) { return state->people().renameContact(id, text); });
        });
        _body->addWidget(edit, 0, Qt::AlignLeft);
        auto *remove = profileAction(QStringLiteral("profile-remove-contact"), doz::tr("Xoá khỏi liên hệ"), page);
        // The flag is tested before the question is put, so none appears during another action.
        // _run() tests it once more after the answer, as an action may have begun in between.
        connect(remove, &QPushButton::clicked, this, [this] {
            if (!_busy)
                detach(_removeContact(), "profile remove contact");
        });
        _body->addWidget(remove, 0, Qt::AlignLeft);
    } else {
        auto *add = profileAction(QStringLiteral("profile-add-contact"), doz::tr("Thêm liên hệ"), page);
        connect(add, &QPushButton::clicked, this, [this, state, id] {
            // No test of _busy is needed here: _run() makes it, and there is no question to hold
            // back.
            detach(_run([state, id] { return state->people().addContact(id); }), "profile add contact");
        });
        _body->addWidget(add, 0, Qt::AlignLeft);
    }
}

void PersonProfileScreen::rebuild()
{
    // Widgets of the last build are given up here, so no pointer to a row may be kept from one
    // build to the next. What must survive, such as the tab or the paging flag, lives in members.
    retireItems(_body);
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    const PersonInfo person = shown();
    _body->addWidget(new Avatar(person.id, person.shownName(), person.avatar, kAvatar, false, true, page), 0,
                     Qt::AlignHCenter);
    auto *name = pageLabel(person.shownName(), {.type = TypeScale::name, .wrap = true, .align = Qt::AlignCenter}, page);
    name->setObjectName(QStringLiteral("profile-name"));
    _body->addWidget(name);
    // The person's own name gets a line only where the alias hides it. With no alias, or one equal
    // to the name, it would merely repeat the line above.
    if (!person.alias.isEmpty() && !person.name.isEmpty() && person.alias != person.name) {
        auto *own = pageLabel(person.name, {.role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter}, page);
        _body->addWidget(own);
    }
    if (!person.username.isEmpty()) {
        auto *chip = new CopyChip(QStringLiteral("@") + person.username, QStringLiteral("@") + person.username, {},
                                  page);
        chip->setObjectName(QStringLiteral("profile-username"));
        _body->addWidget(chip, 0, Qt::AlignHCenter);
    }
    if (!person.about.isEmpty()) {
        auto *about = pageLabel(person.about, {.wrap = true, .align = Qt::AlignCenter}, page);
        about->setObjectName(QStringLiteral("profile-about"));
        _body->addWidget(about);
    }
    if (!person.deleted) {
        auto *message = new DozButton(DozButton::Kind::filled, doz::tr("Nhắn tin"), page);
        message->setObjectName(QStringLiteral("profile-message"));
        connect(message, &QPushButton::clicked, this, &PersonProfileScreen::messageAsked);
        // With a call on offer the two buttons share a centred row; without one the message button
        // stands alone. A deleted account gets neither.
        if (_call) {
            auto *actions = new QHBoxLayout;
            actions->setSpacing(12);
            actions->addStretch(1);
            actions->addWidget(message);
            auto *call = new DozButton(DozButton::Kind::filled, doz::tr("Gọi thoại"), page);
            call->setObjectName(QStringLiteral("profile-call"));
            connect(call, &QPushButton::clicked, this, [this] {
                if (_call)
                    _call();
            });
            actions->addWidget(call);
            actions->addStretch(1);
            _body->addLayout(actions);
        } else {
            _body->addWidget(message, 0, Qt::AlignHCenter);
        }
    }
    addShared(page, person);

    QList<const ChatSummary *> common;
    // Looks through the chats held in the state, without a request. The break leaves the member
    // loop at the first match, so a group is listed once.
    for (const ChatSummary &row : _state.chatsState().chats())
        if (row.chat.isGroup)
            for (const Member &member : row.chat.members)
                if (member.id == person.id) {
                    common.append(&row);
                    break;
                }
    if (!common.isEmpty()) {
        _body->addWidget(pageLabel(doz::tr("Nhóm chung"),
                                   {.type = {13, QFont::Bold}, .role = &DozPalette::muted, .wrap = true}, page));
        for (const ChatSummary *row : common) {
            auto *group = new CommonGroupRow(row->chat, page);
            group->setObjectName(QStringLiteral("profile-group-%1").arg(row->chat.groupId()));
            // The id is copied for the click handler, which runs long after the list of pointers
            // is gone.
            const qint64 chat = row->chat.id;
            connect(group, &QAbstractButton::clicked, this, [this, chat] { closeAndOpen(chat, std::nullopt); });
            _body->addWidget(group);
        }
    }
    _body->addWidget(new Divider(page));
    if (!person.deleted)
        addContactRows(page, person);
    // Only blocking wears the danger ink; lifting a block is plain. Both this and the report stay
    // available for a deleted account, unlike the contact rows.
    const bool blocked = _state.blocks().isBlocked(person.id);
    auto *block = profileAction(QStringLiteral("profile-block"), blocked ? doz::tr("Bỏ chặn") : doz::tr("Chặn"), page,
                                !blocked);
    // Copied because the handlers below outlive person, a local of this build.
    const QString shownName = person.shownName();
    const qint64 id = person.id;
    connect(block, &QPushButton::clicked, this,
            [this, id, shownName] { detach(toggleBlock(this, _state, id, false, shownName, true), "profile block"); });
    _body->addWidget(block, 0, Qt::AlignLeft);
    auto *report = profileAction(QStringLiteral("profile-report"), doz::tr("Báo cáo"), page, true);
    connect(report, &QPushButton::clicked, this, [this, id, shownName] {
        detach(reportFlow(this, _state, id, shownName,
                          doz::trf("Báo cáo {name}", {{QStringLiteral("name"), shownName}}),
                          {.accountId = id, .chatId = id}),
               "profile report");
    });
    _body->addWidget(report, 0, Qt::AlignLeft);
    _body->addStretch(1);
}

void PersonProfileScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The returned widget has to be stored, as the next resize passes it in again.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("profile-close"));
}

} // namespace doz
