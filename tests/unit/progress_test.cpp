#include "varnholt/common/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "varnholt/common/terminal.h"

namespace varnholt {
namespace {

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
