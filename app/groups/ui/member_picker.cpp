#include "groups/ui/member_picker.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/flow_layout.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// One found account: its picture, name and "@" + user name; a tap picks it. The words are painted
// in the palette's colours at each paint, as the chips are.
class PickRow : public QAbstractButton {
public:
    PickRow(const Member &member, QWidget *parent)
        : QAbstractButton(parent), _name(member.name), _handle(QStringLiteral("@") + member.username)
    {
        setObjectName(QStringLiteral("pick-") + member.username);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(member.name);
        // A click leaves the focus in the query field, where the next letters belong.
        setFocusPolicy(Qt::TabFocus);
        setFixedHeight(52);
        auto *avatar = new Avatar(member.id, member.name, member.avatar, 36, false, true, this);
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        avatar->move(4, 8);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.panelHigh));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        const double left = 4 + 36 + 12;
        const double width = std::max(1.0, this->width() - left - 4);
        const QFont nameFont = typeFont(font(), TypeScale::rowTitle);
        const QFont handleFont = typeFont(font(), TypeScale::detail);
        p.setFont(nameFont);
        p.setPen(rgba(palette.text));
        p.drawText(QRectF(left, 6, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(nameFont).elidedText(_name, Qt::ElideRight, width));
        p.setFont(handleFont);
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, 27, width, 19), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(handleFont).elidedText(_handle, Qt::ElideRight, width));
    }
    void enterEvent(QEnterEvent *event) override
    {
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        update();
        QAbstractButton::leaveEvent(event);
    }

private:
    QString _name;
    QString _handle;
};

// A picked account: a bot or person mark, the name and a cross; a tap removes it.
class MemberChip : public QAbstractButton {
public:
    MemberChip(const Member &member, QWidget *parent) : QAbstractButton(parent), _bot(member.isBot)
    {
        setObjectName(QStringLiteral("chip-") + member.username);
        setText(member.name);
        setAccessibleName(member.name);
        setToolTip(doz::tr("Bỏ chọn"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        QFont chipFont = font();
        chipFont.setPixelSize(13);
        setFont(chipFont);
        setFixedHeight(32);
    }
    QSize sizeHint() const override { return QSize(std::min(200, fontMetrics().horizontalAdvance(text()) + 64), 32); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(palette.line), 1));
        p.setBrush(rgba(palette.panelHigh));
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        const QColor ink = rgba(palette.teal);
        p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        if (_bot) {
            p.drawRoundedRect(QRectF(10, 11, 12, 10), 3, 3);
            p.drawLine(QPointF(16, 8), QPointF(16, 11));
        } else {
            p.drawEllipse(QRectF(12, 8, 8, 8));
            p.drawArc(QRectF(9, 17, 14, 10), 0, 180 * 16);
        }
        p.setPen(rgba(palette.text));
        const QRectF words(28, 0, width() - 28 - 26, height());
        p.drawText(words, Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text(), Qt::ElideRight, int(words.width())));
        p.setPen(QPen(rgba(palette.muted), 1.5, Qt::SolidLine, Qt::RoundCap));
        const QPointF c(width() - 14, height() / 2.0);
        p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
        p.drawLine(c + QPointF(4, -4), c + QPointF(-4, 4));
    }

private:
    bool _bot;
};

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Gone at once for findChild: the widget itself goes with the event loop.
            widget->setObjectName({});
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setObjectName({});
            widget->hide();
            widget->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

} // namespace

