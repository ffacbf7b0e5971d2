/*
 * Works out which package index and which model server an install tool would contact, tests
 * whether each one accepts a connection, and turns the outcome into a short French report. The
 * index is looked for in the requirements file, then in the tool's environment variables, then in
 * its configuration files, before falling back to a default. Variables come from the Environment
 * passed in, not from the running process. The two resulting addresses are probed at the same
 * time, and the pair of results feeds the report. The configuration parsing is line by line and
 * covers just what is needed to find an index address.
 */
#include "stt/install/reachability.hpp"

#include <array>
#include <cctype>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "stt/install/model_download.hpp"
#include "util/curl.hpp"
#include "util/text.hpp"

namespace varnel::stt::install::reachability {

namespace fs = std::filesystem;
using install_process::env_value;
using install_process::Environment;

namespace {

// A variable that is set but blank counts as unset, so the callers fall through to their next
// source. Other values come back trimmed.
std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env_value(env, name);
    if (value && text::trim(*value).empty()) return std::nullopt;
    if (value) return std::string(text::trim(*value));
    return std::nullopt;
}

// A file that cannot be opened gives no lines, so the parsers built on this treat it like a file
// without settings.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

// The error_code overload keeps an inaccessible path from throwing; it simply counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// `${NAME}` replaced by the variable's value, as pip reads requirement files.
std::string expanded(std::string_view text, const Environment& env) {
    // With "a${X}b", open is 1 and close is 4, so the name is the one character at 3, "a" and the
    // value of X are appended, and the scan resumes at 5 with "b". An unset variable becomes empty
    // text. Values are not expanded again.
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find("${", at);
        // Passing npos through when there is no "${" lets the single test below end the loop for
        // both a missing opening and a missing closing brace.
        const auto close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) break;
        result += text.substr(at, open - at);
        const std::string name(text.substr(open + 2, close - open - 2));
        result += env_value(env, name).value_or("");
        at = close + 1;
    }
    // Adds what follows the last replacement. An unclosed "${" stays in the result as written,
    // because the loop stops before moving past it.
    result += text.substr(std::min(at, text.size()));
    return result;
}

// `--index-url URL`, `--index-url=URL` or `-i URL` in a requirements file;
// the last one counts, as with pip.
std::optional<std::string> index_in_requirements(const fs::path& requirements,
                                                 const Environment& env) {
    std::optional<std::string> found;
    for (const auto& raw : read_lines(requirements)) {
        std::string_view line = text::trim(raw);
        if (line.starts_with('#')) continue;
        if (const auto comment = line.find(" #"); comment != std::string_view::npos)
            line = text::trim(line.substr(0, comment));
        for (std::string_view option : {"--index-url", "-i"}) {
            if (!line.starts_with(option)) continue;
            std::string_view rest = line.substr(option.size());
            if (rest.starts_with('=')) {
                rest.remove_prefix(1);
            } else if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) {
                // The option must be followed by "=", a space or a tab; otherwise a longer option
                // that merely begins with the same letters would be taken for this one.
                continue;
            }
            rest = text::trim(rest);
            // No early return here: a later line overwrites the value, and an option with nothing
            // after it leaves the earlier one in place.
            if (!rest.empty()) found = expanded(rest, env);
            break;
        }
    }
    return found;
}

// A TOML or INI value as written: quotes and a trailing comment removed.
std::string plain_value(std::string_view value) {
    value = text::trim(value);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        // The search starts at 1 to skip the opening quote and looks for the same kind of quote.
        // What follows the closing quote is dropped, so a "#" inside the quotes is kept and a
        // comment after them is not. Without a closing quote the rest of the text is taken.
        const auto close = value.find(value.front(), 1);
        return std::string(
            value.substr(1, close == std::string_view::npos ? value.size() - 1 : close - 1));
    }
    if (const auto comment = value.find(" #"); comment != std::string_view::npos)
        value = value.substr(0, comment);
    return std::string(text::trim(value));
}

struct KeyValue {
    std::string key;
    std::string value;
};

std::optional<KeyValue> key_value(std::string_view line) {
    // Splits at the first "=", so a URL with "=" in its query string stays whole in the value.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string key(text::trim(line.substr(0, equals)));
    // Underscores become hyphens so that "index_url" and "index-url" match the same comparison in
    // the callers.
    for (char& c : key) {
        if (c == '_') c = '-';
    }
    return KeyValue{std::move(key), plain_value(line.substr(equals + 1))};
}

