// The tray image drawn with GDI+, the drawing facility every Windows has: antialiased shapes on a
// 32-bit ARGB bitmap (straight alpha, like the image), read back through LockBits. PNG encoding
// goes through GDI+'s own PNG encoder.

#include <windows.h>
// objidl.h (IStream) and gdiplus.h need windows.h first.
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "launcher/tray_image.h"
#include "launcher/tray_image_geometry.h"

namespace tallyrun::launcher {
namespace {

namespace gp = Gdiplus;

// GDI+ is started for the one drawing or encoding and shut down after it; every GDI+ object must
// be gone by then, so they all live in scopes inside the session's.
class GdiplusSession {
 public:
  GdiplusSession() {
    const gp::GdiplusStartupInput input;
    started_ = gp::GdiplusStartup(&token_, &input, nullptr) == gp::Ok;
  }
  ~GdiplusSession() {
    if (started_)
      gp::GdiplusShutdown(token_);
  }
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;

  bool started() const { return started_; }

 private:
  ULONG_PTR token_ = 0;
  bool started_ = false;
};

gp::Color colour(Rgba rgba) {
  return gp::Color(rgba.a, rgba.r, rgba.g, rgba.b);
}

gp::REAL real(double value) {
  return static_cast<gp::REAL>(value);
}

gp::PointF point(const TrayPoint& at) {
  return gp::PointF(real(at.x), real(at.y));
}

gp::RectF rectangle(const TrayBox& box) {
  return gp::RectF(real(box.from.x), real(box.from.y), real(box.to.x - box.from.x),
                   real(box.to.y - box.from.y));
}

// The first failure of a run of GDI+ calls; they go on regardless, since each one is harmless
// after another has failed.
class Outcome {
 public:
  void operator+=(gp::Status status) {
    if (status_ == gp::Ok)
      status_ = status;
  }
  bool ok() const { return status_ == gp::Ok; }

 private:
  gp::Status status_ = gp::Ok;
};

void rounded_rectangle(gp::GraphicsPath& path, const TrayBox& box, double radius) {
  const double x0 = box.from.x, y0 = box.from.y, x1 = box.to.x, y1 = box.to.y;
  radius = std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2});
  const gp::REAL d = real(2 * radius);
  path.AddArc(real(x1) - d, real(y0), d, d, 270, 90);
  path.AddArc(real(x1) - d, real(y1) - d, d, d, 0, 90);
  path.AddArc(real(x0), real(y1) - d, d, d, 90, 90);
  path.AddArc(real(x0), real(y0), d, d, 180, 90);
  path.CloseFigure();
}

bool draw(gp::Bitmap& bitmap, const TrayGeometry& geometry) {
  gp::Graphics graphics(&bitmap);
  Outcome outcome;
  outcome += graphics.GetLastStatus();
  outcome += graphics.SetSmoothingMode(gp::SmoothingModeAntiAlias);
  // Pixel (x, y) covers (x, y) to (x + 1, y + 1), as the geometry has it.
  outcome += graphics.SetPixelOffsetMode(gp::PixelOffsetModeHalf);
  outcome += graphics.Clear(gp::Color(0, 0, 0, 0));

  gp::SolidBrush green(colour(GREEN));
  std::array<gp::PointF, std::tuple_size_v<decltype(geometry.shield)>> shield;
  std::transform(geometry.shield.begin(), geometry.shield.end(), shield.begin(), point);
  outcome += graphics.FillPolygon(&green, shield.data(), static_cast<INT>(shield.size()));

  gp::SolidBrush white(colour(WHITE));
  gp::GraphicsPath body;
  rounded_rectangle(body, geometry.body, geometry.body_corner_radius);
  outcome += body.GetLastStatus();
  outcome += graphics.FillPath(&white, &body);

  // Flat ends are the pen's default.
  gp::Pen shackle(colour(WHITE), real(geometry.shackle_width));
  outcome += graphics.DrawArc(&shackle, rectangle(geometry.shackle), 180, 180);
  outcome += graphics.DrawLine(&shackle, point(geometry.left_leg.from), point(geometry.left_leg.to));
  outcome +=
      graphics.DrawLine(&shackle, point(geometry.right_leg.from), point(geometry.right_leg.to));

  gp::SolidBrush dark(colour(GREEN_DARK));
  const double r = geometry.keyhole_radius;
  outcome += graphics.FillEllipse(&dark, real(geometry.keyhole_centre.x - r),
                                  real(geometry.keyhole_centre.y - r), real(2 * r), real(2 * r));
  gp::Pen slot(colour(GREEN_DARK), real(geometry.slot_width));
  outcome += graphics.DrawLine(&slot, point(geometry.slot.from), point(geometry.slot.to));

  graphics.Flush(gp::FlushIntentionSync);
  return outcome.ok();
}

