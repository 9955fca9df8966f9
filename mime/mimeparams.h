// MIME header parameters (RFC 2045 section 5.1, RFC 2183, RFC 2231): one cursor-based reader for the
// parameter list of Content-Type and Content-Disposition. Quoted strings, RFC 2231 continuations
// (name*0*, name*1*, ...) and charsets are handled here and nowhere else.
//
// Recovered mail is often damaged or written by careless software, so the reader is lenient: unquoted
// values may hold any byte but ';' and white space, missing ';' between parameters is tolerated, comments
// are skipped, and a value that never closes its quote runs to the end of the field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellox {

struct MimeParam {
    std::string name;    // lower case, without any RFC 2231 section or '*' suffix
    std::string value;   // bytes: quotes removed, %XX of extended sections decoded, sections joined
    std::string charset; // from an RFC 2231 extended value; "" otherwise
};

// Limits that keep a forged header bounded: parameters kept per field, sections joined per parameter.
constexpr size_t kMaxMimeParams = 64;
constexpr size_t kMaxParamSections = 256;

// A Content-Type or Content-Disposition value, split: the lower-cased leading token ("text/plain",
// "attachment") and its parameters in order.
struct MimeFieldValue {
    std::string token;
    std::vector<MimeParam> params;
    [[nodiscard]] const MimeParam* Find(std::string_view name) const;
    // The parameter's value, or "" when it is absent.
    [[nodiscard]] std::string Get(std::string_view name) const;
};

MimeFieldValue ParseMimeFieldValue(std::string_view value);

} // namespace vellox
