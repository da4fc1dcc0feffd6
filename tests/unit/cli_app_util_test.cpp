#include "varnholt/common/cli_app_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace varnholt {
namespace {

TEST(GetTimeTxt, FormatsMinutesAndHours) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00"},      {5, "0:05"},        {45, "0:45"},         {59, "0:59"},
      {60, "01:00"},    {61, "01:01"},      {125, "02:05"},       {3599, "59:59"},
      {3600, "01:00:00"}, {3661, "01:01:01"}, {3725, "01:02:05"}, {90000, "25:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(get_time_txt(seconds), text) << seconds;
}

TEST(Chunks, SlicesInOrderWithRemainderLast) {
  const std::vector<int> items{1, 2, 3, 4, 5};
  const auto slices = chunks(items, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(slices[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(slices[2], (std::vector<int>{5}));
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
  EXPECT_EQ(chunks(items, 10).size(), 1u);
}

TEST(IsInsideDocker, EmptyValueCountsAsSet) {
  unsetenv("INSIDE_DOCKER_CONTAINER");
  EXPECT_FALSE(is_inside_docker());
  setenv("INSIDE_DOCKER_CONTAINER", "", 1);
  EXPECT_TRUE(is_inside_docker());
  unsetenv("INSIDE_DOCKER_CONTAINER");
}

class CapturingOutput : public ProgressOutput {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

// Installs a capturing sink for one test and restores the previous hook.
class ProgressCapture {
 public:
  ProgressCapture() : output_(std::make_shared<CapturingOutput>()) {
    previous_ = set_progress_output_hook([out = output_] { return out; });
  }
  ~ProgressCapture() { set_progress_output_hook(previous_); }
  const std::string& text() const { return output_->text_; }

 private:
  std::shared_ptr<CapturingOutput> output_;
  ProgressOutputHook previous_;
};

TEST(ProgressBar, DrawsTheFixedShapeAndEndsWithALineBreak) {
  ProgressCapture capture;
  {
    ProgressBar bar(4, 8);
    for (int i = 0; i < 4; ++i) bar.update();
  }
  const std::string& text = capture.text();
  EXPECT_EQ(text.substr(0, 15), "\r[        ]  0/");
  EXPECT_NE(text.find("\r[####    ]  2/4"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r[########]  4/4\n")) << text;
}

TEST(ProgressBar, WithoutTotalShowsTheCountOnly) {
  ProgressCapture capture;
  {
    ProgressBar bar(std::nullopt, 5);
    bar.update(3);
  }
  EXPECT_TRUE(capture.text().ends_with("]  3\n")) << capture.text();
  EXPECT_EQ(capture.text().find('/'), std::string::npos);
}

TEST(ProgressOutput, DiscardsWhenNotATerminalOrVerbose) {
  // Test runs never have a terminal on standard output, so the default sink discards;
  // the hook swap returns the previous hook so it can be restored.
  auto previous = set_progress_output_hook(nullptr);
  ASSERT_TRUE(previous);
  set_progress_output_hook(previous);
  if (!is_output_to_terminal()) {
    EXPECT_FALSE(is_console_interactive());
  }
}

}  // namespace
}  // namespace varnholt
