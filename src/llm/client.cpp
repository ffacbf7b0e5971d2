/*
 * Sends chat-completion requests to one of two services over libcurl and turns what comes back
 * into a reply text or an error. Setup goes from the environment and the secret store to a
 * provider description, then to a client that owns a small pool of curl handles. In an exchange,
 * the JSON body is built first, the address is checked, a handle is borrowed for the transfer, and
 * the status is judged before the body is parsed. The idle handles are the state that concurrent
 * exchanges change, so they sit behind a mutex. Holders of the API key wipe their copy when they
 * are done with it.
 */
#include "llm/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/keyring.hpp"
#include "platform/words.hpp"
#include "util/bounded_json.hpp"
#include "util/curl.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

#ifndef VARNEL_DEFAULT_OVH_BASE_URL
#error "VARNEL_DEFAULT_OVH_BASE_URL must be set by the build"
#endif

namespace varnel::llm {

// Defined here instead of in the header, so code that includes the header needs no build macro.
const std::string_view default_ovh_base_url = VARNEL_DEFAULT_OVH_BASE_URL;

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::llm::client";

// Merges several lambdas into one callable for std::visit. A visit needs a match for each
// alternative, so adding a service to the variant stops these visits from compiling until they
// handle it.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which deduces no aggregate's arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Returns a view into the caller's text, so that text must outlive the result. "v1//" gives "v1";
// empty text stays empty.
std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD instead of failing.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shortest text that reads back as the same single-precision value, with a
// fraction part on whole numbers so it stays a float to the reader (1.0, not 1).
std::string shortest_float(float value) {
    char buffer[64];
    // Without a precision argument, to_chars picks the shortest form that round-trips for a float:
    // 0.2f gives "0.2". Converting to double first would expose the extra digits.
    const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value);
    if (error != std::errc{}) return "0.0";
    std::string text(buffer, end);
    // A point or an exponent already marks the text as a float: 1.0f comes out as "1" and becomes
    // "1.0", while 1e10f comes out as "1e+10" and is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// Reads one token counter. An absent field counts as 0, but a field that is present with the wrong
// type is an error, and that error makes the whole answer fail to parse.
Result<std::uint32_t> read_count(const nlohmann::json& usage, const char* key) {
    const auto found = usage.find(key);
    if (found == usage.end()) return 0u;
    // The type is tested before get, so a string or null gives an error here instead of an
    // exception. The range is tested at 64 bits, before narrowing: 4294967295 passes and
    // 4294967296 is refused, where a bare cast would turn it into 0. Negative numbers and
    // fractions such as 3.0 are not unsigned integers and are refused too.
    if (!found->is_number_unsigned() ||
        found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format("invalid value for `{}`: expected u32", key));
    }
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

using Handle = curl::Handle;

// The list holds the credential line: wiped before it is freed.
struct HeaderListFree {
    // curl_slist_append copies each line, so wiping the caller's credential string does not reach
    // these copies. The wipe has to come first, since the nodes are gone after the free. A null
    // list is fine for both steps.
    void operator()(curl_slist* list) const {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            wipe(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list);
    }
};

// Where an answer's body goes; past `max_answer_bytes` it is dropped whole
// and the transfer stops.
struct BodySink {
    std::string body;
    // Tells post that the size limit ended the transfer, because libcurl reports just a general
    // write error.
    bool too_large = false;
};

// libcurl calls this for each piece of the body as it arrives. It also covers answers that
// announce no length, which the size option set in post cannot refuse up front. A body of exactly
// `max_answer_bytes` (4194304) is kept; one byte more drops it.
size_t append_body(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > max_answer_bytes) {
        sink->too_large = true;
        sink->body.clear();
        // clear alone would keep the allocated memory, up to several megabytes, until the exchange
        // ends.
        sink->body.shrink_to_fit();
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// Progress callback, which libcurl also calls while it waits for data, so a stop request is
// noticed even when nothing arrives. A non-zero result aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK, which post turns into its own message.
int check_stop(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

// Copies the value, because the pointer from getenv may stop being valid when the environment is
// changed later.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The stored key as text; `missing` and `corrupt` are the doctor's messages.
Result<std::string> key_text(Result<std::optional<platform::SecretBytes>> stored,
                             std::string_view missing, std::string_view corrupt) {
    // A store that cannot answer leaves the doctor without a key all the
    // same; its reason stays underneath for the log.
    if (!stored) return fail(std::move(stored.error()).context(std::string(missing)));
    // The store answered and holds no such item. The outer Result says whether the read worked,
    // the inner optional whether a key exists.
    if (!*stored) return fail(std::string(missing));
    platform::SecretBytes& bytes = **stored;
    // The returned string is built before this guard runs, so the caller gets the key while the
    // raw bytes are wiped on each way out, the invalid UTF-8 one included. The caller then has its
    // own copy to wipe.
    WipeOnExit wipe_bytes(bytes);
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text::is_valid_utf8(view)) return fail(std::string(corrupt));
    return std::string(view);
}

}  // namespace

// Joins base and path with exactly one slash: a base ending in "/v1" or "/v1//" gives
// "/v1/chat/completions" in both cases. Nothing is percent-encoded, so deployment and version must
// already be fit for a URL.
std::string Provider::url() const {
    return std::visit(
        Overloaded{
            [](const Ovh& ovh) {
                return std::string(without_trailing_slashes(ovh.base_url)) + "/chat/completions";
            },
            [](const Azure& azure) {
                return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}",
                                   without_trailing_slashes(azure.endpoint), azure.deployment,
                                   azure.api_version);
            },
        },
        service);
}

