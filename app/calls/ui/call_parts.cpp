/*
 * Connects one-to-one calls to the app's screens through its part interfaces. addCallParts puts
 * one object per interface into the shared parts table, and the screens then ask those objects for
 * widgets, row elements or a call. The header button and the profile start calls through
 * placeCall, while a call record in a chat goes through the row actions its screen supplies. The
 * parts hold no state of their own; what they need arrives with each request.
 */
#include "calls/ui/call_parts.h"

#include "appearance/doz_palette.h"
#include "calls/call_line.h"
#include "calls/ui/call_icons.h"
#include "calls/ui/call_peer_card.h"
#include "calls/ui/calls_tab.h"
#include "calls/ui/place_call.h"
#include "l10n/l10n.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/row_part.h"
#include "models/account.h"
#include "parts/ui/app_parts.h"
#include "people/ui/person_profile.h"
#include "state/calls_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

namespace doz {

namespace {

class CallButtonPart final : public CallPart {
public:
    void placeCall(QWidget *context, AppState &state, const BotInfo &partner,
                   const std::optional<PersonInfo> &person) const override
    {
        // The qualifier reaches the free function. Without it the name would find this method,
        // which takes the same arguments, and recurse without end.
        doz::placeCall(context, state, partner, person);
    }
};

class TabPart final : public CallsTabPart {
public:
    QWidget *callsTab(AppState &state, CallsTabHost &host, std::optional<qint64> selectedPeer) const override
    {
        return new CallsTab(state, host, selectedPeer);
    }
    void selectPeer(QWidget *tab, std::optional<qint64> selectedPeer) const override
    {
        // A null widget or one that isn't a CallsTab fails the cast and is left alone.
        if (auto *calls = qobject_cast<CallsTab *>(tab))
            calls->setSelected(selectedPeer);
    }
    QWidget *peerCard(AppState &state, qint64 personId, std::function<void()> onMessage) const override
    {
        // The chats state is asked first. If it doesn't know the id, the first history entry with
        // that peer supplies the partner, so someone known only from a call still gets a card. An
        // id found in neither gives null, and callers must expect that.
        std::optional<BotInfo> partner = state.chatsState().bots().get(personId);
        if (!partner)
            for (const CallLogEntry &entry : state.calls().callHistory())
                if (entry.peer.id == personId) {
                    partner = entry.peer;
                    break;
                }
        if (!partner)
            return nullptr;
        return new CallPeerCard(state, *partner, std::move(onMessage));
    }
};

// A person's profile offers the call beside the message while the account has calls.
class ProfilePart final : public InfoPagePart {
public:
    QWidget *infoPage(AppState &state, qint64, const BotInfo &partner, bool inPanel) const override
    {
        const std::optional<Account> &user = state.user();
        // Null means this part has no page to offer: the partner isn't a person, nobody is signed
        // in, the account lacks calls, or the person is deleted. A partner without a person record
        // can't be tested for deletion and passes.
        if (!partner.isPerson || !user || !user->features.calls || (partner.person && partner.person->deleted))
            return nullptr;
        // Without a person record, a minimal one is filled from the partner's id, username and
        // name, so the profile still has something to show.
        PersonInfo person = partner.person.value_or(PersonInfo{});
        if (!partner.person) {
            person.id = partner.id;
            person.username = partner.username;
            person.name = partner.name();
        }
        auto *profile = new PersonProfileScreen(state, person, inPanel);
        // The conversation is behind the profile: its message action only closes it.
        QObject::connect(profile, &PersonProfileScreen::messageAsked, profile, [profile] { closeOwnRoute(profile); });
        AppState *app = &state;
        // shown() is read when the call is asked for, so the call gets the person as the profile
        // has them by then, while the partner is the copy taken when the page was made. The state
        // is held by plain pointer and must outlive the profile.
        profile->offerCall([profile, app, partner] { placeCall(profile, *app, partner, profile->shown()); });
        return profile;
    }
};

// The call record of a message: its mark and outcome on one line, a button that calls back where
// the screen offers it.
class CallLineElement final : public RowElement {
public:
    // Dereferences message.call unchecked, so the message must carry a call; CallLinePart::element
    // tests that before making one.
    CallLineElement(const ChatMessage &message, const RowPartContext &context)
        : _message(message), _line(*message.call), _actions(context.actions), _mine(context.mine)
    {
    }

