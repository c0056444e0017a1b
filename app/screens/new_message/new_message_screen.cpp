#include "screens/new_message/new_message_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "home/ui/folder_screen_parts.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "screens/panel_seams.h"
#include "state/home_state.h"
#include "state/people.h"
#include "state/state.h"
#include "ui/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "ui/icons.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace doz {

namespace {

constexpr int kRowHeight = 64;
constexpr int kAvatar = 44;
constexpr int kDot = 12;
constexpr int kInviteWidth = 190;

QLabel *textLabel(const QString &text, int px, QFont::Weight weight, PaletteRole role, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(px);
    font.setWeight(weight);
    label->setFont(font);
    followPaletteRole(label, role);
    return label;
}

QLabel *heading(const QString &text, const QString &key, QWidget *parent)
{
    QLabel *label = textLabel(text, 13, QFont::Bold, &DozPalette::muted, parent);
    label->setObjectName(key);
    label->setContentsMargins(16, 14, 16, 6);
    return label;
}

QLabel *note(const QString &text, const QString &key, QWidget *parent)
{
    QLabel *label = textLabel(text, 14, QFont::Normal, &DozPalette::muted, parent);
    label->setObjectName(key);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setContentsMargins(24, 16, 24, 16);
    return label;
}

// The small progress ring of a running search.
class Ring : public QWidget {
public:
    explicit Ring(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("new-results-ring"));
        setFixedHeight(56);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::of(this).teal), 2.5, Qt::SolidLine, Qt::RoundCap));
        const QRectF ring(width() / 2.0 - 10, height() / 2.0 - 10, 20, 20);
        p.drawArc(ring, 90 * 16, -270 * 16);
    }
};

// One person: avatar with the online dot, shown name, and "@username · presence".
class PersonRow : public QAbstractButton {
public:
    PersonRow(PersonInfo person, QString subtitle, QWidget *parent)
        : QAbstractButton(parent), _person(std::move(person)), _subtitle(std::move(subtitle))
    {
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kRowHeight);
        setAccessibleName(_person.shownName());
    }
    QSize sizeHint() const override { return {200, kRowHeight}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        if (underMouse())
            p.fillRect(rect(), rgba(palette.panelHigh));
        const QRectF face(16, (kRowHeight - kAvatar) / 2.0, kAvatar, kAvatar);
        paintAvatar(p, face, {.id = _person.id, .name = _person.shownName(), .key = _person.avatar});
        if (_person.status.online) {
            const QRectF dot(face.right() - kDot, face.bottom() - kDot, kDot, kDot);
            p.setBrush(rgba(palette.teal));
            p.setPen(QPen(rgba(palette.panel), 2.0));
            p.drawEllipse(dot.adjusted(1, 1, -1, -1));
        }
        const double left = face.right() + 12;
        const double textWidth = width() - left - 16;
        QFont title = font();
        title.setPixelSize(15);
        title.setWeight(QFont::DemiBold);
        p.setFont(title);
        p.setPen(rgba(palette.text));
        const double titleTop = _subtitle.isEmpty() ? (kRowHeight - 20) / 2.0 : 12;
        p.drawText(QRectF(left, titleTop, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(title).elidedText(_person.shownName(), Qt::ElideRight, textWidth));
        if (_subtitle.isEmpty())
            return;
        QFont sub = font();
        sub.setPixelSize(13);
        p.setFont(sub);
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, 34, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(sub).elidedText(_subtitle, Qt::ElideRight, textWidth));
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    PersonInfo _person;
    QString _subtitle;
};

// An entry of the "Thêm" section: an icon on a round plate, the label and an optional end text.
class ActionRow : public QAbstractButton {
public:
    enum class Icon { group, qr, link };

