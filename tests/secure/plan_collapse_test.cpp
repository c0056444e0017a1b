/*
 * Checks the stores that keep one text each, in a file or in memory: what was written last is what
 * a read gives, and a read takes nothing away. The file store queues its work, so the tests start
 * writes without waiting and then read. It writes through a sibling named with ".new", which the
 * failure case blocks to force a refused write.
 */
#include "cache/plan_collapse_store.h"
#include "drafts/unsent_drafts.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace doz;

namespace {

TEST(PlanCollapse, ReadsWhatWasLastWrittenAndWaitsForEarlierWrites)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("zazazid/plan-collapsed.json"); // the folder is made on write
    FilePlanCollapse store(path);
    EXPECT_EQ(test::await(store.read()), std::nullopt);

    auto first = store.write(R"({"collapsed":{"plan.collapsed.5.a":true},"order":["plan.collapsed.5.a"]})");
    auto second = store.write(QStringLiteral("{\"collapsed\":{},\"order\":[],\"note\":\"đã gập\"}"));
    // Asked while neither write has been awaited: the answer must be the second text, so a read
    // takes its turn behind the writes asked before it.
    EXPECT_EQ(test::await(store.read()), QStringLiteral("{\"collapsed\":{},\"order\":[],\"note\":\"đã gập\"}"));
    test::await(std::move(first));
    test::await(std::move(second));
    EXPECT_FALSE(QFile::exists(path + ".new"));
}

TEST(PlanCollapse, AFailedWriteKeepsThePreviousFileAndTheChainGoesOn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("plan-collapsed.json");
    FilePlanCollapse store(path);
    test::await(store.write("one"));
    // The folder holds a child, so it can be neither opened as a file nor removed or replaced as
    // an empty folder could be.
    QDir().mkpath(path + ".new/blocker"); // the sibling cannot be written
    test::await(store.write("two"));
    EXPECT_EQ(test::await(store.read()), "one");
    QDir(path + ".new").removeRecursively();
    test::await(store.write("three"));
    EXPECT_EQ(test::await(store.read()), "three");
}

// A read hands out a copy: the text is still there for the next one.
template<typename Store, typename... Args>
void expectReadsAlike(const char *name, Args... args)
{
    SCOPED_TRACE(name);
    Store store(args...);
    const QString text = QStringLiteral(R"({"note":"đã gập"})");
    test::await(store.write(text));
    EXPECT_EQ(test::await(store.read()), text);
    EXPECT_EQ(test::await(store.read()), text) << "the first read emptied the store";
}

TEST(PlanCollapse, EveryTextStoreGivesEachReadTheSameText)
{
    QTemporaryDir dir;
    expectReadsAlike<MemoryPlanCollapse>("memory plan collapse");
    expectReadsAlike<FilePlanCollapse>("file plan collapse", dir.filePath("plan-collapsed.json"));
    expectReadsAlike<MemoryUnsentDrafts>("memory unsent drafts");
    expectReadsAlike<FileUnsentDrafts>("file unsent drafts", dir.filePath("unsent-drafts.json"));
}

} // namespace
