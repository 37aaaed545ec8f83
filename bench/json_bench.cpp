// Reading a wide JSON object (as a REST body's `details` or `upstream` may be) and turning it
// into free-form JSON: the cost per member must not grow with the object's width.
#include <benchmark/benchmark.h>

#include <string>

#include "orvix-dev/rest_model/json_reader.h"

namespace {

// {"k0":0,"k1":1,...}, with every tenth key given again at the end.
std::string wide_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < keys; i += 10) text += "\"k" + std::to_string(i) + "\":\"again\",";
  text.back() = '}';
  return text;
}

void BM_WideObjectToJson(benchmark::State& state) {
  const std::string text = wide_object(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto node = orvix_dev::rest_model::read_json(text);
    if (!node) {
      state.SkipWithError("read_json failed");
      return;
    }
    auto json = node->to_json();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WideObjectToJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