MemberPicker::MemberPicker(AppState &state, QList<Member> *picked, QSet<qint64> excluded, QWidget *parent)
    : QWidget(parent), _state(state), _picked(picked), _excluded(std::move(excluded))
{
    setObjectName(QStringLiteral("member-picker"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(pageLabel(doz::tr("Thêm thành viên"),
                                {.type = {14, QFont::DemiBold}, .role = &DozPalette::muted, .clickThrough = true},
                                this));
    _chips = new QWidget(this);
    // The chips keep their own widths and wrap onto further lines.
    new FlowLayout(_chips, 6, 6);
    column->addWidget(_chips);
    _query = new AppTextField({.fieldKey = QStringLiteral("member-search"),
                               .decoration = {.hint = doz::tr("Tìm người hoặc bot")},
                               .inputAction = InputAction::search},
                              this);
    _query->setAccessibleName(doz::tr("Tìm người hoặc bot"));
    column->addWidget(_query);
    _body = new QWidget(this);
    _bodyColumn = new QVBoxLayout(_body);
    _bodyColumn->setContentsMargins(0, 0, 0, 0);
    _bodyColumn->setSpacing(0);
    column->addWidget(_body);
    connect(_query, &AppTextField::textChanged, this, [this](const QString &text) { _onQuery(text); });
    _rebuild();
}

QList<Member> MemberPicker::shown() const
{
    const qint64 own = _state.user() ? _state.user()->id : 0;
    QList<Member> out;
    for (const Member &m : _results) {
        if (m.id == own || _excluded.contains(m.id))
            continue;
        if (std::any_of(_picked->cbegin(), _picked->cend(), [&m](const Member &p) { return p.id == m.id; }))
            continue;
        out.append(m);
    }
    return out;
}

void MemberPicker::_onQuery(const QString &text)
{
    const QString query = text.trimmed();
    _lastQuery = query;
    const quint64 generation = ++_generation;
    const QString bare = query.startsWith(u'@') ? query.mid(1) : query;
    const bool searchable = bare.size() >= 2;
    _results.clear();
    _error.reset();
    _searching = searchable;
    _searched = searchable;
    _rebuild();
    if (searchable)
        detach(_search(this, query, generation), "member search");
}

QCoro::Task<> MemberPicker::_search(QPointer<MemberPicker> self, QString query, quint64 generation)
{
    try {
        auto asking = self->_state.files().searchAccounts(query);
        QList<Member> found = co_await std::move(asking);
        if (!self || self->_generation != generation)
            co_return;
        self->_results = std::move(found);
        self->_searching = false;
        self->_rebuild();
    } catch (const ApiException &error) {
        if (!self || self->_generation != generation)
            co_return;
        self->_error = error.message;
        self->_searching = false;
        self->_rebuild();
    }
}

void MemberPicker::_pick(const Member &member)
{
    if (_excluded.contains(member.id)
        || std::any_of(_picked->cbegin(), _picked->cend(), [&member](const Member &p) { return p.id == member.id; }))
        return;
    _picked->append(member);
    ++_generation; // an answer still on its way is for a query that is gone
    _lastQuery.clear();
    _results.clear();
    _searching = false;
    _searched = false;
    _error.reset();
    {
        const QSignalBlocker quiet(_query);
        _query->clear();
    }
    _rebuild();
    // The row that was clicked is gone; the next letters go to the query, not to the chips.
    _query->editor()->setFocus(Qt::OtherFocusReason);
    emit pickedChanged();
}

void MemberPicker::unpick(qint64 accountId)
{
    _picked->removeIf([accountId](const Member &m) { return m.id == accountId; });
    _rebuild();
    emit pickedChanged();
}

void MemberPicker::_rebuild()
{
    QLayout *chipFlow = _chips->layout();
    clearLayout(chipFlow);
    for (const Member &member : std::as_const(*_picked)) {
        auto *chip = new MemberChip(member, _chips);
        connect(chip, &QAbstractButton::clicked, this, [this, id = member.id] { unpick(id); });
        chipFlow->addWidget(chip);
    }
    _chips->setVisible(!_picked->isEmpty());

    clearLayout(_bodyColumn);
    const QList<Member> rows = shown();
    if (_searching) {
        QLabel *loading = pageLabel(
            doz::tr("Đang tìm…"), {.type = TypeScale::detail, .role = &DozPalette::muted, .clickThrough = true}, _body);
        loading->setObjectName(QStringLiteral("member-search-loading"));
        _bodyColumn->addWidget(loading);
    } else if (_error) {
        auto *line = new QHBoxLayout;
        QLabel *text = pageLabel(*_error,
                                 {.type = TypeScale::detail, .role = &DozPalette::danger, .clickThrough = true}, _body);
        text->setObjectName(QStringLiteral("member-search-error"));
        text->setWordWrap(true);
        line->addWidget(text, 1);
        auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), _body);
        retry->setObjectName(QStringLiteral("member-search-retry"));
        connect(retry, &QAbstractButton::clicked, this, [this] { _onQuery(_lastQuery); });
        line->addWidget(retry);
        _bodyColumn->addLayout(line);
    } else if (_searched && rows.isEmpty()) {
        QLabel *none = pageLabel(doz::tr("Không có kết quả"),
                                 {.type = TypeScale::detail, .role = &DozPalette::muted, .clickThrough = true}, _body);
        none->setObjectName(QStringLiteral("member-search-empty"));
        _bodyColumn->addWidget(none);
    }
    for (const Member &member : rows) {
        auto *row = new PickRow(member, _body);
        connect(row, &QAbstractButton::clicked, this, [this, member] { _pick(member); });
        _bodyColumn->addWidget(row);
    }
}

} // namespace doz
