/*
 * Runs the engine installer end to end against scripted tools and local servers, then checks which
 * commands ran, which progress steps and diagnoses reached the page, and what is left on disk. A
 * Sandbox owns a private resource folder, data folder, PATH and environment. A test places tools
 * in it and adjusts the environment or options, all before calling install(), then reads the
 * outcome through calls(), steps(), failures() and run_engine(). The call log and the event list
 * grow over the life of a Sandbox, so a second install in the same one adds to what the first
 * left. The last few tests check small helpers without installing anything.
 */
#include "stt/install/installer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "commands/dispatcher.hpp"
#include "sidecar_installer/closed_port.hpp"
#include "sidecar_installer/model_hub.hpp"
#include "support/eventually.hpp"
#include "support/fake_app_handle.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace varnel::stt::install::installer {
namespace {

namespace fs = std::filesystem;
using test_support::FakeAppHandle;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both folders come from macros that the build must define as string literals.
const fs::path fakes_dir = VARNEL_FAKES_DIR;
const fs::path engine_sources = VARNEL_ENGINE_SOURCES_DIR;

using Step = std::pair<std::string, std::string>;

using varnel::test_support::read_file;

// One run of a stand-in, as it logged itself: "program|working folder|arguments".
struct Call {
    // The full path the tool was started by, which lets a test tell the bundled uv from the one on
    // PATH.
    std::string program;
    std::string folder;
    // Joined with single spaces, so an argument that itself contains a space cannot be told from
    // two arguments.
    std::string arguments;
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Call& call, std::ostream* out) {
    *out << call.program << " | " << call.folder << " | " << call.arguments;
}

// The first InstallDeps entry is the installer's own announcement and the four after it are lines
// relayed from uv. Tests compare the list exactly, so the scripted uv and this list must change
// together.
const std::vector<Step> uv_steps = {
    {"CopySources", "Copie des fichiers sources"},
    {"InstallPython", "Téléchargement de Python 3.11 (~25 MB)"},
    {"CreateVenv", "Création du venv"},
    {"InstallDeps", "Installation des dépendances (~1 GB, plusieurs minutes)"},
    {"InstallDeps", "Resolved 24 packages in 812ms"},
    {"InstallDeps", "Prepared 24 packages in 41.20s"},
    {"InstallDeps", "Installed 24 packages in 95ms"},
    {"InstallDeps", "+ faster-whisper==1.1.1"},
};

// Differs from the uv list at InstallPython, where a Python already on the machine is reported
// instead of a download, and in the relayed lines, which are pip's.
const std::vector<Step> system_python_steps = {
    {"CopySources", "Copie des fichiers sources"},
    {"InstallPython", "Python 3.11 du système"},
    {"CreateVenv", "Création du venv"},
    {"InstallDeps", "Installation des dépendances (~1 GB, plusieurs minutes)"},
    {"InstallDeps", "Collecting faster-whisper==1.1.1 (from -r requirements.txt (line 7))"},
    {"InstallDeps", "Downloading ctranslate2-4.5.0.whl (37.2 MB)"},
    {"InstallDeps", "━━━━━━ 12.0/37.2 MB"},
    {"InstallDeps", "Installing collected packages: ctranslate2, faster-whisper"},
    {"InstallDeps", "Successfully installed ctranslate2-4.5.0 faster-whisper-1.1.1"},
};

// What every successful run ends with, after its dependencies (the model of
// the stand-in hub is under 1 MB).
const std::vector<Step> model_and_test_steps = {
    {"DownloadModel", "Téléchargement du modèle de reconnaissance…"},
    {"DownloadModel", "Téléchargement du modèle de reconnaissance… 0 / 1\u00a0Mo"},
    {"DownloadModel", "Téléchargement du modèle de reconnaissance… 1 / 1\u00a0Mo"},
    {"SelfTest",
     "Essai du moteur sur une phrase enregistrée (chargement du modèle, puis transcription)…"},
    {"SelfTest", "Moteur prêt · {figure} s de calcul par seconde de parole"},
    {"Done", "Installation terminée"},
};

// Takes the first list by value, so the shared constants passed in are copied and stay unchanged.
std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The self-test's figure varies from run to run: it is replaced by "{figure}".
std::vector<Step> without_figures(std::vector<Step> steps) {
    // Ends with the space before the figure. Sizes here are in bytes: "ê" and "·" take two each,
    // which makes this 16 bytes long.
    const std::string lead = "Moteur prêt · ";
    for (auto& [step, message] : steps) {
        if (step == "SelfTest" && message.starts_with(lead)) {
            const auto end = message.find(" s de calcul");
            // With a figure of "0.2", the text " s de calcul" is found at byte 19, so the 3 bytes
            // from 16 on are replaced and the rest of the sentence stays.
            if (end != std::string::npos)
                message.replace(lead.size(), end - lead.size(), "{figure}");
        }
    }
    return steps;
}

// A resource folder with the engine's sources (its entry script replaced by
// the scripted engine, which answers the self-test with the sample's words),
// an empty data folder, a model hub and a package index on 127.0.0.1 (the
// index only answers connections: the stand-in tools install nothing from
// it) and a PATH holding only the stand-ins a test puts there.
struct Sandbox {
    // Declared first because members are initialised in order and every path below is built from
    // it. It is also destroyed last, after the servers.
    TempDir root;
    fs::path resources = root.path / "resources";
    fs::path sources = resources / "sidecar-src";
    fs::path data = root.path / "data";
    fs::path target = data / "sidecar";
    // The folder the tools run in while an engine is being built. A successful install renames it
    // to `target`, so it is gone afterwards; some failures leave it behind.
    fs::path staging = data / "sidecar.new";
    fs::path bin = root.path / "bin";
    // Written by the scripted tools, found through FAKE_LOG. It does not exist until one of them
    // has run.
    fs::path log = root.path / "calls.log";
    FakeAppHandle app;
    // The complete environment handed to the installer, as NAME=value entries. Tests steer the
    // scripted tools by adding FAKE_ entries to it before install().
    Environment env;
    Options options;
    test_support::ModelHub hub;
    test_support::HttpTestServer index;
    // Where the package index is when it cannot be reached.
    test_support::ClosedPort closed;

