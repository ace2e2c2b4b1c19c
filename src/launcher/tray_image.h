#pragma once
// The tray icon's picture, drawn at start since no icon file ships: a green shield with a white
// padlock on a 36 x 36 unit grid, scaled to the requested size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyrun::launcher {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba GREEN{16, 185, 129, 255};
inline constexpr Rgba GREEN_DARK{5, 150, 105, 255};
inline constexpr Rgba WHITE{255, 255, 255, 255};

// A square RGBA image, row by row from the top, with straight (not premultiplied) alpha.
struct TrayImage {
  int size = 0;
  std::vector<std::uint8_t> rgba;  // size * size * 4 bytes

  // Precondition: 0 <= x, y < size.
  Rgba pixel(int x, int y) const;
};

// The pixel sizes that do not scale smoothly: they are whole numbers with a floor, so that the
// lock stays legible at small sizes.
struct TrayImageSizes {
  int corner_radius = 0;   // the lock body's rounded corners
  int stroke_width = 0;    // the shackle's arc and legs
  int keyhole_radius = 0;  // the keyhole's circle
  int slot_width = 0;      // the keyhole's slot
};
TrayImageSizes tray_image_sizes(int size);

// nullopt when this build has no drawing facility, or when `size` is not positive or the image
// cannot be allocated.
std::optional<TrayImage> make_tray_image(int size = 64);

// The image as a PNG file's bytes; nullopt without a drawing facility or when encoding fails.
std::optional<std::string> encode_png(const TrayImage& image);

}  // namespace tallyrun::launcher
