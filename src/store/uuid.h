#pragma once
// Random version-4 UUIDs from the operating system's cryptographic generator.

#include <string>

namespace tallyrun::storage {

// 36 characters, hyphenated, lower case.
std::string random_uuid4();
// The same 32 lower-case hexadecimal digits without hyphens.
std::string random_uuid4_hex();

}  // namespace tallyrun::storage
