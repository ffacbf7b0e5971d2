#pragma once

// Libraries that only some features need (HTTP, the microphone, update
// archives) are opened when first used instead of at program start: loading
// them, and the libraries behind them, was a tenth of the window's start-up.
//
// Their functions keep their own names: a file per library (util/curl_on_demand.cpp,
// platform/portaudio_on_demand.cpp, update/libarchive_on_demand.cpp) defines
// each function the program calls, and the definition calls the library's
// own. The code using them reads as the library's documentation writes it,
// and its compile-time checks stay.
#include <type_traits>

namespace varnel::on_demand {

// The address of `symbol` in the library `soname`, opened on the first call
// (from any thread); nullptr when the library or the symbol is missing. Each
// library's first failure is logged with the loader's reason.
[[nodiscard]] void* lookup(const char* soname, const char* symbol);

// `lookup` typed as the function `Declared` (the library's declaration) and
// looked up once per function.
template <auto Declared>
[[nodiscard]] auto* function(const char* soname, const char* symbol) {
    using Function = std::remove_pointer_t<decltype(Declared)>;
    static Function* const found = reinterpret_cast<Function*>(lookup(soname, symbol));
    return found;
}

}  // namespace varnel::on_demand
