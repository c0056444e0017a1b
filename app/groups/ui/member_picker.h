#pragma once

// The search-and-pick control for accounts (people and bots) of the new-group form and of a group's
// add-members dialog: the picked ones as removable chips ("chip-<username>"), the query field
// ("member-search"), and the found accounts as rows ("pick-<username>") without the signed-in
// account, the picked ones and the excluded ids. A query of fewer than two characters (its first
// "@" aside) asks nothing; every other change of the text asks the server, and only the answer to
// the newest query shows.

#include "models/chat_summary.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;
class AppTextField;

class MemberPicker : public QWidget {
    Q_OBJECT
public:
    // picked is changed in place and must outlive the picker; pickedChanged follows every change of it.
    MemberPicker(AppState &state, QList<Member> *picked, QSet<qint64> excluded = {}, QWidget *parent = nullptr);

    const QList<Member> &results() const { return _results; }
    // The results as shown: without the account itself, the excluded and the picked ones.
    QList<Member> shown() const;
    bool searching() const { return _searching; }
    AppTextField *queryField() const { return _query; }

    void _onQuery(const QString &text);
    void _pick(const Member &member);
    void unpick(qint64 accountId);

signals:
    void pickedChanged();

private:
    QCoro::Task<> _search(QPointer<MemberPicker> self, QString query, quint64 generation);
    void _rebuild();

    AppState &_state;
    QList<Member> *_picked;
    QSet<qint64> _excluded;
    QList<Member> _results;
    QString _lastQuery;
    quint64 _generation = 0;
    bool _searching = false;
    bool _searched = false;
    std::optional<QString> _error;

    QWidget *_chips;
    AppTextField *_query;
    QWidget *_body;
    QVBoxLayout *_bodyColumn;
};

} // namespace doz
