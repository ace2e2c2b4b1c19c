// The tray image of a build without a drawing facility: there is none.

#include "launcher/tray_image.h"

namespace tallyrun::launcher {

std::optional<TrayImage> make_tray_image(int) {
  return std::nullopt;
}

std::optional<std::string> encode_png(const TrayImage&) {
  return std::nullopt;
}

}  // namespace tallyrun::launcher
