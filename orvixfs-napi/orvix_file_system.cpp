/*
 * Implements the JavaScript file-system class on top of the core file system. An asynchronous
 * method converts its arguments while it has the environment, then packs them into a `Body` that
 * needs no environment and shares ownership of the core object. Creation works in two stages: a
 * body validates the configuration and builds the core, and its outcome, run with an environment,
 * wraps the native object in a JavaScript instance. From then on the finalizer owns that object.
 * Synchronous methods check their receiver and answer directly. The property tables at the end tie
 * JavaScript names to these callbacks.
 */
#include "orvixfs-napi/orvix_file_system.h"

#include <tuple>
#include <optional>
#include <unordered_map>

#include "orvixfs-napi/frame/background_runtime.h"
#include "orvixfs-napi/frame/class_registry.h"
#include "orvixfs-napi/values/config.h"
#include "orvixfs-napi/values/convert.h"
#include "orvixfs-napi/values/create_checks.h"
#include "orvixfs-napi/values/encoding.h"
#include "orvixfs-napi/frame/frame.h"
#include "orvixfs-napi/methods/mutation_bodies.h"
#include "orvixfs-napi/values/path_text.h"
#include "orvixfs-napi/methods/read_bodies.h"
#include "orvixfs-napi/methods/write_bodies.h"
#include "orvixfs-napi/log_forwarding.h"
#include "orvixfs-napi/frame/telemetry.h"
#include "orvixfs-napi/methods/vcs_bodies.h"
#include "orvixfs-napi/watcher.h"
#include "orvixfs-core/layout/revision_spec.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/runtime_options.h"
#include "platform/tasks/task_pool.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_fs::FsError;

// Counting starts at 1, so 0 is not handed out unless the 64-bit counter wraps.
std::atomic<uint64_t> g_next_instance_id{1};

// A method of OrvixFileSystem: the frame, then `make(env, argv, self)` gives the body, which
// runs inside the `orvix_fs` span when a log callback is registered.
template <size_t N, class Make>
napi_value fs_method(napi_env env, napi_callback_info info, Make&& make) {
  return async_method<OrvixFileSystem, N>(
      env, info, kFileSystemClass, [&](napi_env e, const napi_value* argv, OrvixFileSystem& self) {
        // The arguments are converted here, before the span wrapper exists, so a conversion that
        // throws leaves no body to run. `self` is used during this call; what the body needs later
        // has to be captured by it.
        Body body = make(e, argv, self);
        return telemetry::in_orvix_fs_span(std::move(body), self.instance_id, self.log_callback_registered);
      });
}

// --- File-system methods -----------------------------------------------------------------

napi_value read_text(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    auto encoding = to_optional_string(e, argv[1]);
    // The closure copies the shared pointer instead of keeping `self`. If the JavaScript object is
    // collected and finalized while the body is pending, the core file system still lives until
    // the body is destroyed.
    return [fs = self.fs, path = std::move(path), encoding = std::move(encoding)]() -> Outcome {
      return read_text_body(*fs, path, encoding);
    };
  });
}

// A reading method of one path argument: `Run` is its body.
template <Outcome (*Run)(OrvixFs&, const std::string&)>
napi_value read_method(napi_env env, napi_callback_info info) {
  // `Run` is a template argument, so every instantiation is a separate plain function that fits
  // `napi_callback` and needs no data pointer to find its body.
  return fs_method<1>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    return [fs = self.fs, path = std::move(path)]() -> Outcome { return Run(*fs, path); };
  });
}
// `read_method` accepts bodies with two parameters, so these two adapters fix the third argument
// of `stat_body`: true for `stat`, false for `lstat`.
Outcome stat_follow_body(OrvixFs& fs, const std::string& path) { return stat_body(fs, path, true); }
Outcome lstat_nofollow_body(OrvixFs& fs, const std::string& path) { return stat_body(fs, path, false); }

