/*
 * Turns the signed-in user's profile link into a QR code and shows it with the avatar and name.
 * rebuild() runs once at construction and again on userChanged: it makes the link, encodes it in a
 * QrModulesPainter and gives that to the QrCodeView, which repaints only for a new text. share()
 * derives the link afresh from the current account, so it copies the same address as the code
 * holds.
 */
#include "people/ui/my_qr.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_paint.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "widgets/icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace doz {

QString myPersonLink(const QString &username)
{
    // Only the scheme, host and port of the service address survive; the scheme is forced to https
    // whatever the origin uses.
    QUrl origin(serviceOrigin());
    origin.setScheme(QStringLiteral("https"));
    QString base = origin.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The encoding also covers slashes, so the name a/b becomes a%2Fb and stays one segment. Its
    // result is plain ASCII, which makes the Latin-1 conversion lossless.
    return base + QStringLiteral("/u/") + QString::fromLatin1(QUrl::toPercentEncoding(username));
}

namespace {

// The white rounded plate behind the code, light in both themes so that any camera reads it.
class QrPlate : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), 16, 16);
    }
};

} // namespace

// ---------------------------------------------------------------------------------- modules

QrModulesPainter::QrModulesPainter(QString text) : _text(std::move(text))
{
    if (_text.isEmpty())
        return;
    const QByteArray bytes = _text.toUtf8();
    // Version 0 lets the library pick the smallest size that fits, and the final 1 keeps upper and
    // lower case apart. The library allocates the result, so the pointer is given QRcode_free as
    // its deleter. A null result leaves _size at 0, which paint() takes as nothing to draw.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code)
        return;
    _size = code->width;
    _dark.resize(std::size_t(_size) * std::size_t(_size));
    // The library stores one byte a module, row by row, and only the lowest bit says whether it is
    // dark; the other bits describe the module's role and must be masked off. dark() relies on the
    // same row order.
    for (std::size_t i = 0; i < _dark.size(); ++i)
        _dark[i] = (code->data[i] & 1) != 0;
}

void QrModulesPainter::paint(QPainter &painter, const QSizeF &area) const
{
    // Also keeps the division below from dividing by zero.
    if (!_size)
        return;
    const double side = std::min(area.width(), area.height());
    // Cells are seldom whole pixels: a version 3 code has 4 × 3 + 17 = 29 modules, so a side of
    // 208 gives about 7.17 pixels each. Antialiasing is therefore switched off below, as it would
    // blur the edges.
    const double cell = side / _size;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int r = 0; r < _size; ++r)
        for (int c = 0; c < _size; ++c)
            if (dark(r, c))
                painter.drawRect(QRectF(c * cell, r * cell, cell + 0.5, cell + 0.5));
    painter.restore();
}

QrCodeView::QrCodeView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("my-qr-code"));
    setFixedSize(MyQrScreen::kCode, MyQrScreen::kCode);
}

void QrCodeView::setPainter(QrModulesPainter painter)
{
    // Compared before the move, while both texts are still intact.
    const bool repaint = painter.shouldRepaint(_painter);
    if (repaint) {
        _painter = std::move(painter);
        update();
    }
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    // Counts real paints, so a caller can tell whether setPainter() led to one.
    ++_paints;
    QPainter p(this);
    _painter.paint(p, QSizeF(size()));
}

// ---------------------------------------------------------------------------------- the page

