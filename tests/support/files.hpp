#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace varnel::test_support {

// A file's bytes as they are on disk; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file's bytes (creating it when missing).
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace varnel::test_support
