/*
 * Explains a microphone fault in a card and keeps that card in step with the recording session.
 * MicFaultSlot runs _sync() on the session's changed signal, which makes, replaces or deletes its
 * one card depending on whether the fault belongs to its chat. The card picks its texts and extra
 * buttons from the fault when it is built and does not change afterwards. Its close button merely
 * emits a signal; the slot answers by clearing the fault in the session, and the card goes when
 * _sync() next finds no fault.
 */
#include "voice/ui/mic_fault_card.h"

#include "accounts/ui/glyphs.h"
#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "parts/ui/composer_voice.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"

#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace doz {

namespace {

// The copy and close pictures of the card's small buttons, in the colour they are drawn in.
QIcon faultCardIcon(bool copy, const QColor &colour)
{
    const int edge = 20;
    const qreal dpr = 2;
    QPixmap pixmap(QSize(edge, edge) * dpr);
    // The pixmap has 40 by 40 real pixels but is drawn in 20 by 20 coordinates. The ratio has to
    // be set before the painter opens for the numbers below to fit.
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (copy) {
        p.drawRoundedRect(QRectF(7, 7, 9, 10), 2, 2);
        // An open line, so that just the top and left edges of the sheet behind show past the
        // front one.
        p.drawPolyline(QPolygonF{QPointF(13, 4.5), QPointF(5.5, 4.5), QPointF(4.5, 5.5), QPointF(4.5, 14)});
    } else {
        p.drawLine(QPointF(6, 6), QPointF(14, 14));
        p.drawLine(QPointF(14, 6), QPointF(6, 14));
    }
    return QIcon(pixmap);
}

// The padlock or warning sign, painted in the palette's amber so that a theme switch recolours it.
class FaultCardIcon : public QWidget {
public:
    FaultCardIcon(bool lock, QWidget *parent) : QWidget(parent), _lock(lock) { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        glyphIcon(_lock ? Glyph::lock : Glyph::warning, QColor(DozPalette::of(this).amber), width()).paint(&p, rect());
    }

private:
    bool _lock;
};

// The button has no text, so the tip also serves as its accessible name. The icon is made from the
// colour handed to the maker, not from one fixed here.
DozButton *faultCardButton(bool copy, const QString &key, const QString &tip, QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::icon, QString(), parent);
    button->setObjectName(key);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setIconMaker([copy](const QColor &colour) { return faultCardIcon(copy, colour); });
    return button;
}

} // namespace

// The help is taken by value, so the coroutine owns its copy however long the caller's lives.
QCoro::Task<> openMicSettings(MicHelp help)
{
    switch (help.target) {
    case MicSettingsTarget::link:
        // A missing link and a refused open end in the same printed line; the link is read only
        // once it is known to exist.
        if (!help.link || !QDesktopServices::openUrl(QUrl(*help.link)))
            debugPrint(QStringLiteral("mic permission: opening settings failed (openUrl)"));
        break;
    case MicSettingsTarget::androidApp:
        // Only a phone build serves the app-settings channel; this one never makes such help.
        debugPrint(QStringLiteral("mic permission: opening settings failed (no app settings channel)"));
        break;
    case MicSettingsTarget::none:
        break;
    }
    co_return;
}

QString MicFaultCard::installCommand()
{
    return QStringLiteral("sudo apt install ffmpeg pulseaudio-utils");
}

// A new fault needs a case here and in bodyOf(): without one it falls through to the empty string,
// and the card shows a blank label.
QString MicFaultCard::titleOf(MicFault fault, const MicHelp &help)
{
    switch (fault) {
    case MicFault::denied:
        // The platform's own title wins; the general one is used when the help has none.
        return help.title ? *help.title : doz::tr("Micro đang tắt cho DOZ Chat");
    case MicFault::noDevice:
        return doz::tr("Không thấy micro");
    case MicFault::missingTools:
        return doz::tr("Thiếu ffmpeg / parecord");
    case MicFault::lost:
        return doz::tr("Micro đã ngắt giữa chừng");
    case MicFault::empty:
        return doz::tr("Bản ghi trống, chưa gửi");
    }
    return QString();
}

QString MicFaultCard::bodyOf(MicFault fault, const MicHelp &help)
{
    switch (fault) {
    case MicFault::denied:
        return help.text;
    case MicFault::noDevice:
        return doz::tr("Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.");
    case MicFault::missingTools:
        return doz::tr("DOZ Chat trên Linux cần hai chương trình này để ghi âm. Cài bằng lệnh:");
    case MicFault::lost:
        return doz::tr("Phần đã ghi vẫn còn — nghe lại hoặc gửi.");
    case MicFault::empty:
        return doz::tr("Micro không ghi được gì — thử ghi lại.");
    }
    return QString();
}

