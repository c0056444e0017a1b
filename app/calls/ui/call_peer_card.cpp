/*
 * Builds a scrolling card for one call partner, with avatar, name, action buttons and their latest
 * calls. The constructor lays out the upper part once from its own copy of the partner. The list
 * of recent calls is separate: it is emptied and refilled from the shared call history at
 * construction and again whenever that history changes. The message button runs the callback given
 * by the owner, and the call button goes to placeCall.
 */
#include "calls/ui/call_peer_card.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "calls/call_line.h"
#include "calls/ui/call_icons.h"
#include "calls/ui/place_call.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "search/short_date.h"
#include "state/calls_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QScrollArea>
#include <QAbstractButton>
#include <QPainter>
#include <QVBoxLayout>

namespace doz {

namespace {

// A round button filled with the accent (greyed while disabled) and its icon.
class RoundAction final : public QAbstractButton {
public:
    RoundAction(Icon icon, QWidget *parent) : QAbstractButton(parent), _icon(icon)
    {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(52, 52);
    }

protected:
    // The palette and enabled state are read on every paint, so nothing drawn here is cached. The
    // numbers depend on the fixed size of 52: the circle is inset by 1 to stay inside the edge,
    // and (52 - 24) / 2 = 14 centres the icon.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(isEnabled() ? palette.teal : palette.panelHigh));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        paintIcon(p, _icon, QRectF(14, 14, 24, 24), rgba(isEnabled() ? palette.onTeal : palette.muted));
    }

private:
    Icon _icon;
};

// A round filled action with its label (and a hint) under it.
QWidget *cardAction(const QString &key, Icon icon, const QString &label, const QString &hint, bool enabled,
                    QWidget *parent, QAbstractButton **made)
{
    // The box is returned for the caller's layout and the button inside it comes back through
    // made, so the caller can connect its click. Both belong to the parent through the widget
    // tree. An empty hint adds no label, which keeps the column shorter.
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *button = new RoundAction(icon, box);
    button->setObjectName(key);
    button->setAccessibleName(label);
    button->setToolTip(label);
    button->setEnabled(enabled);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addWidget(pageLabel(label, {.type = TypeScale::detail, .align = Qt::AlignCenter}, box));
    if (!hint.isEmpty())
        column->addWidget(
            pageLabel(hint, {.type = TypeScale::note, .role = &DozPalette::muted, .align = Qt::AlignCenter}, box));
    *made = button;
    return box;
}

} // namespace

CallPeerCard::CallPeerCard(AppState &state, BotInfo partner, std::function<void()> onMessage, QWidget *parent)
    : QWidget(parent), _state(state), _partner(std::move(partner)), _onMessage(std::move(onMessage))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("call-peer-card"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    // Made without a parent; setWidget below hands it to the scroll area, which then owns it and
    // everything laid out in it.
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(24, 32, 24, 24);
    column->setSpacing(8);

    // Reads the member because the partner argument has already been moved from. A person record's
    // shown name takes precedence over the partner's plain name.
    const QString name = _partner.person ? _partner.person->shownName() : _partner.name();
    column->addWidget(new Avatar(_partner.id, name, _partner.avatar, 96, false, true, body), 0, Qt::AlignHCenter);
    QLabel *title = pageLabel(name, {.type = {20, QFont::Bold}, .wrap = true, .align = Qt::AlignCenter}, body);
    title->setObjectName(QStringLiteral("call-peer-name"));
    column->addWidget(title);
    if (!_partner.username.isEmpty())
        column->addWidget(pageLabel(QStringLiteral("@") + _partner.username,
                                    {.role = &DozPalette::muted, .align = Qt::AlignCenter}, body));

    auto *actions = new QHBoxLayout;
    actions->setSpacing(28);
    // This stretch and the matching one after the buttons share the spare width equally, which
    // keeps the group centred.
    actions->addStretch(1);
    QAbstractButton *message = nullptr;
    QAbstractButton *call = nullptr;
    QAbstractButton *video = nullptr;
    actions->addWidget(cardAction(QStringLiteral("call-peer-message"), Icon::chatBubble, doz::tr("Nhắn tin"), {}, true,
                                  body, &message));
    actions->addWidget(
        cardAction(QStringLiteral("call-peer-call"), Icon::phone, doz::tr("Gọi thoại"), {}, true, body, &call));
    // Made disabled, so it emits no clicks and needs no connection; the hint under it tells the
    // user why.
    actions->addWidget(cardAction(QStringLiteral("call-peer-video"), Icon::openInNew, doz::tr("Gọi video"),
                                  doz::tr("Có ở bản sau"), false, body, &video));
    actions->addStretch(1);
    column->addSpacing(12);
    column->addLayout(actions);
    // The callback may be empty, and calling an empty std::function throws, hence the test inside.
    connect(message, &QAbstractButton::clicked, this, [this] {
        if (_onMessage)
            _onMessage();
    });
    connect(call, &QAbstractButton::clicked, this, [this] {
        // Looked up at click time, not when the card was built. The card's own copy is the
        // fallback; the first chat with the same id and a person record replaces it, so the call
        // uses what the chats state holds now.
        std::optional<PersonInfo> person = _partner.person;
        for (const ChatSummary &row : _state.chatsState().chats())
            if (row.chat.id == _partner.id && row.chat.person) {
                person = row.chat.person;
                break;
            }
        placeCall(this, _state, _partner, person);
    });

    // The container and its layout must exist before _rebuild runs at the end of the constructor.
    // Keeping the rows in their own widget lets a rebuild clear them without touching the buttons
    // above.
    _recent = new QWidget(body);
    _recentRows = new QVBoxLayout(_recent);
    _recentRows->setContentsMargins(0, 16, 0, 0);
    _recentRows->setSpacing(0);
    column->addWidget(_recent);
    column->addStretch(1);
    scroll->setWidget(body);

    // The signal covers only later changes, so the first fill is done by hand. With the card as
    // receiver, the connection ends when the card is destroyed.
    connect(&_state.calls(), &CallsState::historyChanged, this, &CallPeerCard::_rebuild);
    _rebuild();
}

