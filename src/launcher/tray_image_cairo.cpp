// The tray image drawn with cairo.

#include <algorithm>
#include <cstring>
#include <memory>
#include <numbers>

#include <cairo.h>

#include "launcher/tray_image.h"
#include "launcher/tray_image_geometry.h"

namespace tallyrun::launcher {
namespace {

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using Context = std::unique_ptr<cairo_t, ContextRelease>;

Surface new_surface(int size) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  return surface;
}

void set_colour(cairo_t* cr, Rgba colour) {
  cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0);
}

void rounded_rectangle(cairo_t* cr, const TrayBox& box, double radius) {
  const double x0 = box.from.x, y0 = box.from.y, x1 = box.to.x, y1 = box.to.y;
  radius = std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2});
  constexpr double quarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -quarter, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, quarter);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, quarter, 2 * quarter);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

// The arc of the ellipse inscribed in the box, between two angles in degrees that grow clockwise
// on the screen from 3 o'clock.
void elliptic_arc(cairo_t* cr, const TrayBox& box, double from_degrees, double to_degrees) {
  const double x0 = box.from.x, y0 = box.from.y, x1 = box.to.x, y1 = box.to.y;
  cairo_new_path(cr);
  cairo_save(cr);
  cairo_translate(cr, (x0 + x1) / 2, (y0 + y1) / 2);
  cairo_scale(cr, (x1 - x0) / 2, (y1 - y0) / 2);
  cairo_arc(cr, 0, 0, 1, from_degrees * std::numbers::pi / 180,
            to_degrees * std::numbers::pi / 180);
  cairo_restore(cr);  // before stroking, so that the pen keeps its width in pixels
}

void line(cairo_t* cr, const TrayLine& segment) {
  cairo_new_path(cr);
  cairo_move_to(cr, segment.from.x, segment.from.y);
  cairo_line_to(cr, segment.to.x, segment.to.y);
}

void draw(cairo_t* cr, const TrayGeometry& geometry) {
  set_colour(cr, GREEN);
  cairo_new_path(cr);
  for (const TrayPoint& point : geometry.shield)
    cairo_line_to(cr, point.x, point.y);
  cairo_close_path(cr);
  cairo_fill(cr);

  set_colour(cr, WHITE);
  cairo_new_path(cr);
  rounded_rectangle(cr, geometry.body, geometry.body_corner_radius);
  cairo_fill(cr);

  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, geometry.shackle_width);
  elliptic_arc(cr, geometry.shackle, 180, 360);
  cairo_stroke(cr);
  line(cr, geometry.left_leg);
  cairo_stroke(cr);
  line(cr, geometry.right_leg);
  cairo_stroke(cr);

  set_colour(cr, GREEN_DARK);
  cairo_new_path(cr);
  cairo_arc(cr, geometry.keyhole_centre.x, geometry.keyhole_centre.y, geometry.keyhole_radius, 0,
            2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_set_line_width(cr, geometry.slot_width);
  line(cr, geometry.slot);
  cairo_stroke(cr);
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
}

}  // namespace

std::optional<TrayImage> make_tray_image(int size) {
  if (size <= 0)
    return std::nullopt;
  Surface surface = new_surface(size);  // cleared to transparent black
  if (!surface)
    return std::nullopt;
  {
    Context cr(cairo_create(surface.get()));
    draw(cr.get(), tray_geometry(size));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return std::nullopt;
  }
  cairo_surface_flush(surface.get());

  TrayImage image;
  image.size = size;
  image.rgba.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  auto* out = image.rgba.data();
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // ARGB32 is one native-endian word per pixel, with premultiplied colour.
      std::uint32_t word;
      std::memcpy(&word, data + y * stride + x * 4, sizeof word);
      const unsigned alpha = word >> 24;
      auto straight = [alpha](unsigned channel) -> std::uint8_t {
        return alpha == 0 ? 0 : static_cast<std::uint8_t>((channel * 255 + alpha / 2) / alpha);
      };
      *out++ = straight((word >> 16) & 0xff);
      *out++ = straight((word >> 8) & 0xff);
      *out++ = straight(word & 0xff);
      *out++ = static_cast<std::uint8_t>(alpha);
    }
  }
  return image;
}

std::optional<std::string> encode_png(const TrayImage& image) {
  const std::size_t expected =
      static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size) * 4;
  if (image.size <= 0 || image.rgba.size() != expected)
    return std::nullopt;
  Surface surface = new_surface(image.size);
  if (!surface)
    return std::nullopt;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const auto* in = image.rgba.data();
  for (int y = 0; y < image.size; ++y) {
    for (int x = 0; x < image.size; ++x, in += 4) {
      const unsigned alpha = in[3];
      auto premultiplied = [alpha](unsigned channel) { return (channel * alpha + 127) / 255; };
      const std::uint32_t word = alpha << 24 | premultiplied(in[0]) << 16 |
                                 premultiplied(in[1]) << 8 | premultiplied(in[2]);
      std::memcpy(data + y * stride + x * 4, &word, sizeof word);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), append_to_string, &png) !=
      CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  return png;
}

}  // namespace tallyrun::launcher
