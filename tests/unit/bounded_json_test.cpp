/*
 * Exercises the bounded JSON parser: its limits on depth and number of values, its key callback,
 * and the memory it uses on a hostile input. A last test covers the wiping of strings in a parsed
 * tree. Each test stands alone, and the memory test forks a child that reports through its exit
 * code.
 */
#include "util/bounded_json.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

// Adds whole pieces, so the result may pass `bytes` by up to one piece less a byte; the reserve
// covers that.
std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(BoundedJson, ParsesWhatFitsAndRefusesWhatPassesALimit) {
    const bounded_json::Limits limits{.max_depth = 4, .max_values = 10};
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
        std::string message;  // checked when refused
    };
    // Containers count as values and keys do not: the object, its array and eight numbers make
    // ten, and a ninth number makes eleven.
    const std::vector<Case> cases = {
        {"at the depth limit", nested_arrays(4), true, {}},
        {"one level deeper", nested_arrays(5), false, "JSON refusé : plus de 4 niveaux imbriqués"},
        {"ten values", R"({"a":[1,2,3,4,5,6,7,8]})", true, {}},
        {"eleven values", R"({"a":[1,2,3,4,5,6,7,8,9]})", false,
         "JSON refusé : plus de 10 valeurs"},
        {"malformed, quoting nothing of the text", R"({"secret": tru})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = bounded_json::parse(c.text, limits);
        ASSERT_EQ(parsed.has_value(), c.accepted)
            << (parsed ? parsed->dump() : parsed.error().full());
        if (parsed || c.message.empty()) continue;
        EXPECT_EQ(parsed.error().outermost(), c.message);
    }
    auto malformed = bounded_json::parse(R"({"secret": tru})", limits);
    ASSERT_FALSE(malformed);
    // The error text must not repeat any of the input, which could be confidential.
    EXPECT_EQ(malformed.error().full().find("tru"), std::string::npos) << malformed.error().full();
}

TEST(BoundedJson, TheWatcherSeesEveryKeyWithItsDepth) {
    std::vector<std::string> keys;
    const bounded_json::KeyWatcher watch = [&](std::size_t depth, const std::string& key) {
        keys.push_back(fmt::format("{}:{}", depth, key));
    };
    // The second "a" is reported as well, although the parsed object can hold only one entry of
    // that name. Keys of the outer object have depth 1.
    auto parsed = bounded_json::parse(R"({"a":1,"b":{"c":2},"a":3})", {}, watch);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(keys, (std::vector<std::string>{"1:a", "1:b", "2:c", "1:a"}));
    EXPECT_EQ((*parsed)["b"]["c"], 2);
}

// Four mebibytes of `{},` are a million empty objects: parsed whole, about
// 280 MB resident. Parsed in a child process so that its peak resident size
// measures this parse alone.
TEST(BoundedJson, AFloodOfEmptyObjectsIsRefusedBeforeTheTreeGrows) {
    // The closing `{}]` follows the last comma, so the text is valid JSON and a refusal can only
    // come from a limit.
    const std::string flood = "[" + repeated("{},", 4u << 20) + "{}]";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, so it runs neither the rest of the test program nor its exit
    // handlers.
    if (child == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto parsed = bounded_json::parse(flood);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // On Linux ru_maxrss is a peak in KiB, so the difference shows growth even if the memory
        // was freed again before the second reading.
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        // Exit code: 1 when accepted, 2 when memory grew past 64 MiB.
        ::_exit(parsed ? 1 : (grown_kib > 64 * 1024 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the flood was accepted";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the refusal came after more than 64 MiB were used";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BoundedJson, WipingLeavesTheShapeAndNoneOfTheText) {
    auto tree =
        nlohmann::json::parse(R"({"passphrase":"cheval agrafe","list":["x1",{"k":"v2"}],"n":3})");
    bounded_json::wipe_strings(tree);
    const auto& phrase = tree["passphrase"].get_ref<const std::string&>();
    EXPECT_EQ(phrase.size(), 13u);
    // Finding no character other than NUL means the whole string was overwritten; its 13 bytes of
    // length remain.
    EXPECT_EQ(phrase.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(tree["list"][1]["k"].get_ref<const std::string&>().find_first_not_of('\0'),
              std::string::npos);
    EXPECT_EQ(tree["n"], 3);
}

}  // namespace
}  // namespace varnel
