/*
 * Turns module text into binary in two steps: wabt parses the text into a module, then writes that
 * module to a memory stream whose bytes are returned as a string. A failure in either step returns
 * an empty string, and the collected error messages are dropped.
 */
#include "support/wasm_text.h"

#include <memory>

#include <wabt/binary-writer.h>
#include <wabt/common.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

namespace qm::test {

std::string wasm_from_text(std::string_view wat) {
  using namespace wabt;
  Errors errors;
  auto lexer = WastLexer::CreateBufferLexer("module.wat", wat.data(), wat.size(), &errors);
  Features features;
  WastParseOptions options(features);
  std::unique_ptr<Module> module;
  if (Failed(ParseWatModule(lexer.get(), &module, &errors, &options))) return {};
  MemoryStream stream;
  if (Failed(WriteBinaryModule(&stream, module.get(), WriteBinaryOptions()))) return {};
  const auto& data = stream.output_buffer().data;
  return std::string(data.begin(), data.end());
}

}  // namespace qm::test
