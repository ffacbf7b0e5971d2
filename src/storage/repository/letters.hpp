#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

// Letters to colleagues, several per consultation, kept as long as the
// consultation (its report) is: they need nothing else once written.
namespace varnel::storage::repository::letters {

struct Letter {
    Uuid id;
    Uuid consultation_id;
    std::string specialty;
    std::optional<std::string> recipient_name;
    std::string question;
    std::string urgency;  // "habituel", "rapide" or "urgent"
    std::string body;
    std::optional<std::string> model_used;
    std::string generated_at;  // RFC 3339
    std::optional<std::string> edited_at;
};

// Stores a new letter as given (its id and times included).
[[nodiscard]] Result<void> insert(const Connection& connection, const Letter& letter);

// The letter; nothing when there is no such letter. A failed query or an
// unreadable row is an error.
[[nodiscard]] Result<std::optional<Letter>> get(const Connection& connection,
                                                const Uuid& letter_id);

// The consultation's letters, oldest first.
[[nodiscard]] Result<std::vector<Letter>> list_for(const Connection& connection,
                                                   const Uuid& consultation_id);

// Replaces the letter's text with the doctor's, timed now. The letter as
// stored afterwards; nothing when there is no such letter.
[[nodiscard]] Result<std::optional<Letter>> update_body(const Connection& connection,
                                                        const Uuid& letter_id,
                                                        std::string_view body);

// Deletes the letter. False when there was no such letter.
[[nodiscard]] Result<bool> remove(const Connection& connection, const Uuid& letter_id);

}  // namespace varnel::storage::repository::letters
