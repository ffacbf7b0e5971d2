/*
 * Lays out a document's heading, title and body with Pango on A4 pages and either prints it
 * through the GTK dialog or exports it as a PDF. Both public calls reach one routine that keeps
 * the layout state on its stack and passes it to two GTK signal handlers. The first handler
 * measures the text, cuts it into pages and tells GTK the page count; the second draws one page
 * per call from those stored measurements, so it depends on the first having succeeded. Settings
 * of the last applied dialog print stay in a file-level variable and seed the next dialog.
 */
#include "shell/printing.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <pango/pangocairo.h>

#include "util/logging.hpp"

namespace varnel::shell::printing {
namespace {

using commands::printable::PrintableDocument;

constexpr std::string_view log_target = "varnel_medical_lib::shell::printing";
// Applied to all four sides: on A4 this leaves 170 by 257 mm, about 482 by 728 points, for
// heading, body and footer together.
constexpr double margin_mm = 20.0;

// Type sizes in points; the patient's sheet is set larger.
struct TypeSizes {
    double heading;
    double title;
    double body;
    double footer;
};
constexpr TypeSizes normal_type{10, 13, 11, 9};
constexpr TypeSizes large_type{12, 17, 15, 11};

// One line of the body as laid out, in points from the top of the body.
struct LineBox {
    PangoLayoutLine* line = nullptr;  // owned by the body layout
    double x = 0;
    double top = 0;
    double bottom = 0;
    double baseline = 0;
    bool starts_bold = false;  // a section heading: kept with the line after it
    bool blank = false;        // between paragraphs: never at the top of a page
};

// A run of Job::lines, from index `first` up to but not including `first + count`. A count of 0 is
// valid on the first page, when heading and title leave no room for a line.
struct PageSpan {
    std::size_t first = 0;
    std::size_t count = 0;
};

// Everything one print operation lays out in `begin-print` and draws page by page.
struct Job {
    // Held by reference, so the document must outlive the print operation.
    const PrintableDocument& document;
    // Stays null when the document has no heading lines; drawing tests for that.
    PangoLayout* heading = nullptr;
    PangoLayout* title = nullptr;
    PangoLayout* body = nullptr;
    PangoLayout* footer = nullptr;
    double heading_height = 0;
    double body_top = 0;  // on the first page, below the heading and the title
    double footer_height = 0;
    // Each entry points into `body`, so that layout's text, width and attributes must not change
    // once this is filled.
    std::vector<LineBox> lines;
    std::vector<PageSpan> pages;
    // Tells a layout or drawing failure from a cancel by the user, since both end the operation
    // through a GTK cancel.
    bool failed = false;

    explicit Job(const PrintableDocument& printed) : document(printed) {}
    // The destructor releases the four layouts, so a copy would release them twice.
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        g_clear_object(&heading);
        g_clear_object(&title);
        g_clear_object(&body);
        g_clear_object(&footer);
    }
};

// The gaps are used both when measuring and when drawing; the two must agree or the title would
// overlap the body.
constexpr double gap_after_heading = 10;  // above and below the rule
constexpr double gap_after_title = 14;
constexpr double gap_above_footer = 12;

// PANGO_SCALE is 1024, so 11264 units give 11 points.
double points(int pango_units) {
    return static_cast<double>(pango_units) / PANGO_SCALE;
}

// A layout of the context's width holding `text` as plain text.
PangoLayout* text_layout(GtkPrintContext* context, const std::string& text, double size, bool bold,
                         PangoAlignment alignment = PANGO_ALIGN_LEFT) {
    PangoLayout* layout = gtk_print_context_create_pango_layout(context);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_size(font, static_cast<gint>(size * PANGO_SCALE));
    if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout,
                           static_cast<int>(gtk_print_context_get_width(context) * PANGO_SCALE));
    // Lines break between words, and inside a word when it is too long for the line by itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, alignment);
    // Model and doctor text is never markup: "<b>" prints as written.
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    // The caller owns the returned reference; here it goes into a Job field, whose destructor
    // drops it.
    return layout;
}

double layout_height(PangoLayout* layout) {
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    return points(height);
}

