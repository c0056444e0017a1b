/*
 * Builds the live pieces of a conversation's top bar and the partner pages opened from it. The
 * subtitle and the presence line each hold a stacked layout, and their _build() works out from the
 * app state which child is in front; it runs on new inputs and on one notifier each. Typing labels
 * are made on demand by a shared helper and replaced when what they show changes. Menu rows carry
 * a string value in their action, which the menu button hands to choose() to act on. Colours are
 * kept as palette roles or read while painting, so that theme switches reach widgets that already
 * exist.
 */
#include "conversation/ui/chat_header.h"

#include "appearance/doz_palette.h"
#include "bots/ui/bot_info.h"
#include "people/ui/person_profile.h"
#include "base/detach.h"
#include "bots/ui/bot_usage_card.h"
#include "widgets/bubble_icons.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_panel.h"
#include "conversation/ui/clear_history.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "messages/ui/typing.h"
#include "widgets/icons.h"
#include "widgets/panel.h"

#include <QAccessible>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <cmath>
#include <memory>

namespace doz {

namespace {

// A one-line label that elides at its width and keeps its colour on a palette role (none: the
// colour of its surroundings) across theme switches.
class RoleLabel : public QLabel {
public:
    explicit RoleLabel(QWidget *parent = nullptr) : QLabel(parent)
    {
        // With the width hint ignored and the minimum at zero, a long name or status cannot widen
        // the header; the layout gives the label what is left and elide() cuts the text to it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
    }

    // Takes a pointer to a DozPalette member, not a colour, so that apply() can look the colour up
    // again after a theme switch.
    void setRole(PaletteRole role)
    {
        _role = role;
        apply();
    }
    // Keeps the uncut text apart from what QLabel shows, because text that was once elided could
    // not grow back when the label gets wider.
    void setFullText(const QString &text)
    {
        _full = text;
        setToolTip(QString());
        elide();
    }
    const QString &fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        // A new parent counts too: it may bring another palette, and without a role the colour is
        // taken from the parent itself.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
            || event->type() == QEvent::ParentChange)
            apply();
    }

private:
    void elide()
    {
        // Until the label is on screen it has no laid-out width to cut to, so the limit is set far
        // beyond a real line and the text stays whole.
        const int room = width() > 0 && isVisible() ? width() : 100000;
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, room));
    }
    // Looks up the wanted colour and writes it into the label's own palette. Without a role it
    // copies the parent's text colour, or keeps its own when there is no parent.
    void apply()
    {
        QPalette own = palette();
        const QColor colour = _role ? QColor::fromRgba(DozPalette::of(this).*_role)
                                    : (parentWidget() ? parentWidget()->palette().color(QPalette::WindowText)
                                                      : own.color(QPalette::WindowText));
        // setPalette() below sends a PaletteChange, which leads back here through changeEvent().
        // Stopping when the colour already matches ends that loop after one extra call.
        if (own.color(QPalette::WindowText) == colour)
            return;
        own.setColor(QPalette::WindowText, colour);
        own.setColor(QPalette::Text, colour);
        setPalette(own);
    }

    PaletteRole _role = nullptr;
    QString _full;
};

// Works on a copy of the font, so family and weight are kept. Pixel sizes are whole numbers in Qt
// and halves round up here: 12.5 gives 13, 17 stays 17.
QFont sized(QFont font, double pixelSize)
{
    font.setPixelSize(int(std::lround(pixelSize)));
    return font;
}

// A title centred between two equal stretches. The screen has no parent, so whoever receives it
// takes ownership; an empty name leaves the page bare.
QWidget *standInScreen(const QString &key, const QString &name)
{
    auto *screen = new QWidget;
    screen->setObjectName(key);
    auto *column = new QVBoxLayout(screen);
    auto *title = new QLabel(name, screen);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(sized(title->font(), 17));
    followPaletteRole(title, &DozPalette::text);
    column->addStretch(1);
    column->addWidget(title);
    column->addStretch(1);
    return screen;
}

