#include "store/money.h"

#include <charconv>
#include <cmath>

namespace tallyrun::storage {

double round_to_places(double amount, int places) {
  if (!std::isfinite(amount))
    return amount;
  // to_chars with a precision rounds the exact binary value correctly, ties to even; reading the
  // decimal back gives the nearest double. Fixed notation of any double fits in 309 integer
  // digits, the point and the decimals.
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, places);
  if (ec != std::errc())
    return amount;
  double rounded = amount;
  std::from_chars(buffer, end, rounded);
  return rounded;
}

}  // namespace tallyrun::storage
