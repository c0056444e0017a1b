/*
 * Shows one of three views in a single card (the form, a list of remembered accounts or one picked
 * account) and runs the sign-in, sign-up and forget requests. _build makes the lasting parts once
 * and parks those that move between views under _spare; _refresh then picks the view, moves the
 * parts and updates their texts. User steps change a few flags and call _refresh, and so does
 * AppState::changed. The requests are coroutines that hold the screen through a QPointer and test
 * it after each wait, because the screen may be gone by then.
 */
#include "accounts/ui/auth_screen.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "widgets/open_link.h"
#include "accounts/ui/account_card.h"
#include "accounts/ui/glyphs.h"
#include "state/state.h"
#include "state/accounts_state.h"
#include "state/session_state.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/flow_layout.h"
#include "widgets/controls/gradient_button.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSpacerItem>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace doz {

namespace {

// A text button that looks like a link or a quiet action, in a palette colour.
DozButton *textButton(const QString &text, const QString &key, PaletteRole colour, QWidget *parent, int pixelSize = 14)
{
    auto *button = new DozButton(DozButton::Kind::text, text, parent);
    button->setObjectName(key);
    // A palette role is passed, not a fixed colour, so one helper serves the teal links and the
    // muted foot links.
    button->setInk(colour);
    button->setPixelSize(pixelSize);
    return button;
}

// A rounded surface painted in palette colours when it paints (the card, the notes).
class Surface : public QWidget {
public:
    Surface(PaletteRole fill, PaletteRole border, int borderAlpha, double radius, QWidget *parent)
        : QWidget(parent), _fill(fill), _border(border), _borderAlpha(borderAlpha), _radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor border = rgba(palette.*_border);
        // A negative alpha keeps the palette colour's own opacity: the card passes -1, the
        // keychain note 90.
        if (_borderAlpha >= 0)
            border.setAlpha(_borderAlpha);
        p.setPen(QPen(border, 1.0));
        p.setBrush(rgba(palette.*_fill));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    }

private:
    PaletteRole _fill;
    PaletteRole _border;
    int _borderAlpha;
    double _radius;
};

// One line icon in a palette colour.
class GlyphView : public QWidget {
public:
    GlyphView(Glyph glyph, PaletteRole colour, int edge, QWidget *parent)
        : QWidget(parent), _glyph(glyph), _colour(colour), _edge(edge)
    {
        setFixedSize(edge, edge);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The icon is made again at each paint, so it takes the palette in force and needs only a
        // repaint after a theme change.
        glyphIcon(_glyph, rgba(DozPalette::of(this).*_colour), _edge).paint(&p, rect());
    }

private:
    Glyph _glyph;
    PaletteRole _colour;
    int _edge;
};

// The error line: the message in the error colour on a faint error-coloured ground.
class ErrorBox : public QLabel {
public:
    explicit ErrorBox(QWidget *parent) : QLabel(parent)
    {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        setContentsMargins(12, 10, 12, 10);
        QFont f = font();
        f.setPixelSize(13);
        setFont(f);
        followPaletteRole(this, &DozPalette::roseText);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The inner block ends this painter before QLabel paints the text; two painters must
            // not be active on one widget at once.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QColor ground = rgba(DozPalette::of(this).rose);
            // 0x24 is 36 of 255, about 14%, faint enough to keep the text on top readable.
            ground.setAlpha(0x24);
            p.setPen(Qt::NoPen);
            p.setBrush(ground);
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

// -------------------------------------------------------------------------------------- rules

bool AuthScreen::looksLikeEmail(const QString &text)
{
    // A single white-space character anywhere rules the text out, so callers trim first if outer
    // spaces should be forgiven.
    for (QChar c : text)
        if (c.isSpace())
            return false;
    const qsizetype at = text.indexOf(u'@');
    // Covers both a missing "@" (-1) and one at the very start (0), which leaves no name before
    // it.
    if (at <= 0)
        return false;
    if (text.indexOf(u'@', at + 1) >= 0)
        return false;
    // From here the part after the "@" needs at least three characters, the shortest being one on
    // each side of a dot, as in "b.c".
    const QString domain = text.mid(at + 1);
    if (domain.size() < 3)
        return false;
    const qsizetype dot = domain.indexOf(u'.', 1);
    return dot > 0 && dot < domain.size() - 1;
}

std::optional<QString> AuthScreen::checkUsername(const QString &text, bool signUp)
{
    // One letter plus 3 to 31 more characters gives the 4 to 32 of the message. Anchoring makes
    // the whole text count, and the static keeps the pattern from being compiled at each check.
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]{3,31}")));
    const QString trimmed = text.trimmed();
    if (rule.match(trimmed).hasMatch())
        return std::nullopt;
    // Signing in accepts an email address in this field as well; signing up asks for a real
    // username.
    if (!signUp && looksLikeEmail(trimmed))
        return std::nullopt;
    return doz::tr("4–32 ký tự: chữ, số, gạch dưới; bắt đầu bằng chữ");
}

std::optional<QString> AuthScreen::checkPassword(const QString &text)
{
    // The length is taken untrimmed, in step with _submit, which sends the password as typed:
    // outer spaces count towards the eight.
    if (text.size() < 8)
        return doz::tr("Mật khẩu cần ít nhất 8 ký tự");
    return std::nullopt;
}

// ------------------------------------------------------------------------------------- layout

AuthScreen::AuthScreen(AppState &state, QWidget *parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("auth-screen"));
    // The screen takes the first focus itself: no field is focused until the user clicks it.
    setFocusPolicy(Qt::ClickFocus);
    // Must exist before _build, which makes the movable parts as its children. It has no parent
    // and is never shown, so parts parked in it are off the screen but stay alive.
    _spare = std::make_unique<QWidget>();
    _build();
    // Fills the still empty body for the first time. It needs the parts from _build, and the
    // signal is connected only afterwards, so no change of state can reach a half-built screen.
    _refresh();
    connect(&_state, &AppState::changed, this, &AuthScreen::_refresh);
}