    ActionRow(Icon icon, const QString &label, QWidget *parent) : QAbstractButton(parent), _icon(icon)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(56);
    }
    void setEndText(const QString &text)
    {
        _end = text;
        update();
    }
    // The end text as it fits its 190 px.
    QString shownEnd() const { return QFontMetricsF(endFont()).elidedText(_end, Qt::ElideRight, kInviteWidth); }
    QSize sizeHint() const override { return {200, 56}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        if (underMouse())
            p.fillRect(rect(), rgba(palette.panelHigh));
        const QRectF plate(16 + 2, (height() - 40) / 2.0, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.panelHigh));
        p.drawEllipse(plate);
        paintIcon(p, plate.center(), rgba(palette.tealText));
        const double left = 16 + kAvatar + 12;
        QFont label = font();
        label.setPixelSize(15);
        label.setWeight(QFont::DemiBold);
        p.setFont(label);
        p.setPen(rgba(palette.text));
        const double endWidth = _end.isEmpty()
                                    ? 0
                                    : std::min<double>(kInviteWidth, QFontMetricsF(endFont()).horizontalAdvance(_end));
        p.drawText(QRectF(left, 0, width() - left - 16 - endWidth - 8, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   text());
        if (_end.isEmpty())
            return;
        p.setFont(endFont());
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(width() - 16 - endWidth, 0, endWidth, height()), Qt::AlignRight | Qt::AlignVCenter,
                   shownEnd());
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QFont endFont() const
    {
        QFont end = font();
        end.setPixelSize(13);
        return end;
    }
    void paintIcon(QPainter &p, QPointF c, const QColor &ink) const
    {
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        switch (_icon) {
        case Icon::group:
            p.drawEllipse(c + QPointF(-3, -4), 3.5, 3.5);
            p.drawArc(QRectF(c.x() - 9, c.y() + 1, 12, 10), 0, 180 * 16);
            p.drawLine(c + QPointF(5, -3), c + QPointF(5, 5));
            p.drawLine(c + QPointF(1, 1), c + QPointF(9, 1));
            break;
        case Icon::qr:
            for (const QPointF corner : {QPointF(-8, -8), QPointF(2, -8), QPointF(-8, 2)})
                p.drawRect(QRectF(c + corner, QSizeF(6, 6)));
            p.drawPoint(c + QPointF(5, 5));
            p.drawPoint(c + QPointF(8, 8));
            break;
        case Icon::link:
            p.drawRoundedRect(QRectF(c.x() - 9, c.y() - 3.5, 10, 7), 3.5, 3.5);
            p.drawRoundedRect(QRectF(c.x() - 1, c.y() - 3.5, 10, 7), 3.5, 3.5);
            break;
        }
    }

    Icon _icon;
    QString _end;
};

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

QString myPersonLink(const QString &username)
{
    QUrl origin(serviceOrigin());
    origin.setScheme(QStringLiteral("https"));
    QString base = origin.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/u/") + QString::fromLatin1(QUrl::toPercentEncoding(username));
}

QCoro::Task<> openNewMessage(QWidget *context, AppState &state)
{
    QPointer<QWidget> view(context);
    AppState *s = &state;
    auto picked = std::make_shared<std::optional<NewMessagePick>>();
    auto shown = showPanel(context, [s, picked](bool inPanel) -> QWidget * {
        return new NewMessageScreen(*s, inPanel, false, [picked](const NewMessagePick &pick) { *picked = pick; });
    });
    co_await shown;
    if (!*picked)
        co_return;
    if (const auto *person = std::get_if<NewMessagePerson>(&**picked)) {
        s->people().personChat(person->person);
        s->home().requestOpen(person->person.id);
        co_return;
    }
    // A new group: the form, once the panel is gone and while the calling view is still there.
    if (!view || !PanelSeams::groupCreateScreen)
        co_return;
    auto made = std::make_shared<std::optional<qint64>>();
    auto form = showPanel(view, [s, made](bool inPanel) -> QWidget * {
        return PanelSeams::groupCreateScreen(*s, inPanel, [made](const BotInfo &group) { *made = group.id; });
    });
    co_await form;
    if (*made)
        s->home().requestOpen(**made);
}