// What one uv settings file (uv.toml, or pyproject.toml's `[tool.uv]`) says
// of the index of `uv pip install`: `[pip] index-url`, else the top-level
// `index-url`, else the `[[index]]` marked `default = true`.
struct UvSettings {
    bool has_uv_table = false;
    std::optional<std::string> index;
};

UvSettings uv_settings(const fs::path& file, bool in_pyproject) {
    // The table name is empty until the first header, which is why an empty root matches the
    // top-level keys of a uv.toml. In a pyproject.toml the same keys sit under "tool.uv".
    const std::string root = in_pyproject ? "tool.uv" : "";
    const std::string pip = in_pyproject ? "tool.uv.pip" : "pip";
    const std::string index_array = in_pyproject ? "tool.uv.index" : "index";
    // A uv.toml counts as uv settings from the start, even when empty; a pyproject.toml has to
    // show a uv table first.
    UvSettings settings{!in_pyproject, std::nullopt};
    std::optional<std::string> pip_index;
    std::optional<std::string> top_index;
    std::optional<std::string> default_index;
    std::string table;
    bool array_entry = false;
    std::optional<std::string> entry_url;
    bool entry_default = false;
    // An index entry can be judged only once it has ended, since "url" and "default" may come in
    // either order. This runs at every new header and after the last line, and the first entry
    // marked default is the one kept.
    const auto close_entry = [&] {
        if (array_entry && entry_default && entry_url && !default_index) default_index = entry_url;
        array_entry = false;
        entry_url.reset();
        entry_default = false;
    };
    for (const auto& raw : read_lines(file)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("[[")) {
            close_entry();
            // If the closing brackets are missing, find gives npos and the very large count makes
            // substr take the rest of the line.
            table = std::string(text::trim(line.substr(2, line.find("]]") - 2)));
            array_entry = table == index_array;
            if (in_pyproject && table.starts_with("tool.uv")) settings.has_uv_table = true;
            continue;
        }
        if (line.starts_with('[')) {
            close_entry();
            table = std::string(text::trim(line.substr(1, line.find(']') - 1)));
            if (in_pyproject && (table == "tool.uv" || table.starts_with("tool.uv.")))
                settings.has_uv_table = true;
            continue;
        }
        const auto pair = key_value(line);
        if (!pair) continue;
        if (array_entry) {
            if (pair->key == "url") entry_url = pair->value;
            if (pair->key == "default") entry_default = pair->value == "true";
        } else if (pair->key == "index-url" && table == pip) {
            pip_index = pair->value;
        } else if (pair->key == "index-url" && table == root) {
            top_index = pair->value;
        }
    }
    // The last entry has no header after it to close it, so without this call a default index at
    // the end of the file would be lost.
    close_entry();
    settings.index = pip_index ? pip_index : top_index ? top_index : default_index;
    return settings;
}

// Gives an empty path when neither variable is set; callers test for that before appending a file
// name.
fs::path config_home(const Environment& env) {
    if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) return *xdg;
    if (auto home = non_empty(env, "HOME")) return fs::path(*home) / ".config";
    return {};
}