// One menu entry's row: icon and words, 48 px high; a click triggers its action.
class MenuRow : public QWidget {
public:
    MenuRow(QAction *action, const QString &icon, const QString &text, bool padded) : _action(action)
    {
        setMinimumHeight(48);
        setMouseTracking(true);
        // Makes Qt repaint the row as the pointer enters and leaves, which paintEvent() depends on
        // to draw and remove the hover fill.
        setAttribute(Qt::WA_Hover);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(padded ? 12 : 0, 0, padded ? 16 : 0, 0);
        row->setSpacing(12);
        auto *glyph = new QLabel(this);
        // The glyph is drawn once in the colour of this moment. That suffices for the chat menu,
        // whose rows are made anew at each opening.
        glyph->setPixmap(headerIcon(icon, palette().color(QPalette::Text)).pixmap(20, 20));
        row->addWidget(glyph);
        row->addWidget(new QLabel(text, this), 1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release and only inside the row, so pressing and then dragging off cancels the
        // choice.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _action->trigger();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!underMouse())
            return;
        QPainter p(this);
        QColor hover = palette().color(QPalette::Text);
        hover.setAlphaF(0.08);
        p.fillRect(rect(), hover);
    }

private:
    QAction *_action;
};

// Keeps a typing label's words and dots in the palette's teal across theme switches.
class TypingTeal : public QObject {
public:
    // Being a child of the label, the filter is deleted with it, so _label stays valid for as long
    // as events can arrive.
    explicit TypingTeal(TypingLabel *label) : QObject(label), _label(label) { label->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The label is created without a parent, so its first colour comes from the current
        // palette. The parent change and the polish event are where the palette that applies to
        // its place is first picked up.
        if (watched == _label
            && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
                || event->type() == QEvent::ParentChange || event->type() == QEvent::Polish)) {
            TypingLabel::Inputs inputs = _label->inputs();
            inputs.colour = QColor::fromRgba(DozPalette::of(_label).tealText);
            _label->setInputs(std::move(inputs));
        }
        // The event is passed on rather than swallowed, since the label still has to handle the
        // palette or parent change itself.
        return QObject::eventFilter(watched, event);
    }

private:
    TypingLabel *_label;
};

} // namespace

// ------------------------------------------------------------------------------ own pages

QWidget *headerTypingLabel(const QString &kind, double pixelSize, bool working, bool person)
{
    auto *label = new TypingLabel(TypingLabel::Inputs{.kind = kind,
                                                      .fontSize = pixelSize,
                                                      .working = working,
                                                      .person = person,
                                                      .colour = QColor::fromRgba(DozPalette::current().tealText)});
    new TypingTeal(label);
    return label;
}

QWidget *plainPlanPanel(AppState &state, qint64 chatId, PanelForm form, PlanPanelHost &host)
{
    PlanPanelInputs in;
    in.appState = &state;
    in.chatId = chatId;
    in.form = form;
    auto *panel = new PlanPanel(std::move(in));
    // The panel is also the context object of both connections, so they end with it and the
    // captured host is not called after the panel is gone.
    QObject::connect(panel, &PlanPanel::closeAsked, panel, [&host] { host.closePanel(); });
    QObject::connect(panel, &PlanPanel::askAsked, panel, [&host](const QString &text) { host.askAbout(text); });
    return panel;
}

// Picks the page by the kind of partner: the group test comes first, then the person, and
// everything else is treated as a bot.
QWidget *ownInfoPage(AppState &state, qint64 chatId, const BotInfo &partner, bool inPanel)
{
    if (partner.isGroup)
        return standInScreen(QStringLiteral("group-info"), QString());
    if (partner.isPerson) {
        // The conversation is behind the profile: its message action only closes it.
        auto *profile = new PersonProfileScreen(state, partner.person.value_or(minimalPerson(partner)), inPanel);
        QObject::connect(profile, &PersonProfileScreen::messageAsked, profile, [profile] { closeOwnRoute(profile); });
        return profile;
    }
    return new BotInfoScreen(state, chatId, inPanel);
}

// Copies the id, username and display name; the remaining fields keep the defaults of PersonInfo.
PersonInfo minimalPerson(const BotInfo &partner)
{
    PersonInfo person;
    person.id = partner.id;
    person.username = partner.username;
    person.name = partner.name();
    return person;
}

