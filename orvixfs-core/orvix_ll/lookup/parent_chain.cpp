// Priming a write's parent chain: the ancestors of a path that the inode table lacks, learned
// with one batch stat instead of a lookup per directory, when nothing about the chain is unusual.
// Every step that finds something unusual gives up, and the lookups of the write decide.
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/ignore/ancestor_stat_plan.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

// The chain to prime: the repository's mount endpoint (a tracked directory of the table) and
// the names of the path's ancestors below it.
struct Chain {
  std::string org;
  std::string repo;
  InodeRef endpoint;
  std::vector<std::string> ancestors;
  ignore::AncestorStatPlan plan;
};

std::vector<std::string> rest_pieces(std::string_view rest) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t slash = std::min(rest.find('/', start), rest.size());
    if (slash > start) {
      pieces.emplace_back(rest.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return pieces;
}

}  // namespace

// The steps of prime_parent_chain.
struct LookupOps::ParentChain {
  // The chain of the file at `names`; none when it lies outside a repository, right below the
  // mount's root, or under an endpoint that is not a tracked directory of that repository.
  static std::optional<Chain> find_chain(OrvixLL& ll, std::span<const std::string> names) {
    auto mount = layout::Layout::resolve_mount_path(ll.layout().tree(), names);
    if (!mount) {
      return std::nullopt;
    }
    std::vector<std::string> pieces = rest_pieces(mount->rest);
    if (pieces.size() < 2 || names.size() <= pieces.size() || ll.data() == nullptr) {
      return std::nullopt;
    }
    Chain chain{mount->org, mount->display_name, ll.inode_ops().root(), {}, {}};
    const std::size_t prefix_len = names.size() - pieces.size();
    for (std::size_t i = 0; i < prefix_len; ++i) {
      auto child = ll.lookup_ops().lookup(chain.endpoint, names[i]);
      if (!child) {
        return std::nullopt;
      }
      chain.endpoint = std::move(child->inode);
    }
    auto record = ll.inode_ops().inode_snapshot(chain.endpoint.addr());
    auto endpoint_mount = ll.inode_ops().inode_mount(chain.endpoint.addr());
    if (!record || record->attr.kind != InodeKind::Directory || endpoint_mount == nullptr || endpoint_mount->org != chain.org ||
        endpoint_mount->repo != chain.repo || !backing_tree_oid(record->backing) ||
        std::get_if<backing::Tracked>(&record->backing) == nullptr) {
      return std::nullopt;
    }
    pieces.pop_back();
    chain.ancestors = std::move(pieces);
    const std::vector<std::string_view> views(chain.ancestors.begin(), chain.ancestors.end());
    auto plan = ignore::plan_ancestor_stats(views);
    if (!plan) {
      return std::nullopt;
    }
    chain.plan = std::move(*plan);
    return chain;
  }

  // Whether the table or the ephemeral heap knows a part of the chain already.
  static bool chain_known(OrvixLL& ll, const Chain& chain) {
    if (ll.inode_ops().existing_child(chain.endpoint.addr(), chain.ancestors.front())) {
      return true;
    }
    if (const auto& heap = ll.parts().ephemeral; heap != nullptr) {
      for (const auto& prefix : chain.plan.prefixes) {
        if (heap->resolve(chain.org, chain.repo, prefix) != nullptr) {
          return true;
        }
      }
    }
    return false;
  }