std::vector<fs::path> config_dirs(const Environment& env) {
    std::vector<fs::path> dirs;
    std::string_view list = "/etc/xdg";
    const auto value = non_empty(env, "XDG_CONFIG_DIRS");
    // The view points into value, which therefore has to live as long as the loop.
    if (value) list = *value;
    while (true) {
        // For "/a::/b" the pieces are "/a", an empty one that is skipped, and "/b". With no colon
        // left, substr takes the remainder and the loop ends.
        const auto colon = list.find(':');
        if (const auto dir = list.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs;
}

std::optional<std::string> uv_configured_index(const Environment& env,
                                               const fs::path& working_dir) {
    if (auto no_config = non_empty(env, "UV_NO_CONFIG"); no_config && *no_config != "0")
        return std::nullopt;
    // An explicitly named file replaces the whole search: if it sets no index, neither the project
    // nor the shared files are consulted.
    if (auto file = non_empty(env, "UV_CONFIG_FILE")) return uv_settings(*file, false).index;
    // The project's settings: the nearest folder holding a uv.toml, or a
    // pyproject.toml with a `[tool.uv]` table.
    std::error_code ignored;
    // Walks up from the working directory. In each folder uv.toml is looked at before
    // pyproject.toml, and the first one that counts as uv settings ends the walk even without an
    // index, leaving the shared files to decide. A pyproject.toml without a uv table is passed
    // over and the walk goes on upwards.
    for (fs::path dir = fs::absolute(working_dir, ignored); !dir.empty(); dir = dir.parent_path()) {
        if (is_file(dir / "uv.toml")) {
            if (auto index = uv_settings(dir / "uv.toml", false).index) return index;
            break;
        }
        if (is_file(dir / "pyproject.toml")) {
            const auto settings = uv_settings(dir / "pyproject.toml", true);
            if (settings.has_uv_table) {
                if (settings.index) return settings.index;
                break;
            }
        }
        // The parent of the root is the root itself, so without this test the loop would never
        // end.
        if (dir == dir.parent_path()) break;
    }
    std::vector<fs::path> shared;
    if (const auto home = config_home(env); !home.empty()) shared.push_back(home / "uv/uv.toml");
    for (const auto& dir : config_dirs(env)) shared.push_back(dir / "uv/uv.toml");
    shared.emplace_back("/etc/uv/uv.toml");
    // Here the first file that gives an index wins, so the order runs from the user's own file to
    // the system-wide ones. The pip search below works the other way round.
    for (const auto& file : shared) {
        if (!is_file(file)) continue;
        if (auto index = uv_settings(file, false).index) return index;
    }
    return std::nullopt;
}

// pip's configuration files in the order it reads them, later ones winning,
// and `[install]` winning over `[global]`.
std::optional<std::string> pip_configured_index(const Environment& env,
                                                const fs::path& working_dir) {
    const auto env_file = non_empty(env, "PIP_CONFIG_FILE");
    // This value switches off the configuration files altogether, not just the one it names.
    if (env_file && *env_file == "/dev/null") return std::nullopt;
    std::vector<fs::path> files;
    for (const auto& dir : config_dirs(env)) files.push_back(dir / "pip/pip.conf");
    files.emplace_back("/etc/pip.conf");
    if (auto home = non_empty(env, "HOME")) files.push_back(fs::path(*home) / ".pip/pip.conf");
    if (const auto home = config_home(env); !home.empty()) files.push_back(home / "pip/pip.conf");
    files.push_back(working_dir / ".venv/pip.conf");
    if (env_file) files.emplace_back(*env_file);
    std::optional<std::string> global;
    std::optional<std::string> install;
    // The two sections are tracked separately across the files, so an "install" value from an
    // early file still beats a "global" value from a later one.
    for (const auto& file : files) {
        if (!is_file(file)) continue;
        std::string section;
        for (const auto& raw : read_lines(file)) {
            const std::string_view line = text::trim(raw);
            if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
            if (line.starts_with('[')) {
                section = std::string(text::trim(line.substr(1, line.find(']') - 1)));
                continue;
            }
            const auto pair = key_value(line);
            if (!pair || pair->key != "index-url") continue;
            if (section == "global") global = pair->value;
            if (section == "install") install = pair->value;
        }
    }
    return install ? install : global;
}

// The proxy the tools take for `url` from the environment.
std::optional<std::string> proxy_for(std::string_view url, const Environment& env) {
    const bool https = url.starts_with("https://");
    const std::array<std::string_view, 4> names =
        https
            ? std::array<std::string_view, 4>{"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY"}
            : std::array<std::string_view, 4>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // The variable for the URL's scheme comes before the general one, and lower case before upper
    // case. With HTTPS_PROXY and all_proxy both set, an https address gets the value of
    // HTTPS_PROXY.
    for (auto name : names) {
        if (auto value = non_empty(env, name)) return value;
    }
    return std::nullopt;
}

// Called by libcurl during the transfer; a non-zero result makes it abort, which is how a stop
// request ends a probe before its time limit.
int on_progress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

}  // namespace

// An index in the requirements file outranks the environment and the configuration files for both
// tools. After that the two go separate ways: each reads its own variables and its own files.
std::string package_index(Tool tool, const Environment& env, const fs::path& working_dir,
                          const fs::path& requirements) {
    if (auto index = index_in_requirements(requirements, env)) return *index;
    if (tool == Tool::uv) {
        for (std::string_view name : {"UV_DEFAULT_INDEX", "UV_INDEX_URL"}) {
            if (auto index = non_empty(env, name)) return *index;
        }
        if (auto index = uv_configured_index(env, working_dir)) return *index;
    } else {
        if (auto index = non_empty(env, "PIP_INDEX_URL")) return *index;
        if (auto index = pip_configured_index(env, working_dir)) return *index;
    }
    return std::string(default_index);
}

// The value is not checked here; an address without an http or https scheme is reported by probe
// as not verified.
std::string model_host(const Environment& env) {
    if (auto endpoint = non_empty(env, "HF_ENDPOINT")) return *endpoint;
    return std::string(model_download::default_endpoint);
}

std::string shown_address(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto authority = url.substr(start, end == std::string_view::npos ? end : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The answer has three states: empty when the address was not tried because of its scheme, false
// when the attempt failed, true when the connection was made. The reason is filled in for the
// first two.
Probe probe(std::string_view url, const Environment& env, std::chrono::milliseconds limit,
            std::stop_token stop) {
    Probe result{std::string(url), std::nullopt, {}};
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        result.reason = "ni http ni https";
        return result;
    }
    // From here on a failure counts as no answer, including one in setting up libcurl.
    result.answered = false;
    if (auto ready = curl::global_init(); !ready) {
        result.reason = ready.error().outermost();
        return result;
    }
    curl::Handle handle(curl_easy_init());
    if (!handle) {
        result.reason = "curl_easy_init";
        return result;
    }
    CURL* curl = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Set even when empty: libcurl would otherwise read the process's own
    // variables, not the ones the tools were given.
    const std::string proxy = proxy_for(url, env).value_or("");
    const std::string no_proxy =
        non_empty(env, "no_proxy").value_or(non_empty(env, "NO_PROXY").value_or(""));
    // At least 1, because libcurl reads a zero timeout as no limit or as its own default, not as
    // expired.
    const long milliseconds = static_cast<long>(std::max<long long>(1, limit.count()));
    curl_easy_setopt(curl, CURLOPT_URL, result.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops once the connection is set up, without sending a request for the page, so the status
    // the server would give for this path plays no part.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    // Through a proxy, a tunnel to the host itself: the proxy answering
    // alone says nothing of the host.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds);
    // Two probes may run in different threads, and signals used for timeouts would affect the
    // whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Progress reporting is off by default, and the callback that watches for a stop request is
    // not called unless it is turned on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    // The pointer is to this function's own parameter, which outlives the blocking call below.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    const CURLcode code = curl_easy_perform(curl);
    result.answered = code == CURLE_OK;
    if (code != CURLE_OK) {
        // libcurl does not write a detailed message for every error, so an empty buffer falls back
        // to the general text for the code.
        result.reason = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                : std::string(curl_easy_strerror(code));
    }
    return result;
}

// Running the probes side by side keeps the total wait near one limit instead of two. The thread
// holds references to the arguments and writes into the local result, so it must be joined before
// returning.
Both probe_both(const std::string& index_url, const std::string& model_host_url,
                const Environment& env, std::chrono::milliseconds limit, std::stop_token stop) {
    Both both;
    std::thread index_thread;
    try {
        index_thread = std::thread([&] { both.index = probe(index_url, env, limit, stop); });
    } catch (const std::system_error&) {
        // If no thread can be started, the index is probed here first and the two run one after
        // the other; index_thread then stays unjoinable, hence the test before join.
        both.index = probe(index_url, env, limit, stop);
    }
    both.model_host = probe(model_host_url, env, limit, stop);
    if (index_thread.joinable()) index_thread.join();
    return both;
}

std::string report(const Both& both) {
    const auto line = [](std::string_view what, const Probe& probe) {
        // The empty state must be tested before the value is read. The reason is shown for an
        // unverified or unanswered address and left out when the host answers.
        std::string state = !probe.answered   ? "non vérifié (" + probe.reason + ")"
                            : *probe.answered ? std::string("répond")
                                              : "ne répond pas (" + probe.reason + ")";
        return fmt::format("- {} ({}) : {}\n", what, shown_address(probe.url), state);
    };
    return "Vérification du réseau après l'échec :\n" +
           line("dépôt des paquets Python", both.index) +
           line("serveur du modèle de reconnaissance", both.model_host);
}

}  // namespace varnel::stt::install::reachability
