/*
 * Checks that a table of media types, read from a stream or from the platform, gives the first
 * extension of a type with a leading dot, or nothing.
 */
#include "varnholt/export/mime_types.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnholt {
namespace {

TEST(MimeTypeTable, TakesTheFirstExtensionOfTheFirstLine) {
  // The later jfif line does not replace jpeg, Text/Plain is found in lower case, and a type
  // listed without extensions gives the same result as an unknown one.
  std::istringstream input(
      "# comment line\n"
      "image/jpeg\t\tjpeg jpg jpe\n"
      "Text/Plain txt text # trailing comment\n"
      "application/x-empty\n"
      "image/jpeg\tjfif\n"
      "   \n");
  const MimeTypeTable table(input);
  EXPECT_EQ(table.first_extension("image/jpeg"), ".jpeg");
  EXPECT_EQ(table.first_extension("text/plain"), ".txt");
  EXPECT_EQ(table.first_extension("application/x-empty"), std::nullopt);
  EXPECT_EQ(table.first_extension("application/unknown"), std::nullopt);
}

TEST(MimeTypeTable, ReadsThePlatformTable) {
  // media-types is a build dependency, so the table is there.
  EXPECT_EQ(MimeTypeTable::system().first_extension("application/pdf"), ".pdf");
  EXPECT_EQ(MimeTypeTable::system().first_extension("image/png"), ".png");
}

}  // namespace
}  // namespace varnholt