// ------------------------------------------------------------------------------------- icons

namespace {

// Search and more are drawn here at fixed coordinates and do not look at box; the phone and all
// other names go to shared painters, which receive it.
void paintHeaderIcon(QPainter &p, const QString &name, const QRectF &box, const QColor &colour)
{
    if (name == QLatin1String("search")) {
        p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(10.5, 10.5), 6.0, 6.0);
        // The lens has radius 6 around (10.5, 10.5). The handle starts 4.5 right and 4.5 down from
        // that centre, about 6.4 away, so it begins just at the rim and its round cap closes the
        // gap.
        p.drawLine(QPointF(15, 15), QPointF(20, 20));
    } else if (name == QLatin1String("more")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // Dots of radius 1.9 spaced 6 apart leave 2.2 between neighbours.
        for (double y : {6.0, 12.0, 18.0})
            p.drawEllipse(QPointF(12, y), 1.9, 1.9);
    } else if (name == QLatin1String("call")) {
        paintIcon(p, Icon::phone, box, colour);
    } else {
        paintBubbleIcon(p, name, box, colour);
    }
}

} // namespace

QIcon headerIcon(const QString &name, const QColor &colour)
{
    return drawnIcon([&](QPainter &p, const QRectF &box) { paintHeaderIcon(p, name, box, colour); });
}

DozButton *headerIconButton(const QString &icon, PaletteRole ink, const QString &tooltip, const QString &key,
                            QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::icon, QString(), parent);
    button->setObjectName(key);
    button->setInk(ink);
    button->setToolTip(tooltip);
    // The button has no text, so the tooltip's words also serve as its name for screen readers.
    button->setAccessibleName(tooltip);
    // The icon name is captured by value because the maker is kept by the button and outlives this
    // call. It receives the colour as an argument, so the ink can change without a new button.
    button->setIconMaker([icon](const QColor &colour) { return headerIcon(icon, colour); });
    return button;
}

QAction *addHeaderMenuRow(QMenu *menu, const QString &key, const QString &icon, const QString &text,
                          const QString &value, bool padded)
{
    auto *action = new QWidgetAction(menu);
    action->setObjectName(key);
    action->setText(text);
    // ChatMenuButton reads this value back from the triggered action and passes it to choose().
    action->setData(value);
    auto *row = new MenuRow(action, icon, text, padded);
    row->setObjectName(key);
    // The action takes ownership of the row and the menu owns the action, so clearing the menu
    // deletes both.
    action->setDefaultWidget(row);
    menu->addAction(action);
    return action;
}

// --------------------------------------------------------------------------------- person line

