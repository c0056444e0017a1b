/*
 * Runs the panel where the user picks a person to write to or call, or starts a group. The screen
 * keeps the search results, the contacts and any error in its fields, and after a change builds
 * the whole row list anew and hands it to the list view. Typing goes through a debounce to a
 * server search, while the contacts load once on their own from the constructor. A pick travels
 * out as a signal before the route closes; the coroutines that opened the panel keep it in a
 * shared slot and act on it once the panel is gone. Coroutines may resume after the screen has
 * closed, so they check for that before touching its fields.
 */
#include "screens/new_message/new_message_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "screens/new_message/new_message_rows.h"
#include "parts/ui/panel_parts.h"
#include "people/ui/my_qr.h"
#include "state/home_state.h"
#include "state/people.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>
#include <memory>

namespace doz {

namespace {

// In a person row the 44 px avatar leaves 10 px above and below it in the 64 px height.
constexpr int kRowHeight = 64;
// Also sets the text column of the action rows, so their labels line up with the names of people.
constexpr int kAvatar = 44;
constexpr int kDot = 12;
constexpr int kInviteWidth = 190;

QFont rowFont(int px, QFont::Weight weight)
{
    // Starting from the application font keeps its family; the pixel size replaces whatever size
    // it had.
    QFont font = QGuiApplication::font();
    font.setPixelSize(px);
    font.setWeight(weight);
    return font;
}

// A section title or a centred note, in the muted ink.
class NewTextRow final : public NewMessageRow {
public:
    // The title flag chooses font, alignment and margins together, so measuring and painting must
    // both go through the helpers below.
    NewTextRow(QString key, QString text, bool title)
        : NewMessageRow(std::move(key)), _text(std::move(text)), _title(title)
    {
    }
    QString text() const override { return _text; }
    void paint(QPainter &p, int width) override
    {
        p.setFont(font());
        p.setPen(rgba(DozPalette::current().muted));
        p.drawText(QRectF(QPointF(margins().left(), margins().top()), textSize(width)), flags(), _text);
    }

protected:
    // Height follows the wrapped text: the measured height is rounded up so the last line is not
    // cut, then the vertical margins are added. Paint uses the same textSize, so the drawn box
    // matches the reserved one.
    int layoutFor(int width) override
    {
        const QSizeF box = textSize(width);
        return int(std::ceil(box.height())) + margins().top() + margins().bottom();
    }

private:
    QFont font() const { return _title ? rowFont(13, QFont::Bold) : rowFont(14, QFont::Normal); }
    int flags() const
    {
        return _title ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter | Qt::TextWordWrap);
    }
    QMargins margins() const { return _title ? QMargins(16, 14, 16, 6) : QMargins(24, 16, 24, 16); }
    QSizeF textSize(int width) const
    {
        // At width 360 a note wraps within 360 - 24 - 24 = 312 px and a title gets 328 px. The
        // floor of 1 keeps the width positive when the list is narrower than its margins.
        const double inner = std::max(1, width - margins().left() - margins().right());
        // The huge height lets a wrapped note grow freely. The result carries the full inner
        // width, not the text's own, so a short note is centred across the row.
        const QRectF bound = QFontMetricsF(font()).boundingRect(QRectF(0, 0, inner, 1e6), flags(), _text);
        return {inner, bound.height()};
    }

    QString _text;
    bool _title;
};

// The small progress ring of a running search.
class NewRingRow final : public NewMessageRow {
public:
    NewRingRow() : NewMessageRow(QStringLiteral("new-results-ring")) {}
    QString text() const override { return {}; }
    void paint(QPainter &p, int width) override
    {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::current().teal), 2.5, Qt::SolidLine, Qt::RoundCap));
        const QRectF ring(width / 2.0 - 10, 56 / 2.0 - 10, 20, 20);
        // Qt counts arc angles in sixteenths of a degree. The arc starts at twelve o'clock and
        // runs clockwise through 270 degrees, leaving the upper left quarter open.
        p.drawArc(ring, 90 * 16, -270 * 16);
    }

protected:
    int layoutFor(int) override { return 56; }
};

