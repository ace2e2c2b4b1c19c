#pragma once
// The tray picture's shapes in pixel coordinates, for the drawing facilities that paint it. A
// pixel (x, y) is the unit square from (x, y) to (x + 1, y + 1); coordinates stay fractional.

#include <array>

#include "launcher/tray_image.h"

namespace tallyrun::launcher {

struct TrayPoint {
  double x = 0, y = 0;
};

// An axis-aligned box from its top-left to its bottom-right corner.
struct TrayBox {
  TrayPoint from, to;
};

struct TrayLine {
  TrayPoint from, to;
};

// Painted in this order, each over the ones before: the shield (GREEN), the lock's body, the
// shackle's arch and legs (WHITE), the keyhole and its slot (GREEN_DARK). Lines and the arch are
// stroked with flat ends.
struct TrayGeometry {
  std::array<TrayPoint, 6> shield;  // a closed polygon, filled
  TrayBox body;                     // filled, with rounded corners
  double body_corner_radius = 0;
  TrayBox shackle;  // the upper half of the ellipse inscribed in the box, 180 to 360 degrees
  double shackle_width = 0;  // the arch's and the legs' stroke
  TrayLine left_leg, right_leg;
  TrayPoint keyhole_centre;  // a filled circle
  double keyhole_radius = 0;
  TrayLine slot;
  double slot_width = 0;
};

// Precondition: size > 0.
TrayGeometry tray_geometry(int size);

}  // namespace tallyrun::launcher
