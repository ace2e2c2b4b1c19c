#include "launcher/tray_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#if defined(TALLYRUN_HAVE_CAIRO)
#include <cairo.h>
#endif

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

#if defined(TALLYRUN_HAVE_CAIRO)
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

void rounded_rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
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
void elliptic_arc(cairo_t* cr, double x0, double y0, double x1, double y1, double from_degrees,
                  double to_degrees) {
  cairo_new_path(cr);
  cairo_save(cr);
  cairo_translate(cr, (x0 + x1) / 2, (y0 + y1) / 2);
  cairo_scale(cr, (x1 - x0) / 2, (y1 - y0) / 2);
  cairo_arc(cr, 0, 0, 1, from_degrees * std::numbers::pi / 180,
            to_degrees * std::numbers::pi / 180);
  cairo_restore(cr);  // before stroking, so that the pen keeps its width in pixels
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_new_path(cr);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
}

void draw(cairo_t* cr, int size) {
  const double s = size / 36.0;
  const TrayImageSizes sizes = tray_image_sizes(size);

  set_colour(cr, GREEN);
  const double shield[][2] = {{18, 2}, {32, 9}, {32, 18.5}, {18, 36}, {4, 18.5}, {4, 9}};
  cairo_new_path(cr);
  for (const auto& point : shield)
    cairo_line_to(cr, point[0] * s, point[1] * s);
  cairo_close_path(cr);
  cairo_fill(cr);

  set_colour(cr, WHITE);
  cairo_new_path(cr);
  rounded_rectangle(cr, 13 * s, 17 * s, 23 * s, 24 * s, sizes.corner_radius);
  cairo_fill(cr);

  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, sizes.stroke_width);
  elliptic_arc(cr, 15.5 * s, 12 * s, 20.5 * s, 17 * s, 180, 360);
  cairo_stroke(cr);
  line(cr, 15.5 * s, 14.5 * s, 15.5 * s, 17 * s);
  cairo_stroke(cr);
  line(cr, 20.5 * s, 14.5 * s, 20.5 * s, 17 * s);
  cairo_stroke(cr);

  set_colour(cr, GREEN_DARK);
  cairo_new_path(cr);
  cairo_arc(cr, 18 * s, 20 * s, sizes.keyhole_radius, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_set_line_width(cr, sizes.slot_width);
  line(cr, 18 * s, 20.4 * s, 18 * s, 22.4 * s);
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
    draw(cr.get(), size);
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

#else  // no drawing facility in this build

std::optional<TrayImage> make_tray_image(int) {
  return std::nullopt;
}

std::optional<std::string> encode_png(const TrayImage&) {
  return std::nullopt;
}

#endif

}  // namespace tallyrun::launcher
