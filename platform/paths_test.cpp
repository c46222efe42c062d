/*
 * Table-driven tests pin down the exact behavior of each path helper, including the edge cases the
 * header promises: empty input, lone separators, mixed separators and a dot inside a folder name.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/platform.h"

namespace tidefs {
namespace {

struct StoreCase {
  std::string path;
  int expected;
};

// Lets gtest name a failing parameter by its quoted path instead of its raw bytes.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class IsStorePathTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(IsStorePathTest, FindsTheMarkersAnywhere) {
  EXPECT_EQ(IsStorePath(GetParam().path), GetParam().expected) << GetParam().path;
}

// "C:\VOL\VOL" gives 0 because a separator, not a dot, joins the two words. The 140- and
// 143-character cases show that no length limit cuts the search short.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsStorePathTest,
    ::testing::Values(StoreCase{"d:\\data\\dova", 1}, StoreCase{"x\\vol.vol", 1},
                      StoreCase{"C:\\DOVAWORK\\A.DFA", 1},  // a plain substring test
                      StoreCase{"/home/u/DoVa/", 1},
                      // "SFSVOLD" holds neither "DOVA" nor "VOL.VOL".
                      StoreCase{"C:\\SFSVOLD\\A.DFA", 0}, StoreCase{"C:\\DISKS\\A.DFA", 0},
                      StoreCase{"C:\\VOL\\VOL", 0}, StoreCase{"DOV", 0}, StoreCase{"", 0},
                      // The whole path counts, however long.
                      StoreCase{"C:\\" + std::string(143, 'x') + "\\DOVA", 1},
                      StoreCase{std::string(140, 'y') + "\\VOL.VOL", 1}));

struct TailCase {
  const char* path;
  const char* tail;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class GetPathTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(GetPathTailTest, LastNonEmptyComponent) {
  EXPECT_EQ(GetPathTail(GetParam().path), GetParam().tail) << GetParam().path;
}

// "C:" comes back whole because a colon is not a separator. "\" and "//" give "" because no
// character ever follows a separator.
INSTANTIATE_TEST_SUITE_P(Cases, GetPathTailTest,
                         ::testing::Values(TailCase{"C:\\A\\B\\", "B"}, TailCase{"C:\\A\\B", "B"},
                                           TailCase{"NAME", "NAME"}, TailCase{"", ""}, TailCase{"\\", ""},
                                           TailCase{"//", ""}, TailCase{"C:/A\\B/", "B"},
                                           TailCase{"C:\\A/LONGER\\b", "b"}, TailCase{"C:\\DOVA\\\\", "DOVA"},
                                           TailCase{"C:", "C:"}));

struct ExtensionCase {
  const char* path;
  const char* extension;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class GetPathExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(GetPathExtensionTest, FromTheFirstDot) {
  EXPECT_EQ(GetPathExtension(GetParam().path), GetParam().extension) << GetParam().path;
}

// ".X\F.DFA" shows that the search starts at the folder's dot, not at the file name's. "A." gives
// the dot alone.
INSTANTIATE_TEST_SUITE_P(Cases, GetPathExtensionTest,
                         ::testing::Values(ExtensionCase{"C:\\D.X\\F.DFA", ".X\\F.DFA"},
                                           ExtensionCase{"C:\\DISKS\\A.DFA", ".DFA"},
                                           ExtensionCase{"NAME", ""}, ExtensionCase{"", ""},
                                           ExtensionCase{"A.", "."}, ExtensionCase{"x.tar.gz", ".tar.gz"}));

// "dir/" keeps its forward slash even on Windows, because either separator counts as present. Only
// "C:" and "C:\DOVA" gain the native one.
TEST(AddPathSeparatorTest, AppendsOnlyWhenMissing) {
  const std::string native(1, platform::kNativeSeparator);
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:\\DOVA", "C:\\DOVA" + native},
      {"C:\\DOVA\\", "C:\\DOVA\\"},
      {"dir/", "dir/"},
      {"", ""},  // the current folder: a file name must not land in the root
      {"C:", "C:" + native},
  };
  for (auto& c : cases) {
    std::string path = c.in;
    EXPECT_EQ(AddPathSeparator(path), 1);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tidefs