std::string_view Provider::display_name() const {
    // `http_status_of` matches these two names literally, so a change here must be made there as
    // well. Unlike the visits, this test would compile with a third service and call it "Azure
    // OpenAI".
    return std::holds_alternative<Ovh>(service) ? "OVH AI Endpoints" : "Azure OpenAI";
}

std::string_view Provider::model_label() const {
    // The explicit string_view return types matter: without them each lambda would return a copy
    // of the string, and the view handed out would point into a destroyed temporary. The view
    // stays valid as long as this provider is alive and unchanged.
    return std::visit(
        Overloaded{[](const Ovh& ovh) -> std::string_view { return ovh.model; },
                   [](const Azure& azure) -> std::string_view { return azure.deployment; }},
        service);
}

// Returned as configured, trailing slashes included; `url` is what trims them. As with
// `model_label`, the view points into this provider.
std::string_view Provider::base() const {
    return std::visit(
        Overloaded{[](const Ovh& ovh) -> std::string_view { return ovh.base_url; },
                   [](const Azure& azure) -> std::string_view { return azure.endpoint; }},
        service);
}

std::string build_request_body(const Provider& provider, std::span<const ChatMessage> messages,
                               std::optional<float> temperature, bool json_output) {
    // Written by hand: key order is fixed and the temperature must keep its
    // single-precision shortest form (0.2, not 0.20000000298023224).
    std::string body = "{";
    // Azure needs no model field, since the deployment in the URL already selects the model.
    if (const auto* ovh = std::get_if<Provider::Ovh>(&provider.service)) {
        body += "\"model\":" + json_string(ovh->model) + ",";
    }
    // This array is present in each request, so the commas work out for any mix of options:
    // `model` brings a comma after itself and the later fields bring one before. One user message
    // at temperature 0.2 gives
    // {"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.2,"max_tokens":2048}.
    body += "\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) body += ',';
        body += "{\"role\":" + json_string(messages[i].role) +
                ",\"content\":" + json_string(messages[i].content) + "}";
    }
    body += ']';
    if (json_output) body += ",\"response_format\":{\"type\":\"json_object\"}";
    if (temperature) body += ",\"temperature\":" + shortest_float(*temperature);
    body += ",\"max_tokens\":" + std::to_string(max_tokens) + "}";
    return body;
}