// Builds the four layouts and records the measurements that paginate() and the drawing handler
// use. Expects a fresh Job: layout pointers are overwritten without a release and lines are
// appended.
void lay_out(Job& job, GtkPrintContext* context) {
    const PrintableDocument& document = job.document;
    const TypeSizes& sizes = document.large_type ? large_type : normal_type;

    // Running height above the body. With a heading 30 points high and a title of 16: 30 + 2 * 10
    // = 50 is where the title starts, and 50 + 16 + 14 = 80 becomes body_top.
    double top = 0;
    if (!document.heading.empty()) {
        std::string heading;
        for (const auto& line : document.heading) {
            if (!heading.empty()) heading += '\n';
            heading += line;
        }
        job.heading = text_layout(context, heading, sizes.heading, false);
        job.heading_height = layout_height(job.heading);
        top += job.heading_height + 2 * gap_after_heading;
    }
    job.title = text_layout(context, document.title, sizes.title, true);
    top += layout_height(job.title) + gap_after_title;
    job.body_top = top;

    job.body = text_layout(context, document.body, sizes.body, false);
    PangoAttrList* attributes = pango_attr_list_new();
    for (const auto& range : document.bold) {
        // Ranges are byte offsets into the body. One that starts at or past the end is dropped,
        // and the end of the others is clamped: in a body of 100 bytes, start 90 with length 20
        // becomes 90 to 100.
        if (range.start >= document.body.size()) continue;
        PangoAttribute* weight = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
        weight->start_index = static_cast<guint>(range.start);
        weight->end_index =
            static_cast<guint>(std::min(range.start + range.length, document.body.size()));
        pango_attr_list_insert(attributes, weight);  // takes ownership
    }
    // Must come before the lines are read below: bold text is wider, so it can move the line
    // breaks, and changing attributes makes Pango discard lines already laid out.
    pango_layout_set_attributes(job.body, attributes);
    pango_attr_list_unref(attributes);

    // Sized for the widest page count this document could have.
    job.footer = text_layout(context, "Page 999 / 999", sizes.footer, false, PANGO_ALIGN_CENTER);
    // Includes the gap, so paginate() subtracts one number to keep the body clear of the footer.
    job.footer_height = layout_height(job.footer) + gap_above_footer;

    PangoLayoutIter* iter = pango_layout_get_iter(job.body);
    do {
        PangoRectangle logical{};
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        bool starts_bold = false;
        for (const auto& range : document.bold) {
            // A line counts as a section heading when a bold range begins exactly at its first
            // byte; bold words further along the line do not count.
            starts_bold = starts_bold || static_cast<std::size_t>(line->start_index) == range.start;
        }
        job.lines.push_back(LineBox{.line = line,
                                    .x = points(logical.x),
                                    .top = points(logical.y),
                                    .bottom = points(logical.y + logical.height),
                                    .baseline = points(pango_layout_iter_get_baseline(iter)),
                                    .starts_bold = starts_bold,
                                    .blank = line->length == 0});
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
}

// Cuts the body's lines into pages: the first page has the heading and the
// title above the body, every page the footer below it. A section heading
// never ends a page.
void paginate(Job& job, double page_height) {
    // With a page height of 700 and a footer height of 25, usable is 675; a body_top of 75 leaves
    // 600 on the first page and 675 on later ones.
    const double usable = page_height - job.footer_height;
    job.pages.push_back(PageSpan{});
    for (std::size_t i = 0; i < job.lines.size(); ++i) {
        PageSpan& page = job.pages.back();
        // From the second page on, blank lines are passed over until a line with text opens the
        // page; they then belong to no page. Blank lines that open the first page are kept.
        if (page.count == 0 && job.pages.size() > 1 && job.lines[i].blank) continue;
        const double available = job.pages.size() == 1 ? usable - job.body_top : usable;
        // Line positions run through the whole body, so the space used is measured from the page's
        // own first line, or from this line when the page is still empty.
        const double page_top = job.lines[page.count == 0 ? i : page.first].top;
        const bool fits = job.lines[i].bottom - page_top <= available;
        // A line taller than a whole page goes on a page of its own anyway.
        if (fits || (page.count == 0 && job.pages.size() > 1)) {
            // Set here because skipped blank lines may have moved the start past the index stored
            // when the page was created.
            if (page.count == 0) page.first = i;
            ++page.count;
            continue;
        }
        std::size_t first = i;
        if (page.count >= 2 && job.lines[i - 1].starts_bold) {
            first = i - 1;
            --page.count;
        }
        // A blank line that overflows is dropped and the new page starts empty. When a heading was
        // just moved, the blank line stays, as it is no longer at the top.
        if (first == i && job.lines[i].blank) {
            job.pages.push_back(PageSpan{.first = i + 1, .count = 0});
        } else {
            job.pages.push_back(PageSpan{.first = first, .count = i - first + 1});
        }
    }
    // Blank lines left at the very end make no page of their own.
    if (job.pages.size() > 1 && job.pages.back().count == 0) job.pages.pop_back();
}

void on_begin_print(GtkPrintOperation* operation, GtkPrintContext* context, gpointer data) {
    auto& job = *static_cast<Job*>(data);
    try {
        lay_out(job, context);
        paginate(job, gtk_print_context_get_height(context));
        // GTK needs the page count by the end of this handler. It is at least 1 even for an empty
        // body, because paginate() keeps the first page.
        gtk_print_operation_set_n_pages(operation, static_cast<gint>(job.pages.size()));
    } catch (...) {
        // No exception crosses GTK: the operation stops and says so.
        job.failed = true;
        gtk_print_operation_cancel(operation);
    }
}

void on_draw_page(GtkPrintOperation* operation, GtkPrintContext* context, gint page_number,
                  gpointer data) {
    auto& job = *static_cast<Job*>(data);
    // After a failure the page list may be incomplete, so nothing more is drawn.
    if (job.failed || page_number < 0 || static_cast<std::size_t>(page_number) >= job.pages.size())
        return;
    try {
        cairo_t* cr = gtk_print_context_get_cairo_context(context);
        const double width = gtk_print_context_get_width(context);
        const double height = gtk_print_context_get_height(context);
        cairo_set_source_rgb(cr, 0, 0, 0);

        if (page_number == 0) {
            double y = 0;
            if (job.heading != nullptr) {
                cairo_move_to(cr, 0, y);
                pango_cairo_show_layout(cr, job.heading);
                y += job.heading_height + gap_after_heading;
                cairo_set_line_width(cr, 0.5);
                cairo_move_to(cr, 0, y);
                cairo_line_to(cr, width, y);
                cairo_stroke(cr);
                y += gap_after_heading;
            }
            cairo_move_to(cr, 0, y);
            pango_cairo_show_layout(cr, job.title);
        }

        const PageSpan& page = job.pages[static_cast<std::size_t>(page_number)];
        // The body starts below the title on the first page and at the top edge on the others.
        const double origin = page_number == 0 ? job.body_top : 0;
        if (page.count > 0) {
            const double page_top = job.lines[page.first].top;
            for (std::size_t i = page.first; i < page.first + page.count; ++i) {
                const LineBox& box = job.lines[i];
                // Pango draws a single line from its baseline, not its top. On a later page whose
                // first line has top 700 and baseline 711, the line lands at 0 + 711 - 700 = 11.
                cairo_move_to(cr, box.x, origin + box.baseline - page_top);
                pango_cairo_show_layout_line(cr, box.line);
            }
        }

        // GTK counts pages from 0, so page_number 0 of three prints "Page 1 / 3".
        const std::string footer = fmt::format("Page {} / {}", page_number + 1, job.pages.size());
        pango_layout_set_text(job.footer, footer.c_str(), static_cast<int>(footer.size()));
        // Measured again with the real text, so the footer rests on the bottom edge of the
        // printable area.
        cairo_move_to(cr, 0, height - layout_height(job.footer));
        pango_cairo_show_layout(cr, job.footer);
    } catch (...) {
        job.failed = true;
        gtk_print_operation_cancel(operation);
    }
}

// Kept for the run: the printer and options the doctor chose last time.
GtkPrintSettings* last_settings = nullptr;

#ifdef VARNEL_AUTOMATION
// When set, print() writes a PDF here and shows no dialog.
std::optional<std::filesystem::path> automation_folder;
#endif

GtkPageSetup* a4_page_setup() {
    GtkPageSetup* setup = gtk_page_setup_new();
    GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
    gtk_page_setup_set_paper_size(setup, a4);
    gtk_paper_size_free(a4);
    gtk_page_setup_set_top_margin(setup, margin_mm, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, margin_mm, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(setup, margin_mm, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, margin_mm, GTK_UNIT_MM);
    return setup;
}

std::string file_stem(const PrintableDocument& document) {
    return document.file_stem.empty() ? std::string("document") : document.file_stem;
}

// The dialog's settings: the last ones of this run, on A4, and "print to
// file" proposing a PDF named after the document, in the folder of the last
// one or else the Documents folder.
GtkPrintSettings* dialog_settings(const PrintableDocument& document) {
    // Works on a copy, so the changes below do not touch the remembered settings. The caller owns
    // the result.
    GtkPrintSettings* settings = last_settings != nullptr ? gtk_print_settings_copy(last_settings)
                                                          : gtk_print_settings_new();
    GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
    gtk_print_settings_set_paper_size(settings, a4);
    gtk_paper_size_free(a4);
    // The last file's full name would win over this document's own name.
    // The file printer takes a folder path, not a URI.
    if (const char* last_file = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI)) {
        GFile* file = g_file_new_for_uri(last_file);
        if (GFile* folder = g_file_get_parent(file)) {
            // Null when the folder has no local path; a folder already in the copied settings then
            // stays, or the default below applies.
            if (char* path = g_file_get_path(folder)) {
                gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, path);
                g_free(path);
            }
            g_object_unref(folder);
        }
        g_object_unref(file);
        gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    }
    // Without extension: the file printer adds the format's.
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME,
                           file_stem(document).c_str());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    if (gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR) == nullptr) {
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        // The Documents folder may not be configured for the user, in which case the home folder
        // is proposed.
        if (documents == nullptr) documents = g_get_home_dir();
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, documents);
    }
    return settings;
}