// writeText / appendText: the text is converted before anything is written.
template <bool Append>
napi_value write_text_like(napi_env env, napi_callback_info info) {
  return fs_method<3>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    auto text = to_string(e, argv[1]);
    auto encoding = to_optional_string(e, argv[2]);
    return [fs = self.fs, path = std::move(path), text = std::move(text), encoding = std::move(encoding)]() -> Outcome {
      // `Append` is fixed at compile time: `appendText` is the true instantiation and `writeText`
      // the false one, so both share the same argument handling.
      return write_text_body(*fs, path, text, encoding, Append);
    };
  });
}

// writeBytes / appendBytes: the Buffer is copied on the JavaScript thread.
template <bool Append>
napi_value write_bytes_like(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    // With its own copy, the body is unaffected when the script changes or reuses the Buffer after
    // the call has returned.
    auto data = to_buffer_copy(e, argv[1]);
    return [fs = self.fs, path = std::move(path), data = std::move(data)]() -> Outcome {
      return write_bytes_body(*fs, path, data, Append);
    };
  });
}

// getMetadata / clearMetadata.
template <Outcome (*Run)(OrvixFs&, const std::string&)>
napi_value metadata_path_method(napi_env env, napi_callback_info info) {
  return fs_method<1>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    return [fs = self.fs, path = std::move(path)]() -> Outcome { return Run(*fs, path); };
  });
}
// mv, symlink, link: two path (or target) arguments.
template <Outcome (*Run)(OrvixFs&, const std::string&, const std::string&)>
napi_value two_path_method(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto first = to_string(e, argv[0]);
    auto second = to_string(e, argv[1]);
    // The arguments reach `Run` in call order, so a body used here must declare its parameters in
    // the order of the JavaScript signature.
    return [fs = self.fs, first = std::move(first), second = std::move(second)]() -> Outcome { return Run(*fs, first, second); };
  });
}
napi_value mkdir(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    auto recursive = to_optional_bool(e, argv[1]);
    return [fs = self.fs, path = std::move(path), recursive]() -> Outcome {
      return mkdir_body(*fs, path, recursive.value_or(false));
    };
  });
}

napi_value rm(napi_env env, napi_callback_info info) {
  return fs_method<3>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    auto recursive = to_optional_bool(e, argv[1]);
    auto force = to_optional_bool(e, argv[2]);
    return [fs = self.fs, path = std::move(path), recursive, force]() -> Outcome {
      // Both flags default to false when left out, so a plain `rm(path)` asks for neither
      // recursion nor force.
      return rm_body(*fs, path, recursive.value_or(false), force.value_or(false));
    };
  });
}

napi_value cp(napi_env env, napi_callback_info info) {
  return fs_method<3>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto source = to_string(e, argv[0]);
    auto destination = to_string(e, argv[1]);
    auto recursive = to_optional_bool(e, argv[2]);
    return [fs = self.fs, source = std::move(source), destination = std::move(destination), recursive]() -> Outcome {
      return cp_body(*fs, source, destination, recursive.value_or(false));
    };
  });
}

napi_value chmod(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    // A number, taken whole: a negative or fractional mode is refused, never wrapped.
    (void)to_uint32(e, argv[1]);
    // The integer read above is discarded and the body receives the double. A mode of -1 thus
    // arrives as -1.0 and not as 4294967295, and 420.5 keeps its fraction, which lets `chmod_body`
    // tell such values apart from valid modes.
    auto mode = to_double(e, argv[1]);
    return [fs = self.fs, path = std::move(path), mode]() -> Outcome { return chmod_body(*fs, path, mode); };
  });
}

napi_value utimes(napi_env env, napi_callback_info info) {
  return fs_method<3>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    auto atime = to_double(e, argv[1]);
    auto mtime = to_double(e, argv[2]);
    return [fs = self.fs, path = std::move(path), atime, mtime]() -> Outcome { return utimes_body(*fs, path, atime, mtime); };
  });
}

// --- Metadata and version-control methods ---------------------------------------------------

