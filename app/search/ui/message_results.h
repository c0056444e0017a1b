#pragma once

// The "messages" part of the home search: the found messages of a run over every server, with a
// note row for each server that did not answer fully, the error, offline and empty lines and the
// "scroll for more" footer. It is stateless: the chat list fills it from its run on every rebuild
// and puts its rows into its own list view, under its "Tin nhắn" header.
//
//   MessageResults results;
//   results.view = lastView;  results.query = typed;  results.host = searchHost;
//   for (auto &row : results.children()) rows.push_back(std::move(row));
//
// Row keys: "msg-note-" + kind + "-" + server, "msg-error", "msg-offline", "msg-hit-" + server +
// "-" + message id, "msg-empty", "msg-more" (the footer). Parts found with partRect: the retry
// buttons "msg-retry" and "msg-note-retry-" + server, and a hit's "voice-icon" or "file-icon".

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "models/chat_summary.h"
#include "state/search_run.h"
#include "search/ui/highlight_span.h"
#include "widgets/visible_list.h"

#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace doz {

// The snippet with the server's highlight ranges ((start, length) in UTF-16 units) marked: one
// text span whose children are the plain and marked pieces in order. A range that overlaps an
// earlier one or goes backwards keeps only its part after the previous end; ranges past the end
// are ignored.
SpanRef markedText(const QString &snippet, const QList<std::pair<int, int>> &ranges,
                   const DozPalette &palette = DozPalette::current());

// One row of the results. Painted into the list, never a widget of its own.
class MessageResultRow : public VisibleRow {
public:
    static constexpr double kDimOpacity = 0.6;

    MessageResultRow(QString key, bool dim) : _key(std::move(key)), _dim(dim) {}
    QString key() const override { return _key; }
    bool dim() const { return _dim; }
    void setDim(bool dim);
    // What the row says, line by line ("" for a row without text).
    virtual QString text() const = 0;
    // Where a part is drawn in row coordinates; empty when the row has no such part.
    QRectF partRect(const QString &key) const { return _parts.value(key); }
    QStringList parts() const { return _parts.keys(); }

    // Draws the row at 60 % when dimmed.
    void paint(QPainter &painter, int width) final;

    // Takes the content of a freshly built row of the same key and kind (the list kept this one).
    virtual void takeFrom(MessageResultRow &fresh) = 0;

protected:
    virtual void paintRow(QPainter &painter, int width) = 0;
    QHash<QString, QRectF> _parts;

private:
    QString _key;
    bool _dim;
};

// What the rows ask of the search that shows them. Rows keep it while they live.
class MessageResultsHost {
public:
    virtual ~MessageResultsHost() = default;
    // The chat list's lookup of a chat record.
    virtual std::optional<BotInfo> chatOf(qint64 chatId) const = 0;
    virtual void open(const SearchHit &hit) = 0;
    // Asks one server again (the note's server text).
    virtual void retryHost(const QString &server) = 0;
    // Runs the whole message search again.
    virtual void retry() = 0;
};

class MessageResults {
public:
    // The latest snapshot of the run; none before the first.
    std::optional<MergedView> view;
    // The query as typed, shown in the empty line.
    QString query;
    // The search the rows answer to (none: taps do nothing and hits show no chat record).
    std::shared_ptr<MessageResultsHost> host;
    // The run reported an error for this query.
    bool failed = false;
    // The rows belong to an older query while a newer one is being searched.
    bool dim = false;
    // (server, message id) of the hit whose chat is open in the wide layout.
    std::optional<std::pair<QString, qint64>> selected;

    // The rows, in order.
    std::vector<std::unique_ptr<VisibleRow>> children() const;

    // The same rows one at a time, for a list that builds its rows by index: their keys in order,
    // one row, and a kept row brought up to date (false when it is not the row of that index; a
    // hit row's selection then changes over 200 ms).
    QStringList keys() const;
    std::unique_ptr<VisibleRow> child(int index) const;
    bool rebind(VisibleRow &row, int index) const;

    // The rows as one column stretched to the full width: a plain list named "search-results".
    QWidget *build(QWidget *parent = nullptr) const;

private:
    struct Plan;
    Plan plan() const;
};

} // namespace doz