  // The service's answer for the plan's paths, in their order; none without a whole answer.
  static std::expected<std::optional<orvix_data::StatAnswer>, LlError> stat_chain(orvix_data::OrvixData& data,
                                                                                  const Chain& chain) {
    std::expected<std::optional<orvix_data::StatAnswer>, orvix_data::DataError> answer;
    {
      auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, "orvixfs_core::orvix_data", "OrvixData::batch_stat",
                             {"org", chain.org}, {"repo", chain.repo});
      auto entered = span.enter();
      answer = data.batch_stat(chain.org, chain.repo, chain.plan.paths);
    }
    if (!answer) {
      return std::unexpected(LlError(std::move(answer.error())));
    }
    if (!*answer || (*answer)->size() != chain.plan.paths.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < (*answer)->size(); ++i) {
      if ((**answer)[i].first != chain.plan.paths[i]) {
        return std::nullopt;
      }
    }
    return std::move(*answer);
  }

  // Every ancestor is a plain, non-empty, unignored tree of the service whose removal was not
  // acknowledged, and no ignore file lies on the chain.
  static bool chain_is_plain(OrvixLL& ll, orvix_data::OrvixData& data, const Chain& chain,
                             const orvix_data::StatAnswer& results) {
    for (std::size_t i = chain.plan.prefixes.size(); i < results.size(); ++i) {
      if (results[i].second) {
        return false;
      }
    }
    // A directory whose removal the service acknowledged is not brought back from the checkout's
    // older tree.
    const auto gate = ll.gates().gate(chain.org, chain.repo);
    for (std::size_t i = 0; i < chain.plan.prefixes.size(); ++i) {
      if (auto acked = gate->acknowledged(chain.plan.prefixes[i]); acked && !acked->inode) {
        return false;
      }
      const auto& entry = results[i].second;
      if (!entry || entry->name != chain.ancestors[i] || entry->item_class != vcs_proto::TreeItemClass::Tree) {
        return false;
      }
      const auto* oid = std::get_if<vcs_proto::TreeOid>(&entry->oid);
      if (oid == nullptr || *oid == vcs_proto::TreeOid() ||
          data.is_ignored(chain.org, chain.repo, chain.plan.prefixes[i], true)) {
        return false;
      }
    }
    return true;
  }

  // Inserts the ancestors' records below the endpoint; the endpoint and each inserted directory,
  // referenced, or none when a record could not be inserted.
  static std::optional<std::vector<InodeRef>> insert_chain(OrvixLL& ll, orvix_data::OrvixData& data, Chain& chain,
                                                           const orvix_data::StatAnswer& results) {
    const Timestamp time = ll.lookup_ops().repo_time(chain.org, chain.repo);
    const bool read_only = data.is_read_only(chain.org, chain.repo);
    const vcs_proto::RepoId repo_id(ll.gates().number(chain.org, chain.repo));
    std::vector<InodeRef> held;
    held.push_back(std::move(chain.endpoint));
    for (std::size_t i = 0; i < chain.ancestors.size(); ++i) {
      const std::uint64_t parent = held.back().addr();
      auto repo_root = ll.inode_ops().repo_root_of(parent);
      if (!repo_root) {
        return std::nullopt;
      }
      const std::uint64_t ino = ll.inode_ops().child_addr(parent, chain.ancestors[i]);
      InodeAttr attr;
      attr.parent = parent;
      attr.created = time;
      attr.modified = time;
      attr.addr = ino;
      attr.size = results[i].second->size;
      attr.uid = ll.parts().uid;
      attr.gid = ll.parts().gid;
      attr.mode = MODE_DIRECTORY;
      attr.kind = InodeKind::Directory;
      const auto oid = std::get<vcs_proto::TreeOid>(results[i].second->oid);
      auto record =
          InodeRecord::make(chain.ancestors[i], attr, backing::Tracked{TreeObject{oid}}, *repo_root, read_only, repo_id);
      if (!ll.inode_ops().insert_inode(std::move(record))) {
        return std::nullopt;
      }
      held.push_back(ll.acquire_inode(ino));
    }
    return held;
  }
};

std::expected<std::vector<InodeRef>, LlError> LookupOps::prime_parent_chain(std::span<const std::string> names) {
  // Every reference taken is dropped on a give-up.
  auto chain = ParentChain::find_chain(core_, names);
  if (!chain || ParentChain::chain_known(core_, *chain)) {
    return std::vector<InodeRef>();
  }
  orvix_data::OrvixData& source = *parts_.data;
  // No answer is never read as "does not exist": priming gives up and lookups decide.
  auto answer = ParentChain::stat_chain(source, *chain);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (!*answer || ParentChain::chain_known(core_, *chain) || !ParentChain::chain_is_plain(core_, source, *chain, **answer)) {
    return std::vector<InodeRef>();
  }
  auto held = ParentChain::insert_chain(core_, source, *chain, **answer);
  if (!held) {
    return std::vector<InodeRef>();
  }
  // None of these directories holds an ignore file.
  for (const auto& dir : chain->plan.dirs) {
    if (auto probed = source.probe_ignore_files(chain->org, chain->repo, dir, {}); !probed) {
      return std::vector<InodeRef>();  // unprobed: the lookups load its rules
    }
  }
  return std::move(*held);
}

}  // namespace orvixfs_core::orvix_ll