PersonLine::PersonLine(AppState &state, qint64 chatId, double fontSize, bool plain, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _fontSize(fontSize), _plain(plain)
{
    // Nothing is built yet: the line stays empty until setPerson() or the first typing change.
    setObjectName(QStringLiteral("person-line"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    auto *status = new RoleLabel(this);
    status->setObjectName(QStringLiteral("person-status"));
    // A plain line keeps the inherited font and is never given a role, so its status text follows
    // the colour of its surroundings. The font size still applies to its typing label.
    if (!plain)
        status->setFont(sized(status->font(), fontSize));
    _status = status;
    _stack->addWidget(_status);
    connect(&_state.origins().typingChanged, &ValueSignal::changed, this, &PersonLine::_build);
}

void PersonLine::setPerson(const std::optional<PersonInfo> &person)
{
    _person = person;
    _build();
}

// Typing wins over presence. When typing ends, the typing label is deleted and the status text is
// worked out afresh from the stored person.
void PersonLine::_build()
{
    ++_builds;
    if (_state.typing().isTyping(_chatId)) {
        const QString kind = _state.typing().typingKind(_chatId);
        // Repeated typing notices of the same kind keep the existing label; a different kind needs
        // a new one, as the kind is set when the label is made.
        if (!_typing || kind != _typingKind) {
            // Deleting the widget also takes it out of the stack. On the first pass the pointer is
            // null and the delete does nothing.
            delete _typing;
            _typing = headerTypingLabel(kind, _fontSize, false, true);
            _typing->setObjectName(QStringLiteral("person-typing"));
            _typingKind = kind;
            _stack->addWidget(_typing);
        }
        _stack->setCurrentWidget(_typing);
        return;
    }
    if (_typing) {
        delete _typing;
        _typing = nullptr;
    }
    // The cast holds because the constructor always stores a RoleLabel here; the field has the
    // wider type since RoleLabel is private to this source file.
    auto *status = static_cast<RoleLabel *>(_status);
    // A clock set on the app state takes precedence over the system time, so the status text is
    // measured against the same clock.
    const QDateTime now = _state._clock ? _state._clock() : QDateTime::currentDateTime();
    status->setFullText(_person ? personStatusText(*_person, now) : QString());
    if (!_plain)
        status->setRole(_person && _person->status.online ? &DozPalette::tealText : &DozPalette::muted);
    _stack->setCurrentWidget(_status);
}

// ---------------------------------------------------------------------------------- subtitle

HeaderSubtitle::HeaderSubtitle(AppState &state, qint64 chatId, const ConversationParts &parts, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _parts(parts)
{
    // The text, voice chat and person widgets exist from the start and _build() merely switches
    // between them; the typing label alone is created when needed. The parts are held by reference
    // and must outlive this widget.
    setObjectName(QStringLiteral("chat-subtitle-box"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    auto *text = new RoleLabel(this);
    text->setObjectName(QStringLiteral("chat-subtitle"));
    text->setFont(sized(text->font(), 12.5));
    text->setRole(&DozPalette::muted);
    _text = text;
    _stack->addWidget(_text);
    auto *voice = new RoleLabel(this);
    voice->setObjectName(QStringLiteral("chat-voice-chat-on"));
    voice->setFont(sized(voice->font(), 12.5));
    voice->setRole(&DozPalette::tealText);
    voice->setFullText(doz::tr("đang gọi thoại"));
    _voiceChat = voice;
    _stack->addWidget(_voiceChat);
    _personLine = new PersonLine(state, chatId, 12.5, false, this);
    _stack->addWidget(_personLine);
    connect(&_state.origins().reconnecting, &ValueSignal::changed, this, &HeaderSubtitle::_build);
}

void HeaderSubtitle::setInputs(Inputs inputs)
{
    _inputs = std::move(inputs);
    _build();
}

void HeaderSubtitle::_build()
{
    auto *text = static_cast<RoleLabel *>(_text);
    // Used by each case that ends in plain text. It clears the accessible name, which otherwise
    // would keep announcing the reconnecting line after the connection is back.
    const auto showText = [&](const QString &line) {
        text->setFullText(line);
        text->setAccessibleName(QString());
        _stack->setCurrentWidget(_text);
        _blank = line.isEmpty();
    };
    const std::optional<BotInfo> &partner = _inputs.partner;
    if (_inputs.saved) {
        showText(doz::tr("Chỉ mình anh/chị thấy"));
        return;
    }
    if (!_inputs.embedded && _state.origins().reconnecting.value()) {
        const QString line = doz::tr("Đang kết nối lại…");
        // Has to be worked out before showText(), which makes both comparisons equal. A rebuild
        // while still reconnecting then finds no change and is not announced a second time.
        const bool changed = text->fullText() != line || _stack->currentWidget() != _text;
        showText(line);
        // Told to assistive technology as it changes, as a live region would be.
        text->setAccessibleName(line);
        if (changed && QAccessible::isActive()) {
            QAccessibleEvent event(text, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        }
        return;
    }
    // The branches that switch to another widget count as not blank; those that end in showText()
    // set the flag again from their text.
    _blank = false;
    if (partner && partner->isPerson) {
        _personLine->setPerson(partner->person);
        _stack->setCurrentWidget(_personLine);
        return;
    }
    if (_inputs.typingRow) {
        const TypingState &typing = _state.typing();
        const QString kind = typing.typingKind(_chatId);
        // A bot counts as working if it has a working start time or at least one listed job;
        // either is enough.
        const bool working = typing.workingSince(_chatId).has_value() || !typing.workJobs(_chatId).isEmpty();
        // Joins both traits that shape the label into one key, so a change of either replaces it:
        // a kind "a" gives "a", and "a/working" once work starts. Unlike the person line, the
        // label is kept when typing ends and is reused if the key is the same next time.
        const QString shown = kind + (working ? QStringLiteral("/working") : QString());
        if (!_typing || shown != _typingShown) {
            delete _typing;
            _typing = headerTypingLabel(kind, 12.5, working, false);
            _typing->setObjectName(QStringLiteral("chat-typing"));
            _typingShown = shown;
            _stack->addWidget(_typing);
        }
        _stack->setCurrentWidget(_typing);
        return;
    }
    if (_parts.voiceChat && _parts.voiceChat->voiceChatChat(_state) == _chatId) {
        _stack->setCurrentWidget(_voiceChat);
        return;
    }
    if (partner && partner->isGroup) {
        showText(doz::trf("{n} thành viên", {{QStringLiteral("n"), qint64(partner->members.size())}}));
        return;
    }
    // Without a partner the line is empty, and blank() reports true.
    showText(partner ? QStringLiteral("@") + partner->username : QString());
}

// ------------------------------------------------------------------------------- online mark

OnlineMark::OnlineMark(QWidget *avatar, double size, bool online, QWidget *parent) : QWidget(parent), _avatar(avatar)
{
    const int edge = int(std::lround(size));
    setFixedSize(edge, edge);
    // The mark becomes the avatar's parent, and so its owner.
    _avatar->setParent(this);
    _avatar->move(0, 0);
    // The dot is decided once, here. Offline leaves _dot null, which resizeEvent() checks, and a
    // later change of presence needs a new mark.
    if (!online)
        return;
    const int diameter = dotDiameter(size);
    auto *dot = new QWidget(this);
    dot->setObjectName(QStringLiteral("person-online"));
    dot->setFixedSize(diameter, diameter);
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Drawn by the mark below: the dot has no painting of its own.
    class Dot : public QObject {
    public:
        using QObject::QObject;
        // A filter paints the dot so that a plain QWidget will do. Returning true for the paint
        // event keeps the widget's own painting from running; other events pass through.
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() != QEvent::Paint)
                return false;
            auto *widget = static_cast<QWidget *>(watched);
            QPainter p(widget);
            p.setRenderHint(QPainter::Antialiasing);
            const DozPalette &palette = DozPalette::of(widget);
            p.setBrush(QColor::fromRgba(palette.teal));
            p.setPen(QPen(QColor::fromRgba(palette.panel), 2.0));
            // A 2 px pen straddles its path, so insetting by 1 keeps the border inside the widget.
            // For an 11 px dot the path is 9 wide, the stroke reaches the full 11, and 7 px of
            // teal remain inside it.
            p.drawEllipse(QRectF(widget->rect()).adjusted(1, 1, -1, -1));
            return true;
        }
    };
    dot->installEventFilter(new Dot(dot));
    _dot = dot;
    // Bottom right corner: a size of 40 gives a dot of round(11.2) = 11, placed at 29, 29.
    _dot->move(edge - diameter, edge - diameter);
    _dot->raise();
}

int OnlineMark::dotDiameter(double size)
{
    return int(std::lround(size * 0.28));
}

void OnlineMark::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (_dot)
        _dot->move(width() - _dot->width(), height() - _dot->height());
}

// ------------------------------------------------------------------------------- chat menu

ChatMenuButton::ChatMenuButton(AppState &state, qint64 chatId, const ConversationParts &parts,
                               std::optional<PaletteRole> iconColour, bool below, QWidget *parent)
    : DozButton(DozButton::Kind::icon, QString(), parent), _state(state), _chatId(chatId), _parts(parts), _below(below),
      _menu(new QMenu(this))
{
    setObjectName(QStringLiteral("chat-menu"));
    setInk(iconColour.value_or(&DozPalette::text));
    setToolTip(doz::tr("Tuỳ chọn"));
    setAccessibleName(doz::tr("Tuỳ chọn"));
    setIconMaker([](const QColor &colour) { return headerIcon(QStringLiteral("more"), colour); });
    _menu->setObjectName(QStringLiteral("chat-menu-popup"));
    // Rows added by features arrive here as well. choose() closes the menu for them and does
    // nothing more unless their value is one it knows.
    connect(_menu, &QMenu::triggered, this, [this](QAction *action) { choose(action->data().toString()); });
    connect(this, &QPushButton::clicked, this, &ChatMenuButton::openMenu);
}

// Starts from an empty menu at each opening, so whether a voice chat is possible is asked at that
// moment and entries do not pile up. The order is voice chat, clear history, then the features'
// entries in their list order.
void ChatMenuButton::_fill()
{
    _menu->clear();
    if (_parts.voiceChat && _parts.voiceChat->canVoiceChat(_state, _chatId))
        addHeaderMenuRow(_menu, QStringLiteral("menu-voice-chat"), QStringLiteral("call"), doz::tr("Gọi thoại"),
                         QStringLiteral("voice-chat"));
    clearHistoryItem(_menu, QStringLiteral("chat-clear"));
    for (const ChatMenuEntry *entry : _parts.menuEntries)
        entry->addTo(*_menu, _state, _chatId);
}

void ChatMenuButton::openMenu()
{
    // Must come before the placement, which uses the width of the filled menu.
    _fill();
    // The menu opens under the button in both cases; _below decides which edges line up. When
    // true, the left edges meet. When false, the right edges do: a 40 px button at x 300 with a
    // 200 px menu puts the menu at 340 - 200 = 140.
    const QPoint at = _below ? mapToGlobal(QPoint(0, height())) : mapToGlobal(QPoint(width(), height()));
    _menu->popup(_below ? at : at - QPoint(_menu->sizeHint().width(), 0));
}

void ChatMenuButton::choose(const QString &value)
{
    // Closed first, so that the question about clearing does not come up while the popup is still
    // open.
    _menu->close();
    if (value == QLatin1String("voice-chat")) {
        if (_parts.voiceChat)
            _parts.voiceChat->startVoiceChat(_state, _chatId);
    } else if (value == QLatin1String("clear")) {
        detach(confirmAndClear(this, _state, _chatId), "clear history");
    }
}

// -------------------------------------------------------------------------- voice chat button

VoiceChatOpenButton::VoiceChatOpenButton(AppState &state, qint64 chatId, const VoiceChatPart *voiceChat,
                                         QWidget *parent)
    : QPushButton(parent), _state(state), _chatId(chatId), _voiceChat(voiceChat)
{
    setObjectName(QStringLiteral("voice-chat-open"));
    setToolTip(doz::tr("Gọi thoại"));
    setAccessibleName(doz::tr("Gọi thoại"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 40);
    connect(this, &QPushButton::clicked, this, [this] {
        // Without a voice chat part the button can still be pressed, and the press has no effect.
        if (_voiceChat)
            _voiceChat->startVoiceChat(_state, _chatId);
    });
}

// False without a voice chat part, and also when the running voice chat belongs to another chat.
bool VoiceChatOpenButton::runningHere() const
{
    return _voiceChat && _voiceChat->voiceChatChat(_state) == _chatId;
}

// Replaces the push button's own drawing entirely. The running state is read at each paint and
// nothing in this class listens for it, so a change shows at the next repaint.
void VoiceChatOpenButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    QColor back = QColor::fromRgba(runningHere() ? palette.teal : palette.panelHigh);
    // Thins the teal to a tint that lets the header show through; the idle background keeps its
    // full colour.
    if (runningHere())
        back.setAlphaF(0.16);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    const int edge = 20;
    // Centred in the button: with an edge of 40 the 20 px icon starts at 10, inside the 36 px
    // circle.
    headerIcon(QStringLiteral("call"), QColor::fromRgba(palette.tealText))
        .paint(&p, QRect((width() - edge) / 2, (height() - edge) / 2, edge, edge));
}

} // namespace doz
