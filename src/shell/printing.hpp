#pragma once

#include <filesystem>

#include <gtk/gtk.h>

#include "commands/printable.hpp"
#include "util/error.hpp"

// Printing through GTK's print operation: A4, 2 cm margins, the practice's
// heading at the top of the first page, then the title and the body set as
// plain text (never markup), paginated, "Page N / M" at the foot of each
// page. Main thread only: the operation runs the dialog's own loop.
namespace varnel::shell::printing {

// Shows the system's print dialog over `parent` (which also offers
// "Imprimer dans un fichier"); true once printed, false when the doctor
// cancelled. A failure's outermost message is French.
[[nodiscard]] Result<bool> print(GtkWindow* parent,
                                 const commands::printable::PrintableDocument& document);

// Writes the document straight to a PDF file, without any dialog.
[[nodiscard]] Result<bool> export_pdf(const commands::printable::PrintableDocument& document,
                                      const std::filesystem::path& file);

#ifdef VARNEL_AUTOMATION
// End-to-end test builds only: WebDriver cannot reach the print dialog, so
// every print of this run goes to <folder>/<file stem>.pdf instead.
void print_to_folder(std::filesystem::path folder);
#endif

}  // namespace varnel::shell::printing
