/*
 * Lets the user edit a contact's name on a small card and passes the text to a save action
 * supplied by the caller. open() builds the dialog and the route that places it; the save button
 * and the field's submit both start the coroutine _save(). It records its progress in _saving and
 * _error, which refresh() mirrors in the widgets. An action that finishes closes the route with
 * true, and one that throws makes the form usable again with a message under the field.
 */
#include "people/ui/alias_dialog.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/rune_limit.h"
#include "widgets/page_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

} // namespace

AliasDialog::AliasDialog(const QString &alias, const QString &name, Save save, QWidget *parent)
    : QWidget(parent), _saveAction(std::move(save))
{
    setObjectName(QStringLiteral("alias-dialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new DialogCard(this);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);
    column->addWidget(
        pageLabel(doz::tr("Sửa tên liên hệ"),
                  {.type = TypeScale::pageTitle, .wrap = true, .key = QStringLiteral("contact-alias-title")}, card));
    column->addSpacing(6);
    column->addWidget(pageLabel(doz::tr("Tên này chỉ anh/chị thấy."),
                                {.type = TypeScale::detail,
                                 .role = &DozPalette::muted,
                                 .wrap = true,
                                 .key = QStringLiteral("contact-alias-note")},
                                card));
    column->addSpacing(14);
    _field = new AppTextField({.fieldKey = QStringLiteral("contact-alias"),
                               .decoration = {.hint = name},
                               .autofocus = true,
                               .inputFormatters = {RuneLimit(kLimit)},
                               .counterLimit = kLimit,
                               .initialText = alias},
                              card);
    column->addWidget(_field);
    _errorLabel = pageLabel(QString(),
                            {.type = TypeScale::detail,
                             .role = &DozPalette::danger,
                             .wrap = true,
                             .key = QStringLiteral("contact-alias-error")},
                            card);
    _errorLabel->hide();
    column->addSpacing(6);
    column->addWidget(_errorLabel);
    column->addSpacing(16);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    _cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    _cancel->setObjectName(QStringLiteral("contact-alias-cancel"));
    _saveButton = new DozButton(DozButton::Kind::filled, doz::tr("Lưu"), card);
    _saveButton->setObjectName(QStringLiteral("contact-alias-save"));
    buttons->addWidget(_cancel);
    buttons->addWidget(_saveButton);
    column->addLayout(buttons);

    // The route is popped only while no save is running, so the dialog can't be cancelled halfway
    // through one.
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this); route && !_saving)
            route->pop();
    });
    connect(_saveButton, &QAbstractButton::clicked, this, [this] { detach(_save(this), "alias save"); });
    connect(_field, &AppTextField::submitted, this, [this] { detach(_save(this), "alias save"); });
    refresh();
}

DialogRoute *AliasDialog::open(QWidget *context, const QString &alias, const QString &name, Save save)
{
    auto *dialog = new AliasDialog(alias, name, std::move(save));
    // The card normally keeps 16 pixels free on either side: in an area 400 wide it gets min(380,
    // 368) = 368 and starts at x = 16. Its labels wrap, so the height is asked for at that width.
    // The lower bound of 1 keeps the rectangle from becoming empty in a tiny area.
    auto *route = new DialogRoute(context, dialog, [dialog](const QSize &area) {
        const int w = std::max(1, std::min(kWidth, area.width() - 32));
        const int wanted = dialog->layout()->hasHeightForWidth() ? dialog->layout()->totalHeightForWidth(w)
                                                                 : dialog->sizeHint().height();
        const int h = std::max(1, std::min(wanted, area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
    route->setObjectName(QStringLiteral("contact-alias-route"));
    dialog->_field->editor()->setFocus(Qt::PopupFocusReason);
    return route;
}

void AliasDialog::refresh()
{
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
    _cancel->setEnabled(!_saving);
    _saveButton->setEnabled(!_saving);
    // Showing or hiding the error changes the height the card wants, so the route must place it
    // again. The constructor calls this before the route exists, hence the check.
    if (DialogRoute *route = DialogRoute::of(this))
        route->relayout();
}

// Static, with a guarded pointer held by value: the dialog may be destroyed while the task is
// suspended, and a plain this would then dangle.
QCoro::Task<> AliasDialog::_save(QPointer<AliasDialog> self)
{
    // refresh() disables the button but not the field's submit, so a second save is turned away
    // here.
    if (!self || self->_saving)
        co_return;
    self->_saving = true;
    self->_error.reset();
    self->refresh();
    std::optional<QString> error;
    try {
        auto saving = self->_saveAction(self->_field->text());
        co_await saving;
    } catch (const ApiException &e) {
        error = e.message;
    } catch (...) {
        error = doz::tr("Không kết nối được máy chủ.");
    }
    // The wait may have outlived the dialog, so no member may be touched before this check.
    if (!self)
        co_return;
    // On success _saving stays true, which keeps another save from starting while the route
    // closes.
    if (!error) {
        if (DialogRoute *route = DialogRoute::of(self))
            route->pop(true);
        co_return;
    }
    self->_saving = false;
    self->_error = error;
    self->refresh();
}

} // namespace doz
