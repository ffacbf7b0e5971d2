/*
 * Drives the updater's install, launch and rollback steps against real temporary folders, with
 * small shell scripts packed as the program. An install unpacks an archive under versions/,
 * health-checks the program in it and moves the `current` and `previous` links. A start then goes
 * through prepare_launch, count_start and confirm_started, which share the pending file and
 * through it decide whether a version stays or is rolled back. The fixtures build on one another:
 * folders and limits first, then a system copy to start from, then a live database. Results are
 * read from disk, so the order of calls in a test is part of what it checks.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "update/health_check.hpp"
#include "update/update_support.hpp"

namespace varnel::update {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::update::file_entry;
using test_support::update::listing;
using test_support::update::program_entry;
using test_support::update::read_file;
using test_support::update::release_tree;
using test_support::update::TarEntry;
using test_support::update::write_file;
using test_support::update::write_tar_gz;

// ADD_FAILURE is used because gtest's ASSERT macros return without a value and compile only in
// void functions. The text must be a version that parses, since the result is dereferenced.
Version version(const char* text) {
    auto parsed = parse_version(text);
    if (!parsed) ADD_FAILURE() << text;
    return *parsed;
}

class Install : public testing::Test {
protected:
    // Archives go to `work`, apart from `data`, so a listing of the layout's root shows only what
    // the installer left there.
    fs::path package(const std::vector<TarEntry>& entries,
                     const std::string& name = "package.tar.gz") {
        const fs::path path = work.path / name;
        write_tar_gz(path, entries);
        return path;
    }
    // The limits are read at each call, so a test changes `limits` first and installs afterwards.
    Result<void> install(const char* text, const std::vector<TarEntry>& entries) {
        return install_package(layout, package(entries), version(text), limits);
    }

    TempDir work;
    TempDir data;
    // Members are built in the order they are declared: `data` has to stay above `layout`, whose
    // paths come from it.
    Layout layout = layout_for(data.path);
    InstallLimits limits{.health_check_timeout = std::chrono::seconds(10)};
};

TEST_F(Install, SwitchesCurrentKeepsPreviousAndRemovesOlderCopies) {
    ASSERT_TRUE(install("0.1.7", release_tree("0.1.7")));
    // read_symlink gives the text stored in the link, so this also requires a relative target and
    // not a full path.
    EXPECT_EQ(fs::read_symlink(layout.current()), fs::path("versions/0.1.7"));
    // symlink_status looks at the link itself; a plain fs::exists follows it and would report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.previous())));
    const fs::path copy = layout.versions() / "0.1.7";
    EXPECT_EQ(read_file(copy / "share/varnel-medical/notes.txt"), "version 0.1.7\n");
    EXPECT_EQ(fs::status(copy / "bin/varnel-medical").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(
        fs::status(copy / "share/varnel-medical/notes.txt").permissions() & fs::perms::owner_exec,
        fs::perms::none);

    ASSERT_TRUE(install("0.1.8", release_tree("0.1.8")));
    EXPECT_EQ(fs::read_symlink(layout.current()), fs::path("versions/0.1.8"));
    EXPECT_EQ(fs::read_symlink(layout.previous()), fs::path("versions/0.1.7"));

    // The third install is the first with something to drop: `previous` moves from 0.1.7 to 0.1.8,
    // which leaves 0.1.7 without a link.
    ASSERT_TRUE(install("0.2.0", release_tree("0.2.0")));
    EXPECT_EQ(fs::read_symlink(layout.current()), fs::path("versions/0.2.0"));
    EXPECT_EQ(fs::read_symlink(layout.previous()), fs::path("versions/0.1.8"));
    // Only the current copy and the one before are kept.
    EXPECT_EQ(listing(layout.versions()).front(), "0.1.8");
    EXPECT_FALSE(fs::exists(layout.versions() / "0.1.7"));
    EXPECT_EQ(linked_version(layout.current())->text, "0.2.0");
}

TEST_F(Install, AFailedInstallLeavesEverythingAsItWas) {
    ASSERT_TRUE(install("0.1.7", release_tree("0.1.7")));
    ASSERT_TRUE(install("0.1.8", release_tree("0.1.8")));
    const auto before = listing(layout.root);

    // Entry 1 of the tree is the program, which is why the variants replace, change or erase that
    // index. This one is installed as 0.1.9 but prints 0.1.8.
    auto wrong_version = release_tree("0.1.9");
    wrong_version[1] = program_entry("0.1.8");
    auto failing_program = release_tree("0.1.9");
    // Prints the right version and then exits with 3, so matching output alone must not pass.
    failing_program[1] = file_entry("bin/varnel-medical", "#!/bin/sh\necho 0.1.9\nexit 3\n", 0755);
    auto not_executable = release_tree("0.1.9");
    not_executable[1].mode = 0644;
    auto no_program = release_tree("0.1.9");
    no_program.erase(no_program.begin() + 1);
    auto hanging_program = release_tree("0.1.9");
    // exec turns the shell into sleep instead of starting a child, so the process being waited for
    // is the one that hangs. Its 30 seconds far outlast the limit set below.
    hanging_program[1] = file_entry("bin/varnel-medical", "#!/bin/sh\nexec sleep 30\n", 0755);

    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        const char* message;
    };
    // The two messages separate a program that does not pass its check from an archive refused for
    // its entries, so each case also shows at which stage it was stopped.
    const char* unhealthy =
        "Mise à jour refusée : la nouvelle version ne démarre pas correctement.";
    const char* nonconforming = "Mise à jour refusée : paquet non conforme.";
    // The path, link and fifo cases carry a good 0.1.9 program too, so the entry beside it is the
    // only ground for refusal.
    const std::vector<Case> cases = {
        {"prints another version", wrong_version, unhealthy},
        {"fails", failing_program, unhealthy},
        {"not executable", not_executable, unhealthy},
        {"no program", no_program, unhealthy},
        {"never answers", hanging_program, unhealthy},
        {"absolute path",
         {program_entry("0.1.9"), file_entry("/tmp/varnel-evil", "x")},
         nonconforming},
        {"goes up", {program_entry("0.1.9"), file_entry("bin/../../evil", "x")}, nonconforming},
        {"goes up at once", {file_entry("../evil", "x"), program_entry("0.1.9")}, nonconforming},
        {"absolute link",
         {program_entry("0.1.9"), {"lib", TarEntry::Kind::symlink, "/etc"}},
         nonconforming},
        {"link going up",
         {program_entry("0.1.9"), {"share/up", TarEntry::Kind::symlink, "../../.."}},
         nonconforming},
        {"hard link",
         {program_entry("0.1.9"), {"bin/copy", TarEntry::Kind::hardlink, "/etc/passwd"}},
         nonconforming},
        {"fifo", {program_entry("0.1.9"), {"bin/pipe", TarEntry::Kind::fifo, ""}}, nonconforming},
        {"duplicate file", {program_entry("0.1.9"), program_entry("0.1.9")}, nonconforming},
    };
    limits.health_check_timeout = std::chrono::milliseconds(1500);
    // The cases share one layout without a reset, so a leftover from one would also fail those
    // after it.
    for (const auto& [what, entries, message] : cases) {
        const auto refused = install("0.1.9", entries);
        ASSERT_FALSE(refused) << what;
        EXPECT_EQ(refused.error().outermost(), message) << what << ": " << refused.error().full();
        EXPECT_EQ(listing(layout.root), before) << what;
    }
    // The listing covers only the layout's root, so files that an absolute or climbing path wrote
    // elsewhere have to be looked for by name.
    EXPECT_FALSE(fs::exists("/tmp/varnel-evil"));
    EXPECT_FALSE(fs::exists(work.path.parent_path() / "evil"));

    // Not an archive at all, and a truncated one.
    const fs::path garbage = work.path / "garbage.tar.gz";
    write_file(garbage, "not a tar.gz");
    const fs::path whole = package(release_tree("0.1.9"), "whole.tar.gz");
    const std::string bytes = read_file(whole);
    const fs::path cut = work.path / "cut.tar.gz";
    // Half the bytes still begin with a proper gzip header, so this archive breaks off partway,
    // while the garbage fails from its first bytes.
    write_file(cut, bytes.substr(0, bytes.size() / 2));
    for (const auto& broken : {garbage, cut}) {
        const auto refused = install_package(layout, broken, version("0.1.9"), limits);
        ASSERT_FALSE(refused) << broken;
        EXPECT_EQ(refused.error().outermost(), "Mise à jour refusée : paquet endommagé.")
            << refused.error().full();
        EXPECT_EQ(listing(layout.root), before) << broken;
    }
}

TEST_F(Install, LinksInsideThePackageAreKept) {
    auto tree = release_tree("0.1.7");
    // A relative target is resolved from the link's own folder, so this one names the notes.txt
    // beside it and stays inside the package.
    tree.push_back({"share/varnel-medical/latest-notes.txt", TarEntry::Kind::symlink, "notes.txt"});
    tree.push_back({"bin/medical", TarEntry::Kind::symlink, "varnel-medical"});
    ASSERT_TRUE(install("0.1.7", tree));
    EXPECT_EQ(read_file(layout.versions() / "0.1.7/share/varnel-medical/latest-notes.txt"),
              "version 0.1.7\n");
}

TEST_F(Install, ATreeWrappedInOneFolderIsInstalledFromInside) {
    // CPack's archives put everything under one top-level folder.
    auto tree = release_tree("0.1.7");
    for (auto& entry : tree) entry.name = "varnel-medical-0.1.7-Linux/" + entry.name;
    ASSERT_TRUE(install("0.1.7", tree));
    EXPECT_EQ(read_file(layout.versions() / "0.1.7/share/varnel-medical/notes.txt"),
              "version 0.1.7\n");
    EXPECT_EQ(listing(layout.versions()).front(), "0.1.7");
    // listing goes down into subfolders, so versions/ shows the 0.1.7 folder plus its contents.
    // Exactly one entry more than the copy's own listing means that nothing else, such as a
    // partial folder, stayed beside it.
    EXPECT_EQ(listing(layout.versions()).size(), listing(layout.versions() / "0.1.7").size() + 1);
}

TEST_F(Install, ASizeLimitStopsAnOversizedPackage) {
    auto tree = release_tree("0.1.7");
    tree.push_back(file_entry("share/varnel-medical/big", std::string(4096, 'z')));
    // The added file alone has 4096 bytes, twice this total, so the limit is passed whatever the
    // other entries weigh.
    limits.extract.max_total_bytes = 2048;
    const auto refused = install("0.1.7", tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "Mise à jour refusée : paquet non conforme.");
    EXPECT_TRUE(listing(layout.versions()).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.current())));
}

TEST_F(Install, AStaleCopyOfTheSameVersionIsReplaced) {
    // An earlier install stopped after unpacking: its folder and a partial one remain.
    fs::create_directories(layout.versions() / "0.1.7/bin");
    write_file(layout.versions() / "0.1.7/bin/varnel-medical", "stale");
    fs::create_directories(layout.versions() / "0.1.6.partial-abcdef");
    ASSERT_TRUE(install("0.1.7", release_tree("0.1.7")));
    EXPECT_EQ(read_file(layout.versions() / "0.1.7/bin/varnel-medical"), "#!/bin/sh\necho 0.1.7\n");
    // The count also shows that the partial folder of 0.1.6 is gone, although the install was for
    // 0.1.7.
    EXPECT_EQ(listing(layout.versions()).size(), listing(layout.versions() / "0.1.7").size() + 1);
}

class LaunchTarget : public Install {
protected:
    // canonical resolves links on the way, including those above the temporary folder, so that the
    // path can be compared with what the launch functions return.
    fs::path installed_program(const char* text) {
        EXPECT_TRUE(install(text, release_tree(text)));
        return fs::canonical(Layout::program_in(layout.versions() / text));
    }
    const fs::path system_copy = "/usr/bin/varnel-medical";
};

TEST_F(LaunchTarget, RunsTheInstalledCopyOnlyWhenItIsNewer) {
    EXPECT_FALSE(launch_target(layout, version("0.1.6"), system_copy)) << "nothing installed";
    const fs::path program = installed_program("0.1.7");

    struct Case {
        const char* running;
        fs::path self;
        bool launches;
    };
    // A pre-release sorts before its release, so 0.1.7-rc.1 hands over to 0.1.7 while an equal
    // version does not. In the last case the running file is the installed copy itself: handing
    // over there would start the same program again and again.
    const Case cases[] = {
        {"0.1.6", system_copy, true},  {"0.1.7-rc.1", system_copy, true},
        {"0.1.7", system_copy, false},  // the package manager caught up
        {"0.1.8", system_copy, false},  // the system copy is newer
        {"0.1.6", program, false},      // already the installed copy
    };
    for (const auto& [running, self, launches] : cases) {
        const auto target = launch_target(layout, version(running), self);
        EXPECT_EQ(target.has_value(), launches) << running << " " << self;
        if (target) {
            EXPECT_EQ(*target, program);
        }
    }
}

TEST_F(LaunchTarget, IgnoresLinksThatAreNotOurs) {
    fs::create_directories(layout.root);
    // Not a version name, a missing copy, a program that is not executable.
    fs::create_directories(layout.versions() / "latest/bin");
    write_file(layout.versions() / "latest/bin/varnel-medical", "#!/bin/sh\n");
    ::chmod((layout.versions() / "latest/bin/varnel-medical").c_str(), 0755);
    // The program under `latest` exists with mode 0755, so the name is the only thing wrong with
    // it.
    fs::create_symlink("versions/latest", layout.current());
    EXPECT_FALSE(launch_target(layout, version("0.1.6"), "/usr/bin/varnel-medical"));

    // remove deletes the link and not the folder it names, and it has to come first because
    // create_symlink fails on an existing path. The next target is a well-formed, newer version
    // without a folder.
    fs::remove(layout.current());
    fs::create_symlink("versions/0.9.0", layout.current());
    EXPECT_FALSE(launch_target(layout, version("0.1.6"), "/usr/bin/varnel-medical"));

    fs::create_directories(layout.versions() / "0.9.0/bin");
    write_file(layout.versions() / "0.9.0/bin/varnel-medical", "#!/bin/sh\n");
    ::chmod((layout.versions() / "0.9.0/bin/varnel-medical").c_str(), 0644);
    EXPECT_FALSE(launch_target(layout, version("0.1.6"), "/usr/bin/varnel-medical"));
    ::chmod((layout.versions() / "0.9.0/bin/varnel-medical").c_str(), 0755);
    // Link and file are the same as in the check before; only the mode went from 0644 to 0755, so
    // the missing execute bit was the reason for that refusal.
    EXPECT_TRUE(launch_target(layout, version("0.1.6"), "/usr/bin/varnel-medical"));
}

// A new version is on trial until it gets to a working window: two starts
// it counted itself and never confirmed put the copy before it back, and
// the next start tells the doctor once. Launches that stopped before the
// version counted its start (no display, another copy running, a locked
// keyring), however many, change nothing.
TEST_F(LaunchTarget, APendingVersionThatFailsTwiceIsRolledBack) {
    const fs::path older = installed_program("0.1.7");
    confirm_started(layout, "0.1.7");
    const fs::path newer = installed_program("0.1.8");
    // The pending file holds the version on trial and its number of counted starts. Confirming
    // 0.1.7 ended the earlier trial, and installing 0.1.8 opened this one at 0.
    EXPECT_EQ(read_file(layout.pending()), "0.1.8 0\n");

    // Five launches are more than the two starts allowed, yet the count stays at 0: prepare_launch
    // only reads it, and count_start raises it.
    for (int launch = 0; launch < 5; ++launch) {
        EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), newer)
            << "launch " << launch;
    }
    count_start(layout, "0.1.7");  // another version's start is not this one's
    EXPECT_EQ(read_file(layout.pending()), "0.1.8 0\n");

    count_start(layout, "0.1.8");  // crashes
    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), newer);
    count_start(layout, "0.1.8");  // crashes again
    EXPECT_EQ(read_file(layout.pending()), "0.1.8 2\n");
    // Reaching the limit changes nothing by itself. The next prepare_launch does the rollback: it
    // moves `current` back, deletes the pending file, leaves the notice and returns the older
    // copy.
    EXPECT_FALSE(take_rollback_notice(layout));
    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), older);
    EXPECT_EQ(fs::read_symlink(layout.current()), fs::path("versions/0.1.7"));
    EXPECT_FALSE(fs::exists(layout.pending()));
    EXPECT_EQ(take_rollback_notice(layout),
              "La mise à jour vers la version 0.1.8 n'a pas pu démarrer ; la version 0.1.7 a été "
              "rétablie.");
    EXPECT_FALSE(take_rollback_notice(layout)) << "told once";
    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), older);

    // Without a copy before it, the system copy runs and is named.
    TempDir alone;
    // A separate layout with a single install has no `previous` to go back to. The fixture's
    // install helper is bound to `layout`, hence the direct call.
    const Layout first = layout_for(alone.path);
    ASSERT_TRUE(install_package(first, package(release_tree("0.2.0"), "first.tar.gz"),
                                version("0.2.0"), limits));
    // Each round launches and then counts, as a real start does. With a limit of 2 the launches in
    // the loop see counts 0 and 1 and still get the new copy; the one after it sees 2.
    for (int start = 0; start < max_unconfirmed_starts; ++start) {
        EXPECT_TRUE(prepare_launch(first, version("0.1.6"), system_copy));
        count_start(first, "0.2.0");
    }
    // An empty result means that the running program carries on itself. The notice names 0.1.6
    // because that is the version passed in as running.
    EXPECT_FALSE(prepare_launch(first, version("0.1.6"), system_copy));
    EXPECT_FALSE(fs::exists(fs::symlink_status(first.current())));
    EXPECT_EQ(take_rollback_notice(first),
              "La mise à jour vers la version 0.2.0 n'a pas pu démarrer ; la version 0.1.6 a été "
              "rétablie.");
}

// The failed version may have migrated the database past what the version
// put back knows: the copy it kept before its first migration comes back
// with the rollback, and the migrated file's journal is not rolled into it.
class RollbackDatabase : public LaunchTarget {
protected:
    // Leaves 0.1.7 confirmed and 0.1.8 on trial, with a database that holds only the older
    // version's table. A fatal failure here keeps the test body from running.
    void SetUp() override {
        older = installed_program("0.1.7");
        confirm_started(layout, "0.1.7");
        newer = installed_program("0.1.8");
        auto opened = storage::db::open(live, key);
        ASSERT_TRUE(opened) << opened.error().full();
        ASSERT_TRUE(storage::execute_batch(*opened, "CREATE TABLE left_by_0_1_7 (x INTEGER)"));
    }
    // What the new version's start-up does before migrating, then a
    // migration of its own that the older program does not know.
    void start_and_migrate() {
        auto opened = storage::db::open_keyed(live, key);
        ASSERT_TRUE(opened) << opened.error().full();
        // The start is counted first, so a crash during the copy or the migration still counts.
        // The copy has to be taken before the new table exists, or a rollback would bring that
        // table back.
        count_start(layout, "0.1.8");
        ASSERT_TRUE(keep_database_before_migration(layout, "0.1.8", *opened));
        // IF NOT EXISTS lets a test call this twice, as two starts of the same version would.
        ASSERT_TRUE(storage::execute_batch(*opened,
                                           "CREATE TABLE IF NOT EXISTS made_by_0_1_8 (x INTEGER)"));
    }
    // Names the marker tables in the live file: "left_by_0_1_7,made_by_0_1_8" after the migration,
    // "left_by_0_1_7" once the old file is back. A failed open is returned as text, so the
    // comparison prints its cause.
    std::string tables() {
        auto opened = storage::db::open_keyed(live, key);
        if (!opened) return "error: " + opened.error().full();
        return test_support::scalar(
            *opened,
            "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
            "WHERE name IN ('left_by_0_1_7', 'made_by_0_1_8') ORDER BY name)");
    }

    // prepare_launch is given no database path and finds the file through the layout, so this has
    // to lie in the folder `layout` was built from.
    fs::path live = data.path / "varnel.db";
    std::array<std::uint8_t, 32> key = test_support::test_key(3);
    fs::path older;
    fs::path newer;
};

TEST_F(RollbackDatabase, TheDatabaseFromBeforeTheMigrationComesBack) {
    start_and_migrate();
    const fs::path copy = layout.database_before("0.1.8");
    ASSERT_TRUE(fs::is_regular_file(copy));
    // By the second start the live file already has made_by_0_1_8, so a copy taken again would no
    // longer match these bytes.
    const std::string kept = read_file(copy);
    start_and_migrate();  // the second start keeps the first copy
    EXPECT_EQ(read_file(copy), kept);
    // A crash in the middle of the migration left its journal.
    write_file(data.path / "varnel.db-journal", "journal of the migrated file");

    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), older);
    EXPECT_EQ(tables(), "left_by_0_1_7");
    // SQLite takes a journal beside a database for an unfinished transaction and may play it back
    // at the next open, which would damage the restored file.
    EXPECT_FALSE(fs::exists(data.path / "varnel.db-journal"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(take_rollback_notice(layout),
              "La mise à jour vers la version 0.1.8 n'a pas pu démarrer ; la version 0.1.7 a été "
              "rétablie.");
}

TEST_F(RollbackDatabase, NoRollbackWhenTheDatabaseCannotBePutBack) {
    start_and_migrate();
    start_and_migrate();
    // The live name taken by a folder with something in it: the copy cannot
    // be renamed over it.
    fs::rename(live, data.path / "migrated.db");
    fs::create_directories(live / "inside");
    // The newer copy keeps running, because going back to 0.1.7 alone would leave it with a
    // database migrated by 0.1.8. The link and the kept copy stay, and no notice reports a
    // rollback that did not happen.
    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), newer);
    EXPECT_EQ(fs::read_symlink(layout.current()), fs::path("versions/0.1.8"));
    EXPECT_TRUE(fs::exists(layout.database_before("0.1.8")));
    EXPECT_FALSE(take_rollback_notice(layout));
}

TEST_F(RollbackDatabase, CopiesAreKeptOnlyForTheVersionOnTrial) {
    auto opened = storage::db::open_keyed(live, key);
    ASSERT_TRUE(opened);
    // Not on trial: nothing kept.
    ASSERT_TRUE(keep_database_before_migration(layout, "0.1.7", *opened));
    EXPECT_FALSE(fs::exists(layout.databases_before()));

    ASSERT_TRUE(keep_database_before_migration(layout, "0.1.8", *opened));
    write_file(layout.database_before("0.1.5"), "left by an interrupted confirmation");
    // Only the copy of the version in the pending file survives: 0.1.5.db goes and 0.1.8.db stays.
    remove_stale_database_copies(layout);
    EXPECT_EQ(listing(layout.databases_before()), std::vector<std::string>{"0.1.8.db"});

    // A new install starts a new trial: an earlier trial's copy is out of date.
    ASSERT_TRUE(install("0.1.9", release_tree("0.1.9")));
    EXPECT_FALSE(fs::exists(layout.databases_before()));

    ASSERT_TRUE(keep_database_before_migration(layout, "0.1.9", *opened));
    confirm_started(layout, "0.1.9");
    EXPECT_FALSE(fs::exists(layout.databases_before())) << "no rollback can come any more";
}

TEST_F(LaunchTarget, AConfirmedVersionStaysWhateverTheStarts) {
    const fs::path newer = installed_program("0.1.8");
    EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), newer);
    count_start(layout, "0.1.8");
    confirm_started(layout, "0.1.7");  // another version's word changes nothing
    EXPECT_TRUE(fs::exists(layout.pending()));
    confirm_started(layout, "0.1.8");
    EXPECT_FALSE(fs::exists(layout.pending()));
    // Five counted starts would be enough for a rollback during a trial, but with the pending file
    // gone there is no trial to add them to.
    for (int start = 0; start < 5; ++start) {
        count_start(layout, "0.1.8");
        EXPECT_EQ(prepare_launch(layout, version("0.1.6"), system_copy), newer);
    }
    EXPECT_FALSE(take_rollback_notice(layout));
}

// Clean-up after an install never removes the copy that is running, even
// when neither link names it any more (after a rollback).
TEST_F(Install, CleanUpKeepsTheRunningCopy) {
    ASSERT_TRUE(install("0.1.7", release_tree("0.1.7")));
    ASSERT_TRUE(install("0.1.8", release_tree("0.1.8")));
    // After the next two installs the links name 0.1.9 and 0.1.8, then 0.2.0 and 0.1.9. Neither
    // pair includes 0.1.7, so this path is what keeps it, while 0.1.8 ends up without a link and
    // is removed.
    limits.running_program = layout.versions() / "0.1.7/bin/varnel-medical";
    ASSERT_TRUE(install("0.1.9", release_tree("0.1.9")));
    ASSERT_TRUE(install("0.2.0", release_tree("0.2.0")));
    EXPECT_TRUE(fs::exists(layout.versions() / "0.1.7/bin/varnel-medical"));
    EXPECT_FALSE(fs::exists(layout.versions() / "0.1.8"));
}

TEST(HealthCheck, TheRealProgramPrintsItsVersion) {
    // What the updater asks of every new copy, asked of this build's program.
    const auto healthy =
        health_check(VARNEL_PROGRAM_PATH, VARNEL_VERSION, std::chrono::seconds(30));
    EXPECT_TRUE(healthy) << healthy.error().full();
    // The program is the same and only the expected version differs, so a program that merely runs
    // and exits cleanly does not pass.
    EXPECT_FALSE(health_check(VARNEL_PROGRAM_PATH, "0.0.0", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace varnel::update