// The setMetadata map: enumerable string keys (inherited included); `undefined` values left
// out, `null` a key without value, strings kept, anything else StringExpected.
std::unordered_map<std::string, std::optional<std::string>> metadata_map(napi_env env, napi_value value) {
  napi_value names = nullptr;
  // Determined before the names are requested, so the error branch already knows which kind of
  // value failed while an exception may be pending.
  const bool nullish = is_nullish(env, value);
  napi_status status = napi_get_property_names(env, value, &names);
  // The status is examined by hand instead of through `check`, because a pending TypeError may
  // have to be cleared before the clearer error is thrown.
  if (status != napi_ok) {
    // Listing the names of undefined or null leaves a TypeError pending; this message says more.
    // What JavaScript itself threw (a Proxy trap, a revoked Proxy) stays pending for the caller.
    if (nullish) {
      napi_value ignored = nullptr;
      bool pending = false;
      // Fetching the exception is what clears it; the value itself is dropped. The `pending` test
      // skips the fetch when nothing was thrown.
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    }
    throw FrameError(status, "Failed to get property names of given object");
  }
  uint32_t count = 0;
  check(napi_get_array_length(env, names, &count), "Failed to get property names of given object");
  std::unordered_map<std::string, std::optional<std::string>> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    check(napi_get_element(env, names, i, &key), "Failed to get element with index `" + std::to_string(i) + "`");
    std::string name = to_string(env, key);
    napi_value item = nullptr;
    // Looks the property up with the original key, not the converted text, so a name that does not
    // survive conversion to UTF-8 still finds its value. The lookup can run a getter or a Proxy
    // trap, which is one more reason to finish the map before the body starts.
    check(napi_get_property(env, value, key, &item), "Failed to get property with field `" + name + "`");
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, item, &type), "");
    // For example, `{a: "x", b: null, c: undefined}` gives `a` with the value "x", `b` with an
    // empty optional, and no entry for `c`.
    if (type == napi_undefined) continue;
    // If two keys convert to the same text, the later one replaces the earlier.
    out.insert_or_assign(std::move(name), to_optional_string(env, item));
  }
  return out;
}

napi_value set_metadata(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto path = to_string(e, argv[0]);
    // The whole map is converted before a body exists, so a bad value in the last entry means that
    // none of the entries is written.
    auto map = metadata_map(e, argv[1]);
    return
        [fs = self.fs, path = std::move(path), map = std::move(map)]() -> Outcome { return set_metadata_body(*fs, path, map); };
  });
}

// The version-control methods name a repository of the file system's organisation.
napi_value checkpoint(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto message = to_optional_string(e, argv[1]);
    // `org` is copied for the same reason that `fs` is shared: the finalizer may delete the native
    // object before the body has run.
    return [fs = self.fs, org = self.org, repo = std::move(repo), message = std::move(message)]() -> Outcome {
      return checkpoint_body(*fs, org, repo, message);
    };
  });
}

napi_value new_change(napi_env env, napi_callback_info info) {
  return fs_method<4>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto bookmark = to_optional_string(e, argv[1]);
    auto change_id = to_optional_string(e, argv[2]);
    auto message = to_optional_string(e, argv[3]);
    // The lambda is `mutable` because it moves `bookmark` and `change_id` out of its captures. It
    // is good for one run; a second would pass on moved-from strings.
    return [fs = self.fs, org = self.org, repo = std::move(repo), bookmark = std::move(bookmark),
            change_id = std::move(change_id), message = std::move(message)]() mutable -> Outcome {
      return new_change_body(*fs, org, repo, std::move(bookmark), std::move(change_id), message);
    };
  });
}

napi_value edit_change(napi_env env, napi_callback_info info) {
  return fs_method<3>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto bookmark = to_optional_string(e, argv[1]);
    auto change_id = to_optional_string(e, argv[2]);
    return [fs = self.fs, org = self.org, repo = std::move(repo), bookmark = std::move(bookmark),
            change_id = std::move(change_id)]() mutable -> Outcome {
      return edit_change_body(*fs, org, repo, std::move(bookmark), std::move(change_id));
    };
  });
}

