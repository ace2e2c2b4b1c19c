// The configuration file's reader and writer on arbitrary bytes: no input may crash either, the
// quick check must agree with the full read, and every value the reader makes must come back
// exactly from what the writer writes for it (kinds, doubles to the bit, member order, string
// bytes).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "store/json_style.h"

namespace {

namespace json = boost::json;
using tallyrun::storage::ReadStatus;

bool same(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::int64:
      return a.get_int64() == b.get_int64();
    case json::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case json::kind::double_: {
      const double x = a.get_double();
      const double y = b.get_double();
      if (std::isnan(x))
        return std::isnan(y);
      return std::memcmp(&x, &y, sizeof x) == 0;  // -0.0 is not 0.0
    }
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size())
        return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i]))
          return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      if (x.size() != y.size())
        return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same(i->value(), j->value()))
          return false;
      }
      return true;
    }
  }
  return false;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::cerr << "json_style_fuzzer: " << what << " for " << text.size() << " bytes of input\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tallyrun::storage::ReadResult read = tallyrun::storage::read_style(text);
  if (tallyrun::storage::check_style(text).status != read.status)
    fail("check_style and read_style disagree", text);
  if (read.status != ReadStatus::ok)
    return 0;
  const std::string written = tallyrun::storage::write_style(read.value);
  const tallyrun::storage::ReadResult again = tallyrun::storage::read_style(written);
  if (again.status != ReadStatus::ok)
    fail("the writer's text does not read back", text);
  if (!same(read.value, again.value))
    fail("the value read back differs", text);
  if (tallyrun::storage::write_style(again.value) != written)
    fail("the writer is not stable", text);
  return 0;
}
