#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

// JSON from outside the process (the language model's answers, the speech
// engine's lines, the window's command bodies, update manifests, file
// listings) is parsed here. A byte limit alone does not bound memory: 4 MiB of
// `{},` is a million objects, hundreds of megabytes once parsed. The parser
// therefore stops at a depth and a number of values, before the tree grows.
namespace varnel::bounded_json {

struct Limits {
    // Objects and arrays nested in one another; the top level is depth 1.
    std::size_t max_depth = 32;
    // Values of any kind, containers included.
    std::size_t max_values = 50'000;
};

// Sees each object key as it is read, with the depth of its object (the
// top-level object is depth 1): nlohmann keeps the last of two equal keys
// without a word, so callers that refuse duplicates look here.
using KeyWatcher = std::function<void(std::size_t depth, const std::string& key)>;

// Parses `text` within `limits`. The text is first read without building
// anything, counting values and depth; the tree is built only once it is
// known to fit. (nlohmann's own parser callback cannot be used for this: it
// looks through the whole parent array at each value it keeps, which makes
// an array of N objects cost N² steps.) The error never quotes the text,
// which may hold a patient's words.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text, const Limits& limits = {},
                                           const KeyWatcher& on_key = nullptr);

// The parser's own message without the piece of the input it quotes
// ("; last read: '…'") nor its "[json.exception…] " prefix.
[[nodiscard]] std::string parser_message(const nlohmann::json::exception& error);

// Overwrites every string held in the tree (for bodies that carried a
// passphrase or a key), keeping its shape.
void wipe_strings(nlohmann::json& value);

}  // namespace varnel::bounded_json