// Runs one operation to its end. A null `export_file` means the dialog path, with remembered
// settings. Gives true when the output was applied, false when it was not, for instance on a
// cancel, and an error when GTK or one of the handlers failed.
Result<bool> run(const PrintableDocument& document, GtkPrintOperationAction action,
                 GtkWindow* parent, const std::filesystem::path* export_file) {
    Job job(document);
    GtkPrintOperation* operation = gtk_print_operation_new();
    GtkPageSetup* setup = a4_page_setup();
    gtk_print_operation_set_default_page_setup(operation, setup);
    g_object_unref(setup);
    // Makes the context's width and height come in points, the unit of the gaps and of all
    // measurements in Job.
    gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
    gtk_print_operation_set_job_name(operation, document.title.c_str());
    if (export_file != nullptr) {
        gtk_print_operation_set_export_filename(operation, export_file->c_str());
    } else {
        GtkPrintSettings* settings = dialog_settings(document);
        gtk_print_operation_set_print_settings(operation, settings);
        g_object_unref(settings);
    }
    // The handlers get the address of the local job. That holds because asynchronous running is
    // not enabled, so the call below returns once the pages are drawn.
    g_signal_connect(operation, "begin-print", G_CALLBACK(on_begin_print), &job);
    g_signal_connect(operation, "draw-page", G_CALLBACK(on_draw_page), &job);

    GError* error = nullptr;
    const GtkPrintOperationResult result =
        gtk_print_operation_run(operation, action, parent, &error);
    if (result == GTK_PRINT_OPERATION_RESULT_APPLY && export_file == nullptr) {
        // Takes its own reference and drops the previous one. It must precede the release of the
        // operation, which owns the settings. Exports and cancelled dialogs leave the remembered
        // choice as it was.
        g_set_object(&last_settings, gtk_print_operation_get_print_settings(operation));
    }
    g_object_unref(operation);

    if (result == GTK_PRINT_OPERATION_RESULT_ERROR || job.failed) {
        // A failure in a handler leaves no GError, hence the fallback text. The message is copied
        // before the error is freed.
        const std::string cause = error != nullptr ? error->message : "mise en page impossible";
        g_clear_error(&error);
        logging::warn(log_target, "impression échouée : {}", cause);
        return fail(Error(cause).context(
            "L'impression a échoué. Vérifiez l'imprimante ou le fichier choisis, puis réessayez."));
    }
    g_clear_error(&error);
    return result == GTK_PRINT_OPERATION_RESULT_APPLY;
}

}  // namespace

Result<bool> export_pdf(const PrintableDocument& document, const std::filesystem::path& file) {
    auto exported = run(document, GTK_PRINT_OPERATION_ACTION_EXPORT, nullptr, &file);
    if (!exported) return exported;
    // The operation does not always tell when the file could not be written.
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as not
    // written. The check is skipped when the operation was not applied.
    if (*exported && !std::filesystem::is_regular_file(file, error)) {
        return fail(Error(file.string()).context("Le fichier PDF n'a pas pu être écrit."));
    }
    return exported;
}

Result<bool> print(GtkWindow* parent, const PrintableDocument& document) {
#ifdef VARNEL_AUTOMATION
    // Reuses the export path, so a document with stem "note" ends up as note.pdf in that folder,
    // and `parent` is not used.
    if (automation_folder)
        return export_pdf(document, *automation_folder / (file_stem(document) + ".pdf"));
#endif
    return run(document, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, nullptr);
}

#ifdef VARNEL_AUTOMATION
void print_to_folder(std::filesystem::path folder) {
    // Stays in force for each later print() call until another folder replaces it.
    automation_folder = std::move(folder);
}
#endif

}  // namespace varnel::shell::printing
