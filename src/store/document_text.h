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

namespace tallyrun::storage {

struct DocumentText {
  std::string text;
  std::optional<LogSpans> log_spans;   // none when the document has no "logs" array
  bool replaced_invalid_utf8 = false;  // the text does not read back as the document
  SealMemo seals;                      // the seals of the keys in the text
};

// `previous`, when given, is the version the document was loaded as, and `log_appends` what was
// done to its "logs" array since: the text of the entries kept is copied from `previous` when the
// array's size agrees with it, and written anew otherwise. `known_seals` supplies seals to reuse.
DocumentText document_text(const boost::json::object& document, const FileVersion* previous,
                           const std::optional<LogAppends>& log_appends,
                           const SealMemo& known_seals);

}  // namespace tallyrun::storage
