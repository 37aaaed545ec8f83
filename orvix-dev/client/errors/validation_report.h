#pragma once
// ValidationReport: the failed checks of a request's parameters, per parameter.
// Each entry names the parameter (under its member path, "path.org"), the rule code
// ("length") and the rule's parameters ("min": 1, "value": the given text).

#include <string>
#include <utility>
#include <vector>

namespace orvix_dev::client {

class ValidationReport {
 public:
  struct Param {
    std::string name;
    std::string value;  // JSON text of the rule parameter's value
  };
  struct Entry {
    std::string field;  // "path.org"
    std::string code;   // "length"
    std::vector<Param> params;
  };

  void add(Entry entry) { entries_.push_back(std::move(entry)); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

  // "path.org: length (min: 1, value: \"\"); path.repo: ..."
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvix_dev::client
