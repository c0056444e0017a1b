#include "accounts/ui/auth_screen.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "accounts/ui/account_card.h"
#include "accounts/ui/glyphs.h"
#include "state/state.h"
#include "state/accounts_state.h"
#include "state/session_state.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/gradient_button.h"
#include "widgets/controls/text_fields.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace doz {

namespace {

QString hex(QRgb value)
{
    return QColor::fromRgba(value).name(QColor::HexArgb);
}
QColor rgba(QRgb value)
{
    return QColor::fromRgba(value);
}

QString faint(QRgb value, int alpha)
{
    QColor colour = QColor::fromRgba(value);
    colour.setAlpha(alpha);
    return colour.name(QColor::HexArgb);
}

// A text button that looks like a link or a quiet action.
QPushButton *textButton(const QString &text, const QString &key, QRgb colour, QWidget *parent, int pixelSize = 14)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 4px 6px;"
                       " font-size: %2px; font-weight: 600; }"
                       "QPushButton:hover { text-decoration: underline; }"
                       "QPushButton:disabled { color: %3; }")
            .arg(hex(colour))
            .arg(pixelSize)
            .arg(faint(colour, 110)));
    return button;
}

// A tick box with its words, drawn in the palette's colours; a click on the words flips it too.
class TickBox : public QCheckBox {
public:
    TickBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
    {
        QFont f = font();
        f.setPixelSize(14);
        setFont(f);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override
    {
        return {kBox + kGap + fontMetrics().horizontalAdvance(text()) + 2, std::max(kBox, fontMetrics().height()) + 4};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(1, (height() - kBox) / 2.0, kBox, kBox);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.teal));
            p.drawRoundedRect(box, 5, 5);
            p.setPen(QPen(rgba(palette.onTeal), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF(
                {box.topLeft() + QPointF(4.5, 9.5), box.topLeft() + QPointF(8, 13), box.topLeft() + QPointF(14, 5.5)}));
        } else {
            p.setPen(QPen(rgba(palette.muted), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
        }
        if (hasFocus()) {
            p.setPen(QPen(rgba(palette.teal), 1.0, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 6, 6);
        }
        p.setPen(rgba(palette.text));
        p.drawText(QRectF(kBox + kGap, 0, width() - kBox - kGap, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    static constexpr int kBox = 18;
    static constexpr int kGap = 10;
};

} // namespace

std::function<void(const QUrl &)> AuthScreen::openLink = [](const QUrl &url) { QDesktopServices::openUrl(url); };

// -------------------------------------------------------------------------------------- rules

bool AuthScreen::looksLikeEmail(const QString &text)
{
    for (QChar c : text)
        if (c.isSpace())
            return false;
    const qsizetype at = text.indexOf(u'@');
    if (at <= 0)
        return false;
    if (text.indexOf(u'@', at + 1) >= 0)
        return false;
    const QString domain = text.mid(at + 1);
    if (domain.size() < 3)
        return false;
    const qsizetype dot = domain.indexOf(u'.', 1);
    return dot > 0 && dot < domain.size() - 1;
}

std::optional<QString> AuthScreen::checkUsername(const QString &text, bool signUp)
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]{3,31}")));
    const QString trimmed = text.trimmed();
    if (rule.match(trimmed).hasMatch())
        return std::nullopt;
    if (!signUp && looksLikeEmail(trimmed))
        return std::nullopt;
    return doz::tr("4–32 ký tự: chữ, số, gạch dưới; bắt đầu bằng chữ");
}

std::optional<QString> AuthScreen::checkPassword(const QString &text)
{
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
    _spare = std::make_unique<QWidget>();
    _build();
    _refresh();
    connect(&_state, &AppState::changed, this, &AuthScreen::_refresh);
}

AuthScreen::~AuthScreen()
{
    // The parts parked outside the tree go with the screen.
    _spare.reset();
}

void AuthScreen::_build()
{
    const DozPalette &palette = DozPalette::of(this);
    setAutoFillBackground(true);
    QPalette back = this->palette();
    back.setColor(QPalette::Window, rgba(palette.ink));
    setPalette(back);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("auth-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The screen's ground: the palette's ink behind the card.
    _scroll->viewport()->setAutoFillBackground(true);
    QPalette ground = _scroll->viewport()->palette();
    ground.setColor(QPalette::Window, rgba(palette.ink));
    _scroll->viewport()->setPalette(ground);
    outer->addWidget(_scroll);

    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    auto *centre = new QVBoxLayout(page);
    centre->setContentsMargins(16, 24, 16, 24);
    centre->addStretch(1);

    auto *card = new QWidget(page);
    card->setObjectName(QStringLiteral("auth-card"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMaximumWidth(kMaxCardWidth);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    card->setStyleSheet(QStringLiteral("#auth-card { background: %1; border: 1px solid %2; border-radius: 24px; }")
                            .arg(hex(palette.panelHigh), hex(palette.line)));
    auto *row = new QHBoxLayout;
    row->addStretch(1);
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

    auto *heading = new QLabel(QStringLiteral("DOZ Chat"), card);
    heading->setObjectName(QStringLiteral("auth-heading"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 26px; font-weight: 800;").arg(hex(palette.text)));
    column->addWidget(heading);

    _subtitle = new QLabel(card);
    _subtitle->setObjectName(QStringLiteral("auth-subtitle"));
    _subtitle->setAlignment(Qt::AlignCenter);
    _subtitle->setWordWrap(true);
    _subtitle->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(hex(palette.muted)));
    column->addWidget(_subtitle);
    column->addSpacing(4);

    // Reading the stored session failed at start: say why the user has to sign in again.
    _keychainNote = new QWidget(card);
    _keychainNote->setObjectName(QStringLiteral("keychain-problem"));
    _keychainNote->setAttribute(Qt::WA_StyledBackground);
    _keychainNote->setStyleSheet(
        QStringLiteral("#keychain-problem { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(hex(palette.amberFill), faint(palette.amber, 90)));
    auto *noteRow = new QHBoxLayout(_keychainNote);
    noteRow->setContentsMargins(12, 10, 12, 10);
    noteRow->setSpacing(10);
    auto *noteIcon = new QLabel(_keychainNote);
    noteIcon->setPixmap(glyphIcon(Glyph::warning, rgba(palette.amberText), 20).pixmap(20, 20));
    noteRow->addWidget(noteIcon, 0, Qt::AlignTop);
    auto *noteText = new QLabel(
        doz::tr("Không đọc được phiên đăng nhập từ kho bí mật của hệ thống (Secret Service) nên phải đăng nhập lại. "
                "Nếu lần nào mở DOZ Chat cũng vậy: mở ứng dụng quản lý mật khẩu và khoá của máy (như Mật khẩu và Khoá, "
                "hoặc KWallet) và mở khoá chuỗi khoá “Login”."),
        _keychainNote);
    noteText->setWordWrap(true);
    noteText->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(hex(palette.amberText)));
    noteRow->addWidget(noteText, 1);
    column->addWidget(_keychainNote);

    _body = new QVBoxLayout;
    _body->setSpacing(12);
    column->addLayout(_body);

    auto *foot = new QHBoxLayout;
    foot->setSpacing(2);
    foot->addStretch(1);
    auto *terms = textButton(doz::tr("Điều khoản sử dụng"), QStringLiteral("auth-terms"), palette.muted, card, 12);
    connect(terms, &QPushButton::clicked, this, [] { openLink(QUrl(termsUrl())); });
    auto *dot = new QLabel(QStringLiteral("·"), card);
    dot->setStyleSheet(QStringLiteral("color: %1;").arg(hex(palette.muted)));
    auto *privacy = textButton(doz::tr("Chính sách quyền riêng tư"), QStringLiteral("auth-privacy"), palette.muted,
                               card, 12);
    connect(privacy, &QPushButton::clicked, this, [] { openLink(QUrl(privacyUrl())); });
    foot->addWidget(terms);
    foot->addWidget(dot);
    foot->addWidget(privacy);
    foot->addStretch(1);
    column->addSpacing(4);
    column->addLayout(foot);

    // ---- parts that move between the views
    QWidget *spare = _spare.get();
    auto submit = [this](const QString &) { _submitNow(); };

    _username = new AppTextFormField({.fieldKey = QStringLiteral("username"),
                                      .decoration = {.hint = doz::tr("Tên đăng nhập")},
                                      .autofillHints = {QStringLiteral("username")},
                                      .validator = [this](const QString &text) { return checkUsername(text, _signUp); },
                                      .onSubmitted = submit},
                                     spare);
    _username->lineEdit()->addAction(glyphIcon(Glyph::mail, rgba(palette.muted)), QLineEdit::LeadingPosition);
    _username->lineEdit()->setAccessibleName(doz::tr("Tên đăng nhập"));

    _name = new AppTextFormField({.fieldKey = QStringLiteral("name"),
                                  .decoration = {.hint = doz::tr("Tên hiển thị (không bắt buộc)")},
                                  .onSubmitted = submit},
                                 spare);
    _name->lineEdit()->setAccessibleName(doz::tr("Tên hiển thị (không bắt buộc)"));

    _password = new AppTextFormField({.fieldKey = QStringLiteral("password"),
                                      .decoration = {.hint = doz::tr("Mật khẩu")},
                                      .obscure = true,
                                      .autofillHints = {QStringLiteral("password")},
                                      .validator = [](const QString &text) { return checkPassword(text); },
                                      .onSubmitted = submit},
                                     spare);
    _password->lineEdit()->addAction(glyphIcon(Glyph::lock, rgba(palette.muted)), QLineEdit::LeadingPosition);
    _password->lineEdit()->setAccessibleName(doz::tr("Mật khẩu"));
    _eye = _password->lineEdit()->addAction(glyphIcon(Glyph::eye, rgba(palette.muted)), QLineEdit::TrailingPosition);
    _eye->setObjectName(QStringLiteral("show-password"));
    connect(_eye, &QAction::triggered, this, &AuthScreen::_toggleShowPassword);

    _rememberBox = new TickBox(doz::tr("Nhớ tài khoản"), spare);
    _rememberBox->setObjectName(QStringLiteral("remember-me"));
    _rememberBox->setChecked(_remember);
    _rememberBox->setMinimumHeight(44);
    connect(_rememberBox, &QCheckBox::toggled, this, [this](bool on) { _remember = on; });
    _rememberRow = _rememberBox;

    _agreeRow = new QWidget(spare);
    _agreeRow->setObjectName(QStringLiteral("agree-row"));
    auto *agree = new QHBoxLayout(_agreeRow);
    agree->setContentsMargins(0, 0, 0, 0);
    agree->setSpacing(0);
    _agreeBox = new TickBox(doz::tr("Tôi đồng ý"), _agreeRow);
    _agreeBox->setObjectName(QStringLiteral("agree-terms"));
    connect(_agreeBox, &QCheckBox::toggled, this, [this](bool on) {
        _agreed = on;
        if (on)
            _setError(std::nullopt);
    });
    agree->addWidget(_agreeBox);
    agree->addSpacing(4);
    auto *termsLink = textButton(doz::tr("Điều khoản sử dụng"), QStringLiteral("agree-terms-link"), palette.tealText,
                                 _agreeRow, 13);
    connect(termsLink, &QPushButton::clicked, this, [] { openLink(QUrl(termsUrl())); });
    auto *andWord = new QLabel(QStringLiteral(" %1 ").arg(doz::tr("và")), _agreeRow);
    andWord->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(hex(palette.text)));
    auto *privacyLink = textButton(doz::tr("Chính sách quyền riêng tư"), QStringLiteral("agree-privacy-link"),
                                   palette.tealText, _agreeRow, 13);
    connect(privacyLink, &QPushButton::clicked, this, [] { openLink(QUrl(privacyUrl())); });
    agree->addWidget(termsLink);
    agree->addWidget(andWord);
    agree->addWidget(privacyLink);
    agree->addStretch(1);

    _errorBox = new QLabel(spare);
    _errorBox->setObjectName(QStringLiteral("auth-error"));
    _errorBox->setWordWrap(true);
    _errorBox->setTextFormat(Qt::PlainText);
    _errorBox->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 10px 12px; font-size: 13px;")
            .arg(hex(palette.roseText), faint(palette.rose, 0x24)));

    _submitButton = new GradientButton(
        QString(), [this] { _submitNow(); }, spare);
    _submitButton->setObjectName(QStringLiteral("submit"));

    _switchMode = textButton(QString(), QStringLiteral("switch-mode"), palette.tealText, spare);
    connect(_switchMode, &QPushButton::clicked, this, &AuthScreen::_flipMode);

    _otherButton = textButton(doz::tr("Dùng tài khoản khác"), QStringLiteral("other-account"), palette.tealText, spare);
    _otherButton->setMinimumSize(64, 44);
    connect(_otherButton, &QPushButton::clicked, this, &AuthScreen::_otherAccount);
}

void AuthScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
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
    if (accounts.size() == 1)
        return accounts.first();
    if (!_pickedId)
        return std::nullopt;
    for (const RememberedAccount &account : accounts)
        if (account.userId == *_pickedId)
            return account;
    return std::nullopt;
}

void AuthScreen::_refresh()
{
    const QList<RememberedAccount> accounts = _accounts();
    std::optional<RememberedAccount> picked;
    if (_other || accounts.isEmpty())
        _view = View::form;
    else if ((picked = _picked(accounts)))
        _view = View::card;
    else
        _view = View::list;
    const bool ended = _state.session().sessionEnded();

    // What the body shows; it is built again only when this changes, so that typing, focus and
    // the fields' messages survive unrelated changes of the state.
    QString shape = QStringLiteral("%1|%2|%3|%4|").arg(int(_view)).arg(_signUp).arg(ended).arg(accounts.size());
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
    if (shape != _shape) {
        _shape = shape;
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
    _keychainNote->setVisible(_state.session().keychainProblem() == QStringLiteral("read"));

    const bool signUpForm = _signUp && _view == View::form;
    _errorBox->setText(_error.value_or(QString()));
    _errorBox->setVisible(_error.has_value() && _view != View::list);
    _submitButton->setText(signUpForm ? doz::tr("Đăng ký") : doz::tr("Đăng nhập"));
    _submitButton->setAccessibleName(_submitButton->text());
    _submitButton->setBusy(_busy);
    _switchMode->setText(_signUp ? doz::tr("Đã có tài khoản? Đăng nhập") : doz::tr("Chưa có tài khoản? Đăng ký"));
    _switchMode->setEnabled(!_busy);
    _otherButton->setEnabled(!_busy);
    for (const QPointer<AccountCard> &card : std::as_const(_cards))
        if (card)
            card->setActionsEnabled(!_busy);

    const DozPalette &palette = DozPalette::of(this);
    _password->lineEdit()->setEchoMode(_showPassword ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setIcon(glyphIcon(_showPassword ? Glyph::eyeOff : Glyph::eye, rgba(palette.muted)));
    _eye->setToolTip(_showPassword ? doz::tr("Ẩn mật khẩu") : doz::tr("Hiện mật khẩu"));
    _eye->setText(_eye->toolTip());
    _password->lineEdit()->setProperty(
        "autofillHints", QStringList{signUpForm ? QStringLiteral("newPassword") : QStringLiteral("password")});
}

void AuthScreen::_clearBody()
{
    while (QLayoutItem *item = _body->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(_spare.get());
        }
        delete item;
    }
    for (const QPointer<QWidget> &widget : std::as_const(_transient)) {
        if (widget)
            widget->deleteLater();
    }
    _transient.clear();
    _cards.clear();
}

void AuthScreen::_place(QWidget *widget)
{
    widget->setParent(_body->parentWidget());
    _body->addWidget(widget);
    widget->show();
}

QLabel *AuthScreen::_sessionEndedNote()
{
    const DozPalette &palette = DozPalette::of(this);
    auto *note = new QLabel(doz::tr("Phiên đăng nhập đã hết, đăng nhập lại để tiếp tục"));
    note->setObjectName(QStringLiteral("session-ended"));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(hex(palette.muted)));
    _transient.append(note);
    return note;
}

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
    _body->setAlignment(_switchMode, Qt::AlignHCenter);
}

void AuthScreen::_fillList(const QList<RememberedAccount> &accounts)
{
    const DozPalette &palette = DozPalette::of(this);
    auto *heading = new QLabel(doz::tr("Chọn tài khoản"));
    heading->setObjectName(QStringLiteral("accounts-heading"));
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 700;").arg(hex(palette.text)));
    _transient.append(heading);
    _place(heading);
    for (const RememberedAccount &account : accounts) {
        const qint64 id = account.userId;
        QPointer<AuthScreen> self(this);
        auto *card = new AccountCard(
            account,
            [self, account] {
                if (self)
                    detach(_forget(self, account), "forget account");
            },
            [self, id] {
                if (self && !self->_busy)
                    self->_open(id);
            },
            {}, _body->parentWidget());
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
    std::function<void()> back;
    if (rememberedCount >= 2)
        back = [self] {
            if (self && !self->_busy)
                self->_open(std::nullopt);
        };
    auto *card = new AccountCard(
        account,
        [self, account] {
            if (self)
                detach(_forget(self, account), "forget account");
        },
        {}, back, _body->parentWidget());
    _transient.append(card);
    _cards.append(card);
    _place(card);
    if (_state.session().sessionEnded())
        _place(_sessionEndedNote());

    // Never shown: it carries the account's username beside the password field.
    auto found = _cardUsernames.find(account.userId);
    if (found == _cardUsernames.end())
        found = _cardUsernames.emplace(account.userId, account.username).first;
    auto *hidden = new QLineEdit(found->second);
    hidden->setObjectName(QStringLiteral("username"));
    hidden->setProperty("autofillHints", QStringList{QStringLiteral("username")});
    _transient.append(hidden);
    hidden->setParent(_body->parentWidget());
    hidden->hide();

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
    _password->setText(QString());
    _refresh();
}

void AuthScreen::_otherAccount()
{
    if (_busy)
        return;
    _other = true;
    _error.reset();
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
    _signUp = !_signUp;
    _error.reset();
    _refresh();
}

void AuthScreen::_submitNow()
{
    if (_busy)
        return;
    detach(_submit(QPointer<AuthScreen>(this)), "auth submit");
}

QCoro::Task<> AuthScreen::_submit(QPointer<AuthScreen> self)
{
    AppState &state = self->_state;
    const QList<RememberedAccount> accounts = self->_accounts();
    std::optional<RememberedAccount> card;
    if (self->_view == View::card)
        card = self->_picked(accounts);
    const bool signUp = !card && self->_signUp;

    const bool valid = card ? self->_password->validate()
                            : AppTextFormField::validateAll({self->_username, self->_password});
    if (!valid)
        co_return;
    if (signUp && !self->_agreed) {
        self->_setError(doz::tr("Cần đồng ý Điều khoản sử dụng và Chính sách quyền riêng tư để đăng ký."));
        co_return;
    }
    self->_busy = true;
    self->_error.reset();
    self->_refresh();
    state.session().setRememberNext(card ? true : self->_remember);

    const QString password = self->_password->text(); // sent as typed, never trimmed
    std::optional<QString> failure;
    try {
        if (card) {
            auto task = state.session().signIn(card->username, password);
            co_await task;
        } else if (signUp) {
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
        failure = error.message;
    } catch (...) {
        failure = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    if (!self)
        co_return;
    self->_busy = false;
    self->_error = failure;
    self->_refresh();
}

QCoro::Task<> AuthScreen::_forget(QPointer<AuthScreen> self, RememberedAccount account)
{
    AppState &state = self->_state;
    auto ask = confirmInApp(self, doz::tr("Quên tài khoản này?"),
                            doz::trf("Thẻ của @{name} và đăng nhập nhanh trên máy này sẽ bị xoá. Tài khoản vẫn còn, "
                                     "đăng nhập lại bằng mật khẩu lúc nào cũng được.",
                                     {{QStringLiteral("name"), account.username}}),
                            doz::tr("Quên"), {.danger = true});
    const bool sure = co_await ask;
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
    if (self->_pickedId == account.userId)
        self->_pickedId.reset();
    self->_error.reset();
    self->_refresh();
}

} // namespace doz
