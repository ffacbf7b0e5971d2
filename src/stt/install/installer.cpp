/*
 * Builds the speech engine in a staging folder and moves it into place only once it has passed a
 * self-test. Source files, Python, a virtual environment, dependencies, the model and the test
 * follow one another under a single deadline and stop token, which the Run struct hands to the
 * steps. Progress goes out as events. A failure comes back as an error for the caller paired with
 * a diagnosis, which the command function emits as an event of its own. State under run_mutex
 * admits one run at a time and lets stop_running end it from another thread.
 */
#include "stt/install/installer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/app_handle.hpp"
#include "stt/install/reachability.hpp"
#include "stt/install/self_test.hpp"
#include "stt/sidecar_layout.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::stt::install::installer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using install_diagnosis::Diagnosis;
using install_diagnosis::Kind;

namespace {

constexpr std::string_view copy_message = "Copie des fichiers sources";
constexpr std::string_view download_python_message = "Téléchargement de Python 3.11 (~25 MB)";
constexpr std::string_view system_python_message = "Python 3.11 du système";
constexpr std::string_view venv_message = "Création du venv";
constexpr std::string_view deps_message = "Installation des dépendances (~1 GB, plusieurs minutes)";
constexpr std::string_view model_message = "Téléchargement du modèle de reconnaissance…";
constexpr std::string_view self_test_message =
    "Essai du moteur sur une phrase enregistrée (chargement du modèle, puis transcription)…";
constexpr std::string_view done_message = "Installation terminée";

constexpr std::string_view already_running_message =
    "Une installation du moteur de reconnaissance vocale est déjà en cours. Attendez qu'elle se "
    "termine.";
constexpr std::string_view install_packages_hint =
    "Installez les paquets Debian python3 et python3-venv (sudo apt install python3 "
    "python3-venv), puis relancez l'installation.";

// Longest progress message, in bytes.
constexpr std::size_t max_progress_bytes = 240;

// Prints "<major>.<minor> venv" or "<major>.<minor> novenv": whether this
// Python can build a virtual environment (Debian splits ensurepip off into
// python3-venv).
constexpr const char* python_probe =
    "import sys\n"
    "try:\n"
    "    import ensurepip, venv\n"
    "except ImportError:\n"
    "    state = 'novenv'\n"
    "else:\n"
    "    state = 'venv'\n"
    "print('%d.%d %s' % (sys.version_info[0], sys.version_info[1], state))\n";

// The run in progress, so that quitting can stop it.
std::mutex run_mutex;
// Both variables are read and written under run_mutex. run_stop is replaced when a run starts,
// because a stop_source that has been triggered cannot be reset and would end the next run at
// once.
bool run_active = false;
std::stop_source run_stop;

void emit(platform::AppHandle& app, InstallStep step, std::string_view message) {
    app.emit(progress_event, to_json(ProgressEvent{step, std::string(message)}));
}

// The argument list the way the messages show it: ["python", "install", "3.11"].
std::string debug_list(const std::vector<std::string>& arguments) {
    std::string shown = "[";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) shown += ", ";
        shown += text::quoted(arguments[index]);
    }
    return shown + "]";
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return line;
}

// Decides whether the bundled uv can be used: a missing file, a folder and a file without execute
// permission all count as no.
bool is_executable_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// The overall limit the way the diagnosis names it.
std::chrono::minutes limit_minutes(std::chrono::milliseconds limit) {
    // Rounds up and never names zero minutes: 90 seconds are shown as 2 minutes, 20 seconds as 1,
    // and a limit of 0 also as 1.
    return std::max(std::chrono::minutes(1), std::chrono::ceil<std::chrono::minutes>(limit));
}

// An empty answer means the server was not asked, which must not be logged as silence.
std::string answer_word(const reachability::Probe& probe) {
    if (!probe.answered) return "not probed (" + probe.reason + ")";
    return *probe.answered ? "answers" : "does not answer (" + probe.reason + ")";
}

// What every step of one run shares: its limits, the environment of its
// tools and where disk space is counted.
struct Run {
    // These refer to the arguments of install_sidecar, so a Run must not outlive that call. The
    // deadline is a fixed point in time: what one step uses up is lost to the later ones.
    const InstallPaths& paths;
    const Environment& env;
    const Options& options;
    Clock::time_point deadline;

    // kill_grace keeps its default of 2 seconds, so a tool that ignores SIGTERM can last that much
    // longer than the deadline.
    [[nodiscard]] install_process::Limits child_limits() const {
        return {.deadline = deadline, .stop = options.stop};
    }

