#pragma once

#include <span>

// The prompt files of src/llm/prompts, compiled in at build time (see
// llm/sources.cmake): each holds the bytes of `<name>.txt` as written.
namespace varnel::llm::prompt::files {

extern const std::span<const unsigned char> courrier_system;
extern const std::span<const unsigned char> courrier_user;
extern const std::span<const unsigned char> consignes_system;
extern const std::span<const unsigned char> consignes_user;
extern const std::span<const unsigned char> preferences;
extern const std::span<const unsigned char> destinataire_absent;

}  // namespace varnel::llm::prompt::files
