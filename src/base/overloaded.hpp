#pragma once
// A set of lambdas as one visitor for std::visit: Overloaded{[](const A&) {...}, [](const B&) {...}}.

namespace veskaloom {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace veskaloom
