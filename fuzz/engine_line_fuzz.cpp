// One line of the speech engine's output, as the app reads it from the
// engine's stdout. An event that parses is logged in its debug form, which
// must never carry the recognised text.
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "stt/sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    const std::string_view line = fuzz::as_text(data, size);
    auto event = stt::parse_event(line);
    if (!event) {
        fuzz::check(!event.error().outermost().empty(), "a refused line says why");
        return 0;
    }
    const std::string described = stt::describe(*event);
    const auto text_of = [](const stt::SidecarEvent& parsed) -> std::string {
        if (const auto* partial = std::get_if<stt::Partial>(&parsed)) return partial->text;
        if (const auto* final_text = std::get_if<stt::Final>(&parsed)) return final_text->text;
        return {};
    };
    // Speech of a few letters may happen to appear in the debug form's own words.
    const std::string text = text_of(*event);
    if (text.size() >= 24) {
        fuzz::check(described.find(text) == std::string::npos,
                    "the debug form leaves the text out");
    }
    return 0;
}