    // Asks the package index `tool` uses and the model host whether they
    // answer, within the probe's limit and what is left of the run's.
    [[nodiscard]] install_diagnosis::Reachability check_network(reachability::Tool tool,
                                                                const fs::path& working_dir) const {
        const std::string index =
            reachability::package_index(tool, env, working_dir, working_dir / "requirements.txt");
        const std::string host = reachability::model_host(env);
        // Measured after the two addresses are worked out, so the time that takes is already off
        // the probe's share.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A probe cut short by the run's end would read as silence: none then.
        if (left.count() <= 0 || options.stop.stop_requested()) return {};
        // With a probe limit of 10 seconds and 4 left in the run, the probe gets 4.
        const auto both = reachability::probe_both(
            index, host, env, std::min(options.probe_limit, left), options.stop);
        // Checked again because a stop during the probe leaves answers that say nothing about the
        // servers. An empty Reachability means "not asked", which is read differently from "no
        // answer".
        if (options.stop.stop_requested()) return {};
        logging::info(log_target, "after the failure: package index {} {}, model host {} {}",
                      reachability::shown_address(index), answer_word(both.index),
                      reachability::shown_address(host), answer_word(both.model_host));
        return {both.index.answered, both.model_host.answered, reachability::report(both)};
    }

    // Builds the failure for a child that did not exit by itself. Callers must have ruled out
    // `exited` before, since anything but `stopped` is told as a passed deadline. A stop keeps no
    // details: its diagnosis takes none.
    [[nodiscard]] Failure ended_early(install_process::Ending ending, Error error,
                                      std::string details) const {
        if (ending == install_process::Ending::stopped) {
            return {std::move(error).context("installation interrompue"),
                    install_diagnosis::stopped()};
        }
        return {
            std::move(error).context("délai de l'installation dépassé"),
            install_diagnosis::deadline(limit_minutes(options.overall_limit), std::move(details))};
    }
};

// A step that goes over the network: what its failure is read as, and
// which tool's package index it uses.
struct NetworkUse {
    install_diagnosis::NetworkStep step;
    reachability::Tool tool;
};

// Wraps a failure so that functions with different success types can return it with the same
// words.
std::unexpected<Failure> failed(Failure failure) {
    return std::unexpected(std::move(failure));
}

// Runs one step's command. `shown` is how the messages name it: "{shown}"
// when it cannot start, "{shown} failed: {stderr}" when it fails.
std::expected<void, Failure> run_step(const Run& run, const fs::path& program,
                                      const std::vector<std::string>& arguments,
                                      const std::string& shown, const fs::path& working_dir,
                                      const install_process::LineSink& on_line,
                                      std::optional<NetworkUse> network = {}) {
    logging::debug(log_target, "run {}", shown);
    auto outcome =
        install_process::run(program, arguments, working_dir, run.env, run.child_limits(), on_line);
    if (!outcome) {
        // No child ran, so there is no output to read: the system's reason stands in for it. It is
        // copied here because the next statement moves the error away.
        const std::string reason = outcome.error().full();
        return failed({std::move(outcome.error()).context(shown),
                       install_diagnosis::from_tool_output(reason, std::nullopt)});
    }
    // Tested before succeeded(), which is false in these cases too: a stop requested by the user
    // would otherwise be told as a failure of the tool.
    if (outcome->ending != install_process::Ending::exited) {
        return failed(
            run.ended_early(outcome->ending, Error(shown), text::to_valid_utf8(outcome->output)));
    }
    if (!outcome->succeeded()) {
        logging::warn(log_target, "{} ended with status {}", shown, outcome->wait_status);
        // Tools may print any bytes, and a capture shortened at the front may begin inside a
        // character. The text ends up in JSON, which has to be valid UTF-8.
        const std::string err = text::to_valid_utf8(outcome->err);
        // Both streams, as they came: what the technical details show.
        const std::string details = text::to_valid_utf8(outcome->output);
        const auto free_now = install_diagnosis::free_bytes(run.paths.data_dir);
        // Only a step that names its network use has the servers asked after a failure; for the
        // others the output and the free space decide alone.
        auto diagnosis = network ? install_diagnosis::from_network_failure(
                                       network->step, details, free_now,
                                       run.check_network(network->tool, working_dir))
                                 : install_diagnosis::from_tool_output(details, free_now);
        return failed({Error(fmt::format("{} failed: {}", shown, err)), std::move(diagnosis)});
    }
    return {};
}

