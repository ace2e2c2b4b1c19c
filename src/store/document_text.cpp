#include "store/document_text.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "store/json_style.h"
#include "store/key_sealing.h"

namespace tallyrun::storage {
namespace {

// Plain text is sealed, with the seal it already has when there is one; sealed text is left
// alone, so nothing is ever sealed twice.
void seal_value(boost::json::value& key, const SealMemo& known, SealMemo& used) {
  if (!key.is_string() || is_sealed(key.get_string()))
    return;
  std::string plain(key.get_string());
  const auto found = known.find(plain);
  std::string sealed = found != known.end() ? found->second : seal_key(plain);
  key = sealed;
  used.emplace(std::move(plain), std::move(sealed));
}

// The members that hold secrets, as they go to disk.
boost::json::value sealed_section(std::string_view name, const boost::json::value& section,
                                  const SealMemo& known, SealMemo& used) {
  if (name == "agents" && section.is_array()) {
    boost::json::array result = section.get_array();
    for (auto& agent : result) {
      if (auto* record = agent.if_object(); record && record->contains("api_key"))
        seal_value(record->at("api_key"), known, used);
    }
    return result;
  }
  if (name == "local_api_key") {
    boost::json::value result = section;
    seal_value(result, known, used);
    return result;
  }
  return section;
}

// The spans of `previous`'s log entries that `logs` still holds, first to last, when the appends
// account for its size; none otherwise.
const LogSpan* kept_entries(const boost::json::array& logs, const FileVersion* previous,
                            const std::optional<LogAppends>& appends, std::size_t& kept) {
  if (previous == nullptr || !previous->log_spans || !appends)
    return nullptr;
  const LogSpans& spans = *previous->log_spans;
  if (appends->dropped > spans.size() ||
      spans.size() - appends->dropped + appends->appended != logs.size())
    return nullptr;
  kept = spans.size() - appends->dropped;
  return spans.data() + appends->dropped;
}

void append_logs(DocumentText& out, const boost::json::array& logs, const FileVersion* previous,
                 const std::optional<LogAppends>& appends) {
  std::string& text = out.text;
  LogSpans spans;
  spans.reserve(logs.size());
  text += '[';
  std::size_t next = 0;
  std::size_t kept = 0;
  if (const LogSpan* first = kept_entries(logs, previous, appends, kept); first && kept > 0) {
    // Kept entries lie next to each other in the previous text, commas included.
    const LogSpan& last = first[kept - 1];
    const std::size_t shift = text.size();
    text.append(previous->text, first->begin, last.end - first->begin);
    for (std::size_t i = 0; i < kept; ++i) {
      spans.push_back({first[i].begin - first->begin + shift, first[i].end - first->begin + shift});
    }
    next = kept;
  }
  for (; next < logs.size(); ++next) {
    if (next > 0)
      text += ',';
    const std::size_t begin = text.size();
    append_style(text, logs[next], &out.replaced_invalid_utf8);
    spans.push_back({begin, text.size()});
  }
  text += ']';
  out.log_spans = std::move(spans);
}

}  // namespace

DocumentText document_text(const boost::json::object& document, const SaveReuse& reuse) {
  const FileVersion* previous = reuse.previous;
  const SealMemo none;
  const SealMemo& known_seals = reuse.seals ? *reuse.seals : none;
  DocumentText out;
  if (reuse.spare_text) {
    out.text = std::move(*reuse.spare_text);
    out.text.clear();
  }
  const std::size_t size_hint = previous ? previous->text.size() : 0;
  out.text.reserve(size_hint + size_hint / 8 + 4096);
  out.text += '{';
  bool first = true;
  for (const auto& member : document) {
    if (!first)
      out.text += ',';
    first = false;
    append_style(out.text, boost::json::string(member.key()), &out.replaced_invalid_utf8);
    out.text += ':';
    const std::string_view name = member.key();
    if (name == "agents" || name == "local_api_key") {
      append_style(out.text, sealed_section(name, member.value(), known_seals, out.seals),
                   &out.replaced_invalid_utf8);
    } else if (name == "logs" && member.value().is_array()) {
      append_logs(out, member.value().get_array(), previous, reuse.log_appends);
    } else {
      append_style(out.text, member.value(), &out.replaced_invalid_utf8);
    }
  }
  out.text += '}';
  return out;
}

}  // namespace tallyrun::storage
