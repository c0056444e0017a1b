#pragma once

// Who may find, message, see and call the account, and whether read receipts go out: the choices
// as the server keeps them, read when the page opens and written one at a time. The page also
// leads to the blocked list.
//
//   co_await openPrivacy(this, state);

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "api/api_endpoints.h"

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;

struct PrivacyChoice {
    QJsonValue value; // a text, or a Boolean for the read receipts
    QString label;    // in the language in force
};

struct PrivacyRow {
    QString key;
    QString title;
    QList<PrivacyChoice> choices;
};

// The rows in their order; the two call rows only with the calls feature.
QList<PrivacyRow> privacyRows(bool calls);
// A choice's value as the stable keys write it ("everyone", "true").
QString privacyValueText(const QJsonValue &value);

// Opens the page as a panel over the context; completes when it closes.
QCoro::Task<> openPrivacy(QWidget *context, AppState &state);

class PrivacyScreen : public QWidget {
    Q_OBJECT
public:
    PrivacyScreen(AppState &state, bool inPanel = true, QWidget *parent = nullptr);

    const std::optional<Privacy> &privacy() const { return _privacy; }
    bool failed() const { return _failed; }
    // The key of the row being saved; empty when idle.
    const QString &saving() const { return _saving; }

    // The row's current value in the loaded choices.
    QJsonValue _valueOf(const PrivacyRow &row) const;
    QCoro::Task<> _load();
    QCoro::Task<> _choose(PrivacyRow row);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    AppState &_state;
    bool _inPanel;
    std::optional<Privacy> _privacy;
    bool _failed = false;
    QString _saving;
    QWidget *_back;
    QVBoxLayout *_body;
};

} // namespace doz
