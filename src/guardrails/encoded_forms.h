// The common encodings a value may be hidden in when it leaves the machine:
// what a text reads as reversed, in rot13, with its escapes decoded (HTML
// numeric and a few named references, "\u" and "\x" escapes, percent
// encoding, also escaped again), as quoted-printable, and what its runs of
// hex, Base32, Base64 and Base85 (Ascii85 and the RFC 1924 alphabet)
// decode to. The secret checks search each; the
// injection screen reads the escapes decoded too.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

// The text with its escapes decoded (HTML numeric and a few named
// references, "\u" and "\x" escapes, percent encoding), again while that
// changes it, a few times at most ("%2540" is "@"); as it is when it holds
// none.
std::string unescaped(std::string_view text);

// Each reading of the text in one of those encodings that differs from the
// text; runs are decoded at every alignment. Bytes, not necessarily UTF-8.
std::vector<std::string> encoded_readings(std::string_view text);

// Of those, the ones that decode something (not the text reversed or in
// rot13): what a text written to be read back later may carry.
std::vector<std::string> decoded_readings(std::string_view text);

}  // namespace qm::guardrails