namespace {

// What a 2xx body says: the first choice's text, when there is a choice.
struct ParsedAnswer {
    // Stays empty for `"choices":[]`, which parses without an error. The callers turn that into
    // their own message, apart from malformed answers.
    std::optional<std::string> first;
    std::optional<Usage> usage;
};

// Checks each type before reading it, so an unexpected shape becomes an error text and not a JSON
// exception. The messages name fields and types and do not quote the content of a reply.
Result<ParsedAnswer> parse_answer(std::string_view body) {
    auto read = bounded_json::parse(body);
    if (!read) {
        return fail(fmt::format("invalid JSON ({} bytes): {}", body.size(), read.error().outermost()));
    }
    nlohmann::json value = std::move(*read);
    if (!value.is_object()) return fail("invalid type: expected an object");
    const auto choices = value.find("choices");
    if (choices == value.end()) return fail("missing field `choices`");
    if (!choices->is_array()) return fail("invalid type for `choices`: expected an array");

    ParsedAnswer parsed;
    // The loop goes on after the first choice on purpose: a malformed later choice still fails the
    // whole answer, although its text would not be used.
    for (auto& choice : *choices) {
        if (!choice.is_object()) return fail("invalid type for a choice: expected an object");
        const auto message = choice.find("message");
        if (message == choice.end()) return fail("missing field `message`");
        if (!message->is_object()) return fail("invalid type for `message`: expected an object");
        const auto content = message->find("content");
        if (content == message->end()) return fail("missing field `content`");
        if (!content->is_string()) {
            return fail(fmt::format("invalid type for `content`: {}, expected a string",
                                    content->type_name()));
        }
        // Moves the text out of the JSON tree to avoid copying a whole report. The tree is local
        // and this string is not read again. get_ref requires the string type tested just above.
        if (!parsed.first) parsed.first = std::move(content->get_ref<std::string&>());
    }

    // A `usage` of null is treated like an absent one, so the reply simply carries no counts. An
    // object without counters gives 0 and 0.
    if (const auto found = value.find("usage"); found != value.end() && !found->is_null()) {
        if (!found->is_object()) return fail("invalid type for `usage`: expected an object");
        auto prompt = read_count(*found, "prompt_tokens");
        if (!prompt) return fail(prompt.error());
        auto completion = read_count(*found, "completion_tokens");
        if (!completion) return fail(completion.error());
        parsed.usage = Usage{*prompt, *completion};
    }
    return parsed;
}

}  // namespace

// Works on a body alone, without a client. `chat` goes through `parse_answer` itself, because it
// adds context to parse errors but not to the missing-choice message.
Result<ChatReply> parse_chat_response(std::string_view body) {
    auto parsed = parse_answer(body);
    if (!parsed) return fail(parsed.error());
    if (!parsed->first) return fail("réponse LLM sans choix");
    return ChatReply{std::move(*parsed->first), parsed->usage};
}

// Recovers the code from the error text that `chat` writes. For "OVH AI Endpoints HTTP 429 Too
// Many Requests: …" the prefix is cut, from_chars reads 429 and stops at the space.
std::optional<int> http_status_of(std::string_view message) {
    for (std::string_view name : {"OVH AI Endpoints HTTP ", "Azure OpenAI HTTP "}) {
        if (!message.starts_with(name)) continue;
        const std::string_view rest = message.substr(name.size());
        int code = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
        // Requires that the number took up three characters, so "42" and "2000" are refused. A
        // code without a phrase also works, as in "599: …", where reading stops at the colon.
        if (error == std::errc{} && end - rest.data() == 3) return code;
    }
    return std::nullopt;
}

// The number must stay at the front: `chat` puts this text right after " HTTP ", where
// `http_status_of` reads it back.
std::string status_text(long status) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return fmt::format("{} {}", status, phrase);
    }
    // Codes outside the table come out bare: 599 gives "599".
    return std::to_string(status);
}