// A row that runs its action on a click that starts and ends on it, or on Enter and Space.
class NewTapRow : public NewMessageRow {
public:
    NewTapRow(QString key, std::function<void()> action) : NewMessageRow(std::move(key)), _action(std::move(action)) {}
    bool focusable() const override { return true; }
    // The local copy keeps the function and what it captured alive while it runs, even if the row
    // that owned it is deleted meanwhile. An empty action does nothing.
    void activate() override
    {
        // The action may rebuild the list and with it delete this row: nothing of it is read after.
        if (auto action = _action)
            action();
    }
    // Pressing another button while the left one is held clears the flag and so cancels the click.
    void press(QMouseEvent *event) override { _pressed = event->button() == Qt::LeftButton; }
    void release(QMouseEvent *event) override
    {
        // The exchange clears the flag on whatever release comes first, so a press that ended
        // outside the row cannot be completed by a later release. Activation comes last because
        // the row may not survive it.
        if (std::exchange(_pressed, false) && event->button() == Qt::LeftButton && event->position().y() >= 0
            && event->position().y() < height())
            activate();
    }

private:
    std::function<void()> _action;
    bool _pressed = false;
};

// One person: avatar with the online dot, shown name, and "@username · presence".
class NewPersonRow final : public NewTapRow {
public:
    // The subtitle comes ready made because presence depends on the time; it stays as given until
    // the list is rebuilt.
    NewPersonRow(QString key, PersonInfo person, QString subtitle, std::function<void()> action)
        : NewTapRow(std::move(key), std::move(action)), _person(std::move(person)), _subtitle(std::move(subtitle))
    {
    }
    QString text() const override { return _person.shownName(); }
    QString detail() const override { return _subtitle; }
    void paint(QPainter &p, int width) override
    {
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::current();
        const QRectF face(16, (kRowHeight - kAvatar) / 2.0, kAvatar, kAvatar);
        paintAvatar(p, face, {.id = _person.id, .name = _person.shownName(), .key = _person.avatar});
        if (_person.status.online) {
            // The dot sits in the avatar's lower right corner. Its ellipse is inset by 1 px so
            // that the 2 px outline, centred on the edge, stays inside the 12 px square; the
            // outline in the panel's colour sets the dot off from the picture.
            const QRectF dot(face.right() - kDot, face.bottom() - kDot, kDot, kDot);
            p.setBrush(rgba(palette.teal));
            p.setPen(QPen(rgba(palette.panel), 2.0));
            p.drawEllipse(dot.adjusted(1, 1, -1, -1));
        }
        const double left = face.right() + 12;
        // The avatar ends at 60, so text starts at 72; at width 360 it has 360 - 72 - 16 = 272 px
        // before it is elided.
        const double textWidth = width - left - 16;
        const QFont title = rowFont(15, QFont::DemiBold);
        p.setFont(title);
        p.setPen(rgba(palette.text));
        // Without a subtitle the 20 px name is centred at 22. With one, the name takes 12 to 32
        // and the subtitle 34 to 52, which leaves 12 px at both ends.
        const double titleTop = _subtitle.isEmpty() ? (kRowHeight - 20) / 2.0 : 12;
        p.drawText(QRectF(left, titleTop, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(title).elidedText(_person.shownName(), Qt::ElideRight, textWidth));
        if (_subtitle.isEmpty())
            return;
        const QFont sub = rowFont(13, QFont::Normal);
        p.setFont(sub);
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, 34, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(sub).elidedText(_subtitle, Qt::ElideRight, textWidth));
    }

protected:
    int layoutFor(int) override { return kRowHeight; }

private:
    PersonInfo _person;
    QString _subtitle;
};

// An entry of the "Thêm" section: an icon on a round plate, the label and an optional end text.
class NewActionRow final : public NewTapRow {
public:
    enum class Icon { group, qr, link };

    NewActionRow(QString key, Icon icon, QString label, std::function<void()> action, QString end = {})
        : NewTapRow(std::move(key), std::move(action)), _icon(icon), _label(std::move(label)), _end(std::move(end))
    {
    }
    QString text() const override { return _label; }
    QString detail() const override { return _end; }
    // Gives the full end text, since paint may shorten it.
    QString toolTipAt(QPoint) const override { return _end; }
    void paint(QPainter &p, int width) override
    {
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::current();
        // The 2 px shift centres the 40 px plate at x = 38, the same axis as the 44 px avatars of
        // the person rows.
        const QRectF plate(16 + 2, (kHeight - 40) / 2.0, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.panelHigh));
        p.drawEllipse(plate);
        paintIcon(p, plate.center(), rgba(palette.tealText));
        const double left = 16 + kAvatar + 12;
        p.setFont(rowFont(15, QFont::DemiBold));
        p.setPen(rgba(palette.text));
        const QFont end = rowFont(13, QFont::Normal);
        // The end text takes its own width up to 190 px: a 150 px link reserves 150, a 260 px one
        // reserves 190 and is elided. The label gets what is left, less an 8 px gap, so at width
        // 360 beside a full 190 px link it has 74 px.
        const double endWidth = _end.isEmpty()
                                    ? 0
                                    : std::min<double>(kInviteWidth, QFontMetricsF(end).horizontalAdvance(_end));
        p.drawText(QRectF(left, 0, width - left - 16 - endWidth - 8, kHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   _label);
        if (_end.isEmpty())
            return;
        p.setFont(end);
        p.setPen(rgba(palette.muted));
        // the end text as it fits its 190 px
        p.drawText(QRectF(width - 16 - endWidth, 0, endWidth, kHeight), Qt::AlignRight | Qt::AlignVCenter,
                   QFontMetricsF(end).elidedText(_end, Qt::ElideRight, kInviteWidth));
    }

protected:
    int layoutFor(int) override { return kHeight; }

private:
    static constexpr int kHeight = 56;

