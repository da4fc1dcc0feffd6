/*
 * Checks the plan that maps a note's GUID to its page, and the questions put to it: who holds a
 * page, and how a folder links to given notes. Each test fills a plan with assign and then only
 * queries it; the tests create none of these paths on disk.
 */
#include "varnholt/export/page_plan.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const std::string A = "aaaaaaaa-0000-0000-0000-000000000000";
const std::string B = "bbbbbbbb-0000-0000-0000-000000000000";

TEST(PagePlan, KeepsTheFirstPageOfEachNoteInAnyCase) {
  PagePlan plan;
  plan.assign(A, "/t/Notebooks/Work/Plan.md");
  plan.assign("AAAAAAAA-0000-0000-0000-000000000000", "/t/Notebooks/Work/Other.md");
  ASSERT_NE(plan.page_of(A), nullptr);
  EXPECT_EQ(*plan.page_of("AAAAAAAA-0000-0000-0000-000000000000"), fs::path("/t/Notebooks/Work/Plan.md"));
  // Unknown and empty GUIDs give a null pointer, so callers must check before dereferencing.
  EXPECT_EQ(plan.page_of(B), nullptr);
  EXPECT_EQ(plan.page_of(""), nullptr);
}

TEST(PagePlan, PageIsTakenOnlyByAnotherNote) {
  PagePlan plan;
  plan.assign(A, "/t/Notebooks/Work/Plan.md");
  EXPECT_FALSE(plan.taken_by_other("/t/Notebooks/Work/Plan.md", A));
  EXPECT_FALSE(plan.taken_by_other("/t/Notebooks/Work/Plan.md", "AAAAAAAA-0000-0000-0000-000000000000"));
  EXPECT_TRUE(plan.taken_by_other("/t/Notebooks/Work/Plan.md", B));
  EXPECT_TRUE(plan.taken_by_other("/t/Notebooks/Work/Plan.md", "Plan"));  // a note without GUID, keyed by stem
  // A page that was never assigned is free for any note.
  EXPECT_FALSE(plan.taken_by_other("/t/Notebooks/Work/Plan_bbbbbbbb.md", B));
}

TEST(PagePlan, LinksFromAFolderToPlannedAndUnplannedNotes) {
  PagePlan plan;
  plan.assign(A, "/t/Notebooks/Stack/Work/Plan #1.md");
  plan.assign(B, "/t/Notebooks/Home/B.md");
  // From Home the link climbs one level and descends into Stack/Work. The blank becomes %20 and #
  // becomes %23, since a bare # would start a fragment. A note without a page keeps its entry,
  // with an empty link.
  const LocalLinks links =
      plan.links_from("/t/Notebooks/Home", {A, B, "cccccccc-0000-0000-0000-000000000000"});
  EXPECT_EQ(links, (LocalLinks{{A, "../Stack/Work/Plan%20%231.md"},
                               {B, "B.md"},
                               {"cccccccc-0000-0000-0000-000000000000", ""}}));
  EXPECT_TRUE(plan.links_from("/t/Notebooks/Home", {}).empty());
}

}  // namespace
}  // namespace varnholt
