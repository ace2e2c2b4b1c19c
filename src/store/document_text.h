#pragma once
// The text a document is saved as: the writing style, every key sealed, and the text of the log
// entries a transaction kept copied from the version it was loaded as. The log is nearly all of
// the file and a metering transaction only appends to it, so writing it anew at every save would
// spend most of the save's time on text that is already written. Internal to the store.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "store/config_file.h"
#include "store/file_version.h"

namespace tallyrun::storage {

struct DocumentText {
  std::string text;
  std::optional<LogSpans> log_spans;   // none when the document has no "logs" array
  bool replaced_invalid_utf8 = false;  // the text does not read back as the document
  SealMemo seals;                      // the seals of the keys in the text
};

// With `reuse.previous`, the text of the log entries kept is copied from it when the array's size
// agrees with `reuse.log_appends`, and written anew otherwise.
DocumentText document_text(const boost::json::object& document, const SaveReuse& reuse);

}  // namespace tallyrun::storage
