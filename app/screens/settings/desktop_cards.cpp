/*
 * Builds the settings widgets that mirror the desktop: the notification card and the tray
 * switches. For the card, notifyCardLook() turns the known status and alert style into texts and a
 * tone, refresh() copies them into the child widgets, and paintEvent() draws the frame and the
 * mark from the stored tone. The tray widget passes each requested change to its controller and
 * reads the controller's values again once that work ends, so the switches show what the
 * controller reports and not just what was clicked.
 */
#include "screens/settings/desktop_cards.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "desktop/tray_controller.h"
#include "l10n/l10n.h"
#include "state/notify_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/page_kit.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace doz {

NotifyCardLook notifyCardLook(const std::optional<QString> &status, const std::optional<NotifyStyle> &style)
{
    using Tone = NotifyCardLook::Tone;
    // No answer yet is its own case, so the card claims neither on nor off before the first read
    // ends.
    if (!status)
        return {doz::tr("Đang kiểm tra…"), {}, Tone::muted, false};
    // A desktop without a notification service answers "denied".
    if (*status == QLatin1String("denied"))
        return {doz::tr("Đang tắt"),
                doz::tr("Máy tính này chưa có dịch vụ thông báo nên DOZ Chat không báo được tin mới."), Tone::danger,
                true};
    // Do not disturb keeps the banners away.
    if (style && !style->alerts)
        return {doz::tr("Không hiện banner"), doz::tr("Chế độ không làm phiền đang bật nên tin mới không hiện banner."),
                Tone::warning, true};
    // Whatever status is not "denied" ends here, and a missing style counts as one that shows
    // banners.
    return {doz::tr("Đã bật"), {}, Tone::accent, false};
}

namespace {

QColor toneInk(NotifyCardLook::Tone tone, const DozPalette &palette)
{
    switch (tone) {
    case NotifyCardLook::Tone::danger:
        return rgba(palette.danger);
    case NotifyCardLook::Tone::warning:
        return rgba(palette.amber);
    case NotifyCardLook::Tone::accent:
        return rgba(palette.teal);
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // colour.
    case NotifyCardLook::Tone::muted:
        break;
    }
    return rgba(palette.muted);
}

} // namespace

NotifyCard::NotifyCard(AppState &state, QWidget *parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("mac-notify"));
    auto *column = new QVBoxLayout(this);
    // Room on the left for the 20 px mark, the texts in their own column.
    column->setContentsMargins(16 + 20 + 12, 14, 16, 14);
    column->setSpacing(4);
    column->addWidget(pageLabel(doz::tr("Quyền thông báo của máy tính"), {.type = {15, QFont::DemiBold}}, this));
    _status = pageLabel(
        {}, {.type = {13, QFont::DemiBold}, .role = nullptr, .key = QStringLiteral("mac-notify-status")}, this);
    column->addWidget(_status);
    _explanation = new NoteText({}, {.type = TypeScale::detail, .role = &DozPalette::muted}, 0, this);
    column->addWidget(_explanation);
    _open = new DozButton(DozButton::Kind::filled, doz::tr("Mở Cài đặt hệ thống"), this);
    _open->setObjectName(QStringLiteral("mac-notify-open-settings"));
    connect(_open, &QPushButton::clicked, this, [this] { _state.notifications().openNotifySettings(); });
    column->addWidget(_open, 0, Qt::AlignLeft);
    // Later answers arrive through this signal; the direct call after it fills the labels, which
    // were created empty.
    connect(&_state, &AppState::changed, this, &NotifyCard::refresh);
    refresh();
    // Fresh each time the settings open: one read per card.
    detach(_state.notifications().refreshNotifyStatus(), "settings notify status");
}

void NotifyCard::refresh()
{
    const NotifyCardLook look = notifyCardLook(_state.notifications().permissionStatus(),
                                               _state.notifications().alertStyle());
    _tone = look.tone;
    _status->setText(look.status);
    // The label holds a copy of the ink, so each change of tone has to write it again.
    QPalette palette = _status->palette();
    palette.setColor(QPalette::WindowText, toneInk(_tone, DozPalette::of(this)));
    _status->setPalette(palette);
    _explanation->setText(look.explanation);
    _explanation->setVisible(!look.explanation.isEmpty());
    // The button only where there is a settings program to open.
    _open->setVisible(look.offersSettings && NotifyState::canOpenNotifySettings());
    // The ring is painted by the card itself from _tone, so updating the child labels would not
    // redraw it.
    update();
}

void NotifyCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rgba(palette.line), 1));
    p.setBrush(rgba(palette.panel));
    // Half a pixel inwards, the 1 px outline covers whole pixels: on a 100 px wide card it is
    // centred on 0.5 and 99.5 and fills 0 to 1 and 99 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    // The status mark: a ring in the tone's colour beside the title.
    const QColor ink = toneInk(_tone, palette);
    p.setPen(QPen(ink, 2));
    p.setBrush(Qt::NoBrush);
    // The circle spans 18 to 34; its 2 px pen reaches 17 to 35, clear of the text column at 48.
    p.drawEllipse(QRectF(16 + 2, 16 + 2, 16, 16));
}

TrayOptions::TrayOptions(TrayController &tray, QWidget *parent) : QWidget(parent), _tray(tray)
{
    setObjectName(QStringLiteral("tray-options"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _close = new SwitchRow(QStringLiteral("set-close-to-tray"), QIcon(), doz::tr("Đóng cửa sổ thì vẫn chạy nền"),
                           doz::tr("DOZ Chat ở lại trên khay hệ thống, vẫn nhận tin mới"), tray.closeToTray(), this);
    column->addWidget(_close);
    const auto change = [this](QCoro::Task<> step) {
        // The coroutine lambda captures nothing: its parameters are kept in the coroutine frame,
        // while captures would die with the temporary lambda. The QPointer covers a settings page
        // closed before the work ends.
        detach(
            [](QPointer<TrayOptions> self, QCoro::Task<> work) -> QCoro::Task<> {
                co_await std::move(work);
                if (self)
                    self->refresh();
            }(this, std::move(step)),
            "settings tray choice");
    };
    connect(_close, &SwitchRow::changeRequested, this, [this, change](bool on) { change(_tray.setCloseToTray(on)); });
    // Without autostart the row is not built and _autostart stays null, which refresh() tests.
    if (tray.canAutostart()) {
        _autostart = new SwitchRow(QStringLiteral("set-autostart"), QIcon(), doz::tr("Tự chạy khi đăng nhập máy"),
                                   doz::tr("Mở DOZ Chat khi đăng nhập vào máy tính"), tray.autostart(), this);
        connect(_autostart, &SwitchRow::changeRequested, this,
                [this, change](bool on) { change(_tray.setAutostart(on)); });
        column->addWidget(_autostart);
    }
}

void TrayOptions::refresh()
{
    _close->setValue(_tray.closeToTray());
    if (_autostart)
        _autostart->setValue(_tray.autostart());
}

} // namespace doz