QCoro::Task<std::optional<PersonInfo>> pickPersonToCall(QWidget *context, AppState &state)
{
    AppState *s = &state;
    auto picked = std::make_shared<std::optional<PersonInfo>>();
    auto shown = showPanel(context, [s, picked](bool inPanel) -> QWidget * {
        return new NewMessageScreen(*s, inPanel, true, [picked](const NewMessagePick &pick) {
            if (const auto *person = std::get_if<NewMessagePerson>(&pick))
                *picked = person->person;
        });
    });
    co_await shown;
    co_return *picked;
}

NewMessageScreen::NewMessageScreen(AppState &state, bool inPanel, bool callMode,
                                   std::function<void(const NewMessagePick &)> onPick, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel), _callMode(callMode), _onPickCallback(std::move(onPick))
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
    QLabel *title = textLabel(callMode ? doz::tr("Cuộc gọi mới") : doz::tr("Tin nhắn mới"), 17, QFont::DemiBold,
                              &DozPalette::text, header);
    title->setObjectName(QStringLiteral("new-message-title"));
    headerRow->addWidget(title, 1);
    column->addWidget(header);

    auto *searchBox = new QWidget(this);
    auto *searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(12, 4, 12, 8);
    _search = new AppTextField({.fieldKey = QStringLiteral("new-message-search"),
                                .decoration = {.hint = doz::tr("Tìm @tên hoặc tên")},
                                .inputAction = InputAction::search},
                               searchBox);
    if (QLineEdit *line = _search->lineEdit())
        addSearchIcon(*line);
    searchRow->addWidget(_search);
    column->addWidget(searchBox);
    connect(_search, &AppTextField::textChanged, this, [this](const QString &text) { _onQuery(text); });

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("new-message-list"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    column->addWidget(_scroll, 1);

    updateBackGlyph();
    rebuild();
    detach(loadContacts(), "new message contacts");
}

NewMessageScreen::~NewMessageScreen()
{
    _closed = true;
    _debounce.cancel();
}

int NewMessageScreen::queryLength(const QString &text)
{
    QString query = text.trimmed();
    if (const qsizetype at = query.indexOf(u'@'); at >= 0)
        query.remove(at, 1);
    return int(query.trimmed().size());
}

QString NewMessageScreen::_current() const
{
    return _search->text().trimmed();
}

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
    _debounce.start(kDebounceMs, [self, trimmed] {
        if (self && !self->_closed)
            detach(self->_ask(trimmed), "new message search");
    });
}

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
    if (!self || self->_closed || self->_current() != text)
        co_return;
    _searching = false;
    _results.clear();
    if (failure) {
        _error = failure;
    } else {
        const std::optional<qint64> me = state->user() ? std::optional<qint64>(state->user()->id) : std::nullopt;
        for (const PersonInfo &person : std::as_const(found)) {
            if (!me || person.id != *me)
                _results.append(person);
        }
    }
    rebuild();
}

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
    if (_onPickCallback)
        _onPickCallback(pick);
    closeOwnRoute(this);
}

