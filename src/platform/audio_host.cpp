/*
 * Turns a sample format into its short upper-case name.
 */
#include "platform/audio_host.hpp"

namespace varnel::platform {

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::i8: return "I8";
        case SampleFormat::i16: return "I16";
        case SampleFormat::i32: return "I32";
        case SampleFormat::u8: return "U8";
        case SampleFormat::u16: return "U16";
        case SampleFormat::u32: return "U32";
        case SampleFormat::f32: return "F32";
        case SampleFormat::f64: return "F64";
    }
    // Reached only by a value outside the enumerators; without a `default`, compilers can warn
    // about a missing case.
    return "?";
}

}  // namespace varnel::platform