    Sandbox() {
        fs::create_directories(sources);
        for (const char* name : source_files) fs::copy_file(engine_sources / name, sources / name);
        // The loop above has already copied the real main.py, and copy_file reports an error on an
        // existing file unless told to overwrite it.
        fs::copy_file(fakes_dir / "fake_engine.py", sources / "main.py",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(resources / "selftest");
        // The 4.0 seconds come back as self_test.audio_seconds in the engine's record, where a
        // test checks them.
        test_support::write_tone_wav(resources / "selftest" / "selftest-fr.wav", 4.0);
        // This sentence has a capital and a full stop and FAKE_ENGINE_TEXT below has neither, so a
        // successful install also shows that the self-test does not ask for an identical string.
        std::ofstream(resources / "selftest" / "selftest-fr.txt")
            << "Le patient tousse depuis trois jours.\n";
        fs::create_directories(bin);
        app.resources = resources;
        // Only the stand-ins in `bin` can be found; they reach the system tools themselves.
        env = {"PATH=" + bin.string(),
               "FAKE_LOG=" + log.string(),
               "HOME=" + root.path.string(),
               "LANG=C.UTF-8",
               "PYTHONDONTWRITEBYTECODE=1",
               "HF_ENDPOINT=" + hub.server.origin(),
               "UV_DEFAULT_INDEX=" + index.origin() + "/simple",
               "PIP_INDEX_URL=" + index.origin() + "/simple",
               "FAKE_ENGINE_TEXT=le patient tousse depuis trois jours"};
        // Points the install at the local hub: its repository, the revision named "main", and the
        // "ct2" folder inside it. Changing hub.commit later makes "main" stand for a new revision.
        options.model = engine_setup::ModelChoice{hub.repo, "main", "ct2"};
    }

    // Sets NAME=value, replacing an earlier value.
    void set_env(const std::string& entry) {
        // Keeps the "=" in the name, so that setting PATH does not also remove an entry such as
        // PATHEXT=. The entry must contain a "=": otherwise npos + 1 wraps to 0, the name is empty
        // and matches every entry.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
        env.push_back(entry);
    }

    // The package index as a blocked or offline network leaves it.
    void index_unreachable() {
        // uv reads the first variable and pip the second. Both are changed so that the same call
        // serves tests of either tool.
        set_env("UV_DEFAULT_INDEX=" + closed.origin() + "/simple");
        set_env("PIP_INDEX_URL=" + closed.origin() + "/simple");
    }

    // Puts the stand-in `fake` at `where` (a copy keeps its execute bit).
    void put(const char* fake, const fs::path& where) const {
        // Does not overwrite: copying to a path that already exists throws. The target may have
        // another name than the source, which is how one script plays both python3.11 and python3.
        fs::copy_file(fakes_dir / fake, where);
    }

    // Provides both interpreter names, so tests can see which one is preferred, and the pip that
    // the new venv's `python -m pip` ends up running.
    void put_system_python() const {
        put("python3.11", bin / "python3.11");
        put("python3.11", bin / "python3");
        put("pip", bin / "pip");
    }

    // Names no model, so the one in `options` is used. Blocks until the install has ended.
    [[nodiscard]] Result<void> install() {
        return install_sidecar_command(app, data, std::nullopt, env, options);
    }

    // Reads the log of all runs so far. A uv install that succeeds logs three calls, so a second
    // one in the same sandbox brings the count to six. Without a log file the result is empty.
    std::vector<Call> calls() const {
        std::vector<Call> found;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            const auto first = line.find('|');
            // For "uv|/d|venv" the bars are at 2 and 5, so the folder is the 2 characters from 3
            // on and the arguments start at 6. Only the first two bars split the line; later ones
            // stay in the arguments.
            const auto second = line.find('|', first + 1);
            found.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                             line.substr(second + 1)});
        }
        return found;
    }

    std::vector<Step> steps() {
        // An install may be running in another thread and adding events, so the list is read under
        // the app's own mutex.
        std::lock_guard lock(app.mutex);
        std::vector<Step> found;
        for (const auto& [name, payload] : app.events) {
            if (name != "sidecar-install-progress") continue;
            // The payload must hold exactly "step" and "message". This is checked on every event
            // read, so each test that calls steps() also guards the format.
            EXPECT_EQ(payload.size(), 2U) << payload.dump();
            EXPECT_EQ(payload.begin().key(), "step") << "the page gets the keys in their order";
            found.emplace_back(payload.at("step").get<std::string>(),
                               payload.at("message").get<std::string>());
        }
        return without_figures(found);
    }

    // The diagnoses sent to the page ("sidecar-install-failure").
    std::vector<nlohmann::ordered_json> failures() {
        std::lock_guard lock(app.mutex);
        std::vector<nlohmann::ordered_json> found;
        for (const auto& [name, payload] : app.events) {
            if (name == "sidecar-install-failure") found.push_back(payload);
        }
        return found;
    }

    // Only the marker's presence counts. It is an empty file, and the details of the install are
    // kept in the engine's record.
    [[nodiscard]] bool installed() const { return fs::exists(install_marker_path(data)); }

    [[nodiscard]] std::string installed_at() const {
        auto record = engine_setup::read_record(target);
        // An unreadable record gives "none" rather than a crash, so compare two stamps only
        // together with a check that an engine is installed.
        return record ? record->installed_at : "none";
    }

    // Runs the installed engine: a ping and a silent chunk, then end of input.
    [[nodiscard]] std::string run_engine() const {
        std::string silent;
        // Four base64 characters encode three bytes, so 1600 groups give 4800 zero bytes, which is
        // 1200 samples of 4 bytes, or 75 ms at 16000 Hz.
        for (int group = 0; group < 1600; ++group) silent += "AAAA";  // 1200 zero samples
        // The input goes through a file because popen with "r" only connects the output. Reaching
        // the end of that file is what tells the engine that no more commands follow.
        const fs::path input = root.path / "engine-input.jsonl";
        std::ofstream(input) << "{\"cmd\":\"ping\"}\n"
                             << R"({"cmd":"transcribe_chunk","session_id":"s","pcm_b64":")"
                             << silent << R"(","source_sample_rate":16000,"chunk_seq":0})"
                             << "\n";
        // The paths are quoted for the shell that popen starts. That shell inherits the test
        // process's environment and not `env`, so FAKE_ entries set in the sandbox do not change
        // what the engine answers here.
        const std::string command = "'" + interpreter_path(data).string() + "' '" +
                                    entry_script_path(data).string() + "' < '" + input.string() +
                                    "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return "popen failed";
        std::string output;
        char buffer[4096];
        // fread returns 0 once the engine has closed its output, which ends the loop. Reading must
        // finish before pclose, since an engine blocked on a full pipe would never exit.
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        // This is a wait status and not an exit code: a clean exit gives 0, while exit code 1
        // would show as "exit 256".
        const int status = ::pclose(pipe);
        return output + "exit " + std::to_string(status);
    }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty data folder