void NewMessageScreen::rebuild()
{
    ++_builds;
    const int scroll = _scroll->verticalScrollBar() ? _scroll->verticalScrollBar()->value() : 0;
    if (_content) {
        // Rows may be what led here (a click): they go after this turn of the event loop.
        _content->hide();
        for (QWidget *child : _content->findChildren<QWidget *>())
            child->setObjectName({});
        _content->setObjectName({});
        _content->deleteLater();
    }
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("new-message-rows"));
    _content->setAutoFillBackground(false);
    auto *rows = new QVBoxLayout(_content);
    rows->setContentsMargins(0, 0, 0, safeAreaBottom() + 24);
    rows->setSpacing(0);

    const QDateTime now = _state._clock ? _state._clock() : Clock::current().now();
    const auto personRow = [this, &now](const PersonInfo &person, const QString &key) {
        auto *row = new PersonRow(person, subtitleOf(person, now), _content);
        row->setObjectName(key);
        connect(row, &QAbstractButton::clicked, this, [this, person] { _pick(NewMessagePerson{person}); });
        return row;
    };

    const QString text = _current();
    if (queryLength(text) >= kMinQuery) {
        rows->addWidget(heading(doz::tr("Kết quả"), QStringLiteral("new-results-title"), _content));
        if (_searching && _results.isEmpty()) {
            rows->addWidget(new Ring(_content));
        } else if (_error) {
            rows->addWidget(note(*_error, QStringLiteral("new-results-note"), _content));
        } else if (_results.isEmpty()) {
            rows->addWidget(note(doz::trf("Không tìm thấy ai cho \"{q}\". Người ấy có thể đã tắt tìm bằng @tên — nhờ "
                                          "họ gửi liên kết.",
                                          {{QStringLiteral("q"), text}}),
                                 QStringLiteral("new-results-note"), _content));
        } else {
            for (const PersonInfo &person : std::as_const(_results))
                rows->addWidget(personRow(person, QStringLiteral("new-person-%1").arg(person.id)));
        }
    }

    if (!_callMode) {
        rows->addWidget(heading(doz::tr("Thêm"), QStringLiteral("new-more-title"), _content));
        auto *group = new ActionRow(ActionRow::Icon::group, doz::tr("Tạo nhóm"), _content);
        group->setObjectName(QStringLiteral("new-group"));
        connect(group, &QAbstractButton::clicked, this, [this] { _pick(NewMessageGroup{}); });
        rows->addWidget(group);
        const QString username = _state.user() ? _state.user()->username : QString();
        if (!username.isEmpty()) {
            auto *qr = new ActionRow(ActionRow::Icon::qr, doz::tr("Mã QR của tôi"), _content);
            qr->setObjectName(QStringLiteral("new-my-qr"));
            connect(qr, &QAbstractButton::clicked, this, [this] { openMyQr(); });
            rows->addWidget(qr);
            auto *invite = new ActionRow(ActionRow::Icon::link, doz::tr("Mời bằng liên kết"), _content);
            invite->setObjectName(QStringLiteral("new-invite"));
            invite->setEndText(withoutScheme(myPersonLink(username)));
            invite->setAccessibleDescription(withoutScheme(myPersonLink(username)));
            connect(invite, &QAbstractButton::clicked, this, [this] { copyInvite(); });
            rows->addWidget(invite);
        }
    }

    if (_contacts && !_contacts->isEmpty()) {
        rows->addWidget(heading(doz::trf("Liên hệ ({n})", {{QStringLiteral("n"), QString::number(_contacts->size())}}),
                                QStringLiteral("new-contacts-title"), _content));
        for (const PersonInfo &person : std::as_const(*_contacts))
            rows->addWidget(personRow(person, QStringLiteral("new-contact-%1").arg(person.id)));
    }
    if (_contactsFailed)
        rows->addWidget(note(doz::tr("Chưa tải được danh bạ."), QStringLiteral("new-contacts-failed"), _content));
    rows->addStretch(1);

    _scroll->setWidget(_content);
    _content->setAutoFillBackground(false); // the scroll area fills its widget; the panel shows through
    if (_scroll->verticalScrollBar())
        _scroll->verticalScrollBar()->setValue(scroll);
}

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
        toast(this, doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại."), std::nullopt, true);
        return;
    }
    toast(this, doz::tr("Đã sao chép liên kết"));
}

void NewMessageScreen::openMyQr()
{
    if (!PanelSeams::myQrScreen)
        return;
    AppState *state = &_state;
    detach(
        [](QWidget *context, AppState *s) -> QCoro::Task<> {
            auto shown = showPanel(context, [s](bool) { return PanelSeams::myQrScreen(*s); });
            co_await shown;
        }(this, state),
        "new message qr");
}

void NewMessageScreen::updateBackGlyph()
{
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("new-message-back"));
}

void NewMessageScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateBackGlyph();
}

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

void NewMessageScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange)
        updateBackGlyph();
}

} // namespace doz
