// Layout::from_json and Layout::compile.

#include "orvixfs-core/layout/layout.h"

#include <unordered_map>

namespace orvixfs_core::layout {

namespace {

// Splits at every "/", drops empty pieces, refuses "." and ".." and pieces holding NUL.
std::expected<std::vector<std::string>, LayoutError> split_layout_path(const std::string& path) {
  // Leading, trailing and doubled slashes leave no trace: "/a//b/" gives a and b, so "/a" and
  // "/a/" name the same place. A path made only of slashes, or an empty one, succeeds with an
  // empty list, and both callers turn that into an error of their own.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    // With no further "/" the last piece runs to the end, and start then becomes size + 1, which
    // ends the loop.
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos) {
      return std::unexpected(LayoutError::InvalidPathComponent{path, std::move(piece)});
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// For a name that has to become exactly one component. Unlike split_layout_path it refuses "/"
// instead of splitting there, so a list element named "team/tool" needs an alias without a slash.
bool is_valid_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Walks one document and collects its mounts. names_ and out_.selectors grow together and span the
// whole document, so a repository name may occur once in total, sub-paths included. After a
// failure out_ is left partly filled; use a new Compiler for each run.
class Compiler {
 public:
  std::expected<void, LayoutError> top_level(const std::string& key, const MountEntry& entry) {
    if (key.empty() || key.front() != '/') return std::unexpected(LayoutError::TopLevelPathNotAbsolute{key});
    auto components = split_layout_path(key);
    if (!components) return std::unexpected(std::move(components.error()));
    if (components->empty()) return std::unexpected(LayoutError::RootEndpoint{});
    return compile_mount_entry(*components, entry, key);
  }

  CompiledLayout finish() && { return std::move(out_); }

 private:
  std::expected<void, LayoutError> compile_mount_entry(const std::vector<std::string>& components, const MountEntry& entry,
                                                       const std::string& key) {
    if (const MountSpec* spec = entry.single()) {
      // A single spec mounts at its key's own path, so an alias would have nothing to rename.
      if (spec->alias) return std::unexpected(LayoutError::AliasOutsideArray{key});
      return compile_entry(components, *spec);
    }
    for (const MountSpec& element : *entry.list()) {
      // Each element mounts one level below the key: under "/src", an element named a and an
      // element b with alias c land at src/a and src/c. An alias that is present but empty still
      // wins over the name and is then refused.
      const std::string& child = element.alias ? *element.alias : element.name;
      if (!is_valid_component(child)) {
        return std::unexpected(LayoutError::InvalidExpandedName{child, element.name});
      }
      std::vector<std::string> at = components;
      at.push_back(child);
      if (auto r = compile_entry(at, element); !r) return r;
    }
    return {};
  }

  std::expected<void, LayoutError> compile_entry(const std::vector<std::string>& components, const MountSpec& spec) {
    if (spec.name.empty()) return std::unexpected(LayoutError::EmptyRepositoryName{});
    if (names_.contains(spec.name)) return std::unexpected(LayoutError::DuplicateSelector{spec.name});
    // Taken before the push, so it is the index the name is about to get.
    const std::size_t selector = out_.selectors.size();
    names_.emplace(spec.name, selector);
    out_.selectors.push_back(spec.name);

    const auto invalid = [&](std::string message) {
      return std::unexpected(LayoutError::InvalidRevision{spec.name, std::move(message)});
    };
    // Three cases stay distinct for the validation below: no "at", an "at" that parses to no
    // revision, and an "at" with a revision.
    AtState at = AtNotGiven{};
    if (spec.at) {
      auto rev = parse_revision_spec(spec.at->bookmark, spec.at->change_id);
      if (!rev) return invalid(rev.error().display());
      if (*rev) {
        at = std::move(**rev);
      } else {
        at = AtGivenWithoutRevision{};
      }
    }
    std::optional<BranchSpec> branch;
    if (spec.branched_from) {
      const LayoutBranchSpec& b = *spec.branched_from;
      auto parsed =
          parse_branch_spec(b.bookmark, b.change_id, b.as ? b.as->bookmark : std::nullopt, b.as ? b.as->describe : std::nullopt);
      if (!parsed) return invalid(parsed.error().display());
      branch = std::move(*parsed);
    }
    auto validated = validate_repo_mount_spec(spec.name, spec.mode, std::move(at), std::move(branch));
    if (!validated) return invalid(validated.error().display());

    CompiledMount mount;
    mount.components = components;
    // Reads the validated result, since at and branch were moved from above. A branch takes
    // precedence; with neither, the plan keeps its default value.
    if (validated->branch) {
      mount.plan.value = MountPlan::Branched{std::move(*validated->branch)};
    } else if (validated->at) {
      mount.plan.value = MountPlan::At{std::move(*validated->at)};
    }
    mount.selector = selector;
    mount.mode = spec.mode;
    // Must come before the loop over sub-paths, which appends their mounts; this keeps a parent
    // ahead of its children.
    out_.mounts.push_back(std::move(mount));

    for (const auto& [key, entry] : spec.sub_paths) {
      if (!key.empty() && key.front() == '/') return std::unexpected(LayoutError::SubPathNotRelative{key});
      auto sub = split_layout_path(key);
      if (!sub) return std::unexpected(std::move(sub.error()));
      // Only the empty key arrives here without components, because any other key that does not
      // start with "/" has a non-empty first piece.
      if (sub->empty()) return std::unexpected(LayoutError::SubPathNotRelative{key});
      std::vector<std::string> below = components;
      // Sub-paths extend the full path of this mount: "lib//core" below src/a becomes
      // src/a/lib/core.
      below.insert(below.end(), sub->begin(), sub->end());
      if (auto r = compile_mount_entry(below, entry, key); !r) return r;
    }
    return {};
  }

  CompiledLayout out_;
  std::unordered_map<std::string, std::size_t> names_;
};

}  // namespace

std::string LayoutDocumentError::display() const {
  if (const auto* j = json()) return j->display();
  return layout()->display();
}

std::expected<Layout, LayoutDocumentError> Layout::from_json(std::string_view text) {
  auto entries = read_layout_document(text);
  if (!entries) return std::unexpected(LayoutDocumentError::Json{std::move(entries.error())});
  Layout layout{std::move(*entries)};
  // Compiled only to reject a bad document early; the result is dropped, and a caller that needs
  // the mounts calls compile() again.
  if (auto compiled = layout.compile(); !compiled) {
    return std::unexpected(LayoutDocumentError::Layout{std::move(compiled.error())});
  }
  return layout;
}

std::expected<CompiledLayout, LayoutError> Layout::compile() const {
  Compiler compiler;
  for (const auto& [key, entry] : entries) {
    if (auto r = compiler.top_level(key, entry); !r) return std::unexpected(std::move(r.error()));
  }
  // finish() moves the result out of the compiler, hence the call on an rvalue.
  return std::move(compiler).finish();
}

}  // namespace orvixfs_core::layout
