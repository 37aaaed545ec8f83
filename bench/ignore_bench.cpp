// Ignore matcher queries against the depth of the path: 32 rules, none matching, so the path
// and every parent directory are tested.

#include <benchmark/benchmark.h>

#include <string>

#include "orvixfs-core/ignore/ignore_matcher.h"

namespace {

using orvixfs_core::ignore::IgnoreMatcherBuilder;

void BM_IgnoreMatchDeepPath(benchmark::State& state) {
  IgnoreMatcherBuilder builder("/orvix/");
  for (int i = 0; i < 32; ++i) {
    (void)builder.add_line("**/n" + std::to_string(i) + "*q*z/");
  }
  auto matcher = builder.build().value();
  std::string path = "/orvix/";
  for (int64_t i = 0; i < state.range(0); ++i) path += "a/";
  path += "f";
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher->match_path(path, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(path.size()));
}
BENCHMARK(BM_IgnoreMatchDeepPath)->Arg(4)->Arg(64)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
