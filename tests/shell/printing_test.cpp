// Printing through GTK's print operation, exported to real PDF files that
// poppler's tools read back: what the doctor would get on paper.
#include "shell/printing.hpp"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include "support/temp_dir.hpp"

namespace varnel::shell::printing {
namespace {

using commands::printable::PrintableDocument;
using ::testing::HasSubstr;
using ::testing::Not;

// What a command printed on its standard output; empty when it could not run.
std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    // A zero count from fread means the end of the stream or a read error, and both end the loop.
    // Appending by count rather than as a C string keeps any zero byte in the output.
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, read);
    // The command's exit status is dropped here, so callers notice a failing tool only by text
    // that is missing from the result.
    pclose(pipe);
    return output;
}

// Only the path is kept: each query runs its tool on the file again. The path goes into a shell
// command between single quotes, so it must not contain a single quote itself.
struct Pdf {
    std::filesystem::path file;

    [[nodiscard]] std::string text() const {
        return output_of("pdftotext -enc UTF-8 '" + file.string() + "' -");
    }
    // Pages count from 1, and giving the same number as first and last page limits the output to
    // that page.
    [[nodiscard]] std::string page_text(int page) const {
        const auto number = std::to_string(page);
        return output_of("pdftotext -enc UTF-8 -f " + number + " -l " + number + " '" +
                         file.string() + "' -");
    }
    [[nodiscard]] std::string info() const { return output_of("pdfinfo '" + file.string() + "'"); }
    // Gives 0 when pdfinfo printed no page count, as for a file that does not exist, so that the
    // callers' comparisons fail instead of stoi throwing.
    [[nodiscard]] int pages() const {
        std::smatch found;
        // The match results point into the searched string, so it needs a name that lives until
        // found[1] has been read.
        const auto described = info();
        if (!std::regex_search(described, found, std::regex(R"(Pages:\s+(\d+))"))) return 0;
        return std::stoi(found[1]);
    }
};

struct PrintingTest : ::testing::Test {
    test_support::TempDir dir;

    // The result has two levels: an error, or a flag telling whether anything was printed, and
    // both must be good. The checks are EXPECT because gtest's ASSERT macros cannot return from a
    // function with a value, so a Pdf comes back even after a failure. A test that exports twice
    // passes different names to keep both files.
    Pdf exported(const PrintableDocument& document, const std::string& name = "document.pdf") {
        const auto file = dir / name;
        auto printed = export_pdf(document, file);
        EXPECT_TRUE(printed) << printed.error().full();
        if (printed) {
            EXPECT_TRUE(*printed);
        }
        return Pdf{file};
    }

    static PrintableDocument report() {
        PrintableDocument document;
        document.heading = {"Dr Jeanne Martin", "Médecin généraliste", "RPPS : 10001234567",
                            "12 rue des Lilas", "69003 Lyon"};
        document.title = "Compte-rendu du 12 mars 2026 — DEMO-TOUX";
        document.body =
            "Motif de consultation\nToux sèche depuis dix jours.\n\nConclusion & plan\nSirop.";
        // Each bold range is an offset and a length in bytes: "Motif de consultation" is 21 bytes
        // from 0, and "Conclusion & plan" is 17. The second offset is searched for rather than
        // counted by hand, since accented letters before it take two bytes each in UTF-8.
        document.bold = {{0, 21}, {document.body.find("Conclusion"), 17}};
        document.file_stem = "compte-rendu";
        return document;
    }

    // Numbered paragraphs, long enough to run over several pages.
    static PrintableDocument long_document(bool large) {
        PrintableDocument document;
        document.title = "Consignes";
        for (int i = 1; i <= 60; ++i) {
            // The blank line goes between paragraphs only, so the body neither starts nor ends
            // with one.
            if (!document.body.empty()) document.body += "\n\n";
            document.body +=
                "Paragraphe " + std::to_string(i) +
                " : prenez le traitement matin et soir pendant sept jours, puis revenez si la "
                "fièvre revient.";
        }
        document.large_type = large;
        return document;
    }
};

