#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/http_test_server.hpp"

namespace varnel::test_support {

inline std::string digest_hex(std::string_view data, const EVP_MD* algorithm) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr);
    std::string hex;
    for (unsigned int index = 0; index < length; ++index)
        hex += fmt::format("{:02x}", digest[index]);
    return hex;
}

// A model hub on 127.0.0.1 speaking the two calls the installer uses: the
// file listing of a revision and the download of one file (with `Range`).
// It can cut a transfer in the middle, ignore `Range`, or advertise a wrong
// checksum.
class ModelHub {
public:
    struct File {
        std::string content;
        bool lfs = false;
    };

    std::string repo = "varnel/test-model";
    std::string revision = "main";
    std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::map<std::string, File> files;
    // Transfers of this file cut after half of what they would send, this many times.
    std::string cut_file;
    std::atomic<int> cuts_left{0};
    bool ignore_range = false;
    std::set<std::string> wrong_checksum;

    ModelHub() {
        // One large file and one small one, as a converted model has.
        std::string weights;
        for (int index = 0; index < 300'000; ++index)
            weights += static_cast<char>((static_cast<long long>(index) * 7919) % 251);
        files["ct2/model.bin"] = {weights, true};
        files["ct2/config.json"] = {R"({"alignment_heads": [[1, 2]]})", false};
        files["mlx/weights.npz"] = {"not for this platform", true};
        files["README.md"] = {"# test model\n", false};
        server.set_handler([this](const HttpRequest& request) { return answer(request); });
    }

    [[nodiscard]] std::string listing_path() const {
        return fmt::format("/api/models/{}/revision/{}?blobs=true", repo, revision);
    }

    [[nodiscard]] std::string listing() const {
        nlohmann::ordered_json json;
        json["id"] = repo;
        json["sha"] = commit;
        json["siblings"] = nlohmann::ordered_json::array();
        for (const auto& [path, file] : files) {
            nlohmann::ordered_json sibling;
            sibling["rfilename"] = path;
            sibling["size"] = file.content.size();
            const bool wrong = wrong_checksum.contains(path);
            if (file.lfs) {
                std::string sha = digest_hex(file.content, EVP_sha256());
                if (wrong) sha[0] = sha[0] == 'a' ? 'b' : 'a';
                sibling["blobId"] = std::string(40, 'f');
                sibling["lfs"] = {
                    {"sha256", sha}, {"size", file.content.size()}, {"pointerSize", 134}};
            } else {
                std::string blob = fmt::format("blob {}", file.content.size());
                blob.push_back('\0');
                std::string sha = digest_hex(blob + file.content, EVP_sha1());
                if (wrong) sha[0] = sha[0] == 'a' ? 'b' : 'a';
                sibling["blobId"] = sha;
            }
            json["siblings"].push_back(sibling);
        }
        return json.dump();
    }

    HttpResponse answer(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target == listing_path()) return {.body = listing()};
        const std::string prefix = fmt::format("/{}/resolve/{}/", repo, commit);
        if (!request.target.starts_with(prefix))
            return {.status = 404, .reason = "Not Found", .body = "{}"};
        const auto found = files.find(request.target.substr(prefix.size()));
        if (found == files.end()) return {.status = 404, .reason = "Not Found", .body = "{}"};
        const std::string& content = found->second.content;
        std::size_t from = 0;
        if (auto range = request.header("Range"); range && !ignore_range) {
            from = std::stoul(range->substr(range->find('=') + 1));
        }
        const bool partial = from > 0;
        const std::string body = content.substr(std::min(from, content.size()));
        std::string head = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n",
            partial ? "206 Partial Content" : "200 OK", body.size());
        if (partial)
            head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, content.size() - 1,
                                content.size());
        head += "Connection: close\r\n\r\n";
        if (found->first == cut_file && cuts_left > 0) {
            --cuts_left;
            // The connection drops after half the body, Content-Length unmet.
            return {.raw = head + body.substr(0, body.size() / 2)};
        }
        return {.raw = head + body};
    }

    std::mutex mutex;
    // Last: it stops (joining its threads) before the members it serves go.
    HttpTestServer server;
};

// A 16-bit mono WAV of `seconds` of a tone, loud enough to count as speech.
inline void write_tone_wav(const std::filesystem::path& path, double seconds,
                           std::uint32_t rate = 16000) {
    const auto count = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t index = 0; index < count; ++index) {
        const auto value = static_cast<std::int16_t>(8000 * ((index / 20) % 2 == 0 ? 1 : -1));
        data += static_cast<char>(value & 0xff);
        data += static_cast<char>((value >> 8) & 0xff);
    }
    const auto le32 = [](std::uint32_t value) {
        std::string bytes(4, '\0');
        for (int shift = 0; shift < 4; ++shift)
            bytes[static_cast<std::size_t>(shift)] =
                static_cast<char>((value >> (8 * shift)) & 0xff);
        return bytes;
    };
    const auto le16 = [](std::uint16_t value) {
        return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE"
        << "fmt " << le32(16) << le16(1) << le16(1) << le32(rate) << le32(rate * 2) << le16(2)
        << le16(16) << "data" << le32(static_cast<std::uint32_t>(data.size())) << data;
}

}  // namespace varnel::test_support
