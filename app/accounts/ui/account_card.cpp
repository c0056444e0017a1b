/*
 * Draws a remembered account as a rounded card and turns taps and keys into signals, leaving every
 * decision to the receiver. The Actions given at construction fix whether the card opens and
 * whether it has a back arrow; setActionsEnabled switches these two off for a while. Mouse and
 * hover events only set flags and ask for a repaint, and paintEvent reads the flags. A tap opens
 * the card when press and release both pass the same tests.
 */
#include "accounts/ui/account_card.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "accounts/ui/glyphs.h"
#include "avatars/ui/avatar.h"
#include "widgets/controls/buttons.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace doz {

namespace {

// One line of text cut with an ellipsis to the width it gets.
class ElidedLine : public QWidget {
public:
    ElidedLine(const QString &text, PaletteRole colour, int pixelSize, bool bold, QWidget *parent)
        : QWidget(parent), _text(text), _colour(colour)
    {
        QFont f = font();
        f.setPixelSize(pixelSize);
        f.setBold(bold);
        setFont(f);
        // An ignored width lets the layout make the line narrower than its text, so a long name is
        // cut instead of widening the card.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setAccessibleName(text);
        // Presses on the text fall through to the card, which is what makes the names part of the
        // tappable area.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QString text() const { return _text; }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(_text), fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The colour is a pointer to a palette member, looked up at each paint, so a theme change
        // needs no new widget.
        p.setPen(rgba(DozPalette::of(this).*_colour));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
    PaletteRole _colour;
};

DozButton *iconButton(Glyph glyph, PaletteRole colour, const QString &tip, const QString &key, QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::icon, QString(), parent);
    button->setObjectName(key);
    button->setInk(colour);
    // The icon is made from the ink it is handed, so the button can ask for it in another colour.
    button->setIconMaker([glyph](const QColor &ink) { return glyphIcon(glyph, ink, 22); });
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

} // namespace

AccountCard::AccountCard(RememberedAccount account, Actions actions, QWidget *parent)
    : QWidget(parent), _account(std::move(account)), _actions(actions)
{
    setObjectName(QStringLiteral("account-card-%1").arg(_account.userId));
    setMinimumHeight(kMinHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    // Without the open action the card takes no Tab focus itself; its buttons remain the only
    // stops.
    if (_actions.open) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(_account.title());
    }

    auto *row = new QHBoxLayout(this);
    // The left margin shrinks from 14 to 2 when the back arrow leads the row, as the button brings
    // its own space around the icon.
    row->setContentsMargins(_actions.back ? 2 : 14, 12, 2, 12);
    row->setSpacing(12);
    if (_actions.back) {
        _back = iconButton(Glyph::arrowBack, &DozPalette::text, doz::tr("Tài khoản khác đã nhớ"),
                           QStringLiteral("cards-back"), this);
        connect(_back, &QAbstractButton::clicked, this, [this] {
            if (_enabled)
                emit backRequested();
        });
        row->addWidget(_back);
        row->setSpacing(8);
    }
    // The card shows the picture remembered with the account: the book is empty before sign-in.
    row->addWidget(new Avatar(_account.userId, _account.title(), _account.avatarKey, 48, false, false, this));

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    names->setContentsMargins(0, 0, 0, 0);
    auto *title = new ElidedLine(_account.title(), &DozPalette::text, 16, true, this);
    title->setObjectName(QStringLiteral("account-title"));
    auto *handle = new ElidedLine(QStringLiteral("@") + _account.username, &DozPalette::muted, 13, false, this);
    handle->setObjectName(QStringLiteral("account-username"));
    names->addStretch(1);
    names->addWidget(title);
    names->addWidget(handle);
    names->addStretch(1);
    row->addLayout(names, 1);

    auto *forget = iconButton(Glyph::moreDots, &DozPalette::muted, doz::tr("Quên tài khoản này"),
                              QStringLiteral("forget-account"), this);
    connect(forget, &QAbstractButton::clicked, this, &AccountCard::forgetRequested);
    row->addWidget(forget);
}

// A flag is used instead of disabling the whole widget, because that would also disable the forget
// button, a child of the card.
void AccountCard::setActionsEnabled(bool enabled)
{
    _enabled = enabled;
    if (_back)
        _back->setEnabled(enabled);
    if (_actions.open)
        setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void AccountCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inward on each side, so the 1-pixel outline falls on whole pixels and is not
    // cut at the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(rgba(palette.line), 1.0));
    p.setBrush(rgba(palette.panel));
    p.drawRoundedRect(box, kRadius, kRadius);
    if (_actions.open && _enabled && (_hover || _pressed)) {
        QColor wash = rgba(palette.text);
        // Out of 255 these are about 10% when pressed and 5% when hovered, a tint of the text
        // colour over the panel.
        wash.setAlpha(_pressed ? 26 : 12);
        p.setPen(Qt::NoPen);
        p.setBrush(wash);
        p.drawRoundedRect(box, kRadius, kRadius);
    }
    if (hasFocus())
        paintFocusRing(p, QRectF(rect()), kRadius, palette);
}

void AccountCard::mousePressEvent(QMouseEvent *event)
{
    // An ignored press goes on to the parent widget, and _pressed stays false, so the matching
    // release opens nothing.
    if (!_actions.open || !_enabled || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _pressed = true;
    update();
    event->accept();
}

void AccountCard::mouseReleaseEvent(QMouseEvent *event)
{
    // The flag is cleared before the tests, so a release that fails them still removes the pressed
    // tint.
    const bool was = std::exchange(_pressed, false);
    update();
    if (!was || !_actions.open || !_enabled || event->button() != Qt::LeftButton
        || !rect().contains(event->position().toPoint())) {
        event->ignore();
        return;
    }
    event->accept();
    emit openRequested(); // the screen may rebuild and delete this card
}

void AccountCard::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QWidget::enterEvent(event);
}

void AccountCard::leaveEvent(QEvent *event)
{
    _hover = false;
    // Dropping the press too means that a release arriving after the pointer left no longer opens
    // the card.
    _pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void AccountCard::keyPressEvent(QKeyEvent *event)
{
    if (_actions.open && _enabled
        && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        // Accepted before the signal, with no member touched afterwards, since the receiver may
        // delete the card.
        event->accept();
        emit openRequested();
        return;
    }
    // Other keys go to the base class, which leaves them for the parent.
    QWidget::keyPressEvent(event);
}

} // namespace doz