    // Icons are drawn as strokes around the plate's centre, so moving the plate moves them too.
    void paintIcon(QPainter &p, QPointF c, const QColor &ink) const
    {
        // The plate was painted without a pen, so one has to be set again before any stroke shows.
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Without this the plate's fill would still be active and would fill the closed shapes.
        p.setBrush(Qt::NoBrush);
        switch (_icon) {
        case Icon::group:
            p.drawEllipse(c + QPointF(-3, -4), 3.5, 3.5);
            // The upper half of an ellipse forms the shoulders under the head; the two lines after
            // it cross at (5, 1) as a plus sign.
            p.drawArc(QRectF(c.x() - 9, c.y() + 1, 12, 10), 0, 180 * 16);
            p.drawLine(c + QPointF(5, -3), c + QPointF(5, 5));
            p.drawLine(c + QPointF(1, 1), c + QPointF(9, 1));
            break;
        case Icon::qr:
            for (const QPointF corner : {QPointF(-8, -8), QPointF(2, -8), QPointF(-8, 2)})
                p.drawRect(QRectF(c + corner, QSizeF(6, 6)));
            // The round cap of the pen turns single points into visible dots in the corner that
            // has no square.
            p.drawPoint(c + QPointF(5, 5));
            p.drawPoint(c + QPointF(8, 8));
            break;
        case Icon::link:
            // The two capsules overlap by 2 px around the centre, which makes them read as joined
            // links.
            p.drawRoundedRect(QRectF(c.x() - 9, c.y() - 3.5, 10, 7), 3.5, 3.5);
            p.drawRoundedRect(QRectF(c.x() - 1, c.y() - 3.5, 10, 7), 3.5, 3.5);
            break;
        }
    }

    Icon _icon;
    QString _label;
    QString _end;
};

// Joining a list puts the separator only between parts that exist: a person without presence text
// shows just "@lan". With neither part the result is empty and the row centres the name.
QString subtitleOf(const PersonInfo &person, const Timestamp &now)
{
    QStringList parts;
    if (!person.username.isEmpty())
        parts << QStringLiteral("@") + person.username;
    const QString presence = personStatusText(person, now);
    if (!presence.isEmpty())
        parts << presence;
    return parts.join(QStringLiteral(" · "));
}

// The link without its scheme, as the invitation entry shows it.
QString withoutScheme(const QString &link)
{
    const qsizetype at = link.indexOf(QStringLiteral("://"));
    return at < 0 ? link : link.mid(at + 3);
}

} // namespace