AuthScreen::~AuthScreen()
{
    // The parts parked outside the tree go with the screen.
    _spare.reset();
}

// Runs once. Fields, buttons and boxes made here live as long as the screen and keep their
// contents across views; headings, cards and notes that depend on the accounts are made by the
// fill methods instead.
void AuthScreen::_build()
{
    // The screen's ground is the palette's ink (the window colour), so it follows the theme.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("auth-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->viewport()->setAutoFillBackground(true);
    _scroll->viewport()->setBackgroundRole(QPalette::Window);
    // The viewport's resize events reach eventFilter, which centres the card again for the new
    // size.
    _scroll->viewport()->installEventFilter(this);
    outer->addWidget(_scroll);

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("auth-page"));
    page->setAutoFillBackground(false);
    auto *centre = new QVBoxLayout(page);
    centre->setContentsMargins(kPageMarginX, kPageMarginY, kPageMarginX, kPageMarginY);
    centre->setSpacing(0);
    // The card sits in the middle when the view is built and grows downward from there, so
    // that an error line appearing does not move what the user is looking at.
    _topGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // The layout now owns the spacer; _topGap only points to it, so that _placeCard can change its
    // height.
    centre->addItem(_topGap);

    _card = new Surface(&DozPalette::panelHigh, &DozPalette::line, -1, 24, page);
    QWidget *card = _card;
    card->setObjectName(QStringLiteral("auth-card"));
    card->setMaximumWidth(kMaxCardWidth);
    QSizePolicy cardPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    cardPolicy.setHeightForWidth(true); // wrapped texts make it taller as it gets narrower
    card->setSizePolicy(cardPolicy);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The stretch of 100 against 1 and 1 gives the card nearly all the width until it reaches its
    // maximum; the two sides then share what is left and keep it centred.
    row->addWidget(card, 100);
    row->addStretch(1);
    centre->addLayout(row);
    centre->addStretch(1);
    _scroll->setWidget(page);

    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 20);
    column->setSpacing(12);

    auto *mark = new BrandMark(60, card);
    column->addWidget(mark, 0, Qt::AlignHCenter);

    auto *heading = pageLabel(QStringLiteral("DOZ Chat"), {.type = {26, QFont::ExtraBold}}, card);
    heading->setObjectName(QStringLiteral("auth-heading"));
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);

    _subtitle = pageLabel(QString(), {.role = &DozPalette::muted}, card);
    _subtitle->setObjectName(QStringLiteral("auth-subtitle"));
    _subtitle->setAlignment(Qt::AlignCenter);
    _subtitle->setWordWrap(true);
    column->addWidget(_subtitle);
    column->addSpacing(4);

    // Reading the stored session failed at start: say why the user has to sign in again.
    _keychainNote = new Surface(&DozPalette::amberFill, &DozPalette::amber, 90, 12, card);
    _keychainNote->setObjectName(QStringLiteral("keychain-problem"));
    auto *noteRow = new QHBoxLayout(_keychainNote);
    noteRow->setContentsMargins(12, 10, 12, 10);
    noteRow->setSpacing(10);
    noteRow->addWidget(new GlyphView(Glyph::warning, &DozPalette::amberText, 20, _keychainNote), 0, Qt::AlignTop);
    auto *noteText = pageLabel(
        doz::tr("Không đọc được phiên đăng nhập từ kho bí mật của hệ thống (Secret Service) nên phải đăng nhập lại. "
                "Nếu lần nào mở DOZ Chat cũng vậy: mở ứng dụng quản lý mật khẩu và khoá của máy (như Mật khẩu và Khoá, "
                "hoặc KWallet) và mở khoá chuỗi khoá “Login”."),
        {.type = TypeScale::detail, .role = &DozPalette::amberText}, _keychainNote);
    noteText->setWordWrap(true);
    noteRow->addWidget(noteText, 1);
    column->addWidget(_keychainNote);

    // The only part of the card that changes with the view. It sits in the column between the
    // keychain note and the foot links, so filling it again leaves those in place.
    _body = new QVBoxLayout;
    _body->setSpacing(12);
    column->addLayout(_body);

    auto *foot = new FlowLayout(nullptr, 2, 0);
    _terms = textButton(doz::tr("Điều khoản sử dụng"), QStringLiteral("auth-terms"), &DozPalette::muted, card, 12);
    connect(_terms, &QAbstractButton::clicked, this, [] { openLink(termsUrl()); });
    auto *dot = pageLabel(QStringLiteral("·"), {.type = TypeScale::note, .role = &DozPalette::muted}, card);
    _privacy = textButton(doz::tr("Chính sách quyền riêng tư"), QStringLiteral("auth-privacy"), &DozPalette::muted,
                          card, 12);
    connect(_privacy, &QAbstractButton::clicked, this, [] { openLink(privacyUrl()); });
    foot->addWidget(_terms);
    foot->addWidget(dot);
    foot->addWidget(_privacy);
    auto *footRow = new QHBoxLayout;
    footRow->addStretch(1);
    footRow->addLayout(foot);
    footRow->addStretch(1);
    column->addSpacing(4);
    column->addLayout(footRow);

    // ---- parts that move between the views
    QWidget *spare = _spare.get();

    // The username and password fields name this screen as their check, and problem() tells them
    // apart by these field keys. The display name has no check, as it may stay empty.
    _username = new AppTextFormField({.fieldKey = QStringLiteral("username"),
                                      .decoration = {.hint = doz::tr("Tên đăng nhập")},
                                      .autofillHints = {QStringLiteral("username")},
                                      .check = this},
                                     spare);
    // Starts with an empty icon; _applyColours sets the picture at the end of _build and again
    // after a palette change.
    _usernameIcon = _username->lineEdit()->addAction(QIcon(), QLineEdit::LeadingPosition);
    _username->lineEdit()->setAccessibleName(doz::tr("Tên đăng nhập"));

    _name = new AppTextFormField(
        {.fieldKey = QStringLiteral("name"), .decoration = {.hint = doz::tr("Tên hiển thị (không bắt buộc)")}}, spare);
    _name->lineEdit()->setAccessibleName(doz::tr("Tên hiển thị (không bắt buộc)"));

    _password = new AppTextFormField({.fieldKey = QStringLiteral("password"),
                                      .decoration = {.hint = doz::tr("Mật khẩu")},
                                      .obscure = true,
                                      .autofillHints = {QStringLiteral("password")},
                                      .check = this},
                                     spare);
    _lockIcon = _password->lineEdit()->addAction(QIcon(), QLineEdit::LeadingPosition);
    _password->lineEdit()->setAccessibleName(doz::tr("Mật khẩu"));
    // Inside the field's right end, reachable with Tab right after the password.
    _eye = new DozButton(DozButton::Kind::icon, QString(), _password->lineEdit());
    _eye->setObjectName(QStringLiteral("show-password"));
    _eye->setInk(&DozPalette::muted);
    _eye->setFixedSize(36, 36);
    // The maker reads _showPassword when it is called, so one maker serves both states of the eye.
    _eye->setIconMaker(
        [this](const QColor &ink) { return glyphIcon(_showPassword ? Glyph::eyeOff : Glyph::eye, ink); });
    _eye->setCursor(Qt::PointingHandCursor);
    connect(_eye, &QAbstractButton::clicked, this, &AuthScreen::_toggleShowPassword);
    // Keeps room at the right end, where the eye lies over the field.
    _password->lineEdit()->setTextMargins(0, 0, 30, 0);
    // The eye is in no layout, so eventFilter has to place it whenever the field changes size.
    _password->lineEdit()->installEventFilter(this);

    _rememberBox = new TickBox(doz::tr("Nhớ tài khoản"), spare);
    _rememberBox->setObjectName(QStringLiteral("remember-me"));
    // Set before the signal is connected, so the starting value does not run the handler.
    _rememberBox->setChecked(_remember);
    _rememberBox->setMinimumHeight(44);
    connect(_rememberBox, &QCheckBox::toggled, this, [this](bool on) { _remember = on; });
    _rememberRow = _rememberBox;

    // One run of text that wraps like a sentence, with the two links inline.
    _agreeRow = new QWidget(spare);
    _agreeRow->setObjectName(QStringLiteral("agree-row"));
    auto *agree = new FlowLayout(_agreeRow, 0, 0);
    _agreeBox = new TickBox(doz::tr("Tôi đồng ý"), _agreeRow);
    _agreeBox->setObjectName(QStringLiteral("agree-terms"));
    // Ticking the box clears the error on show, as it may be the demand to agree; unticking leaves
    // it alone.
    connect(_agreeBox, &QCheckBox::toggled, this, [this](bool on) {
        _agreed = on;
        if (on)
            _setError(std::nullopt);
    });
    agree->addWidget(_agreeBox);
    _agreeTerms = textButton(doz::tr("Điều khoản sử dụng"), QStringLiteral("agree-terms-link"), &DozPalette::tealText,
                             _agreeRow, 13);
    connect(_agreeTerms, &QAbstractButton::clicked, this, [] { openLink(termsUrl()); });
    auto *andWord = pageLabel(doz::tr("và"), {.type = TypeScale::detail}, _agreeRow);
    andWord->setContentsMargins(2, 0, 2, 0);
    _agreePrivacy = textButton(doz::tr("Chính sách quyền riêng tư"), QStringLiteral("agree-privacy-link"),
                               &DozPalette::tealText, _agreeRow, 13);
    connect(_agreePrivacy, &QAbstractButton::clicked, this, [] { openLink(privacyUrl()); });
    agree->addWidget(_agreeTerms);
    agree->addWidget(andWord);
    agree->addWidget(_agreePrivacy);

    _errorBox = new ErrorBox(spare);
    _errorBox->setObjectName(QStringLiteral("auth-error"));

    _submitButton = new GradientButton(QString(), spare);
    // The button and the Enter key of the three fields below share _submitNow, so its busy check
    // holds for both ways.
    connect(_submitButton, &GradientButton::triggered, this, [this] { _submitNow(); });
    for (AppTextFormField *field : {_username, _name, _password})
        connect(field, &AppTextFormField::submitted, this, [this] { _submitNow(); });
    _submitButton->setObjectName(QStringLiteral("submit"));

    _switchMode = textButton(QString(), QStringLiteral("switch-mode"), &DozPalette::tealText, spare);
    connect(_switchMode, &QAbstractButton::clicked, this, &AuthScreen::_flipMode);

    _otherButton = textButton(doz::tr("Dùng tài khoản khác"), QStringLiteral("other-account"), &DozPalette::tealText,
                              spare);
    _otherButton->setMinimumSize(64, 44);
    connect(_otherButton, &QAbstractButton::clicked, this, &AuthScreen::_otherAccount);
    // Comes last because both leading icons must exist before they can be coloured.
    _applyColours();
}