namespace {

// Changes A to Z and leaves other bytes alone, whatever the locale, which suits schemes and host
// names.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The key goes in a request header: it may leave the machine only over TLS.
// Plain http is accepted for this machine's own loopback (local services,
// tests), where nothing crosses a network.
bool keeps_key_private(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = lower_ascii(url.substr(0, scheme_end));
    // With https the host does not matter here; post has libcurl verify the certificate and the
    // host name.
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string_view rest = url.substr(scheme_end + 3);
    // Keeps the authority part, up to the first path, query or fragment mark. With none of them
    // find_first_of returns npos and the whole rest is kept.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Text before '@' is user information, not the host. In "localhost:x@other" the cut at ':'
    // below would yield "localhost" while the request would go to "other".
    if (rest.find('@') != std::string_view::npos) return false;
    std::string_view host = rest;
    if (host.starts_with('[')) {
        // An IPv6 host contains colons, so it is cut after its bracket: "[::1]:8080" gives
        // "[::1]". With no closing bracket, npos + 1 wraps to 0, the host is empty and the URL is
        // refused.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    const std::string lowered = lower_ascii(host);
    // Compares whole names, so "localhost.other" does not pass, nor do other addresses of the
    // loopback range.
    return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
}

}  // namespace

// A few easy handles kept for reuse: each keeps its connections open, so a
// later exchange with the same host skips the TCP and TLS handshakes.
struct LlmClient::Http {
    HttpSettings settings;
    // Guards `idle` alone. `settings` is filled in by `create` before the client is shared and is
    // only read afterwards, so it needs no lock.
    std::mutex mutex;
    std::vector<Handle> idle;

    // Takes the handle returned last, whose connection is the most likely to be still open. May
    // return a null handle when libcurl cannot create one, so the caller has to check.
    Handle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handle handle = std::move(idle.back());
                idle.pop_back();
                // Clears the options of the previous exchange, including its pointers to variables
                // that no longer exist, but keeps open connections and the session cache. post
                // therefore has to set its options anew each time.
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        // Created after the lock is released, so other threads are not held up. An empty pool does
        // not limit how many exchanges run at once.
        return Handle(curl_easy_init());
    }
    void give_back(Handle handle) {
        std::lock_guard lock(mutex);
        // At most four handles stay idle. A surplus one is destroyed with the parameter, which
        // closes its connections.
        if (idle.size() < 4) idle.push_back(std::move(handle));
    }
};

LlmClient::LlmClient(Provider provider, std::unique_ptr<Http> http)
    : provider_(std::move(provider)), http(std::move(http)) {}

// Has to be defined where Http is complete, because destroying the unique_ptr needs the full type.
// The generic lambda relies on each service having a field called `api_key`.
LlmClient::~LlmClient() {
    std::visit([](auto& service) { wipe(service.api_key.data(), service.api_key.size()); },
               provider_.service);
}

Result<std::shared_ptr<LlmClient>> LlmClient::create(Provider provider, HttpSettings settings) {
    // libcurl's global setup has to succeed before the first easy handle is made.
    if (auto initialised = curl::global_init(); !initialised) {
        return fail(std::move(initialised.error()).context("build HTTP client"));
    }
    auto http = std::make_unique<Http>();
    http->settings = std::move(settings);
    // Making one handle now lets a libcurl failure show up while the client is built, and the
    // first exchange finds this handle in the pool. No connection is opened yet.
    Handle first(curl_easy_init());
    if (!first) return fail(Error("curl_easy_init failed").context("build HTTP client"));
    http->idle.push_back(std::move(first));
    // The constructor is private, which make_shared could not reach, hence the plain new.
    return std::shared_ptr<LlmClient>(new LlmClient(std::move(provider), std::move(http)));
}

