#include "varnholt/desktop/line_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace varnholt {
namespace {

using Lines = std::vector<std::string>;

struct Piece {
  std::vector<std::string> writes;
  bool flush;
  Lines expected;
};

TEST(LineBufferTest, SplitsWritesIntoLines) {
  const Piece cases[] = {
      {{"abc", "def\n"}, false, {"abcdef"}},
      {{"x\r\ny\n"}, false, {"x", "y"}},
      {{"one\ntwo\nthr"}, false, {"one", "two"}},
      {{"one\ntwo\nthr"}, true, {"one", "two", "thr"}},
      {{"   \n", "\t\n", "\n\n"}, false, {}},
      {{"  indented  \n"}, false, {"  indented"}},
      {{"  pending  "}, true, {"pending"}},
      {{"[##   ]  2/6\r[####  ]  4/6\r"}, false, {"[##   ]  2/6", "[####  ]  4/6"}},
      {{"half", ""}, true, {"half"}},
      {{"bad \xff byte\n"}, false, {"bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) {
    PageQueues queues;
    LineBuffer buffer(queues, nullptr, "sync");
    for (const auto& text : c.writes) buffer.write(text);
    if (c.flush) buffer.flush();
    EXPECT_EQ(queues.log.take_all(), c.expected) << ::testing::PrintToString(c.writes);
  }
}

TEST(LineBufferTest, AFlushedLineAndItsContinuationAreTwoItems) {
  PageQueues queues;
  LineBuffer buffer(queues, nullptr, "");
  buffer.write("Downloading");
  buffer.flush();
  buffer.write(" done\n");
  EXPECT_EQ(queues.log.take_all(), (Lines{"Downloading", " done"}));  // a line keeps its leading blanks
}

TEST(LineBufferTest, ReturnsTheCharactersTaken) {
  PageQueues queues;
  LineBuffer buffer(queues, nullptr, "");
  EXPECT_EQ(buffer.write(""), 0u);
  EXPECT_EQ(buffer.write("abc\n"), 4u);
  EXPECT_EQ(buffer.write("Küche\r"), 6u);
  EXPECT_EQ(buffer.write("\xff"), 1u);
}

TEST(LineBufferTest, CopiesTheConvertedTextToTheConsole) {
  PageQueues queues;
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  LineBuffer buffer(queues, console, "");
  buffer.write("a\rb\n");
  std::rewind(console);
  char text[16] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, console);
  std::fclose(console);
  EXPECT_EQ(std::string(text, n), "a\nb\n");
}

TEST(LineBufferTest, ProgressLinesGiveEventsAndStillReachTheLog) {
  PageQueues queues;
  LineBuffer buffer(queues, nullptr, "sync", 7);
  buffer.write("[###   ]  3/10\nplain line\n");
  EXPECT_EQ(queues.log.take_all(), (Lines{"[###   ]  3/10", "plain line"}));
  EXPECT_EQ(queues.events.take_all(), (std::vector<PageEvent>{ProgressEvent{"sync", 3, 10, 0.3, 7}}));
}

TEST(LineBufferTest, ProgressPattern) {
  const struct {
    const char* line;
    std::optional<ProgressEvent> expected;
  } cases[] = {
      {"[###   ]  3/10", ProgressEvent{"t", 3, 10, 0.3}},
      {"[######]  12/10", ProgressEvent{"t", 12, 10, 1.0}},
      {"[#     ]  0/0", ProgressEvent{"t", 0, 0, 0.0}},
      {"[      ]  0/10", std::nullopt},
      {"Syncing [## ]3 / 4 notes", ProgressEvent{"t", 3, 4, 0.75}},
      {"[x] 1/2 [#] 5/8", ProgressEvent{"t", 5, 8, 0.625}},
      {"[#] 1/2 and [##] 2/2", ProgressEvent{"t", 1, 2, 0.5}},
      {"[###]  3/", std::nullopt},
      {"[###] /4", std::nullopt},
      {"3/10", std::nullopt},
      {"[###]  99999999999999999999/10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line, "t"), c.expected) << c.line;
}

TEST(LineBufferTest, ProgressWithoutATaskNameIsUnknown) {
  EXPECT_EQ(parse_progress_line("[#] 1/1", "")->task, "unknown");
}

TEST(LineBufferTest, WritesFromSeveralThreadsAreNeitherTornNorLost) {
  PageQueues queues;
  LineBuffer buffer(queues, nullptr, "");
  constexpr int THREADS = 4;
  constexpr int LINES = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < LINES; ++i) buffer.write("thread " + std::to_string(t) + " line\n");
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = queues.log.take_all();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" line")) << line;
}

}  // namespace
}  // namespace varnholt