void AuthScreen::_applyColours()
{
    // The fields' leading icons are pictures: made again in the palette in force.
    const QColor muted = rgba(DozPalette::of(this).muted);
    if (_usernameIcon)
        _usernameIcon->setIcon(glyphIcon(Glyph::mail, muted));
    if (_lockIcon)
        _lockIcon->setIcon(glyphIcon(Glyph::lock, muted));
}

void AuthScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icons are finished pictures and do not follow the palette by themselves, unlike the
    // parts that look up their colour as they paint.
    if (event->type() == QEvent::PaletteChange)
        _applyColours();
}

// Watches sizes only: both branches act on a resize and then pass the event on, so the viewport
// and the field still handle it themselves.
bool AuthScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (_scroll && watched == _scroll->viewport() && event->type() == QEvent::Resize)
        _placeCard();
    if (_password && watched == _password->lineEdit() && event->type() == QEvent::Resize) {
        QLineEdit *line = _password->lineEdit();
        // Six pixels from the right end and centred in height: in a field of 300 by 44 the
        // 36-pixel eye goes to (258, 4).
        _eye->move(line->width() - _eye->width() - 6, (line->height() - _eye->height()) / 2);
    }
    return QWidget::eventFilter(watched, event);
}

// Called when the view changes size and when the body is built again, but not when only the error
// text changes; that is what keeps the card's top still.
void AuthScreen::_placeCard()
{
    // Centred in the view as it is now; later growth of the card goes downward.
    const int room = _scroll->viewport()->height() - 2 * kPageMarginY;
    // The width the card will get: the view less its side margins, at most kMaxCardWidth and at
    // least 1 even in a very narrow view.
    const int cardWidth = std::min(kMaxCardWidth, std::max(1, _scroll->viewport()->width() - 2 * kPageMarginX));
    // Wrapped texts make the height depend on the width, so it is asked for at that width and not
    // taken from the card's present size.
    const int height = _card->hasHeightForWidth() ? _card->heightForWidth(cardWidth) : _card->sizeHint().height();
    // A room of 700 and a card of 400 leave a gap of 150. A card taller than the room gets 0: it
    // starts at the top margin and the page scrolls.
    const int gap = std::max(0, (room - height) / 2);
    if (_topGap->sizeHint().height() == gap)
        return;
    _topGap->changeSize(0, gap, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer does not announce its new size, so the layout has to be told to measure again.
    _scroll->widget()->layout()->invalidate();
}

int AuthScreen::cardTop() const
{
    // Mapped through the scroll area, so the result also moves as the page is scrolled.
    return _card->mapTo(this, QPoint(0, 0)).y();
}

void AuthScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus already inside the screen is left where it is; otherwise the screen takes it, so that
    // no field looks active at first.
    QWidget *focused = QApplication::focusWidget();
    if (!focused || !isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
}

// -------------------------------------------------------------------------------------- views

QList<RememberedAccount> AuthScreen::_accounts() const
{
    return _state.accounts().remembered();
}

std::optional<RememberedAccount> AuthScreen::_picked(const QList<RememberedAccount> &accounts) const
{
    // A sole account counts as picked whatever _pickedId says, so the list appears only with two
    // or more.
    if (accounts.size() == 1)
        return accounts.first();
    if (!_pickedId)
        return std::nullopt;
    for (const RememberedAccount &account : accounts)
        if (account.userId == *_pickedId)
            return account;
    // The picked id is no longer among the accounts, so the caller falls back to the list.
    return std::nullopt;
}

// The one place that turns flags and state into what is on the screen. It may be called at any
// time and as often as needed: the body is built again only when its shape text differs, the rest
// is simply set again.
void AuthScreen::_refresh()
{
    const QList<RememberedAccount> accounts = _accounts();
    std::optional<RememberedAccount> picked;
    // _other is tested first, so the form the user asked for wins over remembered accounts.
    if (_other || accounts.isEmpty())
        _view = View::form;
    else if ((picked = _picked(accounts)))
        _view = View::card;
    else
        _view = View::list;
    const bool ended = _state.session().sessionEnded();

    // What the body shows; it is built again only when this changes, so that typing, focus and
    // the fields' messages survive unrelated changes of the state.
    const bool keychainNote = _state.session().keychainProblem() == QStringLiteral("read");
    // The number of accounts counts in the card view too, where it decides on the back arrow. The
    // keychain note is included because it changes the card's height, and a rebuild also centres
    // the card again.
    QString shape = QStringLiteral("%1|%2|%3|%4|%5|")
                        .arg(int(_view))
                        .arg(_signUp)
                        .arg(ended)
                        .arg(accounts.size())
                        .arg(keychainNote);
    // Holds what a card displays, so a new last-use time or quick key id alone causes no rebuild.
    // The three texts go into one arg() call, which keeps a "%3" inside a name from being taken
    // for a place marker.
    auto describe = [](const RememberedAccount &account) {
        return QStringLiteral("%1/%2/%3/%4;")
            .arg(account.userId)
            .arg(account.username, account.title(), account.avatarKey);
    };
    if (_view == View::card)
        shape += describe(*picked);
    if (_view == View::list)
        for (const RememberedAccount &account : accounts)
            shape += describe(account);
    // On the first call _shape is still unset, so the text differs and the body gets its first
    // parts.
    const bool rebuilt = shape != _shape;
    // The control that held the focus keeps it when it stays on the screen (the mode switch).
    QPointer<QWidget> focused = rebuilt ? QApplication::focusWidget() : nullptr;
    if (rebuilt) {
        _shape = shape;
        // The old parts must leave the layout before a fill method runs, since the views share the
        // password field and the buttons.
        _clearBody();
        if (_view == View::form)
            _fillForm();
        else if (_view == View::list)
            _fillList(accounts);
        else
            _fillCard(*picked, int(accounts.size()));
    }

    _subtitle->setText(_signUp && _view == View::form ? doz::tr("Tạo tài khoản để trò chuyện với bot của anh/chị")
                                                      : doz::tr("Kênh trò chuyện riêng với các bot DOZ"));
    _keychainNote->setVisible(keychainNote);

    // _signUp may still be set while a card is shown, and a card only signs in; the view therefore
    // has to be tested as well.
    const bool signUpForm = _signUp && _view == View::form;
    _errorBox->setText(_error.value_or(QString()));
    // The list view does not place this box, so it stays hidden there even with an error set. This
    // line must follow the fill, because _place shows each widget it adds.
    _errorBox->setVisible(_error.has_value() && _view != View::list);
    _submitButton->setText(signUpForm ? doz::tr("Đăng ký") : doz::tr("Đăng nhập"));
    _submitButton->setAccessibleName(_submitButton->text());
    _submitButton->setBusy(_busy);
    // Depends on _signUp alone, as the switch is placed only in the form.
    _switchMode->setText(_signUp ? doz::tr("Đã có tài khoản? Đăng nhập") : doz::tr("Chưa có tài khoản? Đăng ký"));
    _switchMode->setEnabled(!_busy);
    _otherButton->setEnabled(!_busy);
    // The pointers turn null when a card is deleted, hence the test before each use.
    for (const QPointer<AccountCard> &card : std::as_const(_cards))
        if (card)
            card->setActionsEnabled(!_busy);

    _password->lineEdit()->setEchoMode(_showPassword ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setToolTip(_showPassword ? doz::tr("Ẩn mật khẩu") : doz::tr("Hiện mật khẩu"));
    _eye->setAccessibleName(_eye->toolTip());
    _eye->update();
    // A new password is hinted at only in the sign-up form, so the same field carries the right
    // hint in each view.
    _password->lineEdit()->setProperty(
        "autofillHints", QStringList{signUpForm ? QStringLiteral("newPassword") : QStringLiteral("password")});
    if (rebuilt) {
        // The tab order is taken from the filled body. _placeCard comes after it and after the
        // texts and visibility above, since all of them affect the height it measures.
        _chainFocus();
        _placeCard();
        // A parked control is no longer below the screen and a hidden one is not visible to it, so
        // neither gets the focus back.
        if (focused && isAncestorOf(focused) && focused->isVisibleTo(this))
            focused->setFocus(Qt::OtherFocusReason);
    }
}

// Rebuilds both Qt's tab chain and _tabOrder, the list that focusNextPrevChild walks. It must run
// after each fill, because the previous list names parts that have left the body.
void AuthScreen::_chainFocus()
{
    // Tab follows reading order: the body top to bottom, then the foot links.
    QList<QWidget *> order;
    for (int i = 0; i < _body->count(); ++i) {
        QWidget *widget = _body->itemAt(i)->widget();
        if (!widget)
            continue;
        // Tested before the general field case, which would also match the password but leave out
        // its eye button.
        if (widget == _password) {
            order << _password->lineEdit() << _eye;
        } else if (auto *field = qobject_cast<AppTextFormField *>(widget)) {
            order << field->lineEdit();
        } else if (widget == _agreeRow) {
            order << _agreeBox << _agreeTerms << _agreePrivacy;
        } else if (auto *card = qobject_cast<AccountCard *>(widget)) {
            // A card that does not open takes no focus itself, but its buttons are still added.
            // The back arrow is made before the forget button and so comes first.
            if (card->focusPolicy() != Qt::NoFocus)
                order << card;
            for (QAbstractButton *button : card->findChildren<QAbstractButton *>())
                order << button;
        } else if (widget->focusPolicy() != Qt::NoFocus) {
            order << widget;
        }
    }
    order << _terms << _privacy;
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    // Kept as guarded pointers, since cards and notes in the list are deleted at the next rebuild.
    _tabOrder.clear();
    for (QWidget *widget : std::as_const(order))
        _tabOrder.append(widget);
}

bool AuthScreen::focusNextPrevChild(bool next)
{
    // The screen keeps Tab in reading order whatever order its parts were made in.
    QList<QWidget *> stops;
    // Sorted out at each key press and not in _chainFocus, so a control that is disabled while a
    // request runs is skipped and returns afterwards.
    for (const QPointer<QWidget> &widget : std::as_const(_tabOrder))
        if (widget && widget->isVisibleTo(this) && widget->isEnabled() && widget->focusPolicy() & Qt::TabFocus)
            stops.append(widget);
    if (stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    int to = 0;
    // The focus is on none of the stops, for instance on the screen itself after showEvent: Tab
    // then enters at the first stop and Shift+Tab at the last.
    if (at < 0)
        to = next ? 0 : int(stops.size()) - 1;
    else
        to = (at + (next ? 1 : -1) + int(stops.size())) % int(stops.size());
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // The new stop may lie outside the visible part of the page in a low window.
    _scroll->ensureWidgetVisible(stops[to]);
    return true;
}

// Empties the body for the next view. Lasting parts are moved back to _spare and survive; those in
// _transient are deleted as well.
void AuthScreen::_clearBody()
{
    while (QLayoutItem *item = _body->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            // Taking an item out of the layout leaves its widget a child of the card, so it is
            // hidden and given a new parent here.
            widget->setParent(_spare.get());
        }
        // takeAt hands the layout item over to the caller; deleting it does not delete the widget.
        delete item;
    }
    // Deletion waits for the event loop, because a card's own signal may have led here and its
    // handler is still running.
    for (const QPointer<QWidget> &widget : std::as_const(_transient)) {
        if (widget)
            widget->deleteLater();
    }
    _transient.clear();
    _cards.clear();
}

void AuthScreen::_place(QWidget *widget)
{
    // The nested layout's parent widget is the card. Changing the parent hides a widget, hence the
    // show() below, once it has its place in the layout.
    widget->setParent(_body->parentWidget());
    _body->addWidget(widget);
    widget->show();
}

QLabel *AuthScreen::_sessionEndedNote()
{
    auto *note = pageLabel(doz::tr("Phiên đăng nhập đã hết, đăng nhập lại để tiếp tục"),
                           {.type = TypeScale::note, .role = &DozPalette::muted}, nullptr);
    note->setObjectName(QStringLiteral("session-ended"));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    // Listed as transient, so _clearBody deletes it; its parent is set later by _place.
    _transient.append(note);
    return note;
}

// Places the parts in reading order, which _chainFocus later takes as the tab order. Signing up
// adds the display name and the agreement row.
void AuthScreen::_fillForm()
{
    _place(_username);
    if (_signUp)
        _place(_name);
    _place(_password);
    _place(_rememberRow);
    if (_signUp)
        _place(_agreeRow);
    _place(_errorBox);
    _place(_submitButton);
    _place(_switchMode);
    // The alignment can be set only after _place, as the layout must already contain the widget.
    // The same holds in the two other views.
    _body->setAlignment(_switchMode, Qt::AlignHCenter);
}

void AuthScreen::_fillList(const QList<RememberedAccount> &accounts)
{
    auto *heading = pageLabel(doz::tr("Chọn tài khoản"), {.type = {16, QFont::Bold}}, nullptr);
    heading->setObjectName(QStringLiteral("accounts-heading"));
    _transient.append(heading);
    _place(heading);
    for (const RememberedAccount &account : accounts) {
        const qint64 id = account.userId;
        QPointer<AuthScreen> self(this);
        auto *card = new AccountCard(account, {.open = true}, _body->parentWidget());
        // The account is captured by value: the card that sent the signal may be deleted while the
        // question is still open.
        connect(card, &AccountCard::forgetRequested, this,
                [self, account] { detach(_forget(self, account), "forget account"); });
        // Opening changes the view, which deletes this card, so the id is captured and not read
        // from the card.
        connect(card, &AccountCard::openRequested, this, [self, id] {
            if (self && !self->_busy)
                self->_open(id);
        });
        _transient.append(card);
        _cards.append(card);
        _place(card);
    }
    if (_state.session().sessionEnded())
        _place(_sessionEndedNote());
    _place(_otherButton);
    _body->setAlignment(_otherButton, Qt::AlignHCenter);
}

void AuthScreen::_fillCard(const RememberedAccount &account, int rememberedCount)
{
    QPointer<AuthScreen> self(this);
    // The card is not openable, as its password field is already below it. The back arrow needs
    // two accounts, since with one there is no list to return to.
    auto *card = new AccountCard(account, {.back = rememberedCount >= 2}, _body->parentWidget());
    connect(card, &AccountCard::forgetRequested, this,
            [self, account] { detach(_forget(self, account), "forget account"); });
    connect(card, &AccountCard::backRequested, this, [self] {
        // Clearing the picked id is enough to return: _picked then finds none and _refresh chooses
        // the list.
        if (self && !self->_busy)
            self->_open(std::nullopt);
    });
    _transient.append(card);
    _cards.append(card);
    _place(card);
    if (_state.session().sessionEnded())
        _place(_sessionEndedNote());

    // Never shown: it carries the account's username beside the password field.
    auto found = _cardUsernames.find(account.userId);
    // The username is stored once for each user id, and later builds of the same card use it
    // again.
    if (found == _cardUsernames.end())
        found = _cardUsernames.emplace(account.userId, account.username).first;
    auto *hidden = new QLineEdit(found->second);
    hidden->setObjectName(QStringLiteral("username"));
    hidden->setProperty("autofillHints", QStringList{QStringLiteral("username")});
    _transient.append(hidden);
    // Given a parent but no place in the layout, so it takes up no space and _chainFocus does not
    // meet it.
    hidden->setParent(_body->parentWidget());
    hidden->hide();

    // Neither the username field nor the remember box is placed here; _submit uses the card's
    // username and always asks to remember.
    _place(_password);
    _place(_errorBox);
    _place(_submitButton);
    _place(_otherButton);
    _body->setAlignment(_otherButton, Qt::AlignHCenter);
}

// -------------------------------------------------------------------------------------- steps

void AuthScreen::_setError(std::optional<QString> text)
{
    _error = std::move(text);
    _refresh();
}

void AuthScreen::_setBusy(bool busy)
{
    _busy = busy;
    _refresh();
}

void AuthScreen::_open(std::optional<qint64> userId)
{
    _pickedId = userId;
    _error.reset();
    // A password typed for one account must not stay in the field when another is opened.
    _password->setText(QString());
    _refresh();
}

void AuthScreen::_otherAccount()
{
    if (_busy)
        return;
    _other = true;
    _error.reset();
    // The form shares its password field with the card view, so text typed for the card is
    // cleared.
    _password->setText(QString());
    _refresh();
}

void AuthScreen::_toggleShowPassword()
{
    _showPassword = !_showPassword;
    _refresh();
}

void AuthScreen::_flipMode()
{
    if (_busy)
        return;
    // The fields are moved and not made again, so the username and password already typed stay
    // when the mode changes.
    _signUp = !_signUp;
    _error.reset();
    _refresh();
}

std::optional<QString> AuthScreen::problem(const QString &fieldKey, const QString &text) const
{
    if (fieldKey == QLatin1String("username"))
        return checkUsername(text, _signUp);
    if (fieldKey == QLatin1String("password"))
        return checkPassword(text);
    return std::nullopt;
}

void AuthScreen::_submitNow()
{
    // A second Enter or click while a request is running does nothing; _submit clears the flag
    // when the answer comes.
    if (_busy)
        return;
    detach(_submit(QPointer<AuthScreen>(this)), "auth submit");
}

// Takes the guarded pointer as a parameter, because the detached task may outlive the screen. Up
// to the first wait the screen is there; after it, self has to be tested.
QCoro::Task<> AuthScreen::_submit(QPointer<AuthScreen> self)
{
    AppState &state = self->_state;
    const QList<RememberedAccount> accounts = self->_accounts();
    std::optional<RememberedAccount> card;
    // Looked up again at submit time, using the same rule that _refresh applied to show the card.
    if (self->_view == View::card)
        card = self->_picked(accounts);
    const bool signUp = !card && self->_signUp;

    // In the card view only the password is on the screen; checking the parked username field
    // would block the sign-in with a message nobody sees.
    const bool valid = card ? self->_password->validate()
                            : AppTextFormField::validateAll({self->_username, self->_password});
    if (!valid)
        co_return;
    // Tested after the fields, so their messages come first and this one appears only once they
    // pass.
    if (signUp && !self->_agreed) {
        self->_setError(doz::tr("Cần đồng ý Điều khoản sử dụng và Chính sách quyền riêng tư để đăng ký."));
        co_return;
    }
    // Set directly and not through _setBusy, so that one refresh shows the busy state and removes
    // the old error together.
    self->_busy = true;
    self->_error.reset();
    self->_refresh();
    // Has to be set before the request starts. Signing in from a card keeps the account remembered
    // whatever the tick box says.
    state.session().setRememberNext(card ? true : self->_remember);

    const QString password = self->_password->text(); // sent as typed, never trimmed
    std::optional<QString> failure;
    try {
        if (card) {
            auto task = state.session().signIn(card->username, password);
            co_await task;
        } else if (signUp) {
            // Trimmed just as checkUsername trims before testing, so the name sent is the one that
            // passed.
            auto task = state.session().signUp(self->_username->text().trimmed(), password,
                                               self->_name->text().trimmed(), self->_agreed);
            co_await task;
        } else {
            auto task = state.session().signIn(self->_username->text().trimmed(), password);
            co_await task;
        }
        // Saving the credentials with a password manager would come here; this desktop offers
        // applications no autofill service.
    } catch (const ApiException &error) {
        // The message of an API error is shown to the user as it is; any other exception gets a
        // general text instead.
        failure = error.message;
    } catch (...) {
        failure = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    // The state may have replaced this screen during the request, on success above all; nothing of
    // it may be touched then.
    if (!self)
        co_return;
    self->_busy = false;
    // On success failure is empty, so this line also leaves the error box hidden.
    self->_error = failure;
    self->_refresh();
}

// Asks first and then forgets, with two waits in all. The account is the task's own copy, so it
// stays valid after the card is gone.
QCoro::Task<> AuthScreen::_forget(QPointer<AuthScreen> self, RememberedAccount account)
{
    AppState &state = self->_state;
    auto ask = confirmInApp(self, doz::tr("Quên tài khoản này?"),
                            doz::trf("Thẻ của @{name} và đăng nhập nhanh trên máy này sẽ bị xoá. Tài khoản vẫn còn, "
                                     "đăng nhập lại bằng mật khẩu lúc nào cũng được.",
                                     {{QStringLiteral("name"), account.username}}),
                            doz::tr("Quên"), {.danger = true});
    const bool sure = co_await ask;
    // Ends on a refusal and also when the screen went away while the question was open.
    if (!sure || !self)
        co_return;
    try {
        auto task = state.accounts().forgetRemembered(account.userId);
        co_await task;
    } catch (...) {
        // Forgetting never fails towards the screen; the card is gone from memory already.
    }
    if (!self)
        co_return;
    // Forgetting the picked one of three accounts thus leads back to the list; of two, the
    // remaining one is shown as a card.
    if (self->_pickedId == account.userId)
        self->_pickedId.reset();
    self->_error.reset();
    self->_refresh();
}

} // namespace doz
