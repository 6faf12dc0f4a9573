// Compiled as C++17 with the rest of the engine (WABT's headers).
#include "sandbox/wasm_binary_check.h"

#include <string>

#include <wabt/binary-reader-nop.h>

namespace qm::sandbox {
namespace {

using wabt::Index;
using wabt::Offset;
using wabt::Result;
using wabt::Type;

// Counts the labels open in the expression being read: the expression's own
// one and every block, loop, if and try inside it.
class StructureCheck : public wabt::BinaryReaderNop {
 public:
  explicit StructureCheck(wabt::Errors* errors) : errors_(errors) {}

  bool OnError(const wabt::Error& error) override {
    // After a fault of ours the reader only adds "<callback> callback failed".
    if (!faulted_) errors_->push_back(error);
    return true;
  }

  Result BeginGlobalInitExpr(Index index) override { return begin("global", index, "initializer"); }
  Result EndGlobalInitExpr(Index) override { return end(); }
  Result BeginDataSegmentInitExpr(Index index) override { return begin("data segment", index, "offset"); }
  Result EndDataSegmentInitExpr(Index) override { return end(); }
  Result BeginElemSegmentInitExpr(Index index) override { return begin("element segment", index, "offset"); }
  Result EndElemSegmentInitExpr(Index) override { return end(); }
  Result BeginFunctionBody(Index index, Offset) override { return begin("function", index, "body"); }
  Result EndFunctionBody(Index) override { return end(); }

  Result OnOpcode(wabt::Opcode) override {
    if (open_ && depth_ == 0) return fault(what_ + " continues past its end marker");
    return Result::Ok;
  }
  Result OnBlockExpr(Type) override { return open_label(); }
  Result OnLoopExpr(Type) override { return open_label(); }
  Result OnIfExpr(Type) override { return open_label(); }
  Result OnTryExpr(Type) override { return open_label(); }
  Result OnEndExpr() override { return close_label(); }
  // `delegate` closes its try block in place of an end.
  Result OnDelegateExpr(Index) override { return close_label(); }

 private:
  Result begin(const char* kind, Index index, const char* part) {
    what_ = std::string(kind) + " " + std::to_string(index) + " " + part;
    open_ = true;
    depth_ = 1;
    return Result::Ok;
  }

  Result end() {
    const Index left = depth_;
    open_ = false;
    depth_ = 0;
    if (left == 1) return fault(what_ + " lacks its end marker");
    if (left > 1) return fault(what_ + " ends inside an unclosed block");
    return Result::Ok;
  }

  Result open_label() {
    if (open_) ++depth_;
    return Result::Ok;
  }

  Result close_label() {
    // A close at depth 0 was refused by OnOpcode already.
    if (open_ && depth_ > 0) --depth_;
    return Result::Ok;
  }

  Result fault(const std::string& message) {
    errors_->emplace_back(wabt::ErrorLevel::Error, wabt::Location(state ? state->offset : 0), message);
    faulted_ = true;
    return Result::Error;
  }

  wabt::Errors* errors_;
  std::string what_;
  bool open_ = false;
  Index depth_ = 0;
  bool faulted_ = false;
};

}  // namespace

wabt::Result check_binary_structure(const void* data, std::size_t size, const wabt::ReadBinaryOptions& options,
                                    wabt::Errors* errors) {
  StructureCheck check(errors);
  return wabt::ReadBinary(data, size, &check, options);
}

}  // namespace qm::sandbox