// and can use the Sandbox members by name.
struct Installer : ::testing::Test, Sandbox {};

void touch(const fs::path& path) {
    std::ofstream file(path);
}

// An install run in a thread of its own, held by the stand-in tools at its
// dependency step until `finish` (at the latest when this goes out of scope).
class HeldInstall {
public:
    explicit HeldInstall(Sandbox& sandbox) : go_(sandbox.root.path / "go") {
        // Added before the thread starts, because the install reads `env` from that thread. Until
        // finish() returns, the test must not modify `env`. The entry stays there afterwards, but
        // later installs are not held since the file it names then exists.
        sandbox.env.push_back("FAKE_BLOCK=" + go_.string());
        thread_ = std::thread([this, &sandbox] { result_ = sandbox.install(); });
    }
    // Releases the tools and joins even when a failed ASSERT leaves the test early. Destroying a
    // std::thread that is still joinable would terminate the whole program.
    ~HeldInstall() { (void)finish(); }
    // The thread holds a pointer to this object, so it must not be copied.
    HeldInstall(const HeldInstall&) = delete;
    HeldInstall& operator=(const HeldInstall&) = delete;

    // Lets the install go on and waits for its end.
    const Result<void>& finish() {
        // The file must appear before the join: the install waits for it, and joining first would
        // wait on a run that cannot go on.
        touch(go_);
        // The check lets this run twice, once from the test and once from the destructor. The join
        // also makes the result written by the thread readable here.
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    fs::path go_;
    Result<void> result_ = fail("not run");
    // Declared after the result so that it is destroyed first; the running thread writes to that
    // member.
    std::thread thread_;
};

// The complete output of run_engine() for a healthy engine: an answer to the ping, an empty
// partial text for the silent chunk, whose "committed" equals the 1200 samples sent, and a clean
// exit.
constexpr std::string_view working_engine_output =
    "{\"type\":\"pong\"}\n"
    "{\"type\":\"partial\",\"session_id\":\"s\",\"run\":0,\"text\":\"\",\"confidence\":0.5,\"chunk_seq\":0,"
    "\"committed\":1200}\n"
    "exit 0";

TEST_F(Installer, BundledUvComesFirst) {
    // All three ways to get a Python are on offer here, so the calls below show the order of
    // preference and not just what was available.
    put("uv", resources / "uv");
    put("uv", bin / "uv");
    put_system_python();

    ASSERT_TRUE(install()) << steps().size();

    // Built beside the installed engine, then moved in place.
    const std::string uv = (resources / "uv").string();
    EXPECT_THAT(calls(),
                ElementsAre(Call{uv, staging.string(), "python install 3.11"},
                            Call{uv, staging.string(), "venv --python 3.11 .venv"},
                            Call{uv, staging.string(),
                                 "pip install --python .venv/bin/python -r requirements.txt"}));
    EXPECT_EQ(steps(), then(uv_steps, model_and_test_steps));
    for (const char* name : source_files)
        EXPECT_EQ(read_file(target / name), read_file(sources / name)) << name;
    EXPECT_TRUE(fs::exists(interpreter_path(data)));
    EXPECT_TRUE(installed());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(fs::file_size(install_marker_path(data)), 0U);
    EXPECT_TRUE(failures().empty());
    // The venv was built under the staging path and is run here under the final one, so this also
    // covers the move.
    EXPECT_EQ(run_engine(), working_engine_output);
}

TEST_F(Installer, TheEngineIsPointedAtTheModelAndKnowsItsSelfTest) {
    put("uv", bin / "uv");
    ASSERT_TRUE(install());

    auto record = engine_setup::read_record(target);
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record->model_repo, hub.repo);
    EXPECT_EQ(record->model_commit, hub.commit);
    // The commit is part of the path, so two revisions of one repository can sit side by side
    // while engines are swapped.
    EXPECT_EQ(record->model_dir, data / "models" / "varnel--test-model" / hub.commit / "ct2");
    EXPECT_EQ(read_file(record->model_dir / "model.bin"), hub.files["ct2/model.bin"].content);
    EXPECT_DOUBLE_EQ(record->self_test.audio_seconds, 4.0);
    // Measured at run time, so only its sign can be checked.
    EXPECT_GT(record->self_test.compute_seconds, 0.0);

    const auto status = engine_setup::engine_status(data);
    EXPECT_EQ(status.at("installed"), true);
    EXPECT_EQ(status.at("model").at("repo"), hub.repo);
    EXPECT_EQ(status.at("model").at("variant"), "standard");
    EXPECT_EQ(status.at("self_test").at("slower_than_speech"), false);
    EXPECT_EQ(status.at("light_model_available"), false);
}

