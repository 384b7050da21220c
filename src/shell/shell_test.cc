/*
 * Checks to_local_path against a table: a filesystem path comes back unchanged, a file URI with no
 * host or "localhost" gives its percent-decoded path (any scheme case, bytes kept raw), and any
 * other host, scheme or text gives nullopt.
 */
#include <gtest/gtest.h>

#include "src/shell/dialogs.h"

namespace tessway::shell {
namespace {

TEST(ToLocalPath, KeepsPathsAndTakesOnlyLocalFileAddresses) {
  struct Row {
    PickedItem item;
    std::optional<std::filesystem::path> expected;
  };
  const Row rows[] = {
      {std::filesystem::path("/home/ana/Shared"), std::filesystem::path("/home/ana/Shared")},
      {std::string("file:///home/ana/My%20Files"), std::filesystem::path("/home/ana/My Files")},
      {std::string("file://localhost/srv/x"), std::filesystem::path("/srv/x")},
      {std::string("FILE:///srv/x"), std::filesystem::path("/srv/x")},
      {std::string("file:///srv/%FFbyte"), std::filesystem::path("/srv/\xFF" "byte")},
      {std::string("file://fileserver/share"), std::nullopt},
      {std::string("smb://fileserver/share"), std::nullopt},
      {std::string("https://example.com/x"), std::nullopt},
      {std::string("not a uri"), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto* text = std::get_if<std::string>(&row.item);
    // The failure message prints the row's input, whichever alternative it holds, so a failing row
    // can be found.
    EXPECT_EQ(to_local_path(row.item), row.expected) << (text ? *text : std::get<std::filesystem::path>(row.item).string());
  }
}

}  // namespace
}  // namespace tessway::shell