struct SystemPython {
    fs::path program;
    std::string name;
};

// Finds a Python 3.11 or newer that can make a virtual environment.
std::expected<SystemPython, Failure> find_system_python(const Run& run,
                                                        const fs::path& working_dir) {
    // These remember why a candidate was refused, so that the message after the loop can name the
    // reason. `details` gathers a line for a name that is absent, does not answer or gives a
    // version.
    std::optional<std::string> too_old;
    bool missing_venv = false;
    std::string details;
    for (const char* name : {"python3.11", "python3"}) {
        auto program = find_on_path(name, run.env);
        if (!program) {
            details += fmt::format("{} : absent du PATH\n", name);
            continue;
        }
        auto probe = install_process::run(*program, {"-c", python_probe}, working_dir, run.env,
                                          run.child_limits(), {});
        // A stop or a passed deadline ends the search: the next name would run into the same
        // limit.
        if (probe && probe->ending != install_process::Ending::exited) {
            return failed(run.ended_early(probe->ending, Error(name), ""));
        }
        if (!probe || !probe->succeeded()) {
            logging::warn(log_target, "{} ({}) does not answer as a Python", name,
                          program->string());
            details +=
                fmt::format("{} ({}) : ne répond pas comme un Python\n", name, program->string());
            continue;
        }
        const std::string answer(text::trim(probe->out));
        details += fmt::format("{} ({}) : {}\n", name, program->string(), answer);
        // For "3.11 venv" the space is at 4, the version is "3.11" and the dot is at 1, which
        // gives major 3 and minor 11. Without a space the whole answer is taken as the version and
        // refused further down for lack of "venv". Text that std::stoi cannot read throws, and the
        // next name is tried.
        const auto space = answer.find(' ');
        const std::string version = answer.substr(0, space);
        const auto dot = version.find('.');
        int major = 0;
        int minor = 0;
        try {
            major = std::stoi(version.substr(0, dot));
            minor = dot == std::string::npos ? 0 : std::stoi(version.substr(dot + 1));
        } catch (const std::exception&) {
            logging::warn(log_target, "{} gave an unreadable version", name);
            continue;
        }
        // Compared as numbers because text would mislead: "3.9" sorts after "3.11".
        if (major < 3 || (major == 3 && minor < 11)) {
            too_old = version;
            continue;
        }
        if (space == std::string::npos || answer.substr(space + 1) != "venv") {
            missing_venv = true;
            continue;
        }
        logging::info(log_target, "using the system Python {} ({})", version, program->string());
        return SystemPython{*program, name};
    }
    // Comes before the age check: if python3.11 lacks venv and python3 is 3.9, a recent enough
    // Python is there and only its venv module is wanting, so the message about the old version
    // would point the wrong way.
    if (missing_venv) {
        return failed(
            {Error(fmt::format("Le module venv de Python est absent de cet ordinateur. {}",
                               install_packages_hint)),
             install_diagnosis::no_venv(details)});
    }
    if (too_old) {
        Failure failure{
            Error(fmt::format("Le Python de cet ordinateur (version {}) est trop ancien : il faut "
                              "Python 3.11 ou plus récent. {}",
                              *too_old, install_packages_hint)),
            install_diagnosis::no_python(details)};
        // Puts the version found into the title; no_python receives only the details and not the
        // version as a value.
        failure.diagnosis.title = fmt::format(
            "Le Python de cet ordinateur (version {}) est trop ancien : il faut Python 3.11.",
            *too_old);
        return failed(std::move(failure));
    }
    return failed({Error(fmt::format("Python 3.11 est introuvable sur cet ordinateur. {}",
                                     install_packages_hint)),
                   install_diagnosis::no_python(details)});
}

// Creates an empty file and has it written to disk. The file's presence is the whole message, and
// install_sidecar calls this after the self-test, so a staged folder gets the marker only once the
// earlier steps have succeeded.
std::expected<void, Failure> write_marker(const fs::path& folder) {
    const fs::path marker = folder / install_complete_marker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::fsync(fd) != 0) {
        // errno is turned into text before close, which could overwrite it.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return failed({Error(reason).context("create install marker"),
                       install_diagnosis::from_tool_output(reason, std::nullopt)});
    }
    ::close(fd);
    return {};
}