TEST_F(Installer, ModelsNoEngineUsesAreRemovedAfterASwap) {
    put("uv", bin / "uv");
    const fs::path models = data / "models";
    // Left by earlier runs: an older revision, and a download of another model never finished.
    fs::create_directories(models / "varnel--test-model" / std::string(40, '9') / "ct2");
    fs::create_directories(models / "someone--other-model" / std::string(40, '8') / "ct2");
    std::ofstream(models / "someone--other-model" / std::string(40, '8') / "ct2" / "model.bin.part")
        << "half";

    // Copied now because hub.commit is overwritten further down.
    const std::string first = hub.commit;
    ASSERT_TRUE(install());
    EXPECT_TRUE(fs::exists(models / "varnel--test-model" / first / ".complete"));
    EXPECT_FALSE(fs::exists(models / "varnel--test-model" / std::string(40, '9')));
    EXPECT_FALSE(fs::exists(models / "someone--other-model"));

    // The repository moves on: the engine being replaced keeps its model, the one before goes.
    const std::string second(40, 'b');
    const std::string third(40, 'c');
    hub.commit = second;
    ASSERT_TRUE(install());
    EXPECT_TRUE(fs::exists(models / "varnel--test-model" / first));
    EXPECT_TRUE(fs::exists(models / "varnel--test-model" / second));
    hub.commit = third;
    // After this run the installed engine uses the third revision and the one kept as previous
    // uses the second. Nothing refers to the first any more, so its folder goes.
    ASSERT_TRUE(install());
    EXPECT_FALSE(fs::exists(models / "varnel--test-model" / first));
    EXPECT_TRUE(fs::exists(models / "varnel--test-model" / second));
    EXPECT_TRUE(fs::exists(models / "varnel--test-model" / third));
    EXPECT_EQ(engine_setup::read_record(target)->model_commit, third);
}

TEST_F(Installer, UvOnPathWhenNoneUsableIsBundled) {
    // A bundled file that cannot run is passed over.
    std::ofstream(resources / "uv") << "not a program";
    put("uv", bin / "uv");
    put_system_python();

    ASSERT_TRUE(install());

    const std::string uv = (bin / "uv").string();
    ASSERT_EQ(calls().size(), 3U);
    for (const auto& call : calls()) EXPECT_EQ(call.program, uv);
    EXPECT_EQ(steps(), then(uv_steps, model_and_test_steps));
    EXPECT_TRUE(installed());
}

TEST_F(Installer, SystemPythonWithoutUv) {
    put_system_python();

    ASSERT_TRUE(install());

    const auto made = calls();
    ASSERT_EQ(made.size(), 3U);
    EXPECT_EQ(made[0].program, (bin / "python3.11").string());
    // Only the form of this first call is fixed: a short program passed on the command line, run
    // before any venv is made. Its text may change without breaking the test.
    EXPECT_THAT(made[0].arguments, StartsWith("-c "));
    EXPECT_EQ(made[1], (Call{(bin / "python3.11").string(), staging.string(), "-m venv .venv"}));
    // `.venv/bin/python -m pip` of the new venv, run in the folder being built.
    EXPECT_EQ(made[2],
              (Call{(bin / "pip").string(), staging.string(), "install -r requirements.txt"}));
    EXPECT_EQ(steps(), then(system_python_steps, model_and_test_steps));
    EXPECT_TRUE(installed());
    // The venv still works once its folder has been renamed.
    EXPECT_EQ(run_engine(), working_engine_output);
}

TEST_F(Installer, Python3WhenThereIsNoPython311) {
    // The same script under the other name. It logs the path it was started by, so the calls show
    // that python3 really was the one used.
    put("python3.11", bin / "python3");
    put("pip", bin / "pip");

    ASSERT_TRUE(install());

    const auto made = calls();
    ASSERT_EQ(made.size(), 3U);
    EXPECT_EQ(made[1], (Call{(bin / "python3").string(), staging.string(), "-m venv .venv"}));
    EXPECT_TRUE(installed());
}

struct Failure {
    std::string name;
    // Applied to a new sandbox just before its install, so it can place tools, add environment
    // entries or stop servers.
    std::function<void(Sandbox&)> setup;
    // Compared with the outermost error text in full. A "{staging}" in it is replaced by the
    // sandbox's own path where a test supports that.
    std::string message;
    std::string last_step;
    // The machine-readable cause in the diagnosis sent to the page. Different steps can share one,
    // and one step can end in several.
    std::string kind;
};