napi_value current_change(napi_env env, napi_callback_info info) {
  return fs_method<1>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    return [fs = self.fs, org = self.org, repo = std::move(repo)]() -> Outcome { return current_change_body(*fs, org, repo); };
  });
}

napi_value list_changes(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto limit = to_optional_double(e, argv[1]);
    // The limit stays an optional double, so a missing limit remains distinct from 0. Nothing here
    // rounds or bounds it; that is left to `list_changes_body`.
    return [fs = self.fs, org = self.org, repo = std::move(repo), limit]() -> Outcome {
      return list_changes_body(*fs, org, repo, limit);
    };
  });
}

napi_value create_bookmark(napi_env env, napi_callback_info info) {
  return fs_method<2>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto bookmark = to_string(e, argv[1]);
    return [fs = self.fs, org = self.org, repo = std::move(repo), bookmark = std::move(bookmark)]() -> Outcome {
      return create_bookmark_body(*fs, org, repo, bookmark);
    };
  });
}

napi_value move_bookmark(napi_env env, napi_callback_info info) {
  return fs_method<4>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    auto bookmark = to_string(e, argv[1]);
    auto change_id = to_string(e, argv[2]);
    auto allow_backwards = to_optional_bool(e, argv[3]);
    // A missing `allow_backwards` becomes false at capture, so the body holds a plain bool and a
    // backward move has to be requested explicitly.
    return [fs = self.fs, org = self.org, repo = std::move(repo), bookmark = std::move(bookmark),
            change_id = std::move(change_id), allow_backwards = allow_backwards.value_or(false)]() -> Outcome {
      return move_bookmark_body(*fs, org, repo, bookmark, change_id, allow_backwards);
    };
  });
}

napi_value list_bookmarks(napi_env env, napi_callback_info info) {
  return fs_method<1>(env, info, [](napi_env e, const napi_value* argv, OrvixFileSystem& self) -> Body {
    auto repo = to_string(e, argv[0]);
    return [fs = self.fs, org = self.org, repo = std::move(repo)]() -> Outcome { return list_bookmarks_body(*fs, org, repo); };
  });
}

// --- Synchronous methods ---------------------------------------------------------------------

napi_value resolve_path(napi_env env, napi_callback_info info) {
  // Runs entirely on the calling thread. The receiver is unwrapped just to reject a foreign
  // `this`; the result depends on the two strings alone, so no file-system state is read.
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 2> argv{};
    const CallInfo call = get_call<2>(env, info, argv);
    (void)unwrap_native(env, call.receiver, kFileSystemClass);
    const std::string base = to_string(env, argv[0]);
    const std::string path = to_string(env, argv[1]);
    auto resolved = resolve_path_text(base, path);
    if (!resolved) throw ClassedThrow(to_js_error(resolved.error()));
    napi_value out = nullptr;
    // The length is passed explicitly, so the text is not cut short at an embedded NUL.
    check(napi_create_string_utf8(env, resolved->data(), resolved->size(), &out), "Failed to create a string");
    return out;
  });
}

napi_value get_all_paths(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 0> argv{};
    const CallInfo call = get_call<0>(env, info, argv);
    (void)unwrap_native(env, call.receiver, kFileSystemClass);
    napi_value out = nullptr;
    check(napi_create_array_with_length(env, 0, &out), "Failed to create an array");
    return out;
  });
}

// --- createAsync -------------------------------------------------------------------------------

