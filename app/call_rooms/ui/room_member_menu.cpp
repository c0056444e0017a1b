/*
 * Lets the user act on another person in the call: pick from a menu, confirm where needed, send
 * the request and show a notice if it fails. openMenu builds the dialog and its buttons close it
 * with an Action as a number, which showRoomMemberMenu awaits and switches on. Report and block
 * finish inside their own cases, while mute and remove leave the switch and share one request and
 * failure path. The tile, its window and the controller can go away during any wait, so they are
 * held weakly and checked again afterwards.
 */
#include "call_rooms/ui/room_member_menu.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "call_rooms/room_calls.h"
#include "l10n/l10n.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/state.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <optional>

namespace doz {

namespace {

// Travels through the dialog's result as an int and is cast back in showRoomMemberMenu.
enum class Action { mute, remove, report, block };

using Glyph = std::function<void(QPainter &, const QRectF &, const QColor &)>;

// A person with a minus beside them, on the line icons' grid.
void paintRemovePerson(QPainter &p, const QRectF &box, const QColor &colour)
{
    // Head, then shoulders as an open curve, then the minus at the right. These are grid
    // coordinates, not positions in the box; paintIconPath is given both.
    QPainterPath path;
    path.addEllipse(QRectF(6, 4, 7, 7));
    path.moveTo(2.5, 20);
    path.cubicTo(3, 15, 6, 13.5, 9.5, 13.5);
    path.cubicTo(13, 13.5, 16, 15, 16.5, 20);
    // Starts a separate stroke; without it a line would join the shoulder to the minus.
    path.moveTo(16, 10);
    path.lineTo(22, 10);
    paintIconPath(p, path, box, colour);
}

// One item of the menu: its icon and words on a full-width row that shades under the pointer.
class MenuItem : public QAbstractButton {
public:
    MenuItem(const QString &key, const QString &label, Glyph glyph, QWidget *parent)
        : QAbstractButton(parent), _glyph(std::move(glyph))
    {
        setObjectName(key);
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        // The Tab key can focus an item but a click does not, so the shade for focus marks
        // keyboard use.
        setFocusPolicy(Qt::TabFocus);
        // Makes Qt repaint when the pointer enters or leaves, which the underMouse() test in
        // paintEvent needs.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {240, 44}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.panelHigh));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        // At the usual height of 44 the icon sits at y 12. The words begin at x 44: 12 before the
        // icon, 20 for it and 12 after.
        _glyph(p, QRectF(12, (height() - 20) / 2.0, 20, 20), rgba(palette.text));
        p.setPen(rgba(palette.text));
        p.setFont(typeFont(font(), TypeScale::rowTitle));
        p.drawText(rect().adjusted(44, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    Glyph _glyph;
};

// Wraps a stock icon as a Glyph, so that menu items draw it the same way as the hand-made path.
Glyph iconGlyph(Icon icon)
{
    return [icon](QPainter &p, const QRectF &box, const QColor &c) { paintIcon(p, icon, box, c); };
}

// The dialog: the name over the items the user may use now; an item closes it with its action.
DialogRoute *openMenu(QWidget *context, const RoomPerson &person, bool keeper)
{
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("room-member-menu"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 16, 12, 12);
    column->setSpacing(2);
    column->addWidget(pageLabel(person.name, {.type = TypeScale::dialogTitle, .margins = {12, 0, 12, 8}}, card));
    struct Item {
        Action action;
        QString key;
        QString label;
        Glyph glyph;
    };
    // Which items appear is settled once, from the person and the keeper flag as they were at
    // opening; the open menu does not follow later changes.
    QList<Item> items;
    // A person who is already muted gets no mute item, and there is none to unmute them.
    if (keeper && !person.muted)
        items << Item{Action::mute, QStringLiteral("room-member-mute"), doz::tr("Tắt tiếng"), iconGlyph(Icon::micOff)};
    if (keeper)
        items << Item{Action::remove, QStringLiteral("room-member-remove"), doz::tr("Mời ra"), paintRemovePerson};
    items << Item{Action::report, QStringLiteral("room-member-report"), doz::tr("Báo cáo"), iconGlyph(Icon::flag)};
    items << Item{Action::block, QStringLiteral("room-member-block"), doz::tr("Chặn"), iconGlyph(Icon::block)};
    QList<MenuItem *> buttons;
    for (const Item &item : items) {
        auto *button = new MenuItem(item.key, item.label, item.glyph, card);
        column->addWidget(button);
        buttons << button;
    }
    // Keeps 16 px free on each side: an area 1000 wide gives a card of 320 at left 340, one 300
    // wide gives 268 at left 16. The lower bound of 1 keeps the size positive in a tiny area.
    auto *route = new DialogRoute(context, card, [card](QSize area) {
        const int width = std::min(320, std::max(1, area.width() - 32));
        const int height = std::min(card->sizeHint().height(), std::max(1, area.height() - 32));
        return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
    });
    for (int i = 0; i < buttons.size(); ++i) {
        // Buttons and items were filled in step, so one index serves both. The action is copied
        // because the list is gone by the time of a click.
        const Action action = items[i].action;
        QObject::connect(buttons[i], &QAbstractButton::clicked, route, [route, action] { route->pop(int(action)); });
    }
    return route;
}

// Codes not listed here, the empty one included, get the general "try again later" text.
QString manageFailure(const QString &code)
{
    if (code == QLatin1String("not_owner"))
        return doz::tr("Chỉ chủ phòng mới làm được việc này.");
    if (code == QLatin1String("bad_target"))
        return doz::tr("Không thể tắt tiếng hoặc mời chủ phòng ra.");
    return doz::tr("Chưa làm được, thử lại sau");
}

} // namespace

// The person is taken by value: the coroutine's own copy stays valid across the waits, even if the
// caller's entry is replaced.
QCoro::Task<> showRoomMemberMenu(QWidget *context, RoomCalls *controller, RoomPerson person, AppState *state)
{
    QPointer<QWidget> tile(context);
    QPointer<RoomCalls> rooms(controller);
    // The user's own tile has no menu, and a missing widget, controller or state ends the flow
    // before anything opens.
    if (person.isSelf || !tile || !rooms || !state)
        co_return;
    // A rebuilt screen takes its old parts out of the window before they go: the tile counts as
    // there only while it still sits in the window it was tapped in.
    const QPointer<QWidget> window(tile->window());
    const auto mounted = [&tile, &window] { return tile && window && tile->window() == window; };
    DialogRoute *menu = openMenu(tile, person, rooms->iAmKeeper());
    const QVariant chosen = co_await menu->result();
    // A menu closed without a choice gives an invalid value. It must be caught here, because
    // toInt() would make it 0, which is Action::mute.
    if (!mounted() || !chosen.isValid())
        co_return;
    const TrValues name{{QStringLiteral("name"), person.name}};
    switch (Action(chosen.toInt())) {
    case Action::report:
        co_await reportFlow(tile, *state, person.id, person.name, doz::trf("Báo cáo {name}", name),
                            {.accountId = person.id});
        co_return;
    case Action::block: {
        bool failed = false;
        // Blocking is sent without a confirmation. Whatever exception comes back leads to the same
        // notice, and success shows nothing here.
        try {
            co_await state->blocks().block(person.id);
        } catch (...) {
            failed = true;
        }
        if (failed && mounted())
            toast(tile, doz::tr("Chưa chặn được, thử lại sau"), ToastKind::refusal);
        co_return;
    }
    case Action::remove: {
        // The tile can vanish while the question is open, so a yes counts only if the tile is
        // still in place.
        const bool sure = co_await confirmInApp(tile, doz::trf("Mời {name} ra khỏi cuộc gọi?", name), QString(),
                                                doz::tr("Mời ra"),
                                                {.danger = true, .confirmKey = QStringLiteral("room-remove-confirm")});
        if (!sure || !mounted())
            co_return;
        break;
    }
    case Action::mute:
        break;
    }
    // Empty means success. A failure without a code is an empty string, which still counts as a
    // failure.
    std::optional<QString> failure;
    try {
        // The controller may have gone while a dialog was open. Throwing sends this through the
        // same handler as a refused request, and the code ends in the general text.
        if (!rooms)
            throw ApiException(409, QString(), QStringLiteral("no_session"));
        // Requests to the room name the person by identity, while report and block above use the
        // account id.
        if (Action(chosen.toInt()) == Action::mute)
            co_await rooms->muteMember(person.identity);
        else
            co_await rooms->removeMember(person.identity);
    } catch (const ApiException &e) {
        failure = e.code;
    } catch (...) {
        // Other exceptions carry no service code, so the empty string picks the general text.
        failure = QString();
    }
    // The request itself may have outlasted the tile; the notice is then dropped.
    if (failure && mounted())
        toast(tile, manageFailure(*failure), ToastKind::refusal);
}

} // namespace doz