TEST_F(Installer, SystemPythonFailuresStopAtTheirStep) {
    const std::string hint =
        "Installez les paquets Debian python3 et python3-venv (sudo apt install python3 "
        "python3-venv), puis relancez l'installation.";
    const std::vector<Failure> cases = {
        {"no Python at all", [](Sandbox&) {},
         "Python 3.11 est introuvable sur cet ordinateur. " + hint, "InstallPython", "no_python"},
        {"Python too old",
         [](Sandbox& t) {
             t.put("python3.11", t.bin / "python3");
             t.env.push_back("FAKE_PYTHON_VERSION=3.9");
         },
         "Le Python de cet ordinateur (version 3.9) est trop ancien : il faut Python 3.11 ou plus "
         "récent. " +
             hint,
         "InstallPython", "no_python"},
        {"no venv module",
         [](Sandbox& t) {
             t.put_system_python();
             t.env.push_back("FAKE_PYTHON_NO_VENV=1");
         },
         "Le module venv de Python est absent de cet ordinateur. " + hint, "InstallPython",
         "no_venv"},
        {"venv fails",
         [](Sandbox& t) {
             // The disk is not actually filled, so the kind "disk_full" here follows from the
             // error text that the scripted Python prints.
             t.put_system_python();
             t.env.push_back("FAKE_PYTHON_VENV_FAIL=1");
         },
         "python3.11 -m venv .venv failed: Error: [Errno 28] No space left on device: "
         "'{staging}/.venv'\n",
         "CreateVenv", "disk_full"},
        {"pip fails",
         [](Sandbox& t) {
             t.put_system_python();
             t.env.push_back("FAKE_PIP_FAIL=1");
         },
         ".venv/bin/python -m pip install -r requirements.txt failed: ERROR: Could not find a "
         "version "
         "that satisfies the requirement ctranslate2==4.5.0\n",
         "InstallDeps", "other"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        // Each case needs its own sandbox: put() cannot overwrite, and events from an earlier case
        // would mix with this one.
        Sandbox t;
        failure.setup(t);
        auto result = t.install();
        ASSERT_FALSE(result);
        std::string expected = failure.message;
        if (auto at = expected.find("{staging}"); at != std::string::npos) {
            // The table is built before any sandbox exists, so the path is filled in here.
            // "{staging}" is 9 characters long.
            expected.replace(at, 9, t.staging.string());
        }
        EXPECT_EQ(result.error().outermost(), expected);
        const auto seen = t.steps();
        // Calling back() on an empty list is undefined, so the test stops here if no step was
        // reported.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, failure.last_step);
        EXPECT_FALSE(t.installed());
        const auto diagnoses = t.failures();
        ASSERT_EQ(diagnoses.size(), 1U);
        EXPECT_EQ(diagnoses[0].at("kind"), failure.kind);
    }
}

TEST_F(Installer, FailuresComeWithAFrenchDiagnosisAndTheToolsOutput) {
    const std::vector<Failure> cases = {
        {"no Internet",
         [](Sandbox& t) {
             t.env.push_back("FAKE_UV_FAIL=python");
             // uv's words are the same in this case and the next. What differs is whether the
             // servers answer, and that alone turns "other" into "no_internet".
             t.index_unreachable();
             t.hub.server.stop();
         },
         "uv [\"python\", \"install\", \"3.11\"] failed: error: Failed to download "
         "https://example.invalid/cpython-3.11.11.tar.gz\n  Caused by: dns error: failed to lookup "
         "address information\n",
         "InstallPython", "no_internet"},
        // The package index and the model host answer: whatever uv says, this
        // is no lack of Internet (nor of the package index, which Python does
        // not come from).
        {"Python's download fails with Internet there",
         [](Sandbox& t) { t.env.push_back("FAKE_UV_FAIL=python"); },
         "uv [\"python\", \"install\", \"3.11\"] failed: error: Failed to download "
         "https://example.invalid/cpython-3.11.11.tar.gz\n  Caused by: dns error: failed to lookup "
         "address information\n",
         "InstallPython", "other"},
        {"venv", [](Sandbox& t) { t.env.push_back("FAKE_UV_FAIL=venv"); },
         "uv [\"venv\", \"--python\", \"3.11\", \".venv\"] failed: error: Failed to "
         "create virtualenv\n  Caused by: Permission denied (os error 13)\n",
         "CreateVenv", "other"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        Sandbox t;
        t.put("uv", t.resources / "uv");
        failure.setup(t);
        auto result = t.install();
        ASSERT_FALSE(result);
        // The command's own text is uv's, verbatim.
        EXPECT_EQ(result.error().outermost(), failure.message);
        EXPECT_EQ(t.steps().back().first, failure.last_step);
        EXPECT_FALSE(t.installed());
        const auto diagnoses = t.failures();
        ASSERT_EQ(diagnoses.size(), 1U);
        EXPECT_EQ(diagnoses[0].at("kind"), failure.kind);
        EXPECT_THAT(diagnoses[0].at("details").get<std::string>(), HasSubstr("Caused by"));
    }
    // Repeats the first case to check the complete wording that the page shows, which the table
    // leaves out.
    Sandbox offline;
    offline.put("uv", offline.bin / "uv");
    offline.env.push_back("FAKE_UV_FAIL=python");
    offline.index_unreachable();
    offline.hub.server.stop();
    ASSERT_FALSE(offline.install());
    const auto diagnosis = offline.failures().at(0);
    EXPECT_EQ(diagnosis.at("kind"), "no_internet");
    EXPECT_EQ(diagnosis.at("title"), "Pas de connexion à Internet.");
    EXPECT_EQ(diagnosis.at("advice"),
              "Vérifiez que cet ordinateur est connecté à Internet (câble, Wi-Fi, proxy du "
              "cabinet), puis relancez l'installation.");
    const auto details = diagnosis.at("details").get<std::string>();
    // The tool's output comes first, unchanged, then a blank line and the result of the network
    // check made after the failure.
    EXPECT_THAT(details, StartsWith("error: Failed to download "
                                    "https://example.invalid/cpython-3.11.11.tar.gz\n"
                                    "  Caused by: dns error: failed to lookup address "
                                    "information\n\nVérification du réseau après l'échec :\n"));
    // The match stops at the opening bracket because the reason that follows depends on the
    // system.
    EXPECT_THAT(details, HasSubstr("- dépôt des paquets Python (" + offline.closed.origin() +
                                   "/simple) : ne répond pas ("));
    EXPECT_THAT(details, HasSubstr("- serveur du modèle de reconnaissance (" +
                                   offline.hub.server.origin() + ") : ne répond pas ("));
}

// The dependency step fails the way a blocked or offline network makes it
// fail, with words that name no network fault: the diagnosis comes from
// asking the package index and the model host directly.
TEST_F(Installer, ADependencyStepWithoutItsPackageIndexSaysWhichServerIsSilent) {
    struct Case {
        std::string name;
        bool with_uv;
        // Decides the expected kind by itself: with the package index silent in every case, a
        // model host that answers gives "index_unreachable" and one that does not gives
        // "no_internet", whichever tool is used.
        bool model_host_answers;
        std::string kind;
        std::string title;
        std::string out;  // a line the tool printed on stdout
        std::string err;  // and one on stderr
    };
    const std::string index_title = "Le dépôt des paquets Python est injoignable.";
    const std::string offline_title = "Pas de connexion à Internet.";
    const std::string uv_out = "Using Python 3.11.11 environment at: .venv";
    const std::string uv_err = "  × No solution found when resolving dependencies:";
    const std::string pip_out = "Looking in indexes: ";
    const std::string pip_err =
        "ERROR: Could not find a version that satisfies the requirement numpy==2.1.3 (from "
        "versions: none)";
    const std::vector<Case> cases = {
        {"uv, model host answers", true, true, "index_unreachable", index_title, uv_out, uv_err},
        {"uv, nothing answers", true, false, "no_internet", offline_title, uv_out, uv_err},
        {"pip, model host answers", false, true, "index_unreachable", index_title, pip_out,
         pip_err},
        {"pip, nothing answers", false, false, "no_internet", offline_title, pip_out, pip_err},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox t;
        if (test.with_uv) {
            t.put("uv", t.bin / "uv");
            t.env.push_back("FAKE_UV_FAIL=index");
        } else {
            t.put_system_python();
            t.env.push_back("FAKE_PIP_FAIL=index");
        }
        t.index_unreachable();
        if (!test.model_host_answers) t.hub.server.stop();

        auto result = t.install();

        ASSERT_FALSE(result);
        EXPECT_EQ(t.steps().back().first, "InstallDeps");
        const auto diagnoses = t.failures();
        ASSERT_EQ(diagnoses.size(), 1U);
        EXPECT_EQ(diagnoses[0].at("kind"), test.kind);
        EXPECT_EQ(diagnoses[0].at("title"), test.title);
        const auto details = diagnoses[0].at("details").get<std::string>();
        // Both of the tool's streams, then what the probe found.
        EXPECT_THAT(details, HasSubstr(test.out));
        EXPECT_THAT(details, HasSubstr(test.err));
        EXPECT_THAT(details, HasSubstr("- dépôt des paquets Python (" + t.closed.origin() +
                                       "/simple) : ne répond pas ("));
        // The expected text includes ") : " just before the verdict, so "répond" cannot match by
        // accident inside "ne répond pas".
        EXPECT_THAT(details,
                    HasSubstr("- serveur du modèle de reconnaissance (" + t.hub.server.origin() +
                              ") : " + (test.model_host_answers ? "répond" : "ne répond pas")));
        // The command's own text stays the tool's stderr.
        EXPECT_THAT(result.error().outermost(), HasSubstr(test.err));
        // The tool's stdout appears in the diagnosis details only, and the error text keeps to
        // stderr.
        EXPECT_THAT(result.error().outermost(), Not(HasSubstr(test.out)));
        EXPECT_FALSE(t.installed());
    }
}

TEST_F(Installer, NotEnoughRoomForTheDependencies) {
    put("uv", bin / "uv");
    // 2 to the power of 60 bytes is about 1.15 billion gigabytes, more than the free space of any
    // machine running this, so the check fails without filling a disk.
    options.dependencies_bytes = 1ULL << 60;

    ASSERT_FALSE(install());

    EXPECT_EQ(steps().back().first, "InstallDeps");
    ASSERT_EQ(failures().size(), 1U);
    EXPECT_EQ(failures()[0].at("kind"), "disk_full");
    // Both amounts depend on the machine or on formatting, so only the sentence around them is
    // fixed.
    EXPECT_THAT(
        failures()[0].at("title").get<std::string>(),
        ::testing::MatchesRegex("Espace disque insuffisant : .* libres, .* nécessaires\\."));
    // The two calls are the Python download and the venv, so the space check comes after them and
    // before the dependencies.
    EXPECT_EQ(calls().size(), 2U) << "pip never ran";
}

TEST_F(Installer, AModelServerThatCannotBeReachedIsDiagnosed) {
    for (bool index_answers : {true, false}) {
        SCOPED_TRACE(index_answers ? "the package index answers" : "nothing answers");
        Sandbox t;
        t.put("uv", t.bin / "uv");
        // The model host is down in both rounds, and the package index decides whether the fault
        // is that one server or the whole connection.
        t.hub.server.stop();
        if (!index_answers) t.index_unreachable();

        auto result = t.install();

        ASSERT_FALSE(result);
        // The size line "0 / 1 Mo" is missing because the hub never answered, so the announcement
        // is the last step seen.
        EXPECT_EQ(t.steps().back(),
                  (Step{"DownloadModel", "Téléchargement du modèle de reconnaissance…"}));
        const auto diagnosis = t.failures().at(0);
        EXPECT_EQ(diagnosis.at("kind"), index_answers ? "model_server_unreachable" : "no_internet");
        EXPECT_EQ(diagnosis.at("title"),
                  index_answers ? "Le serveur du modèle de reconnaissance est injoignable."
                                : "Pas de connexion à Internet.");
        EXPECT_THAT(diagnosis.at("details").get<std::string>(),
                    HasSubstr("- serveur du modèle de reconnaissance (" + t.hub.server.origin() +
                              ") : ne répond pas ("));
        EXPECT_FALSE(t.installed());
    }
}

TEST_F(Installer, UvThatCannotStart) {
    std::ofstream(resources / "uv") << "#!/nonexistent/interpreter\n";
    // Unlike the plain file in UvOnPathWhenNoneUsableIsBundled, this one is executable, so it is
    // selected and fails only when started. There is no fallback to another tool at that point.
    fs::permissions(resources / "uv", fs::perms::owner_all);

    auto result = install();

    ASSERT_FALSE(result);
    // The command alone, without " failed:" and an output, because the program never ran and
    // printed nothing.
    EXPECT_EQ(result.error().outermost(), "uv [\"python\", \"install\", \"3.11\"]");
    EXPECT_EQ(steps().back().first, "InstallPython");
}

TEST_F(Installer, MissingRequirementsStopsAfterThreeCopies) {
    put("uv", resources / "uv");
    // The sources are copied in a fixed order with requirements.txt after the three Python files,
    // so exactly those three are expected in the staging folder.
    fs::remove(sources / "requirements.txt");

    auto result = install();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "copy " + (sources / "requirements.txt").string() +
                                              " → " + (staging / "requirements.txt").string());
    EXPECT_EQ(steps(), (std::vector<Step>{{"CopySources", "Copie des fichiers sources"}}));
    // What the failed run copied is left where it built, for a look.
    for (const char* name : {"main.py", "vad.py", "whisper_runner.py"})
        EXPECT_TRUE(fs::exists(staging / name));
    EXPECT_FALSE(fs::exists(staging / "requirements.txt"));
    // No tool is started until every source has been copied.
    EXPECT_TRUE(calls().empty());
}

TEST_F(Installer, TargetThatCannotBeCreated) {
    // The sandbox names this folder without creating it, so a plain file can take its place and
    // make the creation of folders below it fail.
    std::ofstream(data) << "a file where the data folder should be";

    auto result = install();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "create target_dir");
}