// The validated mount settings of one configured repository.
std::expected<orvixfs_core::layout::RepoMountSpec, MethodError> repo_mount_spec(JsRepoConfig repo) {
  namespace layout = orvixfs_core::layout;
  auto read_only = parse_repo_mode(repo.mode);
  if (!read_only) return std::unexpected(std::move(read_only.error()));
  // Three cases are kept apart. Without `at` the state stays `AtNotGiven`; an `at` that yields a
  // revision stores that revision; an `at` in which parsing finds none becomes
  // `AtGivenWithoutRevision`. The last two must not collapse into the first, because
  // `validate_repo_mount_spec` receives the distinction.
  layout::AtState at = layout::AtNotGiven{};
  if (repo.at) {
    auto revision = layout::parse_revision_spec(std::move(repo.at->bookmark), std::move(repo.at->change_id));
    if (!revision) return std::unexpected(revision_error_to_js_error(revision.error()));
    // The result has two layers: the outer one holds an error or a success, checked above, and the
    // inner optional says whether a revision was named. Hence the double dereference below.
    if (*revision)
      at = std::move(**revision);
    else
      at = layout::AtGivenWithoutRevision{};
  }
  std::optional<layout::BranchSpec> branch;
  if (repo.branched_from) {
    auto& b = *repo.branched_from;
    // These two belong to the `as` part and are separate from `b.bookmark`, the bookmark branched
    // from. Without `as` both stay empty and are passed on that way.
    std::optional<std::string> bookmark, describe;
    if (b.as) {
      bookmark = std::move(b.as->bookmark);
      describe = std::move(b.as->describe);
    }
    auto parsed =
        layout::parse_branch_spec(std::move(b.bookmark), std::move(b.change_id), std::move(bookmark), std::move(describe));
    if (!parsed) return std::unexpected(revision_error_to_js_error(parsed.error()));
    branch = std::move(*parsed);
  }
  // The parts are parsed one by one above, and this call judges them in combination. `repo` has
  // been moved from by now, so its fields must not be read afterwards.
  auto spec = layout::validate_repo_mount_spec(std::move(repo.name), *read_only ? layout::MountMode::Ro : layout::MountMode::Rw,
                                               std::move(at), std::move(branch));
  if (!spec) return std::unexpected(bad_input(spec.error().display()));
  return std::move(*spec);
}

// The path layer's registry as the core sees it: inodes that a mount endpoint or a reset retires
// lose the references the path layer keeps on them.
class PathRegistry final : public orvixfs_core::orvix_ll::InodeObserver {
 public:
  // Called once the path layer exists. The pointer is written before the flag is set with release
  // order, so a thread that sees the flag as true through the acquire load also sees the finished
  // `fs_`. Swapping the two lines would let another thread read the pointer while it is being
  // written.
  void attach(const std::shared_ptr<OrvixFs>& fs) {
    fs_ = fs;
    attached_.store(true, std::memory_order_release);
  }
  void inode_retired(uint64_t ino) override {
    if (!attached_.load(std::memory_order_acquire)) return;  // retired during construction
    // A failed lock means the file system is already gone and there is nothing to prune. The
    // `holds_dir_ref` test avoids a pruning pass for inodes the path layer does not reference; the
    // pass itself takes no inode number.
    if (auto fs = fs_.lock(); fs && fs->holds_dir_ref(ino)) fs->prune_dir_refs();
  }

 private:
  // Weak on purpose: `OrvixFs` is built from the core object that was given this registry, so a
  // strong pointer back could close a cycle and keep them alive forever.
  std::weak_ptr<OrvixFs> fs_;
  std::atomic<bool> attached_{false};
};

