// Counted words of the plan board and the job detail in English: one of a thing is singular, two
// are plural, wherever the board, its card, its row and the job detail count.

#include "l10n/l10n.h"
#include "models/plan.h"
#include "plans/plan_rules.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/job_eta_block.h"
#include "plans/ui/plan_card.h"
#include "plans/ui/plan_row.h"
#include "plans/ui/plan_summary.h"
#include "support/print_qstring.h"
#include "support/shown_words.h"
#include "support/stand_in_plans.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace doz::test {
namespace {

using P = StandInPlans;
const QDateTime kNow(QDate(2026, 3, 10), QTime(14, 0));
// This needs kNow to be set already, which holds because globals of one file are initialised in
// the order they are written.
const qint64 kT = kNow.toSecsSinceEpoch();

// Four waiting items the card shows, then n more, each in a group of its own.
QString cardMore(int n)
{
    QJsonArray items;
    for (int i = 1; i <= 4; ++i)
        items.append(P::item(i, 1, QStringLiteral("a%1").arg(i), "pending"));
    // Ids from 10 keep clear of the first four. Item i goes to group 2 + i, so n = 2 fills groups
    // 2 and 3, and the plan lists no group beyond that: n may be 2 at most.
    for (int i = 0; i < n; ++i)
        items.append(P::item(10 + i, 2 + i, QStringLiteral("b%1").arg(i), "pending"));
    // Here value() throws if the plan doesn't parse, so a malformed plan stops the test instead of
    // giving an empty line to compare.
    const ChatPlan plan = ChatPlan::tryParse(P::plan("abcd1234", 1, {{1, "G"}, {2, "H"}, {3, "K"}}, items)).value();
    return planCardView(plan, kNow).more;
}

QString etaNote(int n)
{
    const std::optional<JobEta> eta = JobEta::fromJson(QJsonObject{{"m", "late"}, {"at", kT}, {"typ", 600}, {"n", n}});
    QStringList lines;
    // The sentence with the count is one of several lines, so they are all joined and the caller
    // searches the whole.
    for (const JobEtaLine &line : jobEtaView(eta, kT - 3660, kNow).lines)
        lines << line.text;
    return lines.join(QLatin1Char('\n'));
}

// The words of the job detail of a job with these many sub-agents and calls.
QString detailWords(int subAgents, int calls)
{
    QWidget window;
    window.resize(1000, 700);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    JobDetailInputs in;
    in.id = QStringLiteral("j7");
    in.title = QStringLiteral("Fix the sign-in");
    in.kind = QStringLiteral("claude");
    in.model = QStringLiteral("opus");
    in.fam = QStringLiteral("claude");
    // Both counts are passed through, and each case below leaves the other at zero, so the number
    // it finds can come only from the count under test.
    JobTokens tok;
    tok.input = 1000;
    tok.output = 100;
    tok.subAgents = subAgents;
    tok.calls = calls;
    in.tok = tok;
    in.now = [] { return kNow; };
    const std::function<void()> close = showJobDetail(&window, in);
    // The words have to be read while the detail is open, and it is closed before the window it
    // lies on is destroyed at the end of the function.
    const QString words = shownWords(window).join(QLatin1Char('\n'));
    close();
    return words;
}

// A plain search for "1 group" would also succeed in "1 groups". The lookahead refuses a letter
// right after the words, so a wrong plural fails. The words are escaped because they are put into
// a pattern.
bool hasWhole(const QString &text, const QString &words)
{
    return text.contains(QRegularExpression(QRegularExpression::escape(words) + QStringLiteral("(?![A-Za-z])")));
}

TEST(PlanPlurals, OneIsSingularTwoArePlural)
{
    setAppLanguage(QStringLiteral("en"));
    // The cases hold functions and not finished texts, so each text is made inside the loop, with
    // the language already English. Every function takes the count alone; the two older meta lines
    // differ only in age, 300 s for 5 min and 7200 s for 2 h.
    const struct {
        const char *what;
        std::function<QString(int)> text;
        const char *one;
        const char *two;
    } cases[] = {
        {"card's more line", cardMore, "1 waiting in 1 group", "2 waiting in 2 groups"},
        {"board's meta line", [](int n) { return plan_summary::_meta("Bot", double(kT), n, kNow); },
         "Bot · just updated · 1 group", "Bot · just updated · 2 groups"},
        {"meta line, minutes", [](int n) { return plan_summary::_meta("Bot", double(kT - 300), n, kNow); },
         "updated 5 min ago · 1 group", "updated 5 min ago · 2 groups"},
        {"meta line, hours", [](int n) { return plan_summary::_meta("Bot", double(kT - 7200), n, kNow); },
         "updated 2 h ago · 1 group", "updated 2 h ago · 2 groups"},
        {"row's done strip", [](int n) { return plan_row::_doneCounts(PlanSummary{.done24h = n}); },
         "1 task done · 0 cancelled in 24 hours", "2 tasks done · 0 cancelled in 24 hours"},
        {"estimate's note", etaNote, "based on 1 similar past task", "based on 2 similar past tasks"},
        {"detail's sub-agents", [](int n) { return detailWords(n, 0); }, "· 1 sub-agent on the same model",
         "· 2 sub-agents on the same model"},
        {"detail's calls", [](int n) { return detailWords(0, n); }, "· 1 call", "· 2 calls"},
    };
    for (const auto &c : cases) {
        const QString one = c.text(1);
        const QString two = c.text(2);
        EXPECT_TRUE(hasWhole(one, QString::fromUtf8(c.one))) << c.what << ": " << one.toStdString();
        EXPECT_TRUE(hasWhole(two, QString::fromUtf8(c.two))) << c.what << ": " << two.toStdString();
    }
    // Going back to Vietnamese serves the tests that follow and the check below: a language with
    // no separate plural must not show any sign of the plural handling.
    setAppLanguage(QStringLiteral("vi"));
    EXPECT_EQ(plan_summary::_meta("Bot", double(kT), 1, kNow), "Bot · vừa cập nhật · 1 nhóm") << "no marker shows";
}

} // namespace
} // namespace doz::test
