// Path reconciliation: rows whose file is missing are pointed at the file of the same name and
// size under the shared root, choosing by the longest common tail of folders; rows whose file
// exists are never touched; the shared cache folder and staging folders never give candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/app_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/media_rows.h"
#include "sync/config.h"
#include "sync/reconcile.h"

using namespace velvio;
using namespace velvio::sync;
using test::write_file;
using ::testing::HasSubstr;

// Matching works on whole folder segments from the end of the path, after case and slash direction
// are evened out.
TEST(PathMatch, LongestCommonTailWinsAndTiesGoToTheLaterCandidate) {
  const std::string old_path = normalise_for_match("E:\\Pictures\\2020\\img_1.jpg");
  EXPECT_EQ(old_path, "e:/pictures/2020/img_1.jpg");
  EXPECT_EQ(common_suffix_segments(old_path, "C:\\A\\2020\\IMG_1.JPG"), 2u);
  // Here img_1.jpg, 2020 and pictures agree and the count stops at "e:" against "srv", giving 3.
  // The candidate is passed in raw form, so the function has to fold its case and backslashes
  // itself.
  EXPECT_EQ(common_suffix_segments(old_path, "/srv/Pictures/2020/IMG_1.jpg"), 3u);
  EXPECT_EQ(common_suffix_segments(old_path, "/x/other.jpg"), 0u);
  EXPECT_EQ(common_suffix_segments("a//b", "a//b"), 3u);  // empty segments are compared too

  struct Case {
    std::vector<std::string> candidates;
    std::string chosen;
  };
  // For the first two rows both candidates share 2020/img_1.jpg, a score of 2, so swapping their
  // order swaps the winner. In the third row the earlier candidate scores 3 against 2, which shows
  // that position only decides between equal scores.
  const Case cases[] = {
      {{"/r/A/2020/IMG_1.JPG", "/r/B/2020/IMG_1.JPG"}, "/r/B/2020/IMG_1.JPG"},  // a tie: the later one
      {{"/r/B/2020/IMG_1.JPG", "/r/A/2020/IMG_1.JPG"}, "/r/A/2020/IMG_1.JPG"},
      {{"/r/Pictures/2020/IMG_1.JPG", "/r/A/2020/IMG_1.JPG"}, "/r/Pictures/2020/IMG_1.JPG"},
      {{"/r/x/a.jpg", "/r/y/b.jpg", "/r/z/c.jpg"}, "/r/z/c.jpg"},  // nothing shared: the last one
  };
  for (const Case& c : cases) EXPECT_EQ(best_path_match(c.candidates, old_path), c.chosen);
}

namespace {

// Holds a library and a shared root path beside it. The root folder is not created here: a test
// has to write a file under it or create it, and the missing root test depends on that.
struct ReconcileFixture : test::AppFixture {
  std::filesystem::path root = dir / "Shared";

  int64_t add(const std::string& path, int64_t size, bool deleted = false) {
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // reconcile opens its own connection.
    return test::add_media_row(*state.db->lock_write(), {.path = path, .size = size, .deleted = deleted});
  }
  std::string path_of(int64_t id) {
    return test::query_rows(*state.db->lock_read(), "SELECT file_path FROM media WHERE id = " + std::to_string(id))[0][0];
  }
  // Returns the number of rows fixed, then the number still missing. Rows whose update failed are
  // in neither number.
  std::pair<uint64_t, uint64_t> reconcile() {
    auto conn = state.db->open_job_connection();
    return reconcile_file_paths(*events, *conn, root.string());
  }
};

}  // namespace

