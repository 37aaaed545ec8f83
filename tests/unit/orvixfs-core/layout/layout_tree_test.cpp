/*
 * Follows a layout from JSON to a queryable tree: Layout::from_json reads it, compile() yields
 * mounts and selectors, and build_tree joins these with a resolution per selector. The tree keeps
 * mount records in a vector and nodes in a map keyed by path; a node that is an endpoint stores
 * the index of its record. The tests then query the tree by node, by path components and by key,
 * and check the errors build_tree returns. The helpers compiled, resolve_all and tree_of run these
 * stages in that order.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvixfs-core/layout/layout.h"

namespace orvixfs_core::layout {
namespace {

using Resolutions = std::unordered_map<std::string, RepoResolution>;
using Path = std::vector<std::string>;

// Text that cannot be read is recorded and gives an empty layout. The result of compile() is
// unwrapped without a check, so the text must describe a layout that compiles.
CompiledLayout compiled(const std::string& text) {
  auto doc = Layout::from_json(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  return doc->compile().value();
}

// Resolutions named after the selector: id "id-<name>", org "acme", display name "D<name>".
Resolutions resolve_all(const CompiledLayout& c) {
  Resolutions out;
  for (const auto& s : c.selectors) out[s] = RepoResolution{"id-" + s, "acme", "D" + s};
  return out;
}

LayoutTree tree_of(const std::string& text) {
  CompiledLayout c = compiled(text);
  // Must come before the move on the next line, since it reads the selectors of `c`.
  Resolutions r = resolve_all(c);
  // The organization passed here has to equal the one resolve_all fills in, or the build fails
  // with a mismatch.
  auto tree = Layout::build_tree(std::move(c), "acme", r);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().display());
  return tree ? std::move(*tree) : LayoutTree{};
}

// Compiles to four mounts in this order: 0 is /a, 1 is /a/b, 2 is /c/d and 3 is /c/e. /c is no
// mount, only a step on the way to two of them. The indexes expected below rest on this order.
const char* kNested = R"({"/a": {"kind": "repo", "name": "outer", "mode": "rw",
                                  "subPaths": {"b": ["repo", "inner", "ro"]}},
                          "/c/d": ["repo", "cd", "ro"], "/c/e": ["repo", "ce", "ro"]})";

TEST(LayoutTree, NodesRecordsAndChildren) {
  LayoutTree tree = tree_of(kNested);
  EXPECT_EQ(tree.org, "acme");
  ASSERT_EQ(tree.mounts.size(), 4u);
  const MountRecord& inner = tree.mounts[1];
  EXPECT_EQ(inner.path, "/a/b");
  EXPECT_EQ(inner.components, (Path{"a", "b"}));
  EXPECT_EQ(inner.repo_id, "id-inner");
  EXPECT_EQ(inner.display_name, "Dinner");
  EXPECT_EQ(inner.mount, 1u);
  EXPECT_EQ(inner.mode, MountMode::Ro);
  // Records and nodes must agree both ways: the node found under a record's path has to hold that
  // record's index.
  for (std::uint32_t i = 0; i < tree.mounts.size(); ++i) {
    auto node = tree.nodes.find(tree.mounts[i].path);
    ASSERT_NE(node, tree.nodes.end());
    EXPECT_EQ(node->second.mount, i);
  }

  // The root: a (an endpoint with a child) and c (scaffolding), in byte order.
  auto root = Layout::children_of(tree, &tree.nodes.at(NodeKey()));
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].component, "a");
  EXPECT_EQ(root[0].kind, (LayoutChildKind{LayoutChildKind::MountEndpoint{0}}));
  EXPECT_EQ(root[1].component, "c");
  EXPECT_EQ(root[1].kind, (LayoutChildKind{LayoutChildKind::Scaffolding{}}));
  EXPECT_EQ(root[1].key->text(), "/c");
  // The child's key is borrowed from the tree and shares the node's key text.
  EXPECT_EQ(root[1].key, &tree.nodes.at(NodeKey()).children.at("c"));
  EXPECT_TRUE(root[1].key->same_text(tree.nodes.find(std::string_view("/c"))->first));

  auto c = Layout::children_of(tree, &tree.nodes.find(std::string_view("/c"))->second);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].component, "d");
  EXPECT_EQ(c[1].component, "e");
  // A null node and a node without children both give an empty list, so callers need not tell them
  // apart.
  EXPECT_TRUE(Layout::children_of(tree, nullptr).empty());
  EXPECT_TRUE(Layout::children_of(tree, &tree.nodes.find(std::string_view("/c/d"))->second).empty());
}

TEST(LayoutTree, ChildrenOrderByBytes) {
  LayoutTree tree = tree_of(R"({"/a": ["repo", "a", "ro"], "/ab": ["repo", "ab", "ro"], "/B": ["repo", "B", "ro"]})");
  std::vector<std::string_view> names;
  for (const auto& child : Layout::children_of(tree, &tree.nodes.at(NodeKey()))) names.push_back(child.component);
  EXPECT_EQ(names, (std::vector<std::string_view>{"B", "a", "ab"}));
}

// The walk follows the path from the root and keeps the deepest endpoint met. For a/b/x/y it
// passes mount 0 at /a and mount 1 at /a/b, finds no child x, and returns mount 1 with x/y left
// over.
TEST(LayoutTree, LongestMountPrefix) {
  LayoutTree tree = tree_of(kNested);
  struct Case {
    Path path;
    std::optional<std::uint32_t> mount;
    Path rest;
  };
  const Case cases[] = {
      {{"a", "b", "x", "y"}, 1, {"x", "y"}},  // the deepest endpoint wins
      {{"a", "z"}, 0, {"z"}},
      {{"a"}, 0, {}},
      {{"a", "b"}, 1, {}},
      {{"c", "d", "f"}, 2, {"f"}},
      {{"c"}, std::nullopt, {}},  // scaffolding only
      {{"q"}, std::nullopt, {}},  // no such child
      {{}, std::nullopt, {}},     // the root is no endpoint
      {{"A"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto found = Layout::longest_mount_prefix(tree, c.path);
    // Ends the test on a mismatch, so *c.mount is only read when it holds a value.
    ASSERT_EQ(found.has_value(), c.mount.has_value()) << join_layout_path(c.path);
    if (!found) continue;
    EXPECT_EQ(found->mount, *c.mount);
    EXPECT_EQ(Path(found->rest.begin(), found->rest.end()), c.rest);
  }

  // A node named by a child but missing from the map gives nothing, not the answer so far.
  LayoutTree broken = tree;
  // Only the map entry goes; the node /a still lists b as a child. Answering a/b/x with mount 0
  // would send the path to the wrong repository, while a/z never touches the missing node and
  // still resolves.
  broken.nodes.erase(broken.nodes.find(std::string_view("/a/b")));
  EXPECT_FALSE(Layout::longest_mount_prefix(broken, Path{"a", "b", "x"}));
  EXPECT_EQ(Layout::longest_mount_prefix(broken, Path{"a", "z"})->mount, 0u);
}

TEST(LayoutTree, ResolveMountPath) {
  EXPECT_FALSE(Layout::resolve_mount_path(nullptr, Path{"a"}));
  const LayoutTree tree = tree_of(kNested);
  // The rest of the path is joined with slashes but gets no leading one; when the path ends at the
  // endpoint it is empty, as in the next check.
  EXPECT_EQ(Layout::resolve_mount_path(&tree, Path{"a", "b", "x", "y"}),
            (ResolvedMountPath{"acme", "Dinner", "id-inner", "x/y"}));
  EXPECT_EQ(Layout::resolve_mount_path(&tree, Path{"a"}), (ResolvedMountPath{"acme", "Douter", "id-outer", ""}));
  EXPECT_FALSE(Layout::resolve_mount_path(&tree, Path{"c"}));
  EXPECT_FALSE(Layout::resolve_mount_path(&tree, Path{}));
}

// The parent is looked up in the given tree, not just cut from the text: a path the tree lacks has
// no parent, nor does a valid key when asked of an empty tree.
TEST(LayoutTree, ParentKey) {
  LayoutTree tree = tree_of(kNested);
  const NodeKey ab = tree.nodes.find(std::string_view("/a/b"))->first;
  auto parent = Layout::parent_key(tree, ab);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->text(), "/a");
  EXPECT_TRUE(parent->same_text(tree.nodes.find(std::string_view("/a"))->first));
  auto top = Layout::parent_key(tree, tree.nodes.find(std::string_view("/a"))->first);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_root());
  EXPECT_FALSE(Layout::parent_key(tree, NodeKey()));
  EXPECT_FALSE(Layout::parent_key(tree, NodeKey("/nowhere/x")));
  EXPECT_FALSE(Layout::parent_key(LayoutTree{}, ab));
}

TEST(LayoutTree, BuildFailures) {
  const CompiledLayout two = compiled(R"({"/a": ["repo", "r", "ro"], "/b": ["repo", "s", "ro"]})");
  struct Case {
    const char* what;
    Resolutions resolutions;
    std::string error;
  };
  // Mounts 0 and 1 use the selectors r and s. With no resolutions r is reported, as it comes
  // first. When both share ID "1", the error names the second mount, by its display name S or,
  // lacking one, by its selector s.
  const Case cases[] = {
      {"no resolutions", {}, "no resolution provided for repository 'r'"},
      {"second unresolved", {{"r", {"1", "acme", "R"}}}, "no resolution provided for repository 's'"},
      {"other organisation",
       {{"r", {"1", "other", "R"}}, {"s", {"2", "acme", {}}}},
       "repository 'r' resolved to organization 'other', not mount organization 'acme'"},
      {"one ID twice, display name shown",
       {{"r", {"1", "acme", "R"}}, {"s", {"1", "acme", "S"}}},
       "repository S is mounted more than once"},
      {"one ID twice, selector stands in",
       {{"r", {"1", "acme", "R"}}, {"s", {"1", "acme", {}}}},
       "repository s is mounted more than once"},
  };
  for (const auto& c : cases) {
    // `two` is const and reused, so each case starts from the same compiled layout.
    auto tree = Layout::build_tree(two, "acme", c.resolutions);
    ASSERT_FALSE(tree) << c.what;
    EXPECT_EQ(tree.error().display(), c.error) << c.what;
  }

  // Two mounts at one path: only reachable through a compiled layout built by hand.
  CompiledLayout dup = two;
  dup.mounts[1].components = dup.mounts[0].components;
  // resolve_all gives the two selectors different IDs, so the repeated path, not a repeated
  // repository, is what stops the build.
  auto tree = Layout::build_tree(dup, "acme", resolve_all(dup));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().display(), "duplicate mount endpoint '/a'");

  // Without a display name the selector text is recorded.
  auto plain = Layout::build_tree(two, "acme", {{"r", {"1", "acme", {}}}, {"s", {"2", "acme", {}}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mounts[0].display_name, "r");
}

TEST(LayoutTree, JoinLayoutPath) {
  EXPECT_EQ(join_layout_path(Path{}), "/");
  EXPECT_EQ(join_layout_path(Path{"a", "b"}), "/a/b");
}

}  // namespace
}  // namespace orvixfs_core::layout