// One blocking exchange. It is const although it borrows from the pool: the pool sits behind a
// pointer, and its mutex keeps concurrent calls apart. `body` must stay valid until the call
// returns.
Result<HttpAnswer> LlmClient::post(std::string_view body, std::stop_token stop) const {
    // Comes before a handle is taken or the credential line is built, so a refused address costs
    // nothing and the key is not copied.
    if (!keeps_key_private(provider_.url())) {
        return fail(Error("adresse du service refusée : la clé n'est envoyée qu'en HTTPS")
                        .context("HTTP send"));
    }
    Handle handle = http->take();
    if (!handle) return fail(Error("curl_easy_init failed").context("HTTP send"));
    CURL* curl = handle.get();

    // The credential lines are wiped once the request is gone. libcurl never
    // prints them: verbose output stays off.
    std::string credential = std::visit(
        Overloaded{[](const Provider::Ovh& ovh) { return "Authorization: Bearer " + ovh.api_key; },
                   [](const Provider::Azure& azure) { return "api-key: " + azure.api_key; }},
        provider_.service);
    // Wipes this string on each return below; the copies in the header list are wiped by the
    // list's own deleter.
    WipeOnExit wipe_credential(credential);
    std::unique_ptr<curl_slist, HeaderListFree> headers;
    for (const char* line : {"Content-Type: application/json", credential.c_str(),
                             // libcurl would add "Expect: 100-continue" to large bodies.
                             "Expect:"}) {
        // Appending to a non-empty list returns the same head. On failure it returns null and
        // leaves the list as it was, still owned by `headers` and freed on return.
        curl_slist* extended = curl_slist_append(headers.get(), line);
        if (extended == nullptr) return fail(Error("out of memory").context("HTTP send"));
        (void)headers.release();
        // Ownership is released first because `extended` is usually the pointer already held: a
        // plain reset would free the list and then keep pointing at it.
        headers.reset(extended);
    }

    const std::string url = provider_.url();
    BodySink received;
    char error_text[CURL_ERROR_SIZE] = {};
    const auto timeout_ms = static_cast<long>(http->settings.timeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Limits the handle to the two schemes that the address check can accept. Redirects are not
    // followed, which is libcurl's default, so a 3xx comes back as an ordinary status and the key
    // goes to no second address.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data. The view need not end in a zero byte,
    // so the size is given explicitly below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Time-outs without signals: several threads use the client at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate match the host name; VERIFYPEER alone checks just the chain
    // of trust.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (http->settings.ca_file) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, http->settings.ca_file->c_str());
    }
    // An announced length past the limit is refused before any byte is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Progress reporting is off by default, and the stop callback would then not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);

    const CURLcode code = curl_easy_perform(curl);
    // Stays 0 when no response status arrived, which is how the code below tells a failed send
    // from a broken answer.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of the request may outlive it in the reused handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    http->give_back(std::move(handle));

    // Prefers libcurl's detailed text and falls back to the general one when the buffer was left
    // empty. A requested stop gets its own wording in place of either.
    const auto transport_error = [&] {
        std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        if (code == CURLE_ABORTED_BY_CALLBACK) detail = "interrompu à la fermeture";
        return Error(std::move(detail));
    };
    // Has to come before the other failure tests. When `append_body` stops the transfer the status
    // is already known, so the answer would otherwise pass for one with an incomplete body. The
    // second condition covers a length that was announced as too large.
    if (received.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        logging::warn(log_target, "réponse de plus de {} octets abandonnée (HTTP {})", max_answer_bytes,
                      status);
        return fail(std::string(answer_too_large_message));
    }
    // Without a status there is no answer to hand on. With one, a transfer that broke off is still
    // returned, with the partial body and the reason in `body_error`, so the caller can judge the
    // status first.
    if (code != CURLE_OK && status == 0) return fail(transport_error().context("HTTP send"));
    HttpAnswer answer{status, std::move(received.body), std::nullopt};
    if (code != CURLE_OK) answer.body_error = transport_error();
    return answer;
}