TEST(PathReconciliation, MissingRowsAreRepointedAndEverythingElseIsLeftAlone) {
  ReconcileFixture f;
  test::LogCapture log;
  write_file(f.root / "A" / "2020" / "IMG_1.JPG", 10);
  write_file(f.root / "B" / "2020" / "IMG_1.JPG", 10);
  write_file(f.root / "deep" / "er" / "solo.jpg", 5);
  write_file(f.root / "twice.jpg", 7);
  write_file(f.root / ".velvio" / "thumbs" / "cached.jpg", 3);
  write_file(f.root / "x" / "TempParent" / "staged.jpg", 4);
  write_file(f.root / "notes.txt", 6);
  write_file(f.dir / "outside" / "kept.jpg", 10);

  // The file under A shares 2020/IMG_1.JPG with this path, a tail of 2, while the one under B also
  // shares the folder B, a tail of 3.
  const int64_t by_tail = f.add("/old/B/2020/IMG_1.JPG", 10);
  const int64_t by_case = f.add("/old/Pictures/SOLO.JPG", 5);  // names match without regard to case
  const int64_t wrong_size = f.add("/old/solo.jpg", 6);
  const int64_t first_twin = f.add("/old/1/twice.jpg", 7);
  const int64_t second_twin = f.add("/old/2/twice.jpg", 7);  // the only file is taken by the first
  const int64_t cached = f.add("/old/cached.jpg", 3);
  const int64_t staged = f.add("/old/staged.jpg", 4);
  const int64_t not_media = f.add("/old/notes.txt", 6);
  const std::string outside = (f.dir / "outside" / "kept.jpg").string();
  const int64_t present = f.add(outside, 10);  // exists outside the root: never changed
  f.add("/old/trashed/solo.jpg", 5, /*deleted=*/true);  // not looked at

  // Nine rows are not deleted. Three are fixed, and four find no candidate: wrong_size, cached,
  // staged and not_media. The present row and the second twin, whose update fails, account for the
  // other two.
  EXPECT_EQ(f.reconcile(), std::make_pair(uint64_t{3}, uint64_t{4}));

  EXPECT_EQ(f.path_of(by_tail), (f.root / "B" / "2020" / "IMG_1.JPG").string());
  EXPECT_EQ(f.path_of(by_case), (f.root / "deep" / "er" / "solo.jpg").string());
  EXPECT_EQ(f.path_of(first_twin), (f.root / "twice.jpg").string());
  EXPECT_EQ(f.path_of(second_twin), "/old/2/twice.jpg");
  EXPECT_EQ(f.path_of(wrong_size), "/old/solo.jpg");
  EXPECT_EQ(f.path_of(cached), "/old/cached.jpg");
  EXPECT_EQ(f.path_of(staged), "/old/staged.jpg");
  EXPECT_EQ(f.path_of(not_media), "/old/notes.txt");
  EXPECT_EQ(f.path_of(present), outside);
  EXPECT_THAT(log.text(), HasSubstr("Reconciliation: failed to update path for id=" + std::to_string(second_twin)));
  EXPECT_THAT(log.text(), HasSubstr("Reconciliation complete: 3/9 fixed, 4 still missing"));

  // Eight missing rows stay below the two hundred that bring the first progress event, so only the
  // closing event is sent.
  EXPECT_TRUE(f.events->payloads("reconcile-progress").empty());
  EXPECT_EQ(f.events->payloads("reconcile-complete"),
            std::vector<Json>{Json::parse(R"({"fixed":3,"still_missing":4,"total":9})")});
}

// Another PC's link in the shared folder to a private file never becomes an item's file; a link
// that stays inside the folder does.
TEST(PathReconciliation, ALinkLeadingOutOfTheSharedFolderIsNoCandidate) {
  ReconcileFixture f;
  write_file(f.dir / "private" / "secret.jpg", 8);
  // Both targets have the sizes recorded in their rows, so size cannot be what rejects a
  // candidate; only where the link leads differs.
  write_file(f.root / "own.jpg", 9);
  std::filesystem::create_directories(f.root / "pics");
  std::filesystem::create_symlink(f.dir / "private" / "secret.jpg", f.root / "pics" / "secret.jpg");
  std::filesystem::create_symlink(f.root / "own.jpg", f.root / "pics" / "again.jpg");
  const int64_t leads_out = f.add("/old/secret.jpg", 8);
  const int64_t stays_inside = f.add("/old/pics/again.jpg", 9);

  EXPECT_EQ(f.reconcile(), std::make_pair(uint64_t{1}, uint64_t{1}));
  EXPECT_EQ(f.path_of(leads_out), "/old/secret.jpg");
  // The row receives the path of the link itself, not that of own.jpg, which it resolves to. The
  // name again.jpg is matched on the link too.
  EXPECT_EQ(f.path_of(stays_inside), (f.root / "pics" / "again.jpg").string());
}

TEST(PathReconciliation, ProgressEveryTwoHundredMissingRowsAndTheEmptyCases) {
  ReconcileFixture f;
  // The root must exist even for an empty library, because reconciling throws when it is absent.
  std::filesystem::create_directories(f.root);
  EXPECT_EQ(f.reconcile(), std::make_pair(uint64_t{0}, uint64_t{0}));  // an empty library still reports
  EXPECT_EQ(f.events->payloads("reconcile-complete").back(), Json::parse(R"({"fixed":0,"still_missing":0,"total":0})"));

  write_file(f.root / "found.jpg", 9);
  {
    // The block ends the transaction and gives back the write lock before reconcile opens a
    // separate connection.
    auto conn = f.state.db->lock_write();
    db::Transaction tx(*conn);
    for (int i = 0; i < 401; ++i) {
      // These rows have the same size as found.jpg, so only their names keep them from matching
      // it.
      test::add_media_row(*conn, {.path = "/gone/" + std::to_string(i) + ".jpg", .size = 9});
    }
    // Added last, as row 402, so it is fixed after both progress events; that is why each of them
    // still reports 0 fixed. The two rows after 400 bring no further progress event.
    test::add_media_row(*conn, {.path = "/gone/deeper/found.jpg", .size = 9});
    tx.commit();
  }
  EXPECT_EQ(f.reconcile(), std::make_pair(uint64_t{1}, uint64_t{401}));
  EXPECT_EQ(f.events->payloads("reconcile-progress"),
            (std::vector<Json>{Json::parse(R"({"checked":200,"fixed":0,"total":402})"),
                               Json::parse(R"({"checked":400,"fixed":0,"total":402})")}));
}

// The root check comes before any event is sent, so a failed run leaves not even a completion
// event behind.
TEST(PathReconciliation, MissingRootFailsBeforeAnyWork) {
  ReconcileFixture f;
  f.add("/old/a.jpg", 1);
  try {
    f.reconcile();
    FAIL() << "no error";
  } catch (const SyncError& e) {
    EXPECT_EQ(std::string(e.what()), "Shared root does not exist: " + f.root.string());
  }
  EXPECT_TRUE(f.events->events().empty());
}
