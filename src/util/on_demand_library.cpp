#include "util/on_demand_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "util/logging.hpp"

namespace varnel::on_demand {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::util::on_demand";

struct Opened {
    void* handle = nullptr;
    std::string failure;  // the loader's reason when `handle` is null
};

// Opened once each, for the life of the process: their functions may be in
// use on any thread until it ends.
Opened& open_once(const char* soname) {
    static std::mutex mutex;
    static std::map<std::string, Opened, std::less<>> libraries;
    std::lock_guard lock(mutex);
    if (auto found = libraries.find(soname); found != libraries.end()) return found->second;
    Opened opened;
    // RTLD_LOCAL: its symbols never stand in for ours or another library's.
    opened.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (opened.handle == nullptr) {
        const char* reason = dlerror();
        opened.failure = reason != nullptr ? reason : soname;
        logging::error(log_target, "bibliothèque {} introuvable : {}", soname, opened.failure);
    } else {
        logging::debug(log_target, "bibliothèque {} ouverte", soname);
    }
    return libraries.emplace(soname, std::move(opened)).first->second;
}

}  // namespace

void* lookup(const char* soname, const char* symbol) {
    Opened& library = open_once(soname);
    if (library.handle == nullptr) return nullptr;
    // The handle's own scope: the library and what it needs, never a
    // function of the same name defined in this program.
    void* address = dlsym(library.handle, symbol);
    if (address == nullptr) logging::error(log_target, "{} : fonction {} absente", soname, symbol);
    return address;
}

}  // namespace varnel::on_demand