void CallPeerCard::_rebuild()
{
    // takeAt hands over the layout item but not its widget, so each is disposed of separately. The
    // widgets live on until the event loop deletes them; clearing their names keeps a lookup by
    // object name from finding an old row instead of the new one for the same call.
    while (QLayoutItem *item = _recentRows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->setObjectName({});
            widget->deleteLater();
        }
        delete item;
    }
    QList<CallLogEntry> recent;
    // Takes the first kRecent matches in the order of the history, so that order decides which
    // calls are shown and how they are sorted.
    for (const CallLogEntry &entry : _state.calls().callHistory())
        if (entry.peer.id == _partner.id && recent.size() < kRecent)
            recent.append(entry);
    // Hiding the container also removes its 16-pixel top margin, and no heading stands over an
    // empty list. It is shown again once a call appears.
    _recent->setVisible(!recent.isEmpty());
    if (recent.isEmpty())
        return;
    _recentRows->addWidget(pageLabel(doz::tr("Cuộc gọi gần đây").toUpper(),
                                     {.type = TypeScale::caption, .role = &DozPalette::muted}, _recent));
    const DozPalette &palette = DozPalette::of(this);
    // Read once, so all the rows are dated against the same moment.
    const QDateTime now = Clock::current().now();
    for (const CallLogEntry &entry : recent) {
        const bool missed = callIsMissed(entry.incoming, entry.outcome);
        auto *row = new QWidget(_recent);
        row->setObjectName(QStringLiteral("call-recent-") + entry.id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 6, 0, 6);
        line->setSpacing(8);
        auto *icon = new QLabel(row);
        // The colour is baked into the pixmap, so the mark keeps the palette in force when the row
        // was built until the next rebuild.
        icon->setPixmap(
            callIconOf(callIcon(entry.incoming, entry.outcome), rgba(missed ? palette.danger : palette.muted))
                .pixmap(18, 18));
        line->addWidget(icon);
        QLabel *text = pageLabel(callOutcomeText(entry.incoming, entry.outcome, double(entry.duration)),
                                 {.type = TypeScale::body, .role = missed ? &DozPalette::danger : &DozPalette::text},
                                 row);
        // The stretch gives the outcome all the spare width and pushes the date to the right edge,
        // so the dates line up across rows.
        line->addWidget(text, 1);
        line->addWidget(
            pageLabel(shortDate(entry.startedAt, now), {.type = TypeScale::detail, .role = &DozPalette::muted}, row));
        _recentRows->addWidget(row);
    }
}

} // namespace doz