MicFaultCard::MicFaultCard(MicFault fault, Opener openSettings, MicPlatform platform, QWidget *parent)
    : QWidget(parent), _fault(fault)
{
    setObjectName(QStringLiteral("mic-fault"));
    setAttribute(Qt::WA_StyledBackground, false);
    // The help is asked only for a refused permission: it is the one fault a setting mends.
    const MicHelp help = fault == MicFault::denied ? micHelp(platform, false) : MicHelp{};

    auto *row = new QHBoxLayout(this);
    // The left margin is 3 + 12 = 15, which keeps the contents 12 clear of the painted stripe.
    row->setContentsMargins(kStripe + 12, 10, 8, 10);
    row->setSpacing(10);

    auto *icon = new FaultCardIcon(help.lockIcon, this);
    icon->setObjectName(QStringLiteral("mic-fault-icon"));
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->setAlignment(Qt::AlignVCenter);
    auto *title = new QLabel(titleOf(fault, help), this);
    title->setObjectName(QStringLiteral("mic-fault-title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    followPaletteRole(title, &DozPalette::text);
    column->addWidget(title);
    auto *body = new QLabel(bodyOf(fault, help), this);
    body->setObjectName(QStringLiteral("mic-fault-body"));
    QFont small = body->font();
    // Relative to the label's own font: 10 pt becomes 9 pt.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    body->setFont(small);
    body->setWordWrap(true);
    followPaletteRole(body, &DozPalette::muted);
    column->addWidget(body);
    if (fault == MicFault::missingTools) {
        auto *command = new QLabel(installCommand(), this);
        command->setObjectName(QStringLiteral("mic-fault-command"));
        command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // Lets the command be selected and copied by hand as well as with the button.
        command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        followPaletteRole(command, &DozPalette::text);
        column->addWidget(command);
    }
    // The texts take all the spare width, while the icon and buttons keep their own.
    row->addLayout(column, 1);

    if (fault == MicFault::missingTools) {
        auto *copy = faultCardButton(true, QStringLiteral("mic-fault-copy"), doz::tr("Chép"), this);
        // Copies the same string the label shows, as both come from installCommand().
        connect(copy, &QPushButton::clicked, this, [this] {
            copyText(installCommand());
            toast(this, doz::tr("Đã chép"), ToastKind::success);
        });
        row->addWidget(copy, 0, Qt::AlignVCenter);
    }
    // Both conditions matter: a refused permission on a platform whose help names no button gets
    // the text alone.
    if (fault == MicFault::denied && help.button) {
        auto *open = new DozButton(DozButton::Kind::text, *help.button, this);
        open->setObjectName(QStringLiteral("mic-fault-open"));
        open->setInk(&DozPalette::tealText);
        // The help and the opener are copied into the handler because both are gone once the
        // constructor returns. With an empty opener the press does nothing.
        connect(open, &QPushButton::clicked, this, [help, openSettings] {
            if (openSettings)
                detach(openSettings(help), "mic settings");
        });
        row->addWidget(open, 0, Qt::AlignVCenter);
    }
    auto *close = faultCardButton(false, QStringLiteral("mic-fault-close"), doz::tr("Đóng"), this);
    // The card does not hide or delete itself; that is left to whoever listens.
    connect(close, &QPushButton::clicked, this, &MicFaultCard::closed);
    row->addWidget(close, 0, Qt::AlignVCenter);
}

void MicFaultCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel on each side so that the smoothed edge stays within the widget: a
    // width of 300 is drawn from 0.5 to 299.5.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(outline, 10, 10);
    p.fillPath(shape, QColor::fromRgba(palette.amberFill));
    p.save();
    // The stripe is a plain rectangle; the clip cuts it to the card's rounded left corners.
    p.setClipPath(shape);
    p.fillRect(QRectF(outline.left(), outline.top(), kStripe, outline.height()), QColor(palette.amber));
    p.restore();
}

// A null session is replaced by the inert one, so the connection below has a sender in either
// case.
MicFaultSlot::MicFaultSlot(qint64 chatId, ComposerVoice *voice, QWidget *parent)
    : QWidget(parent), _chatId(chatId), _voice(voice ? voice : &ComposerVoice::inert())
{
    setObjectName(QStringLiteral("mic-fault-slot"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 6);
    connect(_voice, &ComposerVoice::changed, this, &MicFaultSlot::_sync);
    // Picks up a fault that was already there before the slot was made, for which no signal will
    // come.
    _sync();
}

void MicFaultSlot::_sync()
{
    // A fault of another chat, or a session that has been destroyed, counts as no fault.
    const std::optional<MicFault> fault = _voice && _voice->faultChat() == _chatId ? _voice->fault() : std::nullopt;
    // A card whose fault is unchanged is kept, so repeated signals do not rebuild it.
    if (_card && (!fault || _card->fault() != *fault)) {
        delete _card;
        _card = nullptr;
    }
    if (fault && !_card) {
        _card = new MicFaultCard(*fault, openMicSettings, currentMicPlatform(), this);
        // The handler holds its own guarded pointer, so closing the card after the session has
        // gone does nothing.
        connect(_card, &MicFaultCard::closed, this, [voice = _voice] {
            if (voice)
                voice->clearFault();
        });
        layout()->addWidget(_card);
    }
    // Without a card the whole slot is hidden, so that its bottom margin of 6 takes no room above
    // the composer.
    setVisible(_card != nullptr);
}

} // namespace doz