TEST_F(PrintingTest, ReportIsOnA4WithTheHeadingAboveTheTitleAndTheSections) {
    const auto pdf = exported(report());
    std::smatch size;
    const auto info = pdf.info();
    // Must stop the test on failure: without a match the groups are empty and std::stod below
    // would throw.
    ASSERT_TRUE(
        std::regex_search(info, size, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)")))
        << info;
    // A4 is 210 x 297 mm; at 72 points to the inch, 210 / 25.4 * 72 gives 595.28 and 297 / 25.4 *
    // 72 gives 841.89.
    EXPECT_NEAR(std::stod(size[1]), 595.28, 0.01);
    EXPECT_NEAR(std::stod(size[2]), 841.89, 0.01);
    EXPECT_EQ(pdf.pages(), 1);
    const auto text = pdf.text();
    const auto heading = text.find("Dr Jeanne Martin");
    const auto rpps = text.find("RPPS : 10001234567");
    const auto title = text.find("Compte-rendu du 12 mars 2026 — DEMO-TOUX");
    const auto motif = text.find("Motif de consultation");
    const auto plan = text.find("Conclusion & plan");
    // Presence is settled before order. npos is the largest value of its type, so a missing later
    // text would otherwise pass the "less than" checks below.
    ASSERT_NE(heading, std::string::npos) << text;
    ASSERT_NE(rpps, std::string::npos) << text;
    ASSERT_NE(title, std::string::npos) << text;
    ASSERT_NE(motif, std::string::npos) << text;
    ASSERT_NE(plan, std::string::npos) << text;
    EXPECT_LT(heading, rpps);
    EXPECT_LT(rpps, title);
    EXPECT_LT(title, motif);
    EXPECT_LT(motif, plan);
    EXPECT_THAT(text, HasSubstr("Toux sèche depuis dix jours."));
    EXPECT_THAT(text, HasSubstr("Page 1 / 1"));
}

TEST_F(PrintingTest, LongTextRunsOverNumberedPagesWithEveryParagraphOnce) {
    const auto pdf = exported(long_document(false));
    const int pages = pdf.pages();
    // The checks on page 2 below mean something only if the text really overflowed the first page.
    ASSERT_GE(pages, 2) << pdf.info();
    std::string all;
    for (int page = 1; page <= pages; ++page) {
        const auto text = pdf.page_text(page);
        EXPECT_THAT(text, HasSubstr("Page " + std::to_string(page) + " / " + std::to_string(pages)))
            << text;
        all += text;
    }
    // The title belongs to the first page only and is not repeated as a running header.
    EXPECT_THAT(pdf.page_text(1), HasSubstr("Consignes"));
    EXPECT_THAT(pdf.page_text(2), Not(HasSubstr("Consignes")));
    for (int i = 1; i <= 60; ++i) {
        // The " :" after the number keeps "Paragraphe 1" from also matching "Paragraphe 10" to
        // "Paragraphe 19", which would look like a duplicate.
        const std::string marker = "Paragraphe " + std::to_string(i) + " :";
        const auto first = all.find(marker);
        ASSERT_NE(first, std::string::npos) << marker;
        // Searching again from one past the first hit finds a second copy, for example a paragraph
        // repeated on both sides of a page break.
        EXPECT_EQ(all.find(marker, first + 1), std::string::npos) << marker << " printed twice";
    }
}

// Each page's words as pdftotext's bounding boxes give them: text and top.
struct Word {
    std::string text;
    // Measured in points from the top edge of the page, so a larger value is lower down.
    double top;
};

std::vector<std::vector<Word>> words_by_page(const Pdf& pdf) {
    const auto html = output_of("pdftotext -bbox -enc UTF-8 '" + pdf.file.string() + "' -");
    std::vector<std::vector<Word>> pages;
    // One pattern for two kinds of tag, so that a single pass meets pages and words in document
    // order. Group 1 is the word's yMin and group 2 its text; both stay unmatched for a page tag,
    // which is why the loop tells the two apart before converting a number.
    const std::regex token(
        R"re(<page |<word xMin="[0-9.]+" yMin="([0-9.]+)"[^>]*>([^<]*)</word>)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), token);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[0].str() == "<page ") {
            pages.emplace_back();
        } else if (!pages.empty()) {
            // The text is taken as it stands in the HTML, with entities such as &amp; left
            // escaped.
            pages.back().push_back(Word{(*it)[2].str(), std::stod((*it)[1].str())});
        }
    }
    return pages;
}

