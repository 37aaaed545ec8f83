#pragma once
// RevisionSelector: the revision a client call is asked for.
//   Bookmark{name}  text: the name, unchanged
//   Change{id}      text: the change ID's reverse-hex form
//   EmptyRoot       text: "<empty-root>" (the local bootstrap revision)

#include <string>
#include <variant>

#include "vcs-proto/ids/change_id.h"

namespace orvix_dev::client {

class RevisionSelector {
 public:
  struct Bookmark {
    std::string name;
  };
  struct Change {
    vcs_proto::ChangeId id;
  };
  struct EmptyRoot {};
  using Variant = std::variant<Bookmark, Change, EmptyRoot>;

  RevisionSelector(Bookmark v) : value_(std::move(v)) {}
  RevisionSelector(Change v) : value_(v) {}
  RevisionSelector(EmptyRoot v) : value_(v) {}
  [[nodiscard]] static RevisionSelector bookmark(std::string name) { return Bookmark{std::move(name)}; }
  [[nodiscard]] static RevisionSelector change(vcs_proto::ChangeId id) { return Change{id}; }
  [[nodiscard]] static RevisionSelector empty_root() { return EmptyRoot{}; }

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string display() const;
  // Bookmark("main") / Change(ChangeId([…])) / EmptyRoot
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

  friend bool operator==(const RevisionSelector& a, const RevisionSelector& b);

 private:
  Variant value_;
};

}  // namespace orvix_dev::client
