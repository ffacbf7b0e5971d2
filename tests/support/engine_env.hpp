#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace varnel::test_support {

// How tests start the scripted engine of tests/fakes, and the environment
// variables that script it; every variable set here is restored at the end.
class EngineEnv {
public:
    EngineEnv() = default;
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;
    ~EngineEnv() {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        if (!saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    [[nodiscard]] static std::string python() { return VARNEL_PYTHON3; }
    [[nodiscard]] static std::string script() { return VARNEL_FAKES_DIR "/fake_engine.py"; }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

}  // namespace varnel::test_support