// A new or renamed entry belongs to the folder that holds it, so syncing a file does not by itself
// put its name on disk. This is best effort: a folder that cannot be opened or synced is passed
// over in silence.
void sync_folder(const fs::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Puts the staged engine in place of the installed one in a single step: the
// installed folder is, at every moment, either the old engine or the new one.
std::expected<void, Failure> swap_in(const fs::path& staged, const fs::path& installed,
                                     const fs::path& previous) {
    std::error_code error;
    if (fs::exists(installed, error)) {
        // RENAME_EXCHANGE trades the two names in one system call, whereas removing and then
        // renaming would leave a moment with no engine. It needs both folders on the same file
        // system. Afterwards the staged path holds the old engine, which is what the rename below
        // moves to `previous`.
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) !=
            0) {
            const std::string reason = std::strerror(errno);
            return failed({Error(reason).context("swap engine folders"),
                           install_diagnosis::from_tool_output(reason, std::nullopt)});
        }
        // The old engine may still run in this session: keep its files until the next run.
        fs::rename(staged, previous, error);
        // Only a warning, because the new engine is already in place. The old one then stays under
        // the staging name, which the next run clears.
        if (error) logging::warn(log_target, "keep previous engine: {}", error.message());
    } else if (::rename(staged.c_str(), installed.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        return failed({Error(reason).context("move engine folder"),
                       install_diagnosis::from_tool_output(reason, std::nullopt)});
    }
    // Writes the changed names in the parent folder to disk, so that the swap also survives a
    // power cut.
    sync_folder(installed.parent_path());
    return {};
}

// Writes a figure with the French decimal comma. A small positive value gets a second decimal
// instead of showing as nothing: 0.26 gives "0,3", while 0.04 would give "0,0" and becomes "0,04".
std::string one_decimal(double value) {
    std::string shown = fmt::format("{:.1f}", value);
    if (shown == "0.0" && value > 0) shown = fmt::format("{:.2f}", value);
    for (char& c : shown) {
        if (c == '.') c = ',';
    }
    return shown;
}

