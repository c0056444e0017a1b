#pragma once

#include "accounts/remembered_account.h"
#include "widgets/controls/text_fields.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QSpacerItem;
class QVBoxLayout;

namespace doz {

class AccountCard;
class AppState;
class AppTextFormField;
class DozButton;
class GradientButton;

// The sign-in screen the gate shows while nobody is signed in: the remembered accounts as a
// list or as one account's card (only its password to type), or the full form that signs in
// or signs up. It never opens another screen; once a sign-in leaves an account signed in, the
// gate replaces it by the home screen.
class AuthScreen : public QWidget, private FieldCheck {
    Q_OBJECT
public:
    static constexpr int kMaxCardWidth = 420;
    static constexpr int kPageMarginX = 16;
    static constexpr int kPageMarginY = 24;

    explicit AuthScreen(AppState &state, QWidget *parent = nullptr);
    ~AuthScreen() override;

    // Which body shows now.
    enum class View { form, list, card };
    View view() const { return _view; }
    bool signUpMode() const { return _signUp; }
    bool busy() const { return _busy; }
    std::optional<QString> errorText() const { return _error; }

    // The username rule: 4–32 ASCII letters, digits or underscores, a letter first; in sign-in
    // mode an e-mail address passes too. Answers the field's message, none when it passes.
    static std::optional<QString> checkUsername(const QString &text, bool signUp);
    // At least 8 UTF-16 code units, not trimmed.
    static std::optional<QString> checkPassword(const QString &text);
    static bool looksLikeEmail(const QString &text);

    // Where the card's top edge is within the screen (it stays put while errors come and go).
    int cardTop() const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // The username and password rules of the form's fields.
    std::optional<QString> problem(const QString &fieldKey, const QString &text) const override;
    void _build();
    void _applyColours();
    void _placeCard();
    void _chainFocus();
    void _refresh();
    QList<RememberedAccount> _accounts() const;
    std::optional<RememberedAccount> _picked(const QList<RememberedAccount> &accounts) const;
    void _fillForm();
    void _fillList(const QList<RememberedAccount> &accounts);
    void _fillCard(const RememberedAccount &account, int rememberedCount);
    void _place(QWidget *widget);
    void _clearBody();
    void _setError(std::optional<QString> text);
    void _setBusy(bool busy);
    void _open(std::optional<qint64> userId);
    void _otherAccount();
    void _toggleShowPassword();
    void _flipMode();
    void _submitNow();
    static QCoro::Task<> _submit(QPointer<AuthScreen> self);
    static QCoro::Task<> _forget(QPointer<AuthScreen> self, RememberedAccount account);
    QLabel *_sessionEndedNote();

    AppState &_state;
    View _view = View::form;
    bool _signUp = false;
    bool _busy = false;
    bool _showPassword = false;
    bool _agreed = false;
    bool _remember = true;
    bool _other = false;
    std::optional<QString> _error;
    std::optional<qint64> _pickedId;
    std::map<qint64, QString> _cardUsernames; // the hidden username of each card shown so far

    // Parts that live as long as the screen and move between the views.
    std::unique_ptr<QWidget> _spare; // holds the parts the current view does not show
    QScrollArea *_scroll = nullptr;
    QSpacerItem *_topGap = nullptr;
    QWidget *_card = nullptr;
    QLabel *_subtitle = nullptr;
    QWidget *_keychainNote = nullptr;
    QVBoxLayout *_body = nullptr;
    AppTextFormField *_username = nullptr;
    AppTextFormField *_name = nullptr;
    AppTextFormField *_password = nullptr;
    QWidget *_rememberRow = nullptr;
    QCheckBox *_rememberBox = nullptr;
    QWidget *_agreeRow = nullptr;
    QCheckBox *_agreeBox = nullptr;
    QLabel *_errorBox = nullptr;
    GradientButton *_submitButton = nullptr;
    DozButton *_agreeTerms = nullptr;
    DozButton *_agreePrivacy = nullptr;
    DozButton *_switchMode = nullptr;
    DozButton *_otherButton = nullptr;
    DozButton *_terms = nullptr;
    DozButton *_privacy = nullptr;
    DozButton *_eye = nullptr;
    QAction *_usernameIcon = nullptr;
    QAction *_lockIcon = nullptr;
    QList<QPointer<QWidget>> _transient; // made for the current view only
    QList<QPointer<AccountCard>> _cards;
    QList<QPointer<QWidget>> _tabOrder; // reading order of the current view
    QString _shape;                     // what the body was last built for
};

} // namespace doz
