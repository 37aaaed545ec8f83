/*
 * Holds either a commit ID or a change ID in a two-way variant, with two separate levels of
 * absence: no view chosen, and a view chosen whose ID is missing. The factories fill both levels,
 * and equality compares both.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"

namespace vcs_proto {

struct CommitView {
  std::optional<CommitOid> commit_oid;
  // Two views that both lack an ID compare equal.
  friend bool operator==(const CommitView&, const CommitView&) = default;
};

struct ChangeView {
  std::optional<ChangeId> change_id;
  friend bool operator==(const ChangeView&, const ChangeView&) = default;
};

// The revision a read request is made against.
struct ViewSpec {
  using View = std::variant<CommitView, ChangeView>;
  std::optional<View> view;

  [[nodiscard]] static ViewSpec for_change(const ChangeId& id) { return {ChangeView{id}}; }
  [[nodiscard]] static ViewSpec for_commit(const CommitOid& oid) { return {CommitView{oid}}; }
  // ViewSpec { view: Some(Change(ChangeView { change_id: Some(ChangeId([...])) })) }, and its
  // multi-line form.
  [[nodiscard]] std::string debug_form() const;
  [[nodiscard]] std::string debug_form_alternate() const;

  friend bool operator==(const ViewSpec&, const ViewSpec&) = default;
};

}  // namespace vcs_proto
