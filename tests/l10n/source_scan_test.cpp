// Every text the app hands to translation is a key of the English table, so no screen ships untranslated.
#include "l10n/l10n.h"
#include "source_scan.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

using namespace doz;
using doz::test::trLiterals;

namespace {

// Texts in source order without their lines, so a case can be compared with a plain list.
QStringList texts(const QString &source)
{
    QStringList out;
    for (const auto &literal : trLiterals(source))
        out << literal.text;
    return out;
}

TEST(SourceScan, FindsLiteralsHandedToTranslation)
{
    // The samples are raw strings, so an escape such as \x41 reaches the scanner as a backslash
    // and three characters and is decoded there, not by the compiler.
    const struct {
        const char *source;
        QStringList expected;
    } cases[] = {
        {R"x(doz::tr("Xong"); trf("{n} người", {{"n", 3}});)x", {"Xong", "{n} người"}},
        {R"x(doz::tr("Không tìm " "thấy"
                   u8" bot");)x",
         {"Không tìm thấy bot"}},
        {R"x(doz::tr(u8"a\"b\nc\\d\x41\u00e0\101");)x", {"a\"b\nc\\dAàA"}},
        {R"cpp(doz::tr(R"(x"y\n)"); doz::trf(uR"z(q)z", {});)cpp", {"x\"y\\n", "q"}},
        {R"x(doz::tr(QStringLiteral("Q")); doz::tr(QString::fromUtf8("F"));)x", {"Q", "F"}},
        {R"x(::doz::tr("global");)x", {"global"}},
        // Not our translation: another scope or an object's member.
        {R"x(QObject::tr("a"); label.tr("b"); p->tr("c"); other::doz_x::tr("d");)x", {}},
        // Not a literal: the text is computed.
        {R"x(doz::tr(name); doz::tr("a" + x); doz::tr(on ? "a" : "b"); doz::tr(QStringLiteral("a") + b);)x", {}},
        // Comments, and calls written inside a literal, are not calls.
        {R"x(// doz::tr("one")
            /* doz::tr("two") */ auto s = "doz::tr(\"three\")"; doz::tr("four");)x",
         {"four"}},
        // Character literals and digit separators do not throw the reader off.
        {R"x(char q = '"'; auto big = 1'000'000; auto w = u'\''; doz::tr("after");)x", {"after"}},
        {R"x(QString tr(const QString &source); QString trf(const char *source, const TrValues &values);)x", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(texts(QString::fromUtf8(c.source)), c.expected) << c.source;
}

TEST(SourceScan, ReportsTheLineOfEachLiteral)
{
    const auto found = trLiterals(QStringLiteral("/* a\n b */\nx = 1;\n  doz::tr(\n  \"here\");"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].line, 5);
}

struct AllowedText {
    QString text;
    QString reason;
    // Line in allowlist.txt, counted from 1, for the error messages.
    int line;
};

// An entry is a quoted literal with C++ escapes, then its reason as free text. Problems are
// collected in errors and reading goes on, so one run shows all bad lines; the caller has to check
// the list, since an unreadable file also comes back as an empty result.
QList<AllowedText> readAllowlist(QStringList &errors)
{
    QFile file(QStringLiteral(DOZ_SOURCE_DIR "/tests/l10n/allowlist.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        errors << QStringLiteral("cannot read allowlist.txt");
        return {};
    }
    QList<AllowedText> out;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        qsizetype pos = 0;
        QString text;
        if (!test::decodeStringLiteral(line, pos, false, text)) {
            errors << QStringLiteral("allowlist.txt:%1: not a quoted text").arg(i + 1);
            continue;
        }
        // pos now stands just after the closing quote, so the remainder of the line is the reason.
        // It may be empty here; the allowlist test is what rejects that.
        out.append({text, line.mid(pos).trimmed(), i + 1});
    }
    return out;
}

TEST(SourceScan, AllowlistEntriesHaveReasonsAndAreNotKeysAlready)
{
    QStringList errors;
    const QList<AllowedText> allowed = readAllowlist(errors);
    for (const AllowedText &entry : allowed) {
        if (entry.reason.isEmpty())
            errors << QStringLiteral("allowlist.txt:%1: no reason given").arg(entry.line);
        // A null result means the text is no key. An entry whose text has since entered the table
        // excuses nothing any more and fails the test until it is removed.
        if (!l10n::builtInTable().lookup(entry.text).isNull())
            errors << QStringLiteral("allowlist.txt:%1: now a key of the table, drop it").arg(entry.line);
    }
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

TEST(SourceScan, EveryTranslatedLiteralInTheAppIsAKey)
{
    QStringList errors;
    QSet<QString> allowed;
    // Reading errors land in the same list as the scan's findings, so a broken allowlist fails
    // this test too.
    for (const AllowedText &entry : readAllowlist(errors))
        allowed.insert(entry.text);

    const QString root = QStringLiteral(DOZ_SOURCE_DIR "/app");
    QDirIterator it(root, {"*.cpp", "*.cc", "*.cxx", "*.h", "*.hpp", "*.inc"}, QDir::Files,
                    QDirIterator::Subdirectories);
    int files = 0;
    int literals = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            errors << QStringLiteral("cannot read %1").arg(path);
            continue;
        }
        ++files;
        for (const auto &literal : trLiterals(QString::fromUtf8(file.readAll()))) {
            ++literals;
            // A text passes by either route: as a key of the table or as an allowed text. The
            // comparison is with the decoded literal, so it does not matter how the source splits
            // or escapes it.
            if (l10n::builtInTable().lookup(literal.text).isNull() && !allowed.contains(literal.text))
                errors << QStringLiteral("app%1:%2: not a key of the English table: \"%3\"")
                              .arg(path.mid(root.size()))
                              .arg(literal.line)
                              .arg(literal.text);
        }
    }
    // With a wrong root or a scanner that finds nothing, errors would stay empty; these two counts
    // keep the test from passing without having checked anything.
    EXPECT_GT(files, 0);
    EXPECT_GT(literals, 0);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

} // namespace
