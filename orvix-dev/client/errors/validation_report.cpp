/*
 * Joins the failed checks of a request into one line, either for reading or as a debug list,
 * keeping the order in which entries were added.
 */
#include "orvix-dev/client/errors/validation_report.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

std::string ValidationReport::display() const {
  std::string out;
  for (const auto& e : entries_) {
    // An entry always writes at least ": ", so a non-empty out reliably means that an earlier
    // entry exists.
    if (!out.empty()) out += "; ";
    out += e.field;
    out += ": ";
    out += e.code;
    if (!e.params.empty()) {
      out += " (";
      // A flag is needed here because out already holds the field and code.
      bool first = true;
      for (const auto& p : e.params) {
        if (!first) out += ", ";
        first = false;
        out += p.name;
        out += ": ";
        out += p.value;
      }
      out += ")";
    }
  }
  return out;
}

std::string ValidationReport::debug() const {
  std::string list = "[";
  bool first = true;
  for (const auto& e : entries_) {
    if (!first) list += ", ";
    first = false;
    std::string params = "[";
    bool pfirst = true;
    for (const auto& p : e.params) {
      if (!pfirst) params += ", ";
      pfirst = false;
      // The value is already JSON text, so quoting it would escape it twice.
      params += "(" + debug_text::quoted(p.name) + ", " + p.value + ")";
    }
    params += "]";
    list += debug_text::DebugRecord("Entry")
                .field("field", debug_text::quoted(e.field))
                .field("code", debug_text::quoted(e.code))
                .field("params", params)
                .finish();
  }
  list += "]";
  return debug_text::debug_tuple("ValidationReport", list);
}

}  // namespace orvix_dev::client
