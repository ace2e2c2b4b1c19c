#pragma once
// Amounts in US dollars.

namespace tallyrun::storage {

// The double nearest to the exact value of `amount` rounded to the nearest multiple of 1e-8,
// an exact tie going to the even multiple. Non-finite values are returned unchanged.
double round8(double amount);

}  // namespace tallyrun::storage