Result<ChatReply> LlmClient::chat(std::span<const ChatMessage> messages,
                                  std::optional<float> temperature, bool json_output,
                                  std::stop_token stop) const {
    const std::string url = provider_.url();
    const std::string body = build_request_body(provider_, messages, temperature, json_output);
    // Logs how many messages are sent, not what they say.
    logging::debug(log_target, "POST {} provider={} model={} messages={}", url,
                   provider_.display_name(), provider_.model_label(), messages.size());

    auto answer = post(body, stop);
    if (!answer) return fail(answer.error());

    // The status is judged before `body_error`, so a 500 whose body broke off is still reported as
    // HTTP 500, with empty text after the colon. The body is made valid UTF-8 before it goes into
    // the error text.
    if (answer->status < 200 || answer->status > 299) {
        const std::string text =
            answer->body_error ? std::string() : text::to_valid_utf8(answer->body);
        // Some services quote the offending request in their error body, and
        // the request holds the transcript: the log gets only its length.
        logging::warn(log_target, "LLM HTTP {}: corps de {} octets", status_text(answer->status),
                      text.size());
        return fail(fmt::format("{} HTTP {}: {}", provider_.display_name(),
                                status_text(answer->status), text));
    }
    // A 2xx answer that did not arrive whole is not parsed; the transport reason is reported in
    // place of a misleading JSON error.
    if (answer->body_error) {
        return fail(std::move(*answer->body_error).context("parse chat response"));
    }
    auto parsed = parse_answer(answer->body);
    if (!parsed) return fail(std::move(parsed.error()).context("parse chat response"));
    // Kept apart from the parse errors and given without context, because the JSON itself was well
    // formed.
    if (!parsed->first) return fail("réponse LLM sans choix");
    return ChatReply{std::move(*parsed->first), parsed->usage};
}

// Takes a snapshot: later changes to the process environment do not reach a value already
// returned.
LlmEnvironment LlmEnvironment::from_process() {
    return LlmEnvironment{
        .llm_provider = environment_text("LLM_PROVIDER"),
        .ovh_ai_base_url = environment_text("OVH_AI_BASE_URL"),
        .ovh_ai_model = environment_text("OVH_AI_MODEL"),
        .azure_openai_endpoint = environment_text("AZURE_OPENAI_ENDPOINT"),
        .azure_openai_deployment = environment_text("AZURE_OPENAI_DEPLOYMENT"),
        .azure_openai_api_version = environment_text("AZURE_OPENAI_API_VERSION"),
    };
}

bool selects_azure(const std::optional<std::string>& llm_provider) {
    return llm_provider && *llm_provider == "azure";
}

Result<Provider> provider_from_environment(platform::SecretStore& secrets,
                                           const LlmEnvironment& environment) {
    if (selects_azure(environment.llm_provider)) {
        // The key is read before the endpoint is checked, so when both are missing the doctor is
        // told about the key first.
        auto key =
            key_text(crypto::keyring::read_azure_key(secrets),
                     platform::words::azure_key_missing, platform::words::azure_key_not_utf8);
        if (!key) return fail(key.error());
        // The provider below receives a copy of the key, and this one is wiped on return. The
        // client built from the provider wipes its own in its destructor.
        WipeOnExit wipe_key(*key);
        // The endpoint has no default, unlike deployment and version, so its absence is an error.
        if (!environment.azure_openai_endpoint) return fail("AZURE_OPENAI_ENDPOINT non défini");
        return Provider{Provider::Azure{
            .endpoint = *environment.azure_openai_endpoint,
            .api_key = *key,
            .deployment =
                environment.azure_openai_deployment.value_or(std::string(default_azure_deployment)),
            .api_version = environment.azure_openai_api_version.value_or(
                std::string(default_azure_api_version)),
        }};
    }
    auto key =
        key_text(crypto::keyring::read_ovh_key(secrets),
                 platform::words::ovh_key_missing, platform::words::ovh_key_not_utf8);
    if (!key) return fail(key.error());
    WipeOnExit wipe_key(*key);
    // The key is the one thing OVH requires: base URL and model fall back to the defaults, so this
    // branch can succeed with no variable set.
    return Provider{Provider::Ovh{
        .base_url = environment.ovh_ai_base_url.value_or(std::string(default_ovh_base_url)),
        .api_key = *key,
        .model = environment.ovh_ai_model.value_or(std::string(default_ovh_model)),
    }};
}

// Sends nothing over the network, so a wrong key or an unreachable service shows up at the first
// exchange. Provider errors are passed on without added context, which keeps their sentences as
// they are for the doctor.
Result<std::shared_ptr<LlmClient>> build_llm_client(platform::SecretStore& secrets,
                                                    const LlmEnvironment& environment,
                                                    HttpSettings settings) {
    auto provider = provider_from_environment(secrets, environment);
    if (!provider) return fail(provider.error());
    return LlmClient::create(std::move(*provider), std::move(settings));
}

}  // namespace varnel::llm