Outcome create_async_body(JsOrvixFileSystemConfig config) {
  install_log_forwarding();
  const uint64_t instance_id = next_instance_id();  // consumed even when the call is refused
  // Copied now because `config.org` is moved into the runtime options below, while the native
  // object needs the name as well.
  std::string org = config.org;
  std::vector<orvixfs_core::layout::RepoMountSpec> repos;
  repos.reserve(config.repos.size());
  // Repositories are validated in the order given, and the first refusal ends creation, so the
  // caller hears about one bad repository at a time.
  for (auto& repo : config.repos) {
    auto spec = repo_mount_spec(std::move(repo));
    if (!spec) return refuse(std::move(spec.error()));
    repos.push_back(std::move(*spec));
  }
  std::optional<orvixfs_core::DiskCacheRequest> disk_cache;
  if (config.cache && config.cache->disk_cache) {
    disk_cache.emplace();
    disk_cache->path = config.cache->disk_cache->path;
    // Without a maximum size the request keeps the default of `DiskCacheRequest`; a given size has
    // to pass `disk_cache_size` first.
    if (const auto& max = config.cache->disk_cache->max_size_bytes) {
      auto size = disk_cache_size(*max);
      if (!size) return refuse(std::move(size.error()));
      disk_cache->max_size_bytes = *size;
    }
  }
  auto options =
      orvixfs_core::RuntimeOptions::build(std::move(config.org), std::move(config.access_token), std::move(config.layout),
                                          std::move(repos), std::move(config.api_base_url), std::move(disk_cache));
  // Every refused layout is named as such here, one that reads but does not compile included.
  if (!options) return refuse(bad_input("layout must be a valid Layout JSON document: " + options.error().display()));
  // Requested after the configuration has been accepted, so a refused configuration returns
  // without asking for the runtime.
  auto runtime = background_runtime();
  if (!runtime) {
    return refuse(to_js_error(FsError(FsError::Internal{orvixfs_core::errors::Fault::system_error(
        orvix_dev::client::GeneralError::msg("failed to create the background runtime: " + runtime.error()))})));
  }
  // The core's background tasks (the write-ahead-log sweeps, the watch steps) run there.
  orvixfs_core::orvix_ll::TaskSpawner spawner = [pool = *runtime](std::function<void(std::stop_token)> task) {
    return pool->spawn(std::move(task));
  };
  // The core takes its observer at construction and may retire inodes while it is being built, so
  // the registry has to exist first. It ignores those early calls until `attach` connects it to
  // the finished file system.
  auto registry = std::make_shared<PathRegistry>();
  auto ll = orvixfs_core::orvix_ll::OrvixLL::new_with_runtime_options(std::move(*options), std::move(spawner), registry);
  if (!ll) return refuse(to_js_error(ll.error()));
  auto native = std::make_unique<OrvixFileSystem>();
  native->org = std::move(org);
  native->fs = std::make_shared<OrvixFs>(std::move(*ll));
  native->instance_id = instance_id;
  registry->attach(native->fs);
  // The instance can be created only with an environment, so the outcome is a function that
  // receives one. Until it runs, the closure owns the native object and frees it if the outcome is
  // dropped; `release` then hands ownership to `make_file_system_instance`.
  return [native = std::move(native)](napi_env env) mutable { return make_file_system_instance(env, native.release()); };
}

napi_value create_async(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 1> argv{};
    const CallInfo call = get_call<1>(env, info, argv);
    ReceiverRef receiver(env, call.receiver, "Failed to create reference for `this` in async class factory");
    // The configuration is read completely into C++ values before the promise is started, because
    // the body has no environment to read JavaScript objects with. If this throws, no promise has
    // been started.
    auto config = JsOrvixFileSystemConfig::from_js_value(env, argv[0]);
    return start_promise(env, receiver,
                         [config = std::move(config)]() mutable -> Outcome { return create_async_body(std::move(config)); });
  });
}

// --- Watcher ---------------------------------------------------------------------------------

