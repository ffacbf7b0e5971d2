// The practice's documents: shipped pages rendered for the report service in
// use into the data folder, private to the doctor.
#include "commands/documents.hpp"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace varnel::commands::documents {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks how passages marked for one service are picked out, how whole pages are written to disk,
// and what the legal pages say. select_service is fed short strings, while render takes a page
// name, the source folder, a data folder and a service, and gives back the written path or an
// error. Tests that render do so into a temporary data folder of their own. The wording test reads
// two source pages directly, without rendering them.
const fs::path shipped = VARNEL_RESOURCES_DIR;

using varnel::test_support::read_file;

unsigned mode_of(const fs::path& path) {
    // Zeroed because a failed EXPECT does not stop the function: if stat fails, the mode returned
    // is 0, which matches neither 0600 nor 0700.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so a regular file's 0100600 compares as 0600.
    return info.st_mode & 07777;
}

TEST(Documents, ServicePassagesAreKeptForTheirServiceOnly) {
    struct Case {
        std::string html;
        std::string ovh;
        std::string azure;
    };
    // Text around a dropped passage stays untouched. In the second case, azure keeps "Z", then ",
    // ", loses O1, keeps " et " and loses O2, hence the two spaces in "Z,  et ".
    const std::vector<Case> cases = {
        {"a<!--ovh-->O<!--/ovh--><!--azure-->Z<!--/azure-->b", "aOb", "aZb"},
        {"<!--azure-->Z<!--/azure-->, <!--ovh-->O1<!--/ovh--> et <!--ovh-->O2<!--/ovh-->",
         ", O1 et O2", "Z,  et "},
        {"rien à choisir", "rien à choisir", "rien à choisir"},
        // A marker left open keeps the rest as written rather than losing text.
        {"a<!--ovh-->O b", "a<!--ovh-->O b", "a<!--ovh-->O b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(select_service(c.html, Service::ovh), c.ovh);
        EXPECT_EQ(select_service(c.html, Service::azure), c.azure);
    }
}

TEST(Documents, EachDocumentIsRenderedPrivatelyForTheServiceInUse) {
    const std::vector<std::string> retention = {
        "3 jours après",
        "30 jours après",
    };
    for (const auto service : {Service::ovh, Service::azure}) {
        // A new data folder for each service, so the file count at the end sees the pages of one
        // service only.
        test_support::TempDir data;
        for (const auto name : names) {
            SCOPED_TRACE(std::string(name) + (service == Service::ovh ? " ovh" : " azure"));
            auto rendered = render(name, shipped, data.path, service);
            ASSERT_TRUE(rendered) << rendered.error().full();
            EXPECT_EQ(*rendered, data.path / "documents" / (std::string(name) + ".html"));
            EXPECT_EQ(mode_of(*rendered), 0600U);
            EXPECT_EQ(mode_of(data.path / "documents"), 0700U);
            const std::string page = read_file(*rendered);
            EXPECT_THAT(page, Not(HasSubstr("<!--ovh")));
            EXPECT_THAT(page, Not(HasSubstr("<!--azure")));
            EXPECT_THAT(page, HasSubstr("@page { size: A4"));
            if (service == Service::ovh) {
                EXPECT_THAT(page, HasSubstr("OVH AI Endpoints"));
                EXPECT_THAT(page, HasSubstr("hébergé en France"));
                EXPECT_THAT(page, Not(HasSubstr("Azure")));
            } else {
                EXPECT_THAT(page, HasSubstr("Azure OpenAI"));
                EXPECT_THAT(page, Not(HasSubstr("OVH")));
                EXPECT_THAT(page, Not(HasSubstr("hébergé en France")));
            }
            // Neither fact hides the other: "3 jours après" is not found inside "30 jours après",
            // where a 0 follows the 3.
            for (const auto& fact : retention) EXPECT_THAT(page, HasSubstr(fact));
        }
        // Rendering again replaces the page, leaving nothing else behind.
        ASSERT_TRUE(render("aipd", shipped, data.path, service));
        // "aipd" has now been rendered twice but must count once. A leftover temporary file or a
        // second copy would push the count above names.size().
        EXPECT_EQ(std::distance(fs::directory_iterator(data.path / "documents"),
                                fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(names.size()));
    }
}

TEST(Documents, TheDataProtectionFileStatesTheRetentionRulesExactly) {
    for (const std::string name : {"registre-traitement", "aipd"}) {
        SCOPED_TRACE(name);
        const std::string page = read_file(shipped / "legal" / (name + ".html"));
        // Line breaks of the source do not matter to the reader.
        std::string flat;
        // Newlines are dropped without putting a space in their place, and runs of spaces shrink
        // to one. "3 jours\n    après" becomes "3 jours après", but a break with no space on
        // either side would join the two words and miss the match.
        for (const char c : page) {
            if (c == '\n') continue;
            if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
            flat += c;
        }
        EXPECT_THAT(
            flat,
            HasSubstr(
                "Effacé 3 jours après l'enregistrement, une fois sa transcription terminée."));
        EXPECT_THAT(
            flat,
            HasSubstr("Effacé 30 jours après l'enregistrement, une fois le compte-rendu validé "
                      "(conservé jusque-là)."));
        EXPECT_THAT(flat, HasSubstr("Conservés jusqu'à ce que le médecin les supprime"));
    }
}

TEST(Documents, UnknownNamesAndMissingPagesAreRefusedInFrench) {
    test_support::TempDir data;
    // Only an exact name passes: a path, an added extension and an empty name are all refused.
    for (const std::string name : {"secret", "../aipd", "aipd.html", ""}) {
        SCOPED_TRACE(name);
        auto refused = render(name, shipped, data.path, Service::ovh);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().outermost(), ::testing::StartsWith("Document inconnu : « "));
    }
    // Looked at before the next render, so it speaks for the four refused names alone: refusal
    // comes before the output folder is created.
    EXPECT_FALSE(fs::exists(data.path / "documents"));

    // The name is a known one here, so the call gets past the name check and fails on the absent
    // source folder, with a different message.
    auto missing = render("aipd", data.path / "nulle-part", data.path, Service::ovh);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().outermost(), ::testing::StartsWith("Document introuvable : "));
}

}  // namespace
}  // namespace varnel::commands::documents