// The state is held by pointer across the waits, so it must outlive this coroutine. Closing the
// panel without a pick ends it with nothing done.
QCoro::Task<> openNewMessage(QWidget *context, AppState &state, const GroupCreatePart *groupCreate)
{
    // The calling widget may be destroyed while the panel is open; the guarded pointer turns null
    // then.
    QPointer<QWidget> view(context);
    AppState *s = &state;
    // Shared ownership lets the signal handler write the pick and the coroutine read it
    // afterwards, whichever of the two lives longer.
    auto picked = std::make_shared<std::optional<NewMessagePick>>();
    auto shown = showPanel(context, [s, picked](bool inPanel) -> QWidget * {
        auto *screen = new NewMessageScreen(*s, inPanel, false);
        QObject::connect(screen, &NewMessageScreen::picked, screen,
                         [picked](const NewMessagePick &pick) { *picked = pick; });
        return screen;
    });
    co_await shown;
    if (!*picked)
        co_return;
    // The first star reaches the optional and the second its variant; get_if gives null for a
    // group pick, which falls through to the form below.
    if (const auto *person = std::get_if<NewMessagePerson>(&**picked)) {
        // The open request carries just the id, so the full person is handed over first. This path
        // does not need the calling view, which is why the view is checked only for a group.
        s->people().personChat(person->person);
        s->home().requestOpen(person->person.id);
        co_return;
    }
    // A new group: the form, once the panel is gone and while the calling view is still there.
    if (!view || !groupCreate)
        co_return;
    // Stays empty when the form closes without creating a group, and then nothing is opened.
    auto made = std::make_shared<std::optional<qint64>>();
    auto form = showPanel(view, [s, made, groupCreate](bool inPanel) -> QWidget * {
        return groupCreate->groupCreateScreen(*s, inPanel, [made](const BotInfo &group) { *made = group.id; });
    });
    co_await form;
    if (*made)
        s->home().requestOpen(**made);
}

// Opens the same screen in call mode and returns the person instead of opening a chat. The result
// is empty when the panel closes without a pick.
QCoro::Task<std::optional<PersonInfo>> pickPersonToCall(QWidget *context, AppState &state)
{
    AppState *s = &state;
    auto picked = std::make_shared<std::optional<PersonInfo>>();
    auto shown = showPanel(context, [s, picked](bool inPanel) -> QWidget * {
        auto *screen = new NewMessageScreen(*s, inPanel, true);
        QObject::connect(screen, &NewMessageScreen::picked, screen, [picked](const NewMessagePick &pick) {
            if (const auto *person = std::get_if<NewMessagePerson>(&pick))
                *picked = person->person;
        });
        return screen;
    });
    co_await shown;
    co_return std::move(*picked);
}

// The order matters at the end: the search field, the list and the back placeholder must exist
// before the first rebuild, which reads the field and fills the list. Contacts load afterwards, so
// the screen is usable before they arrive.
NewMessageScreen::NewMessageScreen(AppState &state, bool inPanel, bool callMode, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel), _callMode(callMode)
{
    setObjectName(QStringLiteral("new-message"));
    setPanelKind(this, PanelKind::other);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("new-message-header"));
    header->setFixedHeight(60);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 12, 0);
    _back = new QWidget(header); // the real button once the width is known
    headerRow->addWidget(_back);
    QLabel *title = pageLabel(callMode ? doz::tr("Cuộc gọi mới") : doz::tr("Tin nhắn mới"),
                              {.type = {17, QFont::DemiBold}}, header);
    title->setObjectName(QStringLiteral("new-message-title"));
    headerRow->addWidget(title, 1);
    column->addWidget(header);

    _search = addPageSearch(*column, QStringLiteral("new-message-search"), doz::tr("Tìm @tên hoặc tên"), this);
    connect(_search, &AppTextField::textChanged, this, [this](const QString &text) { _onQuery(text); });

    _list = new VisibleListView(std::vector<std::unique_ptr<VisibleRow>>(), safeAreaBottom() + 24, this);
    _list->setObjectName(QStringLiteral("new-message-list"));
    _list->viewport()->setAutoFillBackground(false); // the panel shows through
    column->addWidget(_list, 1);

    updateBackGlyph();
    rebuild();
    detach(loadContacts(), "new message contacts");
}

// A guarded pointer to this screen is not yet cleared while this body runs, as the QWidget base
// does that later; the closed flag covers the time until then.
NewMessageScreen::~NewMessageScreen()
{
    _closed = true;
    _debounce.cancel();
}

// Counts the characters that matter for the minimum length. The first "@" is dropped wherever it
// stands, and the second trim removes a space it leaves behind: " @ an " becomes "@ an", then "
// an", then "an", giving 2. A lone "@" gives 0.
int NewMessageScreen::queryLength(const QString &text)
{
    QString query = text.trimmed();
    if (const qsizetype at = query.indexOf(u'@'); at >= 0)
        query.remove(at, 1);
    return int(query.trimmed().size());
}

// Trimmed in the same way as the text sent to the search, because a late answer is accepted only
// if the two are equal.
QString NewMessageScreen::_current() const
{
    return _search->text().trimmed();
}