TEST_F(PrintingTest, PageBreaksKeepHeadingsWithTheirTextAndStartPagesWithText) {
    // Shifting the same text by one line at a time puts, without care, a
    // heading last on some page and a blank line first on another.
    for (int shift = 0; shift < 6; ++shift) {
        PrintableDocument document;
        document.title = "Courrier";
        for (int i = 0; i < shift; ++i) document.body += "Préambule\n";
        for (int section = 1; section <= 40; ++section) {
            // Recorded before the heading is appended, so the body's current size is the heading's
            // offset. The length is always 7: "Rubriq" plus one digit, because section % 10 turns
            // 10 into 0 and 23 into 3.
            document.bold.push_back({document.body.size(), 7});
            document.body += "Rubriq" + std::to_string(section % 10) + "\nCorps du texte.\n\n";
        }
        const auto pdf = exported(document, "shift-" + std::to_string(shift) + ".pdf");
        const auto pages = words_by_page(pdf);
        ASSERT_GE(pages.size(), 2u) << shift;
        // The first page starts with the title, and its top serves as the reference for where text
        // begins on the following pages.
        const double first_page_top = pages[0].front().top;
        for (std::size_t page = 0; page < pages.size(); ++page) {
            const auto& words = pages[page];
            ASSERT_GE(words.size(), 4u) << "page " << page + 1 << ", shift " << shift;
            // The last words are the footer "Page N / M"; the body's last line is before it.
            const auto& last_body_word = words[words.size() - 5];
            EXPECT_FALSE(last_body_word.text.starts_with("Rubriq"))
                << "a heading ends page " << page + 1 << " (shift " << shift << ")";
            if (page > 0) {
                // A blank line left at the head of a page would push its first word down by a
                // whole line, far more than this one-point tolerance.
                EXPECT_NEAR(words.front().top, first_page_top, 1.0)
                    << "page " << page + 1 << " does not start at the top (shift " << shift << ")";
            }
        }
    }
}

// Both documents hold the same sixty paragraphs, so the type size alone accounts for the
// difference in page count.
TEST_F(PrintingTest, LargeTypeTakesMorePages) {
    const int normal = exported(long_document(false), "normal.pdf").pages();
    const int large = exported(long_document(true), "large.pdf").pages();
    EXPECT_GT(large, normal);
}

TEST_F(PrintingTest, TextThatLooksLikeMarkupIsPrintedAsWritten) {
    auto document = report();
    document.title = "<i>Titre</i>";
    document.body = "Motif <b>gras</b> &amp; <span foreground=\"red\">rouge</span> & < >";
    document.bold = {{0, 5}, {500, 3}};  // the second one past the end: ignored
    const auto text = exported(document).text();
    EXPECT_THAT(text, HasSubstr("<i>Titre</i>"));
    // Covers both ways to go wrong: tags taken as formatting would vanish from the text, and
    // "&amp;" decoded once too often would come out as a bare "&".
    EXPECT_THAT(text,
                HasSubstr("Motif <b>gras</b> &amp; <span foreground=\"red\">rouge</span> & < >"));
}

// Selects the virtual printer ("Print to File") in the dialog's printer list.
void select_file_printer(GtkWidget* widget) {
    // Tested before the container case because a GtkTreeView is itself a GtkContainer: the walk
    // must read its rows, not its child widgets.
    if (GTK_IS_TREE_VIEW(widget)) {
        GtkTreeView* view = GTK_TREE_VIEW(widget);
        GtkTreeModel* model = gtk_tree_view_get_model(view);
        GtkTreeIter row;
        for (bool more = model != nullptr && gtk_tree_model_get_iter_first(model, &row); more;
             more = gtk_tree_model_iter_next(model, &row)) {
            for (gint column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
                // Only object columns may be read into a GObject pointer; a string or integer
                // column would store another type there.
                if (!g_type_is_a(gtk_tree_model_get_column_type(model, column), G_TYPE_OBJECT))
                    continue;
                GObject* object = nullptr;
                gtk_tree_model_get(model, &row, column, &object, -1);
                const bool wanted =
                    GTK_IS_PRINTER(object) && gtk_printer_is_virtual(GTK_PRINTER(object));
                // gtk_tree_model_get hands out a new reference for an object column, so it is
                // released here, after the last use of the printer. A row with no object leaves
                // the pointer null.
                if (object != nullptr) g_object_unref(object);
                if (wanted) {
                    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &row);
                    return;
                }
            }
        }
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next) {
            select_file_printer(GTK_WIDGET(child->data));
        }
        // Frees the list only; the widgets in it still belong to their container.
        g_list_free(children);
    }
}

// Plays the doctor at the print dialog: polls until it shows (and, to print,
// until a printer is chosen), then answers it.
struct DialogAnswer {
    GtkResponseType response;
    bool answered = false;
    // Past it, the dialog is cancelled and the test fails rather than hangs.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    bool timed_out = false;
    bool printer_asked = false;