// A 32bpp ARGB bitmap holds one little-endian 0xAARRGGBB word per pixel: the bytes B, G, R, A.
// The bitmap channel of each image channel, R, G, B, A:
constexpr int BITMAP_CHANNEL[4] = {2, 1, 0, 3};

// Calls `each(bitmap pixel, offset of the image pixel)` for every pixel of the locked bitmap.
template <class Each>
bool for_each_pixel(gp::Bitmap& bitmap, int size, gp::ImageLockMode mode, Each each) {
  const gp::Rect whole(0, 0, size, size);
  gp::BitmapData data;
  if (bitmap.LockBits(&whole, mode, PixelFormat32bppARGB, &data) != gp::Ok)
    return false;
  for (int y = 0; y < size; ++y) {
    auto* row =
        static_cast<unsigned char*>(data.Scan0) + static_cast<std::ptrdiff_t>(y) * data.Stride;
    for (int x = 0; x < size; ++x)
      each(row + x * 4, (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                         static_cast<std::size_t>(x)) *
                            4);
  }
  return bitmap.UnlockBits(&data) == gp::Ok;
}

std::optional<CLSID> png_encoder() {
  UINT count = 0, bytes = 0;
  if (gp::GetImageEncodersSize(&count, &bytes) != gp::Ok || bytes == 0)
    return std::nullopt;
  std::vector<unsigned char> buffer(bytes);
  auto* codecs = reinterpret_cast<gp::ImageCodecInfo*>(buffer.data());
  if (gp::GetImageEncoders(count, bytes, codecs) != gp::Ok)
    return std::nullopt;
  for (UINT i = 0; i < count; ++i) {
    if (codecs[i].MimeType != nullptr && std::wstring_view(codecs[i].MimeType) == L"image/png")
      return codecs[i].Clsid;
  }
  return std::nullopt;
}

struct StreamRelease {
  void operator()(IStream* stream) const { stream->Release(); }
};

// The whole of a memory stream's content.
std::optional<std::string> stream_bytes(IStream& stream) {
  STATSTG status{};
  if (FAILED(stream.Stat(&status, STATFLAG_NONAME)) || status.cbSize.QuadPart > (1u << 30))
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(status.cbSize.QuadPart), '\0');
  LARGE_INTEGER start{};
  ULONG read = 0;
  if (FAILED(stream.Seek(start, STREAM_SEEK_SET, nullptr)) ||
      FAILED(stream.Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) ||
      read != bytes.size())
    return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<TrayImage> make_tray_image(int size) {
  if (size <= 0)
    return std::nullopt;
  TrayImage image;
  image.size = size;
  image.rgba.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  const GdiplusSession session;
  if (!session.started())
    return std::nullopt;
  gp::Bitmap bitmap(size, size, PixelFormat32bppARGB);
  if (bitmap.GetLastStatus() != gp::Ok || !draw(bitmap, tray_geometry(size)) ||
      !for_each_pixel(bitmap, size, gp::ImageLockModeRead,
                      [&image](const unsigned char* bgra, std::size_t at) {
                        for (int channel = 0; channel < 4; ++channel)
                          image.rgba[at + channel] = bgra[BITMAP_CHANNEL[channel]];
                      }))
    return std::nullopt;
  return image;
}

std::optional<std::string> encode_png(const TrayImage& image) {
  const std::size_t expected =
      static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size) * 4;
  if (image.size <= 0 || image.rgba.size() != expected)
    return std::nullopt;
  const GdiplusSession session;
  if (!session.started())
    return std::nullopt;
  const std::optional<CLSID> encoder = png_encoder();
  if (!encoder)
    return std::nullopt;
  gp::Bitmap bitmap(image.size, image.size, PixelFormat32bppARGB);
  if (bitmap.GetLastStatus() != gp::Ok ||
      !for_each_pixel(bitmap, image.size, gp::ImageLockModeWrite,
                      [&image](unsigned char* bgra, std::size_t at) {
                        for (int channel = 0; channel < 4; ++channel)
                          bgra[BITMAP_CHANNEL[channel]] = image.rgba[at + channel];
                      }))
    return std::nullopt;
  IStream* raw = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &raw)))
    return std::nullopt;
  const std::unique_ptr<IStream, StreamRelease> stream(raw);
  if (bitmap.Save(stream.get(), &*encoder, nullptr) != gp::Ok)
    return std::nullopt;
  return stream_bytes(*stream);
}

}  // namespace tallyrun::launcher
