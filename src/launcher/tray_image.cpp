#include "launcher/tray_image.h"

#include <algorithm>
#include <cmath>

#include "launcher/tray_image_geometry.h"

namespace tallyrun::launcher {

Rgba TrayImage::pixel(int x, int y) const {
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) *
      4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

TrayImageSizes tray_image_sizes(int size) {
  const double s = size / 36.0;
  auto at_least = [](int least, double value) {
    return std::max(least, static_cast<int>(std::floor(value)));
  };
  return {at_least(2, 1.5 * s), at_least(2, 1.8 * s), at_least(1, 1.3 * s), at_least(1, 1.2 * s)};
}

TrayGeometry tray_geometry(int size) {
  // The picture is laid out on a 36 x 36 unit grid.
  const double s = size / 36.0;
  const auto at = [s](double x, double y) { return TrayPoint{x * s, y * s}; };
  const TrayImageSizes sizes = tray_image_sizes(size);
  TrayGeometry geometry;
  geometry.shield = {at(18, 2), at(32, 9), at(32, 18.5), at(18, 36), at(4, 18.5), at(4, 9)};
  geometry.body = {at(13, 17), at(23, 24)};
  geometry.body_corner_radius = sizes.corner_radius;
  geometry.shackle = {at(15.5, 12), at(20.5, 17)};
  geometry.shackle_width = sizes.stroke_width;
  geometry.left_leg = {at(15.5, 14.5), at(15.5, 17)};
  geometry.right_leg = {at(20.5, 14.5), at(20.5, 17)};
  geometry.keyhole_centre = at(18, 20);
  geometry.keyhole_radius = sizes.keyhole_radius;
  geometry.slot = {at(18, 20.4), at(18, 22.4)};
  geometry.slot_width = sizes.slot_width;
  return geometry;
}

}  // namespace tallyrun::launcher
