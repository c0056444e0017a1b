#pragma once

// The dialogs of the my-bots screen: the form that creates or renames a bot, the dialog that waits
// while a token is replaced, and the dialog that shows a token once. A token dialog sits on a
// protected route that only its own button closes (Escape, a click outside and the mouse's back
// button leave it open); the token lives in that dialog alone and reaches the clipboard only
// through its copy button, marked secret for clipboard managers.
//
//   bool made = co_await BotFormDialog::open(this, {.title = ..., .submit = [=](QString u, QString n) -> QCoro::Task<>
//   {...}}); co_await showTokenRoute(this, tokenDialog(bot, token, true, ownerId));

#include "models/chat_summary.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QStackedLayout;

namespace doz {

class AppTextField;
class DialogRoute;
class DozButton;

// The text of a failure that is not the server's own refusal.
QString unexpectedFailureText();

// Refuses every pop of its route that the route is asked for and asks for a dismissal instead
// (while the route is on screen); also asks on Escape, repeats included, and on a mouse back
// press that no inner layer claimed. Lives as long as its route.
class BotDialogDismiss : public QObject, public PopGuard {
    Q_OBJECT
public:
    explicit BotDialogDismiss(DialogRoute *route);
    ~BotDialogDismiss() override;

    bool canPop() const override { return false; }
    void popInvoked(bool didPop) override;

signals:
    void dismissAsked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _inside(QObject *watched) const;

    QPointer<DialogRoute> _route;
};

// Puts a token dialog on a protected route over the window of context and completes with the
// route's result when its own button, or the rotating dialog's failure, closes it.
QCoro::Task<QVariant> showTokenRoute(QWidget *context, QWidget *content);

struct BotFormOptions {
    QString title;
    bool rename = false;
    QString initialName;
    // Sends the form (username, name, both trimmed); a refusal throws ApiException.
    std::function<QCoro::Task<>(QString username, QString name)> submit;
};

class BotFormDialog : public DialogCard {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kRenameLimit = 64;

    // Completes true when a submit went through, false when the user left without one.
    static QCoro::Task<bool> open(QWidget *context, BotFormOptions options);

    explicit BotFormDialog(BotFormOptions options, QWidget *parent = nullptr);
    ~BotFormDialog() override;

    bool busy() const { return _busy; }
    bool closing() const { return _closing; }
    std::optional<QString> error() const { return _error; }
    bool _dirty() const;
    void _close();
    QCoro::Task<> _submit();
    QRect placeIn(const QSize &window) const;

private:
    void _leave(bool submitted);
    void _apply();

    BotFormOptions _options;
    AppTextField *_name;
    AppTextField *_username = nullptr;
    QLabel *_errorLabel;
    DozButton *_cancel;
    DozButton *_save;
    std::optional<QString> _error;
    bool _busy = false;
    bool _closing = false;
};

// The dialog that shows a bot's token once: the warning, the token and (when known) the owner's
// id, each with its copy button, how to use them, and "Tôi đã lưu", which closes the route.
QWidget *tokenDialog(const BotInfo &bot, const QString &token, bool created, std::optional<qint64> ownerId);

// Waits on "Đang đổi token…" while the rotation runs, then becomes the token dialog. A failed
// rotation closes the route by itself with the failure's text as its result.
class RotatingTokenDialog : public DialogCard {
    Q_OBJECT
public:
    using Rotate = std::function<QCoro::Task<QString>()>;
    using TokenView = std::function<QWidget *(const QString &token)>;
    RotatingTokenDialog(Rotate rotate, TokenView view, QWidget *parent = nullptr);

    bool hasToken() const { return _hasToken; }
    QRect placeIn(const QSize &window) const;

private:
    QCoro::Task<> _load();

    Rotate _rotate;
    TokenView _view;
    QStackedLayout *_stack;
    bool _hasToken = false;
};

} // namespace doz