    // A GLib timeout callback, run by the main loop that turns while the dialog is open. Each call
    // looks at the open windows once and returns without waiting, so the dialog can go on filling
    // its printer list between two calls.
    static gboolean poll(gpointer data) {
        auto& self = *static_cast<DialogAnswer*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window != nullptr && !self.answered; window = window->next) {
            // The test's own parent window is among the toplevels too, and a dialog may exist
            // before it is shown.
            if (!GTK_IS_PRINT_UNIX_DIALOG(window->data) ||
                !gtk_widget_get_visible(GTK_WIDGET(window->data))) {
                continue;
            }
            auto* dialog = GTK_PRINT_UNIX_DIALOG(window->data);
            if (g_get_monotonic_time() > self.deadline) {
                self.timed_out = true;
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                self.answered = true;
                continue;
            }
            if (self.response == GTK_RESPONSE_OK) {
                // "Print to File", picked in the list as the doctor would:
                // there is no print server in tests.
                GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog);
                if (printer == nullptr || !gtk_printer_is_virtual(printer)) {
                    select_file_printer(GTK_WIDGET(dialog));
                    // The selection is not trusted at once: the next poll asks the dialog again,
                    // and OK is sent only when it reports a virtual printer as its choice.
                    continue;
                }
            }
            gtk_dialog_response(GTK_DIALOG(dialog), self.response);
            self.answered = true;
        }
        g_list_free(windows);
        // Returning G_SOURCE_REMOVE destroys the timer, so print_answering must not remove it a
        // second time.
        return self.answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }
};

Result<bool> print_answering(const PrintableDocument& document, GtkResponseType response) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    // The timer holds a pointer to this local, so it must be gone before the function returns.
    DialogAnswer answer{response};
    const guint source = g_timeout_add(50, &DialogAnswer::poll, &answer);
    auto printed = print(GTK_WINDOW(window), document);
    // Still pending when print returned without the dialog having been answered, for instance on
    // an early error. Removing a source that has already ended would make GLib log a critical
    // message.
    if (!answer.answered) g_source_remove(source);
    gtk_widget_destroy(window);
    EXPECT_FALSE(answer.timed_out) << "the print dialog never offered \"Print to File\"";
    return printed;
}

TEST_F(PrintingTest, TheDoctorCancellingTheDialogPrintsNothing) {
    auto printed = print_answering(report(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(printed) << printed.error().full();
    // Cancelling is a success that carries false, not an error, so a caller can stay silent about
    // it.
    EXPECT_FALSE(*printed);
}

// The dialog's "print to file" names each PDF after its document (the
// second one too, after the first file's name was kept in the settings), in
// the home folder here, where no Documents folder is configured.
TEST_F(PrintingTest, PrintingToFileFromTheDialogNamesEachFileAfterItsDocument) {
    const std::filesystem::path home = g_get_home_dir();
    auto first = report();
    first.file_stem = "compte-rendu-2026-03-12-DEMO-TOUX";
    auto second = long_document(false);
    second.file_stem = "consignes-2026-03-12";
    // The order matters: the second round runs with whatever settings the first one left, and must
    // still use its own file_stem rather than the earlier file name.
    for (const auto& document : {first, second}) {
        auto printed = print_answering(document, GTK_RESPONSE_OK);
        ASSERT_TRUE(printed) << printed.error().full();
        EXPECT_TRUE(*printed);
        const Pdf pdf{home / (document.file_stem + ".pdf")};
        ASSERT_TRUE(std::filesystem::exists(pdf.file)) << pdf.file;
        EXPECT_THAT(pdf.text(), HasSubstr(document.title));
    }
}

TEST_F(PrintingTest, AnUnwritableFileIsToldInFrench) {
    // The folder "absent" is not created, so the file cannot be opened for writing. export_pdf is
    // called directly because exported() expects success.
    auto printed = export_pdf(report(), dir / "absent" / "document.pdf");
    ASSERT_FALSE(printed);
    EXPECT_EQ(
        printed.error().outermost(),
        "L'impression a échoué. Vérifiez l'imprimante ou le fichier choisis, puis réessayez.");
}

}  // namespace
}  // namespace varnel::shell::printing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A home of its own, where the print dialog's files land (GLib reads it once).
    varnel::test_support::TempDir home;
    // Has to come before gtk_init_check and before the tests, since GLib keeps the first home
    // folder it reads. XDG_CONFIG_HOME is cleared as well, because it would otherwise take
    // precedence over the .config folder of this home.
    setenv("HOME", home.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // Unlike gtk_init, this returns false when no display can be opened, which leaves room for the
    // hint below.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("no display: run under xvfb-run\n", stderr);
        return 1;
    }
    return RUN_ALL_TESTS();
}
