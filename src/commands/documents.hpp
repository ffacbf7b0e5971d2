#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The documents shipped for the practice: the patient poster, and the register
// entry and impact-assessment outline of its data-protection file. They are
// HTML pages with an A4 print style in the `legal` folder of the resources.
// Passages that name the report service are written once per service,
// between `<!--ovh-->` and `<!--/ovh-->` or `<!--azure-->` and `<!--/azure-->`:
// a page is rendered for the service the settings name, into the data folder,
// and opened from there in the system's browser, which prints it.
namespace varnel::commands::documents {

inline constexpr std::string_view log_target = "varnel_medical_lib::commands::documents";

// Names the page may ask for; each is `<name>.html` in the resources.
inline constexpr std::array<std::string_view, 3> names = {"affichette-patient",
                                                          "registre-traitement", "aipd"};

// The report service a page is rendered for.
enum class Service { ovh, azure };

// Keeps the passages of `service`, drops those of the other, and removes the
// markers. An unclosed marker keeps the rest of the text as it is.
[[nodiscard]] std::string select_service(std::string_view html, Service service);

// Renders the named document into `data_dir`/documents/<name>.html (folder
// 0700, file 0600, written atomically) and returns that path. An unknown
// name or a missing page is refused in French.
[[nodiscard]] Result<std::filesystem::path> render(std::string_view name,
                                                   const std::filesystem::path& resource_dir,
                                                   const std::filesystem::path& data_dir,
                                                   Service service);

}  // namespace varnel::commands::documents
