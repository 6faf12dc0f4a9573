/*
 * Turns an error into text: display() puts a prefix chosen by kind before the raw message, while
 * debug() wraps the escaped message in the name from kind_name().
 */
#include "core/error.h"

#include <cstdio>

namespace qm {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Config: return "Config";
    case Error::Kind::Http: return "Http";
    case Error::Kind::Serialization: return "Serialization";
    case Error::Kind::Runtime: return "Runtime";
    case Error::Kind::SecurityPolicy: return "SecurityPolicy";
    case Error::Kind::SecurityStorage: return "SecurityStorage";
  }
  // Reached only by a value outside the enumerators, which then reads as Runtime.
  return "Runtime";
}

std::string QuillmoteBotError::display() const {
  const char* prefix = "runtime error: ";
  switch (kind_) {
    case Kind::Config: prefix = "configuration error: "; break;
    case Kind::Http: prefix = "http error: "; break;
    case Kind::Serialization: prefix = "serialization error: "; break;
    case Kind::Runtime: prefix = "runtime error: "; break;
    case Kind::SecurityPolicy: prefix = "security policy error: "; break;
    case Kind::SecurityStorage: prefix = "security storage error: "; break;
  }
  return prefix + message_;
}

std::string QuillmoteBotError::debug() const {
  std::string out = kind_name(kind_);
  out += "(\"";
  // Unsigned, so bytes from 0x80 up do not turn negative and pass the c < 0x20 test; UTF-8 text is
  // copied unchanged.
  for (unsigned char c : message_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace qm