TEST_F(Installer, UnknownResourceFolder) {
    app.resources.clear();
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "dossier des ressources introuvable");
    // The resource folder is resolved before the first progress event is sent.
    EXPECT_TRUE(steps().empty());
}

TEST_F(Installer, ModelChoices) {
    // This build names no lighter model.
    auto light = install_sidecar_command(app, data, "light", env, {});
    ASSERT_FALSE(light);
    EXPECT_EQ(light.error().outermost(), "aucun modèle léger n'est prévu par cette version");
    auto unknown = install_sidecar_command(app, data, "énorme", env, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().outermost(), "modèle inconnu : énorme");
    // A refused model stops the install before any source is copied.
    EXPECT_FALSE(fs::exists(data / "sidecar.new" / "main.py"));
}

TEST_F(Installer, SecondRunOverAFinishedInstallLeavesAWorkingEngine) {
    for (bool with_uv : {true, false}) {
        SCOPED_TRACE(with_uv ? "uv" : "system Python");
        Sandbox t;
        if (with_uv) {
            t.put("uv", t.bin / "uv");
        } else {
            t.put_system_python();
        }
        ASSERT_TRUE(t.install());
        // The events of both runs end up in one list, so this length marks where the second run
        // begins.
        const auto first = t.steps();
        const auto first_installed_at = t.installed_at();
        ASSERT_TRUE(t.install());
        const auto both = t.steps();
        // The model is already there: it is listed again, not fetched again.
        auto expected = first;
        // The model files are already complete in the second run, so the count never shows 0; the
        // final "1 / 1" line is still sent.
        std::erase(expected, Step{"DownloadModel",
                                  "Téléchargement du modèle de reconnaissance… 0 / 1\u00a0Mo"});
        // Compares only the part added by the second run. The cast gives the signed offset that
        // iterator arithmetic expects.
        EXPECT_EQ(std::vector<Step>(both.begin() + static_cast<long>(first.size()), both.end()),
                  expected);
        EXPECT_TRUE(t.installed());
        // The stamps must be fine enough to differ between two runs made one right after the
        // other.
        EXPECT_NE(t.installed_at(), first_installed_at);
        EXPECT_TRUE(fs::exists(interpreter_path(t.data)));
        EXPECT_EQ(t.run_engine(), working_engine_output);
        // The replaced engine is kept until the next run: it may still be running.
        EXPECT_TRUE(fs::exists(t.data / "sidecar.previous" / "main.py"));
    }
}

