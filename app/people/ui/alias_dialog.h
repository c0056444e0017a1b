#pragma once

// The dialog that edits the name the user gives a contact: one field of at most 64 code points
// with its counter, "Huỷ" and "Lưu". It closes on a saved name; a refusal stays under the field.
//
//   AliasDialog::open(this, person.alias, person.name, [&](QString alias) { return save(alias); });

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppTextField;
class DialogRoute;
class DozButton;

class AliasDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLimit = 64;
    static constexpr int kWidth = 380;
    using Save = std::function<QCoro::Task<>(QString)>;

    // Opens over the window of context; the route closes with true once the name was saved.
    static DialogRoute *open(QWidget *context, const QString &alias, const QString &name, Save save);

    bool saving() const { return _saving; }
    AppTextField *field() const { return _field; }

private:
    AliasDialog(const QString &alias, const QString &name, Save save, QWidget *parent = nullptr);
    void refresh();
    static QCoro::Task<> _save(QPointer<AliasDialog> self);

    Save _saveAction;
    bool _saving = false;
    std::optional<QString> _error;
    AppTextField *_field;
    QLabel *_errorLabel;
    DozButton *_cancel;
    DozButton *_saveButton;
};

} // namespace doz
