#include <png.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "src/context/window_icon.h"

namespace tessway {
namespace {

namespace fs = std::filesystem;

using Pixel = std::array<int, 4>;
constexpr Pixel kDark = {36, 74, 56, 255};
constexpr Pixel kLight = {237, 241, 233, 255};

Pixel pixel(std::span<const std::uint8_t> rgba, int x, int y) {
  const std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

bool is_light(const Pixel& p) { return p[0] >= 200 && p[1] >= 200 && p[2] >= 200; }

// Every pixel is opaque and lies on the line from the dark green to the light colour: the mark's
// coverage decides the colour and nothing else does.
void expect_green_and_light_only(std::span<const std::uint8_t> rgba) {
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Pixel p = pixel(rgba, x, y);
      ASSERT_EQ(p[3], 255) << x << "," << y;
      const double t = (p[0] - kDark[0]) / double(kLight[0] - kDark[0]);
      for (int c = 1; c < 3; ++c) {
        EXPECT_NEAR(p[c], kDark[c] + t * (kLight[c] - kDark[c]), 1.0) << x << "," << y;
      }
    }
  }
}

TEST(DefaultWindowIcon, IsADarkGreenSquareWithTheLightMarkInItsMiddle) {
  ASSERT_EQ(DEFAULT_WINDOW_ICON.size(), 4096u);
  const std::span<const std::uint8_t> icon(DEFAULT_WINDOW_ICON);
  expect_green_and_light_only(icon);
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(pixel(icon, x, y), kDark) << x << "," << y;
  }
  int light = 0, light_in_border = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (!is_light(pixel(icon, x, y))) continue;
      ++light;
      if (x < 4 || y < 4 || x >= 28 || y >= 28) ++light_in_border;
    }
  }
  EXPECT_GT(light, 50);
  EXPECT_EQ(light_in_border, 0);
  // The mark is a ring around a diamond: its centre is covered, the gap around the centre is not.
  EXPECT_TRUE(is_light(pixel(icon, 16, 16)) || is_light(pixel(icon, 15, 15)));
  EXPECT_FALSE(is_light(pixel(icon, 11, 16)));
}

// Runs the icon tool the build uses over marks that the test draws.
class WindowIconTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tessway-icon-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A `w` x `h` mark in a clashing colour, opaque where `opaque(x, y)`.
  template <class F>
  fs::path draw(int w, int h, F opaque) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h) * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &rgba[static_cast<std::size_t>(y * w + x) * 4];
        p[0] = 200, p[1] = 10, p[2] = 90;
        p[3] = opaque(x, y) ? 255 : 0;
      }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    const fs::path path = root_ / "mark.png";
    EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr));
    return path;
  }

  int run(const fs::path& mark) {
    const std::string cmd = std::string("'") + TESSWAY_WINDOW_ICON_TOOL + "' '" + mark.string() +
                            "' '" + out().string() + "' --raw 2>/dev/null";
    return std::system(cmd.c_str());
  }

  std::vector<std::uint8_t> icon(const fs::path& mark) {
    EXPECT_EQ(run(mark), 0);
    std::ifstream in(out(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path out() const { return root_ / "icon.rgba"; }
  fs::path root_;
};

TEST_F(WindowIconTool, FitsTheMarksExtentIntoTheMiddleAndIgnoresItsColour) {
  // Two squares at opposite corners of an 80 x 80 extent, off-centre on a wider canvas.
  const auto mark = draw(160, 100, [](int x, int y) {
    return (x >= 50 && x < 70 && y >= 10 && y < 30) || (x >= 110 && x < 130 && y >= 70 && y < 90);
  });
  const auto rgba = icon(mark);
  ASSERT_EQ(rgba.size(), 4096u);
  expect_green_and_light_only(rgba);
  EXPECT_EQ(pixel(rgba, 6, 6), kLight);    // inside the top-left square
  EXPECT_EQ(pixel(rgba, 25, 25), kLight);  // inside the bottom-right square
  EXPECT_EQ(pixel(rgba, 16, 16), kDark);   // between them
  EXPECT_EQ(pixel(rgba, 25, 6), kDark);    // the empty corners of the extent
  EXPECT_EQ(pixel(rgba, 6, 25), kDark);
  for (int i = 0; i < 32; ++i) {  // the 4-pixel border stays green
    EXPECT_EQ(pixel(rgba, i, 3), kDark);
    EXPECT_EQ(pixel(rgba, 3, i), kDark);
    EXPECT_EQ(pixel(rgba, i, 28), kDark);
    EXPECT_EQ(pixel(rgba, 28, i), kDark);
  }
}

TEST_F(WindowIconTool, PartlyCoveredPixelsBlend) {
  // A 48 x 48 extent maps 2 x 2 source pixels onto each icon pixel; a one-pixel-wide line fills half.
  const auto mark = draw(48, 48, [](int x, int y) { return x == 0 || x == 47 || y == 24; });
  const auto rgba = icon(mark);
  ASSERT_EQ(rgba.size(), 4096u);
  const Pixel half = pixel(rgba, 16, 16);  // source rows 24 and 25: half covered
  EXPECT_NEAR(half[0], (kDark[0] + kLight[0]) / 2.0, 1.0);
  EXPECT_EQ(pixel(rgba, 16, 10), kDark);
}

TEST_F(WindowIconTool, RefusesAnEmptyOrUnreadableMark) {
  EXPECT_NE(run(draw(16, 16, [](int, int) { return false; })), 0);
  std::ofstream(root_ / "not.png") << "not a png";
  EXPECT_NE(run(root_ / "not.png"), 0);
  EXPECT_NE(run(root_ / "missing.png"), 0);
}

}  // namespace
}  // namespace tessway