TEST_F(Installer, AReinstallThatFailsItsSelfTestKeepsTheWorkingEngine) {
    put("uv", bin / "uv");
    ASSERT_TRUE(install());
    const auto first_installed_at = installed_at();

    // The new engine hears something else than the sample's words.
    std::erase_if(env,
                  [](const std::string& entry) { return entry.starts_with("FAKE_ENGINE_TEXT="); });
    env.push_back("FAKE_ENGINE_TEXT=Sous-titrage Société Radio-Canada");
    auto result = install();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "auto-test du moteur échoué");
    EXPECT_EQ(steps().back().first, "SelfTest");
    EXPECT_NE(steps().back().second, "Installation terminée");
    // The first install succeeded and sent no diagnosis, so index 0 belongs to the second.
    const auto diagnosis = failures().at(0);
    EXPECT_EQ(diagnosis.at("kind"), "self_test_failed");
    EXPECT_EQ(diagnosis.at("title"), "Le nouveau moteur n'a pas réussi son auto-test.");
    EXPECT_THAT(diagnosis.at("details").get<std::string>(),
                HasSubstr("Texte reconnu : Sous-titrage"));
    // The engine installed before is untouched and still answers.
    EXPECT_TRUE(installed());
    // An unchanged stamp shows that the engine in place is the one from before and not a rebuilt
    // copy.
    EXPECT_EQ(installed_at(), first_installed_at);
    EXPECT_EQ(run_engine(), working_engine_output);
}

TEST_F(Installer, TheOldEngineKeepsWorkingWhileANewOneIsBuilt) {
    put("uv", bin / "uv");
    ASSERT_TRUE(install());
    HeldInstall second(*this);
    // The first install logged three calls and the second logs three more, the last being the
    // dependency step, so six means the new run has reached the point where it is held.
    ASSERT_TRUE(test_support::eventually([&] { return calls().size() >= 6; }));

    EXPECT_TRUE(installed());
    EXPECT_EQ(run_engine(), working_engine_output);
    // Shows that the new venv exists beside the old engine at the moment the old one answered.
    EXPECT_TRUE(fs::exists(staging / ".venv"));

    const auto& finished = second.finish();
    EXPECT_TRUE(finished) << finished.error().full();
    EXPECT_TRUE(installed());
}

