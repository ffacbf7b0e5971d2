// The LLM service's answers: the chat-completions body, the report inside it
// (five sections, possibly in a ```json fence), the answer to a one-section
// request and those of a letter or instructions request. A report that is
// read must survive its own JSON form.
#include <string>

#include "fuzz_support.hpp"
#include "llm/client.hpp"
#include "llm/schema.hpp"

namespace {

using namespace varnel;

void read_report(std::string_view answer) {
    auto report = llm::parse_llm_output(answer);
    if (!report) return;
    const std::string again = report->to_json();
    auto reread = storage::CompteRenduStructured::from_json(again);
    fuzz::check(reread.has_value(), "a report's own JSON reads back");
    fuzz::check(*reread == *report, "a report's own JSON reads back the same");
    (void)llm::render_plain_text(*report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    if (auto reply = llm::parse_chat_response(body)) read_report(reply->content);
    read_report(body);
    for (const auto section : llm::section_names) {
        if (auto text = llm::parse_section_answer(body, section)) {
            fuzz::check(text->size() < body.size(), "a section's text comes from the answer");
        }
    }
    for (const std::string_view key : {"courrier", "consignes"}) {
        if (auto text = llm::parse_document_answer(body, key)) {
            fuzz::check(text->size() < body.size(), "a document's text comes from the answer");
        }
    }
    return 0;
}