// Removes the downloaded models that neither the installed engine nor the one
// it replaced (which may still run) uses: models of an older revision, and
// downloads of another revision left unfinished. A failure only costs space.
void prune_models(const fs::path& data_dir) {
    const fs::path root = models_dir(data_dir);
    std::vector<fs::path> kept;
    // A model counts as used only through the record of one of these two engines; a folder without
    // a readable record keeps nothing.
    for (const fs::path& engine : {sidecar_dir(data_dir), previous_dir(data_dir)}) {
        if (auto record = engine_setup::read_record(engine)) {
            kept.push_back(
                model_download::model_folder(root, record->model_repo, record->model_commit));
        }
    }
    // Listed first, removed after: a folder is never changed while it is read.
    std::error_code listing;
    std::error_code ignored;
    std::vector<fs::path> repos;
    // The tree is walked two levels deep: the folders in root are gathered here, and their own
    // entries are compared with `kept` below. When root does not exist, `listing` holds the error
    // and the loop does not start.
    for (fs::directory_iterator it(root, listing), end; !listing && it != end;
         it.increment(listing)) {
        if (it->is_directory(ignored)) repos.push_back(it->path());
    }
    for (const auto& repo : repos) {
        std::vector<fs::path> unused;
        for (fs::directory_iterator it(repo, listing), end; !listing && it != end;
             it.increment(listing)) {
            // Paths are compared by spelling, which works because both sides are built from the
            // same models_dir(data_dir).
            if (std::find(kept.begin(), kept.end(), it->path()) == kept.end())
                unused.push_back(it->path());
        }
        for (const auto& folder : unused) {
            logging::info(log_target, "modèle inutilisé supprimé : {}", folder.string());
            fs::remove_all(folder, ignored);
        }
        fs::remove(repo, ignored);  // only when it is empty now
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path sidecar_dir(const fs::path& data_dir) {
    return stt::sidecar_layout::folder(data_dir);
}
// This folder and the previous one sit side by side in data_dir, so moving one to the other is a
// rename and copies nothing.
fs::path staging_dir(const fs::path& data_dir) {
    return data_dir / "sidecar.new";
}
fs::path previous_dir(const fs::path& data_dir) {
    return data_dir / "sidecar.previous";
}
// Lies outside the engine folders, so that clearing the staging folder or replacing an engine does
// not take the downloaded models along.
fs::path models_dir(const fs::path& data_dir) {
    return data_dir / "models";
}
fs::path interpreter_path(const fs::path& data_dir) {
    return stt::sidecar_layout::python(data_dir);
}
fs::path entry_script_path(const fs::path& data_dir) {
    return stt::sidecar_layout::entry_script(data_dir);
}
fs::path install_marker_path(const fs::path& data_dir) {
    return stt::sidecar_layout::install_complete(data_dir);
}

// These names are the "step" values in the progress event, so renaming one changes what listeners
// receive. The return after the switch serves values outside the enum; a new step without a case
// of its own would be announced as "Done".
std::string_view step_name(InstallStep step) {
    switch (step) {
        case InstallStep::CopySources:
            return "CopySources";
        case InstallStep::InstallPython:
            return "InstallPython";
        case InstallStep::CreateVenv:
            return "CreateVenv";
        case InstallStep::InstallDeps:
            return "InstallDeps";
        case InstallStep::DownloadModel:
            return "DownloadModel";
        case InstallStep::SelfTest:
            return "SelfTest";
        case InstallStep::Done:
            return "Done";
    }
    return "Done";
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["step"] = step_name(event.step);
    json["message"] = event.message;
    return json;
}

// Tries the uv shipped in the resources first, then one from the PATH of `env`. With system_python
// the path is left empty and must not be run.
Toolchain choose_toolchain(const fs::path& bundled_uv, const Environment& env) {
    if (is_executable_file(bundled_uv)) return {ToolSource::bundled_uv, bundled_uv};
    if (auto found = find_on_path(uv_name, env)) return {ToolSource::path_uv, *found};
    return {ToolSource::system_python, {}};
}

// Turns a raw line of tool output into text fit for display: a coloured "\x1b[32mOK\x1b[0m" comes
// out as "OK". A line made only of spaces and such sequences comes out empty.
std::string progress_line(std::string_view raw) {
    const std::string valid = text::to_valid_utf8(raw);
    std::string cleaned;
    for (std::size_t index = 0; index < valid.size(); ++index) {
        const auto byte = static_cast<unsigned char>(valid[index]);
        if (byte == 0x1b && index + 1 < valid.size() && valid[index + 1] == '[') {
            // A terminal colour or cursor sequence: ESC [ parameters final-byte.
            index += 2;
            // Stops on the final byte, which lies between 0x40 and 0x7e; the `++index` of the
            // outer loop then steps over it. In ESC [ 3 2 m the skip starts at 3 and stops at m. A
            // sequence that is never finished takes the rest of the line with it.
            while (index < valid.size() && (static_cast<unsigned char>(valid[index]) < 0x40 ||
                                            static_cast<unsigned char>(valid[index]) > 0x7e)) {
                ++index;
            }
            continue;
        }
        // Control characters become spaces instead of vanishing, so that words parted by a tab
        // stay apart. Bytes from 0x80 up belong to UTF-8 sequences and pass through.
        cleaned += (byte < 0x20 || byte == 0x7f) ? ' ' : valid[index];
    }
    std::string line(text::trim(cleaned));
    if (line.size() > max_progress_bytes) {
        // If byte 240 is the second byte of an "é", the cut moves back to 239 and the letter goes
        // as a whole. The ellipsis adds three bytes, so a shortened line can reach 243.
        std::size_t cut = max_progress_bytes;
        // Never cut inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        line += "…";
    }
    return line;
}

// Rounds the total up and the done part down, so the two numbers meet only when the download is
// complete: 1,999,999 of 2,500,000 bytes shows 1 / 3, and the last byte makes it 3 / 3. Megabytes
// are decimal here.
std::string download_message(std::uint64_t done, std::uint64_t total) {
    constexpr std::uint64_t mega = 1'000'000;
    const std::uint64_t total_shown = (total + mega - 1) / mega;
    const std::uint64_t done_shown = done >= total ? total_shown : done / mega;
    return fmt::format("{} {} / {}\u00a0Mo", model_message,
                       install_diagnosis::french_number(done_shown),
                       install_diagnosis::french_number(total_shown));
}

std::string ready_message(const engine_setup::SelfTestFigures& figures) {
    return fmt::format("Moteur prêt · {} s de calcul par seconde de parole",
                       one_decimal(figures.seconds_per_second()));
}

std::expected<engine_setup::EngineRecord, Failure> install_sidecar(const InstallPaths& paths,
                                                                   platform::AppHandle& app,
                                                                   const Environment& env,
                                                                   const Options& options) {
    const Run run{paths, env, options, Clock::now() + options.overall_limit};
    const fs::path target = staging_dir(paths.data_dir);
    const fs::path installed = sidecar_dir(paths.data_dir);
    const fs::path previous = previous_dir(paths.data_dir);
    std::error_code code;

    // A model given in the options takes precedence over the one meant for the variant. The check
    // comes before the staging folder is touched, so a refusal changes nothing on disk.
    const auto model = options.model ? options.model : engine_setup::model_for(options.variant);
    if (!model) {
        return failed(
            {Error("aucun modèle léger n'est prévu par cette version"),
             {Kind::other, "Cette version de Varnel Médical ne propose pas de modèle léger.",
              "Réinstallez le moteur avec le modèle standard.", ""}});
    }

    emit(app, InstallStep::CopySources, copy_message);
    // What an earlier run left: a half-built engine, the engine it replaced.
    fs::remove_all(target, code);
    fs::remove_all(previous, code);
    // This call sets `code` afresh, so the test below speaks of the new folder only and not of the
    // two removals above.
    fs::create_directories(target, code);
    if (code) {
        return failed({Error(code.message()).context("create target_dir"),
                       install_diagnosis::from_tool_output(
                           code.message(), install_diagnosis::free_bytes(paths.data_dir))});
    }
    for (const char* name : source_files) {
        const fs::path source = paths.sources / name;
        const fs::path destination = target / name;
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, code);
        if (code) {
            return failed(
                {Error(code.message())
                     .context(fmt::format("copy {} → {}", source.string(), destination.string())),
                 install_diagnosis::from_tool_output(code.message(), std::nullopt)});
        }
    }

    // Each line of the dependency installer becomes a progress message of its step.
    const install_process::LineSink forward = [&app](std::string_view raw) {
        // progress_line can return an empty string, for instance for a line that only moves the
        // cursor; such lines send no event.
        auto line = progress_line(raw);
        if (!line.empty()) emit(app, InstallStep::InstallDeps, line);
    };
    // Called just before the dependencies are fetched, so that it counts what is still free once
    // Python and the virtual environment have taken their share. When the free space cannot be
    // known, the installation goes on.
    const auto check_space_for_dependencies = [&]() -> std::expected<void, Failure> {
        const auto free_now = install_diagnosis::free_bytes(paths.data_dir);
        if (free_now && *free_now < options.dependencies_bytes) {
            return failed(
                {Error(fmt::format("espace disque insuffisant ({} octets libres)", *free_now)),
                 install_diagnosis::disk_full({*free_now, options.dependencies_bytes}, "")});
        }
        return {};
    };

    const Toolchain tools = choose_toolchain(paths.bundled_uv, env);
    if (tools.source != ToolSource::system_python) {
        logging::info(log_target, "installing the engine with {} uv {}",
                      tools.source == ToolSource::bundled_uv ? "the bundled" : "PATH's",
                      tools.uv.string());
        // Runs uv inside the staging folder, which is what ".venv" and "requirements.txt" are
        // relative to. Only the dependency step passes a sink; the other commands show just the
        // message emitted before them.
        const auto uv = [&](const std::vector<std::string>& arguments,
                            install_diagnosis::NetworkStep step,
                            const install_process::LineSink& on_line = {}) {
            return run_step(run, tools.uv, arguments, fmt::format("uv {}", debug_list(arguments)),
                            target, on_line, NetworkUse{step, reachability::Tool::uv});
        };
        using install_diagnosis::NetworkStep;
        emit(app, InstallStep::InstallPython, download_python_message);
        if (auto done = uv({"python", "install", "3.11"}, NetworkStep::python); !done)
            return failed(done.error());
        emit(app, InstallStep::CreateVenv, venv_message);
        // `uv venv` fetches Python too when it finds none.
        if (auto done = uv({"venv", "--python", "3.11", ".venv"}, NetworkStep::python); !done)
            return failed(done.error());
        emit(app, InstallStep::InstallDeps, deps_message);
        if (auto room = check_space_for_dependencies(); !room) return failed(room.error());
        // Naming the interpreter of the new environment keeps a VIRTUAL_ENV inherited from the
        // user's session from sending the packages elsewhere.
        if (auto done = uv({"pip", "install", "--python", venv_python, "-r", "requirements.txt"},
                           NetworkStep::dependencies, forward);
            !done) {
            return failed(done.error());
        }
    } else {
        logging::info(log_target, "no uv: installing the engine with the system Python");
        emit(app, InstallStep::InstallPython, system_python_message);
        auto python = find_system_python(run, target);
        if (!python) return failed(python.error());
        emit(app, InstallStep::CreateVenv, venv_message);
        // The venv module installs pip from the copy that ensurepip carries, so this step needs no
        // network and passes no NetworkUse.
        const std::vector<std::string> venv_arguments = {"-m", "venv", ".venv"};
        if (auto done =
                run_step(run, python->program, venv_arguments,
                         fmt::format("{} {}", python->name, joined(venv_arguments)), target, {});
            !done) {
            return failed(done.error());
        }
        emit(app, InstallStep::InstallDeps, deps_message);
        if (auto room = check_space_for_dependencies(); !room) return failed(room.error());
        const std::vector<std::string> pip_arguments = {"-m", "pip", "install", "-r",
                                                        "requirements.txt"};
        // Started with the Python of the new environment, so that pip installs into .venv and
        // leaves the system's packages alone.
        if (auto done = run_step(
                run, target / venv_python, pip_arguments,
                fmt::format("{} {}", venv_python, joined(pip_arguments)), target, forward,
                NetworkUse{install_diagnosis::NetworkStep::dependencies, reachability::Tool::pip});
            !done) {
            return failed(done.error());
        }
    }

    emit(app, InstallStep::DownloadModel, model_message);
    const auto endpoint =
        model_download::endpoint_from(install_process::env_value(env, "HF_ENDPOINT"));
    // A refused HF_ENDPOINT ends the run here; it does not fall back to another server than the
    // one configured.
    if (!endpoint) {
        return failed({endpoint.error(),
                       {Kind::other, "L'adresse du serveur de modèles configurée est refusée.",
                        "Corrigez la variable HF_ENDPOINT (adresse en https://), puis relancez "
                        "l'installation.",
                        endpoint.error().outermost()}});
    }
    // The earlier of the two deadlines counts, so the download cannot outlast the run, and the
    // run's stop token replaces the one in the copied limits.
    model_download::Limits download_limits = options.download;
    download_limits.deadline = std::min(download_limits.deadline, run.deadline);
    download_limits.stop = options.stop;
    std::string last_shown;
    auto downloaded = model_download::download_model(
        {*endpoint, model->repo, model->revision, model->subfolder}, models_dir(paths.data_dir),
        download_limits, [&](std::uint64_t done, std::uint64_t total) {
            // One message per megabyte shown at most.
            auto message = download_message(done, total);
            if (message == last_shown) return;
            emit(app, InstallStep::DownloadModel, message);
            last_shown = std::move(message);
        });
    if (!downloaded) {
        auto failure = std::move(downloaded.error());
        // Built anew so that the text names the overall limit of the run, with the download's own
        // error kept as the details.
        if (failure.diagnosis.kind == Kind::deadline) {
            failure.diagnosis = install_diagnosis::deadline(limit_minutes(options.overall_limit),
                                                            failure.error.full());
        } else if (failure.diagnosis.kind == Kind::no_internet ||
                   failure.diagnosis.kind == Kind::model_server_unreachable) {
            // Asks the index of the tool that installed the dependencies: its answer is what tells
            // a lost connection from a model host that alone is silent.
            failure.diagnosis = install_diagnosis::model_download_checked(
                std::move(failure.diagnosis),
                run.check_network(tools.source == ToolSource::system_python
                                      ? reachability::Tool::pip
                                      : reachability::Tool::uv,
                                  target));
        }
        return failed({std::move(failure.error), std::move(failure.diagnosis)});
    }

    engine_setup::EngineRecord record;
    record.variant = options.variant;
    record.model_repo = model->repo;
    // The commit the download reports, not the revision asked for: prune_models works out the
    // folder to keep from this value.
    record.model_commit = downloaded->commit;
    record.model_dir = downloaded->model_dir;
    record.installed_at = time::to_rfc3339(time::now());
    // Written now without figures and again after the test. self_test::run is given no model path,
    // only the folder in which this record already lies.
    if (auto written = engine_setup::write_record(target, record); !written) {
        return failed({written.error(),
                       install_diagnosis::from_tool_output(written.error().full(), std::nullopt)});
    }

    emit(app, InstallStep::SelfTest, self_test_message);
    auto audio = self_test::read_wav(paths.sample_wav);
    if (!audio) {
        return failed(
            {audio.error(), install_diagnosis::self_test_failed(audio.error().outermost())});
    }
    auto tested =
        self_test::run({.python = target / venv_python,
                        .script = target / entry_script,
                        .working_dir = target,
                        .env = env,
                        .audio = std::move(*audio),
                        .expected_text = std::string(text::trim(read_text(paths.sample_text))),
                        .min_word_share = options.min_word_share,
                        .deadline = run.deadline,
                        .stop = options.stop});
    // No value means the test could not give a result at all. A result that did not pass is
    // handled below, where its cause is known.
    if (!tested) {
        return failed({tested.error(), install_diagnosis::self_test_failed(tested.error().full())});
    }
    if (!tested->passed) {
        const Error error("auto-test du moteur échoué");
        // A stop and a passed deadline say nothing about the engine, so they are told apart before
        // the failure is put down to the self-test.
        if (tested->failure == self_test::Failure::stopped) {
            return failed({error, install_diagnosis::stopped()});
        }
        if (tested->failure == self_test::Failure::deadline) {
            return failed({error, install_diagnosis::deadline(limit_minutes(options.overall_limit),
                                                              tested->details)});
        }
        // The log gets the first 2000 bytes; the diagnosis keeps the details whole.
        logging::warn(log_target, "self-test failed: {}", tested->details.substr(0, 2000));
        return failed({error, install_diagnosis::self_test_failed(tested->details)});
    }
    record.self_test = tested->figures;
    if (auto written = engine_setup::write_record(target, record); !written) {
        return failed({written.error(),
                       install_diagnosis::from_tool_output(written.error().full(), std::nullopt)});
    }
    emit(app, InstallStep::SelfTest, ready_message(record.self_test));

    // The order matters: marker, then the folder's entries on disk, then the swap. A run
    // interrupted before the marker leaves a staging folder without one, and a run interrupted
    // before the swap leaves the engine in use untouched.
    if (auto marked = write_marker(target); !marked) return failed(marked.error());
    sync_folder(target);
    if (auto swapped = swap_in(target, installed, previous); !swapped)
        return failed(swapped.error());
    // Must follow the swap. Before it, sidecar_dir still names the old engine, so no record read
    // there would mention the new engine's model, and a freshly downloaded model could be removed
    // as unused.
    prune_models(paths.data_dir);
    emit(app, InstallStep::Done, done_message);
    logging::info(log_target,
                  "engine installed in {} (modèle {}@{}, {:.2f} s de calcul par seconde de parole)",
                  installed.string(), record.model_repo, record.model_commit,
                  record.self_test.seconds_per_second());
    return record;
}

Result<void> install_sidecar_command(platform::AppHandle& app, const fs::path& data_dir,
                                     const std::optional<std::string>& model,
                                     const Environment& env, Options options) {
    {
        // The flag is tested and set under one lock, so of two calls at the same time only one
        // goes on. The token is taken under it too: a stop requested from then on reaches the run
        // even before its first step.
        std::lock_guard lock(run_mutex);
        if (run_active) return fail(std::string(already_running_message));
        run_active = true;
        run_stop = std::stop_source();
        options.stop = run_stop.get_token();
    }
    // Clears the flag on every way out, including the early returns below. It is declared after
    // the block above so that a refused call does not clear the flag of the run that is still
    // going.
    struct Release {
        ~Release() {
            std::lock_guard lock(run_mutex);
            run_active = false;
        }
    } release;

    if (model) {
        // Without a model name, the variant already set in the options stands.
        auto variant = engine_setup::parse_variant(*model);
        if (!variant) return fail(fmt::format("modèle inconnu : {}", *model));
        options.variant = *variant;
    }
    const fs::path resources = app.resource_dir();
    // Joining names to an empty path would give relative ones, looked up in whatever the working
    // directory happens to be.
    if (resources.empty()) return fail("dossier des ressources introuvable");
    auto installed = install_sidecar({.bundled_uv = resources / uv_name,
                                      .sources = resources / sources_dir_name,
                                      .sample_wav = resources / self_test::sample_wav,
                                      .sample_text = resources / self_test::sample_text,
                                      .data_dir = data_dir},
                                     app, env, options);
    // The failure goes two ways: the diagnosis as an event, the error as the result of this
    // command. The refusals above return an error only and send no event.
    if (!installed) {
        auto& failure = installed.error();
        logging::warn(log_target, "engine install failed ({}): {}",
                      install_diagnosis::kind_name(failure.diagnosis.kind), failure.error.full());
        app.emit(failure_event, install_diagnosis::to_json(failure.diagnosis));
        return fail(std::move(failure.error));
    }
    return {};
}

// Only asks for the stop and returns without waiting; the run ends when the step in progress
// notices its token. With no run active it does nothing.
void stop_running() {
    std::lock_guard lock(run_mutex);
    if (run_active) {
        logging::info(log_target, "arrêt de l'installation en cours");
        run_stop.request_stop();
    }
}

}  // namespace varnel::stt::install::installer
