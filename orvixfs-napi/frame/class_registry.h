#pragma once
// Process-wide registries filled by the load-time registrations and read by the registration
// entry of each environment: classes (name + property descriptors, keyed by a 128-bit identity)
// and module functions (name + creation routine).

#include <node_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvixfs_napi {

struct ClassKey {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const ClassKey&, const ClassKey&) = default;
};

inline constexpr ClassKey kFileSystemKey{0x6f7276697866732dULL, 0x0000000000000001ULL};
inline constexpr ClassKey kWatcherKey{0x6f7276697866732dULL, 0x0000000000000002ULL};

struct ClassEntry {
  ClassKey key;
  std::string name;
  std::vector<napi_property_descriptor> properties;
};

using FunctionCreator = napi_value (*)(napi_env env);  // throws FrameError
struct ExportEntry {
  std::string name;
  FunctionCreator create;
};

// Creates the class entry when the key is new; appends `properties` to it otherwise.
void register_class(ClassKey key, const char* name, std::vector<napi_property_descriptor> properties = {});
void register_export(const char* name, FunctionCreator create);

[[nodiscard]] const std::vector<ClassEntry>& class_registry();
[[nodiscard]] const std::vector<ExportEntry>& export_registry();

// The constructor callback of both classes: throws "Class contains no `constructor`, can not
// new it!" unless a ConstructionScope is open on this thread.
napi_value default_constructor(napi_env env, napi_callback_info info);

class ConstructionScope {
 public:
  ConstructionScope() noexcept;
  ~ConstructionScope();
  ConstructionScope(const ConstructionScope&) = delete;
  ConstructionScope& operator=(const ConstructionScope&) = delete;
};

}  // namespace orvixfs_napi
