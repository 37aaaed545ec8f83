/*
 * Renders a revision selector as plain or debug text and compares two selectors, in each case by
 * testing which alternative is held and treating EmptyRoot as what remains.
 */
#include "orvix-dev/client/errors/revision_selector.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

std::string RevisionSelector::display() const {
  if (const auto* b = get<Bookmark>()) return b->name;
  if (const auto* c = get<Change>()) return c->id.to_reverse_hex();
  return "<empty-root>";
}

std::string RevisionSelector::debug() const {
  if (const auto* b = get<Bookmark>()) {
    return debug_text::debug_tuple("Bookmark", debug_text::quoted(b->name));
  }
  if (const auto* c = get<Change>()) {
    return debug_text::debug_tuple("Change", c->id.debug_form());
  }
  return "EmptyRoot";
}

bool operator==(const RevisionSelector& a, const RevisionSelector& b) {
  // Equal indexes are what make the unchecked dereferences of b.get below valid.
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* x = a.get<RevisionSelector::Bookmark>()) {
    return x->name == b.get<RevisionSelector::Bookmark>()->name;
  }
  if (const auto* x = a.get<RevisionSelector::Change>()) {
    return x->id == b.get<RevisionSelector::Change>()->id;
  }
  // Both are EmptyRoot, which has no data to compare.
  return true;
}

}  // namespace orvix_dev::client
