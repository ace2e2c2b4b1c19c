# Turns the rate table (rates.tsv) into C++: cmake -DRATES=<rates.tsv> -DOUTPUT=<.cpp> -P this.
# The rates are copied digit for digit, so each becomes the same double as a literal in source
# would. Any malformed row stops the build, naming its line.

cmake_minimum_required(VERSION 3.25)

file(STRINGS "${RATES}" lines ENCODING UTF-8)

set(number "^(0|[1-9][0-9]*)(\\.[0-9]+)?([eE]-?[0-9]+)?$")
set(rows "")
set(row_count 0)
set(keys "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "[\"\\\\;]")
    message(FATAL_ERROR "${RATES}:${line_number}: quotes, backslashes and semicolons are not allowed")
  endif()
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields field_count)
  if(NOT field_count EQUAL 5)
    message(FATAL_ERROR "${RATES}:${line_number}: ${field_count} fields, expected 5 separated by tabs")
  endif()
  list(GET fields 0 key)
  list(GET fields 1 input)
  list(GET fields 2 output)
  list(GET fields 3 source)
  list(GET fields 4 read)
  if(NOT key MATCHES "^[A-Za-z0-9_][A-Za-z0-9._:/-]*$")
    message(FATAL_ERROR "${RATES}:${line_number}: bad model key \"${key}\"")
  endif()
  if(key IN_LIST keys)
    message(FATAL_ERROR "${RATES}:${line_number}: duplicate key \"${key}\"")
  endif()
  list(APPEND keys "${key}")
  if(NOT input MATCHES "${number}" OR NOT output MATCHES "${number}")
    message(FATAL_ERROR "${RATES}:${line_number}: rates must be plain decimal numbers")
  endif()
  if(NOT (source STREQUAL "-" OR source MATCHES "^https://[^ ]+$"))
    message(FATAL_ERROR "${RATES}:${line_number}: the source is an https address or \"-\"")
  endif()
  if(NOT (read STREQUAL "-" OR read MATCHES "^20[0-9][0-9]-[01][0-9]-[0-3][0-9]$"))
    message(FATAL_ERROR "${RATES}:${line_number}: the date read is YYYY-MM-DD or \"-\"")
  endif()
  if((source STREQUAL "-") AND NOT (read STREQUAL "-"))
    message(FATAL_ERROR "${RATES}:${line_number}: a date read needs the page it was read from")
  endif()
  if(source STREQUAL "-")
    set(source "")
  endif()
  if(read STREQUAL "-")
    set(read "")
  endif()

  if(key STREQUAL "_DEFAULT")
    set(fallback "{${input}, ${output}}")
  elseif(key STREQUAL "_DEFAULT_EMBEDDING")
    set(fallback_embedding "{${input}, ${output}}")
  elseif(key MATCHES "^_")
    message(FATAL_ERROR "${RATES}:${line_number}: \"${key}\": only the fallback keys begin with _")
  else()
    string(APPEND rows "    {\"${key}\", ${input}, ${output}, \"${source}\", \"${read}\"},\n")
    math(EXPR row_count "${row_count} + 1")
  endif()
endforeach()

if(NOT DEFINED fallback OR NOT DEFINED fallback_embedding)
  message(FATAL_ERROR "${RATES}: both _DEFAULT and _DEFAULT_EMBEDDING rows are required")
endif()
if(row_count EQUAL 0)
  message(FATAL_ERROR "${RATES}: no model rows")
endif()

set(content "// Generated from ${RATES} by generate_rates.cmake; edit that file instead.
#include <array>

#include \"pricing/pricing.h\"

namespace tallyrun::pricing {
namespace {

constexpr std::array<RateRow, ${row_count}> kRows{{
${rows}}};

}  // namespace

constinit const std::span<const RateRow> DEFAULTS{kRows};
constinit const RatePair DEFAULT_RATE${fallback};
constinit const RatePair DEFAULT_EMBEDDING_RATE${fallback_embedding};

}  // namespace tallyrun::pricing
")

# Rewrite only on change, so an untouched table recompiles nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