TEST_F(Installer, DeadlineAndQuitEndTheToolsAndKeepTheInstalledEngine) {
    for (bool by_quit : {false, true}) {
        SCOPED_TRACE(by_quit ? "quit" : "deadline");
        Sandbox t;
        t.put("uv", t.bin / "uv");
        ASSERT_TRUE(t.install());
        const auto first_installed_at = t.installed_at();
        const fs::path helper_pid = t.root.path / "helper.pid";
        // No one creates this file, so uv stays in its dependency step until it is killed. It is
        // set after the first install, which would otherwise hang too.
        t.env.push_back("FAKE_BLOCK=" + (t.root.path / "never").string());
        t.env.push_back("FAKE_UV_GRANDCHILD=" + helper_pid.string());
        // Long enough for the steps before the dependencies on a loaded machine.
        if (!by_quit) t.options.overall_limit = std::chrono::seconds(8);
        std::thread quitter;
        if (by_quit) {
            quitter = std::thread([&] {
                (void)test_support::eventually([&] { return fs::exists(helper_pid); });
                stop_running();
            });
        }

        auto result = t.install();
        // Joined before the first ASSERT: leaving the loop early with a joinable thread would
        // terminate the program.
        if (quitter.joinable()) quitter.join();

        ASSERT_FALSE(result);
        const auto diagnosis = t.failures().at(0);
        EXPECT_EQ(diagnosis.at("kind"), by_quit ? "stopped" : "deadline");
        if (!by_quit) {
            // The limit was 8 seconds, so this also checks that a delay under a minute is shown as
            // 1 minute.
            EXPECT_EQ(diagnosis.at("title"), "L'installation a dépassé le délai de 1 minute.");
        }
        // The helper uv started is ended with it.
        ASSERT_TRUE(fs::exists(helper_pid));
        const int helper = std::stoi(read_file(helper_pid));
        EXPECT_TRUE(test_support::eventually(
            [&] {
                // Signal 0 sends nothing and only asks whether the process exists, so an error
                // here means that it is gone.
                if (::kill(helper, 0) != 0) return true;
                const std::string stat = read_file(fmt::format("/proc/{}/stat", helper));
                // A killed process stays listed as a zombie, state Z, until its parent collects
                // it, and that counts as ended. The state follows the program name, which may
                // contain brackets, hence the search for the last one: in "42 (uv) Z" it is at 6
                // and the state at 8.
                return stat.substr(stat.rfind(')') + 2, 1) == "Z";
            },
            std::chrono::seconds(10)));
        EXPECT_TRUE(t.installed());
        EXPECT_EQ(t.installed_at(), first_installed_at);
    }
}

TEST_F(Installer, ASecondInstallWhileOneRunsIsRefused) {
    put("uv", bin / "uv");
    HeldInstall first(*this);

    // Wait until the first run is inside its dependency step.
    ASSERT_TRUE(test_support::eventually([&] { return calls().size() >= 3; }));

    // A separate app, so that its empty event list below proves the refused call told the page
    // nothing, not even a failure.
    FakeAppHandle other;
    other.resources = resources;
    // Uses the same data folder as the held run. The refusal comes back at once as an error
    // instead of waiting for the first install.
    auto second = install_sidecar_command(other, data, std::nullopt, env, options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().outermost(),
              "Une installation du moteur de reconnaissance vocale est déjà en cours. Attendez "
              "qu'elle se termine.");
    EXPECT_TRUE(other.events.empty());

    const auto& finished = first.finish();
    EXPECT_TRUE(finished) << finished.error().full();
    // The flag is released: a later run goes ahead.
    EXPECT_TRUE(install());
}

TEST(ProgressLine, OneCleanLine) {
    // 238 one-byte letters and two "é" of two bytes make 242 bytes. The expected result keeps the
    // first 240, which end on a whole "é", and adds the ellipsis.
    const std::string long_line = std::string(238, 'a') + "éé";
    // In order: outer spaces are trimmed, colour codes removed, a tab becomes a space, an invalid
    // byte becomes the Unicode replacement character, a blank line becomes empty, and an overlong
    // line is cut.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Resolved 3 packages in 1s  ", "Resolved 3 packages in 1s"},
        {"\x1b[32m━━━━\x1b[0m 12.0/37.2 MB", "━━━━ 12.0/37.2 MB"},
        {"tab\there", "tab here"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {" \t ", ""},
        {long_line, std::string(238, 'a') + "é…"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(progress_line(raw), expected) << raw;
}

TEST(ProgressEventJson, StepThenMessage) {
    // Compared as text and not as JSON, because the order of the keys matters to the page.
    EXPECT_EQ(to_json({InstallStep::CreateVenv, "Création du venv"}).dump(),
              R"({"step":"CreateVenv","message":"Création du venv"})");
}

TEST(InstallCommand, RunsOnTheTaskPool) {
    const auto table = commands::core_commands();
    const auto found = std::find_if(table.begin(), table.end(), [](const auto& command) {
        return command.name == "install_sidecar";
    });
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(found, table.end());
    // An install blocks its caller until the tools have ended, which can take minutes, so the
    // command must not run on the thread that dispatches it.
    EXPECT_EQ(found->runs, commands::RunsOn::async);
}

TEST(FindOnPath, SkipsRelativeAndMissingEntries) {
    TempDir dir;
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    // Has the right name but no execute bit, so the search must go on to the next folder.
    std::ofstream(dir.path / "a" / "tool") << "not executable";
    fs::copy_file(fakes_dir / "uv", dir.path / "b" / "tool");
    // PATH starts with an empty entry, which a shell would read as the current folder, then a
    // relative one, a missing folder, "a" and "b". Only the last holds a usable match.
    const Environment env = {"PATH=:relative:" + (dir.path / "missing").string() + ":" +
                             (dir.path / "a").string() + ":" + (dir.path / "b").string()};
    EXPECT_EQ(find_on_path("tool", env), dir.path / "b" / "tool");
    EXPECT_EQ(find_on_path("other", env), std::nullopt);
    // Without a PATH entry the answer is nothing, not an error.
    EXPECT_EQ(find_on_path("tool", {}), std::nullopt);
}

}  // namespace
}  // namespace varnel::stt::install::installer
