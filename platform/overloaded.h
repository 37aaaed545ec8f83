#pragma once
// A visitor made of several lambdas: std::visit(Overloaded{[](A) {...}, [](B) {...}}, v).

namespace orvix::platform {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace orvix::platform
