#include "orvixfs-napi/frame/class_registry.h"

namespace orvixfs_napi {
namespace {

std::vector<ClassEntry>& classes() {
  static auto* registry = new std::vector<ClassEntry>;  // read by every environment, never freed
  return *registry;
}
std::vector<ExportEntry>& exports() {
  static auto* registry = new std::vector<ExportEntry>;
  return *registry;
}
thread_local bool constructing = false;

}  // namespace

void register_class(ClassKey key, const char* name, std::vector<napi_property_descriptor> properties) {
  for (auto& entry : classes()) {
    if (entry.key == key) {
      entry.properties.insert(entry.properties.end(), properties.begin(), properties.end());
      return;
    }
  }
  classes().push_back(ClassEntry{key, name, std::move(properties)});
}

void register_export(const char* name, FunctionCreator create) { exports().push_back(ExportEntry{name, create}); }

const std::vector<ClassEntry>& class_registry() { return classes(); }
const std::vector<ExportEntry>& export_registry() { return exports(); }

napi_value default_constructor(napi_env env, napi_callback_info info) {
  if (!constructing) {
    napi_throw_error(env, "GenericFailure", "Class contains no `constructor`, can not new it!");
    return nullptr;
  }
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok) return nullptr;
  return self;
}

ConstructionScope::ConstructionScope() noexcept { constructing = true; }
ConstructionScope::~ConstructionScope() { constructing = false; }

}  // namespace orvixfs_napi