// Cancelling first keeps a waiting search for the older text from firing. The searching flag is
// set before the delay, so the ring can show at once. A longer query keeps the earlier results on
// screen until its answer comes; one that is too short clears them.
void NewMessageScreen::_onQuery(const QString &text)
{
    _debounce.cancel();
    const QString trimmed = text.trimmed();
    const bool longEnough = queryLength(trimmed) >= kMinQuery;
    _error.reset();
    _searching = longEnough;
    if (!longEnough)
        _results.clear();
    rebuild();
    if (!longEnough)
        return;
    QPointer<NewMessageScreen> self(this);
    // The trimmed text is captured by value, so the search asks for what was typed when the timer
    // started.
    _debounce.start(kDebounceMs, [self, trimmed] {
        if (self && !self->_closed)
            detach(self->_ask(trimmed), "new message search");
    });
}

// Takes the text by value because the coroutine outlives the call that started it. Failures are
// kept in a local until it is known that the screen still wants the answer.
QCoro::Task<> NewMessageScreen::_ask(QString text)
{
    QPointer<NewMessageScreen> self(this);
    AppState *state = &_state;
    QList<PersonInfo> found;
    std::optional<QString> failure;
    try {
        auto request = state->api->searchPeople(text);
        found = co_await std::move(request);
    } catch (const ApiException &error) {
        failure = error.message;
    } catch (...) {
        // Anything else ends the search too, or the ring would spin for good.
        failure = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    // Drops an answer that came too late: if "an" was asked and the field now says "anh", the
    // result is ignored and the searching flag stays set for the newer query. The null check must
    // come first, since the other tests read the screen.
    if (!self || self->_closed || self->_current() != text)
        co_return;
    _searching = false;
    // Cleared after a failure too, so the next query starts with the ring and not with rows from
    // an older search.
    _results.clear();
    if (failure) {
        _error = failure;
    } else {
        // The user's own account is left out of the results; while signed out there is no id to
        // compare and the list is taken whole.
        const std::optional<qint64> me = state->user() ? std::optional<qint64>(state->user()->id) : std::nullopt;
        for (const PersonInfo &person : std::as_const(found)) {
            if (!me || person.id != *me)
                _results.append(person);
        }
    }
    rebuild();
}

// Until an answer arrives the contacts stay unset and the list shows no section for them. An API
// failure adds a note at the end of the list, while search and the other entries keep working.
QCoro::Task<> NewMessageScreen::loadContacts()
{
    QPointer<NewMessageScreen> self(this);
    AppState *state = &_state;
    try {
        auto request = state->api->contacts();
        QList<PersonInfo> list = co_await std::move(request);
        if (!self || self->_closed)
            co_return;
        _contacts = std::move(list);
    } catch (const ApiException &) {
        if (!self || self->_closed)
            co_return;
        _contactsFailed = true;
    }
    rebuild();
}

void NewMessageScreen::_pick(const NewMessagePick &pick)
{
    // The signal must go out before the route closes, because the opener reads its slot as soon as
    // the panel has finished.
    emit picked(pick);
    closeOwnRoute(this);
}

// Builds the rows from the current fields in a fixed order: results, further entries, contacts.
// Code that changes one of those fields has to call this for the change to show.
void NewMessageScreen::rebuild()
{
    ++_builds;
    std::vector<std::unique_ptr<VisibleRow>> rows;
    // Takes ownership of the new row at once; the whole vector is later moved into the list.
    const auto add = [&rows](VisibleRow *row) { rows.emplace_back(row); };
    // One reading of the time serves the whole build, so presence texts agree with each other. A
    // clock set on the state takes precedence.
    const QDateTime now = _state._clock ? _state._clock() : Clock::current().now();
    // The action holds its own copy of the person, so a tap stays valid after the results or
    // contacts it came from are replaced. The time is captured by reference, which is fine because
    // the helper is used only within this call.
    const auto personRow = [this, &now](const PersonInfo &person, const QString &key) {
        return new NewPersonRow(key, person, subtitleOf(person, now),
                                [this, person] { _pick(NewMessagePerson{person}); });
    };

    const QString text = _current();
    if (queryLength(text) >= kMinQuery) {
        add(new NewTextRow(QStringLiteral("new-results-title"), doz::tr("Kết quả"), true));
        // The ring appears only when there are no earlier results to keep showing; the
        // empty-result note waits until the search has ended.
        if (_searching && _results.isEmpty()) {
            add(new NewRingRow);
        } else if (_error) {
            add(new NewTextRow(QStringLiteral("new-results-note"), *_error, false));
        } else if (_results.isEmpty()) {
            add(new NewTextRow(QStringLiteral("new-results-note"),
                               doz::trf("Không tìm thấy ai cho \"{q}\". Người ấy có thể đã tắt tìm bằng @tên — nhờ "
                                        "họ gửi liên kết.",
                                        {{QStringLiteral("q"), text}}),
                               false));
        } else {
            // Results and contacts use different key prefixes, so person 7 can appear as
            // "new-person-7" and "new-contact-7" in the same list.
            for (const PersonInfo &person : std::as_const(_results))
                add(personRow(person, QStringLiteral("new-person-%1").arg(person.id)));
        }
    }

    // Call mode offers people only, so the group, QR and invitation entries are left out.
    if (!_callMode) {
        add(new NewTextRow(QStringLiteral("new-more-title"), doz::tr("Thêm"), true));
        add(new NewActionRow(QStringLiteral("new-group"), NewActionRow::Icon::group, doz::tr("Tạo nhóm"),
                             [this] { _pick(NewMessageGroup{}); }));
        const QString username = _state.user() ? _state.user()->username : QString();
        // The invitation link is made from the username, so without one neither the link nor the
        // QR entry is offered.
        if (!username.isEmpty()) {
            add(new NewActionRow(QStringLiteral("new-my-qr"), NewActionRow::Icon::qr, doz::tr("Mã QR của tôi"),
                                 [this] { openMyQr(); }));
            add(new NewActionRow(
                QStringLiteral("new-invite"), NewActionRow::Icon::link, doz::tr("Mời bằng liên kết"),
                [this] { copyInvite(); }, withoutScheme(myPersonLink(username))));
        }
    }

    // An empty contact list gets no title, just like one that has not loaded yet.
    if (_contacts && !_contacts->isEmpty()) {
        add(new NewTextRow(QStringLiteral("new-contacts-title"),
                           doz::trf("Liên hệ ({n})", {{QStringLiteral("n"), QString::number(_contacts->size())}}),
                           true));
        for (const PersonInfo &person : std::as_const(*_contacts))
            add(personRow(person, QStringLiteral("new-contact-%1").arg(person.id)));
    }
    if (_contactsFailed)
        add(new NewTextRow(QStringLiteral("new-contacts-failed"), doz::tr("Chưa tải được danh bạ."), false));

    // The list keeps its scroll offset where it can.
    _list->setRows(std::move(rows));
}

// Copies the full link with its scheme, although the row shows it without. The username is read
// again here, as the account may have changed since the row was built.
void NewMessageScreen::copyInvite()
{
    const QString username = _state.user() ? _state.user()->username : QString();
    if (username.isEmpty())
        return;
    const QString link = myPersonLink(username);
    copyText(link);
    // The clipboard answers by what it holds: a refused write leaves something else there.
    const QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard || clipboard->text(QClipboard::Clipboard) != link) {
        toast(this, doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại."), ToastKind::refusal);
        return;
    }
    toast(this, doz::tr("Đã sao chép liên kết"), ToastKind::success);
}

void NewMessageScreen::openMyQr()
{
    AppState *state = &_state;
    // The widget and the state are passed as parameters because those are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone once the
    // coroutine first suspends.
    detach(
        [](QWidget *context, AppState *s) -> QCoro::Task<> {
            auto shown = showPanel(context, [s](bool) { return new MyQrScreen(*s); });
            co_await shown;
        }(this, state),
        "new message qr");
}

void NewMessageScreen::updateBackGlyph()
{
    // The helper takes the present back widget and returns the one to keep, so the field must be
    // reassigned for the next call to start from the right widget.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("new-message-back"));
}

void NewMessageScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateBackGlyph();
}

// The route is looked up here because the constructor runs before the screen has been placed in
// one. The flag is set only when a route was found: a show without one tries again next time, and
// repeated shows do not connect twice.
void NewMessageScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_watchingRoute)
        return;
    // Closing ends the screen's work at once: the waiting search goes, late answers are dropped.
    QPointer<NewMessageScreen> self(this);
    const auto closeDown = [self] {
        if (!self)
            return;
        self->_closed = true;
        self->_debounce.cancel();
    };
    if (DialogRoute *dialog = DialogRoute::of(this)) {
        connect(dialog, &DialogRoute::finished, this, closeDown);
        _watchingRoute = true;
    } else if (Route *route = Route::of(this)) {
        connect(route, &Route::finished, this, closeDown);
        _watchingRoute = true;
    }
}

// A new parent can change where the screen is shown, so the back button is worked out again.
void NewMessageScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange)
        updateBackGlyph();
}

} // namespace doz
