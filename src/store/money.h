#pragma once
// Amounts in US dollars.

namespace tallyrun::storage {

// The double nearest to the exact value of `amount` rounded to the nearest multiple of
// 10^-places, an exact tie going to the even multiple. Non-finite values are returned unchanged.
double round_to_places(double amount, int places);

// Stored costs and spends keep 8 decimal places.
inline double round8(double amount) {
  return round_to_places(amount, 8);
}

}  // namespace tallyrun::storage
