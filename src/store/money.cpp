#include "store/money.h"

#include <charconv>
#include <cmath>

namespace tallyrun::storage {

double round8(double amount) {
  if (!std::isfinite(amount)) return amount;
  // to_chars with a precision rounds the exact binary value correctly, ties to even; reading the
  // decimal back gives the nearest double. 330 characters hold any fixed-form double.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, amount,
                                 std::chars_format::fixed, 8);
  if (ec != std::errc()) return amount;
  double rounded = amount;
  std::from_chars(buffer, end, rounded);
  return rounded;
}

}  // namespace tallyrun::storage
