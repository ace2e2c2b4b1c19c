// The tray image, as every drawing facility paints it: its derived pixel sizes, and what lies where
// in the drawn picture.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "launcher/tray_image.h"

namespace tallyrun::launcher {

void PrintTo(const Rgba& colour, std::ostream* out) {
  *out << "rgba(" << int(colour.r) << ", " << int(colour.g) << ", " << int(colour.b) << ", "
       << int(colour.a) << ")";
}

namespace {

struct SizesCase {
  int size;
  TrayImageSizes expected;
};

TEST(TrayImageSizes, FollowTheScaleWithTheirFloors) {
  const SizesCase cases[] = {
      {64, {2, 3, 2, 2}},  {16, {2, 2, 1, 1}},    {36, {2, 2, 1, 1}},
      {128, {5, 6, 4, 4}}, {256, {10, 12, 9, 8}},
  };
  for (const auto& [size, expected] : cases) {
    SCOPED_TRACE(size);
    const TrayImageSizes sizes = tray_image_sizes(size);
    EXPECT_EQ(sizes.corner_radius, expected.corner_radius);
    EXPECT_EQ(sizes.stroke_width, expected.stroke_width);
    EXPECT_EQ(sizes.keyhole_radius, expected.keyhole_radius);
    EXPECT_EQ(sizes.slot_width, expected.slot_width);
  }
}

class TrayImageTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
#if !defined(TALLYRUN_HAVE_TRAY_IMAGE)
    GTEST_SKIP() << "built without a drawing facility: no tray image";
#endif
    image_ = make_tray_image(GetParam());
    ASSERT_TRUE(image_.has_value());
    ASSERT_EQ(image_->size, GetParam());
    ASSERT_EQ(image_->rgba.size(), std::size_t(GetParam()) * GetParam() * 4);
  }

  // The pixel under a point of the 36-unit grid.
  Rgba at_grid(double x, double y) const {
    const double s = image_->size / 36.0;
    return image_->pixel(int(std::floor(x * s)), int(std::floor(y * s)));
  }

  std::optional<TrayImage> image_;
};

TEST_P(TrayImageTest, ShieldFillsItsOutlineAndTouchesTheBottomEdge) {
  const int last = image_->size - 1;
  for (const auto& [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
    SCOPED_TRACE(::testing::Message() << "corner " << x << "," << y);
    EXPECT_EQ(image_->pixel(x, y).a, 0);
  }
  EXPECT_EQ(at_grid(8, 12), GREEN);
  EXPECT_EQ(at_grid(30, 15), GREEN);
  EXPECT_EQ(at_grid(2.5, 12).a, 0) << "left of the shield";
  EXPECT_EQ(at_grid(33.5, 12).a, 0) << "right of the shield";
  EXPECT_EQ(at_grid(18, 1).a, 0) << "above its top";

  // The lower tip, at (18, 36), lies on the bottom edge: the last row is painted around the
  // middle and nowhere else.
  const int middle = image_->size / 2;
  EXPECT_GT(std::max(image_->pixel(middle - 1, last).a, image_->pixel(middle, last).a), 0);
  for (int x = 0; x < image_->size; ++x) {
    if (std::abs(x - middle) > image_->size / 16) {
      SCOPED_TRACE(x);
      EXPECT_EQ(image_->pixel(x, last).a, 0);
    }
  }
}

TEST_P(TrayImageTest, LockIsWhiteWithADarkKeyhole) {
  EXPECT_EQ(at_grid(15, 22.8), WHITE) << "the body, beside the keyhole";
  EXPECT_EQ(at_grid(21, 18), WHITE) << "the body, beside the keyhole";
  EXPECT_EQ(at_grid(18, 20), GREEN_DARK) << "the keyhole's centre";
  EXPECT_EQ(at_grid(18, 21.6), GREEN_DARK) << "the slot";
}

INSTANTIATE_TEST_SUITE_P(Sizes, TrayImageTest, ::testing::Values(64, 128));

TEST(TrayImage, At64PixelsTheShackleIsTheUpperArchOnTwoLegs) {
#if !defined(TALLYRUN_HAVE_TRAY_IMAGE)
  GTEST_SKIP() << "built without a drawing facility: no tray image";
#endif
  const auto image = make_tray_image();
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size, 64);
  // Pixel coordinates: the arc's box spans x 27.6..36.4 and y 21.3..30.2, the stroke is 3 wide.
  EXPECT_EQ(image->pixel(31, 21), WHITE) << "top of the arch";
  EXPECT_EQ(image->pixel(27, 28), WHITE) << "left leg";
  EXPECT_EQ(image->pixel(36, 28), WHITE) << "right leg";
  EXPECT_EQ(image->pixel(31, 25), GREEN) << "inside the arch";
  EXPECT_EQ(image->pixel(31, 29), GREEN) << "where the lower half of the ellipse would run";
  EXPECT_EQ(image->pixel(31, 41), WHITE) << "below the end of the slot";

  const auto png = encode_png(*image);
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8)) << "64 x 64";
}

TEST(TrayImage, SizeThatIsNotPositiveHasNoImage) {
  EXPECT_FALSE(make_tray_image(0).has_value());
  EXPECT_FALSE(make_tray_image(-5).has_value());
}

}  // namespace
}  // namespace tallyrun::launcher