MyQrScreen::MyQrScreen(AppState &state, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("my-qr"));
    const PageShell shell = buildPage(this, doz::tr("Mã QR của tôi"), {24, 8, 24, 24}, 0);
    _back = shell.back;
    shell.title->setObjectName(QStringLiteral("my-qr-title"));
    QWidget *page = shell.body->parentWidget();
    auto *centre = new QHBoxLayout;
    centre->setContentsMargins(0, 0, 0, 0);
    shell.body->addLayout(centre, 1);
    auto *column = new QWidget(page);
    column->setMaximumWidth(360);
    _column = new QVBoxLayout(column);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(10);
    centre->addStretch(1);
    // The far larger stretch gives the column nearly the whole width until it reaches its maximum
    // of 360; what is left goes to the two sides equally.
    centre->addWidget(column, 100);
    centre->addStretch(1);

    _name = pageLabel(
        QString(),
        {.type = TypeScale::dialogTitle, .wrap = true, .align = Qt::AlignCenter, .key = QStringLiteral("my-qr-name")},
        column);
    _username = pageLabel(
        QString(),
        {.role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter, .key = QStringLiteral("my-qr-username")},
        column);
    _plate = new QrPlate(column);
    _plate->setObjectName(QStringLiteral("my-qr-plate"));
    // 208 + 2 × 16 = 240 pixels a side. The plate has no layout, so the code is moved by the
    // margin to sit in its middle.
    _plate->setFixedSize(kCode + 2 * kMargin, kCode + 2 * kMargin);
    _code = new QrCodeView(_plate);
    _code->move(kMargin, kMargin);
    auto *hint = pageLabel(QString(),
                           {.type = TypeScale::detail,
                            .role = &DozPalette::muted,
                            .wrap = true,
                            .align = Qt::AlignCenter,
                            .key = QStringLiteral("my-qr-hint")},
                           column);
    hint->setText(doz::tr("Người khác quét mã này bằng DOZ Chat (hoặc camera) để nhắn tin cho anh/chị."));
    _share = new DozButton(DozButton::Kind::filled, doz::tr("Chia sẻ liên kết của tôi"), column);
    _share->setObjectName(QStringLiteral("my-qr-share"));
    _share->setIconMaker([](const QColor &ink) { return iconOf(Icon::link, ink); });
    connect(_share, &QPushButton::clicked, this, &MyQrScreen::share);

    _column->addSpacing(8);
    _column->addWidget(_name);
    _column->addWidget(_username);
    _column->addSpacing(6);
    _column->addWidget(_plate, 0, Qt::AlignHCenter);
    _column->addSpacing(6);
    _column->addWidget(hint);
    _column->addSpacing(6);
    _column->addWidget(_share, 0, Qt::AlignHCenter);
    _column->addStretch(1);

    connect(&_state, &AppState::userChanged, this, &MyQrScreen::rebuild);
    rebuild();
}

void MyQrScreen::rebuild()
{
    const std::optional<Account> &user = _state.user();
    const QString username = user ? user->username : QString();
    if (user) {
        const AvatarSpec spec{.id = user->id, .name = user->name, .key = user->avatar};
        // The avatar needs an account, so it is made on the first rebuild that has one. Index 1
        // puts it after the top spacing and above the name.
        if (!_avatar) {
            _avatar = new Avatar(spec.id, spec.name, spec.key, 64, false, true, _name->parentWidget());
            _avatar->setObjectName(QStringLiteral("my-qr-avatar"));
            _column->insertWidget(1, _avatar, 0, Qt::AlignHCenter);
        } else if (!(_avatar->spec().id == spec.id && _avatar->spec().name == spec.name
                     && _avatar->spec().key == spec.key)) {
            _avatar->setSpec(spec);
        }
    } else if (_avatar) {
        _avatar->hide();
    }
    // Signing out hides the avatar and keeps it, so that a later account can reuse the widget.
    if (_avatar)
        _avatar->setVisible(user.has_value());
    _name->setText(user ? user->name : QString());
    _username->setText(QStringLiteral("@") + username);
    _username->setVisible(!username.isEmpty());
    // Without a username the link is empty, which yields a painter with no modules and so clears
    // the previous account's code.
    const QString link = username.isEmpty() ? QString() : myPersonLink(username);
    _code->setPainter(QrModulesPainter(link));
    _plate->setAccessibleName(doz::trf("Mã QR của liên kết {link}", {{QStringLiteral("link"), link}}));
    _share->setEnabled(!username.isEmpty());
}

void MyQrScreen::share()
{
    const std::optional<Account> &user = _state.user();
    // share() is public and can be called without the button, so the disabled state alone isn't
    // enough.
    if (!user || user->username.isEmpty())
        return;
    const QString link = myPersonLink(user->username);
    copyText(link);
    // The clipboard answers by what it holds: a refused write leaves something else there.
    const QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard || clipboard->text(QClipboard::Clipboard) != link) {
        toast(this, doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại."), ToastKind::refusal);
        return;
    }
    toast(this, doz::tr("Đã sao chép liên kết"), ToastKind::success);
}

void MyQrScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // placePanelBack() may hand back a different button, so the member is updated on each resize.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("my-qr-back"));
}

} // namespace doz