constexpr auto kInstance = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// An explicit `attributes` argument replaces the default set instead of adding to it:
// `createAsync`, given `napi_static` alone, is neither writable, enumerable nor configurable. The
// descriptor stores the `name` pointer without copying the text, so names should be string
// literals.
napi_property_descriptor method(const char* name, napi_callback callback, napi_property_attributes attributes = kInstance) {
  return napi_property_descriptor{name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

void finalize_file_system(napi_env, void* data, void*) {
  // The order matters: report first, then remove the callback, then delete. Deleting drops just
  // this object's share of the core file system; a body still pending holds its own.
  auto* native = static_cast<OrvixFileSystem*>(data);
  // What was never published is reported while the callback can still receive it.
  if (native->log_callback_registered.load(std::memory_order_acquire) && native->fs != nullptr) {
    // The report runs inside this instance's span, as its method bodies do. The span is left at
    // the end of the block, before the callback is removed.
    auto span = telemetry::orvix_fs_span(native->instance_id);
    auto entered = span.enter();
    native->fs->ll()->staging_ops().report_unpublished_on_drop();
  }
  remove_log_callback(native->instance_id);
  delete native;
}

}  // namespace

// `fetch_add` returns the old value, so the first call gives 1 and the second 2. Relaxed order is
// enough because the ids only have to be unique and publish no other data.
uint64_t next_instance_id() noexcept { return g_next_instance_id.fetch_add(1, std::memory_order_relaxed); }

// The strings are the names scripts see, and a callback missing here cannot be reached as a
// method. Related entries share one template, with the template argument choosing the behaviour.
// The table is built while the library loads, so nothing in it may depend on an environment.
std::vector<napi_property_descriptor> file_system_properties() {
  return {
      method("appendBytes", &write_bytes_like<true>),
      method("appendText", &write_text_like<true>),
      method("checkpoint", &checkpoint),
      method("chmod", &chmod),
      method("clearMetadata", &metadata_path_method<&clear_metadata_body>),
      method("cp", &cp),
      method("createAsync", &create_async, napi_static),
      method("createBookmark", &create_bookmark),
      method("currentChange", &current_change),
      method("editChange", &edit_change),
      method("exists", &read_method<&exists_body>),
      method("getAllPaths", &get_all_paths),
      method("getMetadata", &metadata_path_method<&get_metadata_body>),
      method("link", &two_path_method<&link_body>),
      method("listBookmarks", &list_bookmarks),
      method("listChanges", &list_changes),
      method("lstat", &read_method<&lstat_nofollow_body>),
      method("mkdir", &mkdir),
      method("moveBookmark", &move_bookmark),
      method("mv", &two_path_method<&mv_body>),
      method("newChange", &new_change),
      method("readBytes", &read_method<&read_bytes_body>),
      method("readText", &read_text),
      method("readdir", &read_method<&readdir_body>),
      method("readdirWithFileTypes", &read_method<&readdir_with_file_types_body>),
      method("readlink", &read_method<&readlink_body>),
      method("realpath", &read_method<&realpath_body>),
      method("resolvePath", &resolve_path),
      method("rm", &rm),
      method("setLogCallback", &set_log_callback),
      method("setMetadata", &set_metadata),
      method("stat", &read_method<&stat_follow_body>),
      method("symlink", &two_path_method<&symlink_body>),
      method("utimes", &utimes),
      method("watch", &watch),
      method("writeBytes", &write_bytes_like<false>),
      method("writeText", &write_text_like<false>),
  };
}

std::vector<napi_property_descriptor> watcher_properties() {
  return {method("close", &watcher_close), method("next", &watcher_next)};
}

napi_value make_file_system_instance(napi_env env, OrvixFileSystem* native) {
  // Takes ownership at once, so a throw from any step before the final release frees the native
  // object.
  std::unique_ptr<OrvixFileSystem> owned(native);
  EnvState& state = EnvState::of(env);
  const std::string name = "orvixfs_napi::OrvixFileSystem";
  // The reference is set when `register_module` defines the class in this environment; without it
  // there is no constructor to call.
  if (state.file_system_constructor == nullptr)
    throw FrameError(napi_invalid_arg, "Failed to get constructor of class `" + name + "`");
  napi_value constructor = nullptr;
  check(napi_get_reference_value(env, state.file_system_constructor, &constructor),
        "Failed to get constructor reference of class `" + name + "`");
  napi_value instance = nullptr;
  {
    // The inner block limits the scope to this one construction, so it has ended before the
    // instance is tagged and wrapped.
    ConstructionScope scope;
    check(napi_new_instance(env, constructor, 0, nullptr, &instance), "Failed to construct class `" + name + "`");
  }
  tag_native(env, instance, kFileSystemClass);
  check(napi_wrap(env, instance, owned.get(), &finalize_file_system, nullptr, nullptr),
        "Failed to wrap native object of class `" + name + "`");
  // Once the wrap has succeeded, the finalizer is responsible for deletion. Releasing earlier
  // would leak the object if wrapping failed, and not releasing would delete it twice.
  owned.release();
  return instance;
}

}  // namespace orvixfs_napi