    // Must run before painting and hit tests, which both use the size stored here. The natural
    // width is icon, gap, text and 2 spare pixels: text of 100 gives 18 + 6 + 100 + 2 = 126. In a
    // row of 90 the width is cut to 90, and paint elides the text to 66.
    QSize layout(int width) override
    {
        const QFontMetrics fm(font());
        _textWidth = fm.horizontalAdvance(text());
        _size = QSize(std::min(width, kIcon + kGap + _textWidth + 2), std::max(kIcon, fm.height()) + 4);
        return _size;
    }
    void paint(QPainter &painter, QPoint at, const DozPalette &palette) override
    {
        const bool missed = callIsMissed(_line.incoming, _line.outcome);
        // Danger wins over the own-message colour, so a missed call looks the same on either side
        // of the chat.
        const QColor colour = rgba(missed ? palette.danger : _mine ? palette.mineText : palette.text);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        paintCallIcon(painter, callIcon(_line.incoming, _line.outcome),
                      QRectF(at.x(), at.y() + (_size.height() - kIcon) / 2.0, kIcon, kIcon), colour);
        painter.setFont(font());
        painter.setPen(colour);
        const QFontMetrics fm(font());
        painter.drawText(QRect(at.x() + kIcon + kGap, at.y(), _size.width() - kIcon - kGap, _size.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         fm.elidedText(text(), Qt::ElideRight, _size.width() - kIcon - kGap));
        painter.restore();
    }
    // Points are relative to the element's own corner, not to the position given to paint. The
    // whole line is a single part, keyed by message id.
    QString partAt(QPoint point) const override { return QRect(QPoint(), _size).contains(point) ? key() : QString(); }
    QRect rectOf(const QString &key) const override { return key == this->key() ? QRect(QPoint(), _size) : QRect(); }
    bool tap(QPoint point, Qt::MouseButton button) override
    {
        // False reports the tap as unhandled. callsBack() also proves _actions non-null, which the
        // call below relies on.
        if (button != Qt::LeftButton || !QRect(QPoint(), _size).contains(point) || !callsBack())
            return false;
        // The screen's actions are its own to run; the context only hands them on.
        const_cast<RowActions *>(_actions)->callBack(_message);
        return true;
    }
    QString tip(QPoint point) const override
    {
        return callsBack() && QRect(QPoint(), _size).contains(point) ? doz::tr("Gọi lại") : QString();
    }
    QString look() const override
    {
        return QStringLiteral("call %1%2").arg(text(), callsBack() ? QStringLiteral(" calls back") : QString());
    }
    // The suffix makes the stamp differ when only the offer to call back comes or goes and the
    // wording stays the same.
    QString stamp() const override { return text() + (callsBack() ? QStringLiteral("|back") : QString()); }
    void rebuilt(const RowPartContext &context, const ChatMessage &message) override
    {
        _actions = context.actions;
        _mine = context.mine;
        _message = message;
        // A message that arrives without a call keeps the previous line, so there is still a valid
        // record to draw.
        if (message.call)
            _line = *message.call;
    }

    QString key() const { return QStringLiteral("call-line-%1").arg(_message.id); }
    QString text() const { return callOutcomeText(_line.incoming, _line.outcome, double(_line.duration)); }
    // What a screen reader says: the outcome, and that a tap calls back.
    QString label() const { return callsBack() ? text() + QStringLiteral(". ") + doz::tr("Gọi lại") : text(); }

private:
    static constexpr int kIcon = 18;
    static constexpr int kGap = 6;

    // Shared by layout and paint; measuring with one font and drawing with another would break the
    // width and the eliding.
    static QFont font()
    {
        QFont f;
        f.setPixelSize(15);
        f.setWeight(QFont::DemiBold);
        return f;
    }
    bool callsBack() const { return _actions && _actions->offers(RowActions::Action::callBack); }

    ChatMessage _message;
    CallLine _line;
    // Borrowed from the context, replaced on each rebuild, and may be null, which means no calling
    // back.
    const RowActions *_actions = nullptr;
    bool _mine = false;
    QSize _size;
    int _textWidth = 0;
};

class CallLinePart final : public RowPart {
public:
    std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
                                        const ChatMessage &message) const override
    {
        // Null leaves the slot without a call line: only the card slot of a message with a call
        // gets one.
        if (slot != Slot::card || !message.call)
            return nullptr;
        return std::make_unique<CallLineElement>(message, context);
    }
};

} // namespace

void addCallParts(AppParts &parts)
{
    // The two calls members hold one part each, so assigning replaces what was there. Rows and
    // info pages are lists, where earlier entries stay ahead of these.
    ConversationParts &conversation = parts.home.conversation;
    conversation.calls = parts.keep<CallButtonPart>();
    conversation.rows.append(parts.keep<CallLinePart>());
    conversation.infoPages.append(parts.keep<ProfilePart>());
    parts.home.calls = parts.keep<TabPart>();
}

} // namespace doz
